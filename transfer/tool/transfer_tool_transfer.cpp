// The TransferTool's transfers, scheduled moves and log: server lookups, the move reservation
// manager's hooks, the operations that start runs, the list writers and the endpoints.
#include "transfer/tool/transfer_tool_transfer.h"

#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "server/recorder/dmspu_soap_client.h"
#include "server/services/dmspu_upnp.h"
#include "transfer/manager/logdb.h"
#include "transfer/manager/transfer_task.h"
#include "transfer/remote/dvcdsc_device.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/remote/record_destination.h"
#include "transfer/tool/transfer_tool_http.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_pin.h"
#include "transfer/tool/wol.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Starts network and local transfers, books moves for later, and answers the HTTP requests about
// them and about the transfer log. A request enters through an api function, passes guarded and
// reaches its unguarded handler, which reads the parameters, calls the transfer manager, the
// reservation manager or the log database, and writes the reply. Booked moves come back in through
// hook_start_transfer and use the same start functions as an immediate request. The shared state
// lives in the transfer_tool: its control point must be ready before a server can be found, and
// transfer_tool_bind_reservation_hooks must run before the reservation manager can call back.
constexpr const char *kTag = "transfer_tool";
constexpr const char *kCrlf = "\r\n";
// Selects items and the classes derived from them, so the containers of a searched tree add
// nothing of their own to the sum in hook_tree_seconds.
constexpr const char *kItemCriteria = "upnp:class derivedfrom \"object.item\"";
// The log status of a scheduled move whose transfer did not start.
constexpr const char *kFailedStatus = "2";

transfer_tool *tool_of(json_request *job) {
    return json_accessor<transfer_tool>(job);
}

bool cat(pu_uchar_array *text, const char *s) {
    return pu_uchar_array_cats(text, s);
}

// The length is the array's count, so the text needs no terminating zero. The view points into the
// array and ends with it, which is why reply_text writes the response before it frees the text.
std::string_view view(const pu_uchar_array *text) {
    return std::string_view(static_cast<const char *>(text->data), pu_array_count(text));
}

// ---- Servers ----

std::string ip_host(const pu_ip *ip) {
    // The family and the port are fetched because pu_ip_get delivers them together with the host,
    // and are then dropped. An address that cannot be read gives an empty string.
    int family = 0;
    char host[PU_IP_HOST_SIZE] = {};
    uint16_t port = 0;
    return pu_ip_get(ip, &family, host, &port) ? std::string(host) : std::string();
}

// Carries the outcome of visit_server back to transfer_tool_find_server. The two flags are
// independent: a server whose upload profiles could not be joined sets both, and hook_peer_info
// then reports a failure instead of an absent peer.
struct find_state {
    transfer_tool_server *out;
    bool found = false;
    bool failed = false;
};

// Copies what a transfer needs from the device record into the caller's structure, so the result
// does not lean on the record once the visit is over. Null strings become empty ones.
pu_bool visit_server(const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *s = static_cast<find_state *>(argument);
    const auto *d = static_cast<const dvcdsc_device *>(device->user_data);
    // A device without user data has nothing to copy; found stays false and the server counts as
    // not joined.
    if (d == nullptr) return true;
    try {
        transfer_tool_server &o = *s->out;
        o.friendly_name = d->friendly_name != nullptr ? d->friendly_name : "";
        o.cds_control_url = d->cds.control_url != nullptr ? d->cds.control_url : "";
        // An empty URL stands for a server without a usable XSRS service;
        // transfer_tool_start_transfer then hands no recorder URL to the transfer manager.
        o.xsrs_control_url = !dvcdsc_service_is_empty(&d->xsrs) && d->xsrs.control_url != nullptr
                                 ? d->xsrs.control_url
                                 : "";
        o.local_address = ip_host(&d->local_address);
        o.address = ip_host(&d->address);
        pu_uchar_array profiles;
        pu_uchar_array_init(&profiles);
        // Both the result and the failed flag are tested, and a failure assigns zero characters,
        // so a list cut short by lack of memory never passes for the server's full set of
        // profiles.
        const bool made = pu_csv_make(&d->upload_profiles, &profiles) && !profiles.failed;
        o.upload_profiles.assign(static_cast<const char *>(profiles.data),
                                 made ? pu_array_count(&profiles) : 0);
        pu_array_free(&profiles);
        if (!made) s->failed = true;
        o.tts = d->mpeg_tts_upload || d->avc_upload;
        o.dlmv = dvcdsc_device_is_sptv_dlmv_supported(d);
        o.sptv_move_res = dvcdsc_device_is_sptv_move_res_supported(d);
        o.catv_move_res = dvcdsc_device_is_catv_move_res_supported(d);
        o.move_res = o.sptv_move_res || o.catv_move_res;
        // The getters' results are not tested; the zeros stand wherever a getter writes nothing.
        // The larger count is kept: 3 and 0 give 3, 2 and 5 give 5.
        uint32_t sptv = 0;
        uint32_t catv = 0;
        dvcdsc_device_get_sptv_next_move_copy(d, &sptv);
        dvcdsc_device_get_catv_margin_move(d, &catv);
        o.next_move_copy = sptv > catv ? sptv : catv;
        o.bdz_sptv_move = dvcdsc_device_is_bdz_sptv_move_supported(d);
        memcpy(o.mac, d->mac, 6);
        // Set last, so an allocation that fails halfway leaves found false and a half-filled
        // structure is not taken for a server.
        s->found = true;
    } catch (const std::bad_alloc &) {
        s->failed = true;
    }
    return false;
}

// Devices without a UDN are passed over. The exception is caught here so that it does not travel
// through the device manager that calls this function, and the list is emptied so that no partial
// set of names remains.
pu_bool collect_udn(const pupnp_cp_dvcmgr_device *device, void *argument) {
    auto *out = static_cast<std::vector<std::string> *>(argument);
    if (device->udn == nullptr) return true;
    try {
        out->emplace_back(device->udn);
    } catch (const std::bad_alloc &) {
        out->clear();
        return false;
    }
    return true;
}

// ---- The move reservation manager's hooks ----

uint32_t hook_peer_info(void *context, const char *udn, move_reservation_peer *out) {
    auto *t = static_cast<transfer_tool *>(context);
    transfer_tool_server server;
    bool found = false;
    // A false result with found set means that the server was seen but its data is incomplete. A
    // false result without it, for instance while the control point is not ready, is reported like
    // a server that has not joined.
    if (!transfer_tool_find_server(t, udn, &server, &found)) {
        return found ? MOVE_RESERVATION_FAILED : MOVE_RESERVATION_NO_PEER;
    }
    if (!found) return MOVE_RESERVATION_NO_PEER;
    out->friendly_name = server.friendly_name;
    out->cds_control_url = server.cds_control_url;
    out->xsrs_control_url = server.xsrs_control_url;
    out->sptv_move_res = server.sptv_move_res;
    out->catv_move_res = server.catv_move_res;
    memcpy(out->mac, server.mac, 6);
    return 0;
}

// Asks the server for its record destinations and takes the first entry that has both the wanted
// id and a name. True with an empty name means that the list was read but holds no such entry, so
// callers must test the name as well.
pu_bool hook_storage_name(void *, const move_reservation_peer *peer, const char *dst_id,
                          std::string *out) {
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    const bool ok = hdrl_get_record_destinations(peer->cds_control_url.c_str(), &pairs);
    // Emptied before the search, so neither a failed query nor a missing entry leaves an earlier
    // name in place.
    out->clear();
    for (uint32_t i = 0; ok && i < pu_array_count(&pairs); ++i) {
        auto *p = static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, i));
        if (p->dest_id != nullptr && strcmp(p->dest_id, dst_id) == 0 && p->name != nullptr) {
            *out = p->name;
            break;
        }
    }
    record_destination_pair_array_free(&pairs);
    return ok;
}

bool begins(const char *s, const char *prefix) {
    return s != nullptr && strncmp(s, prefix, strlen(prefix)) == 0;
}

// The shared last step of read_local and read_remote, which reduces a task to the fields a
// reservation needs. The task's duration is in milliseconds and is cut to whole seconds: 1799999
// becomes 1799.
void item_of_task(const transfer_task *task, move_reservation_item *out) {
    out->title = task->title != nullptr ? task->title : "";
    out->duration_sec = task->duration / 1000;
    out->has_rating = task->has_rating;
    out->rating = task->rating;
    out->has_profile = task->profile != nullptr;
    // A local object needs both the "CATV_" prefix and a profile; for a network source the prefix
    // is enough. Without a profile, the same object type is therefore false when read locally and
    // true when read from a server.
    out->catv = begins(task->arib_object_type, "CATV_") &&
                (task->profile != nullptr || task->src_type == TRANSFER_TYPE_NETWORK);
    out->container = begins(task->upnp_class, "object.container");
}

// Builds a task as an upload would and reads the item from it, so title, duration and rating are
// derived by the same code that prepares a real transfer.
bool read_local(transfer_tool *t, const char *id, uint32_t res_criteria,
                move_reservation_item *out) {
    if (t->cds == nullptr) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    pav_didl_object *object = nullptr;
    transfer_task task;
    // The task is initialised by the last call of this chain, so it holds something to free only
    // when ok is true; the free below stays inside that branch for this reason.
    bool ok =
        dmspu_cdsrdb_browse_metadata(t->cds, id, nullptr, &object, &objects) &&
        transfer_task_init_from_object(&task, object, TRANSFER_TYPE_LOCAL, TRANSFER_TYPE_NETWORK,
                                       false, false, TRANSFER_STATE_WAITING, res_criteria);
    if (ok) {
        // Caught here and not left to the caller, because the task and the browsed objects must
        // still be released.
        try {
            item_of_task(&task, out);
        } catch (const std::bad_alloc &) {
            ok = false;
        }
        transfer_task_free(&task);
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// The remote counterpart of read_local: it browses the object over SOAP and builds the task as a
// download would. The parsed objects serve only to check the reply; the task is made from the DIDL
// text itself.
bool read_remote(const move_reservation_peer *peer, const char *id, uint32_t res_criteria,
                 move_reservation_item *out) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = true;
    // Once one header cannot be added, ok stays false, the remaining ones are skipped and the
    // browse is not sent.
    for (const char *h : {"X-ParentalLock", "X_JLABS_PLR", "PEMRA-PPL"}) {
        ok = ok && pu_http_header_set_str(&headers, h, "", true);
    }
    pu_uchar_array result;
    pu_uchar_array_init(&result);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = {};
    char *code = nullptr;
    char *description = nullptr;
    uint32_t returned = 0;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // BrowseMetadata returns the object itself and not its children, so a proper reply holds
    // exactly one object. A reply that parses to none or to several is refused before a task is
    // built from it.
    ok = ok &&
         dmspu_soap_client_cds_browse_with_header(
             peer->cds_control_url.c_str(), id, "BrowseMetadata", "*", 0, 0, "", &result, &returned,
             nullptr, nullptr, &headers, status, &code, &description) &&
         pav_didl_parser_packed_parse(pu_uchar_array_str(&result),
                                      strlen(pu_uchar_array_str(&result)), &objects) &&
         pu_array_count(&objects) == 1;
    pu_alloc_free(code);
    pu_alloc_free(description);
    if (ok) {
        transfer_task task;
        ok = transfer_task_init(&task, id, pu_uchar_array_str(&result), TRANSFER_TYPE_NETWORK,
                                TRANSFER_TYPE_LOCAL, false, false, TRANSFER_STATE_WAITING,
                                res_criteria);
        if (ok) {
            try {
                item_of_task(&task, out);
            } catch (const std::bad_alloc &) {
                ok = false;
            }
            transfer_task_free(&task);
        }
    }
    if (!ok) pu_log_wv(kTag, "cannot read object %s of %s", id, peer->cds_control_url.c_str());
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&result);
    pu_str_array_free(&headers);
    return ok;
}

// A null peer means an object of this box, read from its own content database; otherwise the
// object is read from the given server.
pu_bool hook_read_item(void *context, const move_reservation_peer *peer, const char *id,
                       uint32_t res_criteria, move_reservation_item *out) {
    auto *t = static_cast<transfer_tool *>(context);
    return peer != nullptr ? read_remote(peer, id, res_criteria, out)
                           : read_local(t, id, res_criteria, out);
}

// Adds up the playing time of the items below a container. One item that cannot be turned into a
// task fails the whole call, since leaving it out would make the tree look shorter than it is.
pu_bool hook_tree_seconds(void *context, const char *id, uint32_t res_criteria, uint64_t *out) {
    auto *t = static_cast<transfer_tool *>(context);
    if (t->cds == nullptr) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = dmspu_cdsrdb_search(t->cds, id, kItemCriteria, &objects);
    // Each item is cut to whole seconds before it is added, so two items of 1500 ms count as 2
    // seconds and not 3. The sum is handed out on failure too and may then be partial; it counts
    // only with a true result.
    uint64_t total = 0;
    for (uint32_t i = 0; ok && i < pu_array_count(&objects); ++i) {
        transfer_task task;
        ok = transfer_task_init_from_object(
            &task, static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, i)),
            TRANSFER_TYPE_LOCAL, TRANSFER_TYPE_LOCAL, false, false, TRANSFER_STATE_WAITING,
            res_criteria);
        if (ok) {
            total += task.duration / 1000;
            transfer_task_free(&task);
        }
    }
    pav_didl_object_array_free_object(&objects);
    *out = total;
    return ok;
}

// On success the recorder's id goes to schedule_id, and when the recorder refuses, its code goes
// to error. A time range that is refused beforehand returns false and leaves both strings as they
// were.
pu_bool hook_create_schedule(void *, const char *xsrs_url, const move_reservation *r,
                             std::string *schedule_id, std::string *error) {
    // Recorder schedules carry 32-bit times.
    if (r->start < INT32_MIN || r->start > INT32_MAX || r->end < r->start ||
        r->end - r->start > UINT32_MAX) {
        return false;
    }
    // The checks above make this cast and the one for the duration exact. The end is compared with
    // the start before the subtraction, so the difference cannot be negative: a start of 1000 and
    // an end of 4600 send 3600 seconds.
    const int32_t start = static_cast<int32_t>(r->start);
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    char code[DMSPU_XSRS_ERROR_CODE_SIZE] = {};
    // The returned pointer serves only as a success flag; the id is read from the array, which is
    // why it is copied before the array is freed. An empty destination is passed as null.
    const char *made = dmspu_xsrs_create_record_schedule(
        xsrs_url, &start, static_cast<uint32_t>(r->end - r->start),
        r->dst_id.empty() ? nullptr : r->dst_id.c_str(), &id, code);
    bool ok = made != nullptr;
    // Caught here so that the id array below is freed even when copying the result runs out of
    // memory.
    try {
        if (ok) {
            *schedule_id = pu_uchar_array_str(&id);
        } else {
            *error = code;
        }
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    pu_array_free(&id);
    return ok;
}

// The hook has no result, so a schedule that cannot be deleted shows up in the log and nowhere
// else; the reservation manager is not told.
void hook_delete_schedule(void *, const char *xsrs_url, const char *schedule_id) {
    if (!dmspu_xsrs_delete_record_schedule(xsrs_url, schedule_id)) {
        pu_log_wv(kTag, "X_DeleteRecordSchedule of %s at %s failed", schedule_id, xsrs_url);
    }
}

// Sends the magic packet first and searches afterwards, so that a server which is up can answer
// and join the control point. The search also runs when no packet function is set or the packet
// could not be sent, which covers a server that is already awake.
void hook_wake(void *context, const move_reservation *r) {
    auto *t = static_cast<transfer_tool *>(context);
    if (t->reservations.magic_packet != nullptr && !t->reservations.magic_packet(r->mac)) {
        pu_log_wv(kTag, "cannot send the magic packet for %s", r->peer_udn.c_str());
    }
    if (t->control_point_ready) pupnp_cp_dvcmgr_search(&t->control_point);
}

// Turns a booked reservation into the same call that an immediate request makes. The peer is the
// source of a download and the destination of an upload, and an empty destination id becomes null.
pu_bool hook_start_transfer(void *context, const move_reservation *r) {
    auto *t = static_cast<transfer_tool *>(context);
    const char *dst = r->dst_id.empty() ? nullptr : r->dst_id.c_str();
    if (r->download) {
        return transfer_tool_start_transfer_dn(t, r->peer_udn.c_str(), r->object_id.c_str(), dst,
                                               r->power_off, r->res_criteria);
    }
    // The internal marker is not an id that the recorder knows, so it must not be passed on as
    // one; null tells the start function that there is no schedule.
    const char *schedule =
        r->schedule_id == MOVE_RESERVATION_INTERNAL_SCHEDULE ? nullptr : r->schedule_id.c_str();
    return transfer_tool_start_transfer(t, r->peer_udn.c_str(), dst, r->object_id.c_str(), schedule,
                                        r->power_off, r->res_criteria);
}

// Writes the log entry for a booked move that did not start. Without a log database the event is
// dropped.
void hook_log_failure(void *context, const move_reservation *r) {
    auto *t = static_cast<transfer_tool *>(context);
    if (t->log == nullptr) return;
    uint64_t now = 0;
    pu_time_msec(&now);
    transfer_log_record record;
    transfer_log_record_init(&record);
    record.time = now;
    // The record borrows its strings from the reservation and from a constant; the casts are
    // needed because its fields are not const. It must therefore not be released as a record that
    // owns its strings.
    record.title = const_cast<char *>(r->title.c_str());
    record.server = const_cast<char *>(r->peer_name.c_str());
    record.storage =
        r->storage_name.empty() ? nullptr : const_cast<char *>(r->storage_name.c_str());
    record.status = const_cast<char *>(kFailedStatus);
    record.has_rating = r->has_rating;
    record.rating = r->rating;
    // These are the numbers that transfer_tool_write_log_list prints as "direction"; zero is
    // reserved there for a record that has none.
    record.direction = r->download ? 3 : 2;
    if (!logdb_add(t->log, &record)) {
        pu_log_wv(kTag, "cannot log the failed start of reservation %s", r->id.c_str());
    }
}

// The box's current record destinations, from the recorder-link entity of the ContentDirectory
// (looked up at each call: the entity is the ContentDirectory's, not ours to keep).
pu_bool current_destinations(void *service, std::vector<move_reservation_destination> *out) {
    auto *t = static_cast<transfer_tool *>(service);
    pupnp_dvc_service_instance *instance = t->instance;
    pupnp_dvc_service *cds = nullptr;
    if (instance == nullptr ||
        !dmspu_upnp_get_device_service(instance->handle, instance->device,
                                       "urn:schemas-upnp-org:service:ContentDirectory:1", &cds) ||
        cds == nullptr) {
        return false;
    }
    // The lookup takes two steps: the service first yields its component getter, and the getter
    // then yields an interface query together with the component instance. The functions found
    // through that query must be called with that same instance.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    const char *name = hdrl_entity_interface_name_get_current_record_destination_array();
    if (get == nullptr || !get(&cds->instance, name, &qi, &component) || qi == nullptr) {
        return false;
    }
    // Both functions are fetched before the array is filled, because the entries that current
    // delivers have to be given back through release.
    auto current = reinterpret_cast<hdrl_entity_record_destination_array_function>(qi(name));
    auto release = reinterpret_cast<hdrl_entity_record_destination_array_free_function>(
        qi(hdrl_entity_interface_name_record_destination_array_free_object()));
    if (current == nullptr || release == nullptr) return false;
    pu_array destinations;
    hdrl_record_destination_array_init(&destinations);
    bool ok = current(component, &destinations);
    try {
        out->clear();
        for (uint32_t i = 0; ok && i < pu_array_count(&destinations); ++i) {
            auto *d =
                static_cast<const hdrl_record_destination *>(pu_array_get_pos(&destinations, i));
            // An entry without a root is left out, since local_request registers each path with
            // the transfer manager as a volume root.
            if (d->root == nullptr) continue;
            move_reservation_destination m;
            m.path = d->root;
            if (d->upload_dir != nullptr) m.upload_dir = d->upload_dir;
            if (d->rating_upload_dir != nullptr) m.rating_upload_dir = d->rating_upload_dir;
            out->push_back(std::move(m));
        }
    } catch (const std::bad_alloc &) {
        // The exception stops here so that the release below still runs; the caller sees an
        // ordinary failure.
        ok = false;
    }
    release(component, &destinations);
    return ok;
}

// ---- Parameters ----

struct params {
    // Owns the parameter list and frees it on every way out of a handler, early returns and
    // exceptions included. Pass it by reference or pointer: a copy would free the same list a
    // second time.
    pu_param list;
    params() { pu_str_array_init(&list); }
    ~params() { pu_str_array_free(&list); }
    const char *get(const char *name) const { return pu_param_get_value_by_name(&list, name); }
};

// Parameters that may be absent altogether: an empty query and body read as none.
bool read_optional(json_request *job, params *p, const char **status) {
    // When either the query or the body has content, it is parsed and a parse error fails the
    // request. When both are empty the list stays empty, get returns null for each name, and
    // status is left untouched.
    const pupnp_dvc_service_http_request *r = job->request;
    const char *query = r->uri != nullptr ? pu_uri_get_query(r->uri) : nullptr;
    if ((query == nullptr || *query == '\0') && r->body_length == 0) return true;
    return transfer_tool_read_params(job, &p->list, status);
}

// Yields the limit that transfer_tool_is_masked compares with a title's rating. A request without
// "pin_code" passes null to the PIN module.
uint32_t age_limit(transfer_tool *t, const params &p) {
    return transfer_tool_pin_age_limit(&t->pin, p.get("pin_code"));
}

// The status is set before the write so that a failed write is answered with 500. It stays at that
// value on success as well, so status has a meaning only together with a false result.
bool reply_empty(json_request *job, const char **status) {
    *status = pu_http_status_internal_server_error();
    return json_write_response(job, "");
}

// Takes over the text and frees it whatever the outcome, so the caller must have initialised it
// and must not use it afterwards. A false ok skips the write, and a half-built list is never sent.
bool reply_text(json_request *job, pu_uchar_array *text, bool ok, const char **status) {
    *status = pu_http_status_internal_server_error();
    ok = ok && !text->failed && json_write_response(job, view(text));
    pu_array_free(text);
    return ok;
}

bool cat_open_list(pu_uchar_array *text) {
    return cat(text, "{") && cat(text, kCrlf) && cat(text, "\"results\": [") && cat(text, kCrlf);
}

bool cat_close_list(pu_uchar_array *text) {
    return cat(text, "]") && cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf);
}

bool cat_sep(pu_uchar_array *text) {
    return cat(text, ",") && cat(text, kCrlf);
}

// Takes seconds, which is what reservations store, and scales them because the formatter expects
// milliseconds. A time that cannot be formatted has length zero and fails the whole list instead
// of leaving an empty field.
bool cat_time(pu_uchar_array *text, const char *name, int64_t sec) {
    char buffer[PAV_DIDL_DATE_LENGTH + 1] = {};
    const int64_t msec = sec * 1000;
    const size_t n = pav_didl_date_fmt_msec(buffer, &msec);
    return n != 0 && json_cat_string(text, name, std::string_view(buffer, n));
}

bool cat_title(pu_uchar_array *text, std::string_view title, bool masked) {
    return masked ? json_cat_masked_title(text, "title", title)
                  : json_cat_title(text, "title", title);
}

// The operation of a transfer request before it starts: start now or reserve.
bool transfer_request(json_request *job, const char **status, bool download) {
    // Throughout this function status is set ahead of each step that can fail: 500 for the busy
    // check, 400 while the parameters are judged, and 500 again once the managers and the server
    // are involved. The helpers receive status too, so the default is renewed after them.
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_internal_server_error();
    if (!transfer_tool_check_busy(t, status)) return false;
    *status = pu_http_status_bad_request();
    params p;
    if (!transfer_tool_read_params(job, &p.list, status)) return false;
    *status = pu_http_status_bad_request();
    // Names the server at the other end: the source of a download, the destination of an upload.
    // "dst_id" is optional here, unlike in local_request.
    const char *udn = p.get(download ? "src_udn" : "dst_udn");
    const char *ids = p.get("src_ids");
    if (udn == nullptr || ids == nullptr) return false;
    const char *dst_id = p.get("dst_id");
    const bool shutdown = transfer_tool_shutdown_flag(p.get("shutdown"));
    const char *start_text = p.get("start_time");
    int64_t start = 0;
    // A start time that is present but unreadable refuses the request. Treating it like an absent
    // one would start at once a transfer that was meant for later.
    if (start_text != nullptr && !transfer_tool_scan_start_time(start_text, &start)) return false;
    const uint32_t criteria = download ? transfer_tool_res_criteria(p.get("res_criteria"))
                                       : static_cast<uint32_t>(TRANSFER_RES_CRITERIA_ORIGINAL);
    *status = pu_http_status_internal_server_error();
    bool ok = false;
    // A start time books the move and its absence starts it now. An immediate upload is first
    // measured against the next reservation and refused with 474 if it does not fit; reserve_move
    // may replace the status with one that matches its own refusal.
    if (start_text != nullptr) {
        ok = transfer_tool_reserve_move(t, udn, dst_id, ids, shutdown, start, download, criteria,
                                        status);
    } else if (download) {
        ok = transfer_tool_start_transfer_dn(t, udn, ids, dst_id, shutdown, criteria);
    } else if (!move_reservation_manager_fits_before_next(&t->reservations, ids, criteria)) {
        *status = "474";
        return false;
    } else {
        ok = transfer_tool_start_transfer(t, udn, dst_id, ids, nullptr, shutdown, criteria);
    }
    return ok && reply_empty(job, status);
}

// Runs a copy or a move inside the box. No server is involved, so nothing here waits for a
// wake-up, but both the source ids and the destination id are required.
bool local_request(json_request *job, const char **status, bool move) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_internal_server_error();
    if (!transfer_tool_check_busy(t, status)) return false;
    *status = pu_http_status_bad_request();
    params p;
    if (!transfer_tool_read_params(job, &p.list, status)) return false;
    *status = pu_http_status_bad_request();
    const char *ids = p.get("src_ids");
    const char *dst_id = p.get("dst_id");
    if (ids == nullptr || dst_id == nullptr) return false;
    *status = pu_http_status_internal_server_error();
    // Checked before the directories are registered, so a refused request does not disturb the
    // transfer manager's settings.
    if (!move_reservation_manager_fits_before_next_tree(&t->reservations, ids,
                                                        TRANSFER_RES_CRITERIA_ORIGINAL)) {
        *status = "474";
        return false;
    }
    // The destinations are asked for at each request and not remembered. A missing function and a
    // failing one end the same way, with a log line and status 500.
    std::vector<move_reservation_destination> destinations;
    if (t->reservations.record_destinations == nullptr ||
        !t->reservations.record_destinations(t, &destinations)) {
        pu_log_wv(kTag, "the record destinations are not available for a local %s to %s",
                  move ? "move" : "copy", dst_id);
        return false;
    }
    // The top directories are rebuilt for this run; without clearing them first, those of an
    // earlier run would still be in the list.
    transfer_manager_clear_top_dirs(&t->transfers);
    for (const move_reservation_destination &d : destinations) {
        if (!transfer_manager_add_same_volume_root(&t->transfers, d.path.c_str())) return false;
        // Upload directories are optional in a destination. An empty string means that there is
        // none and must not be registered as a path.
        if (!d.upload_dir.empty() &&
            !transfer_manager_add_top_dir(&t->transfers, d.upload_dir.c_str())) {
            return false;
        }
        if (!d.rating_upload_dir.empty() &&
            !transfer_manager_add_top_dir(&t->transfers, d.rating_upload_dir.c_str())) {
            return false;
        }
    }
    // The task has to be set before the thread starts, since the thread works on it. The false
    // argument means that a local run does not ask for a shutdown when it ends; a "shutdown"
    // parameter is not read here.
    if (!transfer_manager_set_local_task(&t->transfers, dst_id, ids, move) ||
        !transfer_manager_start_thread(&t->transfers, false)) {
        return false;
    }
    return reply_empty(job, status);
}

// Separates a server that is absent from a lookup that failed. Absent gives true with joined
// false, and the writer then leaves out the server's fields; a failure, such as a control point
// that is not ready, gives false and ends the whole list.
pu_bool status_name_of(void *context, const char *udn, std::string *name, bool *joined) {
    transfer_tool_server server;
    if (!transfer_tool_find_server(static_cast<transfer_tool *>(context), udn, &server, joined)) {
        return false;
    }
    if (*joined) *name = server.friendly_name;
    return true;
}

// The reservation that "id" names and its server made available; false with *status set.
bool reservation_with_server(json_request *job, const params &p, bool last, const char **status,
                             std::string *id) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_bad_request();
    const char *wanted = p.get("id");
    if (wanted == nullptr) return false;
    std::vector<move_reservation> list;
    if (!move_reservation_manager_get_list(&t->reservations, &list)) return false;
    // Points into the local list, so it is valid only inside this function; the id is copied out
    // before the return.
    const move_reservation *match = nullptr;
    for (const move_reservation &r : list) {
        if (r.id != wanted) continue;
        match = &r;
        // Matters when an id occurs more than once: for the ids A, B, A a search for A ends at the
        // first entry without last and at the third with it. Removal uses the first match and an
        // update the last.
        if (!last) break;
    }
    // An unknown id and a reservation without a peer are both answered with 400; without a UDN
    // there is no server to look for.
    if (match == nullptr || match->peer_udn.empty()) return false;
    *status = pu_http_status_internal_server_error();
    transfer_tool_server server;
    // The server's data is discarded. The call makes sure that the server is up before the
    // reservation is changed, and refuses with 500 when it cannot be reached.
    if (!transfer_tool_find_or_wake_server(t, match->peer_udn.c_str(), &server)) return false;
    *id = match->id;
    return true;
}

}  // namespace

// A null argument keeps the function that is already set. This may run before or after
// transfer_tool_bind_reservation_hooks, which installs its default for the destinations only where
// none is set.
void transfer_tool_set_service_functions(transfer_tool *tool,
                                         move_reservation_wake_server_function wake_server,
                                         move_reservation_magic_packet_function magic_packet,
                                         move_reservation_destinations_function destinations) {
    if (wake_server != nullptr) tool->reservations.wake_server = wake_server;
    if (magic_packet != nullptr) tool->reservations.magic_packet = magic_packet;
    if (destinations != nullptr) tool->reservations.record_destinations = destinations;
}

// The result and found answer different questions. True with found false means that the lookup
// worked and the server has not joined; false with found true means that the server was seen but
// its data is incomplete. The contents of out can be relied on only when both are true.
pu_bool transfer_tool_find_server(transfer_tool *tool, const char *udn, transfer_tool_server *out,
                                  bool *found) {
    *found = false;
    if (udn == nullptr || !tool->control_point_ready) return false;
    find_state state{out};
    if (!pupnp_cp_dvcmgr_visit_device_by_udn(&tool->control_point, udn, visit_server, &state)) {
        return false;
    }
    *found = state.found;
    return !state.failed;
}

pu_bool transfer_tool_find_or_wake_server(transfer_tool *tool, const char *udn,
                                          transfer_tool_server *out) {
    bool found = false;
    // A failed lookup and an absent server lead to the same next step, an attempt to wake the
    // server.
    if (transfer_tool_find_server(tool, udn, out, &found) && found) return true;
    if (tool->reservations.wake_server == nullptr) {
        pu_log_wv(kTag, "server %s is not available and cannot be woken", udn);
        return false;
    }
    // A failed wake-up is logged but does not decide the outcome; the lookup that follows does, so
    // a server that joined just after the wait is still used.
    if (!tool->reservations.wake_server(tool, udn)) {
        pu_log_wv(kTag, "server %s did not join after its wake-up", udn);
    }
    return transfer_tool_find_server(tool, udn, out, &found) && found;
}

// A control point that is not ready gives an empty list and true, so the reservation list can
// still be written, with each server shown as not alive.
pu_bool transfer_tool_collect_udns(transfer_tool *tool, std::vector<std::string> *out) {
    out->clear();
    if (!tool->control_point_ready) return true;
    return pupnp_cp_dvcmgr_visit_device(&tool->control_point, collect_udn, out);
}

void transfer_tool_bind_reservation_hooks(transfer_tool *tool) {
    move_reservation_hooks hooks;
    // Handed back to each hook as its first argument; the hooks that need the tool cast it from
    // there, so it must be the transfer_tool itself.
    hooks.context = tool;
    hooks.peer_info = hook_peer_info;
    hooks.storage_name = hook_storage_name;
    hooks.read_item = hook_read_item;
    hooks.tree_seconds = hook_tree_seconds;
    hooks.create_schedule = hook_create_schedule;
    hooks.delete_schedule = hook_delete_schedule;
    hooks.wake = hook_wake;
    hooks.start_transfer = hook_start_transfer;
    hooks.log_failure = hook_log_failure;
    move_reservation_manager_set_hooks(&tool->reservations, &hooks);
    // Fills in the default only when no function was set before, so a replacement installed
    // earlier survives the binding.
    if (tool->reservations.record_destinations == nullptr) {
        tool->reservations.record_destinations = current_destinations;
    }
}

// Prepares and starts an upload in a fixed order: find or wake the server, set the task, set the
// name to show, start the thread. Each step runs only if the one before it succeeded, so the
// thread never starts on an incomplete task. The first step can block while the server wakes.
pu_bool transfer_tool_start_transfer(transfer_tool *tool, const char *dst_udn, const char *dst_id,
                                     const char *src_ids, const char *schedule_id, pu_bool shutdown,
                                     uint32_t res_criteria) {
    pu_log_iv(kTag, "+++ transfer_tool_start_transfer: dst_udn=%s dst_id=%s src_ids=%s", dst_udn,
              dst_id != nullptr ? dst_id : "Unknown", src_ids);
    transfer_tool_server s;
    bool ok = transfer_tool_find_or_wake_server(tool, dst_udn, &s);
    pu_uchar_array schedules;
    pu_uchar_array_init(&schedules);
    // The transfer manager is given a list of schedules, so the single id is written as a CSV list
    // of one. The zero appended here ends the text, which is then passed on as a C string.
    if (ok && schedule_id != nullptr) {
        ok = pu_csv_make2(&schedule_id, 1, &schedules) && pu_uchar_array_cat0(&schedules);
    }
    // The recorder URL is passed only for a server that supports move reservation and also has
    // such a URL; in the other cases null is passed.
    ok = ok &&
         transfer_manager_set_task(
             &tool->transfers, dst_udn, s.upload_profiles.c_str(), s.cds_control_url.c_str(),
             dst_id, src_ids, schedule_id != nullptr ? pu_uchar_array_str(&schedules) : nullptr,
             s.local_address.c_str(), s.tts,
             s.move_res && !s.xsrs_control_url.empty() ? s.xsrs_control_url.c_str() : nullptr,
             s.next_move_copy, res_criteria, s.bdz_sptv_move);
    pu_array_free(&schedules);
    ok = ok && transfer_manager_set_dst_name(&tool->transfers, s.friendly_name.c_str()) &&
         transfer_manager_start_thread(&tool->transfers, shutdown);
    if (ok) {
        pu_log_iv(kTag, "--- transfer_tool_start_transfer");
    } else {
        pu_log_ev(kTag, "--- transfer_tool_start_transfer");
    }
    return ok;
}

// The download counterpart of transfer_tool_start_transfer. The server is the source here, yet its
// name still goes to transfer_manager_set_dst_name, so that field holds the name of the server at
// the other end in both directions. No schedule is involved.
pu_bool transfer_tool_start_transfer_dn(transfer_tool *tool, const char *src_udn,
                                        const char *src_ids, const char *dst_id, pu_bool shutdown,
                                        uint32_t res_criteria) {
    pu_log_iv(kTag, "+++ transfer_tool_start_transfer_dn: src_udn=%s dst_id=%s src_ids=%s", src_udn,
              dst_id != nullptr ? dst_id : "Unknown", src_ids);
    transfer_tool_server s;
    const bool ok = transfer_tool_find_or_wake_server(tool, src_udn, &s) &&
                    transfer_manager_set_network_transfer_task_dn(
                        &tool->transfers, src_udn, s.address.c_str(), s.cds_control_url.c_str(),
                        src_ids, dst_id, s.tts, s.dlmv, res_criteria, s.bdz_sptv_move) &&
                    transfer_manager_set_dst_name(&tool->transfers, s.friendly_name.c_str()) &&
                    transfer_manager_start_thread(&tool->transfers, shutdown);
    if (ok) {
        pu_log_iv(kTag, "--- transfer_tool_start_transfer_dn");
    } else {
        pu_log_ev(kTag, "--- transfer_tool_start_transfer_dn");
    }
    return ok;
}

// When the server can be neither found nor woken, status keeps the value the caller gave it; a
// refusal by the reservation manager replaces it. The server's data is not used further:
// hook_peer_info looks servers up without waking them, so the waking has to happen here.
pu_bool transfer_tool_reserve_move(transfer_tool *tool, const char *udn, const char *dst_id,
                                   const char *src_ids, pu_bool shutdown, int64_t start,
                                   pu_bool download, uint32_t res_criteria, const char **status) {
    transfer_tool_server s;
    if (!transfer_tool_find_or_wake_server(tool, udn, &s)) return false;
    const uint32_t code = move_reservation_manager_reserve(
        &tool->reservations, udn, dst_id, src_ids, shutdown, start, download, res_criteria);
    if (code == 0) return true;
    pu_log_wv(kTag, "the scheduled move of %s with %s is refused: %u", src_ids, udn, code);
    *status = transfer_tool_reservation_error_status(code);
    return false;
}

// Only the exact lower-case word "lowest" selects the lowest resource. A missing or unknown value
// is no error and means the original.
uint32_t transfer_tool_res_criteria(const char *value) {
    return value != nullptr && strcmp(value, "lowest") == 0 ? TRANSFER_RES_CRITERIA_LOWEST
                                                            : TRANSFER_RES_CRITERIA_ORIGINAL;
}

// A missing value and one that cannot be read as a boolean both count as false, so a garbled
// parameter never powers the box off.
pu_bool transfer_tool_shutdown_flag(const char *value) {
    pu_bool flag = false;
    return value != nullptr && pu_str_scan_bool(value, &flag) != 0 && flag;
}

// The scanner must consume the whole text, so a valid date followed by further characters is
// refused. The time passes through 32 bits, which keeps it within the start range that
// hook_create_schedule accepts. The output is written on success only.
pu_bool transfer_tool_scan_start_time(const char *value, int64_t *start) {
    int32_t sec = 0;
    if (value == nullptr || *value == '\0' || pav_didl_date_scan(value, &sec) != strlen(value)) {
        return false;
    }
    *start = sec;
    return true;
}

pu_bool transfer_tool_write_log_list(pu_uchar_array *text, const pu_array *records,
                                     uint32_t age_limit) {
    bool ok = cat_open_list(text);
    const uint32_t n = pu_array_count(records);
    for (uint32_t k = 0; ok && k < n; ++k) {
        // Walks the records from the back, so the one stored last comes first: three records are
        // printed in the order 2, 1, 0.
        const auto *r =
            static_cast<const transfer_log_record *>(pu_array_get_pos(records, n - 1 - k));
        char date[PAV_DIDL_DATE_LENGTH + 1] = {};
        // Log times are already in milliseconds, so cat_time, which scales seconds, must not be
        // used here.
        const int64_t msec = static_cast<int64_t>(r->time);
        const size_t dn = pav_didl_date_fmt_msec(date, &msec);
        ok = dn != 0 && (k == 0 || cat(text, ",")) && cat(text, "{") && cat(text, kCrlf) &&
             json_cat_string(text, "date", std::string_view(date, dn)) && cat_sep(text) &&
             cat_title(text, r->title != nullptr ? r->title : "",
                       transfer_tool_is_masked(r->has_rating, r->rating, age_limit)) &&
             cat_sep(text) && json_cat_string(text, "server", r->server ? r->server : "");
        // Storage and direction are left out when the record has none, so a reader must treat both
        // keys as optional. Each brings its own leading separator, which avoids a stray comma when
        // it is missing.
        if (ok && r->storage != nullptr) {
            ok = cat_sep(text) && json_cat_string(text, "storage", r->storage);
        }
        ok = ok && cat_sep(text) && json_cat_string(text, "status", r->status ? r->status : "");
        if (ok && r->direction != 0) {
            ok = cat_sep(text) && json_cat_uint32(text, "direction", r->direction);
        }
        ok = ok && cat(text, kCrlf) && cat(text, "}") && cat(text, kCrlf);
    }
    // The failed flag is tested once more at the end, so a text that ran out of memory on the way
    // is not reported as complete.
    return ok && cat_close_list(text) && !text->failed;
}

pu_bool transfer_tool_write_reservation_list(pu_uchar_array *text,
                                             const std::vector<move_reservation> &list,
                                             const std::vector<std::string> &joined,
                                             uint32_t age_limit) {
    bool ok = cat_open_list(text);
    for (size_t k = 0; ok && k < list.size(); ++k) {
        const move_reservation &r = list[k];
        const bool masked = transfer_tool_is_masked(r.has_rating, r.rating, age_limit);
        bool alive = false;
        // A reservation counts as alive when its peer is among the servers joined at the moment
        // the names were collected; with an empty list each one is shown as not alive.
        for (const std::string &udn : joined) alive = alive || udn == r.peer_udn;
        ok = (k == 0 || cat(text, ",")) && cat(text, "{") && cat(text, kCrlf) &&
             json_cat_string(text, "id", r.id) && cat_sep(text) &&
             json_cat_string(text, "type", r.download ? "download" : "upload") && cat_sep(text) &&
             json_cat_string(text, "objectId", r.object_id) && cat_sep(text) &&
             cat_title(text, r.title, masked) && cat_sep(text);
        // Written only for a masked title and never with the value false; its absence means that
        // the title is shown in full. Optional members carry a trailing separator here, which
        // works because "serverAlive" always follows them.
        if (ok && masked) ok = json_cat_bool(text, "restricted", true) && cat_sep(text);
        ok = ok && json_cat_string(text, "server", r.peer_name) && cat_sep(text);
        if (ok && !r.storage_name.empty()) {
            ok = json_cat_string(text, "storage", r.storage_name) && cat_sep(text);
        }
        ok = ok && json_cat_bool(text, "serverAlive", alive) && cat_sep(text) &&
             cat_time(text, "startTime", r.start) && cat_sep(text) &&
             cat_time(text, "endTime", r.end) && cat(text, kCrlf) && cat(text, "}") &&
             cat(text, kCrlf);
    }
    return ok && cat_close_list(text) && !text->failed;
}

pu_bool transfer_tool_write_transfer_status(pu_uchar_array *text, const pu_array *tasks,
                                            uint32_t age_limit,
                                            transfer_tool_server_name_function name_of,
                                            void *context) {
    bool ok = cat_open_list(text);
    const uint32_t n = pu_array_count(tasks);
    for (uint32_t i = 0; ok && i < n; ++i) {
        const auto *task = static_cast<const transfer_task *>(pu_array_get_pos(tasks, i));
        // A state without a name, or with an empty one, is shown as "unknown", so the key is
        // present in each entry.
        const char *state = transfer_task_state_name(task->state);
        ok = (i == 0 || cat_sep(text)) && cat(text, "{") && cat(text, kCrlf) &&
             json_cat_string(text, "id", task->id ? task->id : "") && cat_sep(text) &&
             cat_title(text, task->title ? task->title : "",
                       transfer_tool_is_masked(task->has_rating, task->rating, age_limit)) &&
             cat_sep(text) &&
             json_cat_string(text, "status", state != nullptr && *state ? state : "unknown") &&
             cat_sep(text) && json_cat_uint64(text, "transferred", task->transferred) &&
             cat_sep(text) && json_cat_uint64(text, "total", task->total);
        // A task without a destination server skips the lookup, and one whose server has not
        // joined omits both keys. If such a lookup is needed and fails, or no name function was
        // given, the whole list fails.
        if (ok && task->dst_udn != nullptr) {
            std::string name;
            bool joined = false;
            ok = name_of != nullptr && name_of(context, task->dst_udn, &name, &joined);
            if (ok && joined) {
                // The second key is spelled this way in the response, so a client has to look for
                // it in exactly this form; correcting it here would change the interface.
                ok = cat_sep(text) && json_cat_string(text, "dst_udn", task->dst_udn) &&
                     cat_sep(text) && json_cat_string(text, "dst_friendry_name", name);
            }
        }
        auto kind = [](uint32_t k) {
            return k == TRANSFER_TYPE_NETWORK ? "network"
                   : k == TRANSFER_TYPE_LOCAL ? "local"
                                              : "unknown";
        };
        ok = ok && cat_sep(text) && json_cat_string(text, "src_type", kind(task->src_type)) &&
             cat_sep(text) && json_cat_string(text, "dst_type", kind(task->dst_type)) &&
             cat(text, kCrlf) && cat(text, "}");
    }
    // The objects end without a line break so that cat_sep can put the comma directly behind them.
    // The last one gets its line break here, and an empty list gets none.
    if (ok && n > 0) ok = cat(text, kCrlf);
    return ok && cat_close_list(text) && !text->failed;
}

// This handler and those below may let a failed allocation escape as std::bad_alloc. They must
// therefore be reached through guarded, which turns it into an answer.
static pu_bool unguarded_transfer(json_request *job, const char **status) {
    return transfer_request(job, status, false);
}

static pu_bool unguarded_dn_transfer(json_request *job, const char **status) {
    return transfer_request(job, status, true);
}

static pu_bool unguarded_copy(json_request *job, const char **status) {
    return local_request(job, status, false);
}

static pu_bool unguarded_move(json_request *job, const char **status) {
    return local_request(job, status, true);
}

// The parameters are optional, since the list can be asked for without a PIN code; they only
// affect which titles are masked.
static pu_bool unguarded_transfer_status(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_bad_request();
    params p;
    if (!read_optional(job, &p, status)) return false;
    const uint32_t limit = age_limit(t, p);
    *status = pu_http_status_internal_server_error();
    pu_array tasks;
    transfer_task_array_init(&tasks);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    const bool ok = transfer_manager_get_tasks(&t->transfers, &tasks) &&
                    transfer_tool_write_transfer_status(&text, &tasks, limit, status_name_of, t);
    // The text already holds copies of what it needs, so the tasks can go before the reply is
    // written. reply_text frees the text itself.
    transfer_task_array_free(&tasks);
    return reply_text(job, &text, ok, status);
}

// Takes no parameters and gets no result from the manager, so the answer does not tell whether a
// transfer was running.
static pu_bool unguarded_cancel_transfer(json_request *job, const char **status) {
    transfer_manager_cancel(&tool_of(job)->transfers);
    return reply_empty(job, status);
}

static pu_bool unguarded_reservation_list(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_bad_request();
    params p;
    if (!read_optional(job, &p, status)) return false;
    const uint32_t limit = age_limit(t, p);
    *status = pu_http_status_internal_server_error();
    std::vector<std::string> joined;
    std::vector<move_reservation> list;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The joined servers are collected once for the whole list, so the writer needs no lookup per
    // reservation. Here a failed step skips the others and ends in status 500.
    const bool ok = transfer_tool_collect_udns(t, &joined) &&
                    move_reservation_manager_get_list(&t->reservations, &list) &&
                    transfer_tool_write_reservation_list(&text, list, joined, limit);
    return reply_text(job, &text, ok, status);
}

static pu_bool unguarded_remove_reservation(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_internal_server_error();
    if (!transfer_tool_check_busy(t, status)) return false;
    *status = pu_http_status_bad_request();
    params p;
    if (!transfer_tool_read_params(job, &p.list, status)) return false;
    std::string id;
    // Sets status itself: 400 when the id is missing or unknown, 500 when the server cannot be
    // reached. The call may wait for that server to wake.
    if (!reservation_with_server(job, p, false, status, &id)) return false;
    *status = pu_http_status_internal_server_error();
    if (!move_reservation_manager_remove(&t->reservations, id.c_str())) return false;
    return reply_empty(job, status);
}

static pu_bool unguarded_update_reservation(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_internal_server_error();
    if (!transfer_tool_check_busy(t, status)) return false;
    *status = pu_http_status_bad_request();
    params p;
    if (!transfer_tool_read_params(job, &p.list, status)) return false;
    *status = pu_http_status_bad_request();
    int64_t start = 0;
    // The start time is required for an update and is checked first, so a bad one is refused
    // before a sleeping server is woken.
    if (!transfer_tool_scan_start_time(p.get("start_time"), &start)) return false;
    std::string id;
    if (!reservation_with_server(job, p, true, status, &id)) return false;
    const uint32_t code = move_reservation_manager_update(&t->reservations, id.c_str(), start);
    // A refusal by the manager has its own status for each reason and does not fall back to a
    // general 500.
    if (code != 0) {
        *status = transfer_tool_reservation_error_status(code);
        return false;
    }
    return reply_empty(job, status);
}

static pu_bool unguarded_log_list(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_bad_request();
    params p;
    if (!read_optional(job, &p, status)) return false;
    const uint32_t limit = age_limit(t, p);
    *status = pu_http_status_internal_server_error();
    pu_array records;
    transfer_log_record_array_init(&records);
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // A box without a log database answers with 500 and not with an empty list, so a client can
    // tell the two apart.
    const bool ok = t->log != nullptr && logdb_get_list(t->log, &records) &&
                    transfer_tool_write_log_list(&text, &records, limit);
    transfer_log_record_array_free(&records);
    return reply_text(job, &text, ok, status);
}

static pu_bool unguarded_clear_log_list(json_request *job, const char **status) {
    transfer_tool *t = tool_of(job);
    *status = pu_http_status_internal_server_error();
    // Clearing an absent log is a failure too, as in the list request above.
    if (t->log == nullptr || !logdb_clear(t->log)) return false;
    return reply_empty(job, status);
}

namespace {

// A failed allocation answers 500 rather than leaving the module. A request may wait for a
// server to wake (five minutes at most): the service's stop ends that wait through the frame's
// cancellation instead of waiting it out.
pu_bool guarded(pu_bool (*handler)(json_request *, const char **), json_request *job,
                const char **status) {
    // Lives until the function returns, so a stop of the service reaches the handler at any point
    // of its run. The lambda captures nothing and gets the tool through its pointer argument.
    json_call_scope waits(job, tool_of(job), [](void *tool) {
        transfer_tool_cancel_waits(static_cast<transfer_tool *>(tool));
    });
    try {
        return handler(job, status);
    } catch (const std::bad_alloc &) {
        pu_log_ev(kTag, "out of memory while answering a request");
        *status = pu_http_status_internal_server_error();
        return false;
    }
}

}  // namespace

// This and the endpoints below add nothing but the guarded call. A new endpoint needs it too, or
// its waits would hold up a stop of the service and a failed allocation would leave the module.
pu_bool transfer_tool_api_transfer(json_request *job, const char **status) {
    return guarded(unguarded_transfer, job, status);
}

pu_bool transfer_tool_api_dn_transfer(json_request *job, const char **status) {
    return guarded(unguarded_dn_transfer, job, status);
}

pu_bool transfer_tool_api_copy(json_request *job, const char **status) {
    return guarded(unguarded_copy, job, status);
}

pu_bool transfer_tool_api_move(json_request *job, const char **status) {
    return guarded(unguarded_move, job, status);
}

pu_bool transfer_tool_api_transfer_status(json_request *job, const char **status) {
    return guarded(unguarded_transfer_status, job, status);
}

pu_bool transfer_tool_api_cancel_transfer(json_request *job, const char **status) {
    return guarded(unguarded_cancel_transfer, job, status);
}

pu_bool transfer_tool_api_reservation_list(json_request *job, const char **status) {
    return guarded(unguarded_reservation_list, job, status);
}

pu_bool transfer_tool_api_remove_reservation(json_request *job, const char **status) {
    return guarded(unguarded_remove_reservation, job, status);
}

pu_bool transfer_tool_api_update_reservation(json_request *job, const char **status) {
    return guarded(unguarded_update_reservation, job, status);
}

pu_bool transfer_tool_api_log_list(json_request *job, const char **status) {
    return guarded(unguarded_log_list, job, status);
}

pu_bool transfer_tool_api_clear_log_list(json_request *job, const char **status) {
    return guarded(unguarded_clear_log_list, job, status);
}
