// The contract between the HttpMediaTransport service and the transporters that serve its
// resource URLs, and the two operations every transporter uses when it answers: the response
// header builder and the DLNA transfer-mode check.
//
// A transporter is one query-interface function that maps the interface names below (whole
// strings) to its entries; there is one instance of each transporter per process, so the
// entries take no instance argument. The service calls init at registration, then the listener
// setters; at each start enable_cache, set_upnp, set_parameters and start; per request
// enable_thread and then transport on the chosen thread; stop at service stop and while
// streaming is switched off; free at service free.
//
// Decisions a reader would not guess:
// - The header builder leaves out Last-Modified for a file changed within the last five
//   seconds (it may still be being written), and gives an HTTP/1.0 client of a chunked answer
//   neither Transfer-Encoding nor Content-Length: the body then ends with the connection.
// - A transfer mode the client did not ask for is filled in by the check: from the DLNA 1.5
//   flags when the resource has them, else from the object class.
#pragma once

#include <stdint.h>

#include "transport/pmsd_transport_event.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

typedef struct pmsd_cacher pmsd_cacher;

// A content length that is not given.
#define PMSD_TRANSPORTER_LENGTH_UNKNOWN UINT64_MAX

// The transporter: a query-interface function (NULL for a name it does not offer).
typedef pupnp_function (*pmsd_transporter)(const char *name);

// Entry signatures.
typedef pu_bool (*pmsd_transporter_init_function)(void);
typedef pu_bool (*pmsd_transporter_start_function)(void);
typedef void (*pmsd_transporter_stop_function)(void);
typedef void (*pmsd_transporter_free_function)(void);
typedef const char *(*pmsd_transporter_get_transporter_name_function)(void);
typedef pu_bool (*pmsd_transporter_enable_cache_function)(pmsd_cacher *cacher);
// True: the connection may stay persistent.
typedef pu_bool (*pmsd_transporter_transport_function)(pupnp_dvc_context *context,
                                                       pupnp_dvc_service_http_request *request,
                                                       const char *didl);
// True: serve this request on a thread of its own.
typedef pu_bool (*pmsd_transporter_enable_thread_function)(pupnp_dvc_context *context,
                                                           pupnp_dvc_service_http_request *request,
                                                           const char *didl);
typedef pu_bool (*pmsd_transporter_set_transport_event_listener_function)(
    pmsd_transport_event_listener listener, void *user);
typedef pu_bool (*pmsd_transporter_set_parameters_function)(pu_param *parameters);
typedef pu_bool (*pmsd_transporter_set_parameter_function)(const char *name, const char *value);
typedef pu_bool (*pmsd_transporter_get_parameter_function)(const char *name, pu_uchar_array *out);
typedef const char *(*pmsd_transporter_get_parameter2_function)(const char *name);
typedef pu_bool (*pmsd_transporter_set_upnp_function)(pupnp *upnp);

const char *pmsd_transporter_interface_name_init(void);
const char *pmsd_transporter_interface_name_start(void);
const char *pmsd_transporter_interface_name_stop(void);
const char *pmsd_transporter_interface_name_free(void);
const char *pmsd_transporter_interface_name_get_transporter_name(void);
const char *pmsd_transporter_interface_name_enable_cache(void);
const char *pmsd_transporter_interface_name_transport(void);
const char *pmsd_transporter_interface_name_enable_thread(void);
const char *pmsd_transporter_interface_name_set_pre_transport_event_listener(void);
const char *pmsd_transporter_interface_name_set_post_transport_event_listener(void);
const char *pmsd_transporter_interface_name_set_parameters(void);
const char *pmsd_transporter_interface_name_set_parameter(void);
const char *pmsd_transporter_interface_name_get_parameter(void);
const char *pmsd_transporter_interface_name_get_parameter2(void);
const char *pmsd_transporter_interface_name_set_upnp(void);

// A transporter's entries, NULL where it offers none: its query-interface function can then
// be pmsd_transporter_entry on one static record.
typedef struct pmsd_transporter_entries {
    pmsd_transporter_init_function init = nullptr;
    pmsd_transporter_start_function start = nullptr;
    pmsd_transporter_stop_function stop = nullptr;
    pmsd_transporter_free_function free = nullptr;
    pmsd_transporter_get_transporter_name_function get_transporter_name = nullptr;
    pmsd_transporter_enable_cache_function enable_cache = nullptr;
    pmsd_transporter_transport_function transport = nullptr;
    pmsd_transporter_enable_thread_function enable_thread = nullptr;
    pmsd_transporter_set_transport_event_listener_function set_pre_transport_event_listener =
        nullptr;
    pmsd_transporter_set_transport_event_listener_function set_post_transport_event_listener =
        nullptr;
    pmsd_transporter_set_parameters_function set_parameters = nullptr;
    pmsd_transporter_set_parameter_function set_parameter = nullptr;
    pmsd_transporter_get_parameter_function get_parameter = nullptr;
    pmsd_transporter_get_parameter2_function get_parameter2 = nullptr;
    pmsd_transporter_set_upnp_function set_upnp = nullptr;
} pmsd_transporter_entries;

// The entry of that interface name, or NULL (also for a NULL name).
pupnp_function pmsd_transporter_entry(const pmsd_transporter_entries *entries, const char *name);

// Completes headers (the transporter's own lines may already be in it) and writes the header
// block after the status line the transporter wrote, then flushes. content_features is the
// fourth protocolInfo field or NULL; last_modified_text NULL gives no Last-Modified; mode is
// 0 to 3. scratch is work space. False on any failure (a line over the header line limit, the
// list not growing, the write failing).
pu_bool pmsd_transporter_write_response_header(pupnp_dvc_context *context, const char *content_type,
                                               const char *content_features, int32_t mtime,
                                               const char *last_modified_text,
                                               uint64_t content_length, int32_t transfer_mode,
                                               pu_bool chunked, pu_str_array *headers,
                                               pu_uchar_array *scratch);

// mode is in-out: the requested mode (0 when none was asked for) becomes the default one when
// none was asked for. False with *status_out = "406" when the mode is refused; false with
// *status_out untouched when content_features cannot be parsed.
pu_bool pmsd_transporter_check_transfer_mode(const char *content_features, const char *upnp_class,
                                             int32_t *mode, const char **status_out);
