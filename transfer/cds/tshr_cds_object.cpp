// The ContentDirectory side of the tag and chapter services (see transfer/cds/tshr_cds_object.h).
#include "transfer/cds/tshr_cds_object.h"

#include <string.h>

#include <string>
#include <string_view>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "server/cds/cds_entity.h"
#include "server/services/dmspu_upnp.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "util/pu_csv.h"
#include "util/pu_log.h"
#include "util/pu_str_array.h"

// Finds the content database of a device, loads the metadata of one object from it and answers
// questions about that object. The database comes from the ContentDirectory component that answers
// the query name for it. fetch calls browse, which parses the DIDL text into objects_ and points
// object_ at its single entry. The free functions work on such a pointer, which is valid until the
// next browse or the end of the tshr_cds_object.
pcdsrdb *tshr_cds_find_database(pupnp_dvc_service_instance *instance, const char *tag) {
    if (instance == nullptr || instance->device == nullptr) return nullptr;
    pupnp_dvc_service *cds =
        dmspu_upnp_get_service(instance->handle, TSHR_CDS_SERVICE_ID, instance->device->udn);
    if (cds == nullptr) {
        pu_log_wv(tag, "device %s has no ContentDirectory service: no content database",
                  instance->device->udn);
        return nullptr;
    }
    // Two queries are needed: the service hands out its component getter, and the getter finds the
    // component answering name. qi and component belong together, so the function from qi is
    // called with component, not with cds->instance.
    auto get = reinterpret_cast<pupnp_dvc_service_get_component_function>(pupnp_query_interface_get(
        cds->query_interface, pupnp_dvc_service_interface_name_get_component2()));
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *component = nullptr;
    const char *name = pmsd_cds_entity_interface_name_get_pcdsrdb();
    if (get == nullptr || !get(&cds->instance, name, &qi, &component) || qi == nullptr) {
        pu_log_wv(tag, "the ContentDirectory of %s has no component answering %s",
                  instance->device->udn, name);
        return nullptr;
    }
    auto hand_out = reinterpret_cast<pcdsrdb *(*)(pupnp_dvc_service_instance *)>(qi(name));
    pcdsrdb *db = hand_out != nullptr ? hand_out(component) : nullptr;
    if (db == nullptr) {
        pu_log_wv(tag, "the ContentDirectory of %s hands out no content database",
                  instance->device->udn);
    }
    return db;
}

// The return value says whether the list could be read, *listed whether the word is in it. Without
// the parameter the result is true with *listed false.
pu_bool tshr_cds_format_listed(const pu_param *params, const char *word, pu_bool *listed) {
    *listed = false;
    const char *value = params != nullptr
                            ? pu_param_get_value_by_name(params, TSHR_CDS_EXPORTABLE_FORMAT)
                            : nullptr;
    if (value == nullptr) return true;
    pu_str_array list;
    pu_str_array_init(&list);
    const bool ok = pu_csv_split(value, &list);
    // An index below the count means found: in "toshiba,pemra" the word pemra is at 1, and 1 < 2.
    if (ok) *listed = pu_str_array_find(&list, word) < pu_array_count(&list.list);
    pu_str_array_free(&list);
    return ok;
}

tshr_cds_object::tshr_cds_object() {
    pu_array_init(&objects_, sizeof(pav_didl_object));
}

tshr_cds_object::~tshr_cds_object() {
    pav_didl_object_array_free_object(&objects_);
}

// *code is preset to 501 and keeps that value on success, so callers go by the return value. Old
// objects are dropped first, which ends earlier pointers into objects_.
bool tshr_cds_object::browse(pcdsrdb *db, const char *object_id, const char *filter,
                             const char **code) {
    *code = "501";
    object_ = nullptr;
    pav_didl_object_array_truncate_object(&objects_);
    if (db == nullptr || object_id == nullptr) return false;
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) return false;
    bool ok = false;
    if (pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ)) {
        pu_uchar_array result;
        pu_uchar_array_init(&result);
        if (pcdsrdb_browse_metadata(db, c, nullptr, nullptr, object_id, filter, nullptr, &result,
                                    nullptr)) {
            // The length may include trailing NULs: 5 bytes ending in two NULs reach the parser as
            // 3.
            std::string_view text(static_cast<const char *>(result.data), result.used);
            while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
            ok = pav_didl_parser_packed_parse2(text.data(), text.size(), true, &objects_) &&
                 pu_array_count(&objects_) == 1;
        } else if (pcdsrdb_get_error(db, c) == PCDSRDB_ERROR_NO_SUCH_OBJECT) {
            *code = "701";
        }
        pu_array_free(&result);
        // The transaction only read, so rollback just ends it. The error was asked for before this
        // point, while the connection still exists.
        pcdsrdb_rollback(db, c);
    }
    pcdsrdb_free_connection(db, c);
    if (ok) object_ = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0));
    return ok;
}

bool tshr_cds_object::fetch(pcdsrdb *db, const char *object_id, const char *filter, bool follow_ref,
                            const char **code) {
    if (!browse(db, object_id, filter, code)) return false;
    const char *ref =
        follow_ref ? tshr_cds_attribute(object_, pav_didl_get_attribute_name("refID")) : nullptr;
    if (ref == nullptr) return true;
    // The copy is needed because ref points into objects_, which browse empties before it uses the
    // id. One reference is followed: if A refers to B the result is B, and a refID on B is
    // ignored.
    const std::string target(ref);
    return browse(db, target.c_str(), filter, code);
}

const char *tshr_cds_attribute(const pav_didl_object *object, const char *name) {
    return object != nullptr && name != nullptr
               ? pav_didl_object_attribute_array_get_value(object->attributes, name)
               : nullptr;
}

const char *tshr_cds_property(const pav_didl_object *object, const char *name) {
    if (object == nullptr || name == nullptr) return nullptr;
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(object->properties, name, 0);
    return p != nullptr ? p->value : nullptr;
}

pu_bool tshr_cds_is_protected_video(const pav_didl_object *object) {
    // The name test compares pointers, not text, so object->name must come from the pav_didl_name
    // table.
    if (object == nullptr || object->name != pav_didl_get_element_name("item") ||
        !pav_didl_object_is_derived_from(object, "object.item.videoItem")) {
        return false;
    }
    const pav_didl_object_property *res = pav_didl_object_property_array_find(
        object->properties, pav_didl_get_element_name("res"), 0);
    const char *info = res != nullptr && res->attributes != nullptr
                           ? pav_didl_object_attribute_array_get_value(
                                 res->attributes, pav_didl_get_attribute_name("protocolInfo"))
                           : nullptr;
    if (info == nullptr) return false;
    pav_protocol_info parsed;
    if (!pav_protocol_info_init(&parsed)) return false;
    bool ok = false;
    if (pav_protocol_info_parse(&parsed, info)) {
        const char *format = pav_protocol_info_get_content_format(&parsed);
        const size_t n = strlen("application/x-dtcp1");
        // The prefix must end the format or be followed by a semicolon: application/x-dtcp1;X=1
        // passes, application/x-dtcp10 does not. format[n] is in range because 19 equal characters
        // precede it.
        ok = format != nullptr && strncmp(format, "application/x-dtcp1", n) == 0 &&
             (format[n] == '\0' || format[n] == ';');
    }
    pav_protocol_info_free(&parsed);
    return ok;
}

// A second call adds nothing: 3 bytes ending in NUL stay 3 bytes.
pu_bool tshr_cds_terminate_text(pu_uchar_array *text) {
    if (text->used > 0 && static_cast<const char *>(text->data)[text->used - 1] == '\0') {
        return true;
    }
    return pu_uchar_array_cat0(text);
}

pu_bool tshr_cds_read_container_tags(const pav_didl_object *object, pu_uchar_array *text) {
    // Emptied first, so an early false leaves no old content behind.
    pu_array_truncate(text);
    const char *container = tshr_cds_attribute(object, pav_didl_attribute_name_pemra_file());
    if (container == nullptr) return false;
    pu_param params;
    pu_str_array_init(&params);
    bool found = false;
    if (dmspu_cipher_file_read_params(container, &params,
                                      cipher_file_context_global_get_instance())) {
        const char *value =
            pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_tshr());
        // value belongs to params, so it is copied before params is freed. A container without
        // this parameter gives false.
        found = value != nullptr && pu_uchar_array_copys0(text, value);
    }
    pu_str_array_free(&params);
    return found;
}
