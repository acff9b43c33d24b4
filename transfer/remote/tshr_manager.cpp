// The tag-server tracker (see tshr_manager.h).
//
// The records live in a state shared by the tracker and its SCPD requests: the stack tells a
// request's outcome on its task thread, possibly after the tracker is gone, and then finds the
// state marked dead. The state's mutex is recursive and taken before the control point's.
#include "transfer/remote/tshr_manager.h"

#include <string.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "platform/drm/pdrm_cipher_file.h"
#include "server/recorder/dmspu_soap_client.h"
#include "transfer/chapter/chapter_getters.h"
#include "transfer/remote/dvcdsc_device.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "upnp/pupnp_http_client.h"
#include "upnp/pupnp_scpd.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"

namespace {

// Keeps a record of each joined media server whose ContentDirectory description lists a tag or
// chapter action, and uses it to make chapter getters and send tags. A join starts a fetch of the
// description, the answer adds the record, and a leave removes it. Until the answer arrives a
// joined server has no record. Each fetch holds its own reference to the shared state, so a late
// answer finds valid memory and stops at the alive flag. Code that needs both locks takes the
// state's mutex before visiting the control point.
constexpr const char *kTag = "tshr_manager";
constexpr const char *kGetTags = "X_TShrGetTags";
constexpr const char *kGetChapterList = "X_Toshiba_GetChapterList";
constexpr const char *kCreateTags = "X_TShrCreateTags";

// getter_id is set exactly when can_get is true; a server that only creates tags is recorded with
// a null id. source is the sender seen when the description arrived and serves as a fallback once
// the device cannot be found.
struct server_record {
    std::string udn;
    std::string control_url;
    bool can_create = false;
    bool can_get = false;
    const char *getter_id = nullptr;
    pu_ip source{};
};

// The mutex guards alive and records. stack and manager are borrowed: they are set once before the
// handlers are registered, and nothing here frees them.
struct shared_state {
    pu_mutex mutex;
    bool alive = true;
    pupnp *stack = nullptr;
    pupnp_cp_dvcmgr *manager = nullptr;
    std::vector<server_record> records;

    shared_state() { pu_mutex_create(&mutex); }
    ~shared_state() { pu_mutex_free(&mutex); }
    shared_state(const shared_state &) = delete;
    shared_state &operator=(const shared_state &) = delete;

    // Call with the mutex held, and drop the pointer before releasing it: adding or erasing a
    // record can move the others.
    server_record *find(const char *udn) {
        for (auto &r : records) {
            if (r.udn == udn) return &r;
        }
        return nullptr;
    }
};

// Action names must match exactly, case included.
bool listed(const pupnp_scpd &scpd, const char *action) {
    const uint32_t n = pu_array_count(&scpd.action_names.list);
    for (uint32_t i = 0; i < n; ++i) {
        if (strcmp(pu_str_array_get_pos(&scpd.action_names, i), action) == 0) return true;
    }
    return false;
}

// Only decides whether the description is worth fetching. One capability starting with "tshr:" is
// enough, or the exact manufacturer name; the actions in the description then decide whether a
// record is made.
bool is_candidate(const dvcdsc_device *d) {
    const uint32_t n = pu_array_count(&d->cap.list);
    for (uint32_t i = 0; i < n; ++i) {
        if (strncmp(pu_str_array_get_pos(&d->cap, i), "tshr:", 5) == 0) return true;
    }
    return d->manufacturer && strcmp(d->manufacturer, "TOSHIBA") == 0;
}

// The sender of the joined device with the udn; false when it is not joined.
bool sender_of(pupnp_cp_dvcmgr *manager, const char *udn, pu_ip *out) {
    struct found {
        pu_ip *out;
        bool seen = false;
    } f{out, false};
    // The sender is copied out during the visit, so no pointer to the device is kept. If no device
    // matches, *out stays as the caller set it.
    pupnp_cp_dvcmgr_visit_device_by_udn(
        manager, udn,
        [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
            auto *f = static_cast<found *>(argument);
            *f->out = d->sender;
            f->seen = true;
            return false;
        },
        &f);
    return f.seen;
}

}  // namespace

// Holds only a reference, so deleting the tracker does not destroy the state while a request still
// has one.
struct tshr_manager {
    std::shared_ptr<shared_state> state;
};

namespace {

void on_scpd(const pupnp_http_client_response_info *info, void *argument) {
    // Takes over the reference that on_join allocated, so every return releases it. It is declared
    // before the guard and therefore destroyed after it: the mutex is unlocked before the last
    // reference can destroy the state that contains it.
    std::unique_ptr<std::shared_ptr<shared_state>> hold(
        static_cast<std::shared_ptr<shared_state> *>(argument));
    shared_state *s = hold->get();
    pu_mutex_guard guard(&s->mutex);
    // tshr_manager_free clears the flag under this mutex, so past this test the manager stays
    // usable until the guard is released.
    if (!s->alive) return;
    const char *url = info->url ? info->url : "";
    pupnp_scpd scpd;
    pupnp_scpd_init(&scpd);
    // Any 2xx status is accepted, but the body must also parse as a description.
    const bool ok =
        info->result == PUPNP_HTTP_CLIENT_RESULT_OK && info->status && info->status[0] == '2' &&
        pupnp_scpd_parse(&scpd, reinterpret_cast<const char *>(info->body), info->body_length);
    if (!ok) {
        pu_log_ev(kTag, "!!! get_cds_desc_response_handler: error=%d, url=%s", info->result, url);
        pupnp_scpd_free(&scpd);
        return;
    }
    server_record r;
    r.can_create = listed(scpd, kCreateTags);
    // A server that lists both actions gets the X_TShrGetTags getter; the chapter list is only the
    // second choice.
    if (listed(scpd, kGetTags)) {
        r.getter_id = chapter_tshr_getter_get_id();
        r.can_get = true;
    } else if (listed(scpd, kGetChapterList)) {
        r.getter_id = chapter_toshiba_getter_get_id();
        r.can_get = true;
    }
    pupnp_scpd_free(&scpd);
    // Without one of the three actions there is nothing to track, so no record is made.
    if (!r.can_get && !r.can_create) return;
    struct visit {
        const char *url;
        server_record *r;
        bool seen = false;
    } v{url, &r, false};
    // The answer carries only its URL, so the device is looked up again by description URL. This
    // also covers a server that left while the request ran: it is no longer found and gets no
    // record.
    pupnp_cp_dvcmgr_visit_device_by_type(
        s->manager, DVCDSC_TYPE_MEDIA_SERVER,
        [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
            auto *v = static_cast<visit *>(argument);
            const auto *rec = static_cast<const dvcdsc_device *>(d->user_data);
            if (!rec || dvcdsc_service_is_empty(&rec->cds) ||
                strcmp(rec->cds.scpd_url, v->url) != 0)
                return true;
            // Copied during the visit because the device's record may be gone once the control
            // point is released.
            v->r->udn = rec->udn;
            v->r->control_url = rec->cds.control_url;
            v->r->source = d->sender;
            v->seen = true;
            return false;
        },
        &v);
    if (!v.seen) return;
    try {
        // Drops an earlier record of the same udn, so a server that joins again is replaced and
        // not doubled. The loop must stop after the erase, which invalidates the iterator.
        for (auto it = s->records.begin(); it != s->records.end(); ++it) {
            if (it->udn == r.udn) {
                s->records.erase(it);
                break;
            }
        }
        s->records.push_back(r);
    } catch (...) {
        pu_log_e(kTag, "!set_dms()");
        pu_log_ev(kTag, "!!! get_cds_desc_response_handler: error=%d, url=%s", info->result, url);
        return;
    }
    pu_log_iv(kTag, "ADD: %s(%s)", r.udn.c_str(), r.control_url.c_str());
}

// Starts the fetch and returns without waiting; the record appears later, in on_scpd.
void on_join(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device,
             const pupnp_cp_dvcmgr_dvcdsc *, void *argument) {
    auto *tracker = static_cast<tshr_manager *>(argument);
    if (!device->user_data || !device->udn) return;
    shared_state *s = tracker->state.get();
    struct visit {
        const void *record;
        bool candidate = false;
        std::string url;
    } v{device->user_data, false, {}};
    // The handler sees a copy of the device: its record is read while the control point
    // still holds it.
    pupnp_cp_dvcmgr_visit_device_by_udn(
        s->manager, device->udn,
        [](const pupnp_cp_dvcmgr_device *d, void *argument) -> pu_bool {
            auto *v = static_cast<visit *>(argument);
            // The same udn is not enough: comparing the record's address makes sure that the data
            // read belongs to the device this join is about.
            if (d->user_data != v->record) return true;
            const auto *rec = static_cast<const dvcdsc_device *>(d->user_data);
            v->candidate = is_candidate(rec) && !dvcdsc_service_is_empty(&rec->cds);
            // The URL is copied because the request starts after the visit has ended.
            if (v->candidate) v->url = rec->cds.scpd_url;
            return false;
        },
        &v);
    if (!v.candidate) return;
    // A shared_ptr cannot pass through a void pointer by itself, so a heap copy of it travels with
    // the request and keeps the state alive until the answer.
    auto *hold = new (std::nothrow) std::shared_ptr<shared_state>(tracker->state);
    int32_t id = 0;
    // Once the request has started, on_scpd owns hold and deletes it. If it could not start, it is
    // deleted below, where a null hold from a failed allocation does no harm.
    if (!hold || !pupnp_http_get(s->stack, v.url.c_str(), nullptr, TSHR_MANAGER_SCPD_TIMEOUT_MS,
                                 on_scpd, hold, &id)) {
        pu_log_wv(kTag, "!pupnp_http_get(): %s(%s)", device->udn, v.url.c_str());
        delete hold;
    }
}

// A server that was never recorded passes through without effect.
void on_leave(pupnp_cp_dvcmgr *, const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *tracker = static_cast<tshr_manager *>(argument);
    if (!device->udn) return;
    shared_state *s = tracker->state.get();
    pu_mutex_guard guard(&s->mutex);
    for (auto it = s->records.begin(); it != s->records.end(); ++it) {
        if (it->udn == device->udn) {
            // One erase is enough, as on_scpd keeps at most one record per udn. The log uses the
            // device's udn because the iterator is invalid by now.
            s->records.erase(it);
            pu_log_iv(kTag, "DEL: %s", device->udn);
            return;
        }
    }
}

}  // namespace

// Gives null when the manager is null, memory runs out or a handler cannot be registered; nothing
// stays registered then.
tshr_manager *tshr_manager_create(pupnp *stack, pupnp_cp_dvcmgr *manager) {
    if (!manager) return nullptr;
    auto *t = new (std::nothrow) tshr_manager;
    if (!t) return nullptr;
    try {
        t->state = std::make_shared<shared_state>();
    } catch (...) {
        delete t;
        return nullptr;
    }
    // Both pointers must be in place before the handlers are registered, as a join may call
    // on_join from then on.
    t->state->stack = stack;
    t->state->manager = manager;
    if (!pupnp_cp_dvcmgr_set_join_handler(manager, on_join, t)) {
        delete t;
        return nullptr;
    }
    if (!pupnp_cp_dvcmgr_set_leave_handler(manager, on_leave, t)) {
        // The join handler already carries t as its argument, so it has to be removed before t is
        // deleted.
        pupnp_cp_dvcmgr_remove_join_handler2(manager, on_join, t);
        delete t;
        return nullptr;
    }
    return t;
}

// The order matters: the handlers go first because they use the tracker itself, then the state is
// marked dead, and the tracker is deleted last.
void tshr_manager_free(tshr_manager *tracker) {
    if (!tracker) return;
    shared_state *s = tracker->state.get();
    pupnp_cp_dvcmgr_remove_join_handler2(s->manager, on_join, tracker);
    pupnp_cp_dvcmgr_remove_leave_handler2(s->manager, on_leave, tracker);
    {
        // Waits for an on_scpd that is already running; later ones see alive false and return. The
        // block releases the mutex before the delete, which may drop the last reference and
        // destroy it.
        pu_mutex_guard guard(&s->mutex);
        s->alive = false;
        s->records.clear();
    }
    delete tracker;
}

// True with a null *out means that neither the server nor the item offers a getter; false means
// bad arguments or a getter that could not be made.
pu_bool tshr_manager_create_chapter_getter(tshr_manager *tracker, const char *udn,
                                           const pav_didl_object *item, chapter_getter **out) {
    if (!out) return false;
    *out = nullptr;
    if (!tracker || !udn) return false;
    shared_state *s = tracker->state.get();
    pu_ip source{};
    {
        pu_mutex_guard guard(&s->mutex);
        // The current sender is preferred over the recorded one, which may be out of date. This is
        // the place where the state's mutex is held while the control point is visited.
        const bool joined = sender_of(s->manager, udn, &source);
        const server_record *r = s->find(udn);
        if (r && r->can_get) {
            *out = chapter_getter_create_by_id(r->getter_id, r->control_url.c_str(),
                                               joined ? &source : &r->source);
            return *out != nullptr;
        }
    }
    // Reached when the server has no record or cannot give tags; the item itself may then name a
    // getter, which is made without a control URL.
    const char *id = item ? chapter_getter_id_of_item(item) : nullptr;
    if (!id) return true;
    *out = chapter_getter_create_by_id(id, nullptr, &source);
    return *out != nullptr;
}

// True does not prove that tags were sent: a server without X_TShrCreateTags and a file without a
// tag document also give true, as there is nothing to do. False means bad arguments, an unreadable
// parameter block or a failed action.
pu_bool tshr_manager_export_tags(tshr_manager *tracker, const char *udn, const char *object_id,
                                 const char *path) {
    if (!tracker || !udn || !object_id || !path) return false;
    shared_state *s = tracker->state.get();
    std::string url;
    {
        // Only the URL is copied under the mutex. The file read and the network request run
        // without it, so a slow server does not hold up join answers, leaves or other callers.
        pu_mutex_guard guard(&s->mutex);
        const server_record *r = s->find(udn);
        if (r && r->can_create) url = r->control_url;
    }
    if (url.empty()) {
        pu_log_iv(kTag, "CDS:%s: not supported", kCreateTags);
        return true;
    }
    pu_param params;
    pu_str_array_init(&params);
    if (!dmspu_cipher_file_read_params(path, &params, cipher_file_context_global_get_instance())) {
        pu_log_wv(kTag, "the block of %s cannot be read; no tags go to %s", path, udn);
        pu_str_array_free(&params);
        return false;
    }
    const char *doc = pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_tshr());
    if (!doc) {
        pu_log_iv(kTag, "TSHR XML not found: fn=%s", path);
        pu_str_array_free(&params);
        return true;
    }
    // The status starts as an empty string and the other two as null, so the log and the frees
    // below work even if the request fills in none of them.
    char status[PU_HTTP_CLIENT_STATUS_SIZE + 1] = "";
    char *code = nullptr;
    char *description = nullptr;
    const bool ok = dmspu_soap_client_cds_x_tshr_create_tags(url.c_str(), object_id, doc, status,
                                                             &code, &description);
    if (ok) {
        pu_log_iv(kTag, "[OK] CDS:%s()", kCreateTags);
    } else {
        pu_log_ev(kTag, "[NG] CDS:%s(): HTTP Status=%s, SOAP ErrorCode=%s", kCreateTags, status,
                  code ? code : "UNKNOWN");
    }
    pu_alloc_free(code);
    pu_alloc_free(description);
    // params stays alive until here because doc was looked up in it and the request needs that
    // text.
    pu_str_array_free(&params);
    return ok;
}

// Each output pointer may be null and is then skipped. False means no record, which is also the
// case between a join and its description; the outputs are then left untouched.
pu_bool tshr_manager_get_record(tshr_manager *tracker, const char *udn, const char **getter_id,
                                pu_bool *can_get, pu_bool *can_create) {
    if (!tracker || !udn) return false;
    shared_state *s = tracker->state.get();
    pu_mutex_guard guard(&s->mutex);
    const server_record *r = s->find(udn);
    if (!r) return false;
    if (getter_id) *getter_id = r->getter_id;
    if (can_get) *can_get = r->can_get;
    if (can_create) *can_create = r->can_create;
    return true;
}
