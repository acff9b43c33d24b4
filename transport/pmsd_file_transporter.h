// The file transporter "file": delivers a local file unchanged. GET and HEAD are answered on
// the stack's task thread with byte ranges, conditional requests, an entity tag and the DLNA
// transfer-mode check, and the body is sent piece by piece as the connection takes it, so one
// thread serves many downloads and never waits on a slow client. POST to an upload target runs
// on a thread of its own and goes to the upload receiver, which writes the body into the
// target's file between the pre- and post-upload handlers.
//
// The module also offers the file-response pieces other transporters reuse: the response head
// for a local file, the entity-tag format and list matcher, and the body sender.
//
// Decisions a reader would not guess:
// - Only a 206 answer carries Content-Range; a Range that cannot be read, or an If-Range that
//   does not name the file's Last-Modified text, gives the whole file as a plain 200.
// - If-Modified-Since and If-Unmodified-Since compare as dates: a file not changed since the
//   date gives 304, one changed after If-Unmodified-Since gives 412.
// - A body that ends before its last byte, and any failure after the head was written, are
//   reported to the post-transport listener as aborted.
// - A Range on an empty file is answered 200 with the (empty) whole file.
// - A POST writes only into a target that is still an empty regular file (the one CreateObject
//   made), never over a stored file; a chunked body gets the same free-space check as a sized
//   one, enforced as its bytes arrive.
#pragma once

#include <stdint.h>

#include "av/pav_didl_object.h"
#include "transport/pmsd_transporter.h"
#include "util/http/pu_http_header.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// The record the file and DTCP transporters hand to the upload handlers.
enum {
    PMSD_UPLOAD_RESULT_NONE = 0,       // before the body is read
    PMSD_UPLOAD_RESULT_FAILED = 1,     // the upload failed
    PMSD_UPLOAD_RESULT_SIDE_FILE = 2,  // the side file arrived at dlna:importIfoFileURI
    PMSD_UPLOAD_RESULT_CONTENT = 3,    // the content arrived at importUri
};
typedef struct pmsd_file_transporter_upload_event {
    pav_didl_object *object;  // the target as stored
    int32_t result;           // PMSD_UPLOAD_RESULT_*
    const char *didl;         // DIDL-Lite of the content, or NULL
    pav_didl_object *out;     // receives a copy of the registered object, or NULL
} pmsd_file_transporter_upload_event;

typedef pu_bool (*pmsd_file_transporter_upload_handler)(pmsd_file_transporter_upload_event *event,
                                                        void *user);

// Fixed values of the receiver.
#define PMSD_FILE_TRANSPORTER_BODY_BUFFER_SIZE 8192u
#define PMSD_FILE_TRANSPORTER_READ_TIMEOUT_MSEC 30000
// The stack's time-out for a body that the socket does not take.
#define PMSD_FILE_TRANSPORTER_SEND_TIMEOUT_MSEC 360000

pmsd_transporter pmsd_file_transporter_get_query_interface(void);

// Fill the handler lists before the service starts.
pu_bool pmsd_file_transporter_add_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                     void *user);
pu_bool pmsd_file_transporter_add_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                      void *user);
// Remove the pair added before (its owner is going away); a pair not listed is success.
void pmsd_file_transporter_remove_pre_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                     void *user);
void pmsd_file_transporter_remove_post_upload_handler(pmsd_file_transporter_upload_handler handler,
                                                      void *user);

// Checks Range and the conditional headers and writes the status line and the whole head.
// *send_body (true for GET) is cleared for 304; *range receives the bytes to send and
// *status_out the status written. False with *error_out the error status, or NULL when the
// failure was internal (the caller then answers 500). A Range past the end is answered here
// (416 with "Content-Range: bytes */size"), so *status_out is set with that failure. The
// answers of the task-thread variant and of the one with extra lines carry "Accept-Ranges:
// bytes"; the threaded one serves stored pictures, whose only range is the whole, without it.
pu_bool pmsd_file_transporter_begin_response(pupnp_dvc_context *context,
                                             pupnp_dvc_service_http_request *request,
                                             const char *content_type, const char *content_features,
                                             int32_t mtime, uint64_t file_size, pu_bool *send_body,
                                             pu_http_range *range, int32_t transfer_mode,
                                             const char **status_out, const char **error_out);
pu_bool pmsd_file_transporter_begin_response_threaded(
    pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *content_type,
    const char *content_features, int32_t mtime, uint64_t file_size, pu_bool *send_body,
    pu_http_range *range, int32_t transfer_mode, const char **status_out, const char **error_out);

// The same head with the caller's own lines (extra_headers, may be NULL) among its headers and,
// for a request without a Range header, the part of the file the caller chose (chosen, may be
// NULL: the whole file) sent as a plain 200.
pu_bool pmsd_file_transporter_begin_response_with(
    pupnp_dvc_context *context, pupnp_dvc_service_http_request *request, const char *content_type,
    const char *content_features, int32_t mtime, uint64_t file_size,
    const pu_str_array *extra_headers, const pu_http_range *chosen, pu_bool *send_body,
    pu_http_range *range, int32_t transfer_mode, const char **status_out, const char **error_out);

// A double quote, mtime, '-', size, a double quote; "W/" in front when weak.
pu_bool pmsd_file_transporter_make_etag(pu_uchar_array *buffer, int32_t mtime, uint64_t size,
                                        pu_bool weak);
// An If-Match / If-None-Match list: entries split at commas (a backslash takes the next
// character literally), without the spaces and tabs around them; an entry matches when it is
// "*" or its text from its first double quote equals etag.
pu_bool pmsd_file_transporter_match_etag_list(const char *list, const char *etag);

// The body sender of one GET.
typedef struct pmsd_file_transporter_body pmsd_file_transporter_body;
pmsd_file_transporter_body *pmsd_file_transporter_body_create(const char *transporter_name,
                                                              const char *didl, const char *path,
                                                              uint64_t start, uint64_t length);
void pmsd_file_transporter_body_set_post_listener(pmsd_file_transporter_body *body,
                                                  pmsd_transport_event_listener listener,
                                                  void *user);
void pmsd_file_transporter_body_free(pmsd_file_transporter_body *body);
// The callbacks handed with a sender to pupnp_dvc_service_http_set_response_handler; the end
// handler fires the post-transport event and frees the sender.
pu_bool pmsd_file_transporter_http_response_handler(pupnp_dvc_context *context,
                                                    pupnp_dvc_service_http_request *request,
                                                    void *argument, pu_bool *done);
void pmsd_file_transporter_http_response_end_handler(pupnp_dvc_context *context,
                                                     pupnp_dvc_service_http_request *request,
                                                     void *argument);
