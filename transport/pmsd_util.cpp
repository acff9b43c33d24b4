// Process and path utilities of the media server: see pmsd_util.h. The child side of
// pmsd_util_spawn calls only async-signal-safe functions between fork and execve, because the
// daemon forks while other threads hold locks (the allocator's among them).
#include "transport/pmsd_util.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"

namespace {

constexpr uint32_t k_poll_interval_ms = 100;

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// Makes fd the descriptor target of the child, without close-on-exec. dup2 onto itself keeps
// the flag, so that case clears it explicitly.
bool move_to(int fd, int target) {
    if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
    return dup2(fd, target) == target;
}

[[noreturn]] void run_child(int in_read, int in_write, int out_read, int out_write,
                            const char *program, char *const argv[], char *const envp[],
                            const char *working_dir) {
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
    close(in_write);
    close(out_read);
    // The output end must not land on 0 before stdin is moved there: move it out of the way.
    if (out_write == STDIN_FILENO) {
        out_write = fcntl(out_write, F_DUPFD_CLOEXEC, 3);
        if (out_write < 0) _exit(1);
    }
    if (!move_to(in_read, STDIN_FILENO) || !move_to(out_write, STDOUT_FILENO)) _exit(1);
    if (working_dir != nullptr && chdir(working_dir) != 0) _exit(1);
    execve(program, argv, envp);
    _exit(1);
}

}  // namespace

pu_bool pmsd_util_spawn(pid_t *out_pid, int *out_stdout, int *out_stdin, const char *program,
                        char *const argv[], char *const envp[], const char *working_dir) {
    if (out_stdout != nullptr) *out_stdout = -1;
    if (out_stdin != nullptr) *out_stdin = -1;
    if (out_pid == nullptr || program == nullptr || argv == nullptr || envp == nullptr) {
        return false;
    }
    int to_child[2] = {-1, -1};    // the child's standard input
    int from_child[2] = {-1, -1};  // the child's standard output
    if (pipe2(to_child, O_CLOEXEC) != 0) return false;
    if (pipe2(from_child, O_CLOEXEC) != 0) {
        close_fd(&to_child[0]);
        close_fd(&to_child[1]);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        run_child(to_child[0], to_child[1], from_child[0], from_child[1], program, argv, envp,
                  working_dir);
    }
    close_fd(&to_child[0]);
    close_fd(&from_child[1]);
    if (pid < 0) {
        close_fd(&to_child[1]);
        close_fd(&from_child[0]);
        return false;
    }
    signal(SIGPIPE, SIG_IGN);
    *out_pid = pid;
    if (out_stdout != nullptr) {
        *out_stdout = from_child[0];
    } else {
        close_fd(&from_child[0]);
    }
    if (out_stdin != nullptr) {
        *out_stdin = to_child[1];
    } else {
        close_fd(&to_child[1]);
    }
    return true;
}

pu_bool pmsd_util_wait(pid_t pid) {
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

pu_bool pmsd_util_wait_or_kill(pid_t pid, uint32_t timeout_ms) {
    int status = 0;
    return pmsd_util_wait_or_kill_status(pid, timeout_ms, &status);
}

pu_bool pmsd_util_wait_or_kill_status(pid_t pid, uint32_t timeout_ms, int *status) {
    uint64_t start = 0;
    pu_time_monotonic_msec(&start);
    for (;;) {
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        if (now - start > timeout_ms) kill(pid, SIGKILL);
        const pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return true;
        if (r < 0 && errno != EINTR) return false;
        pu_thread_sleep(k_poll_interval_ms);
    }
}

pu_bool pmsd_util_make_dir_path(const char *path, pu_uchar_array *out) {
    if (path == nullptr || out == nullptr) return false;
    if (!pu_uchar_array_copys(out, path)) return false;
    if (!pu_str_end(path, "/") && !pu_uchar_array_cato(out, '/')) return false;
    return pu_uchar_array_cat0(out);
}

pu_bool pmsd_util_get_title_from_path(const char *path, pu_uchar_array *out, pu_bool is_dir) {
    if (path == nullptr || out == nullptr) return false;
    size_t length = pu_str_len(path);
    if (is_dir) {
        // A folder path ends with "/"; one without it is taken as if it had it.
        if (length > 0 && path[length - 1] == '/') --length;
        size_t start = length;
        while (start > 0 && path[start - 1] != '/') --start;
        return pu_uchar_array_copyn0(out, path + start, static_cast<uint32_t>(length - start));
    }
    const size_t slash = pu_str_rchr(path, '/');
    if (slash == length) return false;
    const size_t dot = pu_str_rchr(path, '.');
    const size_t start = slash + 1;
    if (dot == length) {
        return pu_uchar_array_copyn0(out, path + start, static_cast<uint32_t>(length - start));
    }
    if (dot < slash) return false;
    return pu_uchar_array_copyn0(out, path + start, static_cast<uint32_t>(dot - start));
}
