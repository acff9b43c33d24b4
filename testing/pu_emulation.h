// What the tests of the box's build need when they run on the build machine under qemu's
// user-mode emulator, found out when a test runs rather than assumed from the build:
// - a program cannot start a program of its own architecture (nothing registers the emulator
//   with the kernel), so tests that run a fresh copy of themselves start it through the
//   emulator the build names;
// - some socket options are not emulated (qemu 7.2 has no IP_MULTICAST_IF); the multicast
//   sockets then name their interface in each datagram, and only where that fails too do the
//   tests that need an outgoing interface skip, naming why.
// On the host's own build and on the box these change nothing.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace pu_testing {

// The shell command that starts this program again (shell-quoted, arguments may follow):
// through the emulator when the program cannot start itself directly, else the program.
std::string self_command();

// Death tests of the calling program run in the "threadsafe" style (the statement runs in a
// fresh copy of the program); under emulation that copy is started through the emulator.
void use_threadsafe_death_tests();

// How many times longer than natively the bounded waits of a test should allow: 1, or 5 when
// this program runs under the emulator. Only the limits of waits scale, never what a test checks.
int emulation_slowdown();

// Empty when the multicast sockets can choose their outgoing interface here, through the
// options (IP_MULTICAST_IF, IPV6_MULTICAST_IF) or per datagram (IP_PKTINFO), else why not
// (checked once per process).
std::string multicast_if_unavailable_reason();

#define PU_REQUIRE_MULTICAST_IF()                                                           \
    do {                                                                                    \
        const std::string pu_mcast_if_why_ = pu_testing::multicast_if_unavailable_reason(); \
        if (!pu_mcast_if_why_.empty()) GTEST_SKIP() << pu_mcast_if_why_;                    \
    } while (0)

}  // namespace pu_testing
