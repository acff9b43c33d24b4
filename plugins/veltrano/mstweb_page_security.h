// The client access page: the daemon's allow and deny lists of client MAC addresses
// (X_AccessControl) with each client's IP address from the box's ARP table, the moves between
// the lists within the max_num_of_allowed_clients limit, removals, the default permission, and
// the switch of the page's security dialog.
#pragma once

#include <string>

#include "plugins/veltrano/mstweb_controller.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

#define MSTWEB_SECURITY_SELECTIONS_MAX 1000u

pu_bool mstweb_model_security_get_control_url(pupnp *handle, std::string *url);
pu_bool mstweb_model_security_get_default(pupnp *handle, pu_uchar_array *out);
pu_bool mstweb_model_security_set_default(pupnp *handle, pu_bool allow);
// The list's MACs and friendly names, sorted by MAC.
pu_bool mstweb_model_security_get_allow_list(pupnp *handle, pu_str_array *macs,
                                             pu_str_array *names);
pu_bool mstweb_model_security_get_deny_list(pupnp *handle, pu_str_array *macs, pu_str_array *names);
pu_bool mstweb_model_security_move(pupnp *handle, const pu_str_array *macs, pu_bool to_allow);
pu_bool mstweb_model_security_delete(pupnp *handle, const pu_str_array *macs);
// For each MAC the IPv4 address of its ARP entry, or an empty string.
pu_bool mstweb_model_security_get_ip_list(const pu_str_array *macs, pu_str_array *ips);

// The MACs of the sec_a_se and sec_d_se values (MAC, IP): each must read as a MAC, which is
// written back in the daemon's form; at most MSTWEB_SECURITY_SELECTIONS_MAX, none twice.
pu_bool mstweb_controller_split_selected_ids(const mstweb_controller *c, pu_str_array *macs);

pu_bool mstweb_view_create_client_list_html(const pu_str_array *macs, const pu_str_array *ips,
                                            const pu_str_array *names, pu_bool allow,
                                            pu_uchar_array *out);

pu_bool mstweb_controller_page_security(mstweb_controller *c);
pu_bool mstweb_controller_page_client_list(mstweb_controller *c);
pu_bool mstweb_controller_move_clients(mstweb_controller *c);
pu_bool mstweb_controller_page_security_action(mstweb_controller *c);
