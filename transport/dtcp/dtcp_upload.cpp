// The DTCP upload receiver (see transport/dtcp/dtcp_upload.h).
#include "transport/dtcp/dtcp_upload.h"

#include <poll.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_populator_manager.h"
#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_media.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_private.h"
#include "transport/dtcp/dtcp_upload_request.h"
#include "transport/dtcp/dtcpbridge.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"
#include "util/pu_xml_dom.h"

namespace {

const char kTag[] = "dtcp_upload";
// Spelled out here because the other failure answers come from pu_http_status functions. It is
// used when free space cannot be read, is too small before the transfer, or runs out during it.
const char kInsufficientStorage[] = "507";

constexpr int kStreamingPolicy = 2;  // round robin
constexpr int kStreamingLevel = 3;
constexpr int kBackgroundPolicy = 3;  // batch
constexpr int kBackgroundLevel = 6;
// Given to the content checker for a copy only; the move branch of open_sink sets no margin.
constexpr uint32_t kCheckerMarginMsec = 25000;
constexpr uint32_t kBroadcastDomain = 2;
constexpr uint32_t kStorageDomain = 8;
// One wait for input lasts this long before the stop and cancel flags are looked at again.
constexpr int kWaitStepMsec = 250;

using pemra::dmsp::dtcp::dtcpbridge;
using pemra::dmsp::util::transfer_event;

// What the key-exchange and move-end callbacks tell the request thread.
struct wait_record {
    // Guards the three flags below. The request thread holds it while it starts an exchange or a
    // commitment and gives it up only inside wait_for, so a callback on another thread cannot
    // report before the wait has begun.
    std::mutex lock;
    std::condition_variable signal;
    // Shared by both callbacks and never cleared, so a failure reported by either one also fails a
    // later wait on this record.
    bool failed = false;
    // Means that the callback ran, not that it succeeded. It is set on failure too, so the waiter
    // wakes at once instead of sitting out its time-out.
    bool ake_done = false;
    bool move_done = false;
};

// Runs with the address of upload::wait as its user pointer, so the upload object must stay in
// place for as long as this callback can still come. The lock is not recursive: the callback must
// not run on the thread that is inside do_ake holding it.
void ake_callback(uint32_t code, pdtcp_ake *, void *user) {
    auto *w = static_cast<wait_record *>(user);
    if (dtcp_pdtcp_succeeded(code)) {
        pu_log_d(kTag, "DTCP AKE succeeded.");
    } else {
        pu_log_ev(kTag, "DTCP AKE failed: errno=0x%x", code);
    }
    {
        // The failure flag is written together with the done flag under one lock, so a waiter that
        // sees ake_done also sees the right value of failed.
        std::lock_guard guard(w->lock);
        if (!dtcp_pdtcp_succeeded(code)) w->failed = true;
        w->ake_done = true;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a mutex
    // still held here.
    w->signal.notify_all();
}

// Registered by do_ake for moves only, but awaited much later, in make_usable. It leaves ake_done
// alone, so it cannot end the wait for the key exchange.
void move_callback(uint32_t code, pdtcp_ake *, void *user) {
    auto *w = static_cast<wait_record *>(user);
    if (dtcp_pdtcp_succeeded(code)) {
        pu_log_d(kTag, "DTCP MOVE succeeded.");
    } else {
        pu_log_ev(kTag, "DTCP MOVE: errno=0x%x", code);
    }
    {
        std::lock_guard guard(w->lock);
        if (!dtcp_pdtcp_succeeded(code)) w->failed = true;
        w->move_done = true;
    }
    w->signal.notify_all();
}

// A null array gives null, like an attribute that is not there, so callers can pass an object's or
// a property's attributes without checking them first.
const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    if (attributes == nullptr) return nullptr;
    return pav_didl_object_attribute_array_get_value(attributes, pav_didl_get_attribute_name(name));
}

// Null for a missing object or one without properties. Callers that go on to use the result's
// attributes must rule out null first; receive and register_task do this for res before
// check_transfer reads it.
const pav_didl_object_property *property(const pav_didl_object *object, const char *name) {
    if (object == nullptr || object->properties == nullptr) return nullptr;
    return pav_didl_object_property_array_find(object->properties, pav_didl_get_element_name(name),
                                               0);
}

// Accepts plain decimal digits up to the end of the string: no sign, blank or suffix, and no empty
// text. *out is written on success only, so a caller's default survives a failure.
bool scan_u64(const char *text, uint64_t *out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        // Tests before multiplying, so v never wraps. With v = 1844674407370955161, the digit 5
        // gives a limit of 1844674407370955161 and passes as UINT64_MAX; the digit 6 lowers the
        // limit to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Monotonic, so a change of the wall clock during an upload neither triggers nor delays the read
// time-out.
uint64_t now_msec() {
    uint64_t t = 0;
    pu_time_monotonic_msec(&t);
    return t;
}

// Why a copy stopped before its body ended, or that it did not.
enum class cut { none, short_copy };

// All state of one request, passed through the steps in order. The flags record how far the upload
// got, and fail, release and end_task read them to undo just what was done. A new step that
// acquires something needs its own flag or null pointer here.
struct upload {
    pupnp_dvc_context *context = nullptr;
    pupnp_dvc_service_http_request *request = nullptr;
    const char *didl = nullptr;
    pu_http_server *server = nullptr;
    const char *status = nullptr;  // the answer of a failure; NULL: none can be written
    bool answer_lost = false;      // writing the final answer failed

    pu_array objects;
    // Points into objects, so it is valid only while that array is left unchanged.
    pav_didl_object *object = nullptr;
    std::string path;  // pemra:file
    // Stays 0 when the DIDL-Lite gives no size; the space check then rests on the Content-Length
    // alone.
    uint64_t declared = 0;
    uint8_t rating = 0;
    dtcp_upload_request_state headers{};
    bool move = false;
    bool arib = false;
    int32_t date = 0;  // dc:date of the stored item

    // Its address is handed to the key-exchange callbacks, one reason why upload cannot be copied.
    wait_record wait;
    pdtcp_ake *ake = nullptr;
    pdrm_sink *sink = nullptr;
    // Set only once pdrm_sink_open has succeeded. fail deletes the target file only when this is
    // set, so a request refused earlier leaves whatever is at path untouched.
    bool sink_opened = false;
    // Once set, fail no longer deletes the stored files.
    bool usable = false;
    media_mpeg checker{nullptr};
    bool checker_ready = false;

    dtcp_transport_task task{};
    // The task holds a pointer to this byte, so end_task must free the task before the upload goes
    // away.
    uint8_t cancel = 0;
    bool task_prepared = false;
    bool registered = false;

    bool handlers_passed = false;  // the pre-upload handlers took the target
    bool created = false;          // the post-upload handlers registered out
    pav_didl_object out;
    std::string stored_path;  // out's pemra:file
    std::string new_didl;

    // Bytes the sink reported as consumed, including those taken by the final flush. Bytes still
    // waiting in the buffer are not in it.
    uint64_t written = 0;
    cut how = cut::none;

    // Both members are initialised here because the destructor frees them unconditionally, even
    // when the upload fails before any DIDL-Lite is parsed.
    upload() {
        pu_array_init(&objects, sizeof(pav_didl_object));
        pav_didl_object_init(&out);
    }
    // Frees the DIDL objects only. The sink, checker, key exchange and task are let go by release,
    // close_ake and end_task, which both ends of receive call.
    ~upload() {
        pav_didl_object_array_free_object(&objects);
        pav_didl_object_free(&out);
    }
    upload(const upload &) = delete;
    upload &operator=(const upload &) = delete;
};

// The byte count is filled in for progress events and is 0 for the others. An ended event carries
// the stored path on success and a null path on failure, which is how a listener can tell them
// apart.
void publish(upload *u, uint32_t status, const char *path) {
    const transfer_event e = {
        pemra::dmsp::util::transfer_event_type_upload,
        status,
        nullptr,
        path,
        u->declared,
        status == pemra::dmsp::util::transfer_event_status_progress ? u->written : 0};
    dtcp_transporter_publish_event(e);
}

bool stopped(const upload *u) {
    // The task is asked only after register_task has prepared it; before that, and after end_task,
    // the transporter's own state alone decides.
    return !dtcp_transporter_is_transportable() ||
           (u->task_prepared && dtcp_transport_task_is_cancelled(&u->task));
}

// Step 1: a live recording's upload runs ahead of other work, a background one behind it.
void set_priority(const upload *u) {
    // Without a transfer mode header this stays NONE, and the upload is treated as a background
    // one.
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    const char *value =
        pu_http_header_get_value2(u->request->headers, pav_http_header_transfer_mode());
    if (value != nullptr) pav_transfer_mode_scan(value, &mode);
    pu_thread self;
    pu_thread_self(&self);
    if (mode == PAV_TRANSFER_MODE_STREAMING) {
        // The policy is set before the level, and the level is tried only if the policy was
        // accepted.
        if (pu_thread_set_policy(&self, kStreamingPolicy) &&
            pu_thread_set_priority(&self, kStreamingLevel)) {
            pu_log_d(kTag, "Raised thread priority for streaming upload.");
        } else {
            pu_log_w(kTag, "Failed to raise thread priority.");
        }
    } else if (pu_thread_set_policy(&self, kBackgroundPolicy) ||
               pu_thread_set_priority(&self, kBackgroundLevel)) {
        pu_log_d(kTag, "Droped thread priority for background upload.");
    } else {
        pu_log_w(kTag, "Failed to drop thread priority.");
    }
}

// Step 2: the object, its file, its declared size and a broadcast item's rating.
bool read_object(upload *u) {
    // Only the first object of the DIDL-Lite is used; an empty list is refused because the next
    // step takes position 0.
    if (u->didl == nullptr ||
        !pav_didl_parser_packed_parse(u->didl, strlen(u->didl), &u->objects) ||
        pu_array_count(&u->objects) == 0) {
        return false;
    }
    u->object = static_cast<pav_didl_object *>(pu_array_get_pos(&u->objects, 0));
    const pav_didl_object_property *type = property(u->object, "arib:objectType");
    const pav_didl_object_property *rating = property(u->object, "upnp:rating");
    // The rating is read only for object types that begin with CATV or are exactly SPTV_CS. An
    // unreadable rating then fails the upload, since open_sink passes the value to the parental
    // check; for other types it stays 0.
    if (type != nullptr && type->value != nullptr && rating != nullptr &&
        (strncmp(type->value, "CATV", 4) == 0 || strcmp(type->value, "SPTV_CS") == 0) &&
        !dtcp_upload_scan_rating(rating->value, &u->rating)) {
        pu_log_ev(kTag, "invalid upnp:rating");
        return false;
    }
    const char *file = attribute(u->object->attributes, "pemra:file");
    if (file == nullptr || file[0] == '\0') return false;
    u->path = file;
    const pav_didl_object_property *res = property(u->object, "res");
    if (res != nullptr) {
        // The cleartext size is preferred and the plain size is the fallback. Having neither is
        // accepted, but a size that is present and not a valid number fails the request.
        const char *size = attribute(res->attributes, "dlna:cleartextSize");
        if (size == nullptr) size = attribute(res->attributes, "size");
        if (size != nullptr && !scan_u64(size, &u->declared)) return false;
    }
    return true;
}

// Turns the raw header lines into name and value pairs for dtcp_upload_scan_headers. A null list
// gives an empty result, and lines without a colon or a value are left out.
std::vector<std::pair<std::string, std::string>> header_pairs(const pu_str_array *headers) {
    std::vector<std::pair<std::string, std::string>> out;
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        const char *colon = line != nullptr ? strchr(line, ':') : nullptr;
        if (colon == nullptr || value == nullptr) continue;
        // The name is what stands before the first colon, less trailing blanks: a line starting
        // "Expect :" yields the name "Expect".
        std::string name(line, static_cast<size_t>(colon - line));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        out.emplace_back(std::move(name), value);
    }
    return out;
}

// Steps 5 and 6.
bool check_request(upload *u) {
    // A request without a version counts as not HTTP/1.1.
    const bool http11 =
        u->request->version != nullptr && strcmp(u->request->version, "HTTP/1.0") != 0;
    const int code =
        dtcp_upload_scan_headers(header_pairs(u->request->headers), http11, &u->headers);
    // The scanner reports a bare number, turned here into the matching status text; a code not
    // listed becomes a 500.
    if (code != 0) {
        u->status = code == 411   ? pu_http_status_length_required()
                    : code == 501 ? pu_http_status_not_implemented()
                    : code == 412 ? pu_http_status_precondition_failed()
                    : code == 417 ? pu_http_status_expectation_failed()
                    : code == 400 ? pu_http_status_bad_request()
                                  : pu_http_status_internal_server_error();
        pu_log_ev(kTag, "HTTP POST request header is invalid: %d", code);
        return false;
    }
    // do_ake later connects to the host named in the header, so that host has to be the address
    // this request came from. An address that cannot be read is refused as well.
    char peer[PU_IP_HOST_SIZE] = "";
    if (!pu_ip_get(&u->request->remote, nullptr, peer, nullptr) ||
        !dtcp_upload_host_is_peer(u->headers.host, peer)) {
        pu_log_ev(kTag, "dtcp1host is not the sender: %s", u->headers.host.c_str());
        u->status = pu_http_status_bad_request();
        return false;
    }
    pu_file_system_status fs{};
    if (!pu_file_get_system_status(u->path.c_str(), &fs)) {
        u->status = kInsufficientStorage;
        return false;
    }
    // Widened to 64 bits before the multiplication: 4096 MB is 4294967296 bytes, which a 32-bit
    // product would turn into 0.
    const uint64_t reserve = uint64_t{dtcp_transporter_get_reserved_space_mb()} * 1048576u;
    // The larger of the two sizes has to fit. With a declared size of 700 and a Content-Length of
    // 900, room for 900 is asked for; with no declared size it is the Content-Length.
    const uint64_t need =
        u->declared > u->headers.content_length ? u->declared : u->headers.content_length;
    if (dtcp_upload_check_space(fs.available, reserve, need) != 0) {
        u->status = kInsufficientStorage;
        return false;
    }
    return true;
}

bool disk_is_full(const upload *u) {
    pu_file_system_status fs{};
    // A file system that cannot be queried counts as full, so the caller stops with 507 instead of
    // writing on blindly.
    if (!pu_file_get_system_status(u->path.c_str(), &fs)) return true;
    return dtcp_upload_disk_is_full(fs.available,
                                    uint64_t{dtcp_transporter_get_reserved_space_mb()} * 1048576u);
}

// Step 7.
bool register_task(upload *u) {
    // Both ids are required here, long before describe uses them to build the new item, so that a
    // target without them fails before any body is read.
    if (attribute(u->object->attributes, "id") == nullptr ||
        attribute(u->object->attributes, "parentID") == nullptr) {
        return false;
    }
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    const char *value =
        pu_http_header_get_value2(u->request->headers, pav_http_header_transfer_mode());
    if (value != nullptr) pav_transfer_mode_scan(value, &mode);
    if (!dtcp_transport_task_init(&u->task, dtcp_transport_task_type_upload,
                                  mode == PAV_TRANSFER_MODE_STREAMING ? 1 : 0,
                                  pu_http_server_get_poll(u->server), &u->request->remote,
                                  pu_uri_get_path(u->request->uri), u->path.c_str())) {
        return false;
    }
    // Set straight after the init succeeds: from here on end_task must free the task, even if the
    // stream count check below refuses it.
    u->task_prepared = true;
    // Connects the task to this upload's cancel byte before the task is registered.
    dtcp_transport_task_set_cancel_flag(&u->task, &u->cancel);
    if (!dtcp_transporter_check_stream_count(&u->task)) {
        pu_log_e(kTag, "Failed to register the upload task.");
        return false;
    }
    // Kept apart from task_prepared because a task that was refused must be freed but not removed
    // from the transporter.
    u->registered = true;
    // check_transfer reads the attributes of res without a null check, so an object lacking it has
    // to stop here.
    return property(u->object, "res") != nullptr;
}

// Steps 8 and 9.
bool check_transfer(upload *u) {
    const pav_didl_object_property *res = property(u->object, "res");
    const char *features =
        pu_http_header_get_value2(u->request->headers, pav_http_header_content_features());
    // Sets u->move, which picks the copy or the move variant of nearly all later steps: the
    // exchange, the sink, the checker, the disk checks and the commitment. It must be settled
    // before do_ake.
    if (dtcp_upload_transfer_kind(features, attribute(res->attributes, "dtcp:uploadInfo"),
                                  &u->move) != 0) {
        u->status = pu_http_status_bad_request();
        return false;
    }
    const char *info_text = attribute(res->attributes, "protocolInfo");
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    // A missing or unparsable protocolInfo is not an error; the flag simply stays false.
    if (info_text != nullptr && pav_protocol_info_parse(&info, info_text)) {
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        u->arib = fourth != nullptr && strstr(fourth, "ARIB.OR.JP_PN=") != nullptr;
    }
    pav_protocol_info_free(&info);
    pu_log_i(kTag, u->arib ? "is ARIB content" : "is NOT ARIB content");
    // Taken before the body arrives, so the stored dc:date follows the start of the transfer and
    // not its end, however long the upload runs.
    u->date = static_cast<int32_t>(time(nullptr) + DTCP_UPLOAD_DATE_DELAY_SEC);
    return true;
}

// Step 10.
bool do_ake(upload *u) {
    pdtcp_engine *engine = dtcpbridge::get_handle();
    if (engine == nullptr) {
        pu_log_e(kTag, "Failed to do ake.");
        return false;
    }
    pu_log_dv(kTag, "DO AKE: host=%s, port=%u", u->headers.host.c_str(),
              static_cast<unsigned>(u->headers.port));
    // Locked before the exchange starts. A callback on another thread then blocks until wait_for
    // releases the mutex, so the result cannot slip past between the call and the wait.
    std::unique_lock guard(u->wait.lock);
    // A move registers move_callback now, although its result is awaited only after the 201 has
    // been written. Both callbacks report into the same record.
    const uint32_t code =
        u->move ? pdtcp_sink_mv_do_ake(engine, u->headers.host.c_str(), u->headers.port,
                                       ake_callback, &u->wait, move_callback, &u->wait, &u->ake)
                : pdtcp_sink_do_ake(engine, u->headers.host.c_str(), u->headers.port, ake_callback,
                                    &u->wait, &u->ake);
    if (!dtcp_pdtcp_succeeded(code)) {
        pu_log_ev(kTag,
                  u->move ? "Failed to do ake for move: ret=0x%x." : "Failed to do ake: ret=0x%x.",
                  code);
        // The exchange was never started, so the pointer is cleared to keep close_ake from closing
        // it.
        u->ake = nullptr;
        return false;
    }
    // Returns false on time-out. The predicate handles spurious wake-ups and a result that is
    // already there. After a time-out u->ake stays set, and fail closes it.
    const bool done =
        u->wait.signal.wait_for(guard, std::chrono::milliseconds(DTCP_UPLOAD_AKE_TIMEOUT_MSEC),
                                [u] { return u->wait.ake_done; });
    if (!done || u->wait.failed) {
        pu_log_e(kTag, "Failed to do ake.");
        return false;
    }
    pu_log_d(kTag, "Succeeded to do ake.");
    return true;
}

// Step 11; false with 500 when the label or the header lines fail, without an answer when the
// connection broke.
bool write_continue(upload *u) {
    uint8_t label = 0;
    // The label is fetched for every move, even when the sender did not ask for a 100 answer, so a
    // move without a label fails before any body is taken.
    if (u->move) {
        const uint32_t code = pdtcp_sink_mv_get_kxm_label(u->ake, &label);
        if (!dtcp_pdtcp_succeeded(code)) {
            pu_log_ev(kTag, "Failed to get kxm label: ret=0x%x.", code);
            return false;
        }
    }
    // Without an Expect header nothing is written, and the sender is taken to be sending its body
    // already.
    if (!u->headers.expect_continue) return true;
    pu_str_array headers;
    pu_str_array_init(&headers);
    char hex[3];
    // Two lower-case hex digits with a leading zero, so a label of 10 becomes "0a". As the label
    // is one byte, the two digits and the terminator fit the three-byte array.
    snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(label));
    // A copy skips the label header and sends the transfer mode alone. Failing to build the
    // headers leaves the 500 in place, as nothing has been written yet.
    bool ok = (!u->move || pu_http_header_set_str(
                               &headers, pdtcp_util_http_header_blkmove_dtcp_com(), hex, true)) &&
              pav_http_header_set_transfer_mode(&headers, PAV_TRANSFER_MODE_BACKGROUND);
    if (ok) {
        // The flush makes sure the interim answer is sent: a sender waiting for it holds its body
        // back, and reading would then run into the time-out.
        ok = pupnp_dvc_service_write_status_line(u->context, pu_http_status_continue(), nullptr) &&
             pupnp_dvc_service_write_header(u->context, &headers) &&
             pupnp_dvc_service_flush_output(u->context);
        // The connection broke: no answer can follow.
        if (!ok) u->status = nullptr;
    }
    pu_str_array_free(&headers);
    return ok;
}

// Step 12 and 13.
bool open_sink(upload *u) {
    pu_log_d(kTag, "Read HTTP POST request body.");
    uint32_t code = u->move ? pdrm_sink_create_mv(u->ake, u->path.c_str(), &u->sink)
                            : pdrm_sink_create(u->ake, u->path.c_str(), &u->sink);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to create the sink: 0x%x", code);
        // Cleared so that release does not free a sink that was never created.
        u->sink = nullptr;
        return false;
    }
    // The buffer size is set before the sink is opened, and it is the same size as the buffer that
    // receive allocates for the body.
    code = pdrm_sink_set_buf_size(u->sink, DTCP_UPLOAD_BUFFER_SIZE);
    if (dtcp_pdrm_succeeded(code)) code = pdrm_sink_open(u->sink);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to open the sink: 0x%x", code);
        return false;
    }
    u->sink_opened = true;
    if (!media_mpeg_init(&u->checker)) {
        pu_log_e(kTag, "Failed to media_mpeg_init()");
        return false;
    }
    // From here release, or finish_sink on the normal path, must free the checker. The flag keeps
    // it from being freed twice.
    u->checker_ready = true;
    bool ok = false;
    if (u->move) {
        ok = media_mpeg_set_cmd(&u->checker, MEDIA_MPEG_CMD_MOVE) &&
             media_mpeg_set_src_domain(&u->checker, kBroadcastDomain) &&
             media_mpeg_set_dst_domain(&u->checker, kStorageDomain) &&
             media_mpeg_check(&u->checker);
    } else {
        ok = media_mpeg_set_margin_time(&u->checker, kCheckerMarginMsec) &&
             media_mpeg_set_cmd(&u->checker, MEDIA_MPEG_CMD_COPY) &&
             media_mpeg_set_src_domain(&u->checker, kBroadcastDomain) &&
             media_mpeg_set_dst_domain(&u->checker, kStorageDomain) &&
             media_mpeg_check(&u->checker);
        // Failing to switch on the parental check is logged and the copy goes on, unlike the
        // settings above, each of which ends the upload.
        if (ok && !media_mpeg_enable_parental_rate_check(&u->checker, u->rating)) {
            pu_log_w(kTag, "Failed to media_mpeg_enable_parental_rate_check()");
        }
    }
    if (!ok) {
        pu_log_e(kTag, "Failed to media_mpeg_check()");
        return false;
    }
    // The sink gets the address of the checker inside upload, so the checker must be fully
    // configured by now and stay alive until finish_sink has flushed the last data.
    code = pdrm_sink_set_media_mpeg(u->sink, &u->checker);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to pdrm_sink_set_media_mpeg: 0x%x", code);
        return false;
    }
    return true;
}

// Waits for input in short steps; false when the transfer stops or the read time-out passes.
bool wait_for_input(upload *u, uint64_t idle_since) {
    // idle_since comes from the caller and marks the last progress, so the time-out measures
    // silence on the connection, not the length of one poll.
    pu_socket socket = -1;
    if (!pu_http_server_get_socket(u->server, &socket)) return false;
    while (!stopped(u)) {
        pollfd p = {socket, POLLIN, 0};
        const int n = ::poll(&p, 1, kWaitStepMsec);
        // poll also reports hang-ups and errors without being asked. They count as input here, and
        // the next read finds out what happened.
        if (n > 0) return true;
        // An interrupted poll is no failure; it falls through to the time-out check and is tried
        // again.
        if (n < 0 && errno != EINTR) return false;
        if (now_msec() - idle_since >= DTCP_UPLOAD_READ_TIMEOUT_MSEC) return false;
    }
    return false;
}

bool body_ended(const upload *u) {
    return u->server->body_mode == PU_HTTP_SERVER_BODY_COMPLETE ||
           u->server->body_mode == PU_HTTP_SERVER_BODY_NONE;
}

// Reads into buffer[*filled..] until it is full or the body ends (dropping what is read when
// drop is set); false when reading failed or the transfer stopped.
bool fill(upload *u, std::vector<uint8_t> *buffer, size_t *filled, bool drop, bool *ended,
          size_t *early_offset) {
    // The server may have read the first part of the body along with the headers. Those bytes come
    // first in the stream and are used up before the socket is read; *early_offset lives in the
    // caller and carries the position from one call to the next.
    const uint8_t *early = u->request->body;
    const size_t early_length = early != nullptr ? u->request->body_length : 0;
    uint64_t idle_since = now_msec();
    std::vector<uint8_t> scratch;
    // A buffer that is already full returns true at once without reading. When dropping, *filled
    // does not grow, so the loop runs until the body ends or fails.
    while (*filled < buffer->size() && !*ended) {
        if (stopped(u)) return false;
        if (*early_offset < early_length) {
            const size_t n = std::min(early_length - *early_offset, buffer->size() - *filled);
            if (!drop) {
                memcpy(buffer->data() + *filled, early + *early_offset, n);
                *filled += n;
            }
            *early_offset += n;
            continue;
        }
        // Looked at only after the early bytes are used up, because the server can have finished
        // reading a body that still has to be taken from there.
        if (body_ended(u)) {
            *ended = true;
            break;
        }
        uint8_t *into = buffer->data() + *filled;
        uint32_t room = static_cast<uint32_t>(buffer->size() - *filled);
        if (drop) {
            // Allocated on first use, as most calls do not drop. Dropped data goes here so that
            // the caller's buffer is left alone.
            if (scratch.empty()) scratch.resize(buffer->size());
            into = scratch.data();
            room = static_cast<uint32_t>(scratch.size());
        }
        uint32_t got = 0;
        pu_bool progress = false;
        if (!pu_http_server_read_body_nonblock(u->server, into, room, &got, &progress)) {
            pu_log_e(kTag, "Failed to read body.");
            return false;
        }
        if (!drop) *filled += got;
        // Progress without bytes also restarts the idle clock, so a connection that moves forward
        // without yielding body data is not timed out.
        if (got > 0 || progress) {
            idle_since = now_msec();
            continue;
        }
        if (!wait_for_input(u, idle_since)) {
            // A stop is no read error; receive_body logs it and sets the 503 itself.
            if (!stopped(u)) pu_log_e(kTag, "Failed to read body.");
            return false;
        }
    }
    return true;
}

// Step 14: the body into the sink. False when the upload failed; true when it goes on to the
// end of writing, *filled then holding the bytes still to flush.
bool receive_body(upload *u, std::vector<uint8_t> *buffer, size_t *filled) {
    // The waiting is done by wait_for_input in short steps, where a stop or cancel is noticed, and
    // not by the socket buffer.
    pu_socket_input_buffer_set_read_timeout(pu_http_server_get_socket_input_buffer(u->server), 0);
    bool ended = false;
    bool dropping = false;
    bool took_nothing = false;
    size_t early_offset = 0;
    // A copy whose body broke off is kept when at least 512000 bytes arrived; what was read
    // but not yet handed to the sink counts, as the flush at the end writes it (keep: the
    // buffer still holds bytes the sink may take).
    auto cut_short = [u, filled](bool keep) {
        // Example: 400000 bytes written and 120000 in the buffer make 520000, which is kept. After
        // a failed write the buffered bytes are discarded, the count is 400000 and the upload
        // fails. A move is never kept in part.
        if (!keep) *filled = 0;
        if (!u->move && u->written + *filled >= DTCP_UPLOAD_KEEP_CUT_COPY_BYTES) {
            pu_log_wv(kTag, "The body broke off after %llu bytes; what arrived is kept.",
                      static_cast<unsigned long long>(u->written + *filled));
            u->how = cut::short_copy;
            return true;
        }
        return false;
    };
    // Each round tops up the buffer, offers it to the sink and moves what was not consumed to the
    // front. It ends when the body does, even with bytes left over, which finish_sink then
    // flushes.
    for (;;) {
        if (stopped(u)) {
            pu_log_w(kTag, "Transporter stopped.");
            u->status = pu_http_status_service_unavailable();
            return cut_short(true);
        }
        // A sink may take nothing from a partly filled buffer, and the next round then offers
        // more. Once the buffer is full and nothing was taken, there is no room to read into, and
        // the loop would spin forever.
        if (*filled == buffer->size() && took_nothing) {
            pu_log_e(kTag, "The sink takes no more data.");
            return false;
        }
        if (!fill(u, buffer, filled, dropping, &ended, &early_offset)) {
            if (stopped(u)) {
                pu_log_w(kTag, "Transporter stopped.");
                u->status = pu_http_status_service_unavailable();
            }
            // A lost connection, a time-out and a stop all end here: a large enough copy goes on
            // to be finished, anything else fails. For a lost connection no status is set, and
            // receive supplies the 500.
            return cut_short(true);
        }
        if (dropping) {
            if (ended) return true;
            continue;
        }
        // Checked before each write of a copy, so the reserved space stays free during a long
        // transfer. A move is checked only after a write has failed.
        if (!u->move && disk_is_full(u)) {
            u->status = kInsufficientStorage;
            return false;
        }
        size_t consumed = 0;
        const uint32_t code = pdrm_sink_write_data(u->sink, buffer->data(), *filled, &consumed);
        // This answer ends a copy early but successfully. A move does not get this treatment and
        // goes on to the ordinary result check.
        if (!u->move && code == PDRM_NO_MORE_DATA) {
            // The sink has what it wants; the rest of the body is read and dropped.
            pu_log_w(kTag, "The sink wants no more data.");
            dropping = true;
            *filled = 0;
            if (ended) return true;
            continue;
        }
        if (!dtcp_pdrm_succeeded(code)) {
            pu_log_ev(kTag, "Failed to pdrm_sink_write_data: 0x%x", code);
            // Tells a full disk, answered with 507 and not kept, from other write errors, after
            // which a large enough copy can still be kept.
            if (disk_is_full(u)) {
                u->status = kInsufficientStorage;
                return false;
            }
            return cut_short(false);
        }
        // Bounds the subtraction below, which would wrap if the sink reported more than it was
        // given.
        if (consumed > *filled) consumed = *filled;
        took_nothing = consumed == 0;
        // Source and target can overlap, hence memmove. With 1000 bytes held and 960 consumed, the
        // last 40 move to the front and the next fill continues behind them.
        memmove(buffer->data(), buffer->data() + consumed, *filled - consumed);
        *filled -= consumed;
        u->written += consumed;
        publish(u, pemra::dmsp::util::transfer_event_status_progress, nullptr);
        if (ended) return true;
    }
}

// Step 15.
bool finish_sink(upload *u, std::vector<uint8_t> *buffer, size_t filled) {
    size_t consumed = 0;
    // Must come before the checker is freed, as the sink still refers to it while handling the
    // last bytes.
    const uint32_t code = pdrm_sink_flush_data(u->sink, buffer->data(), filled, &consumed);
    if (dtcp_pdrm_succeeded(code)) u->written += consumed;
    // Swapping with an empty vector gives the memory back now; clear would keep it allocated
    // through the remaining steps.
    std::vector<uint8_t>().swap(*buffer);
    media_mpeg_free(&u->checker);
    u->checker_ready = false;
    pu_log_dv(kTag, "written: %llu bytes", static_cast<unsigned long long>(u->written));
    // The sink is closed even if the flush failed, and both results are judged together
    // afterwards. The object itself stays, because set_path, the commitment and usable still need
    // it.
    const uint32_t closed = pdrm_sink_close(u->sink, 0);
    if (!dtcp_pdrm_succeeded(code) || !dtcp_pdrm_succeeded(closed)) {
        pu_log_ev(kTag, "Failed to finish the sink: 0x%x 0x%x", code, closed);
        return false;
    }
    return true;
}

xmlNode *object_element(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    // Takes the first element child and passes over the text nodes that white space between tags
    // produces. A null document or an empty root gives null.
    for (xmlNode *n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
        if (n->type == XML_ELEMENT_NODE) return n;
    }
    return nullptr;
}

// Step 16: the item's DIDL-Lite into the container.
bool store_didl(upload *u) {
    xmlDoc *doc = pav_xml_parse_memory(u->didl, strlen(u->didl));
    xmlNode *item = object_element(doc);
    bool ok = item != nullptr && pav_xml_element_name_equal(item, "item");
    char date[64] = "";
    if (ok) ok = pav_didl_date_fmt(date, &u->date) > 0;
    // Replaces the date sent in the request by the one check_transfer worked out.
    if (ok) ok = pav_xml_set_element(item, "dc:date", date, true) != nullptr;
    // The duration describes the whole recording and would be wrong for a copy that broke off, so
    // it is removed from the first res. A short copy whose item has no res is an error.
    if (ok && u->how == cut::short_copy) {
        xmlNode *res = nullptr;
        for (xmlNode *n = item->children; n != nullptr && res == nullptr; n = n->next) {
            if (n->type == XML_ELEMENT_NODE && pav_xml_element_name_equal(n, "res")) res = n;
        }
        ok = res != nullptr;
        if (ok) pav_xml_remove_attribute(res, "duration");
    }
    pu_uchar_array text;
    // Initialised before the result is looked at, so the array can be freed on the failing path
    // too.
    pu_uchar_array_init(&text);
    // The terminator is added because the text is passed on below as a C string.
    if (ok) ok = pu_xml_dom_doc_dump(doc, &text, true) != nullptr && pu_uchar_array_cat0(&text);
    if (doc != nullptr) xmlFreeDoc(doc);
    if (!ok) {
        pu_log_e(kTag, "Failed to make the item's DIDL-Lite.");
        pu_array_free(&text);
        return false;
    }
    pu_param params;
    pu_str_array_init(&params);
    // Building the DIDL-Lite must succeed, but a failure to write it into the container is only
    // logged and the upload goes on.
    if (!pu_param_set(&params, dmspu_cipher_file_param_name_version(), "2.0") ||
        !pu_param_set(&params, dmspu_cipher_file_param_name_didl_lite(),
                      reinterpret_cast<const char *>(text.data)) ||
        !dmspu_cipher_file_write_params(u->path.c_str(), &params,
                                        cipher_file_context_global_get_instance())) {
        pu_log_w(kTag, "Cannot to write didl xml.");
    }
    pu_str_array_free(&params);
    pu_array_free(&text);
    return true;
}

struct visitor_context {
    xmlDoc *doc;
    pmedia_metadata *metadata;
    bool failed;
};

void log_document(xmlDoc *doc) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    if (pu_xml_dom_doc_dump(doc, &text, true) != nullptr && pu_uchar_array_cat0(&text)) {
        pu_log_dv(kTag, "DIDL:[%s]", reinterpret_cast<const char *>(text.data));
    }
    pu_array_free(&text);
}

// Called once for each populator with the same document, so a later one sees what earlier ones
// added. One that does not apply or has nothing to update is passed over with 1; a failed one sets
// the flag that describe reads and returns 0.
int32_t populate_visitor(pmetadata_populator *p, void *user) {
    auto *v = static_cast<visitor_context *>(user);
    pmedia_metadata *m = v->metadata;
    pu_log_dv(kTag, "+++ populate_prop_visitor: GUID:%s", p->id != nullptr ? p->id : "");
    log_document(v->doc);
    if (!p->is_target(p, m->source, m->mime_type, v->doc) ||
        p->check_update(p, m->source, m->mime_type, v->doc, 0) == pmetadata_check_update_none) {
        return 1;
    }
    if (!p->populate(p, m, v->doc)) {
        v->failed = true;
        return 0;
    }
    pu_log_dv(kTag, "--- populate_prop_visitor: GUID:%s", p->id != nullptr ? p->id : "");
    log_document(v->doc);
    return 1;
}

// Step 17: the stored object as the populators describe the new container.
bool describe(upload *u) {
    pmetadata_populator_manager *manager = dtcp_transporter_get_populator_manager();
    pmedia_parser *parser = media_dtcp_parser_create();
    pmedia_source *source = pmedia_file_source_create();
    pmedia_metadata *metadata = nullptr;
    // The chain stops at the first failure, so the parser and source are used only when they
    // exist. What was created is freed at the end, whether or not the chain got through.
    bool ok = manager != nullptr && parser != nullptr && source != nullptr &&
              media_dtcp_parser_enable_no_check_open(parser, 1) &&
              pmedia_file_source_set_path(source, u->path.c_str()) &&
              parser->set_source(parser, source) && parser->parse(parser, &metadata) &&
              metadata != nullptr;
    xmlDoc *doc = nullptr;
    if (ok) {
        doc = pmetadata_didl_create_item(attribute(u->object->attributes, "id"),
                                         attribute(u->object->attributes, "parentID"), nullptr,
                                         metadata->mime_type);
        visitor_context v = {doc, metadata, false};
        ok = doc != nullptr;
        // The outcome is read from v.failed, since the visitor's return value does not say which
        // populator failed.
        if (ok) pmetadata_populator_manager_for_each(manager, populate_visitor, &v);
        ok = ok && !v.failed;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ok = ok && pu_xml_dom_doc_dump(doc, &text, true) != nullptr && pu_uchar_array_cat0(&text);
    // Copied into the upload, because the text array is freed next and register_object needs the
    // string later.
    if (ok) u->new_didl = reinterpret_cast<const char *>(text.data);
    pu_array_free(&text);
    if (doc != nullptr) xmlFreeDoc(doc);
    if (metadata != nullptr) metadata->free(metadata);
    if (parser != nullptr) parser->free(parser);
    if (source != nullptr) source->free(source);
    if (!ok) pu_log_e(kTag, "failed to parse file.");
    return ok;
}

// Step 18.
bool register_object(upload *u) {
    // The handlers receive the new DIDL-Lite and fill u->out with the object they registered. The
    // target object is passed along with it.
    pmsd_file_transporter_upload_event event = {u->object, PMSD_UPLOAD_RESULT_CONTENT,
                                                u->new_didl.c_str(), &u->out};
    if (!dtcp_transporter_run_upload_handlers(true, &event)) {
        pu_log_e(kTag, "Failed to post upload handler.");
        return false;
    }
    // Set before the file attribute is checked, so that a failure below makes fail withdraw the
    // registered object and not just the target.
    u->created = true;
    const char *file = attribute(u->out.attributes, "pemra:file");
    if (file == nullptr) {
        pu_log_e(kTag, "The registered object has no pemra:file.");
        return false;
    }
    // Recorded before the sink is told, so fail also removes the file under this path if set_path
    // is refused.
    u->stored_path = file;
    const uint32_t code = pdrm_sink_set_path(u->sink, file);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to pdrm_sink_set_path: 0x%x", code);
        return false;
    }
    return true;
}

// Step 20.
bool write_created(upload *u) {
    pu_log_d(kTag, "Write HTTP POST response.");
    pu_str_array headers;
    pu_str_array_init(&headers);
    const bool ok = pupnp_dvc_service_set_common_response_header(u->context, &headers) &&
                    pu_http_header_set_uint32(&headers, pu_http_header_content_length(), 0, true) &&
                    pupnp_dvc_service_write_response(u->context, pu_http_status_created(), nullptr,
                                                     &headers, nullptr, 0) &&
                    pupnp_dvc_service_flush_output(u->context);
    pu_str_array_free(&headers);
    if (!ok) pu_log_e(kTag, "Failed to write HTTP POST response.");
    return ok;
}

// Step 21.
bool make_usable(upload *u, bool answered) {
    // If the 201 could not be written, the sender may believe the upload failed. A move is then
    // not committed, so the content is not given up on one side without being known on the other;
    // a copy is kept when enough of it was written.
    if (!answered && (u->move || u->written < DTCP_UPLOAD_KEEP_CUT_COPY_BYTES)) return false;
    if (u->move) {
        // Locked before the commitment starts for the same reason as in do_ake: the result cannot
        // arrive unseen before the wait. The wait is skipped when the commitment could not be
        // started.
        std::unique_lock guard(u->wait.lock);
        const uint32_t code = pdrm_sink_do_commitment(u->sink);
        const bool done = dtcp_pdrm_succeeded(code) &&
                          u->wait.signal.wait_for(
                              guard, std::chrono::milliseconds(DTCP_UPLOAD_COMMIT_TIMEOUT_MSEC),
                              [u] { return u->wait.move_done; }) &&
                          !u->wait.failed;
        if (!done) {
            pu_log_ev(kTag, "the move of the upload is not committed (0x%x); the upload fails",
                      code);
            return false;
        }
        pu_log_d(kTag, "Make content usable.");
    }
    const uint32_t code = pdrm_sink_usable(u->sink);
    if (!dtcp_pdrm_succeeded(code)) {
        pu_log_ev(kTag, "Failed to pdrm_sink_usable: 0x%x", code);
        return false;
    }
    // Only now is the stored file a finished result that fail must leave alone.
    u->usable = true;
    return true;
}

// Clears what it frees, so it may run again, and works on an upload that never got as far as a
// sink or a checker.
void release(upload *u) {
    if (u->checker_ready) media_mpeg_free(&u->checker);
    u->checker_ready = false;
    if (u->sink != nullptr) pdrm_sink_free(u->sink);
    u->sink = nullptr;
}

void close_ake(upload *u) {
    if (u->ake != nullptr) pdtcp_sink_close_ake(&u->ake);
    u->ake = nullptr;
}

// The task leaves the transporter before it is freed, so the transporter is not left with a freed
// task. Both flags are cleared, which makes a second call harmless.
void end_task(upload *u) {
    if (u->registered) dtcp_transporter_remove_task(&u->task);
    u->registered = false;
    if (u->task_prepared) dtcp_transport_task_free(&u->task);
    u->task_prepared = false;
}

// Step 23.
bool fail(upload *u) {
    // The sink is freed before the files are removed and before the exchange it was created from
    // is closed.
    release(u);
    if (u->sink_opened && !u->usable) {
        pu_file_remove(u->path.c_str());
        // The failure may come before or after register_object learned another path, so both are
        // removed when a second one is known.
        if (!u->stored_path.empty()) pu_file_remove(u->stored_path.c_str());
    }
    if (u->handlers_passed) {
        // The object the handlers registered goes, not only the target they were given.
        pmsd_file_transporter_upload_event event = {u->created ? &u->out : u->object,
                                                    PMSD_UPLOAD_RESULT_FAILED, nullptr, nullptr};
        // The post-upload handlers run for failures too, with a failed result and no DIDL-Lite, so
        // whatever the pre-upload handlers set up can be undone.
        dtcp_transporter_run_upload_handlers(true, &event);
        publish(u, pemra::dmsp::util::transfer_event_status_ended, nullptr);
    }
    close_ake(u);
    end_task(u);
    if (u->answer_lost) u->status = nullptr;
    pu_log_d(kTag, "HTTP POST failed.");
    if (u->status != nullptr) pu_log_dv(kTag, "status=%s", u->status);
    return false;
}

// Runs the steps in their fixed order. u->status holds the answer for a failure of the current
// step and is set before that step starts, so a step only overrides it when it knows better.
bool receive(upload *u) {
    pu_log_d(kTag, "HTTP POST requested.");
    set_priority(u);
    u->server = pupnp_dvc_context_get_http_server(u->context);
    u->status = pu_http_status_internal_server_error();
    if (u->server == nullptr || !read_object(u)) return fail(u);
    // The request must name this target's importUri before anything is told or touched.
    const pav_didl_object_property *res = property(u->object, "res");
    // A mismatch is answered with 404 before the started event and the handlers, so an unrelated
    // target sees nothing of this request.
    if (res == nullptr || !dtcp_upload_import_uri_matches(attribute(res->attributes, "importUri"),
                                                          pu_uri_get_path(u->request->uri))) {
        u->status = pu_http_status_not_found();
        return fail(u);
    }
    publish(u, pemra::dmsp::util::transfer_event_status_started, nullptr);
    pmsd_file_transporter_upload_event before = {u->object, PMSD_UPLOAD_RESULT_NONE, nullptr,
                                                 nullptr};
    if (!dtcp_transporter_run_upload_handlers(false, &before)) {
        pu_log_e(kTag, "Failed to pre upload handler.");
        return fail(u);
    }
    // From here on a failure must also be reported to the post-upload handlers.
    u->handlers_passed = true;
    if (!check_request(u)) return fail(u);
    u->status = pu_http_status_internal_server_error();
    if (!register_task(u) || !check_transfer(u)) return fail(u);
    u->status = pu_http_status_internal_server_error();
    if (!do_ake(u)) return fail(u);
    if (!write_continue(u)) return fail(u);
    if (!open_sink(u)) return fail(u);
    std::vector<uint8_t> buffer(DTCP_UPLOAD_BUFFER_SIZE);
    size_t filled = 0;
    // Cleared so that a reason set by receive_body can be told from none; if it gives none, the
    // 500 is filled in below.
    u->status = nullptr;
    if (!receive_body(u, &buffer, &filled)) {
        if (u->status == nullptr) u->status = pu_http_status_internal_server_error();
        return fail(u);
    }
    // Set again because a stopped copy that is kept leaves a 503 behind, which must not become the
    // answer to a failure in the steps below.
    u->status = pu_http_status_internal_server_error();
    if (!finish_sink(u, &buffer, filled) || !store_didl(u) || !describe(u) || !register_object(u)) {
        return fail(u);
    }
    // The answer goes out before the content is made usable, so the sender knows of the success
    // before a move is committed. A failure after this point can no longer be reported over HTTP.
    const bool answered = write_created(u);
    u->answer_lost = !answered;
    // From here on the 201 has gone out (or could not): no other answer can follow.
    u->status = nullptr;
    if (!make_usable(u, answered)) return fail(u);
    // The sink goes first, as it was created from the exchange closed two lines down. The ended
    // event follows when nothing of the upload is held any more.
    release(u);
    end_task(u);
    close_ake(u);
    publish(u, pemra::dmsp::util::transfer_event_status_ended, u->stored_path.c_str());
    pu_log_d(kTag, "HTTP POST succeeded.");
    return true;
}

}  // namespace

bool dtcp_upload_receive(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                         const char *didl, const char **status, uint64_t *written) {
    // Lives on this stack frame, so the pointers given to the task and the callbacks must be out
    // of use by the time receive returns.
    upload u;
    u.context = context;
    u.request = request;
    u.didl = didl;
    const bool ok = context != nullptr && request != nullptr && receive(&u);
    // Null tells the caller that no answer can be written, which is also the result for a null
    // context or request. On success it names the 201 that receive has already sent, so it must
    // not be written again.
    if (status != nullptr) *status = ok ? pu_http_status_created() : u.status;
    // Reported for failed uploads too, as the number of bytes the sink took.
    if (written != nullptr) *written = u.written;
    return ok;
}
