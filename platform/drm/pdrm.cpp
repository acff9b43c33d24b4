// The DRM stand-in's global state, failure injection, engine, hand-shake and transfer
// sessions (see platform/drm/pdrm.h).
//
// Decisions a reader would not guess:
// - The source's listener serves every hand-shake on one thread: a new connection's line is
//   read with the engine's connection time-out, and a move connection then waits in the same
//   poll set for its COMMIT line, so no peer can hold the thread longer than one time-out.
// - Each sink exchange has one thread of its own, which runs the hand-shake, calls the
//   callbacks and, for a move, waits for the commitment request; pdtcp_sink_close_ake wakes
//   and joins it.
#include "platform/drm/pdrm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/drm/pdrm_cipher_file.h"
#include "platform/drm/pdrm_private.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

constexpr size_t kLineMax = 64;
// Move exchanges that may wait for their commitment at once; further MOVE hand-shakes are
// refused until one ends.
constexpr size_t kMaxPendingMoves = 16;
constexpr uint32_t kSinkTimeoutMsec = 5000;
constexpr uint64_t kPacket = 192;
constexpr const char *kProtocol = "DTCP-STANDIN/1.0";

std::mutex g_inject_lock;
std::map<std::string, std::pair<uint32_t, uint32_t>> g_injected;  // call -> code, count

std::mutex g_global_lock;
std::string g_private_data_home;
bool g_global = false;

uint32_t remaining_msec(uint64_t deadline) {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
}

uint64_t deadline_after(uint32_t msec) {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now + msec;
}

bool wait_fd(int fd, short events, uint64_t deadline) {
    for (;;) {
        pollfd p = {fd, events, 0};
        int r = poll(&p, 1, static_cast<int>(remaining_msec(deadline)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

bool send_line(int fd, const std::string &line, uint64_t deadline) {
    std::string text = line + "\r\n";
    size_t at = 0;
    while (at < text.size()) {
        if (!wait_fd(fd, POLLOUT, deadline)) return false;
        ssize_t n = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// One CRLF-terminated line of at most kLineMax bytes, read byte by byte so that nothing of
// what follows is consumed.
bool recv_line(int fd, std::string *line, uint64_t deadline) {
    line->clear();
    while (line->size() <= kLineMax + 1) {
        if (!wait_fd(fd, POLLIN, deadline)) return false;
        char c = 0;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') {
            if (line->empty() || line->back() != '\r') return false;
            line->pop_back();
            return true;
        }
        line->push_back(c);
    }
    return false;
}

std::string hex2(uint8_t v) {
    const char *digits = "0123456789abcdef";
    return std::string{digits[v >> 4], digits[v & 15]};
}

bool scan_hex2(const std::string &text, uint8_t *v) {
    if (text.size() != 2) return false;
    unsigned value = 0;
    for (char c : text) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        value = value * 16 + static_cast<unsigned>(d);
    }
    *v = static_cast<uint8_t>(value);
    return true;
}

bool make_address(const char *host, uint16_t port, sockaddr_storage *addr, socklen_t *length) {
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    std::string service = std::to_string(port);
    if (!host || getaddrinfo(host, service.c_str(), &hints, &found) != 0 || !found) return false;
    memcpy(addr, found->ai_addr, found->ai_addrlen);
    *length = found->ai_addrlen;
    freeaddrinfo(found);
    return true;
}

void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

}  // namespace

uint32_t pdrm_injected_failure(const char *call) {
    std::lock_guard<std::mutex> guard(g_inject_lock);
    auto it = g_injected.find(call);
    if (it == g_injected.end()) return 0;
    uint32_t code = it->second.first;
    if (--it->second.second == 0) g_injected.erase(it);
    pu_log_iv(PDRM_TAG, "%s: injected failure 0x%x", call, code);
    return code;
}

void pdrm_standin_fail(const char *call, uint32_t code, uint32_t count) {
    std::lock_guard<std::mutex> guard(g_inject_lock);
    if (count == 0) {
        g_injected.erase(call);
    } else {
        g_injected[call] = {code, count};
    }
}

void pdrm_standin_reset(void) {
    std::lock_guard<std::mutex> guard(g_inject_lock);
    g_injected.clear();
}

// ---- global state

int pdrm_global_create(const char *private_data_home_path) {
    if (pdrm_injected_failure("pdrm_global_create")) return 0;
    if (!private_data_home_path || !pu_file_is_dir(private_data_home_path)) {
        pu_log_ev(PDRM_TAG, "private data home is not a directory: %s",
                  private_data_home_path ? private_data_home_path : "(null)");
        return 0;
    }
    std::lock_guard<std::mutex> guard(g_global_lock);
    g_private_data_home = private_data_home_path;
    g_global = true;
    return 1;
}

void pdrm_global_free(void) {
    std::lock_guard<std::mutex> guard(g_global_lock);
    g_private_data_home.clear();
    g_global = false;
}

// ---- header names

const char *pdtcp_util_http_header_blkmove_dtcp_com(void) {
    return "BLKMove.dtcp.com";
}

const char *pdtcp_util_http_header_range_dtcp_com(void) {
    return "Range.dtcp.com";
}

uint32_t pdtcp_util_http_header_content_range_dtcp_com_init(pu_uchar_array *buffer) {
    if (!buffer) return PDTCP_ERROR_ARGUMENT;
    return pu_uchar_array_copys(buffer, "Content-Range.dtcp.com: bytes ") ? PDTCP_OK
                                                                          : PDTCP_ERROR_STATE;
}

// ---- engine

struct pdtcp_engine {
    std::mutex lock;
    uint32_t connection_timeout = 1000;
    std::string private_data;
    bool started = false;
};

uint32_t pdtcp_create_dtcp(pdtcp_engine **engine) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_create_dtcp")) return code;
    if (!engine) return PDTCP_ERROR_ARGUMENT;
    *engine = new (std::nothrow) pdtcp_engine;
    return *engine ? PDTCP_OK : PDTCP_ERROR_STATE;
}

uint32_t pdtcp_set_source_connection_timeout(pdtcp_engine *engine, uint32_t msec) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_set_source_connection_timeout")) return code;
    if (!engine || msec == 0) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(engine->lock);
    engine->connection_timeout = msec;
    return PDTCP_OK;
}

uint32_t pdtcp_set_ecc_timing_back(pdtcp_engine *engine) {
    return engine ? PDTCP_OK : PDTCP_ERROR_ARGUMENT;
}

uint32_t pdtcp_set_additional_param(pdtcp_engine *engine, uint32_t type, const char *value) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_set_additional_param")) return code;
    if (!engine || type != 1 || !value) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(engine->lock);
    engine->private_data = value;
    return PDTCP_OK;
}

uint32_t pdtcp_startup(pdtcp_engine *engine) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_startup")) return code;
    if (!engine) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(engine->lock);
    if (engine->private_data.empty() || !pu_file_is_dir(engine->private_data.c_str())) {
        pu_log_ev(PDRM_TAG, "startup: no private data directory");
        return PDTCP_ERROR_STATE;
    }
    engine->started = true;
    return PDTCP_OK;
}

uint32_t pdtcp_shutdown(pdtcp_engine *engine) {
    if (!engine) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(engine->lock);
    engine->started = false;
    return PDTCP_OK;
}

uint32_t pdtcp_destroy_dtcp(pdtcp_engine **engine) {
    if (!engine || !*engine) return PDTCP_ERROR_ARGUMENT;
    delete *engine;
    *engine = nullptr;
    return PDTCP_OK;
}

namespace {

bool engine_started(pdtcp_engine *engine, uint32_t *timeout) {
    std::lock_guard<std::mutex> guard(engine->lock);
    if (timeout) *timeout = engine->connection_timeout;
    return engine->started;
}

}  // namespace

// ---- source side

struct pdtcp_listener {
    pdtcp_engine *engine = nullptr;
    int fd = -1;
    int wake[2] = {-1, -1};
    uint16_t port = 0;
    std::thread thread;
    std::mutex lock;
    std::set<uint8_t> move_labels;  // labels of MOVE exchanges not yet committed or expired
    uint8_t next_label = 1;
};

namespace {

struct move_connection {
    int fd;
    uint8_t label;
};

// Reads a new connection's hand-shake line and answers it; a move connection is kept.
void serve_handshake(pdtcp_listener *l, int fd, uint32_t timeout,
                     std::vector<move_connection> *moves) {
    std::string line;
    uint64_t deadline = deadline_after(timeout);
    std::string prefix = std::string(kProtocol) + " AKE ";
    bool ok = recv_line(fd, &line, deadline) && line.compare(0, prefix.size(), prefix) == 0;
    std::string kind = ok ? line.substr(prefix.size()) : "";
    if (kind == "MOVE" && moves->size() >= kMaxPendingMoves) {
        pu_log_wv(PDRM_TAG, "refused hand-shake: %zu moves wait already", moves->size());
        kind.clear();
    }
    if (kind != "COPY" && kind != "MOVE") {
        pu_log_wv(PDRM_TAG, "refused hand-shake: %s", line.c_str());
        send_line(fd, std::string(kProtocol) + " ERROR", deadline);
        close(fd);
        return;
    }
    uint8_t label = 0;
    {
        std::lock_guard<std::mutex> guard(l->lock);
        label = l->next_label++;
        if (l->next_label == 0) l->next_label = 1;
        if (kind == "MOVE") l->move_labels.insert(label);
    }
    if (!send_line(fd, std::string(kProtocol) + " OK " + hex2(label), deadline) || kind == "COPY") {
        close(fd);
        return;
    }
    moves->push_back({fd, label});
}

// A COMMIT line on a kept move connection, or its end.
void serve_commit(pdtcp_listener *l, const move_connection &m, uint32_t timeout) {
    std::string line;
    uint64_t deadline = deadline_after(timeout);
    uint8_t label = 0;
    bool ok = recv_line(m.fd, &line, deadline) && line.compare(0, 7, "COMMIT ") == 0 &&
              scan_hex2(line.substr(7), &label) && label == m.label;
    {
        std::lock_guard<std::mutex> guard(l->lock);
        ok = ok && l->move_labels.erase(label) == 1;
    }
    if (ok) {
        send_line(m.fd, "COMMITTED", deadline);
    } else {
        pu_log_wv(PDRM_TAG, "move commitment refused: %s", line.c_str());
    }
    close(m.fd);
}

void listener_loop(pdtcp_listener *l) {
    std::vector<move_connection> moves;
    for (;;) {
        std::vector<pollfd> fds = {{l->wake[0], POLLIN, 0}, {l->fd, POLLIN, 0}};
        for (const auto &m : moves) fds.push_back({m.fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        uint32_t timeout = 1000;
        engine_started(l->engine, &timeout);
        for (size_t i = moves.size(); i > 0; --i) {
            if (fds[i + 1].revents) {
                serve_commit(l, moves[i - 1], timeout);
                moves.erase(moves.begin() + static_cast<long>(i - 1));
            }
        }
        if (fds[1].revents) {
            int fd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve_handshake(l, fd, timeout, &moves);
        }
    }
    for (auto &m : moves) close(m.fd);
}

}  // namespace

uint32_t pdtcp_source_listen_ake(pdtcp_engine *engine, const char *address, uint16_t port,
                                 pdtcp_listener **listener) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_source_listen_ake")) return code;
    sockaddr_storage addr;
    socklen_t length = 0;
    if (!engine || !listener || !make_address(address, port, &addr, &length)) {
        return PDTCP_ERROR_ARGUMENT;
    }
    if (!engine_started(engine, nullptr)) return PDTCP_ERROR_STATE;
    auto *l = new (std::nothrow) pdtcp_listener;
    if (!l) return PDTCP_ERROR_STATE;
    l->engine = engine;
    int on = 1;
    l->fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = l->fd >= 0 && setsockopt(l->fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
              bind(l->fd, reinterpret_cast<sockaddr *>(&addr), length) == 0 &&
              listen(l->fd, 8) == 0 && pipe2(l->wake, O_CLOEXEC) == 0;
    sockaddr_storage bound;
    socklen_t bound_length = sizeof(bound);
    ok = ok && getsockname(l->fd, reinterpret_cast<sockaddr *>(&bound), &bound_length) == 0;
    if (ok) {
        l->port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
        try {
            l->thread = std::thread(listener_loop, l);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok) {
        pu_log_ev(PDRM_TAG, "cannot listen for key exchange on %s port %u", address, port);
        close_fd(&l->fd);
        close_fd(&l->wake[0]);
        close_fd(&l->wake[1]);
        delete l;
        return PDTCP_ERROR_NETWORK;
    }
    *listener = l;
    return PDTCP_OK;
}

uint32_t pdtcp_source_get_port(pdtcp_listener *listener, uint16_t *port) {
    if (!listener || !port) return PDTCP_ERROR_ARGUMENT;
    *port = listener->port;
    return PDTCP_OK;
}

uint32_t pdtcp_source_close_listen_ake(pdtcp_listener **listener) {
    if (!listener || !*listener) return PDTCP_ERROR_ARGUMENT;
    pdtcp_listener *l = *listener;
    char byte = 0;
    if (write(l->wake[1], &byte, 1) != 1) pu_log_wv(PDRM_TAG, "cannot wake the listener");
    l->thread.join();
    close_fd(&l->fd);
    close_fd(&l->wake[0]);
    close_fd(&l->wake[1]);
    delete l;
    *listener = nullptr;
    return PDTCP_OK;
}

uint32_t pdtcp_source_expire_kx(pdtcp_listener *listener) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_source_expire_kx")) return code;
    if (!listener) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(listener->lock);
    listener->move_labels.clear();
    return PDTCP_OK;
}

struct pdrm_source {
    pdtcp_listener *listener = nullptr;
    std::string path;
    bool move = false;
    uint8_t label = 0;
    uint32_t payload = 0;
    pdrm_content_range range = {0, 0, 0};
    bool range_set = false;
    uint32_t unusable_timeout = 0;
    std::atomic<bool> cancelled{false};
};

namespace {

uint32_t source_create(pdtcp_listener *listener, const char *path, bool move, uint8_t label,
                       uint32_t payload_size, pdrm_source **source) {
    if (!listener || !path || payload_size == 0 || !source) return PDRM_ERROR_ARGUMENT;
    if (move) {
        std::lock_guard<std::mutex> guard(listener->lock);
        if (listener->move_labels.count(label) == 0) {
            pu_log_wv(PDRM_TAG, "no move exchange with label %02x", label);
            return PDRM_ERROR_STATE;
        }
    }
    pdrm_cipher_file_header header;
    if (!pdrm_cipher_file_read_header(path, &header) ||
        header.status != PDRM_CIPHER_FILE_STATUS_USABLE) {
        return PDRM_ERROR_STATE;
    }
    auto *s = new (std::nothrow) pdrm_source;
    if (!s) return PDRM_ERROR_STATE;
    s->listener = listener;
    s->path = path;
    s->move = move;
    s->label = label;
    s->payload = payload_size;
    *source = s;
    return PDRM_OK;
}

}  // namespace

uint32_t pdrm_source_create(pdtcp_listener *listener, const char *path, uint32_t payload_size,
                            pdrm_source **source) {
    if (uint32_t code = pdrm_injected_failure("pdrm_source_create")) return code;
    return source_create(listener, path, false, 0, payload_size, source);
}

uint32_t pdrm_source_create_mv(pdtcp_listener *listener, const char *path, uint8_t label,
                               uint32_t payload_size, pdrm_source **source) {
    if (uint32_t code = pdrm_injected_failure("pdrm_source_create_mv")) return code;
    return source_create(listener, path, true, label, payload_size, source);
}

uint32_t pdrm_source_set_content_range(pdrm_source *source, const pdrm_content_range *range) {
    if (uint32_t code = pdrm_injected_failure("pdrm_source_set_content_range")) return code;
    if (!source || !range) return PDRM_ERROR_ARGUMENT;
    source->range = *range;
    source->range_set = true;
    return PDRM_OK;
}

uint32_t pdrm_source_get_content_range(const char *path, const pdrm_time_range *time,
                                       uint32_t bitrate, uint32_t mode, pdrm_content_range *range) {
    if (uint32_t code = pdrm_injected_failure("pdrm_source_get_content_range")) return code;
    pdrm_cipher_file_header header;
    if (!time || !range || mode != 5 || time->end_msec <= time->start_msec) {
        return PDRM_ERROR_ARGUMENT;
    }
    if (!pdrm_cipher_file_read_header(path, &header)) return PDRM_ERROR_IO;
    const uint64_t total = header.content_length;
    auto at = [&](uint32_t msec) -> uint64_t {
        // total * msec / duration without a 64-bit overflow (and without 128-bit arithmetic,
        // which the 32-bit box lacks): the remainder times msec stays below 2^64.
        const uint64_t d = time->duration_msec;
        uint64_t byte = d == 0      ? uint64_t{bitrate} * msec / 1000
                        : msec >= d ? total
                                    : (total / d) * msec + (total % d) * msec / d;
        if (byte > total) byte = total;
        return byte - byte % kPacket;
    };
    uint64_t first = at(time->start_msec);
    uint64_t end =
        time->end_msec >= time->duration_msec && time->duration_msec ? total : at(time->end_msec);
    if (end <= first) return PDRM_ERROR_ARGUMENT;
    *range = {first, end - first, total};
    return PDRM_OK;
}

uint32_t pdrm_source_set_unusable_timeout(pdrm_source *source, uint32_t msec) {
    if (!source) return PDRM_ERROR_ARGUMENT;
    source->unusable_timeout = msec;
    return PDRM_OK;
}

uint32_t pdrm_source_send_data(pdrm_source *source, pdrm_source_write_callback write,
                               pdrm_source_done_callback done, void *user) {
    if (uint32_t code = pdrm_injected_failure("pdrm_source_send_data")) return code;
    if (!source || !write) return PDRM_ERROR_ARGUMENT;
    int fd = -1;
    pdrm_cipher_file_header header;
    if (!pu_file_open_readwrite(&fd, source->path.c_str())) return PDRM_ERROR_IO;
    pu_file_status st;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    size_t got = 0;
    bool ok = pu_file_get_fstatus(fd, &st) && pu_file_read(fd, bytes, sizeof(bytes), &got) &&
              got == sizeof(bytes) &&
              pdrm_cipher_file_header_parse(bytes, sizeof(bytes), st.size, &header) &&
              header.status == PDRM_CIPHER_FILE_STATUS_USABLE;
    pdrm_content_range r =
        source->range_set ? source->range
                          : pdrm_content_range{0, header.content_length, header.content_length};
    if (!ok || r.first > header.content_length || r.length > header.content_length - r.first) {
        pu_file_close(fd);
        return ok ? PDRM_ERROR_ARGUMENT : PDRM_ERROR_STATE;
    }
    std::vector<uint8_t> packet(source->payload);
    uint64_t sent = 0;
    uint32_t result = PDRM_OK;
    while (result == PDRM_OK && sent < r.length) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(packet.size(), r.length - sent));
        size_t n = 0;
        if (source->cancelled) {
            result = PDRM_ERROR_CANCELLED;
        } else if (!pu_file_seek_set(fd, PDRM_CIPHER_FILE_HEADER_SIZE + r.first + sent, nullptr) ||
                   !pu_file_read(fd, packet.data(), want, &n) || n != want) {
            result = PDRM_ERROR_IO;
        } else if (!write(packet.data(), n, user)) {
            result = PDRM_ERROR_STOPPED;
        } else {
            sent += n;
        }
    }
    if (result == PDRM_OK && !write(nullptr, 0, user)) result = PDRM_ERROR_STOPPED;
    if (result == PDRM_OK && done && !done(user)) result = PDRM_ERROR_STOPPED;
    if (result == PDRM_OK && source->move && r.first == 0 && r.length == header.content_length) {
        header.status = PDRM_CIPHER_FILE_STATUS_MOVED;
        if (!pdrm_cipher_file_write_header(fd, &header)) result = PDRM_ERROR_IO;
    }
    pu_file_close(fd);
    return result;
}

uint32_t pdrm_source_cancel(pdrm_source *source) {
    if (!source) return PDRM_ERROR_ARGUMENT;
    source->cancelled = true;
    return PDRM_OK;
}

uint32_t pdrm_source_free(pdrm_source *source) {
    delete source;
    return PDRM_OK;
}

// ---- sink side

struct pdtcp_ake {
    std::string host;
    uint16_t port = 0;
    bool move = false;
    pdtcp_sink_callback ake_done = nullptr;
    void *ake_user = nullptr;
    pdtcp_sink_callback move_done = nullptr;
    void *move_user = nullptr;
    std::thread thread;
    std::mutex lock;
    std::condition_variable wake;
    bool commit_requested = false;
    bool closing = false;
    bool exchanged = false;
    bool committed = false;
    uint8_t label = 0;
};

namespace {

int connect_to(const std::string &host, uint16_t port, uint64_t deadline) {
    sockaddr_storage addr;
    socklen_t length = 0;
    if (!make_address(host.c_str(), port, &addr, &length)) return -1;
    int fd = socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), length) != 0) {
        int error = 0;
        socklen_t size = sizeof(error);
        if (errno != EINPROGRESS || !wait_fd(fd, POLLOUT, deadline) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

void sink_exchange(pdtcp_ake *ake) {
    uint64_t deadline = deadline_after(kSinkTimeoutMsec);
    int fd = connect_to(ake->host, ake->port, deadline);
    std::string line;
    std::string ok_prefix = std::string(kProtocol) + " OK ";
    uint8_t label = 0;
    uint32_t status = PDTCP_ERROR_NETWORK;
    if (fd >= 0 &&
        send_line(fd, std::string(kProtocol) + " AKE " + (ake->move ? "MOVE" : "COPY"), deadline) &&
        recv_line(fd, &line, deadline)) {
        status = line.compare(0, ok_prefix.size(), ok_prefix) == 0 &&
                         scan_hex2(line.substr(ok_prefix.size()), &label)
                     ? PDTCP_OK
                     : PDTCP_ERROR_REFUSED;
    }
    {
        std::lock_guard<std::mutex> guard(ake->lock);
        ake->exchanged = status == PDTCP_OK;
        ake->label = label;
    }
    if (status != PDTCP_OK) pu_log_wv(PDRM_TAG, "key exchange failed: 0x%x", status);
    if (ake->ake_done) ake->ake_done(status, ake, ake->ake_user);
    if (status == PDTCP_OK && ake->move) {
        std::unique_lock<std::mutex> guard(ake->lock);
        ake->wake.wait(guard, [ake] { return ake->commit_requested || ake->closing; });
        bool commit = ake->commit_requested && !ake->closing;
        guard.unlock();
        if (commit) {
            deadline = deadline_after(kSinkTimeoutMsec);
            uint32_t result = send_line(fd, "COMMIT " + hex2(label), deadline) &&
                                      recv_line(fd, &line, deadline) && line == "COMMITTED"
                                  ? PDTCP_OK
                                  : PDTCP_ERROR_REFUSED;
            {
                std::lock_guard<std::mutex> g(ake->lock);
                ake->committed = result == PDTCP_OK;
            }
            if (ake->move_done) ake->move_done(result, ake, ake->move_user);
        }
    }
    close_fd(&fd);
}

uint32_t sink_do_ake(pdtcp_engine *engine, const char *host, uint16_t port, bool move,
                     pdtcp_sink_callback ake_done, void *ake_user, pdtcp_sink_callback move_done,
                     void *move_user, pdtcp_ake **ake) {
    if (!engine || !host || !ake) return PDTCP_ERROR_ARGUMENT;
    if (!engine_started(engine, nullptr)) return PDTCP_ERROR_STATE;
    auto *a = new (std::nothrow) pdtcp_ake;
    if (!a) return PDTCP_ERROR_STATE;
    a->host = host;
    a->port = port;
    a->move = move;
    a->ake_done = ake_done;
    a->ake_user = ake_user;
    a->move_done = move_done;
    a->move_user = move_user;
    *ake = a;
    try {
        a->thread = std::thread(sink_exchange, a);
    } catch (...) {
        delete a;
        *ake = nullptr;
        return PDTCP_ERROR_STATE;
    }
    return PDTCP_OK;
}

}  // namespace

uint32_t pdtcp_sink_do_ake(pdtcp_engine *engine, const char *host, uint16_t port,
                           pdtcp_sink_callback ake_done, void *ake_user, pdtcp_ake **ake) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_sink_do_ake")) return code;
    return sink_do_ake(engine, host, port, false, ake_done, ake_user, nullptr, nullptr, ake);
}

uint32_t pdtcp_sink_mv_do_ake(pdtcp_engine *engine, const char *host, uint16_t port,
                              pdtcp_sink_callback ake_done, void *ake_user,
                              pdtcp_sink_callback move_done, void *move_user, pdtcp_ake **ake) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_sink_mv_do_ake")) return code;
    return sink_do_ake(engine, host, port, true, ake_done, ake_user, move_done, move_user, ake);
}

uint32_t pdtcp_sink_mv_get_kxm_label(pdtcp_ake *ake, uint8_t *label) {
    if (uint32_t code = pdrm_injected_failure("pdtcp_sink_mv_get_kxm_label")) return code;
    if (!ake || !label) return PDTCP_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> guard(ake->lock);
    if (!ake->move || !ake->exchanged) return PDTCP_ERROR_STATE;
    *label = ake->label;
    return PDTCP_OK;
}

uint32_t pdtcp_sink_close_ake(pdtcp_ake **ake) {
    if (!ake || !*ake) return PDTCP_ERROR_ARGUMENT;
    pdtcp_ake *a = *ake;
    {
        std::lock_guard<std::mutex> guard(a->lock);
        a->closing = true;
    }
    a->wake.notify_all();
    if (a->thread.joinable()) a->thread.join();
    delete a;
    *ake = nullptr;
    return PDTCP_OK;
}

struct pdrm_sink {
    pdtcp_ake *ake = nullptr;
    std::string path;
    bool move = false;
    uint32_t buffer_size = 0x100000;
    int fd = -1;
    uint64_t written = 0;
    bool finished = false;
    media_mpeg *checker = nullptr;
};

namespace {

uint32_t sink_create(pdtcp_ake *ake, const char *path, bool move, pdrm_sink **sink) {
    if (!ake || !path || !sink) return PDRM_ERROR_ARGUMENT;
    {
        std::lock_guard<std::mutex> guard(ake->lock);
        if (!ake->exchanged || ake->move != move) return PDRM_ERROR_STATE;
    }
    auto *s = new (std::nothrow) pdrm_sink;
    if (!s) return PDRM_ERROR_STATE;
    s->ake = ake;
    s->path = path;
    s->move = move;
    *sink = s;
    return PDRM_OK;
}

uint32_t sink_append(pdrm_sink *sink, const uint8_t *data, size_t length, size_t *consumed) {
    if (!sink || (!data && length) || !consumed) return PDRM_ERROR_ARGUMENT;
    *consumed = 0;
    if (sink->fd < 0) return PDRM_ERROR_STATE;
    if (length && !pu_file_write_all(sink->fd, data, length)) return PDRM_ERROR_IO;
    sink->written += length;
    *consumed = length;
    return PDRM_OK;
}

}  // namespace

uint32_t pdrm_sink_create(pdtcp_ake *ake, const char *path, pdrm_sink **sink) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_create")) return code;
    return sink_create(ake, path, false, sink);
}

uint32_t pdrm_sink_create_mv(pdtcp_ake *ake, const char *path, pdrm_sink **sink) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_create_mv")) return code;
    return sink_create(ake, path, true, sink);
}

uint32_t pdrm_sink_set_buf_size(pdrm_sink *sink, uint32_t size) {
    if (!sink || size == 0) return PDRM_ERROR_ARGUMENT;
    sink->buffer_size = size;
    return PDRM_OK;
}

uint32_t pdrm_sink_open(pdrm_sink *sink) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_open")) return code;
    if (!sink) return PDRM_ERROR_ARGUMENT;
    if (sink->fd >= 0) return PDRM_ERROR_STATE;
    pdrm_cipher_file_header header = {PDRM_CIPHER_FILE_STATUS_WRITING, 0, 0, 0, 0};
    if (!pu_file_open_truncate(&sink->fd, sink->path.c_str())) return PDRM_ERROR_IO;
    if (!pdrm_cipher_file_write_header(sink->fd, &header)) {
        close_fd(&sink->fd);
        return PDRM_ERROR_IO;
    }
    return PDRM_OK;
}

uint32_t pdrm_sink_set_media_mpeg(pdrm_sink *sink, media_mpeg *checker) {
    if (!sink || !checker) return PDRM_ERROR_ARGUMENT;
    sink->checker = checker;
    return PDRM_OK;
}

uint32_t pdrm_sink_write_data(pdrm_sink *sink, const uint8_t *data, size_t length,
                              size_t *consumed) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_write_data")) {
        if (consumed) *consumed = 0;
        return code;
    }
    return sink_append(sink, data, length, consumed);
}

uint32_t pdrm_sink_flush_data(pdrm_sink *sink, const uint8_t *data, size_t length,
                              size_t *consumed) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_flush_data")) return code;
    uint32_t result = sink_append(sink, data, length, consumed);
    return result == PDRM_OK && !pu_file_flush(sink->fd) ? PDRM_ERROR_IO : result;
}

uint32_t pdrm_sink_close(pdrm_sink *sink, int abort) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_close")) return code;
    if (!sink || sink->fd < 0) return PDRM_ERROR_STATE;
    pdrm_cipher_file_header header = {abort ? uint32_t{PDRM_CIPHER_FILE_STATUS_UNUSABLE}
                                            : uint32_t{PDRM_CIPHER_FILE_STATUS_WRITING},
                                      0, 0, sink->written, 0};
    bool ok = pdrm_cipher_file_write_header(sink->fd, &header) && pu_file_flush(sink->fd);
    close_fd(&sink->fd);
    sink->finished = ok && !abort;
    return ok ? PDRM_OK : PDRM_ERROR_IO;
}

uint32_t pdrm_sink_set_path(pdrm_sink *sink, const char *path) {
    if (!sink || !path) return PDRM_ERROR_ARGUMENT;
    sink->path = path;
    return PDRM_OK;
}

uint32_t pdrm_sink_do_commitment(pdrm_sink *sink) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_do_commitment")) return code;
    if (!sink || !sink->move || !sink->finished) return PDRM_ERROR_STATE;
    {
        std::lock_guard<std::mutex> guard(sink->ake->lock);
        sink->ake->commit_requested = true;
    }
    sink->ake->wake.notify_all();
    return PDRM_OK;
}

uint32_t pdrm_sink_usable(pdrm_sink *sink) {
    if (uint32_t code = pdrm_injected_failure("pdrm_sink_usable")) return code;
    if (!sink || !sink->finished) return PDRM_ERROR_STATE;
    if (sink->move) {
        std::lock_guard<std::mutex> guard(sink->ake->lock);
        if (!sink->ake->committed) {
            pu_log_wv(PDRM_TAG, "move not committed: %s", sink->path.c_str());
            return PDRM_ERROR_STATE;
        }
    }
    int fd = -1;
    pdrm_cipher_file_header header;
    pu_file_status st;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    size_t got = 0;
    if (!pu_file_open_readwrite(&fd, sink->path.c_str())) return PDRM_ERROR_IO;
    bool ok = pu_file_get_fstatus(fd, &st) && pu_file_read(fd, bytes, sizeof(bytes), &got) &&
              got == sizeof(bytes) &&
              pdrm_cipher_file_header_parse(bytes, sizeof(bytes), st.size, &header) &&
              header.status == PDRM_CIPHER_FILE_STATUS_WRITING;
    if (ok) {
        header.status = PDRM_CIPHER_FILE_STATUS_USABLE;
        header.cci = sink->move ? PDRM_CCI_NO_MORE_COPIES : PDRM_CCI_COPY_ONE_GENERATION;
        header.movable = sink->move ? 1 : 0;
        ok = pdrm_cipher_file_write_header(fd, &header) && pu_file_flush(fd);
    }
    pu_file_close(fd);
    return ok ? PDRM_OK : PDRM_ERROR_STATE;
}

uint32_t pdrm_sink_free(pdrm_sink *sink) {
    if (sink) close_fd(&sink->fd);
    delete sink;
    return PDRM_OK;
}
