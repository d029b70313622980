#pragma once

#include "config/page_permissions.hpp"

namespace quelm::shell {

// The program's set, resolved against the shell's own command groups: one grant, the shell's
// default core commands for local pages of the window "main". No remote page, and no page at all
// for the process and updater plugins' commands.
config::PagePermissionSet build_page_permission_set();

}  // namespace quelm::shell
