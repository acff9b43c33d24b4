// Network namespaces for tests that send multicast or need several hosts. Everything a test
// builds here exists only inside namespaces it created itself: the machine's own interfaces
// never see a packet. Names carry the process id and a counter, so tests run in parallel;
// namespaces left behind by a crashed test process are removed the next time one is made.
//
// Creating namespaces needs root. Tests call PU_REQUIRE_NETNS() first, which skips them with
// the reason when namespaces cannot be had.
//
//   PU_REQUIRE_NETNS();
//   pu_testing::netns_pair net;             // hosts a and b on one veth link
//   ASSERT_TRUE(net.ok()) << net.error();
//   net.a.run("ip -j addr");                // a command inside a
//   net.b.in_thread([&] { ... });           // code of this process inside b
//   pu_testing::netns_process peer(net.b, "gssdp-discover -i pu0 -t 5");
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pu_testing {

// Empty when namespaces can be created here, else why not (checked once per process).
std::string netns_unavailable_reason();

#define PU_REQUIRE_NETNS()                                                        \
    do {                                                                          \
        const std::string pu_netns_why_ = pu_testing::netns_unavailable_reason(); \
        if (!pu_netns_why_.empty()) GTEST_SKIP() << pu_netns_why_;                \
    } while (0)

// Whether the current test runs in this process. The stack's interface listing keeps one query
// socket per process, made in the namespace where it was first used, and the stack keeps other
// process-wide state too; so a process runs only one namespace test. A program that runs
// several tests (run directly, not one test per process as ctest does) starts a fresh copy of
// itself for each namespace test. True in that copy, and in a process that runs exactly one
// test once (ctest, or a filter for one test under a debugger).
bool netns_test_runs_here();

// Runs the current test alone in a fresh copy of this program (filtered to it, bounded in
// time) and reports its outcome here: its failures with its output, or its skip.
void netns_test_run_alone(int timeout_ms = 900000);

// First statement of a namespace test's body: the body goes on in this process only when the
// test runs here, else the test runs alone in a copy and this body returns. A fixture that
// builds namespaces or stacks in SetUp() does that only when netns_test_runs_here() holds.
#define PU_NETNS_OWN_PROCESS()                     \
    do {                                           \
        if (!pu_testing::netns_test_runs_here()) { \
            pu_testing::netns_test_run_alone();    \
            return;                                \
        }                                          \
    } while (0)

// One namespace with loopback up and multicast on loopback, IPv6 duplicate address detection
// off (addresses are usable at once). Deleted, with every process still inside, by the
// destructor.
class netns {
public:
    netns();
    ~netns();
    netns(const netns &) = delete;
    netns &operator=(const netns &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    const std::string &name() const { return name_; }

    // A shell command inside (`ip netns exec`): its standard output; *status gets the exit
    // status (-1 when it could not be run).
    std::string run(const std::string &cmd, int *status = nullptr) const;
    // Runs fn on a new thread of this process that has joined the namespace; sockets it
    // opens stay in the namespace. False (fn not run) when the thread cannot join.
    bool in_thread(const std::function<void()> &fn) const;
    // Runs fn in a forked child that has joined the namespace, so that process-wide state
    // the child creates belongs to the namespace. fn returns "" on success or a message;
    // the result is that text, or a message when the child failed, crashed or ran longer
    // than timeout_ms (it is then killed).
    std::string in_child(const std::function<std::string()> &fn, int timeout_ms = 30000) const;

private:
    std::string name_;
    std::string error_;
};

// A veth link between two namespaces: interface names, IPv4 addresses (10.77.<subnet>.1 on
// a, .2 on b, /24) and IPv6 addresses (fd77:<subnet>::1 and ::2, /64); the route
// 239.0.0.0/8 points at the link on both ends.
struct netns_link {
    std::string if_a, if_b;
    std::string ip4_a, ip4_b;
    std::string ip6_a, ip6_b;
};
// Builds the link; false with *error set on failure.
bool netns_connect(const netns &a, const netns &b, int subnet, netns_link *link,
                   std::string *error);

// Two hosts joined by one link (interface "pu0" on both sides).
class netns_pair {
public:
    explicit netns_pair(int subnet = 1);
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    netns a;
    netns b;
    netns_link link;

private:
    std::string error_;
};

// Several hosts on one bridge (a hub namespace of its own, multicast snooping off). Host i
// has interface "pu0" with 10.77.<subnet>.<i + 1>/24 and fd77:<subnet>::<i + 1>/64 and the
// route 239.0.0.0/8 on it.
class netns_lan {
public:
    netns_lan(int hosts, int subnet = 1);
    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    int size() const { return static_cast<int>(hosts_.size()); }
    netns &host(int i) { return *hosts_[static_cast<size_t>(i)]; }
    std::string ip4(int i) const;
    std::string ip6(int i) const;

private:
    int subnet_;
    netns hub_;
    std::vector<std::unique_ptr<netns>> hosts_;
    std::string error_;
};

// A command running in the background inside a namespace (through /bin/sh -c), standard
// output and error collected in a file. The destructor stops it (SIGTERM to its process
// group, SIGKILL after 2 s) and waits for it.
class netns_process {
public:
    netns_process(const netns &ns, const std::string &cmd);
    ~netns_process();
    netns_process(const netns_process &) = delete;
    netns_process &operator=(const netns_process &) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Waits up to timeout_ms for the command to end: its exit status, or -1 while it runs.
    int wait(int timeout_ms);
    // Stops it as the destructor does; its exit status, or -1 when it died of a signal.
    int stop();
    // Everything it wrote so far.
    std::string output() const;

private:
    pid_t pid_ = -1;
    int status_ = -1;
    bool done_ = false;
    std::string log_path_;
};

}  // namespace pu_testing
