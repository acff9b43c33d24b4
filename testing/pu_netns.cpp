// Network namespaces for tests, built with iproute2 (`ip netns add`, `ip link add ... type
// veth`). Links are created directly inside their namespaces (`ip link add NAME netns NS`),
// so no interface ever appears in the machine's own namespace, not even for a moment.
// Code of the test process joins a namespace with setns(), either on a fresh thread or in a
// forked child; external programs are started the same way with /bin/sh.
#include "testing/pu_netns.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/pu_emulation.h"
#include "testing/pu_test_support.h"

namespace pu_testing {

namespace {

constexpr const char *k_prefix = "putest-";

std::atomic<int> g_counter{0};

// Runs cmd with its standard error folded into the result; true when it exited with 0.
bool sh(const std::string &cmd, std::string *output = nullptr) {
    int status = -1;
    std::string out = run_command(cmd + " 2>&1", &status);
    if (output != nullptr) *output = out;
    return status == 0;
}

std::string fresh_name() {
    return std::string(k_prefix) + std::to_string(getpid()) + "-" + std::to_string(g_counter++);
}

// Namespaces of test processes that are gone (a crash or a kill skipped the destructors).
void remove_stale() {
    DIR *dir = opendir("/run/netns");
    if (dir == nullptr) return;
    std::vector<std::string> stale;
    while (dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (name.rfind(k_prefix, 0) != 0) continue;
        pid_t owner = static_cast<pid_t>(atol(name.c_str() + strlen(k_prefix)));
        if (owner <= 0 || owner == getpid()) continue;
        if (kill(owner, 0) != 0 && errno == ESRCH) stale.push_back(name);
    }
    closedir(dir);
    for (const std::string &name : stale) sh("ip netns del " + name);
}

std::string ns_path(const std::string &name) {
    return "/run/netns/" + name;
}

// Joins the namespace at path (from ns_path). Allocates nothing, so that a forked child of a
// threaded process may call it.
bool join_path(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

bool join(const std::string &name) {
    return join_path(ns_path(name).c_str());
}

bool add_addresses(const std::string &ns, const std::string &dev, const std::string &ip4,
                   const std::string &ip6, std::string *error) {
    std::string out;
    std::string n = "ip -n " + ns + " ";
    if (!sh(n + "addr add " + ip4 + "/24 dev " + dev, &out) ||
        !sh(n + "addr add " + ip6 + "/64 dev " + dev + " nodad", &out) ||
        !sh(n + "link set " + dev + " up", &out) ||
        !sh(n + "route add 239.0.0.0/8 dev " + dev, &out)) {
        *error = "configuring " + dev + " in " + ns + ": " + out;
        return false;
    }
    return true;
}

std::string ip4_of(int subnet, int host) {
    return "10.77." + std::to_string(subnet) + "." + std::to_string(host);
}

std::string ip6_of(int subnet, int host) {
    return "fd77:" + std::to_string(subnet) + "::" + std::to_string(host);
}

}  // namespace

std::string netns_unavailable_reason() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        if (geteuid() != 0) {
            reason =
                "network namespaces need root (running as uid " + std::to_string(geteuid()) + ")";
            return;
        }
        std::string out;
        if (!sh("command -v ip", &out)) {
            reason = "the ip tool of iproute2 is not installed";
            return;
        }
        std::string probe = fresh_name();
        if (!sh("ip netns add " + probe, &out)) {
            reason = "cannot create a network namespace: " + out;
            return;
        }
        sh("ip netns del " + probe);
    });
    return reason;
}

netns::netns() {
    static std::once_flag sweep;
    std::call_once(sweep, remove_stale);
    std::string candidate = fresh_name();
    std::string out;
    if (!sh("ip netns add " + candidate, &out)) {
        error_ = "ip netns add " + candidate + ": " + out;
        return;
    }
    name_ = candidate;
    std::string n = "ip -n " + name_ + " ";
    if (!sh(n + "link set lo multicast on", &out) || !sh(n + "link set lo up", &out)) {
        error_ = "loopback in " + name_ + ": " + out;
        return;
    }
    // Ports the kernel picks for outgoing connections and port-0 sockets stay below the fixed
    // ports the daemon and the test peers listen on (50001 and up), so that a client socket
    // made early cannot take one of them from a server that binds it later.
    if (!sh("ip netns exec " + name_ +
                " sh -c 'echo 32768 49999 > /proc/sys/net/ipv4/ip_local_port_range'",
            &out)) {
        error_ = "ephemeral ports in " + name_ + ": " + out;
        return;
    }
    // Without IPv6 on the machine these keys do not exist; nothing then depends on them.
    sh("ip netns exec " + name_ +
       " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0");
}

netns::~netns() {
    if (name_.empty()) return;
    std::string pids = run_command("ip netns pids " + name_ + " 2>/dev/null");
    std::istringstream in(pids);
    pid_t pid;
    while (in >> pid)
        if (pid > 0 && pid != getpid()) kill(pid, SIGKILL);
    sh("ip netns del " + name_);
}

std::string netns::run(const std::string &cmd, int *status) const {
    std::string quoted;
    for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return run_command("ip netns exec " + name_ + " sh -c '" + quoted + "'", status);
}

bool netns::in_thread(const std::function<void()> &fn) const {
    bool joined = false;
    std::thread worker([&] {
        joined = join(name_);
        if (joined) fn();
    });
    worker.join();
    return joined;
}

std::string netns::in_child(const std::function<std::string()> &fn, int timeout_ms) const {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const std::string path = ns_path(name_);
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return "fork failed";
    }
    if (pid == 0) {
        close(fds[0]);
        std::string result = join_path(path.c_str()) ? fn() : "cannot join namespace " + name_;
        if (result.empty()) result = "ok";
        ssize_t unused = write(fds[1], result.data(), result.size());
        (void)unused;
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string message;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool timed_out = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        pollfd p = {fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[512];
        ssize_t n = read(fds[0], buf, sizeof(buf));
        if (n <= 0) break;
        message.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    if (timed_out) return "child timed out after " + std::to_string(timeout_ms) + " ms";
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed (status " + std::to_string(status) + "): " + message;
    return message == "ok" ? std::string() : message;
}

namespace {

// Set in the copy that runs one test alone: the test's full name.
constexpr const char *k_own_process_env = "PU_NETNS_TEST_ALONE";

std::string current_test_name() {
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    return info == nullptr ? std::string()
                           : std::string(info->test_suite_name()) + "." + info->name();
}

}  // namespace

bool netns_test_runs_here() {
    const char *alone = getenv(k_own_process_env);
    if (alone != nullptr) return current_test_name() == alone;
    return testing::UnitTest::GetInstance()->test_to_run_count() == 1 &&
           GTEST_FLAG_GET(repeat) == 1;
}

void netns_test_run_alone(int timeout_ms) {
    const std::string name = current_test_name();
    // The copy runs the one test once, writes no report of its own and is not sharded away.
    std::string cmd =
        "env -u GTEST_OUTPUT -u GTEST_REPEAT -u GTEST_FILTER -u GTEST_TOTAL_SHARDS "
        "-u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE " +
        std::string(k_own_process_env) + "=" + shell_quote(name) + " timeout -s KILL " +
        std::to_string((timeout_ms + 999) / 1000) + " " + self_command() + " " +
        shell_quote("--gtest_filter=" + name) + " --gtest_color=no";
    if (GTEST_FLAG_GET(also_run_disabled_tests)) cmd += " --gtest_also_run_disabled_tests";
    int status = -1;
    const std::string out = run_command(cmd + " 2>&1", &status);
    if (status == 0 && out.find("[  SKIPPED ] 1 test") != std::string::npos) {
        // The copy's reason: the lines between gtest's "Skipped" and the test's result line.
        const size_t at = out.find("Skipped\n");
        const size_t end = at == std::string::npos ? at : out.find("\n[  SKIPPED ]", at);
        GTEST_SKIP() << (end == std::string::npos ? std::string("skipped in its own process")
                                                  : out.substr(at + 8, end - at - 8));
    }
    if (status == 0 && out.find("[  PASSED  ] 1 test.") != std::string::npos) return;
    ADD_FAILURE() << name << " failed in a process of its own (status " << status << "): " << cmd
                  << "\n"
                  << out;
}

bool netns_connect(const netns &a, const netns &b, int subnet, netns_link *link,
                   std::string *error) {
    link->if_a = "pu0";
    link->if_b = "pu0";
    link->ip4_a = ip4_of(subnet, 1);
    link->ip4_b = ip4_of(subnet, 2);
    link->ip6_a = ip6_of(subnet, 1);
    link->ip6_b = ip6_of(subnet, 2);
    std::string out;
    if (!sh("ip link add " + link->if_a + " netns " + a.name() + " type veth peer name " +
                link->if_b + " netns " + b.name(),
            &out)) {
        *error = "veth between " + a.name() + " and " + b.name() + ": " + out;
        return false;
    }
    return add_addresses(a.name(), link->if_a, link->ip4_a, link->ip6_a, error) &&
           add_addresses(b.name(), link->if_b, link->ip4_b, link->ip6_b, error);
}

netns_pair::netns_pair(int subnet) {
    if (!a.ok()) {
        error_ = a.error();
    } else if (!b.ok()) {
        error_ = b.error();
    } else {
        netns_connect(a, b, subnet, &link, &error_);
    }
}

netns_lan::netns_lan(int hosts, int subnet) : subnet_(subnet) {
    if (!hub_.ok()) {
        error_ = hub_.error();
        return;
    }
    std::string out;
    std::string hub = "ip -n " + hub_.name() + " ";
    if (!sh(hub + "link add br0 type bridge mcast_snooping 0", &out) ||
        !sh(hub + "link set br0 up", &out)) {
        error_ = "bridge in " + hub_.name() + ": " + out;
        return;
    }
    for (int i = 0; i < hosts; ++i) {
        hosts_.push_back(std::make_unique<netns>());
        netns &h = *hosts_.back();
        if (!h.ok()) {
            error_ = h.error();
            return;
        }
        std::string port = "h" + std::to_string(i);
        if (!sh("ip link add pu0 netns " + h.name() + " type veth peer name " + port + " netns " +
                    hub_.name(),
                &out) ||
            !sh(hub + "link set " + port + " master br0", &out) ||
            !sh(hub + "link set " + port + " up", &out)) {
            error_ = "port " + port + " of " + hub_.name() + ": " + out;
            return;
        }
        if (!add_addresses(h.name(), "pu0", ip4(i), ip6(i), &error_)) return;
    }
}

std::string netns_lan::ip4(int i) const {
    return ip4_of(subnet_, i + 1);
}
std::string netns_lan::ip6(int i) const {
    return ip6_of(subnet_, i + 1);
}

netns_process::netns_process(const netns &ns, const std::string &cmd) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/pu-netns-XXXXXX";
    int log = mkstemp(tmpl.data());
    if (log < 0) return;
    log_path_ = tmpl;
    const std::string path = ns_path(ns.name());
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (!join_path(path.c_str())) _exit(127);
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(log);
    if (pid > 0) {
        // Also set here, so that a stop right after the start reaches the whole group.
        setpgid(pid, pid);
        pid_ = pid;
    }
}

netns_process::~netns_process() {
    stop();
    if (!log_path_.empty()) unlink(log_path_.c_str());
}

int netns_process::wait(int timeout_ms) {
    if (pid_ <= 0) return -1;
    if (done_) return status_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            done_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return status_;
        }
        if (r < 0 || std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int netns_process::stop() {
    if (pid_ <= 0 || done_) return status_;
    kill(-pid_, SIGTERM);
    // A daemon's orderly stop takes a second or two, longer on a loaded machine or under the
    // emulator; only a process that outlives this is killed.
    if (wait(10000 * emulation_slowdown()) >= 0 || done_) return status_;
    kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    done_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
}

std::string netns_process::output() const {
    return log_path_.empty() ? "" : read_file(log_path_);
}

}  // namespace pu_testing
