// The DTCP bridge (see dtcpbridge.h).
#include "transport/dtcp/dtcpbridge.h"

#include <atomic>
#include <mutex>
#include <string>

#include "transport/dtcp/dtcp_result.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_thread.h"

namespace pemra::dmsp::dtcp {

namespace {

// Runs one process-wide engine that listens for key exchanges, and expires the exchanged keys when
// the last usable network is gone. A monitor thread brings the engine up and retries at an
// interval until it succeeds, then ends. The interface handler runs on the stack's side and shares
// the bridge with stop and destroy under a global lock. The order is create, the setters, start,
// stop, destroy; destroy neither joins the monitor nor removes the handler, so stop has to come
// first.
const char kTag[] = "dtcpbridge";
constexpr uint32_t kDefaultRetryMsec = 60000;

struct bridge {
    // Set from start to stop, also after the monitor has ended; it does not say that the engine
    // listens.
    std::atomic<bool> running{false};
    pu_thread monitor_thread;
    pu_mutex mutex;
    pu_cond condition;
    pdtcp_engine *engine = nullptr;
    pdtcp_listener *listener = nullptr;
    pupnp *upnp = nullptr;
    uint16_t ake_port = 0;
    std::string private_data_home_path;
    // True while the engine listens and the interface handler is registered.
    std::atomic<bool> started{false};
    bool wake = false;  // set by stop under the mutex, so a signal before the wait is not lost
};

bridge *g_bridge = nullptr;
// Guards g_bridge against the interface handler, which the stack may call from a list it
// copied before stop removed the handler.
std::mutex g_bridge_lock;
// Lives outside the bridge, so it can be set before create and outlasts destroy.
std::atomic<uint32_t> g_retry_msec{kDefaultRetryMsec};

// Undoes the listen and the startup in reverse order; the engine object itself stays, so a later
// start can use it again.
void close_engine(bridge *b) {
    pdtcp_source_close_listen_ake(&b->listener);
    pdtcp_shutdown(b->engine);
}

// One attempt to bring the engine up: true once it listens and the handler is registered.
bool start_engine(bridge *b) {
    uint32_t flags = 0;
    // IPv4 is also the fallback when the stack's IP version cannot be read.
    const char *address = (pupnp_get_ip_version(b->upnp, &flags) && (flags & PUPNP_IP_VERSION_V6))
                              ? pu_ip_str_any6()
                              : pu_ip_str_any4();
    uint32_t ret = pdtcp_set_additional_param(b->engine, 1, b->private_data_home_path.c_str());
    if (!dtcp_pdtcp_succeeded(ret)) {
        pu_log_ev(kTag, "Failed to set additional param: ret=%x.", ret);
        return false;
    }
    ret = pdtcp_startup(b->engine);
    if (!dtcp_pdtcp_succeeded(ret)) {
        pu_log_ev(kTag, "Failed to startup: ret=%x.", ret);
        return false;
    }
    pdtcp_listener *listener = nullptr;
    ret = pdtcp_source_listen_ake(b->engine, address, b->ake_port, &listener);
    if (!dtcp_pdtcp_succeeded(ret)) {
        pu_log_ev(kTag, "Failed to source listen ake: ret=%x.", ret);
        // The startup has to be undone here, since the monitor calls this function again on the
        // same engine.
        pdtcp_shutdown(b->engine);
        return false;
    }
    // Stored before the handler is registered, because the handler expires keys on this listener.
    b->listener = listener;
    if (!pupnp_set_netif_change_handler(b->upnp, &dtcpbridge::netif_change_handler, b)) {
        close_engine(b);
        return false;
    }
    // Set last: until then the handler returns without touching the engine, and stop has nothing
    // to close.
    b->started = true;
    return true;
}

void monitor(void *argument) {
    bridge *b = static_cast<bridge *>(argument);
    while (b->running) {
        pu_log_d(kTag, "+++ start");
        if (b->started) return;
        if (start_engine(b)) {
            pu_log_d(kTag, "--- start");
            return;
        }
        pu_log_d(kTag, "!!! start");
        pu_mutex_lock(&b->mutex);
        // A stop that came during the attempt has already set wake, so the wait is skipped. An
        // early return from the wait does no harm: the loop tests running again and makes another
        // attempt.
        if (!b->wake) pu_cond_timedwait(&b->condition, &b->mutex, g_retry_msec);
        b->wake = false;
        pu_mutex_unlock(&b->mutex);
    }
}

}  // namespace

// Builds the mutex, the condition and the engine in turn and frees what exists when a step fails;
// g_bridge is set once all of it is ready. A second create returns false and leaves the first
// bridge alone.
bool dtcpbridge::create() {
    std::lock_guard<std::mutex> guard(g_bridge_lock);
    if (g_bridge != nullptr) return false;
    bridge *b = new bridge;
    pu_thread_init(&b->monitor_thread);
    if (!pu_mutex_create(&b->mutex)) {
        delete b;
        return false;
    }
    if (!pu_cond_create(&b->condition)) {
        pu_mutex_free(&b->mutex);
        delete b;
        return false;
    }
    uint32_t ret = pdtcp_create_dtcp(&b->engine);
    if (!dtcp_pdtcp_succeeded(ret)) {
        pu_log_ev(kTag, "Failed to create dtcp: ret=%x.", ret);
    } else {
        ret = pdtcp_set_source_connection_timeout(b->engine, 1000);
        if (dtcp_pdtcp_succeeded(ret)) {
            pdtcp_set_ecc_timing_back(b->engine);
            g_bridge = b;
            return true;
        }
        pu_log_ev(kTag, "Failed to set listen max ake connection: ret=%x.", ret);
        pdtcp_destroy_dtcp(&b->engine);
    }
    pu_cond_free(&b->condition);
    pu_mutex_free(&b->mutex);
    delete b;
    return false;
}

void dtcpbridge::destroy() {
    std::lock_guard<std::mutex> guard(g_bridge_lock);
    bridge *b = g_bridge;
    if (b == nullptr) return;
    // Cleared under the lock before the delete, so a late handler call finds that its pointer no
    // longer matches and returns.
    g_bridge = nullptr;
    pdtcp_destroy_dtcp(&b->engine);
    pu_cond_free(&b->condition);
    pu_mutex_free(&b->mutex);
    delete b;
}

// Like the two setters below, does nothing without a bridge. The monitor reads these values
// without a lock, so they must be set before start.
void dtcpbridge::set_upnp(pupnp *upnp) {
    if (g_bridge) g_bridge->upnp = upnp;
}

void dtcpbridge::set_private_data_home_path(const char *path) {
    if (g_bridge) g_bridge->private_data_home_path = path ? path : "";
}

void dtcpbridge::set_ake_port(uint16_t port) {
    if (g_bridge) g_bridge->ake_port = port;
}

// True means that the monitor runs, not that the engine is up; is_started tells that. A repeated
// start returns true and changes nothing.
bool dtcpbridge::start() {
    bridge *b = g_bridge;
    if (b == nullptr) return false;
    if (b->running) return true;
    b->running = true;
    pu_mutex_lock(&b->mutex);
    // A stop after a successful bring-up leaves wake set, as no one waited for it; left so, it
    // would cancel the first retry wait.
    b->wake = false;
    pu_mutex_unlock(&b->mutex);
    if (!pu_thread_create(&b->monitor_thread, 0, monitor, b)) {
        b->running = false;
        return false;
    }
    return true;
}

void dtcpbridge::stop() {
    bridge *b = g_bridge;
    if (b == nullptr || !b->running) return;
    // Cleared before the wake-up. In the other order the monitor could use up the signal, still
    // see running as true and wait another whole interval.
    b->running = false;
    pu_mutex_lock(&b->mutex);
    b->wake = true;
    pu_cond_signal(&b->condition);
    pu_mutex_unlock(&b->mutex);
    // After the join no attempt is under way, so started and the listener are settled for the
    // lines below.
    pu_thread_join(&b->monitor_thread);
    pu_thread_init(&b->monitor_thread);
    pu_log_d(kTag, "+++ stop");
    if (!b->started) return;
    // The stack must never call a handler of a bridge that is gone.
    pupnp_remove_netif_change_handler2(b->upnp, &dtcpbridge::netif_change_handler, b);
    // The handler holds this lock for its whole run, so the listener is not closed while it is in
    // use; a call that comes later sees started as false.
    std::lock_guard<std::mutex> guard(g_bridge_lock);
    b->started = false;
    close_engine(b);
    pu_log_d(kTag, "--- stop");
}

// The engine exists from create on, even before it listens. It stays the bridge's own and is gone
// after destroy.
pdtcp_engine *dtcpbridge::get_handle() {
    return g_bridge ? g_bridge->engine : nullptr;
}

pdtcp_listener *dtcpbridge::get_listen_handle() {
    return g_bridge ? g_bridge->listener : nullptr;
}

bool dtcpbridge::is_started() {
    return g_bridge != nullptr && g_bridge->started;
}

void dtcpbridge::set_retry_interval(uint32_t msec) {
    // Read at the next wait; a wait already running keeps its old length.
    g_retry_msec = msec;
}

void dtcpbridge::netif_change_handler(void *argument) {
    pu_log_d(kTag, "+netif_change_handler");
    std::lock_guard<std::mutex> guard(g_bridge_lock);
    bridge *b = static_cast<bridge *>(argument);
    // The pointer is compared with g_bridge before it is followed, because the bridge it names may
    // already be deleted.
    if (b == nullptr || b != g_bridge || !b->started) return;
    pu_netif_array list;
    pu_array_init(&list, sizeof(pu_netif));
    if (!pupnp_get_netif_array(b->upnp, &list)) {
        pu_log_e(kTag, "cannot read the network interfaces after a change");
        pu_array_free(&list);
        return;
    }
    // One usable interface that is not loopback is enough to keep the keys. With loopback up and
    // the only other interface unusable, the loop runs out and they are expired.
    for (uint32_t i = 0; i < pu_array_count(&list); ++i) {
        const pu_netif *netif = static_cast<const pu_netif *>(pu_array_get_pos(&list, i));
        if (!pu_ip_is_loopback(&netif->addr) && netif->usable) {
            pu_log_d(kTag, "Usable network interface exists.");
            pu_array_free(&list);
            pu_log_d(kTag, "-netif_change_handler");
            return;
        }
    }
    pu_array_free(&list);
    pu_log_d(kTag, "expire kx");
    uint32_t ret = pdtcp_source_expire_kx(b->listener);
    if (!dtcp_pdtcp_succeeded(ret)) {
        pu_log_ev(kTag, "failed to source_expire_kx: ret=%x", ret);
        pu_log_e(kTag, "the exchanged keys are not expired after a network change");
        return;
    }
    pu_log_d(kTag, "-netif_change_handler");
}

}  // namespace pemra::dmsp::dtcp
