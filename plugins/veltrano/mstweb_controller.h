// The controller of the web administration plug-in: the session gate, the reply document and
// the dispatch of page and action requests, with the pages that belong to no other module
// (menu, settings overview, message lookup, login, password and server name).
//
// A request from the box itself (its loopback address or the address it was sent to) has the
// free pass; any other needs a session made by a login. Actions that change something (the
// password, the server name, shared folders, file types and client access) are taken only by
// POST and with the CSRF token of the session in force, which the menu reply hands out; a
// password change also needs the current password once one is stored. The login itself is
// taken only by POST. Before any page, the gate makes sure the default file-type file exists.
#pragma once

#include <stdint.h>

#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;
typedef struct pupnp_dvcdsc_device pupnp_dvcdsc_device;

typedef struct mstweb_controller {
    pupnp *handle;
    const char *udn;  // the media server device's
    uint32_t max_allowed_clients;
    const char *method;
    const char *session_id;  // in force: the query's, the free pass or a login's; NULL none
    const char *controller;
    const char *action;
    const char *content;
    char *login_session_id;  // made by a login in this request (owned)
    uint16_t local_port;
    char remote_host[PU_IP_HOST_SIZE];
    const pu_str_array *names;
    const pu_str_array *values;
    pu_str_array *reply_headers;
    pu_uchar_array *reply_body;
} mstweb_controller;

// The whole controller; true: the reply headers and body are ready for a 200.
pu_bool mstweb_controller_control(pupnp *handle, const pupnp_dvcdsc_device *device,
                                  uint32_t max_allowed_clients, const char *method,
                                  const pu_str_array *names, const pu_str_array *values,
                                  const pu_ip *local, const pu_ip *remote,
                                  pu_str_array *reply_headers, pu_uchar_array *reply_body);
pu_bool mstweb_controller_dispatch(mstweb_controller *c);
pu_bool mstweb_controller_send_whole_page(pu_str_array *reply_headers, pu_uchar_array *reply_body);
pu_bool mstweb_controller_page_menu(mstweb_controller *c);
const char *mstweb_controller_get_query_value(const mstweb_controller *c, const char *name);
pu_bool mstweb_controller_get_query_values(const mstweb_controller *c, const char *name,
                                           pu_str_array *out);
// The partial reply document around body (NULL: none) with the outcome's three texts.
pu_bool mstweb_controller_make_xml_reply(mstweb_controller *c, const char *state,
                                         const char *message, const char *message_id,
                                         const pu_uchar_array *body);
pu_bool mstweb_controller_make_result_reply(mstweb_controller *c, pu_bool success,
                                            const pu_uchar_array *body);
pu_bool mstweb_controller_make_no_session_reply(mstweb_controller *c, const char *body);
pu_bool mstweb_controller_set_content_headers(pu_str_array *headers, const pu_uchar_array *body,
                                              pu_bool html);
// The message list of (id, text id) pairs; n pairs.
pu_bool mstweb_controller_append_message_list(pu_uchar_array *out, const char *const *ids,
                                              const int *texts, uint32_t n);
