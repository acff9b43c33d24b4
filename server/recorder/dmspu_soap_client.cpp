// The synchronous SOAP client, its action descriptors and call functions, and the schedule
// calls on recorders.
//
// One invoke is one POST: the head goes out with the fixed time-outs, each bounded by what is
// left of the call's deadline, and the body is read in pieces of 512 bytes, each read waiting
// at most 30 s and never past the deadline, up to the body limit. The descriptors' writers and
// readers are the action codecs as they are; a descriptor's text results point into the
// client's parameter list, so the call functions copy them out before the client goes.
#include "server/recorder/dmspu_soap_client.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "av/pav_cds_action.h"
#include "av/pav_didl_format.h"
#include "av/pav_urn.h"
#include "server/recorder/phdrl_cds_action.h"
#include "server/recorder/ptshrsc_cds_action.h"
#include "server/recorder/pxsrs_action.h"
#include "upnp/pupnp_soap.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_uri.h"
#include "util/net/pu_ip.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_time.h"
#include "util/pu_xml.h"

namespace {

constexpr const char *kTag = "dmspu_soap_client";
constexpr const char *kTagCds = "dmspu_soap_client_cds";
constexpr uint32_t kReadPiece = 512;

// The clock is monotonic, so a change of the wall clock during a call neither shortens nor extends
// its deadline. If it cannot be read, now keeps its initial 0.
uint64_t now_msec() {
    uint64_t now = 0;
    pu_time_monotonic_msec(&now);
    return now;
}

// The step's time-out, cut to what is left until the deadline (0 when it has passed).
int32_t bounded(int32_t timeout, uint64_t deadline) {
    const uint64_t now = now_msec();
    // The subtraction below is unsigned, so a deadline already passed has to be caught here or it
    // would wrap to a huge remainder. The minimum never exceeds timeout, so the cast back to 32
    // bits fits.
    if (now >= deadline) return 0;
    return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(timeout), deadline - now));
}

// Writers and readers of the descriptors.
pu_bool write_x_create_record_schedule(dmspu_soap_action *a, pu_uchar_array *body) {
    return pxsrs_make_x_create_record_schedule(body, a->in.elements);
}
// The numbers are stored by value in a->out, but the texts lie in p, the client's parameter list.
// They end with the client or with its next parse into that list.
pu_bool read_x_create_record_schedule(dmspu_soap_action *a, const char *body, size_t length,
                                      pu_param *p) {
    return pxsrs_parse_x_create_record_schedule_response(
        body, length, p, &a->out.record_schedule_id, &a->out.result, &a->out.update_id);
}
pu_bool write_x_delete_record_schedule(dmspu_soap_action *a, pu_uchar_array *body) {
    return pxsrs_make_x_delete_record_schedule(body, a->in.record_schedule_id);
}
pu_bool write_x_get_record_schedule_list(dmspu_soap_action *a, pu_uchar_array *body) {
    return pxsrs_make_x_get_record_schedule_list(body, a->in.search_criteria, a->in.filter,
                                                 a->in.starting_index, a->in.requested_count,
                                                 a->in.sort_criteria);
}
pu_bool read_x_get_record_schedule_list(dmspu_soap_action *a, const char *body, size_t length,
                                        pu_param *p) {
    return pxsrs_parse_x_get_record_schedule_list_response(
        body, length, p, &a->out.result, &a->out.number_returned, &a->out.total_matches,
        &a->out.update_id);
}
// The ContentDirectory writers return a pointer, and NULL is their failure; the comparison turns
// that into the pu_bool the descriptor wants. The 1 is the service version and has to agree with
// pav_urn_cds(1) in the matching init function, because the SOAPAction header is built from that
// one.
pu_bool write_browse(dmspu_soap_action *a, pu_uchar_array *body) {
    return pav_cds_make_browse(body, 1, a->in.object_id, a->in.browse_flag, a->in.filter,
                               a->in.starting_index, a->in.requested_count,
                               a->in.sort_criteria) != nullptr;
}
pu_bool read_browse(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    return pav_cds_parse_browse_response(body, length, p, &a->out.result, &a->out.number_returned,
                                         &a->out.total_matches, &a->out.update_id);
}
pu_bool write_search(dmspu_soap_action *a, pu_uchar_array *body) {
    return pav_cds_make_search(body, 1, a->in.container_id, a->in.search_criteria, a->in.filter,
                               a->in.starting_index, a->in.requested_count,
                               a->in.sort_criteria) != nullptr;
}
pu_bool read_search(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    return pav_cds_parse_search_response(body, length, p, &a->out.result, &a->out.number_returned,
                                         &a->out.total_matches, &a->out.update_id);
}
// elements is handed to the codec as it stands; this layer neither checks nor builds the object
// description.
pu_bool write_create_object(dmspu_soap_action *a, pu_uchar_array *body) {
    return pav_cds_make_create_object(body, 1, a->in.container_id, a->in.elements) != nullptr;
}
pu_bool read_create_object(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    return pav_cds_parse_create_object_response(body, length, p, &a->out.object_id, &a->out.result);
}
pu_bool write_destroy_object(dmspu_soap_action *a, pu_uchar_array *body) {
    return pav_cds_make_destroy_object(body, 1, a->in.object_id) != nullptr;
}
pu_bool write_update_object(dmspu_soap_action *a, pu_uchar_array *body) {
    return pav_cds_make_update_object(body, 1, a->in.object_id, a->in.current_tag_value,
                                      a->in.new_tag_value) != nullptr;
}
// The action has no arguments, so the descriptor is unused and only the service version goes to
// the codec.
pu_bool write_record_destinations(dmspu_soap_action *, pu_uchar_array *body) {
    return phdrl_cds_make_x_hd_lnk_get_record_destinations(body, 1);
}
pu_bool read_record_destinations(dmspu_soap_action *a, const char *body, size_t length,
                                 pu_param *p) {
    return phdrl_cds_parse_x_hd_lnk_get_record_destinations_response(
        body, length, p, &a->out.record_destination_list);
}
pu_bool write_record_destination_info(dmspu_soap_action *a, pu_uchar_array *body) {
    return phdrl_cds_make_x_hd_lnk_get_record_destination_info(body, 1,
                                                               a->in.record_destination_id);
}
pu_bool read_record_destination_info(dmspu_soap_action *a, const char *body, size_t length,
                                     pu_param *p) {
    return phdrl_cds_parse_x_hd_lnk_get_record_destination_info_response(
        body, length, p, &a->out.record_destination_info);
}
// The destination is named by id and the planned recording by elements, so both in fields have to
// be set; the init function takes them together.
pu_bool write_record_container_id(dmspu_soap_action *a, pu_uchar_array *body) {
    return phdrl_cds_make_x_hd_lnk_get_record_container_id(body, 1, a->in.record_destination_id,
                                                           a->in.elements);
}
pu_bool read_record_container_id(dmspu_soap_action *a, const char *body, size_t length,
                                 pu_param *p) {
    return phdrl_cds_parse_x_hd_lnk_get_record_container_id_response(body, length, p,
                                                                     &a->out.container_id);
}
// The four filters of the tag query go through unchanged, NULL included; what an omitted one means
// is left to the codec.
pu_bool write_get_tags(dmspu_soap_action *a, pu_uchar_array *body) {
    return ptshrsc_cds_make_x_t_shr_get_tags(body, 1, a->in.object_id, a->in.tag_ids, a->in.filter,
                                             a->in.type);
}
pu_bool read_get_tags(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    return ptshrsc_cds_parse_x_t_shr_get_tags_response(body, length, p, &a->out.result);
}
pu_bool write_create_tags(dmspu_soap_action *a, pu_uchar_array *body) {
    return ptshrsc_cds_make_x_t_shr_create_tags(body, 1, a->in.object_id, a->in.tag_list);
}
pu_bool write_remove_tags(dmspu_soap_action *a, pu_uchar_array *body) {
    return ptshrsc_cds_make_x_t_shr_remove_tags(body, 1, a->in.object_id, a->in.tag_ids);
}
pu_bool write_set_tags(dmspu_soap_action *a, pu_uchar_array *body) {
    return ptshrsc_cds_make_x_t_shr_set_tags(body, 1, a->in.object_id, a->in.tag_ids,
                                             a->in.new_tags);
}
// This is the one action here written for version 2 of the service. Its init function uses
// pav_urn_cds(2), and the two have to change together.
pu_bool write_container_ids(dmspu_soap_action *a, pu_uchar_array *body) {
    return dmspu_cds_make_x_p9e_get_container_ids(body, 2, a->in.format);
}
pu_bool read_container_ids(dmspu_soap_action *a, const char *body, size_t length, pu_param *p) {
    return dmspu_cds_parse_x_p9e_get_container_ids_response(body, length, p, &a->out.container_ids);
}

// Clears the whole descriptor, so an init function has to call this before it fills in. The
// cleared out part also means that a text the reader does not set stays NULL and a number stays 0.
// A null reader marks an action whose response carries nothing to read.
void setup(dmspu_soap_action *a, const char *service_type, const char *name,
           dmspu_soap_action_writer writer, dmspu_soap_action_reader reader) {
    memset(a, 0, sizeof *a);
    a->service_type = service_type;
    a->action_name = name;
    a->writer = writer;
    a->reader = reader;
}

// A caller that passes no array is not interested in the text, which counts as success. A text
// that is missing is stored as "", so on success the array holds a string either way.
bool copy_text(pu_uchar_array *out, const char *text) {
    return out == nullptr || pu_uchar_array_copys0(out, text != nullptr ? text : "");
}

// One call on another device: the client lives for the call; on failure the failure outputs
// are filled. Extra headers are appended when given.
class call {
public:
    // A failing step is only remembered in ready_, as a constructor has no result; invoke then
    // returns false without sending anything. The headers come last because init creates the list
    // they are added to.
    call(const char *control_url, const pu_str_array *headers) {
        ready_ = dmspu_soap_client_init(&client_, DMSPU_SOAP_CLIENT_USER_AGENT);
        ready_ = ready_ && dmspu_soap_client_set_url(&client_, control_url) &&
                 (headers == nullptr || pu_str_array_cat(&client_.request_headers, headers));
    }
    // Runs even when init failed, which is why init sets up its arrays before the first step that
    // can fail.
    ~call() { dmspu_soap_client_free(&client_); }
    // A copy would free the same client twice.
    call(const call &) = delete;
    call &operator=(const call &) = delete;

    bool invoke(dmspu_soap_action *action) {
        return ready_ && dmspu_soap_client_invoke(&client_, action);
    }
    // Fills the failure outputs that are given; false.
    bool fail(char *status, char **error_code, char **error_description) {
        // The status is copied without a length, so the caller's buffer needs at least
        // PU_HTTP_CLIENT_STATUS_SIZE characters.
        if (status != nullptr) pu_str_copy(status, client_.status);
        if (error_code != nullptr) {
            *error_code = nullptr;
            // The texts lie in the client's parameter list and go with it, so the caller gets
            // clones that are its own to release. Without a SOAP fault both outputs are NULL.
            if (client_.error_code != nullptr) pu_str_clone(client_.error_code, error_code);
        }
        if (error_description != nullptr) {
            *error_description = nullptr;
            if (client_.error_description != nullptr)
                pu_str_clone(client_.error_description, error_description);
        }
        return false;
    }
    const dmspu_soap_client &client() const { return client_; }

private:
    dmspu_soap_client client_;
    bool ready_ = false;
};

// Runs the action on control_url and hands out the failure details; true on success. The
// outputs of a success are copied by the caller while the call lives.
template <typename Copy>
pu_bool run(const char *control_url, const pu_str_array *headers, dmspu_soap_action *action,
            char *status, char **error_code, char **error_description, Copy copy) {
    // The client lives until run returns. That is what lets copy read the texts in action->out,
    // and what lets fail read the error texts.
    call c(control_url, headers);
    // Cleared before the request, so that on success the two error outputs are NULL and do not
    // keep a value from an earlier call.
    if (status != nullptr) status[0] = '\0';
    if (error_code != nullptr) *error_code = nullptr;
    if (error_description != nullptr) *error_description = nullptr;
    // copy runs only after a successful invoke. If it cannot store the outputs, the call fails as
    // well, and the status handed out is then the successful one, with no error texts.
    if (!c.invoke(action) || !copy()) return c.fail(status, error_code, error_description);
    if (status != nullptr) pu_str_copy(status, c.client().status);
    return true;
}

// Each number output is optional; a caller passes NULL for those it does not need.
void set_u32(uint32_t *out, uint32_t value) {
    if (out != nullptr) *out = value;
}

// Browse with its log lines.
pu_bool browse(const char *control_url, const char *object_id, const char *browse_flag,
               const char *filter, uint32_t starting_index, uint32_t requested_count,
               const char *sort_criteria, pu_uchar_array *result, uint32_t *number_returned,
               uint32_t *total_matches, uint32_t *update_id, const pu_str_array *headers,
               char *status, char **error_code, char **error_description) {
    const char *oid = object_id != nullptr ? object_id : "";
    const char *bf = browse_flag != nullptr ? browse_flag : "";
    const char *sc = sort_criteria != nullptr ? sort_criteria : "";
    pu_log_dv(kTagCds, "+++ browse: oid:%s bf:%s si:%u rc:%u sc:%s", oid, bf, starting_index,
              requested_count, sc);
    const uint64_t start = now_msec();
    dmspu_soap_action a;
    dmspu_soap_action_init_browse(&a, object_id, browse_flag, filter, starting_index,
                                  requested_count, sort_criteria);
    // The status is collected in a local buffer so that the closing log line has it even when the
    // caller passed no status.
    char got_status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    pu_bool ok = run(control_url, headers, &a, got_status, error_code, error_description, [&] {
        // The numbers are set before the text is copied, so they may already be written when the
        // copy fails and the call returns false.
        set_u32(number_returned, a.out.number_returned);
        set_u32(total_matches, a.out.total_matches);
        set_u32(update_id, a.out.update_id);
        return copy_text(result, a.out.result);
    });
    // Copied on both outcomes; the text is "" when no response status was received.
    if (status != nullptr) pu_str_copy(status, got_status);
    const unsigned elapsed = static_cast<unsigned>(now_msec() - start);
    if (ok) {
        pu_log_dv(kTagCds, "--- browse: oid:%s bf:%s si:%u rc:%u sc:%s hs:%s el:%u", oid, bf,
                  starting_index, requested_count, sc, got_status, elapsed);
    } else {
        pu_log_ev(kTagCds, "browse failed: oid:%s bf:%s si:%u rc:%u sc:%s el:%u", oid, bf,
                  starting_index, requested_count, sc, elapsed);
    }
    return ok;
}

// Same course as browse without the log lines: describe, run, copy out. The caller's result array
// is not touched when the request fails.
pu_bool search(const char *control_url, const char *container_id, const char *search_criteria,
               const char *filter, uint32_t starting_index, uint32_t requested_count,
               const char *sort_criteria, pu_uchar_array *result, uint32_t *number_returned,
               uint32_t *total_matches, uint32_t *update_id, const pu_str_array *headers,
               char *status, char **error_code, char **error_description) {
    dmspu_soap_action a;
    dmspu_soap_action_init_search(&a, container_id, search_criteria, filter, starting_index,
                                  requested_count, sort_criteria);
    return run(control_url, headers, &a, status, error_code, error_description, [&] {
        set_u32(number_returned, a.out.number_returned);
        set_u32(total_matches, a.out.total_matches);
        set_u32(update_id, a.out.update_id);
        return copy_text(result, a.out.result);
    });
}

// "<name attributes...>" content "</name>" CR LF.
bool element_with_attributes(pu_uchar_array *out, const char *name,
                             std::initializer_list<std::pair<const char *, const char *>> attrs,
                             const char *content) {
    // The false leaves the start tag open so that attributes can follow; the ">" is added after
    // the last one. The chain of ok stops writing after the first failure, which may leave a
    // partial element in out.
    bool ok = pu_xml_element_start(out, name, false);
    for (const auto &[attr, value] : attrs) ok = ok && pu_xml_attribute_cat(out, attr, value);
    // The content is encoded, so characters such as & or < in it cannot break the markup.
    return ok && pu_uchar_array_cats(out, ">") && pu_xml_encode_cat(out, content) &&
           pu_xml_element_end(out, name);
}

}  // namespace

// Afterwards a URL has to be set before the first invoke. The client is to be released with
// dmspu_soap_client_free, whatever the result was.
pu_bool dmspu_soap_client_init(dmspu_soap_client *client, const char *user_agent) {
    memset(client, 0, sizeof *client);
    // All five arrays are set up before the HTTP client, the first step that can fail, so that
    // freeing after an early return finds valid empty arrays.
    pu_str_array_init(&client->request_headers);
    pu_uchar_array_init(&client->request_body);
    pu_uchar_array_init(&client->response_body);
    pu_str_array_init(&client->response_headers);
    pu_str_array_init(&client->parameters);
    client->deadline_ms = DMSPU_SOAP_CLIENT_DEADLINE_MS;
    if (!pu_http_client_init(&client->http, 8192, 256)) {
        pu_log_e(kTag, "Cannot create the HTTP client");
        return false;
    }
    // One connection serves one request: the header announces the close, and invoke disconnects
    // after each response. These headers stay in the list for later calls, while the SOAPAction
    // header is set anew by each invoke.
    return pu_http_header_set_str(&client->request_headers, pu_http_header_connection(), "close",
                                  true) &&
           pupnp_soap_header_set_content_type(&client->request_headers) &&
           pupnp_soap_header_set_user_agent(&client->request_headers,
                                            user_agent != nullptr ? user_agent : "");
}

// Turns the remote-only switch on, and dmspu_soap_client_set_own_url turns it off. Whichever
// setter ran last decides for the following requests.
pu_bool dmspu_soap_client_set_url(dmspu_soap_client *client, const char *control_url) {
    pu_http_client_set_remote_only(&client->http, true);
    return control_url != nullptr && pu_http_client_set_uri(&client->http, control_url);
}

// For control URLs on this device, which the ordinary setter is not meant for. The switch stays
// off on this client until dmspu_soap_client_set_url is called again.
pu_bool dmspu_soap_client_set_own_url(dmspu_soap_client *client, const char *control_url) {
    pu_http_client_set_remote_only(&client->http, false);
    return control_url != nullptr && pu_http_client_set_uri(&client->http, control_url);
}

// A value of 0 stands for the default, so a deadline cannot be switched off this way. It takes
// effect with the next invoke, because a running one has already computed its end.
void dmspu_soap_client_set_deadline(dmspu_soap_client *client, uint32_t deadline_ms) {
    client->deadline_ms = deadline_ms != 0 ? deadline_ms : DMSPU_SOAP_CLIENT_DEADLINE_MS;
}

// Builds the body with the action's writer, posts it, collects the response and gives it to the
// reader. True needs both a successful HTTP status and a body the reader accepts. On false, status
// tells how far the exchange came, and the two error fields are set only when a SOAP fault was
// parsed.
pu_bool dmspu_soap_client_invoke(dmspu_soap_client *client, dmspu_soap_action *action) {
    dmspu_soap_client *c = client;
    // The three result fields are reset first, because the error pointers of an earlier call refer
    // to a parameter list that this call fills again.
    c->status[0] = '\0';
    c->error_code = nullptr;
    c->error_description = nullptr;
    // The end is fixed before the body is written, so building, connecting, sending and reading
    // all draw on the same budget.
    const uint64_t deadline = now_msec() + c->deadline_ms;
    pu_array_truncate(&c->response_body);
    // Everything that can fail locally comes before the connection is opened. The body gets a
    // closing NUL because it is passed to the HTTP client as a C string.
    bool ok = action != nullptr && action->writer != nullptr &&
              pupnp_soap_header_set_soapaction(&c->request_headers, action->service_type,
                                               action->action_name) &&
              action->writer(action, &c->request_body) && pu_uchar_array_cat0(&c->request_body);
    ok = ok && pu_http_client_request(&c->http, pu_http_method_post(), &c->request_headers,
                                      pu_uchar_array_str(&c->request_body), c->status,
                                      &c->response_headers,
                                      bounded(DMSPU_SOAP_CLIENT_CONNECT_TIMEOUT_MS, deadline),
                                      bounded(DMSPU_SOAP_CLIENT_SEND_TIMEOUT_MS, deadline),
                                      bounded(DMSPU_SOAP_CLIENT_READ_TIMEOUT_MS, deadline));
    // The body, piece by piece, within the limit and the deadline.
    while (ok && !pu_http_client_is_response_body_eos(&c->http)) {
        const int32_t wait = bounded(DMSPU_SOAP_CLIENT_READ_TIMEOUT_MS, deadline);
        uint8_t piece[kReadPiece];
        uint32_t got = 0;
        // With nothing left, bounded returns 0 and the read is not tried at all; a peer that sends
        // slowly is therefore cut off at the deadline even if every single read succeeds.
        ok = wait > 0 && pu_http_client_read_body(&c->http, piece, sizeof piece, wait, &got);
        if (!ok) {
            pu_log_wv(kTag, "Cannot read the response body: error=%u",
                      pu_http_client_get_last_error(&c->http));
            break;
        }
        // A successful read of no bytes counts as the end of the body; without this the loop could
        // spin until the deadline.
        if (got == 0) break;
        // Checked before appending, so the buffer never grows beyond the limit; a body of exactly
        // DMSPU_SOAP_CLIENT_BODY_MAX bytes is still accepted.
        if (c->response_body.used + got > DMSPU_SOAP_CLIENT_BODY_MAX) {
            pu_log_wv(kTag, "Response body longer than %u bytes", DMSPU_SOAP_CLIENT_BODY_MAX);
            ok = false;
            break;
        }
        ok = pu_array_catn(&c->response_body, piece, got);
    }
    // The body has been copied into response_body, so the connection can go before anything is
    // parsed. This line is reached on failures too.
    pu_http_client_disconnect(&c->http);
    const char *body = static_cast<const char *>(c->response_body.data);
    const size_t length = c->response_body.used;
    if (ok && pu_http_status_is_successful(c->status)) {
        // Actions without output arguments succeed on the status alone; their body is not looked
        // at.
        if (action->reader == nullptr) return true;
        // A response without a body leaves data NULL; the reader gets "" with length 0 instead.
        // Whatever texts it finds stay in parameters, which is why the client must outlive their
        // use.
        if (action->reader(action, body != nullptr ? body : "", length, &c->parameters))
            return true;
        pu_log_wv(kTag, "Cannot read the response of %s", action->action_name);
        return false;
    }
    // SOAP over HTTP reports a fault with status 500, so only then is the body searched for an
    // error code and description. Both point into parameters and are not copied here.
    if (strcmp(c->status, "500") == 0 && body != nullptr) {
        const char *code = nullptr;
        const char *description = nullptr;
        if (pupnp_soap_parse_error_response(body, length, &c->parameters, &code, &description)) {
            c->error_code = code;
            c->error_description = description;
        }
    }
    return false;
}

// Touches only the HTTP client inside; status, buffers and headers of the SOAP client are left to
// the invoke that is being ended.
void acs_soap_client_cancel(dmspu_soap_client *client) {
    pu_http_client_cancel(&client->http);
}

// Ends the life of the error texts and of the texts in an action's out part, as they point into
// parameters. Anything still needed has to be copied before.
void dmspu_soap_client_free(dmspu_soap_client *client) {
    pu_http_client_free(&client->http);
    pu_str_array_free(&client->request_headers);
    pu_array_free(&client->request_body);
    pu_array_free(&client->response_body);
    pu_str_array_free(&client->response_headers);
    pu_str_array_free(&client->parameters);
}

// This and the following init functions only store the caller's pointers. The strings therefore
// have to stay valid until invoke has written the request body.
void dmspu_soap_action_init_x_create_record_schedule(dmspu_soap_action *action,
                                                     const char *elements) {
    setup(action, pxsrs_urn_xsrs(), pxsrs_action_name_x_create_record_schedule(),
          write_x_create_record_schedule, read_x_create_record_schedule);
    action->in.elements = elements;
}
// There is no reader: the response has no output that is used, so a successful status is enough.
void dmspu_soap_action_init_x_delete_record_schedule(dmspu_soap_action *action,
                                                     const char *record_schedule_id) {
    setup(action, pxsrs_urn_xsrs(), pxsrs_action_name_x_delete_record_schedule(),
          write_x_delete_record_schedule, nullptr);
    action->in.record_schedule_id = record_schedule_id;
}
// The paging and sorting arguments are the same as for Browse and Search, but the request goes to
// the scheduling service, so the service type comes from pxsrs_urn_xsrs.
void dmspu_soap_action_init_x_get_record_schedule_list(dmspu_soap_action *action,
                                                       const char *search_criteria,
                                                       const char *filter, uint32_t starting_index,
                                                       uint32_t requested_count,
                                                       const char *sort_criteria) {
    setup(action, pxsrs_urn_xsrs(), pxsrs_action_name_x_get_record_schedule_list(),
          write_x_get_record_schedule_list, read_x_get_record_schedule_list);
    action->in.search_criteria = search_criteria;
    action->in.filter = filter;
    action->in.starting_index = starting_index;
    action->in.requested_count = requested_count;
    action->in.sort_criteria = sort_criteria;
}
void dmspu_soap_action_init_browse(dmspu_soap_action *action, const char *object_id,
                                   const char *browse_flag, const char *filter,
                                   uint32_t starting_index, uint32_t requested_count,
                                   const char *sort_criteria) {
    // The version given here ends up in the SOAPAction header, and the one in write_browse ends up
    // in the body; both are 1.
    setup(action, pav_urn_cds(1), pav_cds_action_name_browse(), write_browse, read_browse);
    action->in.object_id = object_id;
    action->in.browse_flag = browse_flag;
    action->in.filter = filter;
    action->in.starting_index = starting_index;
    action->in.requested_count = requested_count;
    action->in.sort_criteria = sort_criteria;
}
void dmspu_soap_action_init_search(dmspu_soap_action *action, const char *container_id,
                                   const char *search_criteria, const char *filter,
                                   uint32_t starting_index, uint32_t requested_count,
                                   const char *sort_criteria) {
    // A search names its starting point in container_id, where Browse uses object_id. The two are
    // separate in fields, so setting the wrong one would leave the writer with NULL.
    setup(action, pav_urn_cds(1), pav_cds_action_name_search(), write_search, read_search);
    action->in.container_id = container_id;
    action->in.search_criteria = search_criteria;
    action->in.filter = filter;
    action->in.starting_index = starting_index;
    action->in.requested_count = requested_count;
    action->in.sort_criteria = sort_criteria;
}
void dmspu_soap_action_init_create_object(dmspu_soap_action *action, const char *container_id,
                                          const char *elements) {
    // The reader yields two texts, the id of the new object and its description; both are valid
    // only as long as the client.
    setup(action, pav_urn_cds(1), pav_cds_action_name_create_object(), write_create_object,
          read_create_object);
    action->in.container_id = container_id;
    action->in.elements = elements;
}
// A successful status is the whole answer, so no reader is set.
void dmspu_soap_action_init_destroy_object(dmspu_soap_action *action, const char *object_id) {
    setup(action, pav_urn_cds(1), pav_cds_action_name_destroy_object(), write_destroy_object,
          nullptr);
    action->in.object_id = object_id;
}
// The change is expressed as a pair: the current values and the values to put in their place. Both
// are passed on as given, and nothing is read back.
void dmspu_soap_action_init_update_object(dmspu_soap_action *action, const char *object_id,
                                          const char *current_tag_value,
                                          const char *new_tag_value) {
    setup(action, pav_urn_cds(1), pav_cds_action_name_update_object(), write_update_object,
          nullptr);
    action->in.object_id = object_id;
    action->in.current_tag_value = current_tag_value;
    action->in.new_tag_value = new_tag_value;
}
// There is nothing to store, so after setup the descriptor is complete.
void dmspu_soap_action_init_x_hd_lnk_get_record_destinations(dmspu_soap_action *action) {
    setup(action, pav_urn_cds(1), phdrl_cds_action_name_x_hd_lnk_get_record_destinations(),
          write_record_destinations, read_record_destinations);
}
// The id is one that the list of record destinations names; the answer arrives as one text in
// out.record_destination_info.
void dmspu_soap_action_init_x_hd_lnk_get_record_destination_info(
    dmspu_soap_action *action, const char *record_destination_id) {
    setup(action, pav_urn_cds(1), phdrl_cds_action_name_x_hd_lnk_get_record_destination_info(),
          write_record_destination_info, read_record_destination_info);
    action->in.record_destination_id = record_destination_id;
}
// Asks where a recording described by elements would be stored on the given destination; the
// answer is a single container id.
void dmspu_soap_action_init_x_hd_lnk_get_record_container_id(dmspu_soap_action *action,
                                                             const char *record_destination_id,
                                                             const char *elements) {
    setup(action, pav_urn_cds(1), phdrl_cds_action_name_x_hd_lnk_get_record_container_id(),
          write_record_container_id, read_record_container_id);
    action->in.record_destination_id = record_destination_id;
    action->in.elements = elements;
}
// The tag actions are sent to the ContentDirectory service too, so they differ from Browse only in
// action name and codec. This one alone among the four has a reader, since the others only change
// tags.
void dmspu_soap_action_init_x_tshr_get_tags(dmspu_soap_action *action, const char *object_id,
                                            const char *tag_ids, const char *filter,
                                            const char *type) {
    setup(action, pav_urn_cds(1), ptshrsc_cds_action_name_x_t_shr_get_tags(), write_get_tags,
          read_get_tags);
    action->in.object_id = object_id;
    action->in.tag_ids = tag_ids;
    action->in.filter = filter;
    action->in.type = type;
}
// The new tags travel as one text in tag_list; the ids of the created tags are not read back, as
// no reader is set.
void dmspu_soap_action_init_x_tshr_create_tags(dmspu_soap_action *action, const char *object_id,
                                               const char *tag_list) {
    setup(action, pav_urn_cds(1), ptshrsc_cds_action_name_x_t_shr_create_tags(), write_create_tags,
          nullptr);
    action->in.object_id = object_id;
    action->in.tag_list = tag_list;
}
// The tags to remove are named by tag_ids on one object, so a call never reaches tags of another
// object through this descriptor.
void dmspu_soap_action_init_x_tshr_remove_tags(dmspu_soap_action *action, const char *object_id,
                                               const char *tag_ids) {
    setup(action, pav_urn_cds(1), ptshrsc_cds_action_name_x_t_shr_remove_tags(), write_remove_tags,
          nullptr);
    action->in.object_id = object_id;
    action->in.tag_ids = tag_ids;
}
// tag_ids selects what is replaced and new_tags holds the replacement, so the two belong together
// and are stored in separate fields.
void dmspu_soap_action_init_x_tshr_set_tags(dmspu_soap_action *action, const char *object_id,
                                            const char *tag_ids, const char *new_tags) {
    setup(action, pav_urn_cds(1), ptshrsc_cds_action_name_x_t_shr_set_tags(), write_set_tags,
          nullptr);
    action->in.object_id = object_id;
    action->in.tag_ids = tag_ids;
    action->in.new_tags = new_tags;
}
// The only init function that asks for version 2 of the ContentDirectory service, in step with the
// 2 in write_container_ids.
void dmspu_soap_action_init_x_p9e_get_container_ids(dmspu_soap_action *action, const char *format) {
    setup(action, pav_urn_cds(2), dmspu_cds_action_name_x_p9e_get_container_ids(),
          write_container_ids, read_container_ids);
    action->in.format = format;
}

// Passes NULL for the headers, so only the client's own headers are sent. Outputs given as NULL
// are skipped; on false the error texts, where present, belong to the caller.
pu_bool dmspu_soap_client_cds_browse(const char *control_url, const char *object_id,
                                     const char *browse_flag, const char *filter,
                                     uint32_t starting_index, uint32_t requested_count,
                                     const char *sort_criteria, pu_uchar_array *result,
                                     uint32_t *number_returned, uint32_t *total_matches,
                                     uint32_t *update_id, char *status, char **error_code,
                                     char **error_description) {
    return browse(control_url, object_id, browse_flag, filter, starting_index, requested_count,
                  sort_criteria, result, number_returned, total_matches, update_id, nullptr, status,
                  error_code, error_description);
}
// Differs from the plain form only in the extra headers, which are added to the client's list
// before the request. The caller's list is only read and remains the caller's.
pu_bool dmspu_soap_client_cds_browse_with_header(
    const char *control_url, const char *object_id, const char *browse_flag, const char *filter,
    uint32_t starting_index, uint32_t requested_count, const char *sort_criteria,
    pu_uchar_array *result, uint32_t *number_returned, uint32_t *total_matches, uint32_t *update_id,
    const pu_str_array *headers, char *status, char **error_code, char **error_description) {
    return browse(control_url, object_id, browse_flag, filter, starting_index, requested_count,
                  sort_criteria, result, number_returned, total_matches, update_id, headers, status,
                  error_code, error_description);
}
// A container without matches is a success with zero counts as far as the peer reports it so;
// false means that the exchange, the parsing or the copy failed.
pu_bool dmspu_soap_client_cds_search(const char *control_url, const char *container_id,
                                     const char *search_criteria, const char *filter,
                                     uint32_t starting_index, uint32_t requested_count,
                                     const char *sort_criteria, pu_uchar_array *result,
                                     uint32_t *number_returned, uint32_t *total_matches,
                                     uint32_t *update_id, char *status, char **error_code,
                                     char **error_description) {
    return search(control_url, container_id, search_criteria, filter, starting_index,
                  requested_count, sort_criteria, result, number_returned, total_matches, update_id,
                  nullptr, status, error_code, error_description);
}
// The extra headers go the same way as for browsing: into the client of this one call, so they do
// not carry over to the next.
pu_bool dmspu_soap_client_cds_search_with_header(const char *control_url, const char *container_id,
                                                 const char *search_criteria, const char *filter,
                                                 uint32_t starting_index, uint32_t requested_count,
                                                 const char *sort_criteria, pu_uchar_array *result,
                                                 uint32_t *number_returned, uint32_t *total_matches,
                                                 uint32_t *update_id, const pu_str_array *headers,
                                                 char *status, char **error_code,
                                                 char **error_description) {
    return search(control_url, container_id, search_criteria, filter, starting_index,
                  requested_count, sort_criteria, result, number_returned, total_matches, update_id,
                  headers, status, error_code, error_description);
}
pu_bool dmspu_soap_client_cds_create_object(const char *control_url, const pu_str_array *headers,
                                            const char *container_id, const char *elements,
                                            pu_uchar_array *object_id, pu_uchar_array *result,
                                            char *status, char **error_code,
                                            char **error_description) {
    dmspu_soap_action a;
    dmspu_soap_action_init_create_object(&a, container_id, elements);
    return run(control_url, headers, &a, status, error_code, error_description, [&] {
        // The id is copied first. If copying the result fails, object_id is already filled
        // although the call returns false, even though the peer has created the object.
        return copy_text(object_id, a.out.object_id) && copy_text(result, a.out.result);
    });
}
pu_bool dmspu_soap_client_cds_destroy_object(const char *control_url, const pu_str_array *headers,
                                             const char *object_id, char *status, char **error_code,
                                             char **error_description) {
    dmspu_soap_action a;
    dmspu_soap_action_init_destroy_object(&a, object_id);
    // There are no outputs to take over, so the copy step just succeeds and the outcome of invoke
    // decides.
    return run(control_url, headers, &a, status, error_code, error_description,
               [] { return true; });
}
pu_bool dmspu_soap_client_cds_update_object(const char *control_url, const pu_str_array *headers,
                                            const char *object_id, const char *current_tag_value,
                                            const char *new_tag_value, char *status,
                                            char **error_code, char **error_description) {
    // The descriptor lives on the stack and borrows the caller's strings; that is enough because
    // run finishes the request before it returns.
    dmspu_soap_action a;
    dmspu_soap_action_init_update_object(&a, object_id, current_tag_value, new_tag_value);
    return run(control_url, headers, &a, status, error_code, error_description,
               [] { return true; });
}
pu_bool dmspu_soap_client_cds_x_tshr_get_tags(const char *control_url, const char *object_id,
                                              const char *tag_ids, const char *filter,
                                              const char *type, pu_uchar_array *result,
                                              char *status, char **error_code,
                                              char **error_description) {
    dmspu_soap_action a;
    dmspu_soap_action_init_x_tshr_get_tags(&a, object_id, tag_ids, filter, type);
    // The tag calls take no extra headers, hence the NULL. The result text is copied inside run,
    // while the parameter list it lies in still exists.
    return run(control_url, nullptr, &a, status, error_code, error_description,
               [&] { return copy_text(result, a.out.result); });
}
pu_bool dmspu_soap_client_cds_x_tshr_create_tags(const char *control_url, const char *object_id,
                                                 const char *tag_list, char *status,
                                                 char **error_code, char **error_description) {
    // False does not prove that no tags were made: a lost or late response fails the call after
    // the peer may have acted.
    dmspu_soap_action a;
    dmspu_soap_action_init_x_tshr_create_tags(&a, object_id, tag_list);
    return run(control_url, nullptr, &a, status, error_code, error_description,
               [] { return true; });
}
pu_bool dmspu_soap_client_cds_x_tshr_remove_tags(const char *control_url, const char *object_id,
                                                 const char *tag_ids, char *status,
                                                 char **error_code, char **error_description) {
    // Success means that the peer answered with a successful status; its body is not examined for
    // which tags were removed.
    dmspu_soap_action a;
    dmspu_soap_action_init_x_tshr_remove_tags(&a, object_id, tag_ids);
    return run(control_url, nullptr, &a, status, error_code, error_description,
               [] { return true; });
}
pu_bool dmspu_soap_client_cds_x_tshr_set_tags(const char *control_url, const char *object_id,
                                              const char *tag_ids, const char *new_tags,
                                              char *status, char **error_code,
                                              char **error_description) {
    // One request carries both the selection and the replacement, so no separate remove and create
    // calls are needed.
    dmspu_soap_action a;
    dmspu_soap_action_init_x_tshr_set_tags(&a, object_id, tag_ids, new_tags);
    return run(control_url, nullptr, &a, status, error_code, error_description,
               [] { return true; });
}
pu_bool dmspu_soap_client_cds_x_p9e_get_container_ids(const char *control_url, const char *format,
                                                      pu_uchar_array *container_ids, char *status,
                                                      char **error_code, char **error_description) {
    // Emptied up front, unlike in the other call functions, so that after a failure the array
    // holds "" and no ids from an earlier call.
    if (container_ids != nullptr) pu_uchar_array_copys0(container_ids, "");
    dmspu_soap_action a;
    dmspu_soap_action_init_x_p9e_get_container_ids(&a, format);
    return run(control_url, nullptr, &a, status, error_code, error_description,
               [&] { return copy_text(container_ids, a.out.container_ids); });
}

// Builds the description of a single schedule that dmspu_xsrs_create_record_schedule sends as its
// elements argument. The text is replaced, not appended, and ends in a NUL. After false, out may
// hold an unfinished document and must not be sent.
pu_bool dmspu_xsrs_make_schedule_elements(pu_uchar_array *out, const int32_t *start_time,
                                          uint32_t duration_sec,
                                          const char *record_destination_id) {
    int32_t start = 0;
    if (start_time != nullptr) {
        start = *start_time;
    } else {
        // No start time means now: the schedule begins at the moment the text is built.
        start = static_cast<int32_t>(time(nullptr));
    }
    char date[64];
    // The formatter returns the length it wrote, and the NUL is placed there. The same pattern is
    // used for the duration, where 12 characters hold the 10 digits of the largest uint32_t and
    // the NUL.
    date[pav_didl_date_fmt(date, &start)] = '\0';
    char duration[12];
    duration[pu_str_fmt_uint32(duration, duration_sec)] = '\0';
    pu_array_truncate(out);
    bool ok =
        pu_xml_element_start(out, "xsrs", false) &&
        pu_xml_ns_cat(out, nullptr, "urn:schemas-xsrs-org:metadata-1-0/x_srs/") &&
        pu_uchar_array_cats(out, ">\r\n") && pu_xml_element_start(out, "item", false) &&
        pu_xml_attribute_cat(out, "id", "") && pu_uchar_array_cats(out, ">\r\n") &&
        pu_xml_element_cat(out, "scheduledStartDateTime", date) &&
        pu_xml_element_cat(out, "scheduledDuration", duration) &&
        pu_xml_element_cat(out, "scheduledConditionID", "mv1") &&
        element_with_attributes(out, "scheduledChannelID",
                                {{"broadcastingType", "200"}, {"channelType", "999"}}, "0x0000") &&
        element_with_attributes(out, "desiredMatchingID", {{"type", "SI_PROGRAMID"}}, ",,,,") &&
        pu_xml_element_cat(out, "desiredQualityMode", "100") &&
        pu_xml_element_cat(out, "priorityFlag", "0") &&
        pu_xml_element_cat(out, "reservationCreatorID", "2220");
    // Left out altogether when no destination is given; an empty element would be sent as a value.
    if (ok && record_destination_id != nullptr)
        ok = pu_xml_element_cat(out, "recordDestinationID", record_destination_id);
    ok = ok && pu_xml_element_end(out, "item") && pu_xml_element_end(out, "xsrs") &&
         pu_uchar_array_cat0(out);
    return ok;
}

// The result points into schedule_id and lasts as long as that array is unchanged. NULL covers
// every failure, and it is also returned when the caller gives no array for the id. error_code is
// "" unless the recorder answered with a fault whose code fits.
const char *dmspu_xsrs_create_record_schedule(const char *control_url, const int32_t *start_time,
                                              uint32_t duration_sec,
                                              const char *record_destination_id,
                                              pu_uchar_array *schedule_id, char *error_code) {
    if (error_code != nullptr) error_code[0] = '\0';
    pu_uchar_array elements;
    pu_uchar_array_init(&elements);
    const char *id = nullptr;
    // If the elements cannot be built, no client is created and nothing is sent.
    if (dmspu_xsrs_make_schedule_elements(&elements, start_time, duration_sec,
                                          record_destination_id)) {
        call c(control_url, nullptr);
        dmspu_soap_action a;
        // The descriptor borrows the text, so elements may be freed only after invoke; the block
        // around the call sees to that order.
        dmspu_soap_action_init_x_create_record_schedule(&a, pu_uchar_array_str(&elements));
        if (c.invoke(&a)) {
            if (schedule_id != nullptr && copy_text(schedule_id, a.out.record_schedule_id))
                id = pu_uchar_array_str(schedule_id);
        } else if (error_code != nullptr && c.client().error_code != nullptr &&
                   pu_str_len(c.client().error_code) < DMSPU_XSRS_ERROR_CODE_SIZE) {
            pu_str_copy(error_code, c.client().error_code);
        }
    }
    pu_array_free(&elements);
    return id;
}

// Waits for the answer and reports only success or failure; the fault details go with the client.
// Use the asynchronous form below where the caller cannot wait.
pu_bool dmspu_xsrs_delete_record_schedule(const char *control_url, const char *record_schedule_id) {
    call c(control_url, nullptr);
    dmspu_soap_action a;
    dmspu_soap_action_init_x_delete_record_schedule(&a, record_schedule_id);
    return c.invoke(&a);
}

// True means that the request was handed to the stack; the outcome itself goes to completion with
// user. The name lookup happens before that, within this call.
pu_bool dmspu_xsrs_delete_record_schedule_async(pupnp *stack, const char *control_url,
                                                const char *record_schedule_id,
                                                pupnp_http_client_callback completion, void *user) {
    // The stack's client resolves and connects by itself; the host is resolved and checked
    // here and the request goes to the address checked, so that no later answer of a resolver
    // can move it onto the box.
    pu_uri uri;
    // All five holders are ready before the first check, so the one cleanup at the end serves
    // success and failure alike.
    pu_uri_init(&uri);
    pu_ip_array ips;
    pu_ip_array_init(&ips);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    pu_str_array headers;
    pu_str_array_init(&headers);
    std::string url;
    bool ok = control_url != nullptr && pu_uri_parse(&uri, control_url) &&
              pu_uri_get_host(&uri) != nullptr;
    // The default for HTTP when the URL names no port. A port text has to scan to its last
    // character, so that something like "80a" is not taken for 80.
    uint16_t port = 80;
    if (ok) {
        const char *port_text = pu_uri_get_port(&uri);
        ok = port_text == nullptr || *port_text == '\0' ||
             pu_str_scan_uint16(port_text, &port) == pu_str_len(port_text);
    }
    ok = ok && pu_ip_by_name(&ips, pu_uri_get_host(&uri), port);
    // Takes the first address that is not on this device. If the first of two is local and the
    // second is not, the second one is used.
    for (uint32_t i = 0; ok && url.empty() && i < pu_array_count(&ips); ++i) {
        const auto *ip = static_cast<const pu_ip *>(pu_array_get_pos(&ips, i));
        if (pu_http_client_is_address_on_box(ip)) continue;
        int family = 0;
        char host[PU_IP_HOST_SIZE];
        if (!pu_ip_get(ip, &family, host, nullptr)) continue;
        const char *path = pu_uri_get_path(&uri);
        const char *query = pu_uri_get_query(&uri);
        // The URL is rebuilt around the numeric address so that the stack has no name left to
        // resolve. An IPv6 address needs brackets, as its colons would otherwise run into the
        // port. Port 80, path "/ctl" and query "a=1" give the ending ":80/ctl?a=1".
        url = std::string("http://") + (family == PU_IP_FAMILY_IPV6 ? "[" : "") + host +
              (family == PU_IP_FAMILY_IPV6 ? "]" : "") + ":" + std::to_string(port) +
              (path != nullptr ? path : "/") + (query != nullptr ? "?" : "") +
              (query != nullptr ? query : "");
    }
    // An empty url means that no address was usable; stopping here keeps the stack from being
    // called without a target.
    if (ok && url.empty()) {
        pu_log_wv(kTag, "Refused to call the box itself: %s", control_url);
        ok = false;
    }
    // Handing over to the stack is the last link of the chain, so when an earlier step fails,
    // nothing is sent and completion is not called. The SOAPAction is the same as in the waiting
    // form.
    ok = ok && pxsrs_make_x_delete_record_schedule(&body, record_schedule_id) &&
         pupnp_soap_header_set_content_type(&headers) &&
         pupnp_soap_header_set_user_agent(&headers, DMSPU_SOAP_CLIENT_USER_AGENT) &&
         pupnp_soap_header_set_soapaction(&headers, pxsrs_urn_xsrs(),
                                          pxsrs_action_name_x_delete_record_schedule()) &&
         pupnp_http_soap(stack, url.c_str(), &headers, body.data, body.used,
                         DMSPU_XSRS_ASYNC_TIMEOUT_MS, completion, user, nullptr);
    pu_str_array_free(&headers);
    pu_array_free(&body);
    pu_array_free(&ips);
    pu_uri_free(&uri);
    return ok;
}

// Returns the text of result, valid until that array changes, or NULL on failure. The counts in
// the response are read but not handed out, so a caller that pages has to count the schedules in
// the text.
const char *dmspu_xsrs_get_record_schedule_list(const char *control_url,
                                                const char *search_criteria, const char *filter,
                                                uint32_t starting_index, uint32_t requested_count,
                                                const char *sort_criteria, pu_uchar_array *result) {
    call c(control_url, nullptr);
    dmspu_soap_action a;
    dmspu_soap_action_init_x_get_record_schedule_list(&a, search_criteria, filter, starting_index,
                                                      requested_count, sort_criteria);
    // The text is copied while c is alive, because a.out.result points into its parameters. A NULL
    // result array gives NULL even after a successful request.
    if (!c.invoke(&a) || result == nullptr || !copy_text(result, a.out.result)) return nullptr;
    return pu_uchar_array_str(result);
}
