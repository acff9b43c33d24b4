// Environment, system name and signal dispositions over POSIX calls.
#include "util/pu_sys.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

constexpr size_t kVersionField = 64;

int install(int signal, void (*handler)(int)) {
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    // Other signals are not held back while the handler runs; the signal itself still is, because
    // SA_NODEFER is not set.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    return sigaction(signal, &action, nullptr) == 0 ? 0 : -1;
}

}  // namespace

// The pointer refers to the environment's own storage: the caller must not free it, and a later
// change to the environment can invalidate it.
const char *pu_env_get(const char *name) {
    return getenv(name);
}

pu_bool pu_os_get_version(char *buffer) {
    struct utsname info;
    if (uname(&info) != 0) return false;
    const size_t name_length = strlen(info.sysname);
    const size_t release_length = strlen(info.release);
    // Both lengths are checked before the first copy, so false leaves buffer untouched. A text of
    // 63 characters plus its NUL just fills a field.
    if (name_length >= kVersionField || release_length >= kVersionField) return false;
    memcpy(buffer, info.sysname, name_length + 1);
    memcpy(buffer + kVersionField, info.release, release_length + 1);
    return true;
}

int pu_signal_set_handler(int signal, pu_signal_handler handler) {
    return install(signal, handler);
}

int pu_signal_ignore(int signal) {
    return install(signal, SIG_IGN);
}

int pu_signal_set_default(int signal) {
    return install(signal, SIG_DFL);
}

pu_bool pu_signal_raise(int signal) {
    // kill addresses the process as a whole, so any thread that does not block the signal may
    // receive it, unlike raise, which targets the calling thread.
    return kill(getpid(), signal) == 0;
}

int pu_signal_sigalrm(void) {
    return SIGALRM;
}
int pu_signal_sigchld(void) {
    return SIGCHLD;
}
int pu_signal_sigcont(void) {
    return SIGCONT;
}
int pu_signal_sighup(void) {
    return SIGHUP;
}
int pu_signal_sigint(void) {
    return SIGINT;
}
int pu_signal_sigpipe(void) {
    return SIGPIPE;
}
int pu_signal_sigterm(void) {
    return SIGTERM;
}
