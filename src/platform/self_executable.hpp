// Where the running program's own executable lives, for starting it again in another mode.
//
// Linux form: the target of /proc/self/exe. Stateless; any thread may call it.
#pragma once

#include <filesystem>

namespace self_executable {

// The absolute path of the running executable. Throws errors::OsError when the system cannot
// tell.
std::filesystem::path path();

}  // namespace self_executable
