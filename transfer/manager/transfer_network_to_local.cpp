// The download half of the transfer manager: a recording of another server is fetched through
// the downloader, as a DTCP copy or move, into "<title>.dtcp" (or "<title>-N.dtcp") of the
// destination or download directory. Which of the two the source allows comes from the res's
// DLNA.ORG_FLAGS (bit 12 move, else bit 13 copy); host and port from its dtcp1host and
// dtcp1port, which, like the res URL's host, must be the source server's own address.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "automation/downloader/downloader.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "transfer/manager/transfer_manager_private.h"
#include "util/http/pu_http_header.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Turns a task's DIDL text into a DTCP download in two steps. transfer_manager_read_dtcp_params
// has to come first, with the main lock held: it fills the task's move, dtcp_host, dtcp_port and
// res_url. transfer_network_to_local then copies these and the folder settings out under the lock,
// releases it, picks a free file name and calls the downloader. The callbacks on_progress and
// on_status take the lock themselves and reach the task through m->current, not through the
// pointer given to the step.
constexpr const char *kTag = "transfer_manager";
constexpr size_t kPathMax = 4096;
constexpr size_t kNameMax = 255;
constexpr size_t kSuffixRoom = 10;  // "-9999" and ".dtcp"
// Tied to kSuffixRoom: a fifth digit would need one more byte there, or the longest names would
// outgrow kNameMax.
constexpr uint32_t kNumberMax = 9999;
constexpr size_t kHostMax = 255;
// Characters that file names on the shares may not hold beside the platform's own: the
// transfer tool's name rules, which the shares' other users (SMB clients) share.
constexpr const char *kShareInvalidChars = "\"<>|:*?\\";

// A download step that failed: which task, and what went wrong; false.
bool fail_for(const transfer_task *t, const char *what) {
    pu_log_wv(kTag, "download %s failed: %s", t != nullptr && t->id != nullptr ? t->id : "", what);
    return false;
}

// Clones before it frees, so a failed clone leaves the field's old text in place.
bool set(char **field, const std::string &value) {
    char *copy = nullptr;
    if (!pu_str_clone(value.c_str(), &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}

// The host of an "http://host[:port]/..." URL (an IPv6 literal without its brackets).
bool url_host(const char *url, std::string *host) {
    const char *p = url && strncmp(url, "http://", 7) == 0 ? url + 7 : nullptr;
    if (!p) return false;
    if (*p == '[') {
        const char *end = strchr(p, ']');
        if (!end) return false;
        host->assign(p + 1, static_cast<size_t>(end - p - 1));
    } else {
        host->assign(p, strcspn(p, ":/?#"));
    }
    return !host->empty() && host->size() <= kHostMax;
}

bool parse_u16(const std::string &s, uint16_t *out) {
    // At most five digits, so strtoul cannot overflow: "99999" gets past this line and is refused
    // by the range check, as is "0".
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long v = strtoul(s.c_str(), nullptr, 10);
    if (v == 0 || v > 65535) return false;
    *out = static_cast<uint16_t>(v);
    return true;
}

bool is_invalid_char(unsigned char c) {
    const char *platform = pu_file_get_invalid_file_name_chars();
    // The test for 0 is needed because strchr also finds a string's terminator and would report
    // NUL as invalid.
    return c != 0 && ((platform && strchr(platform, c)) || strchr(kShareInvalidChars, c));
}

bool is_dir(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Uses lstat, so a link whose target is gone still counts as a taken name; is_dir follows links
// instead.
bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Takes the main lock, so the download has to be started with it released. The new total replaces
// the one read from the res.
void on_progress(uint64_t done, uint64_t total, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    pu_mutex_lock(&m->lock);
    if (m->current) {
        m->current->transferred = done;
        m->current->total = total;
    }
    pu_mutex_unlock(&m->lock);
}

void on_status(downloader_status status, const unsigned char *, void *user) {
    auto *m = static_cast<transfer_manager *>(user);
    pu_mutex_lock(&m->lock);
    if (m->current) {
        // The log status is "0" for completed, "1" for cancelled and "2" for every other status.
        const char *text = status == downloader_status_completed   ? "0"
                           : status == downloader_status_cancelled ? "1"
                                                                   : "2";
        transfer_manager_write_log(m, m->current, text, TRANSFER_MANAGER_DIRECTION_DOWNLOAD);
    }
    pu_mutex_unlock(&m->lock);
}

}  // namespace

// Builds the file name without number or extension, replacing characters that are not allowed by
// "_". dir_length counts the directory with its trailing slash, because name and directory share
// kPathMax. An empty title gives false.
pu_bool transfer_manager_make_download_name(const char *title, size_t dir_length,
                                            pu_uchar_array *out) {
    pu_array_truncate(out);
    if (!title || dir_length > kPathMax) return false;
    const size_t room = std::min(kPathMax - dir_length, kNameMax);
    if (room <= 9) return false;
    // Keeps room for the longest suffix transfer_manager_pick_download_path can add. With a
    // directory of 20 bytes, room is 255 and the name gets at most 245 bytes.
    const size_t limit = room - kSuffixRoom;
    std::string name;
    const size_t n = strlen(title);
    for (size_t i = 0; i < n;) {
        size_t len = 0;
        if (!pu_utf8_get_char_length(title + i, n - i, &len)) return false;
        // Cuts between characters, never inside one: with a limit of 245, a title of three-byte
        // characters ends after 81 of them (243 bytes), as the next would make 246.
        if (name.size() + len > limit) break;
        const unsigned char c = static_cast<unsigned char>(title[i]);
        // Only a leading dot is replaced, so ".a.b" becomes "_a.b" and the file does not turn into
        // a hidden one. Multi-byte characters pass unchanged.
        if (len == 1 && (is_invalid_char(c) || (name.empty() && c == '.')))
            name += '_';
        else
            name.append(title + i, len);
        i += len;
    }
    if (name.empty()) return false;
    return pu_uchar_array_copys0(out, name.c_str());
}

// Only chooses the path and does not create the file, so the name is free just as of the last
// lstat.
pu_bool transfer_manager_pick_download_path(const char *dir, const char *name,
                                            pu_uchar_array *out) {
    pu_array_truncate(out);
    if (!dir || !name || !*name) return false;
    std::string base = dir;
    if (base.empty() || base.back() != '/') base += '/';
    base += name;
    std::string path = base + ".dtcp";
    // Tries "x.dtcp", then "x-1.dtcp" up to "x-9999.dtcp". The loop can also end with the last
    // candidate taken, hence the second exists test in the return.
    for (uint32_t n = 1; exists(path) && n <= kNumberMax; ++n)
        path = base + "-" + std::to_string(n) + ".dtcp";
    return !exists(path) && pu_uchar_array_copys0(out, path.c_str());
}

// Makes missing parents first by calling itself on the path without its last part: for "/a/b/c"
// with only "/a" present, "/a/b" is made and then "/a/b/c". A parent that exists but is no
// directory ends it with false.
pu_bool transfer_manager_make_directories(const char *path) {
    if (!path || !*path || strlen(path) >= kPathMax) return false;
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const size_t slash = p.rfind('/');
    // A slash at position 0 means the parent is the root, which needs no making; without any slash
    // the path is relative and has no parent to check.
    if (slash != std::string::npos && slash > 0) {
        const std::string parent = p.substr(0, slash);
        if (!exists(parent)) {
            if (!transfer_manager_make_directories(parent.c_str())) return false;
        } else if (!is_dir(parent)) {
            return false;
        }
    }
    return pu_dir_make(p.c_str());
}

// Works on the first object of the task's DIDL and on the res that transfer_task_build chose, by
// res_index. On failure move and dtcp_port may already have changed, so the DTCP fields count only
// after a true result.
pu_bool transfer_manager_read_dtcp_params(transfer_manager *m, transfer_task *t) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    bool ok = t->didl && pav_didl_parser_packed_parse(t->didl, strlen(t->didl), &objects) &&
              pu_array_count(&objects) >= 1;
    const pav_didl_object_property *res = nullptr;
    if (ok) {
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        res = pav_didl_object_property_array_find(o->properties, pav_didl_get_element_name("res"),
                                                  t->res_index);
    }
    std::string url, host_text, port_text;
    const char *info_text = nullptr;
    if (res) {
        url = res->value ? res->value : "";
        const char *n = pav_didl_get_attribute_name("protocolInfo");
        info_text = n ? pav_didl_object_attribute_array_get_value(res->attributes, n) : nullptr;
    }
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    // ok starts over here without losing the earlier result, since res stays null when the DIDL
    // could not be parsed.
    ok = res && info_text && pav_protocol_info_parse(&info, info_text) &&
         pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
    const char *flags =
        ok ? pu_param_get_value_by_name(pav_dlna_params_get_param(&params), pav_dlna_org_flags())
           : nullptr;
    // Move is tested first, so a res with both bits set is moved, not copied.
    if (ok && flags && pav_dlna_flags_is_set(flags, 12)) {
        t->move = true;
    } else if (ok && flags && pav_dlna_flags_is_set(flags, 13)) {
        t->move = false;
    } else {
        if (ok) pu_log_wv(kTag, "%s may be neither moved nor copied (DLNA.ORG_FLAGS)", t->id);
        ok = false;
    }
    if (ok) {
        // "application/x-dtcp1;dtcp1host=...;dtcp1port=...;CONTENTFORMAT=..."
        const std::string format = pav_protocol_info_get_content_format(&info);
        size_t start = 0;
        bool first = true;
        while (start <= format.size()) {
            // find gives npos for the last part, which min turns into the end of the text; start
            // then becomes size + 1 and the loop ends. An empty format still runs once and fails
            // the comparison with the MIME type.
            const size_t end = std::min(format.find(';', start), format.size());
            const std::string part = format.substr(start, end - start);
            if (first) {
                ok = part == "application/x-dtcp1";
                first = false;
            } else if (part.rfind("dtcp1host=", 0) == 0) {
                host_text = part.substr(10);
            } else if (part.rfind("dtcp1port=", 0) == 0) {
                port_text = part.substr(10);
            }
            start = end + 1;
        }
        ok = ok && !host_text.empty() && host_text.size() <= kHostMax &&
             parse_u16(port_text, &t->dtcp_port);
        if (!ok) pu_log_wv(kTag, "%s has no usable DTCP content format", t->id);
    }
    if (ok) {
        std::string host;
        // Compared as text, so host, dtcp1host and src_host must be spelled alike; another
        // spelling of the same host is refused.
        ok = url_host(url.c_str(), &host) && m->src_host && host == m->src_host &&
             host_text == m->src_host;
        if (!ok)
            pu_log_wv(kTag, "%s: res %s (dtcp1host %s) does not name the source server %s", t->id,
                      url.c_str(), host_text.c_str(), m->src_host ? m->src_host : "");
    }
    ok = ok && set(&t->dtcp_host, host_text) && set(&t->res_url, url);
    // Freed only now because res, info_text and flags point into these structures; what the task
    // keeps has been cloned.
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
    pav_didl_object_array_free_object(&objects);
    if (!ok) fail_for(t, "its object names no DTCP resource on the source server");
    return ok;
}

// Expects the DTCP fields to be filled in already. Every failure clears ok and the later steps are
// skipped, while the frees run on all paths.
pu_bool transfer_network_to_local(transfer_manager *m, transfer_task *t) {
    pu_log_dv(kTag, "+++ transfer_network_to_local (%s)", t->id);
    std::string dir, title, host, url, didl;
    uint16_t port = 0;
    uint64_t total = 0;
    bool move = false, dlmv = false;
    // The strings are copied under the lock so that the slow work below can use them after it is
    // released.
    pu_mutex_lock(&m->lock);
    if (m->dst_dir && *m->dst_dir)
        dir = m->dst_dir;
    else if (m->download_dir && *m->download_dir)
        dir = m->download_dir;
    title = t->title ? t->title : "";
    host = t->dtcp_host ? t->dtcp_host : "";
    url = t->res_url ? t->res_url : "";
    didl = t->didl ? t->didl : "";
    tshr_manager *tracker = m->tracker;
    const std::string src_udn = m->src_udn ? m->src_udn : "";
    port = t->dtcp_port;
    total = t->total;
    move = t->move;
    dlmv = t->dlmv;
    const bool from_download_dir = !(m->dst_dir && *m->dst_dir);
    pu_mutex_unlock(&m->lock);

    bool ok = !dir.empty() || fail_for(t, "no destination or download folder is set");
    // Only the download folder is checked and made here; a destination directory is used as it is
    // set.
    if (ok && from_download_dir) {
        if (exists(dir)) {
            if (!is_dir(dir)) {
                pu_log_wv(kTag, "not directory: %s", dir.c_str());
                ok = false;
            }
        } else {
            ok = transfer_manager_make_directories(dir.c_str()) ||
                 fail_for(t, "the download folder cannot be made");
        }
    }
    // The slash goes on before the name is made, so that dir.size() counts it in the path limit.
    // dir cannot be empty while ok is true.
    if (ok && dir.back() != '/') dir += '/';
    pu_uchar_array name;
    pu_uchar_array_init(&name);
    ok = ok && dir.size() <= kPathMax &&
         (transfer_manager_make_download_name(title.c_str(), dir.size(), &name) ||
          fail_for(t, "no file name can be made from the title"));
    pu_uchar_array chosen;
    pu_uchar_array_init(&chosen);
    ok = ok &&
         (transfer_manager_pick_download_path(dir.c_str(), pu_uchar_array_str(&name), &chosen) ||
          fail_for(t, "no free file name is left in the folder"));
    const std::string path = ok ? pu_uchar_array_str(&chosen) : "";
    pu_array_free(&chosen);
    pu_array_free(&name);
    // The chapters of the source server's object come with the recording when the tracker
    // knows a way to fetch them; a getter that was due and cannot be made fails the task.
    chapter_getter *getter = nullptr;
    if (ok && tracker != nullptr) {
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        ok = (pav_didl_parser_packed_parse(didl.c_str(), didl.size(), &objects) &&
              pu_array_count(&objects) >= 1 &&
              tshr_manager_create_chapter_getter(
                  tracker, src_udn.c_str(),
                  static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)), &getter)) ||
             fail_for(t, "the chapter getter of its source cannot be made");
        pav_didl_object_array_free_object(&objects);
    }
    pu_str_array headers;
    pu_str_array_init(&headers);
    // Sent only for tasks with dlmv set; otherwise the list stays empty and the downloader gets a
    // null header pointer.
    if (ok && dlmv) ok = pu_http_header_set_str(&headers, "X-ParentalLock", "move_copy/1.0", true);
    if (ok)
        ok = downloader_download2(host.c_str(), port, url.c_str(), move, on_status, on_progress, m,
                                  path.c_str(), didl.c_str(), total,
                                  pu_array_count(&headers.list) ? &headers : nullptr, getter);
    pu_str_array_free(&headers);
    // The getter belongs to this function and is released after the download call, also when the
    // header step failed and no download was started.
    if (getter != nullptr) getter->free(getter);
    if (ok) {
        pu_log_dv(kTag, "--- transfer_network_to_local (%s)", t->id);
        return true;
    }
    pu_log_wv(kTag, "!!! transfer_network_to_local (%s)", t->id);
    return fail_for(t, "the downloader did not store the recording");
}
