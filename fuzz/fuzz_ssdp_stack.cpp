// Fuzzes SSDP on a started stack, end to end through its sockets: a device with one service and
// the control point's SSDP part (listener, search sockets, handlers) run in one stack without
// task thread, inside a network namespace of this process that holds nothing but loopback, so
// every datagram stays in it (the program needs root or user namespaces; without them it says
// so once and leaves every input alone). At the start the control point searches for ssdp:all
// and must find every target of the device exactly; then every input is one datagram that a
// sender on loopback sends to the SSDP port (unicast or to the group, IPv4 or IPv6) or to the
// control point's search port, from an unprivileged or a privileged port, or it is the target
// and extra header lines of a search the control point sends. The fuzzer turns the task loop
// until the datagram has been read, so each input is handled before the next one comes.
// Properties: every announcement, search answer and answer handed to the control point's
// handlers carries what the handlers rely on; every answer the device sends parses as one, names
// a target of the device with its USN and the description's location, and reaches only a
// sender on an unprivileged port other than SSDP's.
//
// Byte 0 of an input: bits 0-2 the destination, bits 3-4 the sender's port; the rest is the
// datagram (for a search: the target, then extra header lines, separated by line feeds).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_ssdp.h"
#include "upnp/pupnp_ssdp_dvc.h"
#include "util/http/pu_http_header.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

namespace {

constexpr const char *kUdn = "uuid:eeeeeeee-0000-0000-0000-0000000055d9";
constexpr const char *kDeviceType = "urn:schemas-upnp-org:device:MediaServer:2";
constexpr const char *kServiceType = "urn:schemas-upnp-org:service:ContentDirectory:3";
constexpr const char *kDescPath = "/dev/desc.xml";
constexpr size_t kMaxInput = 1400;
// A datagram on loopback is there at once; the limits only end a run that is stuck.
constexpr auto kArrivalTime = std::chrono::seconds(5);
constexpr auto kSearchTime = std::chrono::seconds(5);

void check(bool condition) {
    if (!condition) abort();
}

bool g_ready = false;
pupnp g_handle;
pupnp_ssdp *g_part = nullptr;
std::string g_location;  // the description's URL, as announcements give it
unsigned g_lo_index = 0;

// Senders on loopback: per IP version, an unprivileged port, port 1024 and port 80.
struct sender {
    int fd = -1;
    uint16_t port = 0;
};
sender g_senders[2][3];

// What the control point's handlers were given.
struct seen {
    int alive = 0;
    int byebye = 0;
    std::set<std::string> found;  // USNs of answers
} g_seen;

const std::set<std::string> &device_usns() {
    static const std::set<std::string> usns = {std::string(kUdn) + "::upnp:rootdevice", kUdn,
                                               std::string(kUdn) + "::" + kDeviceType,
                                               std::string(kUdn) + "::" + kServiceType};
    return usns;
}

const char *value(const pupnp_ssdp_message *message, const char *name) {
    return pu_http_header_get_value2(message->headers, name);
}

bool has_line_break(const char *text) {
    return text != nullptr && strpbrk(text, "\r\n") != nullptr;
}

void check_lines(const pu_str_array *headers) {
    for (uint32_t i = 0; i < pu_array_count(&headers->list); ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        check(line != nullptr && !has_line_break(line));
    }
}

pu_bool on_alive(const pupnp_ssdp_message *message, void *) {
    check_lines(message->headers);
    uint32_t max_age = 0;
    check(pu_http_header_get_max_age(value(message, "Cache-Control"), &max_age));
    for (const char *name : {"Host", "Location", "NT", "Server", "USN"}) {
        check(value(message, name) != nullptr);
    }
    check(strcmp(value(message, "NTS"), "ssdp:alive") == 0);
    ++g_seen.alive;
    return true;
}

void on_byebye(const pupnp_ssdp_message *message, void *) {
    check_lines(message->headers);
    for (const char *name : {"Host", "NT", "USN"}) check(value(message, name) != nullptr);
    check(strcmp(value(message, "NTS"), "ssdp:byebye") == 0);
    ++g_seen.byebye;
}

pu_bool on_response(const pupnp_ssdp_message *message, void *) {
    check_lines(message->headers);
    uint32_t max_age = 0;
    check(pu_http_header_get_max_age(value(message, "Cache-Control"), &max_age));
    for (const char *name : {"Location", "Server", "ST", "USN"}) {
        check(value(message, name) != nullptr);
    }
    g_seen.found.insert(value(message, "USN"));
    return true;
}

// An answer of the device, as a sender received it.
void check_answer(const std::string &text, uint16_t port) {
    check(port > 1024 && port != 1900);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    check(text.compare(0, 17, "HTTP/1.1 200 OK\r\n") == 0);
    check(pupnp_cp::parse_search_response(text.c_str(), static_cast<uint32_t>(text.size()),
                                          &headers, &scratch));
    const char *st = pu_http_header_get_value2(&headers, "ST");
    const char *usn = pu_http_header_get_value2(&headers, "USN");
    const char *location = pu_http_header_get_value2(&headers, "Location");
    check(st != nullptr && usn != nullptr && location != nullptr);
    check(device_usns().count(usn) == 1);
    // A versioned target is answered with the target as asked, the USN names the type it has.
    const std::string expected_usn = strcmp(st, kUdn) == 0         ? std::string(kUdn)
                                     : strncmp(st, "urn:", 4) == 0 ? std::string(usn)
                                                                   : std::string(kUdn) + "::" + st;
    check(expected_usn == usn);
    check(strstr(location, kDescPath) != nullptr);
    pu_str_array_free(&headers);
    pu_array_free(&scratch);
}

void drain_senders() {
    char buffer[2048];
    for (auto &family : g_senders) {
        for (auto &s : family) {
            if (s.fd < 0) continue;
            for (;;) {
                ssize_t n = recv(s.fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) break;
                check_answer(std::string(buffer, static_cast<size_t>(n)), s.port);
            }
        }
    }
}

void turn() {
    pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 0);
    drain_senders();
}

bool readable(int fd, int msec) {
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        int ready = poll(&p, 1, msec);
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

// Turns the loop until the socket has no datagram left to read.
void settle(int fd) {
    const auto deadline = std::chrono::steady_clock::now() + kArrivalTime;
    while (readable(fd, 0)) {
        check(std::chrono::steady_clock::now() < deadline);
        turn();
    }
}

// A private network namespace: with root directly, else through a user namespace.
bool enter_namespace() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    auto write = [](const char *path, const std::string &text) {
        int fd = open(path, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        return close(fd) == 0 && ok;
    };
    return write("/proc/self/setgroups", "deny") &&
           write("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           write("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Loopback up, with multicast.
bool loopback_up() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq req{};
    snprintf(req.ifr_name, sizeof req.ifr_name, "lo");
    bool ok = ioctl(s, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
    ok = ok && ioctl(s, SIOCSIFFLAGS, &req) == 0;
    close(s);
    g_lo_index = if_nametoindex("lo");
    return ok && g_lo_index != 0;
}

bool open_sender(bool v6, uint16_t port, sender *out) {
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_storage a{};
    socklen_t length = 0;
    if (v6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        a6->sin6_port = htons(port);
        length = sizeof *a6;
        setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &g_lo_index, sizeof g_lo_index);
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a4->sin_port = htons(port);
        length = sizeof *a4;
        in_addr lo{};
        lo.s_addr = htonl(INADDR_LOOPBACK);
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof lo);
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), length) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) {
        close(fd);
        return false;
    }
    out->fd = fd;
    out->port = ntohs(v6 ? reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port
                         : reinterpret_cast<sockaddr_in *>(&a)->sin_port);
    return true;
}

bool write_file(const std::string &path, const std::string &text) {
    FILE *f = fopen(path.c_str(), "w");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

pu_bool step_ok(pupnp_dvc_service_instance *) {
    return true;
}
void free_nothing(pupnp_dvc_service_instance *) {}
// No control request reaches the service: nobody here sends one.
pu_bool no_action(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                  pupnp_dvc_service_upnp_control_request *) {
    return false;
}
pu_bool no_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                        pupnp_dvc_service_upnp_accept_subscription_request *) {
    return false;
}

pupnp_function service_qi(const char *name) {
    const std::string n = name;
    if (n == pupnp_dvc_service_interface_name_init() ||
        n == pupnp_dvc_service_interface_name_start() ||
        n == pupnp_dvc_service_interface_name_stop()) {
        return reinterpret_cast<pupnp_function>(step_ok);
    }
    if (n == pupnp_dvc_service_interface_name_free()) {
        return reinterpret_cast<pupnp_function>(free_nothing);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_action() ||
        n == pupnp_dvc_service_interface_name_upnp_query()) {
        return reinterpret_cast<pupnp_function>(no_action);
    }
    if (n == pupnp_dvc_service_interface_name_upnp_accept_subscription()) {
        return reinterpret_cast<pupnp_function>(no_subscription);
    }
    return nullptr;
}

// Announcements and searches leave on every interface there is: loopback alone.
pu_bool pre_advertisement(pupnp_impl *, const pu_netif *record, pu_bool *skip, void *) {
    check(record->loopback);
    *skip = false;
    return true;
}
pu_bool pre_search(pupnp_impl *, const pu_netif *record, pu_bool *skip, void *) {
    check(record->loopback);
    *skip = false;
    return true;
}

bool start_stack() {
    char dir[] = "/tmp/fuzz_ssdp_stack.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string d = dir;
    const std::string desc =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
        "<deviceType>" +
        std::string(kDeviceType) + "</deviceType><UDN>" + kUdn +
        "</UDN><serviceList><service><serviceType>" + kServiceType +
        "</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
        "<SCPDURL>/dev/cds.xml</SCPDURL><controlURL>/dev/cds/control</controlURL>"
        "<eventSubURL>/dev/cds/event</eventSubURL></service></serviceList></device></root>\n";
    const std::string conf =
        "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
        "<desc_list><desc><path>" +
        d + "/desc.xml</path><location>" + kDescPath + "</location></desc></desc_list></root>";
    bool ok = write_file(d + "/desc.xml", desc) && write_file(d + "/conf.xml", conf);
    pupnp_http_install();
    pupnp_ssdp_part_install();
    pupnp_ssdp_cp_install();
    ok = ok && pupnp_init(&g_handle, 0, 0) &&
         pupnp_set_ip_version(&g_handle, PUPNP_IP_VERSION_V4 | PUPNP_IP_VERSION_V6) &&
         pupnp_dvc_enable_http_server(&g_handle, true) &&
         pupnp_dvc_enable_ssdp_listener(&g_handle, true) &&
         pupnp_dvc_enable_ssdp_advertisement(&g_handle, true) &&
         pupnp_enable_ssdp_listener(&g_handle, true) && pupnp_enable_ssdp_search(&g_handle, true) &&
         pupnp_set_ssdp_alive_handler(&g_handle, on_alive, nullptr) &&
         pupnp_set_ssdp_byebye_handler(&g_handle, on_byebye, nullptr) &&
         pupnp_set_ssdp_response_handler(&g_handle, on_response, nullptr) &&
         pupnp_set_ssdp_pre_search_hook(&g_handle, pre_search, nullptr) &&
         pupnp_dvc_set_ssdp_pre_adv_hook(&g_handle, pre_advertisement, nullptr) &&
         pupnp_dvc_setup(&g_handle, (d + "/conf.xml").c_str());
    const pupnp_dvc_service_interface service = {"urn:upnp-org:serviceId:ContentDirectory",
                                                 service_qi};
    ok = ok && pupnp_dvc_register_service(&g_handle, &service);
    unlink((d + "/desc.xml").c_str());
    unlink((d + "/conf.xml").c_str());
    rmdir(dir);
    uint16_t port = 0;
    ok = ok && pupnp_start_nothread(&g_handle) && pupnp_get_http_port(&g_handle, &port);
    if (!ok) return false;
    g_part = pupnp_ssdp_get(&g_handle);
    g_location = "http://127.0.0.1:" + std::to_string(port) + kDescPath;
    return g_part != nullptr && g_part->cp != nullptr && pu_array_count(&g_part->sockets4) == 1;
}

// The control point searches for everything; the device must answer with each of its targets.
void search_all() {
    check(pupnp_ssdp_search(&g_handle, nullptr, pupnp_ssdp_all(), 1));
    const auto deadline = std::chrono::steady_clock::now() + kSearchTime;
    while (g_seen.found != device_usns()) {
        check(std::chrono::steady_clock::now() < deadline);
        pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 5);
        drain_senders();
    }
    check(g_seen.alive > 0);
}

// The switches of a running stack: search sockets and listeners off and on again, handlers taken
// out and put back. The sockets must be gone while off and back afterwards.
void switch_off_and_on() {
    check(pupnp_enable_ssdp_search(&g_handle, false) && g_part->cp->socket4 == PU_SOCKET_INVALID);
    check(pupnp_enable_ssdp_search(&g_handle, true) && g_part->cp->socket4 != PU_SOCKET_INVALID);
    check(pupnp_enable_ssdp_listener(&g_handle, false) &&
          pupnp_dvc_enable_ssdp_listener(&g_handle, false));
    check(pu_array_count(&g_part->sockets4) == 0 && pu_array_count(&g_part->sockets6) == 0);
    for (int i = 0; i < 4; ++i) turn();
    check(pupnp_enable_ssdp_listener(&g_handle, true) &&
          pupnp_dvc_enable_ssdp_listener(&g_handle, true));
    check(pu_array_count(&g_part->sockets4) == 1);
    check(pupnp_remove_ssdp_alive_handler2(&g_handle, on_alive, nullptr) &&
          pupnp_remove_ssdp_byebye_handler2(&g_handle, on_byebye, nullptr) &&
          pupnp_remove_ssdp_response_handler2(&g_handle, on_response, nullptr) &&
          pupnp_remove_ssdp_alive_handler(&g_handle, on_alive) &&
          pupnp_remove_ssdp_byebye_handler(&g_handle, on_byebye) &&
          pupnp_remove_ssdp_response_handler(&g_handle, on_response));
    check(pupnp_set_ssdp_alive_handler(&g_handle, on_alive, nullptr) &&
          pupnp_set_ssdp_byebye_handler(&g_handle, on_byebye, nullptr) &&
          pupnp_set_ssdp_response_handler(&g_handle, on_response, nullptr));
}

// An interface change as the monitor reports it: the sockets close at once and open again once
// the changes have settled, with the devices announced anew under the next boot id.
void interface_change() {
    const uint32_t boot_id = g_part->boot_id;
    const int alive = g_seen.alive;
    check(pupnp_enable_netif_monitor(&g_handle, true) &&
          pupnp_change_netif_monitor_state_force(&g_handle));
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(PUPNP_SSDP_REOPEN_DELAY_SEC + 5);
    while (g_part->boot_id == boot_id) {
        check(std::chrono::steady_clock::now() < deadline);
        turn();
    }
    check(pu_array_count(&g_part->sockets4) == 0);
    while (pu_array_count(&g_part->sockets4) == 0 || g_seen.alive == alive) {
        check(std::chrono::steady_clock::now() < deadline);
        pupnp_taskmgr_process(pupnp_get_taskmgr(&g_handle), 20);
        drain_senders();
    }
    check(pupnp_enable_netif_monitor(&g_handle, false));
}

void stop_stack() {
    pupnp_stop(&g_handle);
    pupnp_free(&g_handle);
}

bool fail(const char *step) {
    fprintf(stderr, "fuzz_ssdp_stack: %s failed\n", step);
    return false;
}

bool setup() {
    if (!enter_namespace()) {
        fprintf(stderr,
                "fuzz_ssdp_stack: no network namespace of its own can be had here (it needs "
                "root or user namespaces); inputs are not run\n");
        return true;
    }
    if (!loopback_up()) return fail("bringing loopback up");
    if (!start_stack()) return fail("starting the stack");
    const uint16_t ports[3] = {0, 1024, 80};
    for (int v6 = 0; v6 < 2; ++v6) {
        for (int i = 0; i < 3; ++i) {
            if (!open_sender(v6 != 0, ports[i], &g_senders[v6][i]) && v6 == 0) {
                return fail("opening a sender");
            }
        }
    }
    search_all();
    switch_off_and_on();
    interface_change();
    atexit(stop_stack);
    g_ready = true;
    return true;
}

bool send_to(const sender &from, const std::string &text, const char *address, uint16_t port,
             bool v6) {
    sockaddr_storage a{};
    socklen_t length = 0;
    if (v6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        a6->sin6_scope_id = strncmp(address, "ff", 2) == 0 ? g_lo_index : 0;
        if (inet_pton(AF_INET6, address, &a6->sin6_addr) != 1) return false;
        length = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        if (inet_pton(AF_INET, address, &a4->sin_addr) != 1) return false;
        length = sizeof *a4;
    }
    for (;;) {
        ssize_t n =
            sendto(from.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&a), length);
        if (n >= 0) return static_cast<size_t>(n) == text.size();
        if (errno != EINTR) break;
    }
    // A fresh namespace has no route for IPv6 multicast on loopback: the group is not reached.
    check(v6 && errno == ENETUNREACH);
    return false;
}

// A search of the control point with the input's target and extra header lines.
void search(const std::string &text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at <= text.size() && lines.size() < 8) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    pu_str_array extra;
    pu_str_array_init(&extra);
    bool clean = !has_line_break(lines[0].c_str());
    for (size_t i = 1; i < lines.size(); ++i) {
        clean = clean && !has_line_break(lines[i].c_str());
        check(pu_str_array_cato(&extra, lines[i].c_str()));
    }
    // A target or line with a line break would let the input write header lines of its own.
    const bool sent =
        pupnp_ssdp_search(&g_handle, lines.size() > 1 ? &extra : nullptr, lines[0].c_str(), 1);
    if (!clean) check(!sent);
    pu_str_array_free(&extra);
    settle(pu_socket_array_get_pos(&g_part->sockets4, 0));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    if (!setup()) abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!g_ready || size == 0 || size > kMaxInput) return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    const int destination = data[0] & 7;
    if (destination == 7) {
        search(text);
        return 0;
    }
    const bool v6 = destination >= 4 && destination != 6;
    const bool have_v6 = pu_array_count(&g_part->sockets6) == 1 && g_senders[1][0].fd >= 0;
    if (v6 && !have_v6) return 0;
    const sender &from = g_senders[v6 ? 1 : 0][(data[0] >> 3 & 3) % 3];
    if (from.fd < 0) return 0;
    int target = -1;
    bool sent = false;
    switch (destination) {
        case 0:
        case 1:
            sent = send_to(from, text, "127.0.0.1", 1900, false);
            target = pu_socket_array_get_pos(&g_part->sockets4, 0);
            break;
        case 2:
        case 3:
            sent = send_to(from, text, "239.255.255.250", 1900, false);
            target = pu_socket_array_get_pos(&g_part->sockets4, 0);
            break;
        case 4:
            sent = send_to(from, text, "::1", 1900, true);
            target = pu_socket_array_get_pos(&g_part->sockets6, 0);
            break;
        case 5:
            sent = send_to(from, text, "ff02::c", 1900, true);
            target = pu_socket_array_get_pos(&g_part->sockets6, 0);
            break;
        default:
            sent = send_to(from, text, "127.0.0.1", g_part->cp->port, false);
            target = g_part->cp->socket4;
    }
    if (!sent) return 0;
    // The datagram is on its way on loopback: wait for it, then let the stack read it.
    const auto deadline = std::chrono::steady_clock::now() + kArrivalTime;
    while (!readable(target, 10)) check(std::chrono::steady_clock::now() < deadline);
    settle(target);
    return 0;
}
