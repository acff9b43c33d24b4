// The HTTP part of a stack (see the header): listening sockets, handler lists, the Server header
// value, the part table and the eventing hooks.
//
// A listening socket is closed by changing its socket task to a removal whose callback closes
// it, so the loop never polls a closed descriptor; the part's mutex keeps an accept from using
// a socket that is being closed, which the part forgets at once. The IPv6 socket listens on the
// port that the IPv4 socket got when the system chose it.
#include "upnp/pupnp_http.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_http_server.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_sys.h"

namespace {

constexpr const char *kTag = "pupnp_http";
// Bytes of the buffer that pu_os_get_version fills, and where the release begins in it.
constexpr size_t kOsVersionSize = 128;
constexpr size_t kOsReleaseOffset = 64;

// Eventing hooks, set before any stack exists and only read afterwards.
// Installed once before the first stack; atomic, as each test fixture installs them again.
std::atomic<pupnp_http_dvc_gena_handler> g_dvc_gena{nullptr};
std::atomic<const pupnp_http_cp_gena_ops *> g_cp_gena{nullptr};

// The acquire load pairs with the release store in pupnp_http_set_cp_gena_ops, so a thread that
// sees the table also sees its contents. NULL means that no table is installed, and users of the
// hooks test both the table and the single function.
const pupnp_http_cp_gena_ops *cp_gena() {
    return g_cp_gena.load(std::memory_order_acquire);
}

bool running(const pupnp_http *part) {
    return pupnp_is_running(part->state->handle);
}

pupnp_nettaskmgr *net_of(const pupnp_http *part) {
    return pupnp_taskmgr_get_nettaskmgr(&part->state->taskmgr);
}

bool build_server_header(pupnp_http *part) {
    char version[kOsVersionSize];
    const char *name = "unknown";
    const char *release = "unknown";
    // The fallback makes the header value begin with "unknown/unknown" when the system query
    // fails.
    if (pu_os_get_version(version)) {
        name = version;
        release = version + kOsReleaseOffset;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // Name and release both point into the local buffer, so the text is put together and cloned
    // before this function returns. The appends are not checked one by one; text.failed is looked
    // at once, before the clone.
    pu_uchar_array_cats(&text, name);
    pu_uchar_array_cats(&text, "/");
    pu_uchar_array_cats(&text, release);
    pu_uchar_array_cats0(&text, PUPNP_HTTP_SERVER_PRODUCT);
    char *copy = nullptr;
    bool ok = !text.failed && pu_str_clone(pu_uchar_array_str(&text), &copy);
    pu_array_free(&text);
    if (!ok) return false;
    // The old value is released only now that the new one exists, so a failure above leaves the
    // part's header as it was. On the first call the pointer is NULL from the zeroing in
    // pupnp_http_init.
    pu_alloc_free(part->server_header);
    part->server_header = copy;
    return true;
}

// Removal callback of a listening socket's task: closes the socket.
pu_bool close_callback(pu_net_task *task) {
    // The descriptor is closed only for a removal; a call with another task kind leaves it open.
    if (task->kind == PU_NET_TASK_REMOVE) pu_socket_close(task->socket);
    return true;
}

// The socket is forgotten at once (no accept uses it from now on, and it can be opened again);
// the descriptor is closed once the loop no longer polls it.
void close_socket(pupnp_http *part, pu_socket *socket, int32_t *task_id) {
    // Reading the socket and marking it invalid happen under one lock, so of two callers only one
    // receives the descriptor and closes it.
    pu_mutex_lock(&part->mutex);
    pu_socket closing = *socket;
    *socket = PU_SOCKET_INVALID;
    pu_mutex_unlock(&part->mutex);
    int32_t id = *task_id;
    *task_id = 0;
    // The socket was never opened or is already closed. close_sockets relies on this when only one
    // IP version is in use.
    if (closing == PU_SOCKET_INVALID) return;
    // Once the loop has accepted the removal, close_callback does the closing. Closing here as
    // well could hit a descriptor number that the system has meanwhile given to something else.
    if (id != 0 && pupnp_nettaskmgr_modify_net_task(net_of(part), PU_NET_TASK_REMOVE, 0, id,
                                                    close_callback, part)) {
        return;
    }
    // No task to tell (or the loop refuses changes while it stops): close at once.
    pu_socket_close(closing);
}

void close_sockets(pupnp_http *part) {
    close_socket(part, &part->socket4, &part->task_id4);
    close_socket(part, &part->socket6, &part->task_id6);
}

// The steps are address, socket, bind, port, listen and task. The part's port, *out and *task_id
// are written only after all of them worked, so each early return just closes the local socket and
// leaves the part unchanged.
bool open_socket(pupnp_http *part, const char *host, pu_socket *out, int32_t *task_id) {
    pu_ip ip;
    pu_ip_init(&ip);
    if (!pu_ip_set(&ip, host, part->port)) {
        pu_log_ev(kTag, "invalid listening address: %s", host);
        return false;
    }
    // The invalid start value gives the close below something defined to work on if creation fails
    // without setting a socket.
    pu_socket socket = PU_SOCKET_INVALID;
    if (!pu_socket_tcp(&socket, &ip)) {
        pu_socket_close(socket);
        pu_log_ev(kTag, "failed to create socket");
        return false;
    }
    if (!pu_socket_bind_reuse(socket, &ip)) {
        // The error is read before the socket is closed, because closing could replace the last
        // error.
        if (pu_socket_get_last_error() == PU_SOCKET_ERROR_ADDRESS_IN_USE) {
            pu_log_wv(kTag, "failed to bind socket: address already in use");
        } else {
            pu_log_ev(kTag, "failed to bind socket");
        }
        pu_socket_close(socket);
        return false;
    }
    pu_ip local;
    uint16_t port = part->port;
    // With port 0 the system picks one at bind time, so it has to be read back. If it picks 49200,
    // part->port becomes 49200 below, and a later opening asks for 49200 again, since closing does
    // not reset the field. A port other than 0 is used as given.
    if (port == 0 &&
        (!pu_socket_local(socket, &local) || !pu_ip_get(&local, nullptr, nullptr, &port))) {
        pu_socket_close(socket);
        return false;
    }
    int32_t id = 0;
    // Listening comes before registration, so the loop is never given a socket that does not
    // listen yet. If the registration fails there is no task to tell, and the socket can be closed
    // directly.
    if (!pu_socket_listen(socket, PUPNP_HTTP_LISTEN_BACKLOG) ||
        !pupnp_nettaskmgr_register_net_task(net_of(part), PU_NET_TASK_READ, 0, socket,
                                            pupnp_http_server_accept_handler, part, true, &id)) {
        pu_log_ev(kTag, "failed to listen");
        pu_socket_close(socket);
        return false;
    }
    part->port = port;
    // The field is written under the same mutex that close_socket takes to clear it.
    pu_mutex_lock(&part->mutex);
    *out = socket;
    pu_mutex_unlock(&part->mutex);
    *task_id = id;
    return true;
}

// This may be called again while sockets are open, as the device side and the control point can
// each enable the server; an open socket is left alone. IPv4 goes first because it settles the
// port that IPv6 then uses.
bool open_sockets(pupnp_http *part) {
    uint32_t versions = part->state->ip_version;
    bool opened4 = false;
    if ((versions & PUPNP_IP_VERSION_V4) != 0 && part->socket4 == PU_SOCKET_INVALID) {
        if (!open_socket(part, part->listen4, &part->socket4, &part->task_id4)) return false;
        opened4 = true;
    }
    if ((versions & PUPNP_IP_VERSION_V6) != 0 && part->socket6 == PU_SOCKET_INVALID &&
        !open_socket(part, part->listen6, &part->socket6, &part->task_id6)) {
        // Only what this call opened is undone. An IPv4 socket that was open before keeps serving
        // although IPv6 failed.
        if (opened4) close_socket(part, &part->socket4, &part->task_id4);
        return false;
    }
    return true;
}

// (function, argument) pair lists.
bool pair_find(const pu_ptr_array *pairs, const void *function, const void *argument,
               uint32_t *at) {
    uint32_t n = pu_array_count(pairs);
    // Functions stand at even positions and their arguments right after them; the bound also holds
    // for an empty list.
    for (uint32_t i = 0; i + 1 < n; i += 2) {
        // Both halves must match, so one function registered with two arguments makes two separate
        // entries.
        if (pu_ptr_array_get_pos(pairs, i) == function &&
            pu_ptr_array_get_pos(pairs, i + 1) == argument) {
            *at = i;
            return true;
        }
    }
    return false;
}

bool pair_add(pu_ptr_array *pairs, const void *function, const void *argument) {
    uint32_t at = 0;
    if (function == nullptr) return false;
    // Adding a pair twice succeeds without a second entry, so a single removal is enough to undo
    // it.
    if (pair_find(pairs, function, argument, &at)) return true;
    uint32_t n = pu_array_count(pairs);
    // Room for both halves is requested before either is written. Should the second append fail
    // all the same, the function is taken off again, because a list of odd length would pair
    // functions with the wrong arguments.
    if (pu_array_allocate(pairs, n + 2) == nullptr) return false;
    if (!pu_ptr_array_cato(pairs, function)) return false;
    if (!pu_ptr_array_cato(pairs, argument)) {
        pu_array_remove_end(pairs);
        return false;
    }
    return true;
}

bool pair_remove(pu_ptr_array *pairs, const void *function, const void *argument) {
    uint32_t at = 0;
    // Removing a pair that is not in the list counts as success.
    if (!pair_find(pairs, function, argument, &at)) return true;
    // The argument goes first, while at still points at the function. From F1, A1, F2, A2 with at
    // = 0, removing position 1 leaves F1, F2, A2 and removing position 0 leaves F2, A2. In the
    // opposite order the second removal would take F2 and leave A1 behind.
    return pu_array_remove(pairs, at + 1) && pu_array_remove(pairs, at);
}

template <typename F>
const void *as_pointer(F function) {
    // C++ leaves conversion of a function pointer to an object pointer to the implementation;
    // POSIX systems support it. It lets handlers of different types share the pair lists.
    return reinterpret_cast<const void *>(function);
}

// --- The part table ---------------------------------------------------------------------------

pupnp_http *part_of(pupnp_impl *state) {
    // A missing state and a state without a part both give NULL, so callers have one case to test.
    return state == nullptr ? nullptr : state->http;
}

pu_bool ops_init(pupnp_impl *state, uint16_t port) {
    auto *part = static_cast<pupnp_http *>(pu_alloc_zero(sizeof(pupnp_http)));
    if (part == nullptr) return false;
    // state->http is set only after this succeeds, so the eventing init hook that runs inside
    // cannot reach the new part through the state yet.
    if (!pupnp_http_init(part, state, port)) {
        pu_alloc_free(part);
        return false;
    }
    state->http = part;
    return true;
}

void ops_free(pupnp_impl *state) {
    pupnp_http *part = part_of(state);
    if (part == nullptr) return;
    pupnp_http_free(part);
    pu_alloc_free(part);
    // The pointer is cleared last, so the eventing free hook called from pupnp_http_free can still
    // reach the part. A second call then finds NULL and does nothing.
    state->http = nullptr;
}

pu_bool ops_start(pupnp_impl *state) {
    pupnp_http *part = part_of(state);
    return part != nullptr && pupnp_http_start(part);
}

void ops_stop(pupnp_impl *state) {
    pupnp_http *part = part_of(state);
    if (part != nullptr) pupnp_http_stop(part);
}

void ops_set_port(pupnp_impl *state, uint16_t port) {
    pupnp_http *part = part_of(state);
    // Only the number changes. A socket that is already open keeps its port, and the new one
    // counts at the next opening.
    if (part != nullptr) part->port = port;
}

pu_bool ops_get_port(pupnp_impl *state, uint16_t *port) {
    pupnp_http *part = part_of(state);
    return part != nullptr && pupnp_http_get_port(part, port);
}

const char *ops_get_server_header_value(pupnp_impl *state) {
    pupnp_http *part = part_of(state);
    // The caller gets the part's own string, which is valid until the header value is replaced or
    // the part is freed.
    return part == nullptr ? nullptr : part->server_header;
}

pu_bool ops_set_server_header_value(pupnp_impl *state, const char *value) {
    pupnp_http *part = part_of(state);
    char *copy = nullptr;
    // The copy is made before the old value is freed, so a failure keeps the old header, and
    // passing the current header value itself also works.
    if (part == nullptr || !pu_str_clone(value, &copy)) return false;
    pu_alloc_free(part->server_header);
    part->server_header = copy;
    return true;
}

// The entries are matched by position, so their order must follow the members of
// pupnp_http_part_ops.
const pupnp_http_part_ops kPartOps = {
    ops_init,
    ops_free,
    ops_start,
    ops_stop,
    ops_set_port,
    ops_get_port,
    ops_get_server_header_value,
    ops_set_server_header_value,
};

}  // namespace

void pupnp_http_install(void) {
    pupnp_parts_set_request(pupnp_dvc_context_get_request_ops());
    pupnp_parts_set_http(&kPartOps);
}

const pupnp_http_part_ops *pupnp_http_get_part_ops(void) {
    return &kPartOps;
}

void pupnp_http_set_dvc_gena_handler(pupnp_http_dvc_gena_handler handler) {
    g_dvc_gena.store(handler, std::memory_order_release);
}

void pupnp_http_set_cp_gena_ops(const pupnp_http_cp_gena_ops *ops) {
    g_cp_gena.store(ops, std::memory_order_release);
}

pupnp_http_dvc_gena_handler pupnp_http_get_dvc_gena_handler(void) {
    return g_dvc_gena.load(std::memory_order_acquire);
}

const pupnp_http_cp_gena_ops *pupnp_http_get_cp_gena_ops(void) {
    return cp_gena();
}

pu_bool pupnp_http_init(pupnp_http *part, pupnp_impl *state, uint16_t port) {
    pu_byte_zero(part, sizeof(*part));
    part->state = state;
    part->port = port;
    // Descriptor 0 is a valid one, so the zeroing above does not mark a socket as closed. spare_fd
    // gets its -1 below for the same reason.
    part->socket4 = PU_SOCKET_INVALID;
    part->socket6 = PU_SOCKET_INVALID;
    pu_str_copy0(part->listen4, pu_ip_str_any4());
    pu_str_copy0(part->listen6, pu_ip_str_any6());
    pu_ptr_array_init(&part->access_handlers);
    pu_ptr_array_init(&part->listeners);
    pu_ptr_array_init(&part->connections);
    part->spare_fd = -1;
    pu_arp_array_init(&part->arp_cache);
    pu_netif_array_init(&part->netif_cache);
    // This frees the previous header value, so it has to run after the zeroing.
    if (!build_server_header(part)) return false;
    if (!pu_mutex_create(&part->mutex)) {
        pu_alloc_free(part->server_header);
        return false;
    }
    // Eventing comes after the other steps that can fail, so no failure path here has to call
    // pupnp_gena_free.
    if (!pupnp_gena_init(state)) {
        pu_mutex_free(&part->mutex);
        pu_alloc_free(part->server_header);
        return false;
    }
    // The result is not a condition for success: on failure the field holds -1, which
    // pupnp_http_free tests for. O_CLOEXEC keeps the descriptor out of programs started by exec.
    part->spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

void pupnp_http_free(pupnp_http *part) {
    // Eventing is released first, while the lists, the mutex and the header value still exist for
    // its hook.
    pupnp_gena_free(part->state);
    // A connection still finishing on its own must no longer reach the part.
    uint32_t n = pu_array_count(&part->connections);
    // Only the flag of each connection is cleared. The connection objects are not freed here, just
    // the list that points to them.
    for (uint32_t i = 0; i < n; ++i) {
        static_cast<pupnp_http_server *>(pu_ptr_array_get_pos(&part->connections, i))->registered =
            0;
    }
    pu_array_free(&part->connections);
    if (part->spare_fd >= 0) close(part->spare_fd);
    part->spare_fd = -1;
    // After pupnp_http_stop both fields are invalid already, so a descriptor is closed here only
    // if the part was not stopped. This goes straight to the socket, with no removal through the
    // loop.
    pu_socket_close(part->socket4);
    pu_socket_close(part->socket6);
    part->socket4 = part->socket6 = PU_SOCKET_INVALID;
    pu_array_free(&part->access_handlers);
    pu_array_free(&part->listeners);
    pu_array_free(&part->arp_cache);
    pu_array_free(&part->netif_cache);
    pu_mutex_free(&part->mutex);
    pu_alloc_free(part->server_header);
    part->server_header = nullptr;
}

pu_bool pupnp_http_start(pupnp_http *part) {
    // Without an enabled side no socket is opened and the start still succeeds. The sockets come
    // before eventing, so a port chosen by the system is already in part->port when the start hook
    // runs.
    if ((part->cp_server || part->dvc_server) && !open_sockets(part)) return false;
    if (!pupnp_gena_start(part->state)) {
        // A failed start takes the sockets down again, so the part does not stay listening.
        close_sockets(part);
        return false;
    }
    return true;
}

void pupnp_http_stop(pupnp_http *part) {
    // Stopping reverses the start: eventing ends while the sockets are still open.
    pupnp_gena_stop(part->state);
    close_sockets(part);
}

pu_bool pupnp_http_dvc_enable_server(pupnp_http *part, pu_bool flag) {
    // The flag is stored even when the stack is not running; pupnp_http_start then reads it.
    part->dvc_server = flag ? 1 : 0;
    return pupnp_http_enable_server(part, flag);
}

pu_bool pupnp_http_cp_enable_server(pupnp_http *part, pu_bool flag) {
    if (flag) {
        // The flag has to be set before the call below, which decides by the two side flags
        // whether to open sockets.
        part->cp_server = 1;
        if (!pupnp_http_enable_server(part, true)) return false;
        const pupnp_http_cp_gena_ops *ops = cp_gena();
        // Without an installed table or enable function, enabling the server is all there is to
        // do.
        return ops == nullptr || ops->enable == nullptr || ops->enable(part->state, true);
    }
    const pupnp_http_cp_gena_ops *ops = cp_gena();
    // The hook is told first, while the sockets are still open; only then is the flag cleared and
    // the need for sockets judged again.
    if (ops != nullptr && ops->enable != nullptr) ops->enable(part->state, false);
    part->cp_server = 0;
    return pupnp_http_enable_server(part, false);
}

pu_bool pupnp_http_enable_server(pupnp_http *part, pu_bool flag) {
    // Before the start the stored flags are enough, and pupnp_http_start opens the sockets from
    // them.
    if (!running(part)) return true;
    if (flag && (part->cp_server || part->dvc_server)) return open_sockets(part);
    // The sockets are shared, so they close only when neither side needs them. If both sides were
    // on and the control point is turned off, dvc_server is still 1, neither branch acts and the
    // device side keeps listening.
    if (!part->cp_server && !part->dvc_server) close_sockets(part);
    return true;
}

// With a configured port of 0 the answer is 0 until a socket has been opened, and the chosen port
// from then on.
pu_bool pupnp_http_get_port(pupnp_http *part, uint16_t *port) {
    if (port == nullptr) return false;
    *port = part->port;
    return true;
}

pu_bool pupnp_http_set_listen_address(pupnp_http *part, const char *ipv4, const char *ipv6) {
    // The addresses are read only when a socket is opened, so a change while running would not
    // move the open sockets; it is refused instead.
    if (running(part)) return false;
    // Both lengths are checked before either address is copied, so an IPv6 text that is too long
    // leaves the IPv4 address unchanged as well. The comparison keeps room for the NUL: a 16-byte
    // field takes at most 15 characters. A NULL keeps the current address.
    if ((ipv4 != nullptr && pu_str_len(ipv4) >= sizeof part->listen4) ||
        (ipv6 != nullptr && pu_str_len(ipv6) >= sizeof part->listen6)) {
        return false;
    }
    if (ipv4 != nullptr) pu_str_copy0(part->listen4, ipv4);
    if (ipv6 != nullptr) pu_str_copy0(part->listen6, ipv6);
    return true;
}

pu_bool pupnp_http_set_access_control_handler(pupnp_http *part,
                                              pupnp_http_access_control_handler handler,
                                              void *argument) {
    // pair_add refuses a NULL handler, while a NULL argument is accepted as part of the pair.
    return pair_add(&part->access_handlers, as_pointer(handler), argument);
}

pu_bool pupnp_http_remove_access_control_handler(pupnp_http *part,
                                                 pupnp_http_access_control_handler handler,
                                                 void *argument) {
    // The argument must be the one given at registration, as the pair is looked up by both values.
    return pair_remove(&part->access_handlers, as_pointer(handler), argument);
}

pu_bool pupnp_http_set_server_request_event_listener(
    pupnp_http *part, pupnp_http_server_request_event_listener listener, void *argument) {
    return pair_add(&part->listeners, as_pointer(listener), argument);
}

pu_bool pupnp_http_remove_server_request_event_listener(
    pupnp_http *part, pupnp_http_server_request_event_listener listener, void *argument) {
    return pair_remove(&part->listeners, as_pointer(listener), argument);
}

pu_bool pupnp_gena_init(pupnp_impl *state) {
    const pupnp_http_cp_gena_ops *ops = cp_gena();
    // A missing table or function counts as success, so a stack without control point eventing can
    // still be initialised.
    return ops == nullptr || ops->init == nullptr || ops->init(state);
}

void pupnp_gena_free(pupnp_impl *state) {
    const pupnp_http_cp_gena_ops *ops = cp_gena();
    if (ops != nullptr && ops->free != nullptr) ops->free(state);
}

pu_bool pupnp_gena_start(pupnp_impl *state) {
    const pupnp_http_cp_gena_ops *ops = cp_gena();
    // As with init, a missing hook does not fail the start; only a hook that returns false does.
    return ops == nullptr || ops->start == nullptr || ops->start(state);
}

void pupnp_gena_stop(pupnp_impl *state) {
    const pupnp_http_cp_gena_ops *ops = cp_gena();
    if (ops != nullptr && ops->stop != nullptr) ops->stop(state);
}

const char *pupnp_http_unknown_mac(void) {
    // The static array has one address for the whole run, and pupnp_http_is_unknown_mac compares
    // that address. Callers must pass this pointer on, since a copy of the text is not recognised.
    static const char kUnknown[] = PUPNP_HTTP_UNKNOWN_MAC;
    return kUnknown;
}

pu_bool pupnp_http_is_unknown_mac(const char *mac) {
    // Told apart by address: a peer's real MAC of the same text is another string.
    return mac != nullptr && mac == pupnp_http_unknown_mac();
}

// The result is NULL when the state has no HTTP part, and each wrapper below turns that into
// false.
pupnp_http *pupnp_get_http(pupnp *handle) {
    return part_of(pupnp_get_impl(handle));
}

pu_bool pupnp_dvc_enable_http_server(pupnp *handle, pu_bool flag) {
    pupnp_http *part = pupnp_get_http(handle);
    return part != nullptr && pupnp_http_dvc_enable_server(part, flag);
}

pu_bool pupnp_set_http_listen_address(pupnp *handle, const char *ipv4, const char *ipv6) {
    pupnp_http *part = pupnp_get_http(handle);
    // False can mean a missing part, a running stack or an address that is too long.
    return part != nullptr && pupnp_http_set_listen_address(part, ipv4, ipv6);
}

pu_bool pupnp_set_access_control_handler(pupnp *handle, pupnp_http_access_control_handler handler,
                                         void *argument) {
    pupnp_http *part = pupnp_get_http(handle);
    return part != nullptr && pupnp_http_set_access_control_handler(part, handler, argument);
}

pu_bool pupnp_remove_access_control_handler(pupnp *handle,
                                            pupnp_http_access_control_handler handler,
                                            void *argument) {
    pupnp_http *part = pupnp_get_http(handle);
    return part != nullptr && pupnp_http_remove_access_control_handler(part, handler, argument);
}

pu_bool pupnp_set_http_server_request_event_listener(
    pupnp *handle, pupnp_http_server_request_event_listener listener, void *argument) {
    pupnp_http *part = pupnp_get_http(handle);
    return part != nullptr &&
           pupnp_http_set_server_request_event_listener(part, listener, argument);
}

pu_bool pupnp_remove_http_server_request_event_listener(
    pupnp *handle, pupnp_http_server_request_event_listener listener, void *argument) {
    pupnp_http *part = pupnp_get_http(handle);
    // Removing a listener that was not registered still gives true, so true does not show that one
    // was there.
    return part != nullptr &&
           pupnp_http_remove_server_request_event_listener(part, listener, argument);
}
