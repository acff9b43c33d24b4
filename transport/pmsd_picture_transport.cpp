// The request sequence of the picture transporters (see
// transport/pmsd_picture_transport_private.h).
#include <string.h>

#include <chrono>
#include <memory>
#include <thread>
#include <utility>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "transport/pmsd_file_transporter.h"
#include "transport/pmsd_picture_transport_private.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_date.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_socket_stream.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// The upnp:class given to the transfer-mode check of a res; album art skips that check and so does
// not use it.
const char kImageClass[] = "object.item.imageItem";

using frame_t = pmsd_picture_transport_frame;
using job_t = pmsd_picture_transport_job;

// Gives the text after the last slash, the whole text when there is no slash, and the empty text
// for NULL. The result points into the argument and lives no longer than it.
const char *last_segment(const char *path) {
    if (path == nullptr) return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

const char *attribute(const pav_didl_object_attribute_array *attributes, const char *name) {
    if (attributes == nullptr) return nullptr;
    return pav_didl_object_attribute_array_get_value(attributes, pav_didl_get_attribute_name(name));
}

// --- Events and answers -----------------------------------------------------------------------

void fire_pre(const frame_t *f, pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
              const char *didl) {
    // The listener is copied under the lock and called without it, so a listener that itself calls
    // an entry taking this lock does not block on its own thread.
    pmsd_picture_transport_listener pre;
    {
        std::lock_guard guard(f->state->lock);
        pre = f->state->pre;
    }
    if (pre.listener == nullptr) return;
    pmsd_transport_event event = {f->name, context, request, didl, pre.user};
    pre.listener(&event);
}

// A snapshot under the lock. Besides fire_post, answer_cached uses it to hand the listener on to
// the file transporter's body sender.
pmsd_picture_transport_listener post_listener(const frame_t *f) {
    std::lock_guard guard(f->state->lock);
    return f->state->post;
}

void fire_post(const frame_t *f, pupnp_dvc_context *context,
               pupnp_dvc_service_http_request *request, const char *didl, const char *status,
               bool aborted, uint64_t bytes) {
    const pmsd_picture_transport_listener post = post_listener(f);
    if (post.listener == nullptr) return;
    pmsd_transport_end_event event = {f->name, context,  request,
                                      didl,    status,   static_cast<uint8_t>(aborted ? 1 : 0),
                                      bytes,   post.user};
    post.listener(&event);
}

// An error answer before the head, or (status NULL) a close without one.
pu_bool refuse(const frame_t *f, pupnp_dvc_context *context,
               pupnp_dvc_service_http_request *request, const char *didl, const char *status) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    if (status != nullptr) pupnp_dvc_service_write_error_response2(context, status, nullptr);
    // With no status sent, the event still needs a status text: it carries 200 together with
    // aborted 1 and zero bytes, so listeners must read the aborted flag and not the status alone.
    fire_post(f, context, request, didl, status != nullptr ? status : pu_http_status_ok(), true, 0);
    return false;
}

// A failure once the head is out: the connection closes.
pu_bool fail_after_head(const frame_t *f, const job_t &job, const char *didl, uint64_t bytes) {
    if (f->failure_warning != nullptr) pu_log_w(f->tag, f->failure_warning);
    pupnp_dvc_context_set_persistent_connection(job.context, PUPNP_DVC_CONTEXT_CLOSE);
    // The event keeps the 200 that the head was written with; the aborted flag and the byte count
    // are what tell the failure from a finished answer.
    fire_post(f, job.context, job.request, didl, pu_http_status_ok(), true, bytes);
    return false;
}

// --- The request ------------------------------------------------------------------------------

// NULL when the headers pass; *mode receives the requested transfer mode.
const char *check_headers(const pu_str_array *headers, int32_t *mode) {
    bool range = false;
    bool bad_mode = false;
    bool dlna = false;
    const uint32_t n = headers != nullptr ? pu_array_count(&headers->list) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        const char *line = pu_str_array_get_pos(headers, i);
        const char *value = pu_http_header_get_value(line);
        if (value == nullptr) continue;
        if (pu_http_header_name_equal(line, pu_http_header_range())) {
            // The whole picture from its start is what every answer sends anyway.
            if (!pu_http_header_range_is_whole(value)) range = true;
        } else if (pu_http_header_name_equal(line, pav_http_header_transfer_mode())) {
            // A transfer mode other than Interactive or Background, such as Streaming, marks the
            // request as not acceptable. When the header is repeated, the last one decides.
            pav_transfer_mode_scan(value, mode);
            bad_mode =
                *mode != PAV_TRANSFER_MODE_INTERACTIVE && *mode != PAV_TRANSFER_MODE_BACKGROUND;
        } else if (pu_http_header_name_equal(line, pav_http_header_time_seek_range()) ||
                   pu_http_header_name_equal(line, pav_http_header_play_speed()) ||
                   pu_http_header_name_equal(line, pav_http_header_real_time_info())) {
            dlna = true;
        }
    }
    // The verdict waits until all headers are read, so it does not depend on their order: a
    // partial Range or a bad mode gives 406 even when a time-seek header, which alone gives 400,
    // came first.
    if (range || bad_mode) return pu_http_status_not_acceptable();
    if (dlna) return pu_http_status_bad_request();
    return nullptr;
}

// Takes the third and fourth fields of a protocolInfo: "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN"
// gives the format "image/jpeg" and the features "DLNA.ORG_PN=JPEG_TN". A missing fourth field
// gives empty features. On false both outputs are left as they were. The texts are copied into the
// strings before the parsed info is freed.
bool split_protocol_info(const char *text, std::string *format, std::string *features) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool ok = text != nullptr && pav_protocol_info_parse(&info, text) &&
                    pav_protocol_info_get_content_format(&info) != nullptr;
    if (ok) {
        *format = pav_protocol_info_get_content_format(&info);
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        *features = fourth != nullptr ? fourth : "";
    }
    pav_protocol_info_free(&info);
    return ok;
}

// A converted copy: DLNA.ORG_CI=1 in the fourth field.
bool is_converted(const std::string &features) {
    // Empty features and "*" carry no parameters, so such a resource counts as unconverted, as
    // does one whose parameters do not parse or lack the flag.
    if (features.empty() || features == "*") return false;
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    bool converted = false;
    if (pav_dlna_params_parse(&params, features.c_str())) {
        const char *ci =
            pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_ci());
        // Compared before the parameters are freed, because ci comes from inside them.
        // "DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1" gives true, the same text with CI=0 gives false.
        converted = ci != nullptr && strcmp(ci, "1") == 0;
    }
    pav_dlna_params_free(&params);
    return converted;
}

// The parsed document and what the frame found in it.
struct parsed {
    // Owns the parsed objects. A job's object and property point into them, so the document must
    // outlive the job that find_served filled from it. Copying is deleted because two owners would
    // free the same objects twice.
    pu_array objects;
    parsed() { pu_array_init(&objects, sizeof(pav_didl_object)); }
    ~parsed() { pav_didl_object_array_free_object(&objects); }
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// Finds the served property, the source path and MIME type, the URL's query and the size tag.
// False when the document, the property or the path is missing.
bool find_served(const char *didl, pupnp_dvc_service_http_request *request, parsed *doc,
                 job_t *job) {
    if (didl == nullptr || !pav_didl_parser_packed_parse(didl, strlen(didl), &doc->objects) ||
        pu_array_count(&doc->objects) == 0) {
        return false;
    }
    // The first object of the document is the one served; further objects are ignored.
    const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&doc->objects, 0));
    const char *path = pu_uri_get_path(request->uri);
    if (path == nullptr) return false;
    // The query belongs to the key, so that two resources differing in nothing but their query are
    // told apart. The path "/m/7_160x120.jpg" with the query "r=90" is matched as
    // "7_160x120.jpg?r=90" against the last segment of each URI value; the folders before it are
    // not compared.
    std::string key = path;
    const char *query = pu_uri_get_query(request->uri);
    if (query != nullptr && *query != '\0') {
        key += '?';
        key += query;
    }
    const char *segment = last_segment(key.c_str());
    // Element names are compared by pointer here and below, not by text, so the name must come
    // from pav_didl_get_element_name and not from a literal.
    const char *res_name = pav_didl_get_element_name("res");
    const uint32_t count = object->properties != nullptr ? object->properties->count : 0;
    for (uint32_t i = 0; i < count; ++i) {
        const pav_didl_object_property *p = &object->properties->properties[i];
        // The source's MIME type comes from the first image res that is not a converted copy,
        // which need not be the requested one. That is why the loop goes on after the served
        // property has been found.
        if (job->source_mime.empty() && p->name == res_name) {
            std::string format;
            std::string features;
            if (split_protocol_info(attribute(p->attributes, "protocolInfo"), &format, &features) &&
                format.compare(0, 5, "image") == 0 && !is_converted(features)) {
                job->source_mime = format;
            }
        }
        // The first matching URI property wins; later matches are skipped. Properties without a
        // value or with a value of another type cannot be served.
        if (job->property != nullptr || p->value == nullptr ||
            pav_didl_get_element_value_type(p->name) != PAV_DIDL_VALUE_TYPE_URI ||
            strcmp(last_segment(p->value), segment) != 0) {
            continue;
        }
        job->property = p;
        const char *q = strchr(p->value, '?');
        job->query = q != nullptr ? q + 1 : "";
    }
    if (job->property == nullptr) return false;
    job->object = object;
    job->album_art = job->property->name == pav_didl_get_element_name("upnp:albumArtURI");
    // A file named on the property itself takes precedence over the one on the object, which
    // serves the properties that name none.
    const char *file = attribute(job->property->attributes, "pemra:file");
    if (file == nullptr) file = attribute(object->attributes, "pemra:file");
    if (file == nullptr) return false;
    job->path = file;
    // The tag is cut from the path without the query. An empty tag does not fail here: the callers
    // test for it, since transport answers it differently from a missing resource.
    job->tag = pmsd_picture_transport_size_tag(path);
    return true;
}

// Reads the source's time and size and refuses anything but a regular file. The time is used twice
// later: as the Last-Modified of a produced answer and as the mark by which a stored result is
// recognised as current.
bool source_status(job_t *job) {
    pu_file_status st{};
    if (!pu_file_get_status(job->path.c_str(), &st) || st.is_dir ||
        !pu_file_is_file(job->path.c_str())) {
        return false;
    }
    job->mtime = st.mtime;
    job->source_size = st.size;
    return true;
}

// The stored file of a cache key when it still is the result for the source: a regular file
// whose modification time is the source's.
bool still_valid(const std::string &path, int32_t mtime, pu_file_status *st) {
    // The times must be equal, not merely newer, so a source replaced by an older file also
    // invalidates its result. This works because caching_path gives the temporary file the
    // source's time before storing it.
    return pu_file_get_status(path.c_str(), st) && !st->is_dir && st->mtime == mtime;
}

void remember(const frame_t *f, const std::string &key, const std::string &path) {
    pmsd_picture_transport_state *s = f->state;
    std::lock_guard guard(s->lock);
    try {
        // A full map is emptied as a whole instead of evicting single entries. A forgotten path
        // costs no more than another lookup in the store, which is also why running out of memory
        // here just drops the map and does not fail the request.
        if (s->stored.size() >= PMSD_PICTURE_TRANSPORT_REMEMBERED) s->stored.clear();
        s->stored[key] = path;
    } catch (...) {
        s->stored.clear();
    }
}

// The stored result's path and status when it is valid for the source. A path remembered from
// an earlier lookup is checked first: the store's lookup costs more than answering the file.
bool cached(const frame_t *f, const job_t &job, std::string *path, pu_file_status *st) {
    pmsd_cacher *cacher = nullptr;
    std::string variant;
    // Without a variant there is no cache key, so the request counts as not stored. On a false
    // result *path may still hold an outdated path; callers must go by the return value.
    if (!f->variant(&job, &variant)) return false;
    // The source path and the variant, joined by a newline. caching_path builds the same key for
    // remember, so both places must change together.
    const std::string key = job.path + '\n' + variant;
    {
        std::lock_guard guard(f->state->lock);
        cacher = f->state->cacher;
        const auto it = f->state->stored.find(key);
        if (it != f->state->stored.end()) *path = it->second;
    }
    // Without a cacher a remembered path is not used either, so disabling the cache takes effect
    // at once.
    if (cacher == nullptr) return false;
    if (!path->empty() && still_valid(*path, job.mtime, st)) return true;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    // The looked-up path arrives as plain bytes and is terminated before use as a C string. It is
    // checked against the source's time like a remembered one, because the store may hold the
    // result of an earlier version of the file.
    bool ok = pmsd_cacher_lookup(cacher, job.path.c_str(), variant.c_str(), &out) &&
              pu_uchar_array_cat0(&out);
    if (ok) {
        *path = pu_uchar_array_str(&out);
        ok = still_valid(*path, job.mtime, st);
    }
    pu_array_free(&out);
    if (ok) remember(f, key, *path);
    return ok;
}

// What enable_thread found for a GET that it leaves on the task thread, for the transport
// call that follows at once on the same thread, so that a stored result is looked up once.
struct found_memo {
    // The frame, request and didl pointers identify the request the memo belongs to; transport
    // uses the rest when all three match. The document travels with the job because the job points
    // into it, and holding it by pointer keeps its address when the memo is moved.
    const frame_t *frame = nullptr;
    const pupnp_dvc_service_http_request *request = nullptr;
    const char *didl = nullptr;
    std::unique_ptr<parsed> doc;
    job_t job;
    std::string stored;
    pu_file_status st{};
};
// One memo per thread, so no lock is needed. The match is by address, and addresses are reused, so
// enable_thread clears the memo at its start and transport takes it out whether it fits or not.
thread_local found_memo t_found;

// --- Sending ----------------------------------------------------------------------------------

// Registers a connection for stop; false when the transporter is not running.
bool enter(const frame_t *f, pu_poll *poll) {
    // The running flag is tested and the poll added under one lock, so stop either finds this
    // connection in its list or has already made this call fail. A true result must be followed by
    // leave, or stop waits forever.
    pmsd_picture_transport_state *s = f->state;
    std::lock_guard guard(s->lock);
    if (!s->running) return false;
    try {
        s->connections.push_back(poll);
    } catch (...) {
        return false;
    }
    return true;
}

// Has to run before the poll is freed: stop cancels every listed poll, and a freed one must not be
// among them.
void leave(const frame_t *f, pu_poll *poll) {
    pmsd_picture_transport_state *s = f->state;
    std::lock_guard guard(s->lock);
    for (auto it = s->connections.begin(); it != s->connections.end(); ++it) {
        if (*it == poll) {
            s->connections.erase(it);
            break;
        }
    }
}

bool running(const frame_t *f) {
    std::lock_guard guard(f->state->lock);
    return f->state->running;
}

// The connection's output with a buffer of its own.
struct output {
    // The storage behind the buffer, which keeps using it after init. The output must therefore
    // stay in place, and the memory must not be resized, until the last write.
    std::vector<uint8_t> memory;
    pu_http_output_buffer buffer{};
    bool init(pupnp_dvc_context *context, pu_poll *poll, uint32_t size, bool chunked) {
        pu_socket socket;
        if (size == 0 ||
            !pu_http_server_get_socket(pupnp_dvc_context_get_http_server(context), &socket)) {
            return false;
        }
        try {
            memory.resize(size);
        } catch (...) {
            return false;
        }
        pu_http_output_buffer_init(&buffer, memory.data(), size, socket, poll,
                                   PMSD_PICTURE_TRANSPORT_WRITE_TIMEOUT_MSEC, chunked);
        return true;
    }
};

// Copies a file into the response and ends the body; *bytes counts what was written.
bool copy_file(const frame_t *f, pupnp_dvc_context *context, pu_poll *poll, const char *path,
               uint32_t buffer_size, bool chunked, uint64_t *bytes) {
    output out;
    int fd = -1;
    // The output is set up first: when that fails no file has been opened, so the early return has
    // nothing to close.
    if (!out.init(context, poll, buffer_size, chunked) || !pu_file_open_read(&fd, path))
        return false;
    std::vector<uint8_t> piece(buffer_size);
    bool ok = true;
    while (ok) {
        size_t n = 0;
        // The flag is read again before each piece, so a stop ends a long copy after the current
        // piece at the latest. A successful read of zero bytes is the end of the file.
        ok = running(f) && pu_file_read(fd, piece.data(), piece.size(), &n);
        if (!ok || n == 0) break;
        ok = pu_http_output_buffer_write(&out.buffer, piece.data(), static_cast<uint32_t>(n));
        if (ok) *bytes += n;
    }
    pu_file_close(fd);
    // The end of the body is sent after a complete copy and left out after a failure, so that a
    // chunked client sees the body as cut off and not as a shorter picture.
    return ok && pu_http_output_buffer_send_eos(&out.buffer);
}

// Lets the frame produce straight into the connection, through a sink laid over the output buffer.
// The caller holds the slot meanwhile. The sink refers to the buffer, so it is freed while the
// output still exists.
bool realtime_path(const frame_t *f, job_t *job, pu_poll *poll, uint64_t *bytes) {
    output out;
    if (!out.init(job->context, poll, f->realtime_buffer_size, job->chunked)) return false;
    pmedia_sink *sink = pmedia_output_buffer_sink_create(&out.buffer);
    if (sink == nullptr) return false;
    const bool ok = f->produce(job, sink, bytes);
    sink->free(sink);
    return ok;
}

// Produces into a cache file, stores it, releases the slot and copies the stored file to the
// client. A failure before sending falls back to the real-time path (still holding the slot).
bool caching_path(const frame_t *f, job_t *job, pmsd_cacher *cacher, pu_poll *poll,
                  std::unique_lock<std::mutex> *slot, uint64_t *bytes) {
    std::string variant;
    std::string temp;
    std::string stored;
    // Each step below runs while ok holds, and nothing is sent until all have succeeded. This is
    // what makes the fallback possible: the client has the head by now, but no byte of the body.
    bool ok = running(f) && f->variant(job, &variant);
    if (ok) {
        pu_uchar_array path;
        pu_uchar_array_init(&path);
        ok = pmsd_cacher_get_temp_file_path(cacher, &path) && pu_uchar_array_cat0(&path);
        if (ok) temp = pu_uchar_array_str(&path);
        pu_array_free(&path);
    }
    if (ok) {
        // A file left over at the temporary path is removed, so the result does not start on old
        // content.
        if (pu_file_is_file(temp.c_str())) pu_file_remove(temp.c_str());
        pmedia_sink *sink = pmedia_file_sink_create(temp.c_str());
        ok = sink != nullptr;
        if (ok) {
            uint64_t produced = 0;
            // Production into a file also takes the transcode lock of the state. Waiting for it
            // can take long, so the running flag is tested again once it is held.
            std::lock_guard guard(f->state->transcode);
            ok = running(f) && f->produce(job, sink, &produced);
        }
        // The sink is freed before the file's time is set, so that no late write through it can
        // change the time again.
        if (sink != nullptr) sink->free(sink);
    }
    if (ok) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        // The temporary file takes the source's time before it is stored. Without this,
        // still_valid would reject the stored result on every later request and the picture would
        // be produced again each time.
        ok = pu_file_set_time(temp.c_str(), job->mtime) &&
             pmsd_cacher_store(cacher, job->path.c_str(), variant.c_str(), temp.c_str(), &out) &&
             pu_uchar_array_cat0(&out);
        if (ok) stored = pu_uchar_array_str(&out);
        pu_array_free(&out);
        if (ok) remember(f, job->path + '\n' + variant, stored);
    }
    if (!ok) {
        if (!temp.empty() && pu_file_is_file(temp.c_str())) pu_file_remove(temp.c_str());
        // After a stop there is no fallback; otherwise the request would start producing anew
        // while stop waits for it to leave.
        if (!running(f)) return false;
        if (f->cache_failure_warning != nullptr) pu_log_w(f->tag, f->cache_failure_warning);
        return realtime_path(f, job, poll, bytes);
    }
    // Production is over, so the next request may start while this client still reads, however
    // slowly. The caller tests owns_lock before it unlocks, because the slot comes back released
    // on this path and held on the others.
    slot->unlock();
    return copy_file(f, job->context, poll, stored.c_str(), f->cached_buffer_size, job->chunked,
                     bytes);
}

// Answers a stored result as the file transporter answers a file.
pu_bool answer_cached(const frame_t *f, const job_t &job, const char *didl, int32_t mode,
                      const std::string &path, const pu_file_status &st) {
    const bool head = strcmp(job.request->method, "HEAD") == 0;
    pu_bool send_body = head ? false : true;
    pu_http_range range{};
    const char *written = nullptr;
    const char *refusal = nullptr;
    if (!pmsd_file_transporter_begin_response_threaded(
            job.context, job.request, job.content_type.c_str(),
            job.features.empty() ? nullptr : job.features.c_str(), st.mtime, st.size, &send_body,
            &range, mode, &written, &refusal)) {
        // The value of written separates two failures. While it is NULL no status has gone out and
        // an error answer is still possible; otherwise a second status line would corrupt the
        // response, so the connection is closed.
        if (written == nullptr) {
            return refuse(f, job.context, job.request, didl,
                          refusal != nullptr ? refusal : pu_http_status_internal_server_error());
        }
        pupnp_dvc_context_set_persistent_connection(job.context, PUPNP_DVC_CONTEXT_CLOSE);
        fire_post(f, job.context, job.request, didl, written, true, 0);
        return false;
    }
    // A HEAD request, a body that the call above switched off, or an empty range is finished with
    // the head alone and counts as a success of zero bytes.
    if (!send_body || range.length == 0) {
        fire_post(f, job.context, job.request, didl, pu_http_status_ok(), false, 0);
        return true;
    }
    if (!job.context->async) {
        // On the task thread: the non-blocking body sender of the file transporter.
        pmsd_file_transporter_body *body =
            pmsd_file_transporter_body_create(f->name, didl, path.c_str(), 0, range.length);
        if (body != nullptr) {
            const pmsd_picture_transport_listener post = post_listener(f);
            // The body sender reports the end of the transfer itself, so it gets the post listener
            // now. Once the handler is set, this function fires no post event and does not free
            // the body; if setting it fails, both are done here.
            pmsd_file_transporter_body_set_post_listener(body, post.listener, post.user);
            if (pupnp_dvc_service_http_set_response_handler(
                    job.context, PMSD_FILE_TRANSPORTER_SEND_TIMEOUT_MSEC,
                    pmsd_file_transporter_http_response_handler,
                    pmsd_file_transporter_http_response_end_handler, body) != nullptr) {
                return false;
            }
            pmsd_file_transporter_body_free(body);
        }
        pupnp_dvc_context_set_persistent_connection(job.context, PUPNP_DVC_CONTEXT_CLOSE);
        fire_post(f, job.context, job.request, didl, written, true, 0);
        return false;
    }
    // On a thread of its own the request may block, so the file is copied in a plain loop. Its
    // poll is registered while the copy runs, which lets stop break a write that waits for the
    // client. The body is not chunked, since the stored file's length is known.
    pu_poll poll;
    if (!pu_poll_create(&poll)) return fail_after_head(f, job, didl, 0);
    uint64_t bytes = 0;
    bool ok = enter(f, &poll);
    if (ok) {
        ok = copy_file(f, job.context, &poll, path.c_str(), f->cached_buffer_size, false, &bytes);
        leave(f, &poll);
    }
    pu_poll_free(&poll);
    if (!ok) return fail_after_head(f, job, didl, bytes);
    fire_post(f, job.context, job.request, didl, pu_http_status_ok(), false, bytes);
    return true;
}

// Takes the slot, waiting while it is busy; NULL when it was taken, else the refusal (the
// empty text when the transporter stopped: the connection closes without an answer).
const char *take_slot(const frame_t *f, std::unique_lock<std::mutex> *slot) {
    // The lock arrives unlocked and is tried at intervals instead of waited for, because a
    // blocking lock could notice neither a stop nor the time limit. The steady clock keeps the
    // limit right when the system time is changed.
    const auto first = std::chrono::steady_clock::now();
    while (!slot->try_lock()) {
        if (!running(f)) return "";
        if (std::chrono::steady_clock::now() - first >
            std::chrono::milliseconds(PMSD_PICTURE_TRANSPORT_SLOT_WAIT_MSEC)) {
            return pu_http_status_service_unavailable();
        }
        std::this_thread::sleep_for(
            std::chrono::milliseconds(PMSD_PICTURE_TRANSPORT_SLOT_RETRY_MSEC));
    }
    // A stop may have come between the last test and taking the slot, so the flag is read once
    // more and the slot given back.
    if (running(f)) return nullptr;
    slot->unlock();
    return "";
}

// The head of a result that is produced now.
bool write_head(const job_t &job, int32_t mode) {
    // The picture does not exist yet, so its length is announced as unknown, and Last-Modified is
    // the source's time, the same that a stored result carries later. Both arrays are freed
    // whether or not the writing succeeded.
    char last_modified[PU_RFC1123_DATE_SIZE];
    pu_rfc1123_date_fmt(last_modified, job.mtime);
    pu_str_array headers;
    pu_str_array_init(&headers);
    pu_uchar_array scratch;
    pu_uchar_array_init(&scratch);
    const bool ok =
        pupnp_dvc_service_write_status_line(job.context, pu_http_status_ok(), nullptr) &&
        pmsd_transporter_write_response_header(
            job.context, job.content_type.c_str(),
            job.features.empty() ? nullptr : job.features.c_str(), job.mtime, last_modified,
            PMSD_TRANSPORTER_LENGTH_UNKNOWN, mode, true, &headers, &scratch);
    pu_array_free(&scratch);
    pu_str_array_free(&headers);
    return ok;
}

// Handles one request in a fixed order: pre event, method and header checks, finding the source,
// then a stored result through answer_cached or, without one, production. Until write_head, a
// failure goes through refuse and can carry a status; from there on it goes through
// fail_after_head and can merely close the connection. A new check therefore belongs before the
// head.
pu_bool transport(const frame_t *f, pupnp_dvc_context *context,
                  pupnp_dvc_service_http_request *request, const char *didl) {
    fire_pre(f, context, request, didl);
    const bool head = strcmp(request->method, "HEAD") == 0;
    if (!head && strcmp(request->method, "GET") != 0)
        return refuse(f, context, request, didl, pu_http_status_not_implemented());
    int32_t mode = PAV_TRANSFER_MODE_NONE;
    if (const char *refusal = check_headers(request->headers, &mode))
        return refuse(f, context, request, didl, refusal);

    const char *error = pu_http_status_internal_server_error();
    found_memo found;
    // The swap empties the thread's memo even when it does not fit this request, so it cannot
    // reach a later one whose pointers happen to be equal.
    std::swap(found, t_found);
    const bool remembered = !context->async && found.frame == f && found.request == request &&
                            found.didl == didl && found.doc != nullptr;
    std::unique_ptr<parsed> doc = remembered ? std::move(found.doc) : std::make_unique<parsed>();
    job_t job = remembered ? std::move(found.job) : job_t{};
    job.context = context;
    job.request = request;
    if (!remembered && (!find_served(didl, request, doc.get(), &job) || !source_status(&job)))
        return refuse(f, context, request, didl, error);
    // A URL without a size tag gets no error answer: the connection is closed silently.
    if (job.tag.empty()) return refuse(f, context, request, didl, nullptr);

    // The answer's type and features, and the transfer-mode check of a res.
    if (job.album_art) {
        // Album art has a fixed type and no features, while a res states both in its protocolInfo.
        // Any other URI property is refused with 500.
        job.content_type = "image/jpeg";
    } else if (job.property->name == pav_didl_get_element_name("res")) {
        if (!split_protocol_info(attribute(job.property->attributes, "protocolInfo"),
                                 &job.content_type, &job.features)) {
            return refuse(f, context, request, didl, error);
        }
        const char *refusal = nullptr;
        // The mode goes in by address, so the check may settle it for the head when the request
        // named none.
        if (!pmsd_transporter_check_transfer_mode(job.features.c_str(), kImageClass, &mode,
                                                  &refusal)) {
            return refuse(f, context, request, didl, refusal != nullptr ? refusal : error);
        }
    } else {
        return refuse(f, context, request, didl, error);
    }

    std::string stored = remembered ? std::move(found.stored) : std::string();
    pu_file_status st = found.st;
    // A memo is kept for a valid stored result alone, so its path is used without a second lookup.
    // Every other request looks in the cache here.
    if (remembered ? !stored.empty() : cached(f, job, &stored, &st))
        return answer_cached(f, job, didl, mode, stored, st);

    // Reached when the picture must still be produced: the mere presence of the header gives 412,
    // without comparing its date. For a stored result the header is left to the file transporter's
    // own response code.
    if (pu_http_header_get_value2(request->headers, "If-Unmodified-Since") != nullptr)
        return refuse(f, context, request, didl, pu_http_status_precondition_failed());
    bool prepared = false;
    try {
        // An exception from prepare counts as a plain failure, since the head is not out and a 500
        // can still be sent.
        prepared = f->prepare(&job);
    } catch (...) {
        prepared = false;
    }
    if (!prepared) return refuse(f, context, request, didl, error);
    pu_http_server *server = pupnp_dvc_context_get_http_server(context);
    // HTTP/1.0 has no chunked coding, so such a client gets a plain body ended by closing the
    // connection. When there is no server object to ask, chunked coding is used.
    job.chunked = !(server != nullptr && pu_http_server_is_request_version_1_0(server));

    std::unique_lock<std::mutex> slot(f->state->slot, std::defer_lock);
    // The slot is taken before the head is written, so that a wait that runs out can still be
    // answered with 503. HEAD produces nothing and does not compete for it. The lock object
    // releases the slot on every early return.
    if (!head) {
        if (const char *refusal = take_slot(f, &slot))
            return refuse(f, context, request, didl, *refusal != '\0' ? refusal : nullptr);
    }
    if (!write_head(job, mode)) return fail_after_head(f, job, didl, 0);
    if (head) {
        fire_post(f, context, request, didl, pu_http_status_ok(), false, 0);
        return true;
    }

    pu_poll poll;
    if (!pu_poll_create(&poll)) return fail_after_head(f, job, didl, 0);
    uint64_t bytes = 0;
    bool ok = enter(f, &poll);
    if (ok) {
        pmsd_cacher *cacher = nullptr;
        {
            std::lock_guard guard(f->state->lock);
            cacher = f->state->cacher;
        }
        // Exceptions stop here so that leave and pu_poll_free still run. If one passed, stop would
        // find the poll of a request that is gone and wait for it without end.
        try {
            ok = cacher != nullptr ? caching_path(f, &job, cacher, &poll, &slot, &bytes)
                                   : realtime_path(f, &job, &poll, &bytes);
        } catch (...) {
            ok = false;
        }
        leave(f, &poll);
    }
    pu_poll_free(&poll);
    // The slot is free before the post listener runs, so a slow listener does not hold up the next
    // picture.
    if (slot.owns_lock()) slot.unlock();
    if (!ok) return fail_after_head(f, job, didl, bytes);
    // Without chunked coding the body ends with the connection.
    if (!job.chunked) pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
    fire_post(f, context, request, didl, pu_http_status_ok(), false, bytes);
    return job.chunked;
}

}  // namespace

// --- Entries ----------------------------------------------------------------------------------

pu_bool pmsd_picture_transport_init(const pmsd_picture_transport_frame *frame) {
    // Brings the state to stopped and empty, without cacher or listeners. Requests are refused by
    // enter and take_slot until start sets the flag, so listeners and cacher are to be set after
    // this call.
    pmsd_picture_transport_state *s = frame->state;
    std::lock_guard guard(s->lock);
    s->running = false;
    s->cacher = nullptr;
    s->stored.clear();
    s->connections.clear();
    s->pre = {};
    s->post = {};
    return true;
}

// Empties the connection list without cancelling or waiting, so stop must have returned before; a
// request still running would go on using the state.
void pmsd_picture_transport_free(const pmsd_picture_transport_frame *frame) {
    pmsd_picture_transport_state *s = frame->state;
    std::lock_guard guard(s->lock);
    s->cacher = nullptr;
    s->stored.clear();
    s->connections.clear();
    s->pre = {};
    s->post = {};
}

pu_bool pmsd_picture_transport_start(const pmsd_picture_transport_frame *frame) {
    std::lock_guard guard(frame->state->lock);
    frame->state->running = true;
    return true;
}

// Blocks until every registered request has left. The flag is cleared first, which makes enter
// refuse newcomers, so the list can only shrink. A thread that is itself serving a registered
// request must not call this, as it would wait for itself.
void pmsd_picture_transport_stop(const pmsd_picture_transport_frame *frame) {
    pmsd_picture_transport_state *s = frame->state;
    std::unique_lock guard(s->lock);
    s->running = false;
    while (!s->connections.empty()) {
        // A cancellation that a wait consumed ends only that write: cancel again until every
        // request has left.
        for (pu_poll *poll : s->connections) pu_poll_cancel(poll);
        // The lock is released during the pause because leave needs it to take a connection off
        // the list; holding it would make the loop endless.
        guard.unlock();
        std::this_thread::sleep_for(
            std::chrono::milliseconds(PMSD_PICTURE_TRANSPORT_STOP_INTERVAL_MSEC));
        guard.lock();
    }
}

pu_bool pmsd_picture_transport_enable_cache(const pmsd_picture_transport_frame *frame,
                                            pmsd_cacher *cacher) {
    std::lock_guard guard(frame->state->lock);
    // Remembered paths belong to the store that gave them, so another cacher starts with none.
    // Setting the same cacher again keeps them, and NULL turns caching off.
    if (frame->state->cacher != cacher) frame->state->stored.clear();
    frame->state->cacher = cacher;
    return true;
}

// There is one pre listener; a new one replaces it and NULL removes it. The listener and its user
// value change together under the lock, so an event cannot pair one with the other's partner.
pu_bool pmsd_picture_transport_set_pre(const pmsd_picture_transport_frame *frame,
                                       pmsd_transport_event_listener listener, void *user) {
    std::lock_guard guard(frame->state->lock);
    frame->state->pre = {listener, user};
    return true;
}

pu_bool pmsd_picture_transport_set_post(const pmsd_picture_transport_frame *frame,
                                        pmsd_transport_event_listener listener, void *user) {
    std::lock_guard guard(frame->state->lock);
    frame->state->post = {listener, user};
    return true;
}

// True asks for a thread of its own, and is given for a GET whose picture must be produced. A
// stored result stays on the task thread, where answer_cached sends it without blocking, and so
// does any request that will be refused or is not a GET.
pu_bool pmsd_picture_transport_enable_thread(const pmsd_picture_transport_frame *frame,
                                             pupnp_dvc_context *,
                                             pupnp_dvc_service_http_request *request,
                                             const char *didl) {
    t_found = {};
    if (request == nullptr || request->method == nullptr || strcmp(request->method, "GET") != 0)
        return false;
    try {
        found_memo found;
        found.doc = std::make_unique<parsed>();
        found.job.request = request;
        // A request that cannot be served leaves no memo. The transport call then repeats the
        // search and gives the refusal, so the error answers stay in one place.
        if (!find_served(didl, request, found.doc.get(), &found.job) ||
            !source_status(&found.job) || found.job.tag.empty()) {
            return false;
        }
        if (!cached(frame, found.job, &found.stored, &found.st)) return true;
        found.frame = frame;
        found.request = request;
        found.didl = didl;
        // The memo is published last, when it is complete, so transport cannot pick up a partly
        // filled one.
        t_found = std::move(found);
        return false;
    } catch (...) {
        t_found = {};
        return false;
    }
}

pu_bool pmsd_picture_transport_transport(const pmsd_picture_transport_frame *frame,
                                         pupnp_dvc_context *context,
                                         pupnp_dvc_service_http_request *request,
                                         const char *didl) {
    if (context == nullptr || request == nullptr || request->method == nullptr) return false;
    try {
        return transport(frame, context, request, didl);
    } catch (...) {
        // The exception may have come before or after the head, so no error answer is attempted
        // and the connection is just closed.
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE);
        return false;
    }
}

// --- Helpers ----------------------------------------------------------------------------------

bool pmsd_picture_transport_scan_size(const char *text, uint32_t max_side, uint32_t *width,
                                      uint32_t *height) {
    if (text == nullptr) return false;
    // The text must be two numbers around the first "x": "160x120" gives width 160 and height 120.
    // A text without "x" or with nothing before it fails.
    const char *x = strchr(text, 'x');
    if (x == nullptr || x == text) return false;
    uint32_t w = 0;
    uint32_t h = 0;
    const std::string first(text, static_cast<size_t>(x - text));
    // The scan's return value is compared with the text's length, so each number must fill its
    // part completely: "160x120a", "16 x120" and "160x" all fail.
    if (pu_str_scan_uint32(first.c_str(), &w) != first.size() || x[1] == '\0' ||
        pu_str_scan_uint32(x + 1, &h) != strlen(x + 1)) {
        return false;
    }
    // Zero sides and sides above max_side are refused; max_side itself is allowed. The outputs are
    // written after this last test, so they are unchanged on false.
    if (w == 0 || h == 0 || w > max_side || h > max_side) return false;
    *width = w;
    *height = h;
    return true;
}

// Cuts the text between the last underscore of the last segment and the first dot after it:
// "/m/my_cat_160x120.jpg" gives "160x120". A missing underscore or dot, a NULL path, or a dot
// right after the underscore gives the empty text. The content is not checked here;
// pmsd_picture_transport_scan_size does that.
std::string pmsd_picture_transport_size_tag(const char *path) {
    const char *segment = last_segment(path);
    const char *underscore = strrchr(segment, '_');
    if (underscore == nullptr) return {};
    const char *dot = strchr(underscore + 1, '.');
    if (dot == nullptr) return {};
    return std::string(underscore + 1, static_cast<size_t>(dot - underscore - 1));
}
