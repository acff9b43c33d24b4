// Environment, the system's name and release, and signal dispositions.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "testing/pu_test_support.h"
#include "util/pu_sys.h"

namespace {

// Checks the environment lookup, the system name and release, and the signal wrappers against what
// libc, uname and sigaction report. Signal dispositions belong to the whole process, so the signal
// tests put the default back at their end. The handler and the test body share g_caught: the test
// clears it, raises the signal and then reads which number the handler stored.
TEST(EnvTest, Get) {
    setenv("PU_SYS_TEST_VALUE", "on", 1);
    EXPECT_STREQ(pu_env_get("PU_SYS_TEST_VALUE"), "on");
    unsetenv("PU_SYS_TEST_VALUE");
    EXPECT_EQ(pu_env_get("PU_SYS_TEST_VALUE"), nullptr);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(OsTest, NameAndReleaseMatchUname) {
    char buffer[128];
    // With no zero byte beforehand, a terminator found in either 64-byte half must have been
    // written by the call.
    memset(buffer, 'x', sizeof buffer);
    ASSERT_TRUE(pu_os_get_version(buffer));
    ASSERT_NE(memchr(buffer, '\0', 64), nullptr);
    ASSERT_NE(memchr(buffer + 64, '\0', 64), nullptr);
    int status = -1;
    const std::string name = trimmed(pu_testing::run_command("uname -s", &status));
    ASSERT_EQ(status, 0);
    const std::string release = trimmed(pu_testing::run_command("uname -r", &status));
    EXPECT_EQ(std::string(buffer), name);
    EXPECT_EQ(std::string(buffer + 64), release);
}

TEST(SignalTest, Numbers) {
    EXPECT_EQ(pu_signal_sigalrm(), SIGALRM);
    EXPECT_EQ(pu_signal_sigchld(), SIGCHLD);
    EXPECT_EQ(pu_signal_sigcont(), SIGCONT);
    EXPECT_EQ(pu_signal_sighup(), SIGHUP);
    EXPECT_EQ(pu_signal_sigint(), SIGINT);
    EXPECT_EQ(pu_signal_sigpipe(), SIGPIPE);
    EXPECT_EQ(pu_signal_sigterm(), SIGTERM);
}

volatile sig_atomic_t g_caught = 0;

void on_signal(int signal) {
    g_caught = signal;
}

TEST(SignalTest, HandlerIsInstalledWithoutRestart) {
    ASSERT_EQ(pu_signal_set_handler(SIGHUP, on_signal), 0);
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, on_signal);
    EXPECT_EQ(current.sa_flags & SA_RESTART, 0);
    g_caught = 0;
    ASSERT_TRUE(pu_signal_raise(SIGHUP));
    EXPECT_EQ(g_caught, SIGHUP);

    // The caught signal interrupts a blocking read instead of restarting it.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pu_signal_set_handler(SIGALRM, on_signal), 0);
    alarm(1);
    char c;
    // Nothing is written and the write end stays open, so only the alarm can end this read.
    const ssize_t n = read(fds[0], &c, 1);
    // Saved at once, because later calls may change errno.
    const int err = errno;
    alarm(0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, EINTR);
    close(fds[0]);
    close(fds[1]);

    EXPECT_EQ(pu_signal_set_default(SIGHUP), 0);
    EXPECT_EQ(pu_signal_set_default(SIGALRM), 0);
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
    // The system lets no process catch SIGKILL, and 9999 is no signal number, so both calls must
    // report failure.
    EXPECT_EQ(pu_signal_set_handler(SIGKILL, on_signal), -1);
    EXPECT_EQ(pu_signal_ignore(9999), -1);
}

TEST(SignalTest, IgnoredSigpipeTurnsIntoAnError) {
    ASSERT_EQ(pu_signal_ignore(SIGPIPE), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Without a reader the write raises SIGPIPE, which would end the process if it were not
    // ignored.
    close(fds[0]);
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    pu_signal_set_default(SIGPIPE);
}

}  // namespace
