// Listener lists of the HttpMediaTransport service and their fan-out.
#include "transport/pmsd_transport_event.h"

#include <string.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "upnp/pupnp_dvc.h"
#include "util/pu_log.h"

namespace {

// Keeps one process-wide list of transfer listeners and calls the matching ones when a transporter
// fires an event. The public functions are thin wrappers that choose the pre or post side with a
// bool and hand over to add, remove or fire. Adding and removing first look the service up on the
// device, while firing goes straight to the list. One shared mutex guards the list, so transfers
// on several threads can fire at once but wait while it changes.
constexpr const char *kTag = "pmsd_mt_http";

// The device is held as a bare pointer and matched by address, while the service id is copied, so
// the caller's string need not outlive the add.
struct entry {
    pupnp *device;
    std::string service_id;
    bool post;
    pmsd_transport_event_listener listener;
    void *user;
};

// Fan-outs hold the lock shared while they call the listeners; changes hold it exclusively.
std::shared_mutex g_lock;
std::vector<entry> g_entries;

// The lookup gives an index, and one not below the array count means not found. A null device or
// id counts as no service.
bool has_service(pupnp *device, const char *service_id) {
    pu_array *services = device != nullptr ? pupnp_dvc_get_service_array(device) : nullptr;
    return services != nullptr && service_id != nullptr &&
           pupnp_dvc_service_array_find_service_id(services, service_id) < pu_array_count(services);
}

pu_bool add(pupnp *device, const char *service_id, bool post,
            pmsd_transport_event_listener listener, void *user) {
    if (listener == nullptr || !has_service(device, service_id)) {
        pu_log_ev(kTag, "no service %s for a transport listener",
                  service_id != nullptr ? service_id : "");
        return false;
    }
    std::unique_lock guard(g_lock);
    // Copying the id or growing the vector can throw when memory runs out; that becomes a plain
    // false with the list unchanged.
    try {
        // Equal entries are not merged, so a listener added twice is called twice per event.
        g_entries.push_back(entry{device, service_id, post, listener, user});
    } catch (...) {
        return false;
    }
    return true;
}

pu_bool remove(pupnp *device, const char *service_id, bool post,
               pmsd_transport_event_listener listener, void *user) {
    if (!has_service(device, service_id)) return false;
    std::unique_lock guard(g_lock);
    for (auto it = g_entries.begin(); it != g_entries.end(); ++it) {
        if (it->device == device && it->post == post && it->listener == listener &&
            it->user == user && it->service_id == service_id) {
            // Erasing invalidates the iterator, so the loop must end here; a second equal entry
            // stays for another remove.
            g_entries.erase(it);
            break;
        }
    }
    return true;
}

template <typename E>
void fire(pupnp *device, const char *service_id, bool post, E *event) {
    if (event == nullptr || service_id == nullptr) return;
    std::shared_lock guard(g_lock);
    for (const entry &e : g_entries) {
        if (e.device != device || e.post != post || e.service_id != service_id) continue;
        // The same record goes to each matching listener in turn, so user has to be rewritten
        // before every call, and what one listener changes in the record the next one sees.
        event->user = e.user;
        e.listener(event);
    }
}

}  // namespace

pu_bool pmsd_mt_http_add_pre_transport_event_listener(pupnp *device, const char *service_id,
                                                      pmsd_transport_event_listener listener,
                                                      void *user) {
    return add(device, service_id, false, listener, user);
}

pu_bool pmsd_mt_http_add_post_transport_event_listener(pupnp *device, const char *service_id,
                                                       pmsd_transport_event_listener listener,
                                                       void *user) {
    return add(device, service_id, true, listener, user);
}

pu_bool pmsd_mt_http_remove_pre_transport_event_listener(pupnp *device, const char *service_id,
                                                         pmsd_transport_event_listener listener,
                                                         void *user) {
    return remove(device, service_id, false, listener, user);
}

pu_bool pmsd_mt_http_remove_post_transport_event_listener(pupnp *device, const char *service_id,
                                                          pmsd_transport_event_listener listener,
                                                          void *user) {
    return remove(device, service_id, true, listener, user);
}

void pmsd_mt_http_fire_pre_transport_event(pupnp *device, const char *service_id,
                                           pmsd_transport_event *event) {
    fire(device, service_id, false, event);
}

void pmsd_mt_http_fire_post_transport_event(pupnp *device, const char *service_id,
                                            pmsd_transport_end_event *event) {
    fire(device, service_id, true, event);
}
