// The document service (see the header).
//
// Decisions a reader would not guess:
// - The request path is decoded once, segment by segment (percent escapes only), and every
//   check looks at the decoded text, so an escaped dot or slash cannot slip past them.
// - Containment is checked on the resolved names: both the document root and the file are
//   resolved through their symbolic links, and the file must lie inside the root.
// - A query (or body) that does not read as name=value pairs is no error: the file is served
//   without a content language.
// - The status line and headers are written before the file is sent; the file then goes to the
//   socket as far as it takes it now, and the rest in the streaming mode of the request
//   context, one step per turn of the task thread in which the socket can take more.
#include "upnp/pupnp_dvc_service_doc.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/http/pu_http.h"
#include "util/http/pu_http_header.h"
#include "util/http/pu_http_server.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace {

// Answers a GET or HEAD request with one file from beneath a configured directory. The stack
// obtains service_http through query_interface; it wraps serve, which checks the request, turns
// the URL path into a resolved file name, writes the headers and hands the open descriptor to
// send_body. What the socket does not take at once moves into a streaming record, which
// stream_step advances and stream_end releases. No state is kept between requests: the directories
// are read from the instance's parameters each time, and that record is the one thing here that
// outlives the call.
constexpr const char *kServiceId = PUPNP_DVC_SERVICE_DOC_SERVICE_ID;
constexpr const char *kDefaultType = "application/octet-stream";
// Tried in this order, so a folder holding both names is answered with index.htm.
constexpr const char *kIndexFiles[] = {"index.htm", "index.html"};

// What a streamed file still has to send.
struct streaming {
    // Owned by the record; stream_end closes it.
    int fd;
    // The next byte to send; offset plus left stays equal to the file size taken when the file was
    // opened.
    int64_t offset;
    int64_t left;
};

// Returns false whatever the write gave, so that a caller can refuse and leave in one statement.
pu_bool refuse(pupnp_dvc_context *context, const char *status) {
    pupnp_dvc_service_write_error_response2(context, status, nullptr);
    return false;
}

// The find call yields a position, and one that is not below the count means the header is absent.
bool has_header(const pu_str_array *headers, const char *name) {
    return pu_http_header_find(headers, name) < pu_array_count(&headers->list);
}

// "docs" becomes "docs/", "docs/" stays as it is, and an empty name becomes the separator alone.
std::string with_separator(const char *directory) {
    std::string path(directory);
    if (path.empty() || path.back() != pu_file_separator()) path.push_back(pu_file_separator());
    return path;
}

// The resolved name, or "" when it cannot be resolved.
std::string resolved(const std::string &path) {
    // With a null buffer realpath allocates the result itself, so it goes back through free() and
    // not through pu_alloc_free. A name that does not exist also ends in "", which inside() turns
    // down.
    char *real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::string();
    std::string result(real);
    free(real);
    return result;
}

// The prefix is compared with its closing slash: for the root "/srv/doc" the file "/srv/doc/a" is
// inside, while "/srv/docs/a" is not, although it begins with the same letters. The root itself
// counts as inside, so that it can be answered by its index file.
bool inside(const std::string &root, const std::string &path) {
    if (root.empty() || path.empty()) return false;
    if (path == root) return true;
    std::string prefix = root;
    if (prefix.back() != '/') prefix.push_back('/');
    return path.compare(0, prefix.size(), prefix) == 0;
}

// Takes 1 to 127 characters out of ASCII letters, space, comma and hyphen: "en-US, de" passes, a
// digit or a line break does not. The value comes from the client and is copied into a response
// header, so nothing may get through here that could end the header line.
bool valid_language(const char *value) {
    size_t n = value == nullptr ? 0 : pu_str_len(value);
    if (n == 0 || n >= PUPNP_DVC_SERVICE_DOC_LANGUAGE_MAX) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = value[i];
        bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!letter && c != ' ' && c != ',' && c != '-') return false;
    }
    return true;
}

// The requested content language, or "" when the request names none.
std::string requested_language(const pupnp_dvc_service_http_request *request) {
    const char *query = pu_uri_get_query(request->uri);
    // An empty query ("/a?") counts as no query, so the body is still looked at.
    if (query != nullptr && *query == '\0') query = nullptr;
    pu_uchar_array body;
    pu_uchar_array_init(&body);
    // The body is known by its length only; the parser needs a terminated string, hence the copy.
    if (query == nullptr && request->body != nullptr && request->body_length != 0 &&
        pu_uchar_array_copyn0(&body, request->body, request->body_length)) {
        query = pu_uchar_array_str(&body);
    }
    std::string language;
    pu_param list;
    pu_str_array_init(&list);
    if (query != nullptr && *query != '\0' && pu_uri_parse_query2(query, &list)) {
        // The value is copied into the string before the list is freed below.
        const char *value = pu_param_get_value_by_name(&list, PUPNP_DVC_SERVICE_DOC_LANGUAGE_PARAM);
        if (value != nullptr) language = value;
    }
    pu_str_array_free(&list);
    pu_array_free(&body);
    return language;
}

// The MIME type of a file name from the type files.
std::string mime_type(const char *mimetype_path, const std::string &name) {
    // Only the part after the last slash is searched for a dot, so "v1.2/readme" has no suffix.
    size_t slash = name.rfind('/');
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    size_t dot = base.rfind('.');
    // No dot, or a dot at the very end as in "file.", leaves no suffix to look up.
    if (dot == std::string::npos || dot + 1 == base.size()) return kDefaultType;
    std::string suffix = base.substr(dot + 1);
    for (char &c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // For "/etc/types" and "photo.JPG" this is "/etc/types/.jpg"; "a.tar.gz" looks up ".gz", as
    // only the last suffix counts.
    std::string type_file = with_separator(mimetype_path) + "." + suffix;
    char line[PUPNP_DVC_SERVICE_DOC_MIMETYPE_LINE_MAX];
    if (!pu_file_get_first_line(type_file.c_str(), line, sizeof(line)) || line[0] == '\0') {
        return kDefaultType;
    }
    return line;
}

// Each call sends from where the last one stopped and moves offset and left by the same amount. A
// call that sent nothing is no error: it returns true with *done still false, and the transfer
// goes on at a later turn.
pu_bool stream_step(pupnp_dvc_context *context, pupnp_dvc_service_http_request *, void *argument,
                    pu_bool *done) {
    streaming *s = static_cast<streaming *>(argument);
    int64_t sent = 0;
    if (!pupnp_dvc_service_send_file_nonblock(context, s->fd, s->offset, s->left, &sent)) {
        return false;
    }
    s->offset += sent;
    s->left -= sent;
    *done = s->left <= 0;
    return true;
}

// Also called directly by send_body with a null request when no handler could be registered, so it
// must not use the request.
void stream_end(pupnp_dvc_context *, pupnp_dvc_service_http_request *, void *argument) {
    streaming *s = static_cast<streaming *>(argument);
    pu_file_close(s->fd);
    pu_alloc_free(s);
}

// Sends the open file's bytes; owns the descriptor from here on.
pu_bool send_body(pupnp_dvc_context *context, int fd, int64_t size) {
    int64_t sent = 0;
    // An empty file skips the send call, as the size is tested first; the flush below then pushes
    // out the headers, since no body follows them. For a larger file this branch means that
    // sending failed, and the result is false.
    if (size == 0 || !pupnp_dvc_service_send_file_nonblock(context, fd, 0, size, &sent)) {
        bool flushed = size == 0 && pupnp_dvc_service_flush_output(context);
        pu_file_close(fd);
        return flushed;
    }
    if (sent >= size) {
        pu_file_close(fd);
        return true;
    }
    // On the heap because the record is still needed after this function has returned.
    auto *s = static_cast<streaming *>(pu_alloc_zero(sizeof(streaming)));
    if (s == nullptr) {
        pu_file_close(fd);
        return false;
    }
    s->fd = fd;
    // With a size of 100000 and 60000 bytes already taken, streaming starts at offset 60000 with
    // 40000 left.
    s->offset = sent;
    s->left = size - sent;
    if (pupnp_dvc_service_http_set_response_handler(context,
                                                    PUPNP_DVC_SERVICE_DOC_SEND_TIMEOUT_MSEC,
                                                    stream_step, stream_end, s) == nullptr) {
        // Without a handler nobody else would release the record, so it is done here. Once
        // registration has succeeded, neither the record nor the descriptor may be touched in this
        // function.
        stream_end(context, nullptr, s);
        return false;
    }
    // True here means that the rest is under way, not that it has been sent.
    return true;
}

// Expects the path as the client sent it, still escaped, so that it can go into the header
// unchanged: "/doc/a%20b" with the query "x=1" gives "/doc/a%20b/?x=1".
pu_bool redirect(pupnp_dvc_context *context, const char *path, const char *query) {
    std::string location(path);
    location.push_back('/');
    if (query != nullptr && *query != '\0') {
        location.push_back('?');
        location.append(query);
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    bool ok = pupnp_dvc_service_set_common_response_header(context, &headers) &&
              pu_http_header_set_str(&headers, pu_http_header_location(), location.c_str(), true) &&
              pu_http_header_set_uint32(&headers, pu_http_header_content_length(), 0, true) &&
              pupnp_dvc_service_write_response(
                  context, pu_http_status_moved_permanently(),
                  pu_http_server_get_reason(pu_http_status_moved_permanently(), nullptr), &headers,
                  nullptr, 0);
    pu_str_array_free(&headers);
    return ok;
}

pu_bool serve(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
              pupnp_dvc_service_http_request *request) {
    // Set before the first check, so that refusals close the connection as well.
    pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_DOCUMENT);
    bool head = strcmp(request->method, pu_http_method_head()) == 0;
    if (!head && strcmp(request->method, pu_http_method_get()) != 0) {
        return refuse(context, pu_http_status_not_implemented());
    }
    const pu_str_array *in = request->headers;
    // If-Modified-Since is not looked at; such a request gets the whole file. These headers are
    // tested before Range, so a request carrying both kinds is answered 412.
    if (has_header(in, pu_http_header_if_match()) ||
        has_header(in, pu_http_header_if_none_match()) ||
        has_header(in, pu_http_header_if_unmodified_since())) {
        return refuse(context, pu_http_status_precondition_failed());
    }
    if (has_header(in, pu_http_header_range())) {
        return refuse(context, pu_http_status_not_acceptable());
    }
    const pu_param *params = &instance->service->params;
    const char *doc_path = pu_param_get_value_by_name(params, PUPNP_DVC_SERVICE_DOC_PATH_PARAM);
    const char *mimetype_path =
        pu_param_get_value_by_name(params, PUPNP_DVC_SERVICE_DOC_MIMETYPE_PATH_PARAM);
    // Missing parameters are a matter of the configuration and not of the request, hence a 500.
    if (doc_path == nullptr || mimetype_path == nullptr) {
        return refuse(context, pu_http_status_internal_server_error());
    }
    std::string language = requested_language(request);

    // The undecoded path is kept because the redirect below needs it.
    const char *raw = pu_uri_get_path(request->uri);
    const char *prefix = instance->service->http_url_path;
    pu_uchar_array decoded;
    pu_uchar_array_init(&decoded);
    bool found = raw != nullptr && prefix != nullptr && pu_uri_unescape_path(raw, &decoded);
    std::string path = found ? std::string(pu_uchar_array_str(&decoded)) : std::string();
    pu_array_free(&decoded);
    // Searching the decoded text for "/." finds "/../", "/./" and hidden names such as "/.git" at
    // once, while "a.b" passes. The prefix length is taken only after found has shown that the
    // prefix is not null.
    found = found && path.find("/.") == std::string::npos &&
            path.compare(0, pu_str_len(prefix), prefix) == 0;
    if (!found) return refuse(context, pu_http_status_not_found());

    std::string root = resolved(doc_path);
    // With the root "/srv/www" and the prefix "/doc/", a request for "/doc/a/b.png" gives
    // "/srv/www/a/b.png". This unresolved name later picks the MIME type; the resolved one is what
    // gets opened.
    std::string name = with_separator(doc_path) + path.substr(pu_str_len(prefix));
    std::string real = resolved(name);
    // A missing file arrives here as "" and gets the same 404 as one outside the root.
    if (!inside(root, real)) return refuse(context, pu_http_status_not_found());
    if (pu_file_is_dir(real.c_str())) {
        std::string index;
        for (const char *file : kIndexFiles) {
            std::string candidate = with_separator(real.c_str()) + file;
            // The index file may itself be a link that leads out of the root, so it is resolved
            // and checked again.
            std::string candidate_real = resolved(candidate);
            if (inside(root, candidate_real) && pu_file_is_file(candidate_real.c_str())) {
                index = candidate_real;
                name = candidate;
                break;
            }
        }
        // Tested before the redirect, so a client is not sent on to a folder that has no index
        // file.
        if (index.empty()) return refuse(context, pu_http_status_not_found());
        // Without the closing slash a browser would resolve the page's relative links against the
        // parent folder.
        if (path.empty() || path.back() != '/') {
            return redirect(context, raw, pu_uri_get_query(request->uri));
        }
        real = index;
    }
    if (!pu_file_is_file(real.c_str())) return refuse(context, pu_http_status_not_found());

    int fd = -1;
    pu_file_status status;
    // Size and time come from the descriptor and not from the name, so they describe the opened
    // file even if the name is replaced meanwhile.
    if (!pu_file_open_read(&fd, real.c_str()) || !pu_file_get_fstatus(fd, &status)) {
        pu_file_close(fd);
        return refuse(context, pu_http_status_internal_server_error());
    }
    // Uses the requested name, not the link's target: "a.jpg" linking to "blob" is still typed by
    // jpg.
    std::string type = mime_type(mimetype_path, name);
    pu_str_array headers;
    pu_str_array_init(&headers);
    // The chain stops at the first failure, and the status line is written only once all headers
    // have been set. A missing or unusable language merely leaves out its header.
    bool ok =
        pupnp_dvc_service_set_common_response_header(context, &headers) &&
        pu_http_header_set_str(&headers, pu_http_header_content_type(), type.c_str(), true) &&
        pu_http_header_set_uint64(&headers, pu_http_header_content_length(), status.size, true) &&
        pu_http_header_set_rfc1123_date(&headers, pu_http_header_last_modified(), status.mtime,
                                        true) &&
        (!valid_language(language.c_str()) ||
         pu_http_header_set_str(&headers, pu_http_header_content_language(), language.c_str(),
                                true)) &&
        pupnp_dvc_service_write_status_line(
            context, pu_http_status_ok(),
            pu_http_server_get_reason(pu_http_status_ok(), nullptr)) &&
        pupnp_dvc_service_write_header(context, &headers);
    pu_str_array_free(&headers);
    // HEAD gets the same headers, including the file's length, but no body.
    if (!ok || head) {
        ok = ok && pupnp_dvc_service_flush_output(context);
        pu_file_close(fd);
    } else {
        // From here on send_body closes the descriptor, also when it fails.
        ok = send_body(context, fd, static_cast<int64_t>(status.size));
    }
    // The status line may already be out, so no error response is written; the connection is
    // marked instead.
    if (!ok) {
        pupnp_dvc_context_set_persistent_connection(context, PUPNP_DVC_CONTEXT_CLOSE_AFTER_ERROR);
    }
    return ok;
}

// The paths are built with the standard strings; memory running out ends the request here.
pu_bool service_http(pupnp_dvc_service_instance *instance, pupnp_dvc_context *context,
                     pupnp_dvc_service_http_request *request) {
    try {
        return serve(instance, context, request);
    } catch (...) {
        return refuse(context, pu_http_status_internal_server_error());
    }
}

// Serves as init, start and stop alike, as this service has nothing to set up or tear down.
pu_bool service_step(pupnp_dvc_service_instance *) {
    return true;
}

void service_free(pupnp_dvc_service_instance *) {}

// The functions are returned under one general pointer type. The caller must cast each back to the
// signature that belongs to the name before calling it; a call through another type is undefined.
pupnp_function query_interface(const char *name) {
    if (name == nullptr) return nullptr;
    if (strcmp(name, pupnp_dvc_service_interface_name_init()) == 0 ||
        strcmp(name, pupnp_dvc_service_interface_name_start()) == 0 ||
        strcmp(name, pupnp_dvc_service_interface_name_stop()) == 0) {
        return reinterpret_cast<pupnp_function>(service_step);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_free()) == 0) {
        return reinterpret_cast<pupnp_function>(service_free);
    }
    if (strcmp(name, pupnp_dvc_service_interface_name_http()) == 0) {
        return reinterpret_cast<pupnp_function>(service_http);
    }
    return nullptr;
}

const pupnp_dvc_service_interface kInterface = {kServiceId, query_interface};

}  // namespace

const pupnp_dvc_service_interface *pupnp_dvc_service_doc_get_service_interface(void) {
    return &kInterface;
}

const char *pupnp_dvc_service_doc_get_service_id(void) {
    return kServiceId;
}
