// X_ScheduledRecordingExt's service component (see control/xsrs_sptv.h).
//
// One state serves the process: the initialisation count, the store, the three numbers and the
// recorder-link operations resolved at start. Every action and hook works on arrays of its own,
// so the hooks on the transport threads never share buffers with the stub's worker.
#include "control/xsrs_sptv.h"

#include <string.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "control/hdrl_entity.h"
#include "control/hdrl_record_destination.h"
#include "control/pxsrs_stub.h"
#include "control/xsrs_item.h"
#include "control/xsrs_store.h"
#include "server/app/digital_media_server.h"
#include "server/services/dmspu_upnp.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/pmsd_file_transporter.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_soap.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace {

constexpr const char *kTag = "xsrs_sptv";
constexpr const char *kCdsType = "urn:schemas-upnp-org:service:ContentDirectory:1";
// sptv_init registers this element name with the DIDL code, and reservation_of looks it up to tie
// an upload to its schedule.
constexpr const char *kReservationProperty = "xsrs:reservationID";
// Stored as the creator of a new item that names none. The list action also puts it in place of
// "2000" when a search asks for that creator.
constexpr const char *kDefaultCreator = "2220";

// The shape in which X_GetDefaultUploadDevice is called: instance, device name out, error code
// out, description out. It must match the function behind that name, as the pointer is obtained by
// a cast.
typedef pu_bool (*default_device_handler)(pupnp_dvc_service_instance *, pu_uchar_array *,
                                          const char **, pu_uchar_array *);

struct sptv_state {
    // Counts nested sptv_init calls; the first one opens the store and the matching last sptv_free
    // closes it.
    uint32_t inits = 0;
    xsrs_store *store = nullptr;
    // The highest number of schedules that may overlap at one moment, the candidate included, so 0
    // refuses every candidate.
    uint32_t max_same_time = 0;
    uint32_t bitrate = 0;
    uint32_t alert_capacity = 0;
    // The component instance passed as first argument to the four functions below. sptv_start
    // fills all five together.
    pupnp_dvc_service_instance *hdrl = nullptr;
    hdrl_entity_record_destination_array_function get_current = nullptr;
    hdrl_entity_record_destination_array_function get_configured = nullptr;
    hdrl_entity_record_destination_array_free_function free_array = nullptr;
    default_device_handler get_default_device = nullptr;
    // Stays set once the four upload hooks are in, so a second start does not add them again.
    bool hooks_added = false;
};
sptv_state g_state;

template <typename F>
pupnp_function fn(F f) {
    // The cast erases the signature so that unlike functions fit one table. A caller has to cast
    // back to the exact type before calling.
    return reinterpret_cast<pupnp_function>(f);
}

// Sets the code and returns false, so an action can refuse in a single return statement.
pu_bool fail(const char **error_code, const char *code) {
    *error_code = code;
    return false;
}

const char *failed() {
    return pupnp_soap_error_code_action_failed();
}

// The 17 columns of list and conflict answers, as the store's property names.
const char *const kListColumns[] = {
    "@id",
    "title",
    "scheduledStartDateTime",
    "scheduledDuration",
    "scheduledChannelID",
    "scheduledChannelID@broadcastingType",
    "scheduledChannelID@channelType",
    "scheduledChannelID@branchNum",
    "desiredMatchingID",
    "desiredMatchingID@type",
    "desiredQualityMode",
    "genreID",
    "genreID@type",
    "reservationCreatorID",
    "recordDestinationID",
    "pemra:startTime",
    "pemra:endTime",
};

// Arrays and a store connection that an action or hook owns and releases on every path.
class work {
public:
    work() {
        xsrs_schedule_array_init(&items);
        xsrs_schedule_array_init(&listed);
        pu_ptr_array_init(&columns);
        xsrs_sort_list_init(&sort);
    }
    // A transaction still open here was not committed, so it is rolled back before its connection
    // is freed. This is what lets the actions return early from any step without cleaning up.
    ~work() {
        if (c != nullptr) {
            if (open) xsrs_connection_rollback(c);
            xsrs_connection_free(c);
        }
        xsrs_schedule_array_free_object(&items);
        xsrs_schedule_array_free_object(&listed);
        pu_array_free(&columns);
        pu_array_free(&sort);
    }
    // A copy would share the connection and the array storage, and both destructors would release
    // them.
    work(const work &) = delete;
    work &operator=(const work &) = delete;

    // False when there is no store, the connection fails or the transaction cannot start. In the
    // last case c is set but open is not, so the destructor frees the connection without a
    // rollback.
    bool begin(int kind) {
        c = g_state.store != nullptr ? xsrs_store_connect(g_state.store) : nullptr;
        open = c != nullptr && xsrs_connection_begin(c, kind);
        return open;
    }
    bool commit() {
        // Cleared before the commit, so the destructor does not roll back afterwards, even when
        // the commit reports failure. Call this only after begin has returned true.
        open = false;
        return xsrs_connection_commit(c);
    }
    bool list_columns() {
        for (const char *name : kListColumns) {
            // The array receives the pointers, not the text. They point to literals, so the
            // destructor frees just the array's storage.
            if (!pu_array_catn(&columns, &name, 1)) return false;
        }
        return true;
    }

    // items holds what was parsed from the request, listed what the store returned. Pointers taken
    // from either end with this object.
    pu_array items;
    pu_array listed;
    pu_ptr_array columns;
    pu_array sort;
    xsrs_connection *c = nullptr;
    bool open = false;
};

void log_elements(const char *format, const char *elements) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The text comes from the request, so control characters are escaped and its length is bounded
    // before it reaches the log.
    xsrs_sptv_log_text(elements, XSRS_SPTV_LOG_TEXT_MAX, &text);
    // The count is tested because the appends may have failed and left the array empty.
    pu_log_iv(kTag, format,
              pu_array_count(&text) > 0 ? (const char *)pu_array_get_pos(&text, 0) : "");
    pu_array_free(&text);
}

// Exactly one item from Elements.
bool parse_one(const char *elements, pu_array *items) {
    if (elements == nullptr) return false;
    // The limit of 1 goes to the parser, and the count check then refuses a text that yields no
    // item at all.
    return xsrs_parse_items_at_most(elements, strlen(elements), items, 1) &&
           pu_array_count(items) == 1;
}

// The conflict rule of create and update: the stored schedules that overlap the candidate
// strictly, then the peak count over the candidate's window.
bool check_conflict(xsrs_connection *c, const xsrs_schedule *candidate) {
    // The store compares with "at most" and "at least", so moving both bounds by one second makes
    // the overlap strict. For a candidate from 100 to 200 this asks for a start up to 199 and an
    // end from 101, which leaves out schedules ending at 100 or starting at 200.
    const int64_t before_end = candidate->end_time - 1;
    const int64_t after_start = candidate->start_time + 1;
    const xsrs_condition start_le = {XSRS_CONDITION_COMPARISON, XSRS_LE,    nullptr, nullptr,
                                     "pemra:startTime",         &before_end};
    const xsrs_condition end_ge = {XSRS_CONDITION_COMPARISON, XSRS_GE,     nullptr, nullptr,
                                   "pemra:endTime",           &after_start};
    // The condition tree holds addresses of these locals, so they all have to live until the query
    // returns.
    const xsrs_condition both = {
        XSRS_CONDITION_LOGICAL, XSRS_AND, &start_le, &end_ge, nullptr, nullptr};
    pu_array listed;
    xsrs_schedule_array_init(&listed);
    uint32_t total = 0;
    // The total must equal the number of records listed, so a partial list is not judged. A failed
    // query gives false as well, and the callers then answer "830" as they do for a real conflict.
    bool ok = xsrs_connection_list_schedules(c, &both, nullptr, 0, 0, nullptr, &listed, &total,
                                             nullptr) &&
              total == pu_array_count(&listed) &&
              xsrs_sptv_conflict_accepts(&listed, candidate, g_state.max_same_time);
    xsrs_schedule_array_free_object(&listed);
    return ok;
}

void free_destinations(pu_array *destinations) {
    // An array filled by the recorder-link component goes back to that component's own free
    // function. The local one serves while that function has not been resolved.
    if (g_state.free_array != nullptr) {
        g_state.free_array(g_state.hdrl, destinations);
    } else {
        hdrl_record_destination_array_free_object(destinations);
    }
}

// "1" running out or unknown, "0" room; NULL when the value cannot be computed.
const char *media_remain_alert(xsrs_connection *c, const char *dest_id) {
    // Without a destination there is nothing to measure, so the answer is the alert value rather
    // than an error. A NULL result, by contrast, makes write_result fail the whole action.
    if (dest_id == nullptr || dest_id[0] == '\0') return "1";
    if (g_state.get_current == nullptr) return nullptr;
    pu_array destinations;
    hdrl_record_destination_array_init(&destinations);
    if (!g_state.get_current(g_state.hdrl, &destinations)) {
        free_destinations(&destinations);
        return nullptr;
    }
    const hdrl_record_destination *d = nullptr;
    for (uint32_t i = 0; i < pu_array_count(&destinations); ++i) {
        auto *e = static_cast<const hdrl_record_destination *>(pu_array_get_pos(&destinations, i));
        // An entry without an upload directory is passed over even if its id matches, and the
        // search goes on.
        if (e->upload_dir != nullptr && e->dest_id != nullptr && strcmp(e->dest_id, dest_id) == 0) {
            d = e;
            break;
        }
    }
    pu_file_system_status fs{};
    // A destination that is unknown, not present, without a root, unreadable or with no space
    // available counts as no room. d points into the array, so this has to come before the array
    // is freed.
    const bool room = d != nullptr && d->present != 0 && d->root != nullptr &&
                      pu_file_get_system_status(d->root, &fs) && fs.available != 0;
    free_destinations(&destinations);
    if (!room) return "1";
    pu_array all;
    xsrs_schedule_array_init(&all);
    const char *value = nullptr;
    // The sum covers all stored schedules, whatever their destination. As c carries the caller's
    // open transaction, a schedule just created or changed there is counted with its new duration.
    if (xsrs_connection_list_schedules(c, nullptr, nullptr, 0, 0, nullptr, &all, nullptr,
                                       nullptr)) {
        uint64_t duration = 0;
        for (uint32_t i = 0; i < pu_array_count(&all); ++i) {
            duration += xsrs_schedule_array_get(&all, i)->duration;
        }
        value = xsrs_sptv_media_remain_value(fs.available, g_state.bitrate, duration,
                                             g_state.alert_capacity);
    }
    xsrs_schedule_array_free_object(&all);
    return value;
}

// Sets the item's destination to the first destination named name (*found); false when the
// list cannot be had or memory runs out.
bool find_destination_by_name(hdrl_entity_record_destination_array_function get, const char *name,
                              xsrs_schedule *item, bool *found) {
    pu_array destinations;
    hdrl_record_destination_array_init(&destinations);
    const bool ok = get(g_state.hdrl, &destinations);
    // The loop stops at the first match. *found stays false when no name matches, which the caller
    // tells apart from a list that could not be read by the return value.
    for (uint32_t i = 0; ok && !*found && i < pu_array_count(&destinations); ++i) {
        auto *e = static_cast<const hdrl_record_destination *>(pu_array_get_pos(&destinations, i));
        if (e->name != nullptr && strcmp(e->name, name) == 0) {
            *found = true;
            // The id is copied into the item because the array is freed below. An entry without an
            // id leaves the field absent although *found is true.
            if (!xsrs_schedule_set_string(&item->record_destination_id, e->dest_id)) {
                free_destinations(&destinations);
                return false;
            }
        }
    }
    free_destinations(&destinations);
    return ok;
}

// Fills in the default upload device's destination; false only when memory runs out.
bool fill_default_destination(xsrs_schedule *item) {
    // Without the recorder-link functions the destination stays absent, and the item can still be
    // created; media_remain_alert then answers "1" for it.
    if (g_state.get_default_device == nullptr || g_state.get_current == nullptr) return true;
    pu_uchar_array name, description;
    pu_uchar_array_init(&name);
    pu_uchar_array_init(&description);
    const char *code = nullptr;
    bool ok = true;
    if (g_state.get_default_device(g_state.hdrl, &name, &code, &description) &&
        pu_array_count(&name) > 0) {
        // The name has to be NUL-terminated in its array, since the string is built up to the
        // first NUL.
        std::string device(static_cast<const char *>(pu_array_get_pos(&name, 0)));
        bool found = false;
        // The current destinations are tried first. The configured ones are asked only when the
        // current list was read and held no such name, so a device in both lists gets its current
        // id.
        if (find_destination_by_name(g_state.get_current, device.c_str(), item, &found) && !found &&
            g_state.get_configured != nullptr) {
            find_destination_by_name(g_state.get_configured, device.c_str(), item, &found);
        }
    }
    pu_array_free(&name);
    pu_array_free(&description);
    return ok;
}

// An absent attribute counts as 0. With 200 wanted, an item that leaves the attribute out is
// refused just like one that carries another number.
bool attribute_is(uint32_t value, bool present, uint32_t wanted) {
    return (present ? value : 0) == wanted;
}

// The checks a new item must pass.
bool create_item_valid(const xsrs_schedule *s) {
    auto absent_or = [](const char *v, const char *a, const char *b) {
        return v == nullptr || strcmp(v, a) == 0 || (b != nullptr && strcmp(v, b) == 0);
    };
    // A client may not choose the id: it must be absent or empty, since create assigns one. Start
    // time and a nonzero duration are required because the end time is computed from them. The
    // condition id and quality mode may be left out, but if given must be one of the listed texts,
    // and a priority flag may be present only when clear.
    return (s->id == nullptr || s->id[0] == '\0') && s->start_date_time != nullptr &&
           s->has_start_time && s->has_duration && s->duration != 0 &&
           absent_or(s->condition_id, "1", "mv1") && s->channel_id != nullptr &&
           attribute_is(s->broadcasting_type, s->has_broadcasting_type, 200) &&
           attribute_is(s->channel_type, s->has_channel_type, 999) &&
           s->desired_matching_id != nullptr &&
           absent_or(s->desired_quality_mode, "100", nullptr) &&
           (!s->has_priority_flag || !s->priority_flag);
}

pu_bool sptv_init(pupnp_dvc_service_instance *instance) {
    // Later calls just raise the count and leave the first call's settings in force. The count
    // goes up before the work is done, so the failure path below has to lower it again.
    if (g_state.inits++ > 0) return true;
    const pu_param *params =
        instance != nullptr && instance->service != nullptr ? &instance->service->params : nullptr;
    const char *db = params != nullptr ? pu_param_get_value_by_name(params, "db_path") : nullptr;
    const char *names[] = {"max_same_time_reservation", "supposed_recording_bitrate",
                           "media_remain_alert_capacity"};
    uint32_t *values[] = {&g_state.max_same_time, &g_state.bitrate, &g_state.alert_capacity};
    // Without parameters db is NULL and ok starts false. That keeps the loop below from running
    // with a NULL params.
    bool ok = db != nullptr && db[0] != '\0';
    for (size_t i = 0; ok && i < 3; ++i) {
        const char *v = pu_param_get_value_by_name(params, names[i]);
        // The scan has to account for the whole text, so an empty value or one with trailing
        // characters such as "12x" is refused.
        ok = v != nullptr && v[0] != '\0' && pu_str_scan_uint32(v, values[i]) == strlen(v);
        if (!ok) pu_log_ev(kTag, "the parameter %s is missing or not a number", names[i]);
    }
    if (ok) {
        g_state.store = xsrs_store_create(db);
        ok = g_state.store != nullptr && xsrs_store_open(g_state.store);
        if (!ok) pu_log_ev(kTag, "cannot open the schedule database %s", db);
    }
    // The namespace and element name are registered last, once the store is open; a failure here
    // closes the store again below.
    ok = ok && pav_didl_register_namespace("xsrs", XSRS_ITEM_NS) &&
         pav_didl_register_element_name(kReservationProperty, PAV_DIDL_VALUE_TYPE_STRING);
    if (!ok) {
        if (g_state.store != nullptr) {
            xsrs_store_release(g_state.store);
            xsrs_store_free(g_state.store);
            g_state.store = nullptr;
        }
        // Back to zero, so a later sptv_init tries everything again instead of taking the service
        // for ready.
        --g_state.inits;
    }
    return ok;
}

void sptv_free(pupnp_dvc_service_instance *) {
    // An extra call at zero is ignored, as lowering the unsigned count would wrap it. While other
    // users remain, the store stays open.
    if (g_state.inits == 0 || --g_state.inits > 0) return;
    if (g_state.store != nullptr) {
        xsrs_store_release(g_state.store);
        xsrs_store_free(g_state.store);
        // The upload hooks are not removed here. With the pointer cleared, work::begin returns
        // false in a hook that runs later, and the hook just logs a warning.
        g_state.store = nullptr;
    }
}

// Returns the schedule id an uploaded object carries, or NULL when there is no object, no such
// property or an empty value. The text belongs to the object and is not copied, so it must not
// outlive the event.
const char *reservation_of(const pav_didl_object *object) {
    const char *name = pav_didl_get_element_name(kReservationProperty);
    if (object == nullptr || name == nullptr) return nullptr;
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(object->properties, name, 0);
    return p != nullptr && p->value != nullptr && p->value[0] != '\0' ? p->value : nullptr;
}

// Before the body: the schedules that ended by the reserved schedule's start go.
pu_bool on_pre_upload(pmsd_file_transporter_upload_event *event, void *) {
    const char *id = event != nullptr ? reservation_of(event->object) : nullptr;
    // An upload that names no reservation is none of this service's business. The hook returns
    // true on every path, so trouble with the store is logged and not reported to the transporter.
    if (id == nullptr) return true;
    work w;
    xsrs_schedule reserved;
    xsrs_schedule_init(&reserved);
    // The lookup, the listing and the deletions share one write transaction, so either all the
    // ended schedules go or none does.
    if (!w.begin(PRDB_TRANSACTION_WRITE)) {
        pu_log_wv(kTag, "cannot open the schedule database before the upload for schedule %s", id);
        return true;
    }
    // A reservation that is gone already (an earlier upload ended it) leaves nothing to do.
    bool ok = xsrs_connection_get_schedule(w.c, id, nullptr, &reserved);
    if (!ok) {
        pu_log_dv(kTag, "no schedule %s for the upload that names it", id);
        xsrs_schedule_free(&reserved);
        return true;
    }
    // Every schedule that ended by the reserved one's start has had its recording.
    const int64_t start = reserved.start_time;
    const int64_t zero = 0;
    // The query narrows the list to schedules starting no later than the reserved one; the test on
    // end_time in the loop makes the real choice.
    const xsrs_condition start_le = {XSRS_CONDITION_COMPARISON, XSRS_LE, nullptr, nullptr,
                                     "pemra:startTime",         &start};
    const xsrs_condition end_ge = {XSRS_CONDITION_COMPARISON, XSRS_GE, nullptr, nullptr,
                                   "pemra:endTime",           &zero};
    const xsrs_condition both = {
        XSRS_CONDITION_LOGICAL, XSRS_AND, &start_le, &end_ge, nullptr, nullptr};
    ok = xsrs_connection_list_schedules(w.c, &both, nullptr, 0, 0, nullptr, &w.listed, nullptr,
                                        nullptr);
    for (uint32_t i = 0; ok && i < pu_array_count(&w.listed); ++i) {
        const xsrs_schedule *s = xsrs_schedule_array_get(&w.listed, i);
        // With a reserved start of 100, a schedule from 50 to 100 is deleted and one from 50 to
        // 101 is kept. The reserved schedule itself stays as long as it ends after it starts.
        if (s->end_time > start || s->id == nullptr) continue;
        // Deleting while looping is possible because w.listed is a separate list already read from
        // the store. The first failure ends the loop, and the transaction is then rolled back when
        // w goes out of scope.
        ok = xsrs_connection_delete_schedule(w.c, s->id);
        if (ok) pu_log_iv(kTag, "Delete reservation. ID=%s", s->id);
    }
    ok = ok && w.commit();
    if (!ok) pu_log_wv(kTag, "cannot remove the schedules that ended before schedule %s", id);
    xsrs_schedule_free(&reserved);
    return true;
}

// After the upload: a completed one ends its schedule; a failed one leaves it for a retry.
pu_bool on_post_upload(pmsd_file_transporter_upload_event *event, void *) {
    const char *id = event != nullptr ? reservation_of(event->object) : nullptr;
    if (id == nullptr) return true;
    // These two results count as completed; any other result keeps the schedule.
    if (event->result != PMSD_UPLOAD_RESULT_SIDE_FILE &&
        event->result != PMSD_UPLOAD_RESULT_CONTENT) {
        pu_log_iv(kTag, "upload for schedule %s did not complete; the schedule stays", id);
        return true;
    }
    work w;
    // The three steps run in order and stop at the first failure. Without a commit the deletion is
    // undone by w's destructor.
    if (w.begin(PRDB_TRANSACTION_WRITE) && xsrs_connection_delete_schedule(w.c, id) && w.commit()) {
        pu_log_iv(kTag, "delete record schedule ID[%s]", id);
    } else {
        pu_log_wv(kTag, "cannot delete schedule %s after its upload", id);
    }
    return true;
}

// Finds the recorder-link functions in two steps: the ContentDirectory service of the same device
// is asked for the component that offers the current-destinations interface, and that component's
// own query function then yields the four functions by name.
bool resolve_recorder_link(pupnp_dvc_service_instance *instance) {
    pupnp_dvc_service *cds = nullptr;
    if (!dmspu_upnp_get_device_service(instance->handle, instance->device, kCdsType, &cds) ||
        cds == nullptr) {
        return false;
    }
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    // component and qi are filled together. The instance belongs to the functions that qi returns
    // and has to be passed to them, not the instance this service was started with.
    if (get == nullptr ||
        !get(&cds->instance, hdrl_entity_interface_name_get_current_record_destination_array(), &qi,
             &component) ||
        qi == nullptr) {
        return false;
    }
    g_state.hdrl = component;
    g_state.get_current = reinterpret_cast<hdrl_entity_record_destination_array_function>(
        qi(hdrl_entity_interface_name_get_current_record_destination_array()));
    g_state.get_configured = reinterpret_cast<hdrl_entity_record_destination_array_function>(
        qi(hdrl_entity_interface_name_get_record_destination_array()));
    g_state.free_array = reinterpret_cast<hdrl_entity_record_destination_array_free_function>(
        qi(hdrl_entity_interface_name_record_destination_array_free_object()));
    g_state.get_default_device =
        reinterpret_cast<default_device_handler>(qi("X_GetDefaultUploadDevice"));
    // All four are required, so start fails if one is missing. Some may already be set by then,
    // which is why their users test the pointers for NULL.
    return g_state.get_current != nullptr && g_state.get_configured != nullptr &&
           g_state.free_array != nullptr && g_state.get_default_device != nullptr;
}

pu_bool sptv_start(pupnp_dvc_service_instance *instance) {
    if (instance == nullptr || !resolve_recorder_link(instance)) {
        pu_log_ev(kTag, "the recorder-link entity is not on the ContentDirectory service");
        return false;
    }
    // The link is resolved afresh on each start, but the hooks are added once for the whole
    // process.
    if (g_state.hooks_added) return true;
    // The same two handlers go to the plain and the DTCP transporter, so an upload over either one
    // updates the schedules.
    const bool ok = pmsd_file_transporter_add_pre_upload_handler(on_pre_upload, nullptr) &&
                    pmsd_file_transporter_add_post_upload_handler(on_post_upload, nullptr) &&
                    dtcp_transporter_add_pre_upload_handler(on_pre_upload, nullptr) &&
                    dtcp_transporter_add_post_upload_handler(on_post_upload, nullptr);
    if (!ok) {
        pu_log_ev(kTag, "cannot add the upload hooks");
        return false;
    }
    g_state.hooks_added = true;
    return true;
}

// Leaves the hooks and the resolved functions in place; the store is closed by sptv_free.
pu_bool sptv_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *sptv_name() {
    return "xsrs_sptv";
}

// Writes the schedule id and its alert value into result. It needs the transaction open on w.c,
// and callers run it after storing the record and before the commit, so that a failure here still
// undoes the change.
pu_bool write_result(work &w, const xsrs_schedule *record, pu_uchar_array *result,
                     const char **error_code) {
    const char *remain = media_remain_alert(w.c, record->record_destination_id);
    if (remain == nullptr || !xsrs_write_result(result, record->id, remain)) {
        return fail(error_code, failed());
    }
    return true;
}

}  // namespace

pu_bool xsrs_sptv_create_record_schedule(pupnp_dvc_service_instance *, const char *elements,
                                         pu_uchar_array *record_schedule_id, pu_uchar_array *result,
                                         uint32_t *update_id, const char **error_code,
                                         pu_uchar_array *) {
    log_elements("x_create_record_schedule elements=%s", elements);
    *error_code = nullptr;
    work w;
    // The codes follow the stage reached: "801" when Elements does not give exactly one item,
    // "802" when the item's content is refused, "830" when it conflicts, and the general failure
    // code for the store and memory.
    if (!parse_one(elements, &w.items)) return fail(error_code, "801");
    xsrs_schedule *item = xsrs_schedule_array_get(&w.items, 0);
    if (!create_item_valid(item)) return fail(error_code, "802");
    // The write transaction starts before the conflict check and lasts until the commit, so the
    // check and the insertion belong to one unit.
    if (!w.begin(PRDB_TRANSACTION_WRITE)) return fail(error_code, failed());
    // The end is always computed, replacing any end time the item came with; check_conflict and
    // the stored row both rely on it. A start of 1000 with a duration of 60 gives 1060.
    item->end_time = item->start_time + item->duration;
    item->has_end_time = true;
    // The item has no id yet, so no stored schedule is taken for the candidate itself and every
    // overlap counts.
    if (!check_conflict(w.c, item)) return fail(error_code, "830");
    uint64_t sequence = 0;
    char number[24];
    if (!xsrs_connection_next_sequence_number(w.c, &sequence)) return fail(error_code, failed());
    // The formatter returns the length, and the terminator goes there. The largest 64-bit number
    // has 20 digits, so 24 bytes are enough.
    number[pu_str_fmt_uint64(number, sequence)] = '\0';
    if (!xsrs_schedule_set_string(&item->id, number)) return fail(error_code, failed());
    // Defaults are filled in only where the client left the field out; a value it sent is stored
    // unchanged.
    if (item->record_destination_id == nullptr && !fill_default_destination(item)) {
        return fail(error_code, failed());
    }
    if (item->reservation_creator_id == nullptr &&
        !xsrs_schedule_set_string(&item->reservation_creator_id, kDefaultCreator)) {
        return fail(error_code, failed());
    }
    if (!xsrs_connection_create_schedule(w.c, item) || !write_result(w, item, result, error_code)) {
        // write_result has set a code if it was the step that failed. A failed insertion leaves
        // the NULL set at the top, and the general code is used.
        return fail(error_code, *error_code != nullptr ? *error_code : failed());
    }
    pu_array_truncate(record_schedule_id);
    // The commit comes last, after everything else that can fail, so an answer of failure before
    // it leaves no stored schedule behind.
    if (!pu_uchar_array_cats0(record_schedule_id, number) || !w.commit()) {
        return fail(error_code, failed());
    }
    *update_id = 0;
    return true;
}

pu_bool xsrs_sptv_update_record_schedule(pupnp_dvc_service_instance *, const char *elements,
                                         pu_uchar_array *result, const char **error_code,
                                         pu_uchar_array *) {
    work w;
    if (!parse_one(elements, &w.items)) return fail(error_code, "801");
    const xsrs_schedule *item = xsrs_schedule_array_get(&w.items, 0);
    // An update has to name its schedule and carry a priority flag; the duration is optional.
    if (item->id == nullptr || item->id[0] == '\0' || !item->has_priority_flag) {
        return fail(error_code, "802");
    }
    xsrs_schedule record;
    xsrs_schedule_init(&record);
    // The stored record is the base of the update, and just the duration and the priority flag are
    // taken from the request. Other fields the client sends, such as a title or a start time, have
    // no effect.
    bool ok = w.begin(PRDB_TRANSACTION_WRITE) &&
              xsrs_connection_get_schedule(w.c, item->id, nullptr, &record);
    if (!ok) {
        xsrs_schedule_free(&record);
        return fail(error_code, failed());
    }
    if (item->has_duration) {
        record.duration = item->duration;
        record.has_duration = true;
    }
    // The end is recomputed even when the duration is unchanged, so it agrees with the start and
    // duration the conflict check sees.
    record.end_time = record.start_time + record.duration;
    record.has_end_time = true;
    record.priority_flag = item->priority_flag;
    record.has_priority_flag = true;
    *error_code = nullptr;
    // The record keeps its id, so its own stored row is skipped in the count and does not conflict
    // with the new version.
    if (!check_conflict(w.c, &record)) {
        *error_code = "830";
    } else if (!xsrs_connection_replace_schedule(w.c, &record) ||
               !write_result(w, &record, result, error_code) || !w.commit()) {
        // From here on *error_code doubles as the success flag: NULL means the update went
        // through. A failed replace or commit sets no code itself, so the general one is put in.
        if (*error_code == nullptr) *error_code = failed();
    }
    xsrs_schedule_free(&record);
    return *error_code == nullptr;
}

pu_bool xsrs_sptv_delete_record_schedule(pupnp_dvc_service_instance *, const char *id,
                                         const char **error_code, pu_uchar_array *) {
    if (id == nullptr || id[0] == '\0')
        return fail(error_code, pupnp_soap_error_code_invalid_args());
    work w;
    // The deletion counts only once committed; a failure at any of the three steps gets the same
    // general code.
    if (!w.begin(PRDB_TRANSACTION_WRITE) || !xsrs_connection_delete_schedule(w.c, id) ||
        !w.commit()) {
        return fail(error_code, failed());
    }
    return true;
}

pu_bool xsrs_sptv_get_conflict_list(pupnp_dvc_service_instance *, const char *elements,
                                    pu_uchar_array *result, const char **error_code,
                                    pu_uchar_array *) {
    work w;
    if (!parse_one(elements, &w.items)) return fail(error_code, "801");
    const xsrs_schedule *item = xsrs_schedule_array_get(&w.items, 0);
    // Missing times become 0. An explicit end wins; otherwise a start of 100 and a duration of 50
    // give 150, and a start without a duration leaves the end at 0.
    const int64_t start = item->has_start_time ? item->start_time : 0;
    const int64_t end = item->has_end_time ? item->end_time
                        : item->has_start_time && item->has_duration
                            ? item->start_time + item->duration
                            : 0;
    // Unlike check_conflict, the bounds are inclusive: for a window from 100 to 150, a schedule
    // starting at 150 or ending at 100 is listed too. The number of simultaneous schedules plays
    // no part here.
    const xsrs_condition start_le = {XSRS_CONDITION_COMPARISON, XSRS_LE, nullptr, nullptr,
                                     "pemra:startTime",         &end};
    const xsrs_condition end_ge = {XSRS_CONDITION_COMPARISON, XSRS_GE, nullptr, nullptr,
                                   "pemra:endTime",           &start};
    const xsrs_condition both = {
        XSRS_CONDITION_LOGICAL, XSRS_AND, &start_le, &end_ge, nullptr, nullptr};
    // A read transaction is enough, and it is never committed; w's destructor rolls it back after
    // the answer is written.
    if (!w.list_columns() || !w.begin(PRDB_TRANSACTION_READ) ||
        !xsrs_connection_list_schedules(w.c, &both, &w.columns, 0, 0, nullptr, &w.listed, nullptr,
                                        nullptr) ||
        !xsrs_write_schedule_list(&w.listed, result)) {
        return fail(error_code, failed());
    }
    return true;
}

pu_bool xsrs_sptv_get_record_schedule_list(pupnp_dvc_service_instance *, const char *search,
                                           const char *filter, uint32_t starting_index,
                                           uint32_t requested_count, const char *sort_criteria,
                                           pu_uchar_array *result, uint32_t *number_returned,
                                           uint32_t *total_matches, uint32_t *update_id,
                                           const char **error_code, pu_uchar_array *) {
    // The list action always answers with the fixed columns of kListColumns, so no filter other
    // than "*" is accepted.
    if (filter == nullptr || strcmp(filter, "*") != 0) return fail(error_code, "802");
    work w;
    if (!w.begin(PRDB_TRANSACTION_READ)) return fail(error_code, failed());
    // condition.value points into this string, so it is declared outside the block that fills it
    // and must not change before the query has run.
    std::string value;
    xsrs_condition condition = {
        XSRS_CONDITION_COMPARISON, XSRS_EQ, nullptr, nullptr, nullptr, nullptr};
    const xsrs_condition *where = nullptr;
    bool by_id = false;
    if (search != nullptr && search[0] != '\0' && strcmp(search, "*") != 0) {
        // Only the start of the criterion and its first quoted text are looked at. From @id = "12"
        // the search takes property @id and value 12; what stands between them is not checked.
        const bool creator = strncmp(search, "reservationCreatorID", 20) == 0;
        by_id = !creator && strncmp(search, "@id", 3) == 0;
        const char *open = strchr(search, '"');
        const char *close = open != nullptr ? strchr(open + 1, '"') : nullptr;
        // A criterion without its quoted value has no meaning: it is refused like any other.
        if ((!creator && !by_id) || close == nullptr) return fail(error_code, "801");
        value.assign(open + 1, static_cast<size_t>(close - open - 1));
        if (creator) {
            // "2000" is the one creator a client may ask for, and it is turned into the value that
            // create stores by default.
            if (value != "2000") return fail(error_code, "801");
            value = kDefaultCreator;
        }
        condition.property = creator ? "reservationCreatorID" : "@id";
        condition.value = value.c_str();
        where = &condition;
    }
    // Sorting uses the numeric start time, not the scheduledStartDateTime text the client names.
    // Ascending is the default, so the empty branch below has nothing to change.
    xsrs_sort_key key = {"pemra:startTime", false};
    if (sort_criteria == nullptr || sort_criteria[0] == '\0' ||
        strcmp(sort_criteria, "+scheduledStartDateTime") == 0) {
    } else if (strcmp(sort_criteria, "-scheduledStartDateTime") == 0) {
        key.descending = true;
    } else {
        return fail(error_code, "809");
    }
    uint32_t total = 0;
    if (!pu_array_catn(&w.sort, &key, 1) || !w.list_columns() ||
        !xsrs_connection_list_schedules(w.c, where, &w.columns, starting_index, requested_count,
                                        &w.sort, &w.listed, &total, nullptr)) {
        return fail(error_code, failed());
    }
    // Asking for one id and finding nothing is an error, while an empty result for the other
    // searches is a normal, empty list.
    if (by_id && pu_array_count(&w.listed) == 0) return fail(error_code, "804");
    if (!xsrs_write_schedule_list(&w.listed, result)) return fail(error_code, failed());
    *total_matches = total;
    *number_returned = pu_array_count(&w.listed);
    *update_id = 0;
    return true;
}

pu_bool xsrs_sptv_conflict_accepts(const pu_array *overlapping, const xsrs_schedule *candidate,
                                   uint32_t max_same_time) {
    // An empty id counts as none. Otherwise the candidate's own stored row is left out, so that an
    // update does not count it twice.
    const char *own =
        candidate->id != nullptr && candidate->id[0] != '\0' ? candidate->id : nullptr;
    const int64_t from = candidate->start_time;
    const int64_t to = candidate->end_time;
    // Moments inside the candidate's window: +1 at a start, -1 at an end; an end sorts before
    // a start at the same second, so schedules that only touch never count together.
    std::vector<std::pair<int64_t, int>> events;
    for (uint32_t i = 0; i < pu_array_count(overlapping); ++i) {
        const xsrs_schedule *s = xsrs_schedule_array_get(overlapping, i);
        if (own != nullptr && s->id != nullptr && strcmp(s->id, own) == 0) continue;
        // Each schedule is cut to the candidate's window, as overlaps outside it do not matter.
        // For a window of 100 to 200, one from 50 to 300 becomes 100 to 200, and one from 50 to
        // 100 shrinks to nothing and is skipped.
        const int64_t a = std::max(s->start_time, from);
        const int64_t b = std::min(s->end_time, to);
        if (a >= b) continue;
        events.emplace_back(a, 1);
        events.emplace_back(b, -1);
    }
    std::sort(events.begin(), events.end());
    // Take a candidate from 100 to 200 with others at 100 to 150 and 150 to 200: the count runs 2,
    // 1, 2, 1 and peaks at 2. If the first one lasted to 160, both would run at 150 and the peak
    // would be 3, which a limit of 2 refuses. The count cannot fall below 1, since each start
    // sorts before its own end.
    uint64_t now = 1;  // the candidate
    uint64_t peak = 1;
    for (const auto &e : events) {
        now = e.second > 0 ? now + 1 : now - 1;
        peak = std::max(peak, now);
    }
    return peak <= max_same_time;
}

const char *xsrs_sptv_media_remain_value(uint64_t available_bytes, uint32_t bitrate,
                                         uint64_t total_duration, uint32_t capacity_mb) {
    const uint64_t per_second = bitrate / 8192u;
    const uint64_t free_mb = available_bytes >> 20;
    // The needed room saturates instead of wrapping: any overflow means no room.
    if (per_second != 0 && total_duration > UINT64_MAX / per_second) return "1";
    const uint64_t needed = per_second * total_duration;
    // Exactly filling the space already raises the alert, and it also keeps the subtraction below
    // from wrapping.
    if (needed >= free_mb) return "1";
    const uint64_t remaining = free_mb - needed;
    // The threshold itself is still room: with 100 free and 60 needed, 40 remain, so a capacity of
    // 40 gives "0" and 41 gives "1".
    return capacity_mb > remaining ? "1" : "0";
}

void xsrs_sptv_log_text(const char *text, size_t max, pu_uchar_array *out) {
    static const char kHex[] = "0123456789abcdef";
    pu_array_truncate(out);
    // max bounds the bytes read, not the bytes written. An escape takes four, so the output can
    // reach four times max plus the NUL.
    const size_t n = text != nullptr ? strnlen(text, max) : 0;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(text[i]);
        // A line feed becomes the four characters \x0a, so the text stays on one log line. Bytes
        // from 0x80 up are copied as they are, and the cut at max may fall inside a multi-byte
        // character.
        if (ch < 0x20 || ch == 0x7f) {
            const char esc[4] = {'\\', 'x', kHex[ch >> 4], kHex[ch & 15]};
            pu_array_catn(out, esc, 4);
        } else {
            pu_array_catn(out, &ch, 1);
        }
    }
    const char nul = '\0';
    // The NUL is an element of the array, so for an empty or NULL text the array still holds one
    // byte and can be read as a C string.
    pu_array_catn(out, &nul, 1);
}

// Maps an interface or action name to its function, or NULL when the name is unknown. The caller
// must cast the result back to the signature that belongs to that name.
pupnp_function xsrs_sptv_query_interface(const char *name) {
    // An entry has either a name function or a literal text. The standard component names come
    // from functions, so they are fetched during the lookup rather than stored in the table.
    struct entry {
        const char *(*name)(void);
        const char *text;
        pupnp_function function;
    };
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init, nullptr, fn(sptv_init)},
        {pupnp_dvc_service_component_interface_name_free, nullptr, fn(sptv_free)},
        {pupnp_dvc_service_component_interface_name_start, nullptr, fn(sptv_start)},
        {pupnp_dvc_service_component_interface_name_stop, nullptr, fn(sptv_stop)},
        {pupnp_dvc_service_component_interface_name_get_component_name, nullptr, fn(sptv_name)},
        {nullptr, "X_CreateRecordSchedule", fn(xsrs_sptv_create_record_schedule)},
        {nullptr, "X_GetConflictList", fn(xsrs_sptv_get_conflict_list)},
        {nullptr, "X_DeleteRecordSchedule", fn(xsrs_sptv_delete_record_schedule)},
        {nullptr, "X_GetRecordScheduleList", fn(xsrs_sptv_get_record_schedule_list)},
        {nullptr, "X_UpdateRecordSchedule", fn(xsrs_sptv_update_record_schedule)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name != nullptr ? e.name() : e.text) == 0) return e.function;
    }
    return nullptr;
}

pu_bool xsrs_sptv_register_service(digital_media_server *server) {
    // Static, so the address handed to the registration stays valid after this function returns.
    static const pupnp_dvc_service_interface service = {
        XSRS_SPTV_SERVICE_ID, pupnp_dvc_service_adapter_get_query_interface()};
    pupnp *device = dms_get_device(server);
    // The service has to be registered before components can be set on it. The calls stop at the
    // first failure, and nothing registered up to then is taken back.
    const bool ok = pupnp_dvc_register_service(device, &service) &&
                    pupnp_dvc_service_adapter_set_component(device, XSRS_SPTV_SERVICE_ID,
                                                            xsrs_sptv_query_interface) &&
                    pupnp_dvc_service_adapter_set_component(device, XSRS_SPTV_SERVICE_ID,
                                                            pxsrs_stub_get_query_interface());
    if (!ok) pu_log_ev(kTag, "cannot register %s", XSRS_SPTV_SERVICE_ID);
    return ok;
}
