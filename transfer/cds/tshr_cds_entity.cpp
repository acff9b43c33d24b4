// The tag service's entity and stub (see transfer/cds/tshr_cds_entity.h).
#include "transfer/cds/tshr_cds_entity.h"

#include <string.h>

#include <mutex>
#include <new>
#include <string>

#include "server/app/digital_media_server.h"
#include "server/recorder/ptshrsc_cds_action.h"
#include "transfer/cds/tshr_cds_object.h"
#include "transfer/cds/tshr_soap_stub.h"
#include "transfer/chapter/chapter_converter.h"
#include "transfer/tag/tshr_doc.h"
#include "transfer/tag/tshr_file_manager.h"
#include "transfer/tag/tshr_xml.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "util/pu_log.h"
#include "util/pu_param.h"

namespace {

// Serves the tag actions in two layers joined by action name. The stub layer parses a request,
// calls the entity operation registered for that action and builds the response body. The entity
// layer resolves the object id to a protected video item, works on the tag document stored for it
// and reports a UPnP error code on failure. Init creates the state with the tag store and start
// adds the content database, so the operations need both to have run. GetTags reads the document;
// the other three change it with the state's mutex held.
constexpr const char *kTag = "tshr_cds_entity";
// fetch follows @refID from a reference to its target, and the protection check reads the
// protocolInfo of res, so both have to stay in the filter.
constexpr const char *kFilter = "@refID,@pemra:file,res";

// Created by init, released by free and reached through private_data. The entity owns store; db is
// borrowed from the ContentDirectory and stays null until start has run.
struct entity_state {
    pcdsrdb *db = nullptr;
    tshr_file_manager *store = nullptr;
    bool enabled = false;
    std::mutex changes;  // one read-change-write of a document at a time
};

// Gives null for a null instance and for one whose state entity_free has cleared, so callers test
// the result first.
entity_state *state_of(pupnp_dvc_service_instance *entity) {
    return entity != nullptr ? static_cast<entity_state *>(entity->private_data) : nullptr;
}

// The fixed false result lets an operation set the code, log and leave in one return statement. A
// null code becomes 501, so *error_code is set after a failure that passes through here.
bool fail(const char **error_code, const char *code, const char *action) {
    *error_code = code != nullptr ? code : "501";
    pu_log_ev(kTag, "!!! %s", action);
    return false;
}

bool done(const char *action) {
    pu_log_dv(kTag, "--- %s", action);
    return true;
}

// Fetches and checks the object; the code of the failure otherwise.
bool protected_video(entity_state *s, const char *object_id, tshr_cds_object *object,
                     const char **code) {
    // The true argument follows a refID, so the store is later handed the same item whether the
    // caller named the original or a reference to it.
    if (!object->fetch(s->db, object_id, kFilter, true, code)) return false;
    // A missing object has already failed in fetch with 701; an object that exists but is no
    // protected video gets its own code here.
    if (!tshr_cds_is_protected_video(object->get())) {
        pu_log_wv(kTag, "object %s is not a protected video item", object_id);
        *code = ptshrsc_cds_error_code_851();
        return false;
    }
    return true;
}

// The stored document, or false when the object has none.
bool read_stored(entity_state *s, const pav_didl_object *object, std::string *text) {
    // The text is copied out because the buffer lives only as long as this call. A failed read and
    // an empty document both count as no document.
    pu_uchar_buffer stored;
    if (!tshr_file_manager_read(s->store, object, stored.get()) || stored.get()->used == 0) {
        return false;
    }
    text->assign(static_cast<const char *>(stored.get()->data), stored.get()->used);
    return true;
}

// Callers hold the changes lock and pass a finished document. A failure is logged here and becomes
// 501 in the caller.
bool write(entity_state *s, const pav_didl_object *object, pu_uchar_array *text) {
    if (tshr_file_manager_write(s->store, object, pu_uchar_array_str(text))) return true;
    pu_log_w(kTag, "the tag document could not be stored");
    return false;
}

// Both parameters are read before anything is allocated, so those failures have nothing to
// release. private_data is set last, which keeps a half-built state out of reach of the other
// functions.
pu_bool entity_init(pupnp_dvc_service_instance *instance) {
    const pu_param *params = instance->service != nullptr ? &instance->service->params : nullptr;
    const char *path =
        params != nullptr ? pu_param_get_value_by_name(params, "temporary_tag_file_path") : nullptr;
    if (path == nullptr) {
        pu_log_e(kTag, "the ContentDirectory has no temporary_tag_file_path");
        return false;
    }
    pu_bool listed = false;
    // A missing format list is no failure: the call succeeds with listed false and the entity runs
    // with enabled off. Init fails here when the list is present but cannot be split.
    if (!tshr_cds_format_listed(params, "pemra", &listed)) {
        pu_log_e(kTag, "tshr_exportable_chapter_format cannot be read");
        return false;
    }
    auto *s = new (std::nothrow) entity_state;
    if (s == nullptr) return false;
    s->store = tshr_file_manager_create(path);
    if (s->store == nullptr) {
        delete s;
        return false;
    }
    s->enabled = listed;
    if (listed) pu_log_i(kTag, "ENABLED");
    instance->private_data = s;
    return true;
}

// Clearing private_data at the end makes a second call return early instead of freeing the state
// twice.
void entity_free(pupnp_dvc_service_instance *instance) {
    entity_state *s = state_of(instance);
    if (s == nullptr) return;
    tshr_file_manager_free(s->store);
    delete s;
    instance->private_data = nullptr;
}

// Without a database the store is not started and start fails.
pu_bool entity_start(pupnp_dvc_service_instance *instance) {
    entity_state *s = state_of(instance);
    if (s == nullptr) return false;
    s->db = tshr_cds_find_database(instance, kTag);
    return s->db != nullptr && tshr_file_manager_start(s->store);
}

pu_bool entity_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *entity_name() {
    return "tshr_cds_entity";
}

const char *stub_name() {
    return "ptshrsc_cds_stub";
}

// The stub's steps per action.
const char *run_get(pupnp_function op, pupnp_dvc_service_instance *component,
                    const pupnp_dvc_service_upnp_control_request *control, int version,
                    pu_uchar_array *body) {
    // The chain below stops at the first failure: 402 when the arguments cannot be parsed, the
    // operation's own code when it fails, 603 when the response cannot be built. args is freed
    // after the last use of the parsed arguments. A null result means that body holds the
    // response.
    pu_param args;
    pu_str_array_init(&args);
    const char *id = nullptr, *ids = nullptr, *filter = nullptr, *type = nullptr;
    const char *code = nullptr;
    pu_uchar_buffer result, description;
    if (!ptshrsc_cds_parse_x_t_shr_get_tags(reinterpret_cast<const char *>(control->body),
                                            control->body_length, &args, &id, &ids, &filter,
                                            &type)) {
        code = "402";
    } else if (!reinterpret_cast<decltype(&tshr_cds_entity_get_tags)>(op)(
                   component, id, ids, filter, type, result.get(), &code, description.get())) {
        // A failed operation must not return null here, because null stands for success.
        code = code != nullptr ? code : "501";
    } else if (!ptshrsc_cds_make_x_t_shr_get_tags_response(body, version, result.str())) {
        code = "603";
    }
    pu_str_array_free(&args);
    return code;
}

const char *run_create(pupnp_function op, pupnp_dvc_service_instance *component,
                       const pupnp_dvc_service_upnp_control_request *control, int version,
                       pu_uchar_array *body) {
    pu_param args;
    pu_str_array_init(&args);
    const char *id = nullptr, *list = nullptr, *code = nullptr;
    pu_uchar_buffer description;
    if (!ptshrsc_cds_parse_x_t_shr_create_tags(reinterpret_cast<const char *>(control->body),
                                               control->body_length, &args, &id, &list)) {
        code = "402";
    } else if (!reinterpret_cast<decltype(&tshr_cds_entity_create_tags)>(op)(
                   component, id, list, &code, description.get())) {
        code = code != nullptr ? code : "501";
    } else if (!ptshrsc_cds_make_x_t_shr_create_tags_response(body, version)) {
        code = "603";
    }
    pu_str_array_free(&args);
    return code;
}

const char *run_remove(pupnp_function op, pupnp_dvc_service_instance *component,
                       const pupnp_dvc_service_upnp_control_request *control, int version,
                       pu_uchar_array *body) {
    // op arrives without its real type. The decltype cast below must name the operation registered
    // under this action, since a call through a different signature is undefined.
    pu_param args;
    pu_str_array_init(&args);
    const char *id = nullptr, *ids = nullptr, *code = nullptr;
    pu_uchar_buffer description;
    if (!ptshrsc_cds_parse_x_t_shr_remove_tags(reinterpret_cast<const char *>(control->body),
                                               control->body_length, &args, &id, &ids)) {
        code = "402";
    } else if (!reinterpret_cast<decltype(&tshr_cds_entity_remove_tags)>(op)(
                   component, id, ids, &code, description.get())) {
        code = code != nullptr ? code : "501";
    } else if (!ptshrsc_cds_make_x_t_shr_remove_tags_response(body, version)) {
        code = "603";
    }
    pu_str_array_free(&args);
    return code;
}

const char *run_set(pupnp_function op, pupnp_dvc_service_instance *component,
                    const pupnp_dvc_service_upnp_control_request *control, int version,
                    pu_uchar_array *body) {
    // A request that parses but pairs its tags wrongly also ends in 402, then from
    // tshr_cds_entity_set_tags, so the code alone does not tell the two cases apart.
    pu_param args;
    pu_str_array_init(&args);
    const char *id = nullptr, *ids = nullptr, *tags = nullptr, *code = nullptr;
    pu_uchar_buffer description;
    if (!ptshrsc_cds_parse_x_t_shr_set_tags(reinterpret_cast<const char *>(control->body),
                                            control->body_length, &args, &id, &ids, &tags)) {
        code = "402";
    } else if (!reinterpret_cast<decltype(&tshr_cds_entity_set_tags)>(op)(
                   component, id, ids, tags, &code, description.get())) {
        code = code != nullptr ? code : "501";
    } else if (!ptshrsc_cds_make_x_t_shr_set_tags_response(body, version)) {
        code = "603";
    }
    pu_str_array_free(&args);
    return code;
}

// A row holds the function that gives the action name, not the text. The same name functions key
// the operations in tshr_cds_entity_get_query_interface, so a new action needs a row in both
// tables.
const tshr_soap_stub_action_row kActions[] = {
    {ptshrsc_cds_action_name_x_t_shr_get_tags, run_get},
    {ptshrsc_cds_action_name_x_t_shr_create_tags, run_create},
    {ptshrsc_cds_action_name_x_t_shr_remove_tags, run_remove},
    {ptshrsc_cds_action_name_x_t_shr_set_tags, run_set},
};

// Built on the first call and shared by later ones; a local static is initialised once even with
// several threads. The row count follows the size of kActions.
tshr_soap_stub_state *stub_state() {
    static tshr_soap_stub_state *s = tshr_soap_stub_state_create(
        "ptshrsc_cds_stub", kActions, sizeof kActions / sizeof kActions[0]);
    return s;
}

// Erases the type so that functions of different signatures fit one table. A caller has to cast
// back to the exact type before calling.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

}  // namespace

pu_bool tshr_cds_entity_get_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                 const char *tag_ids, const char *filter, const char *type,
                                 pu_uchar_array *result, const char **error_code,
                                 pu_uchar_array *) {
    const char *action = ptshrsc_cds_action_name_x_t_shr_get_tags();
    pu_log_dv(kTag, "+++ %s: ObjectID[%s] TagIDs[%s] Filter[%s] Type[%s]", action, object_id,
              tag_ids, filter, type);
    entity_state *s = state_of(entity);
    // Tested before the database is touched, so a disabled entity answers 401 even for an unknown
    // object.
    if (s == nullptr || !s->enabled) return fail(error_code, "401", action);
    tshr_cds_object object;
    const char *code = nullptr;
    if (!protected_video(s, object_id, &object, &code)) return fail(error_code, code, action);
    std::string stored;
    const bool has = read_stored(s, object.get(), &stored);
    // Having no stored document is a valid case here: the converter gets null and decides the
    // answer, while RemoveTags and SetTags end the same case with 501.
    if (!cc_pemra2pemra(has ? stored.c_str() : nullptr, object_id, tag_ids, filter, type, result) ||
        !tshr_cds_terminate_text(result)) {
        return fail(error_code, "501", action);
    }
    return done(action);
}

pu_bool tshr_cds_entity_create_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                    const char *tag_list, const char **error_code,
                                    pu_uchar_array *) {
    const char *action = ptshrsc_cds_action_name_x_t_shr_create_tags();
    pu_log_dv(kTag, "+++ %s: ObjectID[%s] TagList:\n%s", action, object_id, tag_list);
    entity_state *s = state_of(entity);
    // enabled is not tested, so a document can be created while the other actions answer 401.
    if (s == nullptr) return fail(error_code, "501", action);
    tshr_cds_object object;
    const char *code = nullptr;
    if (!protected_video(s, object_id, &object, &code)) return fail(error_code, code, action);
    pu_uchar_buffer normalized;
    // Taken after the object lookup, so a database query does not hold up other changes, and kept
    // until return so that it covers the write.
    std::lock_guard<std::mutex> lock(s->changes);
    // The normalized form is stored, not tag_list as sent. An existing document is neither read
    // nor merged.
    if (!tshr_doc_normalize(tag_list, strlen(tag_list), normalized.get(), &code)) {
        return fail(error_code, code, action);
    }
    if (!write(s, object.get(), normalized.get())) return fail(error_code, "501", action);
    return done(action);
}

pu_bool tshr_cds_entity_remove_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                    const char *tag_ids, const char **error_code,
                                    pu_uchar_array *) {
    const char *action = ptshrsc_cds_action_name_x_t_shr_remove_tags();
    pu_log_dv(kTag, "+++ %s: ObjectID[%s] TagIDs[%s]", action, object_id, tag_ids);
    entity_state *s = state_of(entity);
    if (s == nullptr || !s->enabled) return fail(error_code, "401", action);
    tshr_cds_object object;
    const char *code = nullptr;
    if (!protected_video(s, object_id, &object, &code)) return fail(error_code, code, action);
    // The read has to share the lock with the write. If one call removed tag 1 and another tag 2,
    // and both read 1, 2, 3 before either wrote, the later write would bring back a removed tag.
    std::lock_guard<std::mutex> lock(s->changes);
    std::string stored;
    if (!read_stored(s, object.get(), &stored)) return fail(error_code, "501", action);
    pu_uchar_buffer changed;
    if (!tshr_doc_remove_tags(stored.data(), stored.size(), tag_ids, changed.get(), &code)) {
        return fail(error_code, code, action);
    }
    if (!write(s, object.get(), changed.get())) return fail(error_code, "501", action);
    return done(action);
}

pu_bool tshr_cds_entity_set_tags(pupnp_dvc_service_instance *entity, const char *object_id,
                                 const char *tag_ids, const char *new_tags, const char **error_code,
                                 pu_uchar_array *) {
    const char *action = ptshrsc_cds_action_name_x_t_shr_set_tags();
    pu_log_dv(kTag, "+++ %s: ObjectID[%s] TagIDs[%s] newTags[%s]", action, object_id, tag_ids,
              new_tags);
    entity_state *s = state_of(entity);
    if (s == nullptr || !s->enabled) return fail(error_code, "401", action);
    // The pairing is checked before the object is looked at.
    pu_uchar_buffer changed;
    const char *code = nullptr;
    // Bad pairing wins over a bad object: an unknown id with unpaired tags gives 402, not 701.
    if (!tshr_doc_pairs_valid(tag_ids, new_tags)) return fail(error_code, "402", action);
    tshr_cds_object object;
    if (!protected_video(s, object_id, &object, &code)) return fail(error_code, code, action);
    std::lock_guard<std::mutex> lock(s->changes);
    std::string stored;
    if (!read_stored(s, object.get(), &stored)) return fail(error_code, "501", action);
    if (!tshr_doc_set_tags(stored.data(), stored.size(), tag_ids, new_tags, changed.get(), &code)) {
        return fail(error_code, code, action);
    }
    // When the new text equals the stored one the write is skipped and the action still succeeds.
    if (stored != changed.str() && !write(s, object.get(), changed.get())) {
        return fail(error_code, "501", action);
    }
    return done(action);
}

// Hands out lifecycle functions and operations alike as one untyped pointer, so the caller must
// cast by the name it asked for. An unknown or null name gives null.
pupnp_function tshr_cds_entity_get_query_interface(const char *name) {
    struct entry {
        const char *(*name)(void);
        pupnp_function function;
    };
    static const entry kTable[] = {
        {pupnp_dvc_service_component_interface_name_init, fn(entity_init)},
        {pupnp_dvc_service_component_interface_name_free, fn(entity_free)},
        {pupnp_dvc_service_component_interface_name_start, fn(entity_start)},
        {pupnp_dvc_service_component_interface_name_stop, fn(entity_stop)},
        {pupnp_dvc_service_component_interface_name_get_component_name, fn(entity_name)},
        {ptshrsc_cds_action_name_x_t_shr_get_tags, fn(tshr_cds_entity_get_tags)},
        {ptshrsc_cds_action_name_x_t_shr_create_tags, fn(tshr_cds_entity_create_tags)},
        {ptshrsc_cds_action_name_x_t_shr_remove_tags, fn(tshr_cds_entity_remove_tags)},
        {ptshrsc_cds_action_name_x_t_shr_set_tags, fn(tshr_cds_entity_set_tags)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}

pupnp_function ptshrsc_cds_stub_get_query_interface(const char *name) {
    return tshr_soap_stub_query_interface<stub_state, stub_name>(name);
}

pu_bool tshr_register_service(digital_media_server *server) {
    // The && skips the entity when the stub cannot be added, so a false result can come from
    // either step.
    pupnp *device = dms_get_device(server);
    const bool ok = pupnp_dvc_service_adapter_set_component(device, TSHR_CDS_SERVICE_ID,
                                                            ptshrsc_cds_stub_get_query_interface) &&
                    pupnp_dvc_service_adapter_set_component(device, TSHR_CDS_SERVICE_ID,
                                                            tshr_cds_entity_get_query_interface);
    if (!ok) pu_log_e(kTag, "cannot add the tag components to the ContentDirectory");
    return ok;
}
