// The X_AccessControl service: admission by MAC, the control point that records renderers and
// printers, the actions and the evented state (see pacs_service.h).
#include "server/services/pacs_service.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "server/services/pacs_action.h"
#include "server/services/pacs_db_sqlite.h"
#include "server/services/pmsd_soap_service.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "upnp/pupnp_cp_gena.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http.h"
#include "upnp/pupnp_scpd_xml_private.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_urn.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_soap.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_netif.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

// Decides whether a network peer may reach the listed services, and keeps the permission table
// behind that decision. The task thread runs admission, device joins and queries on its own
// short-waiting connection. SOAP actions are checked there, queued, and answered by the action
// thread on a second connection; both threads share one pacs_state. A device without an entry gets
// the default permission, or deny once the client limit is full. Except for an unknown MAC, that
// result is stored, so a later change of the default does not reach it. Init precedes
// start_before, which precedes start_after; free comes last.
constexpr const char *kTag = "pacs_service";
constexpr const char *kMediaRenderer = "urn:schemas-upnp-org:device:MediaRenderer:1";
constexpr const char *kPrinter = "urn:schemas-upnp-org:device:Printer:1";
constexpr const char *kAllow = "allow";
constexpr const char *kDeny = "deny";
constexpr const char *kDefault = "default";
constexpr const char *kInvalidMac = "00:00:00:00:00:00";
constexpr const char *kExceedsMaxAllowedClients = "800";

// One action handed from the task thread to the action thread.
struct action_task {
    // Both pointers are borrowed from the stack and must stay valid until the action thread
    // reports the context as completed.
    pupnp_dvc_context *context;
    pupnp_dvc_service_upnp_control_request *request;
    uint32_t version;
};

// Owned through the service instance's private_data. The destructor neither joins the action
// thread nor frees the control point, so both must be shut down before the object is deleted.
struct pacs_state {
    pacs_state() {
        pu_str_array_init(&service_ids);
        pu_netif_array_init(&netifs);
        pu_arp_array_init(&arp);
        pu_str_array_init(&allow_list);
        pu_thread_init(&thread);
    }
    ~pacs_state() {
        // Either connection may still be null here, because init also deletes a state that it
        // could set up only in part.
        if (task_db != nullptr) task_db->ops.free(task_db);
        if (db != nullptr) db->ops.free(db);
        pu_str_array_free(&service_ids);
        pu_array_free(&netifs);
        pu_array_free(&arp);
        pu_str_array_free(&allow_list);
    }
    pacs_state(const pacs_state &) = delete;
    pacs_state &operator=(const pacs_state &) = delete;

    pupnp_dvc_service_instance instance{};  // a copy of the context the service was made with
    pupnp *handle = nullptr;
    // Each connection has its own lock, so an action that waits long on a busy file does not hold
    // up the task thread at the object's lock.
    pacs_db_sqlite *db = nullptr;       // the action thread's (and the lifecycle steps')
    pacs_db_sqlite *task_db = nullptr;  // the task thread's, with millisecond retries
    // Atomic because the action thread writes it while the task thread reads it for admission and
    // queries. It mirrors the value in the database, and deny stands until init has loaded that
    // value.
    std::atomic<int> default_permission{PACS_PERMISSION_DENY};
    // Like service_ids, this is written only in init before the admission handler is installed, so
    // the threads read it without a lock.
    uint32_t max_allowed_clients = 0;  // 0: no limit
    pu_str_array service_ids;
    bool handler_installed = false;
    // Scratch of the task thread's handlers.
    pu_netif_array netifs;
    pu_arp_array arp;
    pu_str_array allow_list;
    // The control point's device manager, from start_before to stop_after.
    pupnp_cp_dvcmgr cp{};
    // Tells whether cp holds an initialised manager; the later steps test it before they start,
    // stop or free cp.
    bool cp_created = false;
    // The action thread and its queue.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<action_task> queue;
    // Guarded by lock, as are queue and thread_running. Once set, new actions are refused while
    // those already queued are still answered.
    bool stopping = false;
    bool thread_running = false;
    pu_thread thread;
};

pacs_state *state_of(pupnp_dvc_service_instance *instance) {
    return instance == nullptr ? nullptr : static_cast<pacs_state *>(instance->private_data);
}

// Any value other than allow reads as deny, including 0.
const char *permission_text(int permission) {
    return permission == PACS_PERMISSION_ALLOW ? kAllow : kDeny;
}

// Control characters of outside text shown as '?' in log lines.
std::string printable(const char *text) {
    std::string out = text != nullptr ? text : "";
    for (char &c : out) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
        // control characters, which would spoil UTF-8 names.
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    return out;
}

enum class locality { box, other, unknown };

// Whether the peer is the box itself, by the stack's test (loopback or an address of one of
// its interfaces); unknown when the address cannot be written as text or the interfaces
// cannot be listed.
locality peer_locality(pupnp *handle, const pu_ip *peer, pu_netif_array *netifs) {
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    if (!pu_ip_get(peer, &family, host, &port)) return locality::unknown;
    // Tested before the interfaces are listed, so a loopback peer is recognised even when that
    // listing fails.
    if (pu_ip_is_loopback(peer)) return locality::box;
    // The list itself is not read here; the call separates "cannot tell" from "other". Callers
    // grant the box's privileges only on box, so unknown is handled like a foreign peer.
    if (!pupnp_get_netif_array(handle, netifs)) return locality::unknown;
    return pupnp_peer_is_box(handle, peer) ? locality::box : locality::other;
}

// The permission a device without an entry gets: the default, or deny when it is allow and one
// more allowed device would exceed the limit.
bool permission_for_unknown(pacs_state *s, pacs_db_sqlite *db, pu_str_array *scratch,
                            int *permission) {
    // Read once into a local, so a change by the action thread in the middle of this function
    // cannot mix two defaults.
    int p = s->default_permission.load();
    if (p == PACS_PERMISSION_ALLOW && s->max_allowed_clients != 0) {
        if (!db->ops.get_list(db, PACS_PERMISSION_ALLOW, scratch)) {
            pu_log_e(kTag, "Failed to get allow list.");
            return false;
        }
        // Counts the new device as well. With a limit of 10, 9 allowed entries give 10 and the
        // default stands, while 10 entries give 11 and the device is denied. The sum is 64 bits
        // wide so that it cannot wrap.
        const uint64_t wanted = static_cast<uint64_t>(pu_array_count(&scratch->list)) + 1;
        if (s->max_allowed_clients < wanted) p = PACS_PERMISSION_DENY;
    }
    *permission = p;
    return true;
}

// Events the database's update id; a failed read changes nothing.
void publish_update_id(pacs_state *s, pacs_db_sqlite *db) {
    // Reads the id back from the database instead of counting here, since both connections can
    // raise it. The caller passes the connection that belongs to its own thread.
    uint32_t id = 0;
    if (!db->ops.get_update_id(db, &id)) return;
    const std::string text = std::to_string(id);
    pupnp_dvc_service_evtmgr_set_state_variable(
        &s->instance, pacs_state_variable_name_permissions_update_id(), text.c_str());
}

// ---- admission (task thread) ----

bool in_service_ids(const pacs_state *s, const pupnp_dvc_service_instance *target) {
    // A target without a service or id counts as not listed, and so does every target when the
    // list is empty.
    if (target == nullptr || target->service == nullptr || target->service->service_id == nullptr)
        return false;
    return pu_str_array_find(&s->service_ids, target->service->service_id) <
           pu_array_count(&s->service_ids.list);
}

// The access-control handler: true lets the request through. A peer without a usable MAC, or a
// failed database call, is refused whatever the target is; the stored permission itself matters
// only for listed services.
pu_bool admit(pupnp *handle, pupnp_dvc_service_instance *target,
              pupnp_dvc_service_common_request *request, void *argument) {
    auto *s = static_cast<pacs_state *>(argument);
    // Requests from the box itself need neither a MAC nor an entry, and leave no trace in the
    // table.
    if (peer_locality(handle, &request->remote, &s->netifs) == locality::box) return true;
    const char *mac = request->remote_mac;
    if (mac == nullptr) {
        pu_log_e(kTag, "Cannot get remote MAC address.");
        return false;
    }
    if (strcmp(mac, kInvalidMac) == 0) {
        pu_log_ev(kTag, "Remote MAC address is invalid[%s].", mac);
        return false;
    }
    pacs_db_sqlite *db = s->task_db;
    int permission = 0;
    if (pupnp_http_is_unknown_mac(mac)) {
        // Nothing is known of this peer: it is treated as a new device every time and never
        // stored, so that it cannot take over the entry of a device that uses this address.
        if (!permission_for_unknown(s, db, &s->allow_list, &permission)) return false;
    } else {
        if (!db->ops.get_permission(db, mac, &permission)) {
            pu_log_ev(kTag, "Failed to get permissions of %s", mac);
            return false;
        }
        // First contact: the permission worked out now is stored as a plain allow or deny. A
        // device denied because the limit was full therefore stays denied after a place becomes
        // free, until its entry is changed or removed.
        if (permission == 0) {
            if (!permission_for_unknown(s, db, &s->allow_list, &permission)) return false;
            uint8_t changed = 0;
            if (!db->ops.set_permission(db, mac, permission, &changed)) {
                pu_log_ev(kTag, "Failed to set permissions of %s", mac);
                return false;
            }
            publish_update_id(s, db);
        }
    }
    // Decided last, so a device is recorded even when it first asks for a service that is not
    // listed. A denied device still reaches the unlisted ones.
    if (in_service_ids(s, target)) return permission == PACS_PERMISSION_ALLOW;
    return true;
}

// ---- control point (task thread) ----

pu_bool allow_join(pupnp_cp_dvcmgr *, pupnp_cp_dvcmgr_device *device,
                   const pupnp_cp_dvcmgr_dvcdsc *description, void *argument) {
    // Called for a discovered device with its description. It finds the sender's MAC through the
    // ARP table, reads the friendly name and stores both with the location. True means the device
    // was recorded, not that it is allowed: a denied device joins too.
    auto *s = static_cast<pacs_state *>(argument);
    // The box's own devices are kept out of the table and out of the control point's device list.
    if (peer_locality(s->handle, &device->sender, &s->netifs) == locality::box) return false;
    if (!pu_arp_get_list(&s->arp)) {
        pu_log_e(kTag, "Cannot get arp array.");
        return false;
    }
    int family = 0;
    char host[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    if (!pu_ip_get(&device->sender, &family, host, &port)) {
        pu_log_e(kTag, "Cannot format IP address to string.");
        return false;
    }
    // A position at or past the count means that the address was not found. Without a MAC there is
    // no key for the entry, so the join is refused.
    const uint32_t at = pu_arp_array_find_ip(&s->arp, host);
    if (at >= pu_array_count(&s->arp)) {
        pu_log_ev(kTag, "Cannot get remote MAC address from IP address[%s].", host);
        return false;
    }
    const auto *entry = static_cast<const pu_arp_entry *>(pu_array_get_pos(&s->arp, at));
    char mac[PU_NETIF_MAC_TEXT_LENGTH + 1];
    // The formatter returns the length it wrote, which is where the terminator goes; the buffer
    // has one byte more than the text for it.
    mac[pu_netif_mac_fmt(mac, entry->mac)] = '\0';

    pu_uchar_array name;
    pu_uchar_array_init(&name);
    bool ok =
        pacs_service_get_friendly_name(description->body, description->length, device->udn, &name);
    pacs_db_sqlite *db = s->task_db;
    int permission = 0;
    if (ok && !db->ops.get_permission(db, mac, &permission)) {
        pu_log_ev(kTag, "Failed to get permissions of %s", mac);
        ok = false;
    }
    // Only a device without an entry gets a computed permission; a known one keeps the value just
    // read.
    if (ok && permission == 0) ok = permission_for_unknown(s, db, &s->allow_list, &permission);
    if (ok) {
        uint8_t changed = 0;
        // An empty name is accepted here: the lookup also succeeds when no device in the
        // description carries the UDN.
        ok = db->ops.set_device(db, mac, pu_uchar_array_str(&name), description->location,
                                permission, &changed);
        if (!ok) {
            pu_log_ev(kTag, "Failed to set device: friendlyName=%s, location=%s, mac=%s",
                      printable(pu_uchar_array_str(&name)).c_str(),
                      printable(description->location).c_str(), mac);
        }
    }
    pu_array_free(&name);
    return ok;
}

// ---- actions (action thread) ----

struct action_buffers {
    // Holds the working memory of one action, so that run_action can return from any point without
    // releasing anything itself.
    action_buffers() {
        pu_str_array_init(&params);
        pu_str_array_init(&macs);
        pu_str_array_init(&names);
        pu_str_array_init(&urls);
        pu_str_array_init(&allowed);
        pu_uchar_array_init(&body);
        for (pu_uchar_array &c : csv) pu_uchar_array_init(&c);
    }
    ~action_buffers() {
        pu_str_array_free(&params);
        pu_str_array_free(&macs);
        pu_str_array_free(&names);
        pu_str_array_free(&urls);
        pu_str_array_free(&allowed);
        pu_array_free(&body);
        for (pu_uchar_array &c : csv) pu_array_free(&c);
    }
    action_buffers(const action_buffers &) = delete;
    action_buffers &operator=(const action_buffers &) = delete;

    pu_param params;
    pu_str_array macs, names, urls, allowed;
    pu_uchar_array body;
    pu_uchar_array csv[3];
};

// The terminator is added because the response makers take the text as a C string.
bool csv_text(const pu_str_array *values, pu_uchar_array *out) {
    return pu_csv_make(values, out) && pu_uchar_array_cat0(out);
}

// SetPermissions to allow: refused with 800 when the request's MACs and the allowed ones
// together exceed the limit (a MAC already allowed counts twice, as the caller asked for it).
const char *allow_macs(pacs_state *s, action_buffers &b, uint8_t *changed) {
    // Without a limit the allow list is not read at all.
    if (s->max_allowed_clients != 0) {
        if (!s->db->ops.get_list(s->db, PACS_PERMISSION_ALLOW, &b.allowed)) {
            pu_log_e(kTag, "Failed to get allow list.");
            return pupnp_soap_error_code_action_failed();
        }
        // For example, with a limit of 5 and 3 devices allowed, a request with 2 MACs gives 5 and
        // passes, while one with 3 gives 6 and is refused before anything is written.
        const uint64_t wanted =
            static_cast<uint64_t>(pu_array_count(&b.macs.list)) + pu_array_count(&b.allowed.list);
        if (s->max_allowed_clients < wanted) return kExceedsMaxAllowedClients;
    }
    if (!s->db->ops.set_permissions(s->db, &b.macs, PACS_PERMISSION_ALLOW, changed))
        return pupnp_soap_error_code_action_failed();
    return nullptr;
}

// Carries out one action; NULL with the response in b.body, else the fault code. *changed
// tells whether the table changed.
const char *run_action(pacs_state *s, const char *action, const char *body, size_t length,
                       uint32_t version, action_buffers &b, uint8_t *changed) {
    pacs_db_sqlite *db = s->db;
    const char *invalid_args = pupnp_soap_error_code_invalid_args();
    const char *failed = pupnp_soap_error_code_action_failed();
    const char *no_memory = pupnp_soap_error_code_out_of_memory();
    if (strcmp(action, pacs_action_name_set_permissions()) == 0) {
        const char *mac_list = nullptr, *permission = nullptr;
        if (!pacs_parse_set_permissions(body, length, &b.params, &mac_list, &permission))
            return invalid_args;
        if (!pu_csv_split(mac_list, &b.macs)) return failed;
        // Read once, so both tests of "default" below work with the same value. The entries get
        // the permission the default stands for now, not a link to it, and a default of allow goes
        // through the limit check like an explicit allow.
        const int default_permission = s->default_permission.load();
        if (strcmp(permission, kAllow) == 0 ||
            (strcmp(permission, kDefault) == 0 && default_permission == PACS_PERMISSION_ALLOW)) {
            const char *error = allow_macs(s, b, changed);
            if (error != nullptr) return error;
        } else if (strcmp(permission, kDeny) == 0 || strcmp(permission, kDefault) == 0) {
            // Here "default" can only stand for a default other than allow, because the branch
            // above has taken the other case.
            const int p =
                strcmp(permission, kDeny) == 0 ? PACS_PERMISSION_DENY : default_permission;
            if (!db->ops.set_permissions(db, &b.macs, p, changed)) return failed;
        } else {
            return invalid_args;
        }
        return pacs_make_set_permissions_response(&b.body, version) ? nullptr : no_memory;
    }
    if (strcmp(action, pacs_action_name_remove_entries()) == 0) {
        const char *mac_list = nullptr;
        if (!pacs_parse_remove_entries(body, length, &b.params, &mac_list)) return invalid_args;
        // A removed device counts as new at its next request and is then given the default of that
        // time.
        if (!pu_csv_split(mac_list, &b.macs) || !db->ops.remove_entries(db, &b.macs, changed))
            return failed;
        return pacs_make_remove_entries_response(&b.body, version) ? nullptr : no_memory;
    }
    const bool allow_list = strcmp(action, pacs_action_name_get_allow_list()) == 0;
    if (allow_list || strcmp(action, pacs_action_name_get_deny_list()) == 0) {
        const bool parsed = allow_list ? pacs_parse_get_allow_list(body, length, &b.params)
                                       : pacs_parse_get_deny_list(body, length, &b.params);
        if (!parsed) return invalid_args;
        const int p = allow_list ? PACS_PERMISSION_ALLOW : PACS_PERMISSION_DENY;
        // The three lists run in parallel: position n of the MACs, names and URLs describes the
        // same device. A missing name or URL is an empty string, which keeps the positions
        // aligned.
        if (!db->ops.sqlite_get_device_list(db, p, &b.macs, &b.names, &b.urls) ||
            !csv_text(&b.macs, &b.csv[0]) || !csv_text(&b.names, &b.csv[1]) ||
            !csv_text(&b.urls, &b.csv[2])) {
            return failed;
        }
        auto make =
            allow_list ? pacs_make_get_allow_list_response : pacs_make_get_deny_list_response;
        return make(&b.body, version, pu_uchar_array_str(&b.csv[0]), pu_uchar_array_str(&b.csv[1]),
                    pu_uchar_array_str(&b.csv[2]))
                   ? nullptr
                   : no_memory;
    }
    if (strcmp(action, pacs_action_name_set_default_permission()) == 0) {
        const char *permission = nullptr;
        if (!pacs_parse_set_default_permission(body, length, &b.params, &permission))
            return invalid_args;
        int p = 0;
        if (strcmp(permission, kAllow) == 0) {
            p = PACS_PERMISSION_ALLOW;
        } else if (strcmp(permission, kDeny) == 0) {
            p = PACS_PERMISSION_DENY;
        } else {
            return invalid_args;
        }
        // Setting the value already in force succeeds without a write or an event. Otherwise the
        // database comes first, so a failed write leaves the value in memory and the evented one
        // unchanged.
        if (p != s->default_permission.load()) {
            if (!db->ops.set_default_permission(db, p)) return failed;
            s->default_permission.store(p);
            pupnp_dvc_service_evtmgr_set_state_variable(
                &s->instance, pacs_state_variable_name_default_permission(), permission_text(p));
        }
        return pacs_make_set_default_permission_response(&b.body, version) ? nullptr : no_memory;
    }
    if (strcmp(action, pacs_action_name_get_default_permission()) == 0) {
        if (!pacs_parse_get_default_permission(body, length, &b.params)) return invalid_args;
        // Answered from memory; the database is not asked.
        return pacs_make_get_default_permission_response(
                   &b.body, version, permission_text(s->default_permission.load()))
                   ? nullptr
                   : no_memory;
    }
    if (strcmp(action, pacs_action_name_get_permissions_update_id()) == 0) {
        if (!pacs_parse_get_permissions_update_id(body, length, &b.params)) return invalid_args;
        uint32_t id = 0;
        if (!db->ops.get_update_id(db, &id)) return failed;
        return pacs_make_get_permissions_update_id_response(&b.body, version, id) ? nullptr
                                                                                  : no_memory;
    }
    // Also reached for a request without an action name, which arrives here as an empty string.
    return pupnp_soap_error_code_invalid_action();
}

void answer_action(pacs_state *s, const action_task &t) {
    action_buffers b;
    uint8_t changed = 0;
    const char *action = t.request->action_name != nullptr ? t.request->action_name : "";
    const char *error = run_action(s, action, reinterpret_cast<const char *>(t.request->body),
                                   t.request->body_length, t.version, b, &changed);
    // Published before the result is looked at, because the table may have changed even though the
    // action ends in a fault, for instance when memory runs out while the response is built.
    if (changed) publish_update_id(s, s->db);
    if (error != nullptr) {
        pmsd_soap_service_write_fault(t.context, error);
    } else {
        pmsd_soap_service_write_response(t.context, &b.body);
    }
}

// Appends under the caller's lock; false when memory runs out.
bool queue_action(pacs_state *s, const action_task &t) {
    // The exception is turned into a refusal here, so the caller can answer with a fault instead
    // of unwinding into the stack that called it.
    try {
        s->queue.push_back(t);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Answers queued actions one at a time in order of arrival. The lock is released before the work,
// so the task thread can queue more while the database is busy.
void action_thread(void *argument) {
    auto *s = static_cast<pacs_state *>(argument);
    for (;;) {
        std::unique_lock<std::mutex> guard(s->lock);
        s->wake.wait(guard, [s] { return s->stopping || !s->queue.empty(); });
        // An empty queue after the wait means that stopping is set. Leaving only then drains the
        // queue, so each accepted request still gets its answer and its completion call.
        if (s->queue.empty()) return;
        const action_task t = s->queue.front();
        s->queue.pop_front();
        guard.unlock();
        answer_action(s, t);
        // Must be the last use of the task, since the request and context are handed back to the
        // stack with this call.
        pupnp_dvc_context_async_task_completed(t.context);
    }
}

// Does nothing when the thread is not running, so stop and free may both call it.
void stop_action_thread(pacs_state *s) {
    {
        std::lock_guard<std::mutex> guard(s->lock);
        if (!s->thread_running) return;
        s->stopping = true;
    }
    s->wake.notify_all();
    // Joined without the lock, because the thread needs it to empty the queue; holding it here
    // would block both for good. The call can take as long as the queued actions do.
    pu_thread_join(&s->thread);
    std::lock_guard<std::mutex> guard(s->lock);
    s->thread_running = false;
}

// ---- friendly name of a device description ----

class friendly_name_reader {
public:
    friendly_name_reader(const char *udn, pu_uchar_array *result) : udn_(udn), result_(result) {}

    // Serves for one document, as the depth and match state are not reset. True means the document
    // was read to its end, even if no device matched; the result is then left as the caller set
    // it.
    bool parse(const uint8_t *description, size_t length) {
        XML_Parser parser = pu_xml_expat_create(nullptr, kPupnpScpdXmlNsSeparator);
        if (parser == nullptr) return false;
        parser_ = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(parser, on_start, on_end);
        XML_SetCharacterDataHandler(parser, on_text);
        // The flag is checked as well as the feed's result, because a handler notes its own
        // failure there.
        const bool ok =
            pupnp_scpd_xml_feed(parser, reinterpret_cast<const char *>(description), length) &&
            !failed_;
        XML_ParserFree(parser);
        return ok;
    }

private:
    enum class reading { none, friendly_name, udn };
    // One entry for each device element now open, innermost last. The name waits here because the
    // UDN that decides whether it is wanted may come after it.
    struct device_entry {
        std::string name;
        bool matched = false;
    };

    static bool is(const char *name, const char *local) {
        return pupnp_scpd_xml_name_is(name, pupnp_urn_upnp_device1(), local);
    }

    void stop() {
        failed_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }

    // Ignores the current element with everything inside it until its own end tag; on_end clears
    // the mark at the same depth.
    void skip() { skip_depth_ = depth_; }

    static void XMLCALL on_start(void *user, const XML_Char *name, const XML_Char **) {
        auto *r = static_cast<friendly_name_reader *>(user);
        // Counted before the skip test, so that skipped elements stay balanced with on_end, which
        // lowers the depth for each of them.
        ++r->depth_;
        if (r->skip_depth_ != 0) return;
        // Markup inside a text element is passed over with its content.
        if (r->reading_ != reading::none) {
            r->skip();
            return;
        }
        // Depth parity stands for the nesting: root is 1, its device 2, that device's
        // friendlyName, UDN and deviceList 3, an embedded device 4 and its fields 5. A device is
        // thus accepted only at even depth and its children only at odd.
        const bool odd = (r->depth_ & 1) != 0;
        if (r->depth_ == 1) {
            if (!is(name, "root")) r->stop();
            return;
        }
        if (is(name, "device")) {
            // After a match no further device is opened, so a later device with the same UDN
            // cannot replace the name.
            if (r->matched_ || odd) {
                r->skip();
            } else {
                // Caught here because an exception must not pass through the C frames of expat.
                try {
                    r->devices_.emplace_back();
                } catch (const std::bad_alloc &) {
                    r->stop();
                }
            }
        } else if (is(name, "friendlyName") || is(name, "UDN")) {
            if (!odd) {
                r->skip();
                return;
            }
            r->reading_ = is(name, "UDN") ? reading::udn : reading::friendly_name;
            r->text_.reset();
        } else if (is(name, "deviceList") && !r->matched_ && odd) {
            // entered: its devices are read
        } else {
            r->skip();
        }
    }

    static void XMLCALL on_end(void *user, const XML_Char *name) {
        auto *r = static_cast<friendly_name_reader *>(user);
        // The depth of the element now closing, taken before the decrement, so it compares
        // directly with the value skip() stored for it.
        const uint32_t depth = r->depth_--;
        if (r->skip_depth_ != 0) {
            if (depth == r->skip_depth_) r->skip_depth_ = 0;
            return;
        }
        if (r->reading_ != reading::none) {
            // Elements nested in a text element are skipped, so an end tag that gets here while
            // reading is that of the text element itself.
            const reading what = r->reading_;
            r->reading_ = reading::none;
            uint32_t length = 0;
            const char *text = r->text_.finish(&length);
            if (text == nullptr || r->devices_.empty()) {
                r->stop();
                return;
            }
            if (what == reading::friendly_name) {
                try {
                    r->devices_.back().name.assign(text, length);
                } catch (const std::bad_alloc &) {
                    r->stop();
                }
            } else if (r->udn_ != nullptr && strcmp(text, r->udn_) == 0) {
                // The device is marked for its end tag, while the reader's own flag takes effect
                // at once and stops embedded devices from being entered.
                r->devices_.back().matched = true;
                r->matched_ = true;
            }
            return;
        }
        if (is(name, "device")) {
            if (r->devices_.empty()) {
                r->stop();
                return;
            }
            // Delivered at the end tag, when the name is known whichever of name and UDN came
            // first. A matched device without a friendlyName gives an empty string.
            if (r->devices_.back().matched &&
                !pu_uchar_array_copys0(r->result_, r->devices_.back().name.c_str())) {
                r->stop();
                return;
            }
            r->devices_.pop_back();
        }
    }

    // Expat may deliver one text in several pieces, so they are gathered and only evaluated at the
    // end tag.
    static void XMLCALL on_text(void *user, const XML_Char *chars, int length) {
        auto *r = static_cast<friendly_name_reader *>(user);
        if (r->skip_depth_ == 0 && r->reading_ != reading::none) r->text_.add(chars, length);
    }

    const char *udn_;
    pu_uchar_array *result_;
    XML_Parser parser_ = nullptr;
    uint32_t depth_ = 0;
    uint32_t skip_depth_ = 0;  // the depth of the element whose subtree is ignored; 0: none
    bool matched_ = false;
    bool failed_ = false;
    reading reading_ = reading::none;
    pupnp_scpd_xml_text text_;
    std::vector<device_entry> devices_;
};

// ---- lifecycle ----

bool read_uint32(const char *text, uint32_t *value) {
    // The first character must be a digit, since strtoull would also take leading blanks and a
    // sign, and would turn "-1" into a huge number. This refuses the empty text too.
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    const unsigned long long v = strtoull(text, &end, 10);
    // Trailing characters are refused, as in "12a". "4294967295" passes and "4294967296" does not;
    // a number too big even for strtoull comes back as its maximum and fails the same test.
    if (*end != '\0' || v > UINT32_MAX) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// True with an empty name means that the description was read but no device has this UDN; a NULL
// udn matches none. On failure the name is empty as well, provided that name is given and can be
// written.
pu_bool pacs_service_get_friendly_name(const uint8_t *description, size_t length, const char *udn,
                                       pu_uchar_array *name) {
    if (name == nullptr || !pu_uchar_array_copys0(name, "")) return false;
    if (description == nullptr) return false;
    friendly_name_reader reader(udn, name);
    if (reader.parse(description, length)) return true;
    // A match may already have stored its name before a later part of the document failed, so it
    // is cleared again.
    pu_uchar_array_copys0(name, "");
    return false;
}

// Builds the whole state and attaches it to the instance only on success, so after a failure the
// other steps do not see a half-built one. The database path is required; the service ids and the
// client limit are optional.
pu_bool pacs_service_init(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || instance->service == nullptr) return false;
    auto *s = new (std::nothrow) pacs_state;
    if (s == nullptr) return false;
    // The state keeps its own copy for setting the evented variables, with private_data pointing
    // back to the state.
    s->instance = *instance;
    s->instance.private_data = s;
    s->handle = instance->handle;
    const pu_param *params = &instance->service->params;
    const char *db_path = pu_param_get_value_by_name(params, PACS_SERVICE_PARAM_DB_PATH);
    bool ok = db_path != nullptr;
    if (!ok) pu_log_ev(kTag, "%s is not specified.", PACS_SERVICE_PARAM_DB_PATH);
    if (ok) s->db = pacs_db_sqlite_open(db_path, nullptr);
    // The task thread's connection is opened once the file has been verified (and restored).
    if (ok)
        ok = s->db != nullptr && (s->task_db = pacs_db_sqlite_open(db_path, nullptr)) != nullptr;
    if (ok) {
        // Handlers on the task thread hold up everything else it serves, so this connection gives
        // up early on a busy file; admission then refuses the request.
        pacs_db_sqlite_set_retry(s->task_db, PACS_SERVICE_TASK_RETRY_SLEEP_MSEC,
                                 PACS_SERVICE_TASK_RETRY_TRIES);
        const char *ids = pu_param_get_value_by_name(params, PACS_SERVICE_PARAM_SERVICE_IDS);
        ok = ids == nullptr || pu_csv_split(ids, &s->service_ids);
    }
    int permission = 0;
    if (ok) ok = s->db->ops.get_default_permission(s->db, &permission);
    if (ok) {
        pu_log_dv(kTag, "Default access permission is %d", permission);
        s->default_permission.store(permission);
        const char *max =
            pu_param_get_value_by_name(params, PACS_SERVICE_PARAM_MAX_ALLOWED_CLIENTS);
        if (max != nullptr) {
            pu_log_iv(kTag, "MaxAllowedClients is %s.", max);
            ok = read_uint32(max, &s->max_allowed_clients);
            if (!ok) pu_log_ev(kTag, "%s is not a number.", PACS_SERVICE_PARAM_MAX_ALLOWED_CLIENTS);
        }
    }
    if (ok) {
        // Installed only after the databases, the service ids, the default and the limit are in
        // place, because admit reads them and may be called from here on.
        ok = pupnp_set_access_control_handler(s->handle, admit, s);
        s->handler_installed = ok;
    }
    ok = ok && pupnp_enable_gena_cp(s->handle, true) && pupnp_enable_ssdp_search(s->handle, true) &&
         pupnp_enable_ssdp_listener(s->handle, true);
    if (!ok) {
        // Removed before the delete, since the stack would otherwise keep calling admit with a
        // pointer to freed memory.
        if (s->handler_installed) pupnp_remove_access_control_handler(s->handle, admit, s);
        delete s;
        return false;
    }
    instance->private_data = s;
    return true;
}

// Creates the control point without starting it, so that the device types and the join handler are
// set before the first device can be reported. A repeated call keeps the existing one.
pu_bool pacs_service_start_before(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    if (s == nullptr) return false;
    if (s->cp_created) return true;
    if (!pupnp_cp_dvcmgr_init(&s->cp, s->handle)) return false;
    if (!pupnp_cp_dvcmgr_set_target_device_type(&s->cp, kMediaRenderer) ||
        !pupnp_cp_dvcmgr_set_target_device_type(&s->cp, kPrinter) ||
        !pupnp_cp_dvcmgr_set_allow_join_handler(&s->cp, allow_join, s)) {
        // The flag is still false here, so a later call can start over with a fresh manager.
        pupnp_cp_dvcmgr_free(&s->cp);
        return false;
    }
    s->cp_created = true;
    return true;
}

pu_bool pacs_service_start_after(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    return s != nullptr && s->cp_created && pupnp_cp_dvcmgr_start(&s->cp);
}

pu_bool pacs_service_start(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    if (s == nullptr) return false;
    uint32_t id = 0;
    // Both evented variables are filled from the stored values before the action thread runs, and
    // a failure here leaves the thread unstarted.
    if (!s->db->ops.get_update_id(s->db, &id)) return false;
    const std::string text = std::to_string(id);
    if (!pupnp_dvc_service_evtmgr_set_state_variable(
            &s->instance, pacs_state_variable_name_default_permission(),
            permission_text(s->default_permission.load())) ||
        !pupnp_dvc_service_evtmgr_set_state_variable(
            &s->instance, pacs_state_variable_name_permissions_update_id(), text.c_str())) {
        return false;
    }
    // Held while the thread is created: the new thread needs this lock first, so it cannot take an
    // action before thread_running is set. Clearing stopping lets the service run again after a
    // stop.
    std::lock_guard<std::mutex> guard(s->lock);
    if (s->thread_running) return true;
    s->stopping = false;
    s->thread_running = pu_thread_create(&s->thread, 0, action_thread, s);
    if (!s->thread_running) pu_log_e(kTag, "Failed to start the action thread.");
    return s->thread_running;
}

// The database connections, the admission handler and the control point object stay in place, so
// requests are still checked and a new start is possible.
pu_bool pacs_service_stop(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    if (s == nullptr) return true;
    stop_action_thread(s);
    if (s->cp_created && pupnp_cp_dvcmgr_is_running(&s->cp)) pupnp_cp_dvcmgr_stop(&s->cp);
    return true;
}

// Frees the control point; start_before must create a new one before the next start_after.
pu_bool pacs_service_stop_after(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    if (s == nullptr || !s->cp_created) return true;
    pupnp_cp_dvcmgr_free(&s->cp);
    s->cp_created = false;
    return true;
}

// Also works when the stop steps were not run. The thread, the control point and the admission
// handler all use the state, so they end before it is deleted.
void pacs_service_free(pupnp_dvc_service_instance *instance) {
    pacs_state *s = state_of(instance);
    if (s == nullptr) return;
    stop_action_thread(s);
    if (s->cp_created) pupnp_cp_dvcmgr_free(&s->cp);
    if (s->handler_installed) pupnp_remove_access_control_handler(s->handle, admit, s);
    delete s;
    instance->private_data = nullptr;
}

pu_bool pacs_service_upnp_action(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                 pupnp_dvc_service_upnp_control_request *request) {
    // Runs on the task thread and does only the checks that need no database. True means that the
    // action was queued and the action thread will answer later; nothing may be written to the
    // context here after that.
    pacs_state *s = state_of(instance);
    if (s == nullptr || request == nullptr) return false;
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    uint32_t version = 0;
    if (!pmsd_soap_service_soapaction_version(request->headers, &version)) {
        pmsd_soap_service_write_http_error(context, "412");
        return false;
    }
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    // Actions are for the box itself. Any other peer, and one whose address cannot be judged, is
    // answered as if the action did not exist.
    if (peer_locality(s->handle, &request->remote, &s->netifs) != locality::box) {
        pmsd_soap_service_write_fault(context, pupnp_soap_error_code_invalid_action());
        return false;
    }
    {
        // One lock covers the test for room, the append and the hand-over, so the bound holds and
        // no action slips in after stopping was set.
        std::lock_guard<std::mutex> guard(s->lock);
        if (s->thread_running && !s->stopping &&
            s->queue.size() < PACS_SERVICE_MAX_QUEUED_ACTIONS &&
            queue_action(s, {context, request, version})) {
            // The action thread takes it only once the lock is released, after the hand-over.
            if (pupnp_dvc_context_set_async_mode(context, nullptr)) {
                s->wake.notify_one();
                return true;
            }
            // The lock has been held since the append, so the last element is still this request;
            // it must go, because the fault below answers it.
            s->queue.pop_back();
        }
    }
    pu_log_wv(kTag, "%s refused: no room for another action",
              request->action_name != nullptr ? request->action_name : "");
    pmsd_soap_service_write_fault(context, pupnp_soap_error_code_action_failed());
    return false;
}

pu_bool pacs_service_upnp_query(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                                pupnp_dvc_service_upnp_control_request *request) {
    // Answered at once on the task thread, hence the use of task_db and not the queue. A body that
    // is no SOAP envelope gets HTTP 400, while a missing or unknown variable name gets a SOAP
    // fault.
    pacs_state *s = state_of(instance);
    if (s == nullptr || request == nullptr) return false;
    if (pmsd_soap_service_refuse_conditions(context, request->headers)) return false;
    pu_param args;
    pu_str_array_init(&args);
    pu_uchar_array body, value;
    pu_uchar_array_init(&body);
    pu_uchar_array_init(&value);
    const char *error = nullptr;
    bool http_400 = false;
    const char *name = nullptr;
    if (!pu_soap_envelope_parse_request(&args, reinterpret_cast<const char *>(request->body),
                                        request->body_length)) {
        http_400 = true;
    } else if ((name = pu_soap_param_array_get_value(&args, PUPNP_SOAP_QUERY_VAR_NAME)) ==
               nullptr) {
        error = pupnp_soap_error_code_invalid_args();
    } else if (strcmp(name, pacs_state_variable_name_default_permission()) == 0) {
        if (!pu_uchar_array_copys0(&value, permission_text(s->default_permission.load())))
            error = pupnp_soap_error_code_out_of_memory();
    } else if (strcmp(name, pacs_state_variable_name_permissions_update_id()) == 0) {
        uint32_t id = 0;
        if (!s->task_db->ops.get_update_id(s->task_db, &id) ||
            !pu_uchar_array_copys0(&value, std::to_string(id).c_str())) {
            error = pupnp_soap_error_code_out_of_memory();
        }
    } else {
        error = pupnp_soap_error_code_invalid_var();
    }
    // The envelope is completed in memory before anything is sent, so running out of memory
    // halfway can still be answered with a fault.
    if (!http_400 && error == nullptr) {
        const char *type =
            request->service_type != nullptr ? request->service_type : PUPNP_SOAP_NS_CONTROL;
        const char *action = request->action_name != nullptr ? request->action_name
                                                             : PUPNP_SOAP_QUERY_STATE_VARIABLE;
        if (!pu_soap_envelope_start(&body) ||
            !pu_soap_envelope_response_start(&body, type, action) ||
            !pu_xml_element_cat(&body, PUPNP_SOAP_QUERY_RETURN, pu_uchar_array_str(&value)) ||
            !pu_soap_envelope_response_end(&body, action) || !pu_soap_envelope_end(&body)) {
            error = pupnp_soap_error_code_out_of_memory();
        }
    }
    pu_bool ok = false;
    if (http_400) {
        pmsd_soap_service_write_http_error(context, "400");
    } else if (error != nullptr) {
        pmsd_soap_service_write_fault(context, error);
    } else {
        ok = pmsd_soap_service_write_response(context, &body);
    }
    pu_array_free(&body);
    pu_array_free(&value);
    pu_str_array_free(&args);
    return ok;
}

pu_bool pacs_service_accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                                         pupnp_dvc_service_upnp_accept_subscription_request *) {
    // Sets no condition of its own on a subscriber.
    return true;
}

pupnp_function pacs_service_query_interface(const char *name) {
    // The functions differ in signature and are stored as one common type, so the caller must
    // convert the result back to the type that belongs to the name before calling it.
    static const pmsd_soap_service_interface kTable[] = {
        {pupnp_dvc_service_interface_name_init, pmsd_soap_service_function(pacs_service_init)},
        {pupnp_dvc_service_interface_name_start_before,
         pmsd_soap_service_function(pacs_service_start_before)},
        {pupnp_dvc_service_interface_name_start_after,
         pmsd_soap_service_function(pacs_service_start_after)},
        {pupnp_dvc_service_interface_name_start, pmsd_soap_service_function(pacs_service_start)},
        {pupnp_dvc_service_interface_name_stop, pmsd_soap_service_function(pacs_service_stop)},
        {pupnp_dvc_service_interface_name_stop_after,
         pmsd_soap_service_function(pacs_service_stop_after)},
        {pupnp_dvc_service_interface_name_free, pmsd_soap_service_function(pacs_service_free)},
        {pupnp_dvc_service_interface_name_upnp_action,
         pmsd_soap_service_function(pacs_service_upnp_action)},
        {pupnp_dvc_service_interface_name_upnp_query,
         pmsd_soap_service_function(pacs_service_upnp_query)},
        {pupnp_dvc_service_interface_name_upnp_accept_subscription,
         pmsd_soap_service_function(pacs_service_accept_subscription)},
    };
    return pmsd_soap_service_find_interface(kTable, std::size(kTable), name);
}

pupnp_query_interface pacs_service_get_query_interface(void) {
    return pacs_service_query_interface;
}
