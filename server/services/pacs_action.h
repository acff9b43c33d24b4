// Codecs of the X_AccessControl service's seven actions, its state-variable names and service
// type, and the client-side list that holds an allow or deny list read from a response. Every
// action has five functions named after it: its name, a request maker and parser, a response
// maker and parser. Makers empty the body and write the envelope in the service type of the
// version (false for an unknown version or a failed buffer); parsers parse the envelope into
// the parameter list, look the arguments up by name and hand out pointers into the list. Lists
// are CSV texts (pu_csv_make / pu_csv_split).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// "urn:schemas-harlok-com:service:X_AccessControl:1" for version 1, NULL for any other.
const char *pacs_urn_acs(uint32_t version);

const char *pacs_state_variable_name_a_arg_type_mac_list(void);
const char *pacs_state_variable_name_a_arg_type_permission(void);
const char *pacs_state_variable_name_a_arg_type_friendly_name_list(void);
const char *pacs_state_variable_name_a_arg_type_device_description_url_list(void);
const char *pacs_state_variable_name_default_permission(void);
const char *pacs_state_variable_name_permissions_update_id(void);

const char *pacs_action_name_set_permissions(void);
pu_bool pacs_make_set_permissions(pu_uchar_array *body, uint32_t version, const char *mac_list,
                                  const char *permission);
pu_bool pacs_parse_set_permissions(const char *body, size_t length, pu_param *params,
                                   const char **mac_list, const char **permission);
pu_bool pacs_make_set_permissions_response(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_set_permissions_response(const char *body, size_t length, pu_param *params);

const char *pacs_action_name_remove_entries(void);
pu_bool pacs_make_remove_entries(pu_uchar_array *body, uint32_t version, const char *mac_list);
pu_bool pacs_parse_remove_entries(const char *body, size_t length, pu_param *params,
                                  const char **mac_list);
pu_bool pacs_make_remove_entries_response(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_remove_entries_response(const char *body, size_t length, pu_param *params);

const char *pacs_action_name_get_allow_list(void);
pu_bool pacs_make_get_allow_list(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_get_allow_list(const char *body, size_t length, pu_param *params);
pu_bool pacs_make_get_allow_list_response(pu_uchar_array *body, uint32_t version,
                                          const char *mac_list, const char *friendly_name_list,
                                          const char *device_description_url_list);
pu_bool pacs_parse_get_allow_list_response(const char *body, size_t length, pu_param *params,
                                           const char **mac_list, const char **friendly_name_list,
                                           const char **device_description_url_list);

const char *pacs_action_name_get_deny_list(void);
pu_bool pacs_make_get_deny_list(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_get_deny_list(const char *body, size_t length, pu_param *params);
pu_bool pacs_make_get_deny_list_response(pu_uchar_array *body, uint32_t version,
                                         const char *mac_list, const char *friendly_name_list,
                                         const char *device_description_url_list);
pu_bool pacs_parse_get_deny_list_response(const char *body, size_t length, pu_param *params,
                                          const char **mac_list, const char **friendly_name_list,
                                          const char **device_description_url_list);

const char *pacs_action_name_set_default_permission(void);
pu_bool pacs_make_set_default_permission(pu_uchar_array *body, uint32_t version,
                                         const char *permission);
pu_bool pacs_parse_set_default_permission(const char *body, size_t length, pu_param *params,
                                          const char **permission);
pu_bool pacs_make_set_default_permission_response(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_set_default_permission_response(const char *body, size_t length,
                                                   pu_param *params);

const char *pacs_action_name_get_default_permission(void);
pu_bool pacs_make_get_default_permission(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_get_default_permission(const char *body, size_t length, pu_param *params);
pu_bool pacs_make_get_default_permission_response(pu_uchar_array *body, uint32_t version,
                                                  const char *permission);
pu_bool pacs_parse_get_default_permission_response(const char *body, size_t length,
                                                   pu_param *params, const char **permission);

const char *pacs_action_name_get_permissions_update_id(void);
pu_bool pacs_make_get_permissions_update_id(pu_uchar_array *body, uint32_t version);
pu_bool pacs_parse_get_permissions_update_id(const char *body, size_t length, pu_param *params);
pu_bool pacs_make_get_permissions_update_id_response(pu_uchar_array *body, uint32_t version,
                                                     uint32_t id);
// Id must be a 32-bit unsigned decimal number taking up the whole value.
pu_bool pacs_parse_get_permissions_update_id_response(const char *body, size_t length,
                                                      pu_param *params, uint32_t *id);

// An allow or deny list: entry i of the three lists belongs to one device.
typedef struct pacs_client_list {
    pu_str_array macs;
    pu_str_array friendly_names;
    pu_str_array dvcdsc_urls;
} pacs_client_list;

typedef struct pacs_client_list_entry {
    const char *mac;
    const char *friendly_name;
    const char *dvcdsc_url;
} pacs_client_list_entry;

void pacs_client_list_init(pacs_client_list *list);
void pacs_client_list_free(pacs_client_list *list);
// Empties the lists and splits the three CSV texts into them. With exactly one MAC, a name or
// URL text that gave no entry gives one empty string. Lists of unequal length are emptied again
// and the result is false.
pu_bool pacs_client_list_set_response(pacs_client_list *list, const char *mac_csv,
                                      const char *friendly_name_csv, const char *url_csv);
uint32_t pacs_client_list_get_length(const pacs_client_list *list);
// Pointers into the lists; false when index >= length.
pu_bool pacs_client_list_get(const pacs_client_list *list, uint32_t index,
                             pacs_client_list_entry *entry);
