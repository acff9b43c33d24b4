// The synchronous SOAP client of the recorder functions (transfer tool, chapter and tag
// exchange, automatic download, schedule checks): one call at a time from a worker thread, a
// descriptor per action tying it to its request writer and response reader, and one call
// function per action that sets up a client, runs the action and hands back the results or the
// failure details. The schedule calls on a recorder's X_ScheduledRecordingExt sit here too.
//
// Decisions a reader would not guess:
// - A client set up with dmspu_soap_client_set_url calls other devices only: no connect, the
//   first one included, reaches loopback, an any-address or one of the box's own addresses
//   (also through a name resolving to them), so that a URL handed in from outside cannot turn
//   the box against its own services. Internal callers that mean the box's own services say so
//   with dmspu_soap_client_set_own_url. The call functions and the asynchronous delete call
//   other devices only.
// - A response body longer than DMSPU_SOAP_CLIENT_BODY_MAX fails the call, and a whole call
//   ends by its deadline (DMSPU_SOAP_CLIENT_DEADLINE_MS unless set) however slowly a peer
//   trickles bytes; each read still waits at most 30 s.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "upnp/pupnp.h"
#include "upnp/pupnp_http_client.h"
#include "util/http/pu_http_client.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The User-Agent of every call.
#define DMSPU_SOAP_CLIENT_USER_AGENT "DLNADOC/1.50"
// Longest response body read.
#define DMSPU_SOAP_CLIENT_BODY_MAX (16u * 1024u * 1024u)
// Default whole-call deadline, and the time-outs of the steps.
#define DMSPU_SOAP_CLIENT_DEADLINE_MS 120000u
#define DMSPU_SOAP_CLIENT_CONNECT_TIMEOUT_MS 10000
#define DMSPU_SOAP_CLIENT_SEND_TIMEOUT_MS 10000
#define DMSPU_SOAP_CLIENT_READ_TIMEOUT_MS 30000
// Time-out of the asynchronous schedule delete.
#define DMSPU_XSRS_ASYNC_TIMEOUT_MS 30000
// Bytes of the caller's error-code buffer of dmspu_xsrs_create_record_schedule (at most five
// characters and a NUL).
#define DMSPU_XSRS_ERROR_CODE_SIZE 6u

typedef struct dmspu_soap_client {
    char status[PU_HTTP_CLIENT_STATUS_SIZE];  // of the last response; empty before one
    const char *error_code;         // of the last SOAP fault, into parameters; NULL when none
    const char *error_description;  // likewise
    pu_http_client http;
    pu_str_array request_headers;
    pu_uchar_array request_body;
    pu_uchar_array response_body;
    pu_str_array response_headers;
    pu_param parameters;   // filled by response readers and the fault reader
    uint32_t deadline_ms;  // of a whole call
} dmspu_soap_client;

struct dmspu_soap_action;
// Writes the request envelope from the descriptor's in arguments.
typedef pu_bool (*dmspu_soap_action_writer)(struct dmspu_soap_action *action, pu_uchar_array *body);
// Parses the response and stores the results in the descriptor.
typedef pu_bool (*dmspu_soap_action_reader)(struct dmspu_soap_action *action, const char *body,
                                            size_t length, pu_param *parameters);

// One action: zero-filled and set up by its init function. In arguments point to the
// caller's strings, text results into the client's parameter list (they live as long as it).
typedef struct dmspu_soap_action {
    const char *service_type;
    const char *action_name;
    dmspu_soap_action_writer writer;
    dmspu_soap_action_reader reader;  // NULL: nothing the caller needs
    struct {
        const char *object_id;
        const char *browse_flag;
        const char *filter;
        uint32_t starting_index;
        uint32_t requested_count;
        const char *sort_criteria;
        const char *container_id;
        const char *search_criteria;
        const char *elements;
        const char *current_tag_value;
        const char *new_tag_value;
        const char *record_destination_id;
        const char *record_schedule_id;
        const char *tag_ids;
        const char *type;
        const char *tag_list;
        const char *new_tags;
        const char *format;
    } in;
    struct {
        const char *record_schedule_id;
        const char *result;
        uint32_t number_returned;
        uint32_t total_matches;
        uint32_t update_id;
        const char *object_id;
        const char *record_destination_list;
        const char *record_destination_info;
        const char *container_id;
        const char *container_ids;
    } out;
} dmspu_soap_action;

// Zero-fills, creates the HTTP client (8192 and 256 bytes of buffers) and the lists and sets
// Connection "close", the SOAP content type and the User-Agent.
pu_bool dmspu_soap_client_init(dmspu_soap_client *client, const char *user_agent);
// A control URL on another device (see above).
pu_bool dmspu_soap_client_set_url(dmspu_soap_client *client, const char *control_url);
// A control URL of the box's own services, for internal callers only.
pu_bool dmspu_soap_client_set_own_url(dmspu_soap_client *client, const char *control_url);
// The whole-call deadline in milliseconds (0 restores the default).
void dmspu_soap_client_set_deadline(dmspu_soap_client *client, uint32_t deadline_ms);
// Runs one action: true when the status is 2xx and the reader (if any) read the response.
// On failure status tells the HTTP status (empty without a response) and a 500 response's
// fault gives error_code and error_description.
pu_bool dmspu_soap_client_invoke(dmspu_soap_client *client, dmspu_soap_action *action);
// From another thread: the exchange in progress fails.
void acs_soap_client_cancel(dmspu_soap_client *client);
void dmspu_soap_client_free(dmspu_soap_client *client);

// Descriptors. Writers use version 1 of the service (X_p9E_GetContainerIDs version 2).
void dmspu_soap_action_init_x_create_record_schedule(dmspu_soap_action *action,
                                                     const char *elements);
void dmspu_soap_action_init_x_delete_record_schedule(dmspu_soap_action *action,
                                                     const char *record_schedule_id);
void dmspu_soap_action_init_x_get_record_schedule_list(dmspu_soap_action *action,
                                                       const char *search_criteria,
                                                       const char *filter, uint32_t starting_index,
                                                       uint32_t requested_count,
                                                       const char *sort_criteria);
void dmspu_soap_action_init_browse(dmspu_soap_action *action, const char *object_id,
                                   const char *browse_flag, const char *filter,
                                   uint32_t starting_index, uint32_t requested_count,
                                   const char *sort_criteria);
void dmspu_soap_action_init_search(dmspu_soap_action *action, const char *container_id,
                                   const char *search_criteria, const char *filter,
                                   uint32_t starting_index, uint32_t requested_count,
                                   const char *sort_criteria);
void dmspu_soap_action_init_create_object(dmspu_soap_action *action, const char *container_id,
                                          const char *elements);
void dmspu_soap_action_init_destroy_object(dmspu_soap_action *action, const char *object_id);
void dmspu_soap_action_init_update_object(dmspu_soap_action *action, const char *object_id,
                                          const char *current_tag_value, const char *new_tag_value);
void dmspu_soap_action_init_x_hd_lnk_get_record_destinations(dmspu_soap_action *action);
void dmspu_soap_action_init_x_hd_lnk_get_record_destination_info(dmspu_soap_action *action,
                                                                 const char *record_destination_id);
void dmspu_soap_action_init_x_hd_lnk_get_record_container_id(dmspu_soap_action *action,
                                                             const char *record_destination_id,
                                                             const char *elements);
void dmspu_soap_action_init_x_tshr_get_tags(dmspu_soap_action *action, const char *object_id,
                                            const char *tag_ids, const char *filter,
                                            const char *type);
void dmspu_soap_action_init_x_tshr_create_tags(dmspu_soap_action *action, const char *object_id,
                                               const char *tag_list);
void dmspu_soap_action_init_x_tshr_remove_tags(dmspu_soap_action *action, const char *object_id,
                                               const char *tag_ids);
void dmspu_soap_action_init_x_tshr_set_tags(dmspu_soap_action *action, const char *object_id,
                                            const char *tag_ids, const char *new_tags);
void dmspu_soap_action_init_x_p9e_get_container_ids(dmspu_soap_action *action, const char *format);

// Call functions: one client per call, on another device. Every output may be NULL. On success
// text results are copied into the caller's growable strings (emptied first, NUL-terminated)
// and numbers into the words. On failure status (4 bytes) receives the HTTP status text and
// error_code / error_description copies of the fault's texts (the caller frees them with
// pu_alloc_free), NULL when there were none.
pu_bool dmspu_soap_client_cds_browse(const char *control_url, const char *object_id,
                                     const char *browse_flag, const char *filter,
                                     uint32_t starting_index, uint32_t requested_count,
                                     const char *sort_criteria, pu_uchar_array *result,
                                     uint32_t *number_returned, uint32_t *total_matches,
                                     uint32_t *update_id, char *status, char **error_code,
                                     char **error_description);
pu_bool dmspu_soap_client_cds_browse_with_header(
    const char *control_url, const char *object_id, const char *browse_flag, const char *filter,
    uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
    pu_uchar_array *result, uint32_t *number_returned, uint32_t *total_matches, uint32_t *update_id,
    const pu_str_array *headers, char *status, char **error_code, char **error_description);
pu_bool dmspu_soap_client_cds_search(const char *control_url, const char *container_id,
                                     const char *search_criteria, const char *filter,
                                     uint32_t starting_index, uint32_t requested_count,
                                     const char *sort_criteria, pu_uchar_array *result,
                                     uint32_t *number_returned, uint32_t *total_matches,
                                     uint32_t *update_id, char *status, char **error_code,
                                     char **error_description);
pu_bool dmspu_soap_client_cds_search_with_header(const char *control_url, const char *container_id,
                                                 const char *search_criteria, const char *filter,
                                                 uint32_t starting_index, uint32_t requested_count,
                                                 const char *sort_criteria, pu_uchar_array *result,
                                                 uint32_t *number_returned, uint32_t *total_matches,
                                                 uint32_t *update_id, const pu_str_array *headers,
                                                 char *status, char **error_code,
                                                 char **error_description);
pu_bool dmspu_soap_client_cds_create_object(const char *control_url, const pu_str_array *headers,
                                            const char *container_id, const char *elements,
                                            pu_uchar_array *object_id, pu_uchar_array *result,
                                            char *status, char **error_code,
                                            char **error_description);
pu_bool dmspu_soap_client_cds_destroy_object(const char *control_url, const pu_str_array *headers,
                                             const char *object_id, char *status, char **error_code,
                                             char **error_description);
pu_bool dmspu_soap_client_cds_update_object(const char *control_url, const pu_str_array *headers,
                                            const char *object_id, const char *current_tag_value,
                                            const char *new_tag_value, char *status,
                                            char **error_code, char **error_description);
pu_bool dmspu_soap_client_cds_x_tshr_get_tags(const char *control_url, const char *object_id,
                                              const char *tag_ids, const char *filter,
                                              const char *type, pu_uchar_array *result,
                                              char *status, char **error_code,
                                              char **error_description);
pu_bool dmspu_soap_client_cds_x_tshr_create_tags(const char *control_url, const char *object_id,
                                                 const char *tag_list, char *status,
                                                 char **error_code, char **error_description);
pu_bool dmspu_soap_client_cds_x_tshr_remove_tags(const char *control_url, const char *object_id,
                                                 const char *tag_ids, char *status,
                                                 char **error_code, char **error_description);
pu_bool dmspu_soap_client_cds_x_tshr_set_tags(const char *control_url, const char *object_id,
                                              const char *tag_ids, const char *new_tags,
                                              char *status, char **error_code,
                                              char **error_description);
pu_bool dmspu_soap_client_cds_x_p9e_get_container_ids(const char *control_url, const char *format,
                                                      pu_uchar_array *container_ids, char *status,
                                                      char **error_code, char **error_description);

// Schedule calls on a recorder's X_ScheduledRecordingExt control URL.
// Creates a schedule from now (or *start_time, seconds since the epoch) for duration_sec,
// into record_destination_id when given: the schedule id (copied into schedule_id, emptied
// first) or NULL. error_code (NULL or DMSPU_XSRS_ERROR_CODE_SIZE bytes) starts empty and on
// failure receives the fault's errorCode when it has at most five characters.
const char *dmspu_xsrs_create_record_schedule(const char *control_url, const int32_t *start_time,
                                              uint32_t duration_sec,
                                              const char *record_destination_id,
                                              pu_uchar_array *schedule_id, char *error_code);
pu_bool dmspu_xsrs_delete_record_schedule(const char *control_url, const char *record_schedule_id);
// Hands the delete to the stack's asynchronous SOAP call (30 s), which tells completion; false
// (completion never called) when the request cannot be written, the URL's host is the box
// itself or the stack refuses it. The request goes to the checked numeric address.
pu_bool dmspu_xsrs_delete_record_schedule_async(pupnp *stack, const char *control_url,
                                                const char *record_schedule_id,
                                                pupnp_http_client_callback completion, void *user);
// The schedule list (copied into result, emptied first) or NULL.
const char *dmspu_xsrs_get_record_schedule_list(const char *control_url,
                                                const char *search_criteria, const char *filter,
                                                uint32_t starting_index, uint32_t requested_count,
                                                const char *sort_criteria, pu_uchar_array *result);

// The x_srs document of X_CreateRecordSchedule (emptied first, NUL-terminated).
pu_bool dmspu_xsrs_make_schedule_elements(pu_uchar_array *out, const int32_t *start_time,
                                          uint32_t duration_sec, const char *record_destination_id);
