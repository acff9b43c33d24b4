// The X_AccessControl action codecs on the AV vocabulary's action machinery, and the client
// list of an allow or deny list.
#include "server/services/pacs_action.h"

#include "av/pav_cds_action_private.h"
#include "util/pu_csv.h"

namespace {

// Translates X_AccessControl calls to and from SOAP bodies, and keeps the device lists that come
// back in such answers. Each action has one constant spec naming its arguments; the public
// functions, many of them stamped out by macros, pass that spec with their values or targets to
// make or parse, which hand the work to the shared pav_action machinery. Arguments are matched to
// names by position, so the order in a spec and in a call must agree. The client list at the end
// splits three CSV texts into parallel arrays that are filled, emptied and read together.
constexpr const char *kNone[] = {""};
// C++ has no zero-length arrays, so the span points at a one-element array but is given length 0;
// the element itself is never reached through it.
constexpr std::span<const char *const> kEmpty(kNone, 0);
// MacList comes first and Permission second, the order in which the SetPermissions maker and
// parser list their values and targets.
constexpr const char *kSetPermissionsIn[] = {"MacList", "Permission"};
constexpr const char *kMacList[] = {"MacList"};
constexpr const char *kPermission[] = {"Permission"};
// Shared by the allow and deny list responses. DEVICE_LISTS_RESPONSE passes its three pointers in
// exactly this order.
constexpr const char *kDeviceLists[] = {"MacList", "FriendlyNameList", "DeviceDescriptionUrlList"};
constexpr const char *kId[] = {"Id"};

// In each row the request's argument names come before the response's, and the number between them
// equals the count of request names: 2 here, 1 for RemoveEntries and SetDefaultPermission, 0 for
// the four getters.
const pav_action_spec k_set_permissions = {"SetPermissions", kSetPermissionsIn, 2, kEmpty};
const pav_action_spec k_remove_entries = {"RemoveEntries", kMacList, 1, kEmpty};
const pav_action_spec k_get_allow_list = {"GetAllowList", kEmpty, 0, kDeviceLists};
const pav_action_spec k_get_deny_list = {"GetDenyList", kEmpty, 0, kDeviceLists};
const pav_action_spec k_set_default_permission = {"SetDefaultPermission", kPermission, 1, kEmpty};
const pav_action_spec k_get_default_permission = {"GetDefaultPermission", kEmpty, 0, kPermission};
// The argument on the wire is called Id, while the state variable is called PermissionsUpdateID;
// the two names are not interchangeable.
const pav_action_spec k_get_permissions_update_id = {"GetPermissionsUpdateID", kEmpty, 0, kId};

// Turns the pointer result of pav_action_make into a pu_bool, NULL meaning failure. The response
// flag tells whether values belong to the request or the response names of the spec. A version
// other than 1 goes down as a NULL service type.
pu_bool make(pu_uchar_array *body, uint32_t version, const pav_action_spec &spec, bool response,
             std::initializer_list<pav_action_value> values) {
    return pav_action_make(body, pacs_urn_acs(version), spec, response, values) != nullptr;
}

// Counterpart of make, with targets where make has values; it takes no version.
pu_bool parse(const char *body, size_t length, pu_param *params, const pav_action_spec &spec,
              bool response, std::initializer_list<pav_action_target> targets) {
    // A missing body is answered here, before params or a target is touched.
    if (body == nullptr) return false;
    return pav_action_parse(body, length, params, spec, response, targets);
}

}  // namespace

const char *pacs_urn_acs(uint32_t version) {
    return version == 1 ? "urn:schemas-harlok-com:service:X_AccessControl:1" : nullptr;
}

// The A_ARG_TYPE_ prefix is the UPnP convention for state variables that exist only to give an
// action argument its type. DefaultPermission and PermissionsUpdateID below are ordinary variables
// and so go without it.
const char *pacs_state_variable_name_a_arg_type_mac_list(void) {
    return "A_ARG_TYPE_MacList";
}
const char *pacs_state_variable_name_a_arg_type_permission(void) {
    return "A_ARG_TYPE_Permission";
}
const char *pacs_state_variable_name_a_arg_type_friendly_name_list(void) {
    return "A_ARG_TYPE_FriendlyNameList";
}
const char *pacs_state_variable_name_a_arg_type_device_description_url_list(void) {
    return "A_ARG_TYPE_DeviceDescriptionUrlList";
}
const char *pacs_state_variable_name_default_permission(void) {
    return "DefaultPermission";
}
const char *pacs_state_variable_name_permissions_update_id(void) {
    return "PermissionsUpdateID";
}

// Token pasting ties the macro argument to both the spec and the public name: NAME(get_allow_list)
// defines pacs_action_name_get_allow_list, which returns k_get_allow_list.name, "GetAllowList".
// The argument must therefore match the k_ constant's suffix exactly.
#define NAME(action)                              \
    const char *pacs_action_name_##action(void) { \
        return k_##action.name;                   \
    }
// For the four getters, whose requests carry no arguments. The parser still runs the body through
// parse with no targets, so its result reports on the envelope and params is handed over as for
// other actions.
#define EMPTY_REQUEST(action)                                                        \
    pu_bool pacs_make_##action(pu_uchar_array *body, uint32_t version) {             \
        return make(body, version, k_##action, false, {});                           \
    }                                                                                \
    pu_bool pacs_parse_##action(const char *body, size_t length, pu_param *params) { \
        return parse(body, length, params, k_##action, false, {});                   \
    }
// For the three actions that change something and answer without arguments. It differs from
// EMPTY_REQUEST only in the response flag and the _response suffix.
#define EMPTY_RESPONSE(action)                                                                  \
    pu_bool pacs_make_##action##_response(pu_uchar_array *body, uint32_t version) {             \
        return make(body, version, k_##action, true, {});                                       \
    }                                                                                           \
    pu_bool pacs_parse_##action##_response(const char *body, size_t length, pu_param *params) { \
        return parse(body, length, params, k_##action, true, {});                               \
    }
// All three arguments have the same type, so the compiler would not notice a swap; their order
// here has to stay that of kDeviceLists.
#define DEVICE_LISTS_RESPONSE(action)                                                              \
    pu_bool pacs_make_##action##_response(pu_uchar_array *body, uint32_t version,                  \
                                          const char *mac_list, const char *friendly_name_list,    \
                                          const char *device_description_url_list) {               \
        return make(body, version, k_##action, true,                                               \
                    {mac_list, friendly_name_list, device_description_url_list});                  \
    }                                                                                              \
    pu_bool pacs_parse_##action##_response(const char *body, size_t length, pu_param *params,      \
                                           const char **mac_list, const char **friendly_name_list, \
                                           const char **device_description_url_list) {             \
        return parse(body, length, params, k_##action, true,                                       \
                     {mac_list, friendly_name_list, device_description_url_list});                 \
    }

NAME(set_permissions)
pu_bool pacs_make_set_permissions(pu_uchar_array *body, uint32_t version, const char *mac_list,
                                  const char *permission) {
    return make(body, version, k_set_permissions, false, {mac_list, permission});
}
pu_bool pacs_parse_set_permissions(const char *body, size_t length, pu_param *params,
                                   const char **mac_list, const char **permission) {
    return parse(body, length, params, k_set_permissions, false, {mac_list, permission});
}
EMPTY_RESPONSE(set_permissions)

NAME(remove_entries)
pu_bool pacs_make_remove_entries(pu_uchar_array *body, uint32_t version, const char *mac_list) {
    return make(body, version, k_remove_entries, false, {mac_list});
}
pu_bool pacs_parse_remove_entries(const char *body, size_t length, pu_param *params,
                                  const char **mac_list) {
    return parse(body, length, params, k_remove_entries, false, {mac_list});
}
EMPTY_RESPONSE(remove_entries)

NAME(get_allow_list)
EMPTY_REQUEST(get_allow_list)
DEVICE_LISTS_RESPONSE(get_allow_list)

NAME(get_deny_list)
EMPTY_REQUEST(get_deny_list)
DEVICE_LISTS_RESPONSE(get_deny_list)

NAME(set_default_permission)
pu_bool pacs_make_set_default_permission(pu_uchar_array *body, uint32_t version,
                                         const char *permission) {
    return make(body, version, k_set_default_permission, false, {permission});
}
pu_bool pacs_parse_set_default_permission(const char *body, size_t length, pu_param *params,
                                          const char **permission) {
    return parse(body, length, params, k_set_default_permission, false, {permission});
}
EMPTY_RESPONSE(set_default_permission)

NAME(get_default_permission)
EMPTY_REQUEST(get_default_permission)
pu_bool pacs_make_get_default_permission_response(pu_uchar_array *body, uint32_t version,
                                                  const char *permission) {
    // The same kPermission names serve as request arguments of SetDefaultPermission and as
    // response arguments here; the true flag selects the response side.
    return make(body, version, k_get_default_permission, true, {permission});
}
pu_bool pacs_parse_get_default_permission_response(const char *body, size_t length,
                                                   pu_param *params, const char **permission) {
    return parse(body, length, params, k_get_default_permission, true, {permission});
}

NAME(get_permissions_update_id)
EMPTY_REQUEST(get_permissions_update_id)
pu_bool pacs_make_get_permissions_update_id_response(pu_uchar_array *body, uint32_t version,
                                                     uint32_t id) {
    // The one numeric argument among these actions; it converts to a pav_action_value straight
    // from the uint32_t.
    return make(body, version, k_get_permissions_update_id, true, {id});
}
pu_bool pacs_parse_get_permissions_update_id_response(const char *body, size_t length,
                                                      pu_param *params, uint32_t *id) {
    // The uint32_t pointer makes this target a number, where the other parsers pass const char
    // pointers to receive text.
    return parse(body, length, params, k_get_permissions_update_id, true, {id});
}

#undef NAME
#undef EMPTY_REQUEST
#undef EMPTY_RESPONSE
#undef DEVICE_LISTS_RESPONSE

namespace {

// The three lists are emptied together so that their lengths stay equal, which the getters below
// rely on.
void truncate_all(pacs_client_list *list) {
    pu_str_array_truncate(&list->macs);
    pu_str_array_truncate(&list->friendly_names);
    pu_str_array_truncate(&list->dvcdsc_urls);
}

}  // namespace

// Has to run before any other use of the list, because the other functions work on the arrays as
// they find them.
void pacs_client_list_init(pacs_client_list *list) {
    pu_str_array_init(&list->macs);
    pu_str_array_init(&list->friendly_names);
    pu_str_array_init(&list->dvcdsc_urls);
}

void pacs_client_list_free(pacs_client_list *list) {
    pu_str_array_free(&list->macs);
    pu_str_array_free(&list->friendly_names);
    pu_str_array_free(&list->dvcdsc_urls);
}

// Replaces the whole content: old entries go first, even when the new texts then turn out to be
// unusable. Entry pointers obtained earlier should not be used after this call.
pu_bool pacs_client_list_set_response(pacs_client_list *list, const char *mac_csv,
                                      const char *friendly_name_csv, const char *url_csv) {
    if (list == nullptr) return false;
    truncate_all(list);
    // The first split that fails stops the others; whatever was already filled is emptied at the
    // end.
    bool ok = pu_csv_split(mac_csv, &list->macs) &&
              pu_csv_split(friendly_name_csv, &list->friendly_names) &&
              pu_csv_split(url_csv, &list->dvcdsc_urls);
    const uint32_t count = pu_array_count(&list->macs.list);
    if (ok && count == 1) {
        // A single device without a name or URL leaves those texts with no entry. One MAC with
        // counts 1, 0, 0 is thus padded to 1, 1, 1. With two MACs there is no padding, as it would
        // be unclear which device a missing entry belongs to, so counts 2, 1, 2 are refused.
        for (pu_str_array *other : {&list->friendly_names, &list->dvcdsc_urls})
            if (pu_array_count(&other->list) == 0) ok = pu_str_array_cato(other, "") && ok;
    }
    // Three empty texts that split into no entries pass with 0, 0, 0: an empty list is a valid
    // answer.
    ok = ok && pu_array_count(&list->friendly_names.list) == count &&
         pu_array_count(&list->dvcdsc_urls.list) == count;
    if (!ok) truncate_all(list);
    return ok;
}

// Counting the MACs is enough, since pacs_client_list_set_response leaves all three lists equally
// long. A NULL list counts as empty.
uint32_t pacs_client_list_get_length(const pacs_client_list *list) {
    return list == nullptr ? 0 : pu_array_count(&list->macs.list);
}

pu_bool pacs_client_list_get(const pacs_client_list *list, uint32_t index,
                             pacs_client_list_entry *entry) {
    // One check covers all three lookups because the lengths are equal. On an empty list even
    // index 0 is refused, and entry is left as it was.
    if (list == nullptr || entry == nullptr || index >= pacs_client_list_get_length(list))
        return false;
    entry->mac = pu_str_array_get_pos(&list->macs, index);
    entry->friendly_name = pu_str_array_get_pos(&list->friendly_names, index);
    entry->dvcdsc_url = pu_str_array_get_pos(&list->dvcdsc_urls, index);
    return true;
}
