// Process set-up shared by every test program: the daemon ignores SIGPIPE at start, so the stack
// reports a write to a closed peer as an error instead of dying; the test programs run the same
// code and must stand in the same process state, or a peer that hangs up kills the whole program.
#include <csignal>

namespace {

const bool g_sigpipe_ignored = [] { return signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

}  // namespace
