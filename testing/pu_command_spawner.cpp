// The commands of the box's build when its tests run under the user-mode emulator.
//
// Under qemu-arm, a fork of a test process whose other threads are busy can hang in the child
// before it runs anything (the emulator's own state is copied in the middle of a change); a
// test that starts many clients at once then waits for ever. So these builds start commands
// from a spawner: a copy of the test process made at start-up, before any thread exists, which
// stays single-threaded and forks one runner per command. The runner takes the caller's
// working directory, umask, environment and network and mount namespaces, runs the command and
// sends back its exit status and output. Builds that run natively start commands themselves.
#include "testing/pu_command_spawner.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/pu_test_support.h"

#ifndef PU_TEST_EMULATOR
#define PU_TEST_EMULATOR ""
#endif

extern char **environ;

namespace pu_testing {

namespace {

constexpr uint32_t kMaxField = 64u << 20;

bool write_all(int fd, const void *data, size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool read_all(int fd, void *data, size_t size) {
    char *p = static_cast<char *>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool put_field(int fd, const std::string &s) {
    const uint32_t n = static_cast<uint32_t>(s.size());
    return s.size() <= kMaxField && write_all(fd, &n, sizeof n) && write_all(fd, s.data(), n);
}

bool get_field(int fd, std::string *s) {
    uint32_t n = 0;
    if (!read_all(fd, &n, sizeof n) || n > kMaxField) return false;
    s->resize(n);
    return read_all(fd, s->data(), n);
}

std::string popen_command(const std::string &cmd, int *status) {
    std::string result;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return result;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) result.append(buf, n);
    const int rc = pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return result;
}

// True when the namespace at path is not the one this process is in.
bool other_namespace(const std::string &path, const char *type) {
    struct stat theirs, ours;
    const std::string own = std::string("/proc/self/ns/") + type;
    return stat(path.c_str(), &theirs) == 0 && stat(own.c_str(), &ours) == 0 &&
           theirs.st_ino != ours.st_ino;
}

// In the runner: the request, the caller's context, the command, the answer.
[[noreturn]] void run_request(int fd) {
    std::string cwd, net, mnt, mask, env, cmd;
    if (!get_field(fd, &cwd) || !get_field(fd, &net) || !get_field(fd, &mnt) ||
        !get_field(fd, &mask) || !get_field(fd, &env) || !get_field(fd, &cmd)) {
        _exit(1);
    }
    // The runner has threads of the emulator's own, so it cannot join a mount namespace
    // itself; nsenter, a native single-threaded program, joins the caller's for the command.
    std::string options;
    if (other_namespace(net, "net")) options += " --net=" + shell_quote(net);
    if (other_namespace(mnt, "mnt")) options += " --mount=" + shell_quote(mnt);
    if (!options.empty()) {
        cmd = "nsenter" + options + " --wd=" + shell_quote(cwd) + " -- /bin/sh -c " +
              shell_quote(cmd);
    } else if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
        // The command runs where the spawner is; it says so if that matters to it.
    }
    umask(static_cast<mode_t>(strtoul(mask.c_str(), nullptr, 8)));
    clearenv();
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        const std::string entry = env.substr(at, end - at);
        const size_t eq = entry.find('=');
        if (eq != std::string::npos && eq > 0) {
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        at = end + 1;
    }
    int status = -1;
    const std::string out = popen_command(cmd, &status);
    const int32_t code = status;
    _exit(write_all(fd, &code, sizeof code) && put_field(fd, out) ? 0 : 1);
}

[[noreturn]] void spawner_loop(int control) {
    signal(SIGCHLD, SIG_IGN);  // runners are reaped by the kernel
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
        char byte = 0;
        struct iovec iov = {&byte, 1};
        alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))];
        struct msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = space;
        msg.msg_controllen = sizeof space;
        const ssize_t n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) _exit(0);  // every test process that held the other end has ended
        struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
        if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        int fd = -1;
        memcpy(&fd, CMSG_DATA(c), sizeof fd);
        const pid_t pid = fork();
        if (pid == 0) {
            close(control);
            signal(SIGCHLD, SIG_DFL);  // the runner waits for its command's status
            run_request(fd);
        }
        close(fd);
    }
}

// The test process's end of the spawner's socket, or -1 when commands start directly.
int start_spawner() {
    if (sizeof(PU_TEST_EMULATOR) <= 1) return -1;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return -1;
    }
    if (pid == 0) {
        close(pair[0]);
        spawner_loop(pair[1]);
    }
    close(pair[1]);
    return pair[0];
}

const int g_spawner = start_spawner();

std::string own_namespace(const char *type) {
    return "/proc/" + std::to_string(getpid()) + "/task/" +
           std::to_string(static_cast<long>(syscall(SYS_gettid))) + "/ns/" + type;
}

}  // namespace

bool spawned_command(const std::string &cmd, int *status, std::string *out) {
    if (g_spawner < 0) return false;
    *status = -1;
    out->clear();
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return true;
    char byte = 'c';
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    ssize_t sent;
    do {
        sent = sendmsg(g_spawner, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    close(pair[1]);
    if (sent != 1) {
        close(pair[0]);
        return true;
    }
    char cwd[4096];
    // The umask as the kernel reports it: setting it to read it would race with other threads.
    std::string mask_text = "022";
    const std::string status_text = read_file("/proc/self/status");
    const size_t at = status_text.find("Umask:\t");
    if (at != std::string::npos) {
        mask_text = status_text.substr(at + 7, status_text.find('\n', at) - at - 7);
    }
    std::string env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        env += *e;
        env += '\0';
    }
    const int fd = pair[0];
    int32_t code = -1;
    if (put_field(fd, getcwd(cwd, sizeof cwd) != nullptr ? cwd : "") &&
        put_field(fd, own_namespace("net")) && put_field(fd, own_namespace("mnt")) &&
        put_field(fd, mask_text) && put_field(fd, env) && put_field(fd, cmd) &&
        read_all(fd, &code, sizeof code) && get_field(fd, out)) {
        *status = code;
    }
    close(fd);
    return true;
}

}  // namespace pu_testing
