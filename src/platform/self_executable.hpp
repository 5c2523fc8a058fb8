// Where the running program's own executable lives, for starting it again in another mode.
//
// Linux form: the target of /proc/self/exe, and /proc/<pid>/exe itself. Stateless; any thread may
// call it.
#pragma once

#include <filesystem>

namespace self_executable {

// The absolute path of the running executable. Throws errors::OsError when the system cannot
// tell.
std::filesystem::path path();

// The kernel's own reference to the image this process runs (/proc/<pid>/exe): it names the file
// that was started even after the path above has been swapped for another file.
std::filesystem::path image_reference();

}  // namespace self_executable
