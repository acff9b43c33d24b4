// Eventing of the ContentDirectory entity (SystemUpdateID, ContainerUpdateIDs, LastChange)
// and its read-only capability actions.
#include <string.h>

#include <string>

#include "server/cds/cds_entity.h"
#include "server/cds/cds_entity_private.h"
#include "upnp/pupnp_dvc_evtmgr.h"
#include "upnp/pupnp_gena.h"
#include "util/net/pu_netif.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

// Collects database changes and turns them into the ContentDirectory's event properties, and
// answers its capability and token queries. cds_db_listener stores changes in g_cds under
// event_lock and then notifies the event manager; cds_append_event_message later writes the stored
// changes out and empties the lists. cds_append_initial_event_message instead reads the current id
// from the database and leaves the stored changes in place. Most actions go through
// with_read_connection, which gives each call its own connection and read transaction; the sort
// capabilities and the feature list need no database.
constexpr const char *kTag = "pmsd_cds_entity";
// The UPnP code for "Action Failed", used where no connection error is at hand to translate.
const char *kFailed = "501";
// Changed containers kept for the next ContainerUpdateIDs event.
constexpr uint32_t kMaxPendingContainers = 4096;

// Shared by the LastChange document and the feature list. The xsi prefix declared here is needed
// by the schemaLocation attribute that both append next.
constexpr const char *kSchemaLines =
    "  xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
    "  xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"\n";

// The largest value, 4294967295, has 10 digits, so 12 bytes hold it and its NUL. The formatter's
// return value is the text length and so the place of the NUL.
bool add_number(pu_uchar_array *set, const char *name, uint32_t value) {
    char text[12];
    text[pu_str_fmt_uint32(text, value)] = '\0';
    return pupnp_gena_add_property(set, name, text);
}

bool cat_number_attribute(pu_uchar_array *buffer, const char *name, uint32_t value) {
    char text[12];
    text[pu_str_fmt_uint32(text, value)] = '\0';
    return pu_xml_attribute_cat(buffer, name, text);
}

// One LastChange line; false for a kind that names no change.
bool cat_change(pu_uchar_array *buffer, const pcdsrdb_event *event, bool *known) {
    const char *element = nullptr;
    switch (event->kind) {
        case PCDSRDB_EVENT_OBJECT_ADDED:
            element = "objAdd";
            break;
        case PCDSRDB_EVENT_OBJECT_MODIFIED:
            element = "objMod";
            break;
        case PCDSRDB_EVENT_OBJECT_DELETED:
            element = "objDel";
            break;
        // An unknown kind is reported through known, with nothing written. The return value stands
        // for buffer failures only, so the caller can pass over the event and go on.
        default:
            *known = false;
            return true;
    }
    *known = true;
    // Every attribute has to be appended before the closing text at the end, because the element
    // is left open until then.
    bool ok = pu_uchar_array_cats(buffer, "  ") && pu_xml_element_start(buffer, element, false) &&
              cat_number_attribute(buffer, "updateID", event->update_id) &&
              pu_xml_attribute_cat(buffer, "objID", event->object_id) &&
              pu_xml_attribute_cat(buffer, "stUpdate", "0");
    // Only an addition carries its parent and class, so parent_id and class_name are not read for
    // the other kinds.
    if (event->kind == PCDSRDB_EVENT_OBJECT_ADDED) {
        ok = ok && pu_xml_attribute_cat(buffer, "objParentID", event->parent_id) &&
             pu_xml_attribute_cat(buffer, "objClass", event->class_name);
    }
    return ok && pu_uchar_array_cats(buffer, " />\n");
}

// Runs operation in a read transaction on a connection made for this call, so actions do not share
// entity_connection or wait for its lock. error_code is set on every failing path and left alone
// on success.
template <typename F>
bool with_read_connection(const char **error_code, F operation) {
    pcdsrdb *db = g_cds.db;
    pcdsrdb_connection *c = db != nullptr ? pcdsrdb_create_connection(db) : nullptr;
    if (c == nullptr) {
        *error_code = kFailed;
        return false;
    }
    bool ok = false;
    if (!pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
        *error_code = kFailed;
    } else {
        ok = operation(db, c);
        // Translated while the connection is still open and in its transaction, since the error is
        // read from it.
        if (!ok) *error_code = cds_connection_error_to_upnp(db, c);
        // Ends the transaction after success as well as failure; a read has nothing to commit. A
        // begin that failed skips this and goes straight to freeing the connection.
        pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    return ok;
}

// Removes a NUL the back end may have ended the text with and ends it with one.
bool terminate(pu_uchar_array *text) {
    // Text that already ends in one or more NULs comes out with exactly one: "abc" with two NULs
    // shrinks from 5 bytes to 3 and then grows to 4. Empty text becomes a single NUL.
    while (text->used > 0 && static_cast<const char *>(text->data)[text->used - 1] == '\0') {
        pu_uchar_array_remove0(text);
    }
    return pu_uchar_array_cat0(text);
}

}  // namespace

// Replaces what buffer held and leaves the text without a NUL, so callers append one before using
// it as a string. The events are only read; emptying the list is left to the caller. With no
// events the result is still a complete document, with an empty StateEvent.
pu_bool cds_make_last_change(pu_uchar_array *buffer, const pu_array *events) {
    pu_array_truncate(buffer);
    bool ok = pu_uchar_array_cats(buffer, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") &&
              pu_uchar_array_cats(buffer, "<StateEvent\n") &&
              pu_uchar_array_cats(buffer, "  xmlns=\"urn:schemas-upnp-org:av:cds-event\"\n") &&
              pu_uchar_array_cats(buffer, kSchemaLines) &&
              pu_uchar_array_cats(buffer,
                                  "  xsi:schemaLocation=\"urn:schemas-upnp-org:av:cds-event "
                                  "http://www.upnp.org/schemas/av/cds-events.xsd\">\n");
    const uint32_t n = pu_array_count(events);
    for (uint32_t i = 0; ok && i < n; ++i) {
        const auto *event = static_cast<const pcdsrdb_event *>(pu_array_get_pos(events, i));
        bool known = true;
        ok = cat_change(buffer, event, &known);
        // A kind this server does not know is left out; it must not hold back the others.
        if (ok && !known) {
            pu_log_wv(kTag, "unknown change kind %d of %s skipped", static_cast<int>(event->kind),
                      event->object_id != nullptr ? event->object_id : "");
        }
    }
    return ok && pu_uchar_array_cats(buffer, "</StateEvent>\n");
}

// Folds one database update into the pending lists. The two container lists are parallel: position
// i in one belongs to position i in the other, so each insertion or removal must be done on both.
pu_bool cds_db_listener(pcdsrdb *, pcdsrdb_connection *, const pcdsrdb_update_info *info,
                        void *user) {
    if (!pu_mutex_lock(&g_cds.event_lock)) return false;
    g_cds.last_system_update_id = info->system_update_id;
    bool ok = true;
    const uint32_t n = pu_array_count(&info->container_ids.list);
    // Stops at the shorter of the two lists, so an id without an update id is never stored.
    for (uint32_t i = 0; ok && i < n && i < pu_array_count(&info->container_update_ids); ++i) {
        const char *id = pu_str_array_get_pos(&info->container_ids, i);
        const uint32_t update_id =
            *static_cast<const uint32_t *>(pu_array_get_pos(&info->container_update_ids, i));
        // A container that changes again moves to the end with its new number: pending A,B with
        // 5,6 and an update of A to 7 becomes B,A with 6,7. This keeps ids unique and position 0
        // the oldest.
        const uint32_t at = pu_str_array_find(&g_cds.pending_container_ids, id);
        if (at < pu_array_count(&g_cds.pending_container_ids.list)) {
            pu_str_array_remove(&g_cds.pending_container_ids, at);
            pu_array_remove(&g_cds.pending_container_update_ids, at);
        }
        // Bounded while no event drains the list (the stack's task has not run): the oldest
        // pair goes; SystemUpdateID still tells a client that something changed.
        if (pu_array_count(&g_cds.pending_container_ids.list) >= kMaxPendingContainers) {
            pu_str_array_remove(&g_cds.pending_container_ids, 0);
            pu_array_remove(&g_cds.pending_container_update_ids, 0);
        }
        ok = pu_str_array_cato(&g_cds.pending_container_ids, id);
        if (ok && !pu_array_catn(&g_cds.pending_container_update_ids, &update_id, 1)) {
            // Takes the id back out when its number could not be stored; otherwise the lists would
            // differ in length and later pairs would be mismatched.
            pu_str_array_remove_end(&g_cds.pending_container_ids);
            ok = false;
        }
    }
    ok = ok && pcdsrdb_event_array_cat(&g_cds.pending_events, &info->events);
    // Released before notifying, because cds_append_event_message takes the same lock to build the
    // event.
    pu_mutex_unlock(&g_cds.event_lock);
    if (!ok) return false;
    auto *instance = static_cast<pupnp_dvc_service_instance *>(user);
    // Without an instance or handle nobody is notified, but the changes stay pending for a later
    // event and the update still counts as handled.
    if (instance != nullptr && instance->handle != nullptr) {
        pupnp_dvc_service_evtmgr_notify_state_variable_changed(instance);
    }
    return true;
}

pu_bool cds_append_event_message(pupnp_dvc_service_instance *, pu_uchar_array *property_set) {
    if (!pu_mutex_lock(&g_cds.event_lock)) return false;
    bool ok = add_number(property_set, "SystemUpdateID", g_cds.last_system_update_id);
    // SystemUpdateID goes out even when no container is pending; ContainerUpdateIDs only
    // with the pairs that changed.
    const uint32_t pending = pu_array_count(&g_cds.pending_container_ids.list);
    // Ids and numbers alternate in one CSV value: containers 5 and 9 at updates 41 and 42 give
    // 5,41,9,42. With this property switched off the pairs stay in the lists, which
    // kMaxPendingContainers keeps bounded.
    if (ok && g_cds.container_update_ids_evented && pending > 0) {
        pu_uchar_array csv;
        pu_uchar_array_init(&csv);
        for (uint32_t i = 0; ok && i < pending; ++i) {
            char number[12];
            number[pu_str_fmt_uint32(number, *static_cast<const uint32_t *>(pu_array_get_pos(
                                                 &g_cds.pending_container_update_ids, i)))] = '\0';
            ok = pu_csv_cat(&csv, pu_str_array_get_pos(&g_cds.pending_container_ids, i)) &&
                 pu_csv_cat(&csv, number);
        }
        ok = ok && pu_csv_end(&csv) && pu_uchar_array_cat0(&csv) &&
             pupnp_gena_add_property(property_set, "ContainerUpdateIDs", pu_uchar_array_str(&csv));
        pu_array_free(&csv);
        // The pairs are dropped only once the property is in the set; a failure while building it
        // leaves them for the next event.
        if (ok) {
            pu_str_array_truncate(&g_cds.pending_container_ids);
            pu_array_truncate(&g_cds.pending_container_update_ids);
        }
    }
    // Unlike ContainerUpdateIDs, this property is added even when nothing is pending, as a
    // document without changes.
    if (ok && g_cds.last_change_evented) {
        pu_uchar_array doc;
        pu_uchar_array_init(&doc);
        ok = cds_make_last_change(&doc, &g_cds.pending_events) && pu_uchar_array_cat0(&doc) &&
             pupnp_gena_add_property(property_set, "LastChange", pu_uchar_array_str(&doc));
        pu_array_free(&doc);
    }
    // Emptied even when LastChange is not evented, because the listener appends events regardless
    // of that setting and the list would otherwise keep growing.
    if (ok) pcdsrdb_event_array_truncate_object(&g_cds.pending_events);
    pu_mutex_unlock(&g_cds.event_lock);
    return ok;
}

// Describes the present state to a new subscriber. The id comes from the database, as
// last_system_update_id holds a value only after the listener has run. Without a connection or a
// transaction the call fails and adds nothing.
pu_bool cds_append_initial_event_message(pupnp_dvc_service_instance *,
                                         pu_uchar_array *property_set) {
    uint32_t id = 0;
    bool ok = false;
    pu_mutex_lock(&g_cds.entity_connection_lock);
    pcdsrdb_connection *c = g_cds.entity_connection;
    if (c != nullptr && pcdsrdb_begin_with_flags(g_cds.db, c, PCDSRDB_READ)) {
        ok = pcdsrdb_get_system_update_id(g_cds.db, c, &id);
        pcdsrdb_rollback(g_cds.db, c);
    }
    // Given up before event_lock is taken further down, so this function never holds both locks at
    // once.
    pu_mutex_unlock(&g_cds.entity_connection_lock);
    ok = ok && add_number(property_set, "SystemUpdateID", id);
    if (ok && g_cds.container_update_ids_evented) {
        // Sent empty; the pending pairs are neither read nor removed and go out with the next
        // ordinary event.
        ok = pupnp_gena_add_property(property_set, "ContainerUpdateIDs", "");
    }
    if (ok && g_cds.last_change_evented) {
        pu_uchar_array doc;
        pu_uchar_array_init(&doc);
        pu_mutex_lock(&g_cds.event_lock);
        // Pending events are copied into the document but not removed, so that the next ordinary
        // event still delivers them to the existing subscribers.
        ok = cds_make_last_change(&doc, &g_cds.pending_events) && pu_uchar_array_cat0(&doc);
        pu_mutex_unlock(&g_cds.event_lock);
        ok = ok && pupnp_gena_add_property(property_set, "LastChange", pu_uchar_array_str(&doc));
        pu_array_free(&doc);
    }
    return ok;
}

pu_bool action_get_system_update_id(pupnp_dvc_service_instance *, const cds_request *, uint32_t *id,
                                    const char **error_code, pu_uchar_array *) {
    return with_read_connection(error_code, [id](pcdsrdb *db, pcdsrdb_connection *c) {
        return pcdsrdb_get_system_update_id(db, c, id);
    });
}

pu_bool action_get_search_capabilities(pupnp_dvc_service_instance *, const cds_request *,
                                       pu_uchar_array *search_caps, const char **error_code,
                                       pu_uchar_array *) {
    pu_array_truncate(search_caps);
    const bool ok = with_read_connection(error_code, [search_caps](pcdsrdb *db,
                                                                   pcdsrdb_connection *c) {
        // The NUL is needed because the text is read back as a C string below.
        return pcdsrdb_get_search_capabilities(db, c, cds_internal_metadata_ids(), search_caps) &&
               terminate(search_caps);
    });
    if (!ok) return false;
    // What the back end lists is cut to the ids clients may see.
    pu_str_array caps;
    pu_str_array_init(&caps);
    // A copy, because search_caps is rewritten from the filtered list. Empty text is not split; it
    // leaves caps empty and gives an empty answer.
    const std::string text = pu_uchar_array_str(search_caps);
    bool cut = text.empty() || pu_csv_split(text.c_str(), &caps);
    if (cut) cds_remove_internal_ids(&caps);
    cut = cut && pu_csv_make(&caps, search_caps) && pu_uchar_array_cat0(search_caps);
    pu_str_array_free(&caps);
    if (!cut) *error_code = kFailed;
    return cut;
}

pu_bool action_get_service_reset_token(pupnp_dvc_service_instance *, const cds_request *,
                                       pu_uchar_array *reset_token, const char **error_code,
                                       pu_uchar_array *) {
    pu_array_truncate(reset_token);
    return with_read_connection(error_code, [reset_token](pcdsrdb *db, pcdsrdb_connection *c) {
        return pcdsrdb_get_reset_token(db, c, reset_token) && terminate(reset_token);
    });
}

pu_bool action_get_sort_capabilities(pupnp_dvc_service_instance *instance,
                                     const cds_request *request, pu_uchar_array *sort_caps,
                                     const char **error_code, pu_uchar_array *) {
    pu_array interfaces;
    if (!cds_get_interfaces(instance, &interfaces)) {
        // Freed on the failing path too, so cds_get_interfaces has to leave the array in a state
        // that can be freed even when it returns false.
        pu_array_free(&interfaces);
        *error_code = kFailed;
        return false;
    }
    const bool local = cds_is_local_request(request, &interfaces);
    pu_array_free(&interfaces);
    // Requests from the device itself get the full list, others the usable one. Both are ready in
    // g_cds, so no connection is opened.
    const pu_str_array *list = local ? &g_cds.full_sort_caps : &g_cds.usable_sort_caps;
    if (!pu_csv_make(list, sort_caps) || !pu_uchar_array_cat0(sort_caps)) {
        *error_code = kFailed;
        return false;
    }
    return true;
}

// The answer is a fixed document that lists no features. Its NUL is appended here, as the result
// goes straight to the caller.
pu_bool action_get_feature_list(pupnp_dvc_service_instance *, const cds_request *,
                                pu_uchar_array *feature_list, const char **error_code,
                                pu_uchar_array *) {
    pu_array_truncate(feature_list);
    const bool ok =
        pu_uchar_array_cats(feature_list, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") &&
        pu_uchar_array_cats(feature_list, "<Features\n") &&
        pu_uchar_array_cats(feature_list, "  xmlns=\"urn:schemas-upnp-org:av:avs\"\n") &&
        pu_uchar_array_cats(feature_list, kSchemaLines) &&
        pu_uchar_array_cats(feature_list,
                            "  xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs "
                            "http://www.upnp.org/schemas/av/avs.xsd\">\n") &&
        pu_uchar_array_cats(feature_list, "</Features>\n") && pu_uchar_array_cat0(feature_list);
    if (!ok) *error_code = kFailed;
    return ok;
}
