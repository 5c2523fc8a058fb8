// Boot service set-up of a worker node.
//
// privileged_entrypoint is the body of `node-boot-setup`, started through sudo as root with only
// SUDO_UID and SUDO_USER in its environment and the file-creation mask 077. Not part of this build
// yet: it fails with a fixed error, which the entry turns into its fixed failure line.
#pragma once

namespace node_bootstrap {

// Installs or verifies the invoking account's worker boot service.
void privileged_entrypoint();

}  // namespace node_bootstrap
