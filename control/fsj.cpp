// Filesystem: the root list, the /browse listing and the service on the JSON frame.
#include "control/fsj.h"

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>

#include "control/json_frame.h"
#include "server/app/digital_media_server.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/http/pu_http.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

constexpr const char *kTag = "fsj";
constexpr const char *kNoRoot = "482";

// The frame carries this object as its accessor: kBinding creates and deletes it, op_start fills
// it and browse reads it. There is no lock, so roots must not be changed while requests are being
// served.
struct fsj_state {
    std::vector<std::string> roots;  // written at start only, read by the request threads
};

bool ends_with_separator(const std::string &s) {
    return !s.empty() && (s.back() == '/' || s.back() == '\\');
}

bool begins_with(const std::string &s, const std::string &prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Keeps the list free of nesting. The separator is added before the comparisons, so "/mnt/a"
// becomes "/mnt/a/" and does not swallow "/mnt/ab/". A duplicate is dropped by the first test.
// That early return cannot follow an erase: if line covered one listed root and lay inside
// another, those two would already have been nested.
void add_root(std::string line, std::vector<std::string> *roots) {
    if (!ends_with_separator(line)) line.push_back('/');
    // Runs from the back so that erasing an entry does not shift the ones still to be visited.
    for (size_t i = roots->size(); i-- > 0;) {
        if (begins_with(line, (*roots)[i])) return;  // inside a listed root
        if (begins_with((*roots)[i], line)) roots->erase(roots->begin() + static_cast<long>(i));
    }
    roots->push_back(line);
}

void finish_roots(std::vector<std::string> *roots) {
    if (roots->empty()) roots->push_back("/");
    for (const std::string &root : *roots) pu_log_dv(kTag, "root_path: %s", root.c_str());
}

// The character count is required by the call but not used; the result alone says whether the
// bytes are well formed.
bool valid_utf8(const std::string &s) {
    size_t characters = 0;
    return pu_utf8_get_length(s.data(), s.size(), &characters);
}

// The resolved form of a path (symbolic links, "." and ".." undone), or "" when it has none.
std::string resolved(const std::string &path) {
    // With a null buffer realpath allocates the result itself, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> r(realpath(path.c_str(), nullptr), free);
    return r != nullptr ? std::string(r.get()) : std::string();
}

// Whether the resolved path lies in one of the resolved roots, on a component boundary.
bool inside(const std::string &path, const std::vector<std::string> &resolved_roots) {
    // An empty path is what resolved() gives for a failure, and it must not match even when "/" is
    // a root.
    if (path.empty()) return false;
    for (const std::string &root : resolved_roots) {
        // With root "/mnt/hdd", "/mnt/hdd/a" is inside and "/mnt/hdd2" is not. "/" needs its own
        // test because adding a separator would make "//", which no resolved path begins with.
        if (root == "/" || path == root || begins_with(path, root + "/")) return true;
    }
    return false;
}

// first is cleared only when a name is really written, so a skipped name leaves no stray comma in
// the array.
void append_name(std::string *body, bool *first, const std::string &name) {
    if (!valid_utf8(name)) return;
    if (!*first) body->push_back(',');
    *first = false;
    json_write_string(body, name);
}

// The listing of one resolved directory, or false when it cannot be opened.
bool list_directory(const std::string &dir, bool hidden, const std::vector<std::string> &roots,
                    std::string *body) {
    struct closer {
        void operator()(DIR *d) const { closedir(d); }
    };
    std::unique_ptr<DIR, closer> d(opendir(dir.c_str()));
    if (d == nullptr) return false;
    // "/" already ends in a separator; other resolved directories do not.
    const std::string prefix = dir == "/" ? dir : dir + "/";
    bool first = true;
    for (const dirent *e = readdir(d.get()); e != nullptr; e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name.empty() || (name[0] == '.' && !hidden)) continue;
        const std::string full = prefix + name;
        struct stat st;
        // lstat looks at the entry itself, so a link is recognised before it is followed. An entry
        // that vanished since readdir is skipped without failing the listing.
        if (lstat(full.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            // A link is shown only where browsing it would stay inside the roots.
            if (stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
                !inside(resolved(full), roots)) {
                continue;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            continue;
        }
        append_name(body, &first, name);
    }
    return true;
}

// Answers /browse: reads the optional parameters, lets fsj_browse build the body, then writes it.
// Each early return frees params first and leaves the error status in *status.
pu_bool browse(json_request *job, const char **status) {
    const auto *state = static_cast<const fsj_state *>(job->state->accessor);
    pu_param params;
    pu_str_array_init(&params);
    const pupnp_dvc_service_http_request *r = job->request;
    const char *query = pu_uri_get_query(r->uri);
    const bool any = (query != nullptr && *query != '\0') || r->body_length > 0;
    // No text means no parameters; text that does not read is refused.
    if (any && !json_read_params(r, &params, status)) {
        pu_str_array_free(&params);
        return false;
    }
    const char *hidden_text = pu_param_get_value_by_name(&params, "enableHiddenDir");
    pu_bool hidden = false;
    // A missing parameter means false. A given one must be read to its last character: the scan's
    // count is compared with the whole length, so trailing text or an empty value is answered with
    // 400.
    if (hidden_text != nullptr &&
        (*hidden_text == '\0' || pu_str_scan_bool(hidden_text, &hidden) != strlen(hidden_text))) {
        pu_str_array_free(&params);
        *status = pu_http_status_bad_request();
        return false;
    }
    std::string body;
    const char *failed =
        fsj_browse(state->roots, pu_param_get_value_by_name(&params, "path"), hidden != 0, &body);
    // The path argument points into params, so they are freed only after the listing is built. On
    // failure the body may hold a half-written array and is not sent.
    pu_str_array_free(&params);
    if (failed != nullptr) {
        *status = failed;
        return false;
    }
    *status = pu_http_status_internal_server_error();
    return json_write_response(job, body, FSJ_CONTENT_TYPE);
}

const json_path kPaths[] = {
    {"/browse", 1, 0, browse},
};

// Browsing calls no other service, so the binding just makes and deletes the state; the other two
// hooks have nothing to do.
const json_binding kBinding = {
    [](const char *) -> void * { return new (std::nothrow) fsj_state; },
    [](void *s) { delete static_cast<fsj_state *>(s); },
    [](void *, pupnp *) -> pu_bool { return true; },
    [](void *) {},
};

const json_service_def kDef = {kTag, FSJ_SERVICE_ID, kPaths, sizeof(kPaths) / sizeof(kPaths[0]),
                               &kBinding};

pu_bool op_init(pupnp_dvc_service_instance *instance) {
    return json_service_init(instance, &kDef);
}

// The roots are loaded at each start, before the frame lets requests in.
pu_bool op_start(pupnp_dvc_service_instance *instance) {
    auto *frame = static_cast<json_state *>(instance->private_data);
    if (frame == nullptr || instance->service == nullptr) return false;
    const char *file =
        pu_param_get_value_by_name(&instance->service->params, FSJ_PARAM_ROOT_PATH_LIST_PATH);
    // A missing parameter stops the start, whereas a readable file without usable lines falls back
    // to "/" in finish_roots.
    if (file == nullptr) {
        pu_log_ev(kTag, "the service parameter %s is missing", FSJ_PARAM_ROOT_PATH_LIST_PATH);
        return false;
    }
    // Loaded into a local list first, so a failed read leaves the state's roots as they were. The
    // move comes before json_service_start because requests read the list without a lock.
    std::vector<std::string> roots;
    if (!fsj_load_roots(file, &roots)) return false;
    static_cast<fsj_state *>(frame->accessor)->roots = std::move(roots);
    return json_service_start(instance);
}

pupnp_function query_interface(const char *name) {
    // The start name is taken over here so that the roots get loaded; op_start then calls the
    // frame's own start. Other names go straight to the frame.
    if (name != nullptr && strcmp(name, pupnp_dvc_service_interface_name_start()) == 0) {
        return reinterpret_cast<pupnp_function>(op_start);
    }
    return json_service_query_interface(name, op_init);
}

}  // namespace

pu_bool fsj_load_roots(const char *path, std::vector<std::string> *roots) {
    std::unique_ptr<FILE, decltype(&fclose)> f(path != nullptr ? fopen(path, "r") : nullptr,
                                               fclose);
    if (f == nullptr) {
        pu_log_ev(kTag, "failed to open file (%s)", path != nullptr ? path : "");
        return false;
    }
    // Lines are read in bounded pieces: a longer line is skipped whole.
    roots->clear();
    // Room for the longest allowed line, its newline and the terminator: 4096 + 2 = 4098 bytes, so
    // such a line arrives in one piece.
    char piece[FSJ_MAX_ROOT_LINE_BYTES + 2];
    std::string line;
    bool too_long = false;
    while (fgets(piece, sizeof piece, f.get()) != nullptr) {
        const size_t n = strlen(piece);
        const bool complete = n > 0 && piece[n - 1] == '\n';
        // Once a line is known to be too long nothing more is appended, which bounds memory: at
        // most 4097 bytes kept plus one piece of 4097.
        if (!too_long) line.append(piece, n);
        if (line.size() > FSJ_MAX_ROOT_LINE_BYTES + 1) too_long = true;
        // A piece without a newline is the middle of a line, except at the end of the file, where
        // the last line may lack one.
        if (!complete && !feof(f.get())) continue;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (too_long || line.size() > FSJ_MAX_ROOT_LINE_BYTES) {
            pu_log_wv(kTag, "a line of %s is over %u bytes; it is skipped", path,
                      FSJ_MAX_ROOT_LINE_BYTES);
        } else if (!line.empty()) {
            add_root(line, roots);
        }
        line.clear();
        too_long = false;
    }
    // fgets returns null for a read error as well as for the end of the file. On false the list
    // may be partly filled, so callers must discard it.
    if (ferror(f.get())) {
        pu_log_ev(kTag, "failed to read file (%s)", path);
        return false;
    }
    finish_roots(roots);
    return true;
}

const char *fsj_browse(const std::vector<std::string> &roots, const char *path, bool hidden,
                       std::string *body) {
    body->assign("{\"dirs\":[");
    bool first = true;
    if (path == nullptr || *path == '\0') {
        // The roots are listed as the file gives them, with their trailing separator and without
        // resolving links.
        for (const std::string &root : roots) append_name(body, &first, root);
        body->append("]}");
        return nullptr;
    }
    std::vector<std::string> resolved_roots;
    // Roots are resolved anew at each call, so a root that appears or is relinked after the start
    // is taken as it is now. One that does not resolve is left out.
    for (const std::string &root : roots) {
        const std::string r = resolved(root);
        if (!r.empty()) resolved_roots.push_back(r);
    }
    std::string wanted = path;
    // With a trailing slash realpath fails on a regular file, so a file is refused here just as a
    // missing path is.
    if (!ends_with_separator(wanted)) wanted.push_back('/');
    const std::string dir = resolved(wanted);
    // A path that does not exist resolves to "" and is refused like one outside the roots; the
    // caller gets the same "482" for both.
    if (!inside(dir, resolved_roots)) return kNoRoot;
    if (!list_directory(dir, hidden, resolved_roots, body)) return kNoRoot;
    body->append("]}");
    return nullptr;
}

pupnp_query_interface fsj_get_query_interface(void) {
    return query_interface;
}

pu_bool fsj_register_service(digital_media_server *server) {
    static const pupnp_dvc_service_interface service = {FSJ_SERVICE_ID, query_interface};
    if (!pupnp_dvc_register_service(dms_get_device(server), &service)) {
        pu_log_ev(kTag, "cannot register %s", FSJ_SERVICE_ID);
        return false;
    }
    return true;
}
