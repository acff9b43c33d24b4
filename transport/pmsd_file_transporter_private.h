// State the file transporter's modules share: its running flag, the uploads in progress, the
// handler lists and the listeners.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "transport/pmsd_file_transporter.h"

namespace pmsd_file_transporter_detail {

constexpr const char *kName = "file";

struct listener_pair {
    pmsd_transport_event_listener listener = nullptr;
    void *user = nullptr;
};

struct upload_handler {
    pmsd_file_transporter_upload_handler handler;
    void *user;
};

struct state {
    std::mutex lock;  // the running flag's changes, the uploads, the lists
    std::atomic<bool> running{false};
    uint32_t uploads = 0;  // POSTs being received
    std::vector<upload_handler> pre_upload;
    std::vector<upload_handler> post_upload;
    listener_pair pre;
    listener_pair post;
};

state &module();
const char *last_segment(const char *path);
const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name);
bool header_line_is(const char *line, const char *name);
uint32_t header_count(const pu_str_array *headers);
void fire_post(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
               const char *didl, const char *status, bool aborted, uint64_t bytes);
// The stack's error answer with the connection set to close.
bool answer_error(pupnp_dvc_context *context, const char *status);

}  // namespace pmsd_file_transporter_detail

// Receives one POST into its upload target (on the request's own thread); true when the 201
// answer was written.
bool pmsd_file_transporter_receive(pupnp_dvc_context *context,
                                   pupnp_dvc_service_http_request *request, const char *didl);
