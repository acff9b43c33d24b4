// Detection of what user-mode emulation lacks, and starting copies of this program through
// the emulator. The emulator is the one the build ran its tests with (PU_TEST_EMULATOR); it
// is used only when this program has been seen to be unable to start itself.
#include "testing/pu_emulation.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "testing/pu_test_support.h"

#ifndef PU_TEST_EMULATOR
#define PU_TEST_EMULATOR ""
#endif

namespace pu_testing {

namespace {

std::string self_path() {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    return std::string(exe, static_cast<size_t>(n));
}

// True when a fresh copy of this program can be started directly: a copy that lists no
// test, with its output thrown away.
bool starts_itself(const std::string &exe) {
    pid_t pid = fork();
    if (pid < 0) return true;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execl(exe.c_str(), exe.c_str(), "--gtest_list_tests", "--gtest_filter=-*",
              static_cast<char *>(nullptr));
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 126);
}

// The emulator to start copies of this program with, or "" when none is needed.
const std::string &emulator() {
    static const std::string chosen = [] {
        std::string name = PU_TEST_EMULATOR;
        if (name.empty() || starts_itself(self_path())) return std::string();
        return name;
    }();
    return chosen;
}

std::string option_failure(int level, int name, const void *value, socklen_t size,
                           const char *text) {
    int family = level == IPPROTO_IP ? AF_INET : AF_INET6;
    int s = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string();  // no such family here: nothing to say about the option
    std::string why;
    if (setsockopt(s, level, name, value, size) != 0) {
        why = std::string("setsockopt ") + text + ": " + strerror(errno);
    } else {
        char back[16];
        socklen_t len = size;
        if (getsockopt(s, level, name, back, &len) != 0)
            why = std::string("getsockopt ") + text + ": " + strerror(errno);
    }
    close(s);
    return why;
}

// Why a datagram that names its source in an IP_PKTINFO control message cannot be sent here;
// empty when it can.
std::string pktinfo_failure() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("socket: ") + strerror(errno);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    memset(control, 0, sizeof control);
    msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_name = &to;
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info;
    memset(&info, 0, sizeof info);
    info.ipi_spec_dst.s_addr = htonl(INADDR_LOOPBACK);
    memcpy(CMSG_DATA(c), &info, sizeof info);
    std::string why;
    if (sendmsg(s, &message, 0) < 0)
        why = std::string("sendmsg with IP_PKTINFO: ") + strerror(errno);
    close(s);
    return why;
}

}  // namespace

std::string self_command() {
    std::string exe = shell_quote(self_path());
    return emulator().empty() ? exe : shell_quote(emulator()) + " " + exe;
}

int emulation_slowdown() {
    return emulator().empty() ? 1 : 5;
}

void use_threadsafe_death_tests() {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (emulator().empty()) return;
    // The copy is started with execv() of the first argument: make that the emulator.
    std::vector<std::string> argv = testing::internal::GetArgvs();
    if (argv.empty()) argv.emplace_back();
    argv[0] = self_path();
    argv.insert(argv.begin(), emulator());
    testing::internal::SetInjectableArgvs(argv);
}

std::string multicast_if_unavailable_reason() {
    static const std::string reason = [] {
        in_addr any;
        any.s_addr = htonl(INADDR_ANY);
        unsigned int index = 0;
        std::string why =
            option_failure(IPPROTO_IP, IP_MULTICAST_IF, &any, sizeof any, "IP_MULTICAST_IF");
        if (why.empty())
            why = option_failure(IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index,
                                 "IPV6_MULTICAST_IF");
        if (why.empty()) return why;
        // Where the options are refused, the sockets name their interface in every datagram
        // instead; that needs only the control message to reach the kernel.
        const std::string per_datagram = pktinfo_failure();
        if (per_datagram.empty()) return per_datagram;
        std::string text = "the multicast interface socket options do not work here (" + why +
                           ") and neither does a per-datagram choice (" + per_datagram + ")";
        if (!std::string(PU_TEST_EMULATOR).empty())
            text += ": user-mode emulation (qemu-user) does not emulate them";
        return text;
    }();
    return reason;
}

}  // namespace pu_testing
