// Entry and HTTP front of the web administration plug-in (see the header).
//
// Decisions a reader would not guess:
// - The checks run in a fixed order: method (501), conditional headers (412), Range (406),
//   then the suffix; only the four static suffixes (case-sensitive) and the service's URL
//   itself are answered, everything else is 404.
// - A static path is decoded before it is looked at; a dot segment, a hidden name, a NUL or an
//   encoded "/" gives 404, and the file must lie inside the document directory after its
//   symbolic links are resolved.
// - The controller thread gets copies of everything it reads from the request (method, form
//   text, addresses), since the request record belongs to the task thread.
// - Controller threads are counted; the service's free waits for them (bounded), since they
//   read the tables that free releases.
#include "plugins/veltrano/mstweb.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "plugins/veltrano/mstweb_controller.h"
#include "plugins/veltrano/mstweb_model_login.h"
#include "plugins/veltrano/mstweb_request.h"
#include "plugins/veltrano/mstweb_util.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_svcmgr.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"

namespace {

constexpr const char *kTag = "mstweb";
constexpr const char *kDefaultType = "application/octet-stream";
// Tried in this order, so index.htm wins where both exist.
constexpr const char *kIndexFiles[] = {"index.htm", "index.html"};
// Compared with the suffix as it stands in the URL, so "PNG" does not match.
constexpr const char *kStaticSuffixes[] = {"png", "gif", "css", "js"};

const pupnp_dvc_service_interface kService = {MSTWEB_SERVICE_ID, mstweb_query_interface};

// Guards g_threads. The condition variable wakes mstweb_service_free each time a controller ends.
std::mutex g_threads_lock;
std::condition_variable g_threads_done;
// Counts reserved slots, not just running threads: start_controller raises it before the thread
// exists, and each path that ends a request lowers it once through thread_ended.
uint32_t g_threads = 0;

// What is left of a file that did not go out in one piece. It comes from pu_alloc_zero and is
// released without a destructor, so it must stay a plain record.
struct streaming {
    // Owned by the record; static_end closes it.
    int fd;
    // The next byte to send. offset and left move together, so their sum stays the file size.
    int64_t offset;
    int64_t left;
};

// Passed to the controller thread, which deletes it. The three pointers are borrowed and must stay
// valid until that thread is done; the strings and addresses are its own copies.
struct job {
    pupnp_dvc_context *context;
    pupnp *handle;
    const pupnp_dvcdsc_device *device;
    uint32_t max_allowed_clients;
    std::string method;
    // The query of a GET or the body of a POST, still encoded; empty for other methods and for a
    // request without either.
    std::string form;
    bool accept_language;
    pu_ip local;
    pu_ip remote;
};

// The peer's address as text, for log lines.
std::string peer_text(const pu_ip *ip) {
    char host[PU_IP_HOST_SIZE] = "?";
    if (!pu_ip_get(ip, nullptr, host, nullptr)) return "?";
    return host;
}

// The search gives an index, and one not below the count means that the header is absent.
bool has_header(const pu_str_array *headers, const char *name) {
    return pu_http_header_find(headers, name) < pu_array_count(&headers->list);
}

// The headers every reply of the plug-in carries.
bool set_guard_headers(pu_str_array *headers) {
    return pu_http_header_set_str(headers, pu_http_header_cache_control(), "no-store", true) &&
           pu_http_header_set_str(headers, "X-Content-Type-Options", "nosniff", true) &&
           pu_http_header_set_str(headers, "X-Frame-Options", "DENY", true);
}

// Returns false in every case, so callers can answer and leave in one statement. With a null
// status nothing is written, and the connection is just marked for closing. The caller may pass
// null headers, in which case a local array carries the guard headers.
pu_bool write_error_response(pupnp_dvc_context *context, const char *status,
                             pu_str_array *headers) {
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    // The array may hold headers meant for a successful reply, such as a content type, which must
    // not go out with the error.
    if (headers != nullptr) pu_str_array_truncate(headers);
    if (status == nullptr) return false;
    pu_str_array own;
    pu_str_array_init(&own);
    pu_str_array *h = headers != nullptr ? headers : &own;
    // The result is not checked: an error reply goes out even if one of these headers could not be
    // added.
    set_guard_headers(h);
    pupnp_dvc_service_write_error_response(context, status, nullptr, h);
    pu_str_array_free(&own);
    return false;
}

// "/doc" becomes "/doc/", "/doc/" stays as it is, and an empty directory becomes "/".
std::string with_separator(const char *directory) {
    std::string path(directory);
    if (path.empty() || path.back() != '/') path.push_back('/');
    return path;
}

// realpath follows symbolic links and removes dot segments, but works just for paths that exist;
// an empty result stands for failure. The buffer comes from malloc, hence free and not
// pu_alloc_free.
std::string resolved(const std::string &path) {
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result(real);
    free(real);
    return result;
}

// Both paths must be resolved already, since this compares text. The separator at the end of the
// prefix keeps /srv/doc from matching /srv/docs/a.css. Empty paths, which is what resolved() gives
// on failure, are outside.
bool inside(const std::string &root, const std::string &path) {
    if (root.empty() || path.empty()) return false;
    if (path == root) return true;
    std::string prefix = with_separator(root.c_str());
    return path.compare(0, prefix.size(), prefix) == 0;
}

// The suffix after the last dot of the last segment, or "".
std::string suffix_of(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    // A dot before the last slash belongs to a directory: "a.b/c" gives "", while "x/app.min.js"
    // gives "js". A name that ends in a dot gives "" too.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// The types are kept as one small file per suffix, named with a leading dot: for "a.css" the first
// line of ".css" in mimetype_path is the type. A missing file or an empty first line falls back to
// the default type.
std::string mime_type(const char *mimetype_path, const std::string &name) {
    std::string suffix = suffix_of(name);
    if (suffix.empty()) return kDefaultType;
    // Lowers ASCII letters by hand, so the locale has no influence on the file name.
    for (char &c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string type_file = with_separator(mimetype_path) + "." + suffix;
    char line[MSTWEB_MIMETYPE_LINE_MAX];
    if (!pu_file_get_first_line(type_file.c_str(), line, sizeof line) || line[0] == '\0') {
        return kDefaultType;
    }
    return line;
}

// Response handler for the rest of a file: each call sends as much as the connection takes and
// moves the record on, until nothing is left. It releases nothing, not even on failure; that is
// the work of static_end.
pu_bool static_step(pupnp_dvc_context *context, pupnp_dvc_service_http_request *, void *argument,
                    pu_bool *done) {
    auto *s = static_cast<streaming *>(argument);
    int64_t sent = 0;
    if (!pupnp_dvc_service_send_file_nonblock(context, s->fd, s->offset, s->left, &sent)) {
        return false;
    }
    s->offset += sent;
    s->left -= sent;
    *done = s->left <= 0;
    return true;
}

// The one place where the descriptor and the record are released, both as the handler's end
// function and when the handler could not be registered.
void static_end(pupnp_dvc_context *, pupnp_dvc_service_http_request *, void *argument) {
    auto *s = static_cast<streaming *>(argument);
    pu_file_close(s->fd);
    pu_alloc_free(s);
}

// Sends the open file; owns the descriptor from here on.
pu_bool send_body(pupnp_dvc_context *context, int fd, int64_t size) {
    int64_t sent = 0;
    // An empty file has nothing to send, so flushing the output decides the result. A failed send
    // gets here as well and gives false, since size is then not 0.
    if (size == 0 || !pupnp_dvc_service_send_file_nonblock(context, fd, 0, size, &sent)) {
        bool flushed = size == 0 && pupnp_dvc_service_flush_output(context);
        pu_file_close(fd);
        return flushed;
    }
    // A file that went out whole needs no handler, and the record is not allocated.
    if (sent >= size) {
        pu_file_close(fd);
        return true;
    }
    auto *s = static_cast<streaming *>(pu_alloc_zero(sizeof(streaming)));
    if (s == nullptr) {
        pu_file_close(fd);
        return false;
    }
    // From here the descriptor belongs to the record. With a size of 100000 and 40000 bytes sent,
    // the handler goes on at offset 40000 with 60000 left.
    s->fd = fd;
    s->offset = sent;
    s->left = size - sent;
    if (pupnp_dvc_service_http_set_response_handler(context, MSTWEB_SEND_TIMEOUT_MSEC, static_step,
                                                    static_end, s) == nullptr) {
        // No handler was set, so its end function will not be called for this record and has to be
        // called here.
        static_end(context, nullptr, s);
        return false;
    }
    return true;
}

// Maps the URL to a file in the document directory and sends it. Each check before the status line
// can still answer with an error status; after it a failure can just close the connection.
pu_bool serve_static(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                     pupnp_dvc_service_http_request *request, const char *doc_path,
                     const char *mimetype_path, pu_str_array *headers) {
    const char *raw = pu_uri_get_path(request->uri);
    const char *prefix = instance->service->http_url_path;
    pu_uchar_array decoded;
    pu_uchar_array_init(&decoded);
    bool found = raw != nullptr && prefix != nullptr && pu_uri_unescape_path(raw, &decoded);
    std::string path = found ? std::string(pu_uchar_array_str(&decoded)) : std::string();
    pu_array_free(&decoded);
    // Checked on the decoded text, so "%2e%2e" is caught like "..". The prefix is compared again
    // here because the file name is cut out below by the prefix's length, which is right only if
    // the decoded path still begins with it.
    found = found && path.find("/.") == std::string::npos &&
            path.compare(0, strlen(prefix), prefix) == 0;
    if (!found) {
        pu_log_dv(kTag, "not found");
        return write_error_response(context, pu_http_status_not_found(), headers);
    }
    // The root is resolved as well, or a document directory that is itself reached through a link
    // would contain none of its files.
    const std::string root = resolved(doc_path);
    std::string name = with_separator(doc_path) + path.substr(strlen(prefix));
    std::string real = resolved(name);
    // A file that does not exist ends here too: it resolves to an empty path, which is not inside.
    if (!inside(root, real)) {
        pu_log_dv(kTag, "not found");
        return write_error_response(context, pu_http_status_not_found(), headers);
    }
    if (pu_file_is_dir(real.c_str())) {
        std::string index;
        // An index file may be a link of its own, so each candidate is resolved and checked
        // against the root like the requested path.
        for (const char *file : kIndexFiles) {
            std::string candidate = resolved(with_separator(real.c_str()) + file);
            if (inside(root, candidate) && pu_file_is_file(candidate.c_str())) {
                index = candidate;
                break;
            }
        }
        if (index.empty())
            return write_error_response(context, pu_http_status_not_found(), headers);
        if (path.back() != '/') {
            return write_error_response(context, pu_http_status_internal_server_error(), headers);
        }
        real = index;
        name = index;
    }
    if (!pu_file_is_file(real.c_str())) {
        return write_error_response(context, pu_http_status_not_found(), headers);
    }
    int fd = -1;
    pu_file_status status;
    // The size and date are taken from the open descriptor, so they describe the file that will be
    // sent even if the path is replaced meanwhile.
    if (!pu_file_open_read(&fd, real.c_str()) || !pu_file_get_fstatus(fd, &status)) {
        pu_file_close(fd);
        return write_error_response(context, pu_http_status_internal_server_error(), headers);
    }
    // Uses the requested name and not the resolved one: a link "a.css" to a file without suffix is
    // still sent as a style sheet.
    const std::string type = mime_type(mimetype_path, name);
    pu_str_array_truncate(headers);
    // Each step runs only if the one before it succeeded. The flush comes last, so that the header
    // is on its way before send_body hands over file data.
    bool ok =
        pupnp_dvc_service_write_status_line(
            context, pu_http_status_ok(),
            pu_http_server_get_reason(pu_http_status_ok(), nullptr)) &&
        pupnp_dvc_service_set_common_response_header(context, headers) &&
        pu_http_header_set_str(headers, pu_http_header_content_type(), type.c_str(), true) &&
        pu_http_header_set_uint64(headers, pu_http_header_content_length(), status.size, true) &&
        pu_http_header_set_rfc1123_date(headers, pu_http_header_last_modified(), status.mtime,
                                        true) &&
        pu_http_header_set_str(headers, pu_http_header_connection(), "close", true) &&
        set_guard_headers(headers) && pupnp_dvc_service_write_header(context, headers) &&
        pupnp_dvc_service_flush_output(context);
    // No error reply here, since the status line may be out already and a second one would end up
    // inside the first response.
    if (!ok) {
        pu_file_close(fd);
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
        return false;
    }
    // HEAD wants the header alone, with the Content-Length that a GET would give, so the body is
    // skipped for methods other than GET.
    if (strcmp(request->method, pu_http_method_get()) != 0) {
        pu_file_close(fd);
        return true;
    }
    // send_body closes the descriptor or passes it on in every case, so it must not be closed
    // again here.
    ok = send_body(context, fd, static_cast<int64_t>(status.size));
    if (!ok) {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    }
    return ok;
}

// Gives back the slot taken in start_controller. It is also called there when no thread came to
// run.
void thread_ended() {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    --g_threads;
    g_threads_done.notify_all();
}

// Body of the detached thread: it parses the form text, lets the controller fill headers and body,
// and writes the reply. All branches meet at the end, where the task is completed, the job deleted
// and the slot given back, in that order.
void controller_thread(void *argument) {
    job *j = static_cast<job *>(argument);
    pu_str_array names, values, headers;
    pu_str_array_init(&names);
    pu_str_array_init(&values);
    pu_str_array_init(&headers);
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    const bool get = j->method == pu_http_method_get();
    const bool post = j->method == pu_http_method_post();
    if (!get && !post) {
        write_error_response(j->context, pu_http_status_internal_server_error(), &headers);
    } else {
        // Fills two parallel arrays: the value of names[i] is values[i]. Each of the two refusals
        // has its own status, 413 for too much and 400 for text that is not a form.
        mstweb_request_result parsed = mstweb_request_parse_query(
            j->form.data(), static_cast<uint32_t>(j->form.size()), &names, &values);
        if (parsed == MSTWEB_REQUEST_TOO_LARGE) {
            pu_log_wv(kTag, "refused a controller request from %s: %u bytes or too many fields",
                      peer_text(&j->remote).c_str(), static_cast<unsigned>(j->form.size()));
            write_error_response(j->context, pu_http_status_request_entity_too_large(), &headers);
        } else if (parsed == MSTWEB_REQUEST_BAD) {
            pu_log_wv(kTag, "refused a controller request from %s: its fields are not form text",
                      peer_text(&j->remote).c_str());
            write_error_response(j->context, pu_http_status_bad_request(), &headers);
        } else {
            mstweb_request_log_query(&names, &values);
            // The language header is added just for clients that sent Accept-Language. The
            // controller runs last and may add headers of its own to the same array.
            bool ok =
                (!j->accept_language ||
                 pu_http_header_set_str(&headers, pu_http_header_content_language(), "en", true)) &&
                mstweb_controller_control(j->handle, j->device, j->max_allowed_clients,
                                          j->method.c_str(), &names, &values, &j->local, &j->remote,
                                          &headers, &body);
            if (!ok) {
                write_error_response(j->context, pu_http_status_internal_server_error(), &headers);
            } else if (!pu_http_header_set_str(&headers, pu_http_header_connection(), "close",
                                               true) ||
                       !set_guard_headers(&headers)) {
                // The header could not be completed, so no status is passed: nothing is written
                // and the connection is closed.
                write_error_response(j->context, nullptr, &headers);
            } else if (!pupnp_dvc_service_write_response(
                           j->context, pu_http_status_ok(),
                           pu_http_server_get_reason(pu_http_status_ok(), nullptr), &headers,
                           body.data, pu_array_count(&body))) {
                write_error_response(j->context, pu_http_status_internal_server_error(), &headers);
            }
        }
    }
    pu_str_array_free(&names);
    pu_str_array_free(&values);
    pu_str_array_free(&headers);
    pu_array_free(&body);
    // Hands the context back to the server; this thread must not use it from here on.
    pupnp_dvc_context_async_task_completed(j->context);
    delete j;
    // Has to be the last step: as soon as the count reaches 0, mstweb_service_free may release the
    // tables that the controller reads.
    thread_ended();
}

// Takes a slot, copies the request into a job, switches the context to asynchronous mode and
// starts the thread. Each failure undoes the steps already taken. A true result means that the
// reply is now up to the thread.
pu_bool start_controller(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                         pupnp_dvc_service_http_request *request) {
    {
        // The check and the increment share one lock, so two requests cannot both take the last
        // slot.
        std::lock_guard<std::mutex> guard(g_threads_lock);
        if (g_threads >= MSTWEB_CONTROLLER_THREADS_MAX) {
            pu_log_wv(kTag, "%u controller requests running, one more from %s refused",
                      MSTWEB_CONTROLLER_THREADS_MAX, peer_text(&request->remote).c_str());
            return write_error_response(context, pu_http_status_service_unavailable(), nullptr);
        }
        ++g_threads;
    }
    // The nothrow form gives null when memory is short, which the check below turns into a 500
    // with the slot given back.
    job *j = new (std::nothrow) job();
    bool ok = j != nullptr;
    if (ok) {
        j->context = context;
        j->handle = instance->handle;
        j->device = instance->device;
        const uint32_t *max = static_cast<const uint32_t *>(instance->private_data);
        // Falls back to 0, the same value that mstweb_service_init leaves when the parameter is
        // not set.
        j->max_allowed_clients = max != nullptr ? *max : 0;
        j->method = request->method;
        j->accept_language = has_header(request->headers, pu_http_header_accept_language());
        pu_ip_copy(&j->remote, &request->remote);
        // Initialised first, so that the address is defined even if the context has no server to
        // ask.
        pu_ip_init(&j->local);
        pu_http_server *server = pupnp_dvc_context_get_http_server(context);
        if (server != nullptr) pu_http_server_get_local_ip(server, &j->local);
        if (j->method == pu_http_method_get()) {
            const char *query = pu_uri_get_query(request->uri);
            if (query != nullptr) j->form = query;
        } else if (j->method == pu_http_method_post() && request->body != nullptr) {
            // Copied with its length and not as a C string, so a zero byte in the body does not
            // cut it short before the parser sees it.
            j->form.assign(reinterpret_cast<const char *>(request->body), request->body_length);
        }
    }
    if (!ok) {
        thread_ended();
        return write_error_response(context, pu_http_status_internal_server_error(), nullptr);
    }
    // Done before the thread exists, or a quick controller could complete a context that is not
    // asynchronous yet. On failure the request is still synchronous and gets a plain error reply.
    if (!pupnp_dvc_context_set_async_mode(context, nullptr)) {
        delete j;
        thread_ended();
        return write_error_response(context, pu_http_status_internal_server_error(), nullptr);
    }
    pu_thread thread;
    pu_thread_init(&thread);
    if (!pu_thread_create(&thread, 0, controller_thread, j)) {
        pu_log_ev(kTag, "cannot start a controller thread for %s",
                  peer_text(&request->remote).c_str());
        write_error_response(context, pu_http_status_internal_server_error(), nullptr);
        // The context is asynchronous already and no thread will complete it, so it is completed
        // here after the error reply.
        pupnp_dvc_context_async_task_completed(context);
        delete j;
        thread_ended();
        return false;
    }
    // Nobody joins the thread; the count in g_threads is what shut-down waits for in its place.
    pu_thread_detach(&thread);
    return true;
}

// Applies the checks to a request on the task thread and hands it to the controller or to
// serve_static. Returning false without a reply is kept for a service whose parameters or path are
// missing.
pu_bool handle(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
               pupnp_dvc_service_http_request *request) {
    const pu_param *params = &instance->service->params;
    const char *doc_path = pu_param_get_value_by_name(params, MSTWEB_DOC_PATH_PARAM);
    const char *mimetype_path = pu_param_get_value_by_name(params, MSTWEB_MIMETYPE_PATH_PARAM);
    const char *prefix = instance->service->http_url_path;
    const char *uri_path = pu_uri_get_path(request->uri);
    if (doc_path == nullptr || mimetype_path == nullptr || prefix == nullptr ||
        uri_path == nullptr) {
        pu_log_ev(kTag, "the web service %s has no doc_path or mimetype_path",
                  prefix != nullptr ? prefix : MSTWEB_SERVICE_ID);
        return false;
    }
    const size_t n = strlen(prefix);
    // The part behind the service's URL, still encoded: with the prefix "/web/", "/web/css/a.css"
    // gives "css/a.css". The length check keeps the pointer inside a path shorter than the prefix.
    std::string relative = strlen(uri_path) >= n ? std::string(uri_path + n) : std::string();
    pu_log_iv(kTag, "url_rel_path: %s (%s)", relative.c_str(), request->method);
    // The default for every reply from here on; write_error_response replaces it with its own
    // mode.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);

    const char *method = request->method;
    if (strcmp(method, pu_http_method_head()) != 0 && strcmp(method, pu_http_method_get()) != 0 &&
        strcmp(method, pu_http_method_post()) != 0) {
        return write_error_response(context, pu_http_status_not_implemented(), nullptr);
    }
    const pu_str_array *in = request->headers;
    if (has_header(in, pu_http_header_if_match()) ||
        has_header(in, pu_http_header_if_none_match()) ||
        has_header(in, pu_http_header_if_unmodified_since())) {
        return write_error_response(context, pu_http_status_precondition_failed(), nullptr);
    }
    if (has_header(in, pu_http_header_range())) {
        return write_error_response(context, pu_http_status_not_acceptable(), nullptr);
    }
    // An empty rest means the service's own URL, the one address that is answered by a controller.
    if (relative.empty()) return start_controller(instance, context, request);
    const std::string suffix = suffix_of(relative);
    for (const char *s : kStaticSuffixes) {
        if (suffix == s) {
            pu_str_array headers;
            pu_str_array_init(&headers);
            pu_bool ok =
                serve_static(instance, context, request, doc_path, mimetype_path, &headers);
            // Can be freed even while the file is still being sent, because the handler needs just
            // its streaming record.
            pu_str_array_free(&headers);
            return ok;
        }
    }
    pu_log_dv(kTag, "not found");
    return write_error_response(context, pu_http_status_not_found(), nullptr);
}

}  // namespace

// C linkage keeps the name unmangled, so that it can be looked up by name in the library. It only
// registers the service; the files are loaded in mstweb_service_init.
extern "C" pu_bool load_plugin(pupnp *handle) {
    return pupnp_dvc_register_service(handle, &kService);
}

pupnp_query_interface mstweb_get_query_interface(void) {
    return mstweb_query_interface;
}

// Gives the service's functions by interface name, without their signatures; the caller has to
// cast each one back. A null or unknown name gives null.
pupnp_function mstweb_query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, pupnp_dvc_service_interface_name_init()) == 0) {
        return reinterpret_cast<pupnp_function>(mstweb_service_init);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_free()) == 0) {
        return reinterpret_cast<pupnp_function>(mstweb_service_free);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_start()) == 0) {
        return reinterpret_cast<pupnp_function>(mstweb_service_start);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(mstweb_service_stop);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_http()) == 0) {
        return reinterpret_cast<pupnp_function>(mstweb_http_handler);
    }
    return nullptr;
}

// Loads the tables that the controllers read and leaves the client limit in private_data. On
// failure everything loaded so far is released and private_data is not touched.
pu_bool mstweb_service_init(pupnp_dvc_service_instance *instance) {
    // Zeroed, so the limit is 0 unless a valid parameter replaces it below.
    auto *max = static_cast<uint32_t *>(pu_alloc_zero(sizeof(uint32_t)));
    if (max == nullptr) return false;
    const pu_param *params = &instance->service->params;
    const char *doc_path = pu_param_get_value_by_name(params, MSTWEB_DOC_PATH_PARAM);
    if (doc_path == nullptr) {
        pu_log_ev(kTag, "the web service %s has no doc_path", MSTWEB_SERVICE_ID);
        pu_alloc_free(max);
        return false;
    }
    // The order counts: the login step needs the resource directory from the parameters, which the
    // first call sets up. The chain stops at the first failure.
    if (!mstweb_util_parameter_init(doc_path) || !mstweb_util_config_init() ||
        !mstweb_util_config_read_lang_conf() || !mstweb_util_config_read_view_conf() ||
        !mstweb_util_text_init() ||
        !mstweb_model_login_prepare_dir(mstweb_util_parameter_get(CONFIG_RESOURCE_DIR))) {
        pu_log_ev(kTag, "the web service's files in %s cannot be loaded", doc_path);
        // All three run whichever step failed, so each must cope with a table that was not loaded.
        mstweb_util_text_free();
        mstweb_util_config_free();
        mstweb_util_parameter_free();
        pu_alloc_free(max);
        return false;
    }
    const char *limit = pu_param_get_value_by_name(params, MSTWEB_MAX_CLIENTS_PARAM);
    if (limit != nullptr) {
        char *end = nullptr;
        unsigned long long v = strtoull(limit, &end, 10);
        // The first character must be a digit because strtoull also takes blanks and signs, and
        // would turn "-1" into a huge number. "12x" fails at the end check. 4294967295 is the
        // largest value taken; a number too big for strtoull comes back as its maximum and fails
        // the range check.
        if (*limit >= '0' && *limit <= '9' && end != nullptr && *end == '\0' &&
            v <= 0xFFFFFFFFull) {
            *max = static_cast<uint32_t>(v);
            pu_log_dv(kTag, "max_num_of_allowed_clients: %u", *max);
        } else {
            // A bad limit does not stop the service; it goes on with 0.
            pu_log_wv(kTag, "max_num_of_allowed_clients is no number: %s", limit);
        }
    }
    // Owned by the instance from here on and released in mstweb_service_free.
    instance->private_data = max;
    return true;
}

void mstweb_service_free(pupnp_dvc_service_instance *instance) {
    {
        std::unique_lock<std::mutex> guard(g_threads_lock);
        // The condition is tested before any waiting, so without running controllers there is no
        // delay. The lock is released while waiting, or thread_ended could not lower the count.
        if (!g_threads_done.wait_for(guard, std::chrono::milliseconds(MSTWEB_FREE_WAIT_MSEC),
                                     [] { return g_threads == 0; })) {
            pu_log_wv(kTag, "%u controller requests still running at shut-down", g_threads);
        }
    }
    mstweb_util_text_free();
    mstweb_util_config_free();
    mstweb_util_parameter_free();
    if (instance != nullptr) {
        pu_alloc_free(instance->private_data);
        // start_controller takes a null here as a limit of 0.
        instance->private_data = nullptr;
    }
}

// Nothing to do: the tables are loaded at init, and threads are started per request.
pu_bool mstweb_service_start(pupnp_dvc_service_instance *) {
    return true;
}

// Does not wait for controllers; that happens in mstweb_service_free.
pu_bool mstweb_service_stop(pupnp_dvc_service_instance *) {
    return true;
}

pu_bool mstweb_http_handler(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                            pupnp_dvc_service_http_request *request) {
    // The string work in handle() can throw, for instance std::bad_alloc, and an exception must
    // not travel into the server that called through a plain function pointer. It becomes a 500.
    try {
        return handle(instance, context, request);
    } catch (...) {
        return write_error_response(context, pu_http_status_internal_server_error(), nullptr);
    }
}

// Takes the lock for a consistent value, which may be out of date as soon as it is returned. Slots
// reserved for threads about to start are included.
uint32_t mstweb_controller_thread_count(void) {
    std::lock_guard<std::mutex> guard(g_threads_lock);
    return g_threads;
}
