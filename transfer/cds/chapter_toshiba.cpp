// The toshiba chapter action (see transfer/cds/chapter_toshiba.h).
#include "transfer/cds/chapter_toshiba.h"

#include <string.h>

#include <new>
#include <string>

#include "av/pav_urn.h"
#include "server/app/digital_media_server.h"
#include "server/recorder/dmspu_action_private.h"
#include "server/recorder/dmspu_soap_client.h"
#include "transfer/cds/tshr_cds_object.h"
#include "transfer/cds/tshr_soap_stub.h"
#include "transfer/chapter/chapter_converter.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Serves the X_Toshiba_GetChapterList action and can also send it to another server. On the
// serving side the stub parses the request and calls the entity through a generic function
// pointer; the entity fetches the object, converts its stored tags to chapter text, and the stub
// wraps that in the response. The sending side uses the same makers and parsers. The entity's
// state hangs on private_data: init creates it, start adds the database that the action needs, and
// free deletes it.
constexpr const char *kTag = "chapeter_toshiba_cds_entity";
constexpr const char *kFilter = "@refID,@pemra:file,res";

constexpr const char *k_in[] = {"ObjectID"};
constexpr const char *k_out[] = {"Result"};
// The single description of the action; requests and responses are both made and parsed from it,
// so the two directions cannot drift apart.
constexpr pav_action_spec k_spec = {"X_Toshiba_GetChapterList", k_in, 1, k_out};

// enabled is settled once in init; db stays NULL until start has found the database.
struct entity_state {
    pcdsrdb *db = nullptr;
    bool enabled = false;
};

// NULL for a missing instance and also for one before init or after free, so callers have one case
// to test.
entity_state *state_of(pupnp_dvc_service_instance *entity) {
    return entity != nullptr ? static_cast<entity_state *>(entity->private_data) : nullptr;
}

// Version 1 here has to agree with the service type that the sending function puts in the action.
pu_bool write_request(dmspu_soap_action *action, pu_uchar_array *body) {
    return chapter_toshiba_make_x_toshiba_get_chapter_list(body, 1, action->in.object_id);
}

pu_bool read_response(dmspu_soap_action *action, const char *body, size_t length,
                      pu_param *parameters) {
    return chapter_toshiba_parse_x_toshiba_get_chapter_list_response(body, length, parameters,
                                                                     &action->out.result);
}

// Gives NULL both for a NULL text and for a failed copy, so a caller cannot tell the two apart.
char *clone(const char *text) {
    char *copy = nullptr;
    return text != nullptr && pu_str_clone(text, &copy) ? copy : nullptr;
}

// A format that is not listed is no error: the component still loads, and the action then answers
// 401. Only an unreadable setting or a failed allocation makes init fail, and private_data is then
// left as it was.
pu_bool entity_init(pupnp_dvc_service_instance *instance) {
    const pu_param *params = instance->service != nullptr ? &instance->service->params : nullptr;
    pu_bool listed = false;
    if (!tshr_cds_format_listed(params, "toshiba", &listed)) {
        pu_log_e(kTag, "tshr_exportable_chapter_format cannot be read");
        return false;
    }
    auto *s = new (std::nothrow) entity_state;
    if (s == nullptr) return false;
    s->enabled = listed;
    if (listed) pu_log_i(kTag, "ENABLED");
    instance->private_data = s;
    return true;
}

// Clearing the pointer makes a second call harmless, as state_of then returns NULL.
void entity_free(pupnp_dvc_service_instance *instance) {
    entity_state *s = state_of(instance);
    if (s == nullptr) return;
    delete s;
    instance->private_data = nullptr;
}

// Needs the state from init. A missing database fails the start, so an entity that started has a
// db that is not NULL.
pu_bool entity_start(pupnp_dvc_service_instance *instance) {
    entity_state *s = state_of(instance);
    if (s == nullptr) return false;
    s->db = tshr_cds_find_database(instance, kTag);
    return s->db != nullptr;
}

pu_bool entity_stop(pupnp_dvc_service_instance *) {
    return true;
}

const char *entity_name() {
    return "chapter_toshiba_cds_entity";
}

const char *stub_name() {
    return "chapter_toshiba_cds_stub";
}

// Returns NULL on success, otherwise the UPnP error code as text: 402 when the arguments cannot be
// parsed, the entity's own code when it refuses, 603 when the response cannot be built.
const char *run_get(pupnp_function op, pupnp_dvc_service_instance *component,
                    const pupnp_dvc_service_upnp_control_request *control, int version,
                    pu_uchar_array *body) {
    pu_param args;
    pu_str_array_init(&args);
    const char *id = nullptr, *code = nullptr;
    pu_uchar_buffer result, description;
    if (!chapter_toshiba_parse_x_toshiba_get_chapter_list(
            reinterpret_cast<const char *>(control->body), control->body_length, &args, &id)) {
        code = "402";
    } else if (!reinterpret_cast<decltype(&chapter_toshiba_get_chapter_list)>(op)(
                   component, id, result.get(), &code, description.get())) {
        // The entity can fail without giving a code. NULL would then pass for success, so 501
        // takes its place.
        code = code != nullptr ? code : "501";
    } else if (!chapter_toshiba_make_x_toshiba_get_chapter_list_response(body, version,
                                                                         result.str())) {
        code = "603";
    }
    // id was obtained through args, so args is released only after the entity has used it, on
    // every path.
    pu_str_array_free(&args);
    return code;
}

const tshr_soap_stub_action_row kActions[] = {
    {chapter_toshiba_action_name_x_toshiba_get_chapter_list, run_get},
};

tshr_soap_stub_state *stub_state() {
    // Created on the first call and shared by all later ones; initialisation of a local static is
    // thread-safe. The 1 is the number of rows in kActions and must change with the table.
    static tshr_soap_stub_state *s =
        tshr_soap_stub_state_create("chapter_toshiba_cds_stub", kActions, 1);
    return s;
}

// Erases the function's type so that different signatures fit in one table. Whoever calls the
// pointer must cast it back to the exact type, as run_get does with decltype; calling it through
// another type is undefined.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// Returns false so that a caller can set the code, log and leave in one statement. error_code must
// not be NULL.
bool fail(const char **error_code, const char *code) {
    *error_code = code;
    pu_log_ev(kTag, "!!! %s", k_spec.name);
    return false;
}

}  // namespace

const char *chapter_toshiba_action_name_x_toshiba_get_chapter_list(void) {
    return k_spec.name;
}

pu_bool chapter_toshiba_make_x_toshiba_get_chapter_list(pu_uchar_array *buffer, int version,
                                                        const char *object_id) {
    // A NULL buffer is refused before the maker runs. The false in the call selects the request
    // form; the response maker passes true.
    return buffer != nullptr &&
           pav_action_make(buffer, pav_urn_cds(version), k_spec, false, {object_id}) != nullptr;
}

pu_bool chapter_toshiba_parse_x_toshiba_get_chapter_list(const char *body, size_t length,
                                                         pu_param *arguments,
                                                         const char **object_id) {
    return dmspu_action_parse(body, length, arguments, k_spec, false, dmspu_action_count::at_least,
                              {object_id});
}

pu_bool chapter_toshiba_make_x_toshiba_get_chapter_list_response(pu_uchar_array *buffer,
                                                                 int version, const char *result) {
    return buffer != nullptr &&
           pav_action_make(buffer, pav_urn_cds(version), k_spec, true, {result}) != nullptr;
}

pu_bool chapter_toshiba_parse_x_toshiba_get_chapter_list_response(const char *body, size_t length,
                                                                  pu_param *arguments,
                                                                  const char **result) {
    return dmspu_action_parse(body, length, arguments, k_spec, true, dmspu_action_count::at_least,
                              {result});
}

// Sends the action to control_url and copies the Result text into result. status, error_code and
// description may each be NULL when not wanted, but result is used without a test. The status
// buffer must have room for the client's status text.
pu_bool chapter_toshiba_soap_get_chapter_list(const char *control_url, const char *object_id,
                                              pu_uchar_array *result, char *status,
                                              char **error_code, char **description) {
    // The outputs are reset before anything can fail, so an early return leaves no values from a
    // previous call.
    if (status != nullptr) status[0] = '\0';
    if (error_code != nullptr) *error_code = nullptr;
    if (description != nullptr) *description = nullptr;
    pu_array_truncate(result);
    dmspu_soap_client client;
    if (!dmspu_soap_client_init(&client, DMSPU_SOAP_CLIENT_USER_AGENT)) return false;
    dmspu_soap_action action;
    // Zeroing makes out.result NULL until the reader fills it, which is how the check after the
    // invoke notices a missing Result.
    memset(&action, 0, sizeof action);
    action.service_type = pav_urn_cds(1);
    action.action_name = k_spec.name;
    action.writer = write_request;
    action.reader = read_response;
    action.in.object_id = object_id;
    // Success needs all four steps: a reply that parses but carries no Result still counts as
    // failed.
    const bool ok = dmspu_soap_client_set_url(&client, control_url) &&
                    dmspu_soap_client_invoke(&client, &action) && action.out.result != nullptr &&
                    pu_uchar_array_copys0(result, action.out.result);
    if (status != nullptr) pu_str_copy(status, client.status);
    if (!ok) {
        // The caller gets copies of its own, because the client that holds the originals is freed
        // just below.
        if (error_code != nullptr) *error_code = clone(client.error_code);
        if (description != nullptr) *description = clone(client.error_description);
    }
    dmspu_soap_client_free(&client);
    return ok;
}

// Fetches the object, accepts only a protected video item, and converts the tags stored for it
// into the chapter text in result. Each refusal goes through fail, which sets the error code.
pu_bool chapter_toshiba_get_chapter_list(pupnp_dvc_service_instance *entity, const char *object_id,
                                         pu_uchar_array *result, const char **error_code,
                                         pu_uchar_array *) {
    pu_log_dv(kTag, "+++ %s: ObjectID[%s]", k_spec.name, object_id);
    entity_state *s = state_of(entity);
    // A missing state and a format that was not enabled look the same to the client: 401, as if
    // the action did not exist.
    if (s == nullptr || !s->enabled) return fail(error_code, "401");
    tshr_cds_object object;
    const char *code = nullptr;
    // The code comes from the fetch; should it be NULL, run_get reports 501.
    if (!object.fetch(s->db, object_id, kFilter, true, &code)) return fail(error_code, code);
    if (!tshr_cds_is_protected_video(object.get())) {
        pu_log_wv(kTag, "object %s is not a protected video item", object_id);
        return fail(error_code, "501");
    }
    pu_uchar_buffer stored;
    const bool has = tshr_cds_read_container_tags(object.get(), stored.get());
    // An object without stored tags is not refused here: the converter is called with NULL and
    // decides the outcome. The text is terminated afterwards because run_get reads it as a C
    // string.
    if (!cc_pemra2toshiba(has ? stored.str() : nullptr, result) ||
        !tshr_cds_terminate_text(result)) {
        return fail(error_code, "501");
    }
    pu_log_dv(kTag, "--- %s", k_spec.name);
    return true;
}

// Looks functions up by name, the action itself included under its SOAP name. NULL and unknown
// names give NULL. An entry's function must keep the signature that its caller casts back to.
pupnp_function chapter_toshiba_cds_entity_get_query_interface(const char *name) {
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
        {chapter_toshiba_action_name_x_toshiba_get_chapter_list,
         fn(chapter_toshiba_get_chapter_list)},
    };
    if (name == nullptr) return nullptr;
    for (const entry &e : kTable) {
        if (strcmp(name, e.name()) == 0) return e.function;
    }
    return nullptr;
}

// The shared stub code does the lookup; the template arguments tie it to this file's action table
// and component name.
pupnp_function chapter_toshiba_cds_stub_get_query_interface(const char *name) {
    return tshr_soap_stub_query_interface<stub_state, stub_name>(name);
}

// Both components go under the same service id, the stub first; the entity is added only if the
// stub was accepted.
pu_bool chapter_toshiba_register_service(digital_media_server *server) {
    pupnp *device = dms_get_device(server);
    const bool ok =
        pupnp_dvc_service_adapter_set_component(device, TSHR_CDS_SERVICE_ID,
                                                chapter_toshiba_cds_stub_get_query_interface) &&
        pupnp_dvc_service_adapter_set_component(device, TSHR_CDS_SERVICE_ID,
                                                chapter_toshiba_cds_entity_get_query_interface);
    if (!ok) pu_log_e(kTag, "cannot add the chapter components to the ContentDirectory");
    return ok;
}
