// Commands of test processes started by a single-threaded spawner, in builds that run under
// the user-mode emulator (see pu_command_spawner.cpp).
#pragma once

#include <string>

namespace pu_testing {

// False when this build starts commands itself. Else true, with the command's exit status
// (-1 when it could not run or report) and its standard output.
bool spawned_command(const std::string &cmd, int *status, std::string *out);

}  // namespace pu_testing
