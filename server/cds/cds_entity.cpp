// The ContentDirectory entity's state, life cycle, query interface, hand-outs, request
// classification and the module functions through which the media server fills it.
#include "server/cds/cds_entity.h"

#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/cds/cds_entity_private.h"
#include "transport/pmsd_mt_http.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_http_server.h"
#include "upnp/pupnp_soap.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_netif.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

// Holds the one shared state of the ContentDirectory service and runs its life cycle. The first
// init resets this state, reads the service parameters and sets up the component manager; the
// setters at the end then lend it the database and its other helpers; start opens a connection,
// finds the ConnectionManager hook and builds the sort lists. Other modules and the SOAP layer
// reach the functions by name through pmsd_cds_entity. Calls need the order init, setters, start,
// stop, free, because the first init and the last free both wipe what the setters stored. Each
// mutex in the state guards one part of it, such as the shared database connection or the handler
// list.
cds_entity_state g_cds;

namespace {

constexpr const char *kTag = "pmsd_cds_entity";
// Bytes set aside for the source_protocol_info text when the state is created.
constexpr uint32_t kSourceProtocolInfoReserve = 18432;
// Used when the service parameters do not name maximum_simultaneous_thread.
constexpr uint32_t kDefaultThreadLimit = 3;
constexpr const char *kCmsType = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The internal ids in their fixed order, built once.
std::string make_internal_ids() {
    // The result is one comma-separated list, the form that pu_csv_split takes apart again in
    // cds_remove_internal_ids. It also serves as the default mask of the component manager and as
    // the ids to leave out when the database is asked for its sort capabilities.
    std::string out;
    // Puts the comma before an entry, not after it, so the list has neither a leading nor a
    // trailing empty entry.
    auto add = [&out](const std::string &entry) {
        if (!out.empty()) out += ",";
        out += entry;
    };
    // Each attribute goes in under three spellings, because a client may name it bare or on an
    // object element. "pemra:file" gives "@pemra:file,item@pemra:file,container@pemra:file".
    for (const char *a : {"pemra:file", "pemra:originalID", "pemra:originalParentID",
                          "pemra:originalRefID", "pemra:sortOrder", "pemra:timestamp",
                          "pemra:timestamp2", "pemra:playlist", "pemra:persistence"}) {
        add(std::string("@") + a);
        add(std::string("item@") + a);
        add(std::string("container@") + a);
    }
    // These entries are complete ids already and go in unchanged. An attribute on a property has
    // to be listed for each property that carries it: the "@pemra:file" above does not stand for
    // "res@pemra:file".
    for (const char *e :
         {"res@pemra:populator", "upnp:albumArtURI@pemra:populator", "res@pemra:file",
          "res@pemra:transporter", "res@pemra:timestamp", "upnp:albumArtURI@pemra:file",
          "upnp:albumArtURI@pemra:transporter", "upnp:albumArtURI@pemra:timestamp",
          "upnp:icon@pemra:file", "upnp:icon@pemra:transporter", "@pemra:persistAcrossCrawls"}) {
        add(e);
    }
    // Here just the persistence attribute is internal, not the property: "dc:title" adds
    // "dc:title@pemra:persistAcrossCrawls", and "dc:title" itself stays open to clients.
    for (const char *e :
         {"dc:title", "res", "dc:contributor", "dc:creator", "dc:date", "dc:description",
          "dc:language", "dc:publisher", "dc:relation", "dc:rights", "desc"}) {
        add(std::string(e) + "@pemra:persistAcrossCrawls");
    }
    for (const char *e :
         {"desc@pemra:noNeedToEscape", "dlna:containerType@pemra:persistAcrossCrawls",
          "dlna:takeOut@pemra:persistAcrossCrawls", "pemra:IP", "pemra:UDN", "pemra:IDPrefix",
          "pemra:playCount", "pemra:objectCreateTime", "pemra:lastPlayTime",
          "pemra:upperTransferableTag", "pemra:upperTransferableTag@pemra:persistAcrossCrawls",
          "pemra:info", "pemra:CFID", "pemra:CFID@pemra:persistAcrossCrawls"}) {
        add(e);
    }
    // Same suffix as for the group before. A property that gains a persistence mark has to be
    // added to one of these lists, or its mark is no longer filtered out.
    for (const char *e : {"upnp:actor",
                          "upnp:album",
                          "upnp:albumArtURI",
                          "upnp:artist",
                          "upnp:artistDiscographyURI",
                          "upnp:author",
                          "upnp:channelName",
                          "upnp:channelNr",
                          "arib:caProgramInfo",
                          "arib:captionInfo",
                          "arib:copyControlInfo",
                          "arib:dataProgramInfo",
                          "arib:longDescription",
                          "arib:multiESInfo",
                          "arib:multiViewInfo",
                          "arib:objectType",
                          "arib:videoComponentType",
                          "arib:audioComponentType",
                          "upnp:createClass",
                          "upnp:director",
                          "upnp:DVDRegionCode",
                          "upnp:genre",
                          "upnp:icon",
                          "upnp:longDescription",
                          "upnp:lyricsURI",
                          "upnp:originalTrackNumber",
                          "upnp:playlist",
                          "upnp:producer",
                          "upnp:radioBand",
                          "upnp:radioCallSign",
                          "upnp:radioStationID",
                          "upnp:rating",
                          "upnp:region",
                          "upnp:scheduledEndTime",
                          "upnp:scheduledStartTime",
                          "upnp:searchClass",
                          "upnp:storageFree",
                          "upnp:storageMaxPartition",
                          "upnp:storageMedium",
                          "upnp:storageTotal",
                          "upnp:storageUsed",
                          "upnp:toc",
                          "upnp:userAnnotation",
                          "upnp:writeStatus"}) {
        add(std::string(e) + "@pemra:persistAcrossCrawls");
    }
    return out;
}

// Takes the address of the pointer so that it can be cleared along with the memory. Optional
// parameters that were absent arrive here as NULL.
void free_text(char **text) {
    pu_alloc_free(*text);
    *text = nullptr;
}

// Copies a parameter of the service; absent ones leave *out NULL and succeed unless required.
bool copy_param(const pu_param *params, const char *name, bool required, char **out) {
    // NULL params count as "parameter absent". A required parameter therefore fails on them, and
    // since read_params asks for the required ones first, its later lookups run with params that
    // are not NULL.
    const char *value = params == nullptr ? nullptr : pu_param_get_value_by_name(params, name);
    if (value == nullptr) {
        if (required) pu_log_ev(kTag, "the ContentDirectory parameter %s is missing", name);
        return !required;
    }
    // The copy belongs to g_cds and is freed in release_state. A failed copy is reported as false
    // even for an optional parameter.
    return pu_str_clone(value, out);
}

// Serves the last free as well as a create_state that stopped halfway, so it goes through all
// owned members whatever was reached. The component manager is not handled here and has to be
// freed before this call.
void release_state() {
    for (char **text : {&g_cds.sync_dir_list_path, &g_cds.sync_mime_type_list_path,
                        &g_cds.ignore_pattern_list_path, &g_cds.category_ignore_pattern_list_path,
                        &g_cds.thumbnailer_path, &g_cds.initial_sync_dir_list_path,
                        &g_cds.created_protocol_info_path, &g_cds.make_result_max_didl_bytes,
                        &g_cds.zero_total_matches_threshold_db_bytes}) {
        free_text(text);
    }
    pu_array_free(&g_cds.source_protocol_info);
    pu_str_array_free(&g_cds.created_protocol_info);
    pu_str_array_free(&g_cds.pending_container_ids);
    pu_array_free(&g_cds.pending_container_update_ids);
    pcdsrdb_event_array_free_object(&g_cds.pending_events);
    pu_str_array_free(&g_cds.usable_sort_caps);
    pu_str_array_free(&g_cds.full_sort_caps);
    pu_str_array_free(&g_cds.upload_profiles);
    pu_array_free(&g_cds.connection_parameter_handlers);
    pu_mutex_free(&g_cds.event_lock);
    pu_mutex_free(&g_cds.protocol_info_lock);
    pu_mutex_free(&g_cds.upload_profile_lock);
    pu_mutex_free(&g_cds.entity_connection_lock);
    pu_mutex_free(&g_cds.handler_lock);
    // The reset also sets the reference count to zero and drops the pointers lent by the setters.
    // Those are not freed, as their owners keep them; after the next init they have to be set
    // again.
    g_cds = cds_entity_state{};
}

// Initialises the arrays before the first step that can fail, so that release_state can run on
// them at any point of failure. Because the whole state is overwritten, this may run only while
// the reference count is zero.
bool create_state() {
    g_cds = cds_entity_state{};
    pu_uchar_array_init(&g_cds.source_protocol_info);
    pu_str_array_init(&g_cds.created_protocol_info);
    pu_str_array_init(&g_cds.pending_container_ids);
    pu_uint32_array_init(&g_cds.pending_container_update_ids);
    pcdsrdb_event_array_init(&g_cds.pending_events);
    pu_str_array_init(&g_cds.usable_sort_caps);
    pu_str_array_init(&g_cds.full_sort_caps);
    pu_str_array_init(&g_cds.upload_profiles);
    pu_array_init(&g_cds.connection_parameter_handlers, sizeof(cds_connection_parameter_handler));
    g_cds.maximum_simultaneous_thread = kDefaultThreadLimit;
    // The chain stops at the first failure. The last step appends a terminating NUL, so that the
    // protocolInfo text can be read as a C string before it has been built.
    bool ok =
        pu_mutex_create(&g_cds.event_lock) && pu_mutex_create(&g_cds.protocol_info_lock) &&
        pu_mutex_create(&g_cds.upload_profile_lock) &&
        pu_mutex_create(&g_cds.entity_connection_lock) && pu_mutex_create(&g_cds.handler_lock) &&
        pu_array_allocate(&g_cds.source_protocol_info, kSourceProtocolInfoReserve) != nullptr &&
        pu_uchar_array_cat0(&g_cds.source_protocol_info);  // empty until the first rebuild
    if (!ok) release_state();
    return ok;
}

// A path that is not a file counts as success and leaves the list empty, as create_state made it.
// A file that exists but cannot be read or split is an error and makes the init fail.
bool read_created_protocol_info(const char *path) {
    if (!pu_file_is_file(path)) return true;
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    bool ok = cds_read_first_line(path, &line);
    // Done before the split, which fills the same list, so that the entries come from this file
    // alone.
    pu_str_array_truncate(&g_cds.created_protocol_info);
    // An empty first line gives an empty list without a call to the splitter.
    if (ok && line.used > 0 && pu_uchar_array_str(&line)[0] != '\0') {
        ok = pu_csv_split(pu_uchar_array_str(&line), &g_cds.created_protocol_info);
    }
    pu_array_free(&line);
    if (!ok) pu_log_e(kTag, "cannot read the file of created protocolInfo values");
    return ok;
}

// "maximum_simultaneous_thread": leading decimal digits, at least one.
bool read_thread_limit(const pu_param *params) {
    // An absent parameter keeps the default of 3 that create_state stored. Reading stops at the
    // first character that is not a digit, so "8 threads" gives 8, while "-1", " 8" and an empty
    // value are refused. "0" is accepted and stored as 0.
    const char *value = pu_param_get_value_by_name(params, "maximum_simultaneous_thread");
    if (value == nullptr) return true;
    if (value[0] < '0' || value[0] > '9') return false;
    uint32_t limit = 0;
    for (const char *p = value; *p >= '0' && *p <= '9'; ++p) {
        const uint32_t digit = static_cast<uint32_t>(*p - '0');
        // Tests for overflow before multiplying, since uint32_t would wrap silently. With limit
        // 429496729, a digit of 5 passes, as (4294967295 - 5) / 10 is 429496729, and gives
        // 4294967295; a digit of 6 makes the bound 429496728 and is refused.
        if (limit > (UINT32_MAX - digit) / 10) return false;
        limit = limit * 10 + digit;
    }
    g_cds.maximum_simultaneous_thread = limit;
    return true;
}

// Just the exact text "1" switches a flag on. An absent parameter, "true" and "01" all read as
// off.
bool flag_param(const pu_param *params, const char *name) {
    const char *value = pu_param_get_value_by_name(params, name);
    return value != nullptr && strcmp(value, "1") == 0;
}

// Fills g_cds from the service description and stops at the first failure. Texts copied up to then
// stay in g_cds, and the release_state call in pmsd_cds_entity_init frees them.
bool read_params(const pu_param *params) {
    if (!copy_param(params, "sync_dir_list_path", true, &g_cds.sync_dir_list_path) ||
        !copy_param(params, "sync_mime_type_list_path", true, &g_cds.sync_mime_type_list_path) ||
        !copy_param(params, "ignore_pattern_list_path", true, &g_cds.ignore_pattern_list_path) ||
        !copy_param(params, "category_ignore_pattern_list_path", true,
                    &g_cds.category_ignore_pattern_list_path) ||
        !copy_param(params, "thumbnailer_path", true, &g_cds.thumbnailer_path)) {
        return false;
    }
    if (!read_thread_limit(params)) {
        pu_log_e(kTag, "the parameter maximum_simultaneous_thread is not a number within range");
        return false;
    }
    g_cds.auto_categorization = flag_param(params, "auto_categorization");
    g_cds.no_restriction_from_local_request =
        flag_param(params, "no_restriction_from_local_request");
    g_cds.upnp_create_object_enabled = flag_param(params, "upnp_create_object_enabled");
    if (!copy_param(params, "initial_sync_dir_list_path", false,
                    &g_cds.initial_sync_dir_list_path) ||
        !copy_param(params, "created_protocol_info_path", false,
                    &g_cds.created_protocol_info_path)) {
        return false;
    }
    // The path is optional, but once it is given its file is read at once, so later code finds the
    // list of created values ready after init.
    if (g_cds.created_protocol_info_path != nullptr &&
        !read_created_protocol_info(g_cds.created_protocol_info_path)) {
        return false;
    }
    // Both limits are kept as text here; no number is parsed or checked at this point.
    return copy_param(params, "make_result-max_didl_bytes", false,
                      &g_cds.make_result_max_didl_bytes) &&
           copy_param(params, "zero_total_matches_threshold_db_bytes", false,
                      &g_cds.zero_total_matches_threshold_db_bytes);
}

// Returns a pointer into the service description, not a copy, so it is valid as long as the
// instance's service is. The parameter readers take the NULL case as "no parameters".
const pu_param *service_params(pupnp_dvc_service_instance *instance) {
    return instance != nullptr && instance->service != nullptr ? &instance->service->params
                                                               : nullptr;
}

// The ConnectionManager entity's SourceProtocolInfo operation on the same device.
bool find_source_protocol_info_hook(pupnp_dvc_service_instance *instance) {
    // Cleared first so that a restart does not keep a hook from the previous run. Returning true
    // with a NULL hook is a normal result: the device then has no ConnectionManager to tell. False
    // means that the service is described but its component or function cannot be reached, and
    // that makes the start fail.
    g_cds.hook = nullptr;
    g_cds.hook_instance = nullptr;
    if (instance->device == nullptr) return true;
    const pu_array *described = &instance->device->services;
    const uint32_t at = pupnp_dvcdsc_service_array_find_service_type_ge(described, kCmsType);
    // The find functions report "not found" as an index at or past the array count, hence the
    // comparison here and again for the running services below.
    if (at >= pu_array_count(described)) {
        pu_log_wv(kTag, "cms service is not found in device(%s)",
                  instance->device->udn != nullptr ? instance->device->udn : "");
        return true;
    }
    const auto *entry = static_cast<const pupnp_dvcdsc_service *>(pu_array_get_pos(described, at));
    pu_array *services = pupnp_dvc_get_service_array(instance->handle);
    if (services == nullptr) return false;
    // Goes from the description to the running service: the description supplies the service id,
    // and the id together with the device's UDN picks the matching entry among the services of the
    // stack.
    const uint32_t i =
        pupnp_dvc_service_array_find(services, entry->service_id, instance->device->udn);
    if (i >= pu_array_count(services)) return false;
    auto *service = static_cast<pupnp_dvc_service *>(pu_array_get_pos(services, i));
    // The service is not called directly. Its query interface hands out a function that finds a
    // component, and that component's own query interface then hands out the operation.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        service->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    // The same name is used twice: to find the component that offers the operation, and then to
    // get the operation from it.
    const char *name = "pmsd_cms_entity_set_source_protocol_info";
    if (get == nullptr || !get(&service->instance, name, &qi, &component)) return false;
    g_cds.hook =
        reinterpret_cast<cds_source_protocol_info_hook>(pupnp_query_interface_get(qi, name));
    // The operation belongs to the component and not to the service, so the component's instance
    // is stored beside it for the call.
    g_cds.hook_instance = component;
    return g_cds.hook != nullptr;
}

// The usable list from the file, cut to what the database can sort by, and the full list.
bool read_caps(pu_str_array *out, const char *hidden) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    bool ok = false;
    // The entity has one shared connection, and the lock keeps its transactions from overlapping
    // with those of pmsd_cds_entity_get_object_by_url_path.
    pu_mutex_lock(&g_cds.entity_connection_lock);
    pcdsrdb_connection *c = g_cds.entity_connection;
    if (pcdsrdb_begin_with_flags(g_cds.db, c, PCDSRDB_READ)) {
        ok = pcdsrdb_get_sort_capabilities(g_cds.db, c, hidden, &text);
        // Nothing was written, so the read transaction ends with a rollback whether or not the
        // query succeeded.
        pcdsrdb_rollback(g_cds.db, c);
    }
    pu_mutex_unlock(&g_cds.entity_connection_lock);
    if (ok) {
        // Built from the pointer and the byte count, because the buffer need not end in a NUL.
        // "dc:title,dc:date" followed by a NUL has 17 bytes used; the next statement cuts it back
        // to the 16 of the text.
        std::string caps(static_cast<const char *>(text.data) == nullptr
                             ? ""
                             : std::string(static_cast<const char *>(text.data), text.used));
        caps = caps.c_str();  // up to a NUL the back end may have written
        pu_str_array_truncate(out);
        // No capabilities at all is a valid answer and leaves out empty; just a failed query or
        // split is an error.
        ok = caps.empty() || pu_csv_split(caps.c_str(), out);
        // A back end may ignore the ids it is asked to leave out; they never reach clients.
        if (ok && hidden != nullptr && hidden[0] != '\0') cds_remove_internal_ids(out);
    }
    pu_array_free(&text);
    return ok;
}

// The usable list is the intersection of two sources: the ids in the first line of the configured
// file and the ids the database reports. The full list comes from the database alone. Both are
// filled on success; on failure the usable list is emptied, since its count tells the next start
// whether to build it.
bool build_sort_caps(pupnp_dvc_service_instance *instance) {
    const char *path =
        pu_param_get_value_by_name(service_params(instance), "usable_sort_caps_path");
    if (path == nullptr) {
        pu_log_e(kTag,
                 "Need to describe \"usable_sort_caps_path\" parameter in the device description.");
        return false;
    }
    pu_uchar_array line;
    pu_uchar_array_init(&line);
    bool ok = cds_read_first_line(path, &line);
    pu_str_array_truncate(&g_cds.usable_sort_caps);
    if (ok && pu_uchar_array_str(&line)[0] != '\0') {
        ok = pu_csv_split(pu_uchar_array_str(&line), &g_cds.usable_sort_caps);
    }
    pu_array_free(&line);
    pu_str_array db_caps;
    pu_str_array_init(&db_caps);
    // The database list is read without the internal ids, so an internal id written into the file
    // finds no match below and drops out.
    ok = ok && read_caps(&db_caps, cds_internal_metadata_ids());
    if (ok) {
        // Runs from the end so that a removal does not shift entries still to be visited. With
        // "dc:title,dc:date,upnp:genre" in the file and "dc:title,upnp:genre" from the database,
        // index 1 is removed and the order of the file is kept.
        for (uint32_t i = pu_array_count(&g_cds.usable_sort_caps.list); i > 0; --i) {
            const char *key = pu_str_array_get_pos(&g_cds.usable_sort_caps, i - 1);
            if (pu_str_array_find(&db_caps, key) >= pu_array_count(&db_caps.list)) {
                pu_str_array_remove(&g_cds.usable_sort_caps, i - 1);
            }
        }
    }
    pu_str_array_free(&db_caps);
    if (!ok) {
        // A half-built list would have entries, and the next start would take it for a finished
        // one.
        pu_str_array_truncate(&g_cds.usable_sort_caps);
        return false;
    }
    if (!read_caps(&g_cds.full_sort_caps, "")) {
        pu_str_array_truncate(&g_cds.full_sort_caps);
        // The usable list is built again at the next start, so the full one is too.
        pu_str_array_truncate(&g_cds.usable_sort_caps);
        return false;
    }
    return true;
}

// Takes the lock so that the connection is not freed while a lookup is using it. The pointer is
// cleared under the same lock; a lookup that comes later sees NULL and fails. A second call does
// nothing.
void free_entity_connection() {
    pu_mutex_lock(&g_cds.entity_connection_lock);
    if (g_cds.entity_connection != nullptr) {
        pcdsrdb_free_connection(g_cds.db, g_cds.entity_connection);
        g_cds.entity_connection = nullptr;
    }
    pu_mutex_unlock(&g_cds.entity_connection_lock);
}

pu_bool accept_subscription(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                            pupnp_dvc_service_upnp_accept_subscription_request *) {
    // Every subscription is accepted without a look at the request.
    return true;
}

const char *component_name() {
    return "pmsd_cds_entity";
}

// The suffix of a URL from its last "/".
const char *last_segment(const char *url) {
    // The slash stays part of the result: "/a/b/7.jpg" gives "/7.jpg". A text without a slash is
    // returned whole. The result points into the argument and lives as long as it does.
    const char *slash = strrchr(url, '/');
    return slash != nullptr ? slash : url;
}

// Compares just the last segments, so the host and the directories of a stored URL do not matter.
// "/x/7.jpg" matches the suffix "/7.jpg", but a bare "7.jpg" does not, as it lacks the slash.
bool url_matches(const char *value, const char *suffix) {
    return value != nullptr && strcmp(last_segment(value), suffix) == 0;
}

// The element whose URI value (or, for res, URI attribute) ends in the suffix; its transporter.
const char *find_transporter(const pav_didl_object *object, const char *suffix) {
    // The first matching element decides. The result is borrowed, so the caller copies it before
    // it frees the parsed objects.
    if (object->properties == nullptr) return nullptr;
    // The name is compared below by pointer and not by text. This works because the parser's names
    // and the name looked up here come from the same table of element names.
    const char *res = pav_didl_get_element_name("res");
    for (uint32_t i = 0; i < object->properties->count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        bool match = pav_didl_get_element_value_type(p->name) == PAV_DIDL_VALUE_TYPE_URI &&
                     url_matches(p->value, suffix);
        // A res element can also name a resource in one of its attributes, so its URI attributes
        // are searched when its own value does not match.
        if (!match && p->name == res && p->attributes != nullptr) {
            for (uint32_t a = 0; a < p->attributes->count && !match; ++a) {
                const pav_didl_object_attribute *attr = &p->attributes->attributes[a];
                match = pav_didl_get_attribute_value_type(attr->name) == PAV_DIDL_VALUE_TYPE_URI &&
                        url_matches(attr->value, suffix);
            }
        }
        if (!match) continue;
        // A match without attributes has no transporter, and the search ends here instead of
        // trying later elements with the same suffix.
        if (p->attributes == nullptr) return nullptr;
        return pav_didl_object_attribute_array_get_value(
            p->attributes, pav_didl_get_attribute_name("pemra:transporter"));
    }
    return nullptr;
}

}  // namespace

const char *cds_internal_metadata_ids(void) {
    // A function-local static is built at the first call, and the language makes that step
    // thread-safe. The returned pointer stays valid for the rest of the program and must not be
    // freed.
    static const std::string ids = make_internal_ids();
    return ids.c_str();
}

// Filters a list in place and keeps the order of what remains. An id goes when it is found in the
// internal list, so "dc:title" stays while "res@pemra:file" is removed.
void cds_remove_internal_ids(pu_str_array *list) {
    pu_str_array hidden;
    pu_str_array_init(&hidden);
    if (pu_csv_split(cds_internal_metadata_ids(), &hidden)) {
        // Counts down because each removal shifts the entries behind it.
        for (uint32_t i = pu_array_count(&list->list); i > 0; --i) {
            if (pu_str_array_find(&hidden, pu_str_array_get_pos(list, i - 1)) <
                pu_array_count(&hidden.list)) {
                pu_str_array_remove(list, i - 1);
            }
        }
    }
    pu_str_array_free(&hidden);
}

pu_bool cds_request_set(cds_request *request, pupnp_dvc_context *context,
                        const pupnp_dvc_service_upnp_control_request *control) {
    // Initialised first so that the local address has a defined value even when the function
    // returns false for lack of a connection. The other fields are filled in that case too, but
    // the caller has to treat the request as failed.
    pu_ip_init(&request->local);
    request->remote = control->remote;
    request->headers = control->headers;
    request->context = context;
    return control->connection != nullptr &&
           pu_http_server_get_local_ip(&control->connection->server, &request->local);
}

pu_bool cds_get_interfaces(pupnp_dvc_service_instance *instance, pu_array *out) {
    // The array is initialised here and then belongs to the caller, who frees it after either
    // result. Without a stack handle it stays empty and the call succeeds; cds_is_local_request
    // then recognises just loopback peers.
    pu_netif_array_init(out);
    if (instance == nullptr || instance->handle == nullptr) return true;
    return pupnp_get_netif_array(instance->handle, out);
}

pu_bool cds_is_local_request(const cds_request *request, const pu_array *interfaces) {
    // No request means that the call comes from inside the server and not over the network, and it
    // counts as local.
    if (request == nullptr) return true;
    int family = 0;
    // Addresses are compared as host text. The family and port are filled because pu_ip_get
    // returns them too; they play no part in the decision.
    char peer[PU_IP_HOST_SIZE];
    uint16_t port = 0;
    // A peer whose address cannot be read is treated as remote, the more restricted answer.
    if (!pu_ip_get(&request->remote, &family, peer, &port)) return false;
    // The stack's loopback test (127.0.0.1 and ::1), as `pupnp_peer_is_box` has it: on an
    // IPv6-only box the JSON services relay over [::1].
    if (pu_ip_is_loopback(&request->remote)) return true;
    const uint32_t n = interfaces == nullptr ? 0 : pu_array_count(interfaces);
    for (uint32_t i = 0; i < n; ++i) {
        const auto *netif = static_cast<const pu_netif *>(pu_array_get_pos(interfaces, i));
        // An interface that is not usable is skipped, so its address does not make a peer local.
        if (!netif->usable) continue;
        char host[PU_IP_HOST_SIZE];
        // An interface address that cannot be read ends the search with "not local" instead of
        // moving on to the next one.
        if (!pu_ip_get(&netif->addr, &family, host, &port)) return false;
        // A program on this machine may connect through the machine's own network address instead
        // of loopback. The peer address then equals that of one of the interfaces.
        if (strcmp(host, peer) == 0) return true;
    }
    return false;
}

// Needs two things at once: a local peer and the header x-access-mode with the exact value
// "admin". The header alone proves nothing, as any client can send it, so the check of the address
// has to stay in front. A NULL request, made inside the server, has admin rights.
pu_bool cds_is_admin_request(const cds_request *request, const pu_array *interfaces) {
    if (request == nullptr) return true;
    if (!cds_is_local_request(request, interfaces)) return false;
    const char *mode = pu_http_header_get_value2(request->headers, "x-access-mode");
    return mode != nullptr && strcmp(mode, "admin") == 0;
}

// Gives the same answer as cds_is_admin_request for callers that hold a context but no control
// request. It collects the addresses and headers from the context's HTTP server. A NULL context
// counts as an internal call and is admin; a context without a server or stack handle is not.
pu_bool cds_is_admin_context(pupnp_dvc_context *context) {
    if (context == nullptr) return true;
    pu_http_server *server = pupnp_dvc_context_get_http_server(context);
    pupnp *handle = pupnp_dvc_context_get_pupnp(context);
    if (server == nullptr || handle == nullptr) return false;
    cds_request request;
    pu_ip_init(&request.local);
    pu_ip_init(&request.remote);
    request.headers = pu_http_server_get_header(server);
    request.context = context;
    // Both addresses have to be known. If either is missing the answer is "not admin", not an
    // error.
    if (!pu_http_server_get_local_ip(server, &request.local) ||
        !pu_http_server_get_remote_ip(server, &request.remote)) {
        return false;
    }
    pu_array interfaces;
    pu_netif_array_init(&interfaces);
    // The interface list is fetched afresh for each call, so a changed network address is taken
    // into account. If the fetch fails, the answer is false.
    const bool admin =
        pupnp_get_netif_array(handle, &interfaces) && cds_is_admin_request(&request, &interfaces);
    pu_array_free(&interfaces);
    return admin;
}

const char *cds_connection_error_to_upnp(pcdsrdb *db, pcdsrdb_connection *c) {
    return pmsd_cds_rdb_connection_error_to_upnp(db, c);
}

// Counts its users: the first call builds the state and reads the parameters of its instance, and
// later ones just raise the count, so their parameters are not looked at. Each successful call
// needs one pmsd_cds_entity_free. The count has no lock of its own, so init and free calls must
// not overlap.
pu_bool pmsd_cds_entity_init(pupnp_dvc_service_instance *instance) {
    const bool first = g_cds.reference_count == 0;
    if (first && !create_state()) return false;
    // Has to come after create_state, which resets the whole state and the count with it.
    ++g_cds.reference_count;
    if (!first) return true;
    const pu_param *params = service_params(instance);
    bool ok = read_params(params) && cds_component_manager_init(&g_cds.components);
    // The manager exists by now, so a failure here frees it first; the block below then releases
    // the rest, as for a failed parameter.
    if (ok && !cds_component_manager_set_default_cdsrdb_mask(&g_cds.components,
                                                             cds_internal_metadata_ids())) {
        cds_component_manager_free(&g_cds.components, instance);
        ok = false;
    }
    if (!ok) {
        if (--g_cds.reference_count == 0) release_state();
        return false;
    }
    return true;
}

// With two inits, the first free takes the count from 2 to 1 and changes nothing else; the second
// one releases the state. A call at zero is ignored.
void pmsd_cds_entity_free(pupnp_dvc_service_instance *instance) {
    if (g_cds.reference_count == 0) return;
    if (--g_cds.reference_count > 0) return;
    // Must run before release_state, which overwrites g_cds and the component manager inside it.
    cds_component_manager_free(&g_cds.components, instance);
    release_state();
}

// Needs a prior init and a database from content_directory_service_set_dms_rdb. The steps build on
// each other: the sort lists are read over the entity connection, and the components start last,
// when the connection and the lists are ready.
pu_bool pmsd_cds_entity_start(pupnp_dvc_service_instance *instance) {
    if (g_cds.db == nullptr) {
        pu_log_e(kTag, "cannot start the ContentDirectory: no content database");
        return false;
    }
    g_cds.container_update_ids_evented =
        dms_rdb_is_feature_supported(g_cds.rdb, PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS);
    g_cds.last_change_evented =
        dms_rdb_is_feature_supported(g_cds.rdb, PCDSRDB_FEATURE_CHANGE_EVENTS);
    // Without a dms_rdb, the two answers are asked of the database itself. A query that fails
    // counts as "not supported".
    if (g_cds.rdb == nullptr) {
        pu_bool supported = false;
        g_cds.container_update_ids_evented =
            pcdsrdb_is_supported(g_cds.db, PCDSRDB_FEATURE_CONTAINER_UPDATE_IDS, &supported) &&
            supported;
        supported = false;
        g_cds.last_change_evented =
            pcdsrdb_is_supported(g_cds.db, PCDSRDB_FEATURE_CHANGE_EVENTS, &supported) && supported;
    }
    // Kept because pmsd_cds_entity_stop removes the listener with this value, and it has to be the
    // one the listener was added with.
    g_cds.instance = instance;
    if (!pcdsrdb_add_listener(g_cds.db, cds_db_listener, instance)) {
        g_cds.instance = nullptr;
        return false;
    }
    bool ok = find_source_protocol_info_hook(instance);
    if (ok) {
        pu_mutex_lock(&g_cds.entity_connection_lock);
        g_cds.entity_connection = pcdsrdb_create_connection(g_cds.db);
        ok = g_cds.entity_connection != nullptr;
        pu_mutex_unlock(&g_cds.entity_connection_lock);
    }
    // The sort lists outlive a stop, so a restart reuses them and does not read the file again. An
    // empty usable list is built anew at each start, even if it is empty because nothing matched.
    if (ok && pu_array_count(&g_cds.usable_sort_caps.list) == 0) ok = build_sort_caps(instance);
    if (ok) ok = cds_component_manager_start(&g_cds.components, instance, g_cds.db);
    // Undoes the steps since the listener was added, whichever of them failed, so that the start
    // can be tried again.
    if (!ok) {
        free_entity_connection();
        pcdsrdb_remove_listener(g_cds.db, cds_db_listener, instance);
        g_cds.hook = nullptr;
        g_cds.hook_instance = nullptr;
        g_cds.instance = nullptr;
    }
    return ok;
}

// Stops the components first, while the connection and the listener still exist. The parameters,
// the sort lists and the lent pointers remain, so a start may follow without another init. The
// database must still be the one used by start, since the connection and the listener belong to
// it.
pu_bool pmsd_cds_entity_stop(pupnp_dvc_service_instance *instance) {
    cds_component_manager_stop(&g_cds.components, instance);
    free_entity_connection();
    if (g_cds.db != nullptr) pcdsrdb_remove_listener(g_cds.db, cds_db_listener, g_cds.instance);
    g_cds.hook = nullptr;
    g_cds.hook_instance = nullptr;
    g_cds.instance = nullptr;
    return true;
}

pcdsrdb *pmsd_cds_entity_get_pcdsrdb(pupnp_dvc_service_instance *) {
    return g_cds.db;
}

// With a dms_rdb the three outputs are its own three databases; without one they all receive the
// single database, which may be NULL. The result is true in either case, so the caller has to look
// at the pointers. They stay owned by their lender.
pu_bool pmsd_cds_entity_get_pcdsrdb2(pupnp_dvc_service_instance *, pcdsrdb **current,
                                     pcdsrdb **second, pcdsrdb **first) {
    *current = g_cds.rdb != nullptr ? g_cds.rdb->current : g_cds.db;
    *second = g_cds.rdb != nullptr ? g_cds.rdb->second : g_cds.db;
    *first = g_cds.rdb != nullptr ? g_cds.rdb->first : g_cds.db;
    return true;
}

// Succeeds even when no manager has been set, in which case the output is NULL.
pu_bool pmsd_cds_entity_get_populator_manager(pupnp_dvc_service_instance *,
                                              pmetadata_populator_manager **manager) {
    *manager = g_cds.populator_manager;
    return true;
}

pu_bool pmsd_cds_entity_get_get_container_dir_path(pupnp_dvc_service_instance *instance,
                                                   const char *object_id, pu_uchar_array *path) {
    // Emptied first so that a failed lookup does not leave the path of an earlier call in the
    // buffer.
    pu_array_truncate(path);
    return cds_component_manager_get_container_dir_path(&g_cds.components, instance, object_id,
                                                        path);
}

pu_bool pmsd_cds_entity_set_set_connection_parameter_handler(
    pupnp_dvc_service_instance *, pmsd_cds_entity_set_connection_parameter_handler handler,
    void *user) {
    // The guard releases the lock at each of the returns below.
    pu_mutex_guard guard(&g_cds.handler_lock);
    pu_array *list = &g_cds.connection_parameter_handlers;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        auto *h = static_cast<cds_connection_parameter_handler *>(pu_array_get_pos(list, i));
        // The handler and the user pointer together identify an entry. Adding the same pair twice
        // succeeds but stores it once, so a single removal is enough; the same handler with
        // another user pointer is a separate entry.
        if (h->handler == handler && h->user == user) return true;
    }
    const cds_connection_parameter_handler entry = {handler, user};
    return pu_array_catn(list, &entry, 1);
}

pu_bool pmsd_cds_entity_remove_set_connection_parameter_handler(
    pupnp_dvc_service_instance *, pmsd_cds_entity_set_connection_parameter_handler handler,
    void *user) {
    pu_mutex_guard guard(&g_cds.handler_lock);
    pu_array *list = &g_cds.connection_parameter_handlers;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        auto *h = static_cast<cds_connection_parameter_handler *>(pu_array_get_pos(list, i));
        // Returns right after the removal, so the loop does not go on over a changed array. One
        // match is enough, as the add function keeps the pairs unique.
        if (h->handler == handler && h->user == user) return pu_array_remove(list, i);
    }
    // Removing a pair that is not registered counts as success, so a caller may clean up without
    // knowing whether it had registered.
    return true;
}

// Goes from a URL to the component that delivers it: the URL yields an object id, the database
// yields that object's DIDL, and the element whose URL ends in the same segment names its
// transporter. Fails if any of these steps finds nothing. The didl output may already be filled
// when a later step fails, so it counts only together with a true result.
pu_bool pmsd_cds_entity_get_object_by_url_path(pupnp_dvc_service_instance *, const char *url_path,
                                               const pu_ip *local, pu_uchar_array *didl,
                                               pu_uchar_array *transporter) {
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    // The terminating NUL is needed because the id is passed on as a C string.
    bool ok = url_path != nullptr && pmetadata_get_object_id_from_resource_url(url_path, &id) &&
              pu_uchar_array_cat0(&id);
    if (ok) {
        pu_mutex_lock(&g_cds.entity_connection_lock);
        pcdsrdb_connection *c = g_cds.entity_connection;
        // The connection is NULL before start and after stop; a request that arrives then fails
        // here.
        ok = c != nullptr && pcdsrdb_begin_with_flags(g_cds.db, c, PCDSRDB_READ);
        if (ok) {
            // The filter "*" asks for all properties, since it is not known yet which element of
            // the object holds the URL.
            ok = pcdsrdb_browse_metadata(g_cds.db, c, local, nullptr, pu_uchar_array_str(&id), "*",
                                         nullptr, didl, nullptr);
            pcdsrdb_rollback(g_cds.db, c);
        }
        // The lock is given up before the parsing, which works on the caller's buffer and does not
        // need the connection.
        pu_mutex_unlock(&g_cds.entity_connection_lock);
    }
    pu_array_free(&id);
    if (!ok) return false;
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    size_t length = didl->used;
    const char *text = static_cast<const char *>(didl->data);
    // The used count may include a terminating NUL, and the parser should get just the text, so
    // the length ends at the first NUL within the buffer.
    if (text != nullptr) length = strnlen(text, didl->used);
    // One object id must give exactly one object; an empty or longer result is a failure.
    ok = text != nullptr && pav_didl_parser_packed_parse(text, length, &objects) &&
         pu_array_count(&objects) == 1;
    const char *name = nullptr;
    if (ok) {
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        name = find_transporter(object, last_segment(url_path));
        // Copied now because the name belongs to the parsed objects, which are freed just below.
        // An element without a transporter makes the lookup fail.
        ok = name != nullptr && pu_uchar_array_cats(transporter, name);
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

// The entity's query interface: other modules and the SOAP layer ask for a function by name and
// get a generic pointer, or nullptr for a name it does not offer. The caller has to cast the
// pointer back to the function's real type before calling it.
pupnp_function pmsd_cds_entity(const char *name) {
    struct entry {
        const char *name;
        pupnp_function function;
    };
// The cast hides the signature from the compiler, so a function whose parameters differ from what
// the callers of that name expect would still compile here.
#define FN(f) reinterpret_cast<pupnp_function>(f)
    // The names are compared exactly, including case. Actions go under their UPnP action name, and
    // the operations for other modules under the texts that the interface name functions below
    // return.
    static const entry kTable[] = {
        {"pupnp_dvc_service_component_init", FN(pmsd_cds_entity_init)},
        {"pupnp_dvc_service_component_free", FN(pmsd_cds_entity_free)},
        {"pupnp_dvc_service_component_start", FN(pmsd_cds_entity_start)},
        {"pupnp_dvc_service_component_stop", FN(pmsd_cds_entity_stop)},
        {"pupnp_dvc_service_component_entity_upnp_accept_subscription", FN(accept_subscription)},
        {"pupnp_dvc_service_component_get_component_name", FN(component_name)},
        {"pupnp_dvc_service_component_append_initial_event_message",
         FN(cds_append_initial_event_message)},
        {"pupnp_dvc_service_component_append_event_message", FN(cds_append_event_message)},
        {"Browse", FN(action_browse)},
        {"Search", FN(action_search)},
        {"GetSortCapabilities", FN(action_get_sort_capabilities)},
        {"GetServiceResetToken", FN(action_get_service_reset_token)},
        {"GetFeatureList", FN(action_get_feature_list)},
        {"GetSearchCapabilities", FN(action_get_search_capabilities)},
        {"GetSystemUpdateID", FN(action_get_system_update_id)},
        {"CreateObject", FN(action_create_object)},
        {"X_ShareFolder", FN(action_x_share_folder)},
        {"X_ShareFolder2", FN(action_x_share_folder2)},
        {"X_ShareFolder3", FN(action_x_share_folder3)},
        {"X_UnshareFolder", FN(action_x_unshare_folder)},
        {"X_UnshareFolder2", FN(action_x_unshare_folder2)},
        {"X_SetSharedFolder", FN(action_x_set_shared_folder)},
        {"X_GetSharedFolderList", FN(action_x_get_shared_folder_list)},
        {"X_GetSharedFolderList2", FN(action_x_get_shared_folder_list2)},
        {"X_SetSharedFileTypeList", FN(action_x_set_shared_file_type_list)},
        {"X_RemoveSharedFileTypeList", FN(action_x_remove_shared_file_type_list)},
        {"X_RemoveSharedFileTypeList2", FN(action_x_remove_shared_file_type_list2)},
        {"X_ResetSharedFileTypeList", FN(action_x_reset_shared_file_type_list)},
        {"X_GetSharedFileTypeList", FN(action_x_get_shared_file_type_list)},
        {"X_SyncDirectory", FN(action_x_sync_directory)},
        {"X_SyncSuspend", FN(action_x_sync_suspend)},
        {"X_SyncResume", FN(action_x_sync_resume)},
        {"X_SyncStatus", FN(action_x_sync_status)},
        {"X_SetLanguage", FN(action_x_set_language)},
        {"X_GetLanguage", FN(action_x_get_language)},
        {"X_GetDefaultUploadDirectory", FN(action_x_get_default_upload_directory)},
        {"X_SetDefaultUploadDirectory", FN(action_x_set_default_upload_directory)},
        {"UpdateObject", FN(action_update_object)},
        {"DestroyObject", FN(action_destroy_object)},
        {"CreateReference", FN(action_create_reference)},
        {"pmsd_cds_entity_destroy_object", FN(pmsd_cds_entity_destroy_object)},
        {PMSD_MT_HTTP_CDS_LOOKUP_NAME, FN(pmsd_cds_entity_get_object_by_url_path)},
        {"pmsd_cds_entity_get_source_protocol_info", FN(pmsd_cds_entity_get_source_protocol_info)},
        {"pmsd_cds_entity_get_pcdsrdb", FN(pmsd_cds_entity_get_pcdsrdb)},
        {"pmsd_cds_entity_get_pcdsrdb2", FN(pmsd_cds_entity_get_pcdsrdb2)},
        {"pmsd_cds_entity_get_populator_manager", FN(pmsd_cds_entity_get_populator_manager)},
        {"pmsd_cds_entity_get_default_sort_criteria",
         FN(pmsd_cds_entity_get_default_sort_criteria)},
        {"pmsd_cds_entity_get_get_container_dir_path",
         FN(pmsd_cds_entity_get_get_container_dir_path)},
        {"pmsd_cds_entity_set_set_connection_parameter_handler",
         FN(pmsd_cds_entity_set_set_connection_parameter_handler)},
        {"pmsd_cds_entity_remove_set_connection_parameter_handler",
         FN(pmsd_cds_entity_remove_set_connection_parameter_handler)},
        {"pmsd_cds_entity_set_additional_protocol_info",
         FN(pmsd_cds_entity_set_additional_protocol_info)},
    };
    if (name == nullptr) return nullptr;
    // The upload profiles are offered only while uploads are possible.
    if (strcmp(name, "X_GetDLNAUploadProfiles") == 0) {
        // Kept out of the constant table because the answer depends on a flag that can change at
        // run time. A nullptr looks to the caller just like an unknown name.
        return g_cds.uploads_possible ? FN(action_x_get_dlna_upload_profiles) : nullptr;
    }
    for (const entry &e : kTable) {
        if (strcmp(name, e.name) == 0) return e.function;
    }
    return nullptr;
}
#undef FN

// Defines one function for each operation that returns its lookup name, so that other modules do
// not have to spell it. Each text must equal a key of the table in pmsd_cds_entity; with a
// difference the code still builds, but the lookup gives nullptr.
#define INTERFACE_NAME(getter, text)                            \
    const char *pmsd_cds_entity_interface_name_##getter(void) { \
        return text;                                            \
    }
INTERFACE_NAME(get_object_by_url_path, PMSD_MT_HTTP_CDS_LOOKUP_NAME)
INTERFACE_NAME(get_source_protocol_info, "pmsd_cds_entity_get_source_protocol_info")
INTERFACE_NAME(get_pcdsrdb, "pmsd_cds_entity_get_pcdsrdb")
INTERFACE_NAME(get_pcdsrdb2, "pmsd_cds_entity_get_pcdsrdb2")
INTERFACE_NAME(get_populator_manager, "pmsd_cds_entity_get_populator_manager")
INTERFACE_NAME(get_default_sort_criteria, "pmsd_cds_entity_get_default_sort_criteria")
INTERFACE_NAME(get_container_dir_path, "pmsd_cds_entity_get_get_container_dir_path")
INTERFACE_NAME(destroy_object, "pmsd_cds_entity_destroy_object")
INTERFACE_NAME(set_set_connection_parameter_handler,
               "pmsd_cds_entity_set_set_connection_parameter_handler")
INTERFACE_NAME(remove_set_connection_parameter_handler,
               "pmsd_cds_entity_remove_set_connection_parameter_handler")
INTERFACE_NAME(set_additional_protocol_info, "pmsd_cds_entity_set_additional_protocol_info")
#undef INTERFACE_NAME

pupnp_query_interface content_directory_service_get_entity_query_interface(void) {
    return pmsd_cds_entity;
}
// Has to be called after the first init, which clears the state, and before start, which refuses
// to run without a database. It should not change between start and stop, because the open
// connection and the listener belong to the database set here. NULL takes the database away again.
void content_directory_service_set_dms_rdb(dms_rdb *rdb) {
    g_cds.rdb = rdb;
    g_cds.db = rdb != nullptr ? dms_rdb_get(rdb) : nullptr;
}
// Like the setters after it, this stores the pointer without taking ownership: release_state drops
// it but does not free it, so the object has to outlive its use here.
void content_directory_service_set_fs_synchronizer(void *synchronizer) {
    g_cds.fs_synchronizer = synchronizer;
}
void *content_directory_service_get_fs_synchronizer(void) {
    return g_cds.fs_synchronizer;
}
void content_directory_service_set_resource_strings(dms_resource_strings *strings) {
    g_cds.resource_strings = strings;
}
void content_directory_service_set_upload_dir_manager(upload_dir_manager *manager) {
    g_cds.upload_dirs = manager;
}
void content_directory_service_set_populator_manager(pmetadata_populator_manager *manager) {
    g_cds.populator_manager = manager;
}
void content_directory_service_set_crawler(void *crawler) {
    g_cds.crawler = crawler;
}
void content_directory_service_set_categorizer_group(pmsd_cds_categorizer_group *group) {
    g_cds.categorizer_group = group;
}
// This and the path getters below return the text held in g_cds. It is NULL before init, must not
// be freed by the caller and becomes invalid with the last pmsd_cds_entity_free.
const char *content_directory_service_get_sync_dir_list_path(void) {
    return g_cds.sync_dir_list_path;
}
const char *content_directory_service_get_sync_mime_type_list_path(void) {
    return g_cds.sync_mime_type_list_path;
}
const char *content_directory_service_get_ignore_pattern_list_path(void) {
    return g_cds.ignore_pattern_list_path;
}
const char *content_directory_service_get_category_ignore_pattern_list_path(void) {
    return g_cds.category_ignore_pattern_list_path;
}
const char *content_directory_service_get_thumbnailer_path(void) {
    return g_cds.thumbnailer_path;
}

// Can be NULL even after a successful init, as this parameter is optional, unlike the paths above.
const char *content_directory_service_get_initial_sync_dir_list_path(void) {
    return g_cds.initial_sync_dir_list_path;
}
// Needs a prior init, which sets up the component manager; an entry made earlier would be lost
// when the state is reset.
pu_bool content_directory_service_register_cds_component(pupnp_query_interface query_interface,
                                                         void *instance) {
    return cds_component_manager_add(&g_cds.components, query_interface, instance);
}
// Takes effect at the next lookup of X_GetDLNAUploadProfiles in pmsd_cds_entity. A function
// pointer handed out before is not withdrawn.
void content_directory_service_set_upload_enabled(pu_bool enabled) {
    g_cds.uploads_possible = enabled;
}
// Reflects the service parameter and is fixed from init on, unlike the upload flag above, which
// can be switched while the server runs.
pu_bool content_directory_service_is_upnp_create_object_enabled(void) {
    return g_cds.upnp_create_object_enabled;
}
// Gives 3 after an init without the parameter. A configured value is passed on as it is, including
// 0, so the caller has to handle that.
uint32_t content_directory_service_get_maximum_simultaneous_thread(void) {
    return g_cds.maximum_simultaneous_thread;
}
