// The M3U playlist reader (see pplaylist_m3u.h). One pass over the lines with the state of the
// extended form: whether "#EXTM3U" was seen, and the duration and title of a pending
// "#EXTINF:" line, which the next entry takes.
#include "crawler/pplaylist_m3u.h"

#include <limits.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_sys.h"

namespace {

constexpr char k_tag[] = "pplaylist_m3u";
constexpr uint32_t k_line_size = 512;  // 511 bytes and the NUL
constexpr char k_extm3u[] = "#EXTM3U";
constexpr char k_extinf[] = "#EXTINF:";

// Since substr clamps at the end of the text, a line shorter than the prefix compares unequal and
// needs no length check: "#EXT" against "#EXTM3U" gives false. Text after the prefix is allowed.
bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Converts bytes from the named character set to UTF-8 into out. Text that needs no conversion
// goes through the UTF-8 checker, which drops invalid sequences.
bool to_utf8(const char *charset, std::string_view bytes, std::string *out) {
    const char *from = charset;
    // ASCII is a subset of UTF-8, so both it and NULL are read as UTF-8; source and target are
    // then the same set.
    if (from == nullptr || pu_str_diff(from, pcu_charset_ascii()) == 0) from = pcu_charset_utf8();
    size_t length = 0;
    // The conversion runs twice: this call measures the result, so that the buffer can be sized
    // before pcu_convert writes into it.
    if (!pcu_get_converted_length(pcu_charset_utf8(), from, bytes.data(), bytes.size(), &length)) {
        return false;
    }
    out->assign(length, '\0');
    const char *input = bytes.data();
    size_t input_left = bytes.size();
    char *output = out->data();
    size_t output_left = length;
    if (!pcu_convert(pcu_charset_utf8(), from, &input, &input_left, &output, &output_left)) {
        return false;
    }
    // output_left counts the bytes left unwritten, so a measured length of 10 with 2 left over
    // gives a string of 8 without trailing NULs.
    out->resize(length - output_left);
    return true;
}

struct reader {
    const char *encoding;  // the variable's value, or NULL to detect line by line
    std::string folder;    // the playlist's folder with its "/"; empty for a relative playlist
    // The trailing "/" that as_folder adds is part of what inside() compares.
    std::vector<std::string> shares;  // folders with "/", "." and ".." resolved
    // Filled in step with shares: the folder with symbolic links followed, or a copy of the shares
    // entry when realpath fails.
    std::vector<std::string> real_shares;
};

bool convert_line(const reader &r, std::string_view bytes, std::string *out) {
    if (r.encoding != nullptr) {
        // The two names that need no conversion are passed on as NULL, so their text still goes
        // through the UTF-8 checker.
        const bool plain = pu_str_diff(r.encoding, pcu_charset_utf8()) == 0 ||
                           pu_str_diff(r.encoding, pcu_charset_ascii()) == 0;
        return to_utf8(plain ? nullptr : r.encoding, bytes, out);
    }
    char detected[PCU_DETECTOR_CHARSET_SIZE] = {0};
    if (!pcu_detector_detect(bytes.data(), bytes.size(), detected)) return false;
    const bool plain = pu_str_diff(detected, pcu_charset_utf8()) == 0 ||
                       pu_str_diff(detected, pcu_charset_ascii()) == 0;
    return to_utf8(plain ? nullptr : detected, bytes, out);
}

// An absolute path with empty, "." and ".." segments resolved ("/.." stays "/").
std::string normalize(std::string_view path) {
    // The segments are views into path, joined into a new string at the end. "/a/./b/../c/" keeps
    // "a", drops ".", adds and removes "b", and gives "/a/c" without the trailing slash.
    std::vector<std::string_view> segments;
    size_t start = 0;
    // With "<=" a path ending in "/" gets one last round with an empty segment, which is ignored.
    // The loop ends because the final segment sets start to path.size() + 1.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view s = path.substr(start, end - start);
        if (s == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!s.empty() && s != ".") {
            segments.push_back(s);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto &s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

// The closing "/" makes a prefix match stop at a segment border: "/share/" does not match
// "/share2/a.mp3", which "/share" would.
std::string as_folder(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

bool inside(const std::string &path, const std::vector<std::string> &folders) {
    for (const auto &f : folders) {
        // The strict size test leaves out the folder itself; a match needs at least one byte after
        // its "/".
        if (path.size() > f.size() && path.compare(0, f.size(), f) == 0) return true;
    }
    return false;
}

// The path lies in a shared folder: by its text, and for a file that exists also where its
// symbolic links lead.
bool is_shared(const reader &r, const std::string &path) {
    if (!inside(path, r.shares)) return false;
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr) return true;
    // The resolved path is compared with the resolved folders. If "/share" is a link to
    // "/mnt/disk", its files resolve to "/mnt/disk/...", which no longer begins with "/share/".
    return inside(resolved, r.real_shares);
}

// Frees what the entry owns but not the struct, which is either an array element or a local of
// read_lines.
void entry_free(pplaylist_m3u_entry *e) {
    pu_uri_free(&e->uri);
    pu_alloc_free(e->title);
    e->title = nullptr;
}

// The text of the URI of an entry line, or "" when the entry is skipped. False on a failure
// that ends the reading.
bool entry_uri(const reader &r, const std::string &line, std::string *uri) {
    // With the result cleared first, a return of true without an assignment means "skipped" to
    // read_lines.
    uri->clear();
    if (line.find("://") != std::string::npos) {
        if (pu_str_case_diffn(line.c_str(), 7, "file://") != 0) {
            *uri = line;
            return true;
        }
        pu_uri parsed;
        pu_uri_init(&parsed);
        bool ok = pu_uri_parse(&parsed, line.c_str());
        const char *host = pu_uri_get_host(&parsed);
        pu_uchar_array path;
        pu_uchar_array_init(&path);
        // Each flag depends on the one before, so a failed parse or a foreign host stops the later
        // steps, while both frees below still run. The shared test comes before them because it
        // reads the decoded path.
        const bool local =
            ok && (host == nullptr || host[0] == '\0' || pu_str_case_diff(host, "localhost") == 0);
        const bool decoded = local && pu_uri_get_path(&parsed) != nullptr &&
                             pu_uri_unescape_path(pu_uri_get_path(&parsed), &path);
        const bool shared = decoded && is_shared(r, normalize(pu_uchar_array_str(&path)));
        pu_array_free(&path);
        pu_uri_free(&parsed);
        // A "file" URI that does not parse ends the reading; one that is not local, cannot be
        // decoded or lies outside the shares is skipped.
        if (!ok) return false;
        if (!shared) {
            pu_log_wv(k_tag, "entry outside the shared folders is skipped: %s", line.c_str());
            return true;
        }
        *uri = line;
        return true;
    }
    std::string path = line;
    if (path[0] != '/') {
        if (r.folder.empty()) {
            pu_log_wv(k_tag, "relative entry of a playlist without folder: %s", line.c_str());
            return false;
        }
        // In a playlist in "/share/lists/", the entry "../a.mp3" becomes "/share/lists/../a.mp3"
        // and then "/share/a.mp3", so the share test sees the path without "..".
        path = r.folder + path;
    }
    path = normalize(path);
    if (!is_shared(r, path)) {
        pu_log_wv(k_tag, "entry outside the shared folders is skipped: %s", line.c_str());
        return true;
    }
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The URI is built from the normalized path that was tested, not from the line.
    const bool ok = pu_uri_path_to_file_uri(path.c_str(), &text);
    if (ok) *uri = pu_uchar_array_str(&text);
    pu_array_free(&text);
    return ok;
}

bool read_lines(reader &r, int fd, pu_array *entries) {
    uint8_t memory[4096];
    pu_file_input_buffer input;
    pu_file_input_buffer_init(&input, memory, sizeof memory, fd);
    char line[k_line_size];
    bool extended = false;
    int32_t duration = -1;
    std::string title;
    bool has_title = false;
    std::string text;
    // A read that fails is the end of the file or a line too long, which ends the reading too.
    while (pu_input_buffer_read_line(&input.input, line, sizeof line)) {
        // raw points into line, which the next read overwrites; what must outlast this round is
        // converted into title or text.
        const std::string_view raw(line);
        // The line reader keeps a line that held only a carriage return.
        if (raw.empty()) continue;
        if (starts_with(raw, k_extm3u)) {
            extended = true;
            continue;
        }
        // Without an earlier "#EXTM3U" this line falls through to the test for "#" below and is
        // ignored as a comment.
        if (extended && starts_with(raw, k_extinf)) {
            // sizeof counts the NUL, hence the minus 1. "#EXTINF:123,Song" leaves "123,Song",
            // which splits at the comma into duration 123 and title "Song".
            const std::string_view rest = raw.substr(sizeof k_extinf - 1);
            const size_t comma = rest.find(',');
            if (comma == std::string_view::npos) continue;
            const std::string number(rest.substr(0, comma));
            int32_t value = 0;
            // The scan has to consume the whole text before the comma. A line that fails here is
            // ignored and leaves an earlier pending duration and title in place.
            if (number.empty() || pu_str_scan_int32(number.c_str(), &value) != number.size()) {
                continue;
            }
            if (!convert_line(r, rest.substr(comma + 1), &title)) {
                pu_log_wv(k_tag, "title cannot be converted: %s", line);
                return false;
            }
            duration = value;
            has_title = true;
            continue;
        }
        // Other "#" lines do not clear the pending values, so they may stand between "#EXTINF:"
        // and its entry.
        if (raw[0] == '#') continue;
        if (!convert_line(r, raw, &text) || text.empty()) {
            pu_log_wv(k_tag, "entry cannot be converted: %s", line);
            return false;
        }
        std::string uri;
        if (!entry_uri(r, text, &uri)) return false;
        if (!uri.empty()) {
            // The limit counts the whole array, including entries that were there before the call
            // when clear is false.
            if (pu_array_count(entries) >= PPLAYLIST_M3U_MAX_ENTRIES) {
                pu_log_wv(k_tag, "more than %u entries", PPLAYLIST_M3U_MAX_ENTRIES);
                return false;
            }
            pplaylist_m3u_entry e;
            // The URI is initialized and the title set to NULL before the first step that can
            // fail, because entry_free reads both.
            pu_uri_init(&e.uri);
            e.duration = has_title ? duration : -1;
            e.title = nullptr;
            if (!pu_uri_parse(&e.uri, uri.c_str())) {
                pu_log_wv(k_tag, "entry is not a URI: %s", uri.c_str());
                entry_free(&e);
                return false;
            }
            // On success the array element owns the URI and title, so e is not freed; if the clone
            // or the append fails, e still owns them.
            if ((has_title && !pu_str_clone(title.c_str(), &e.title)) ||
                !pu_array_catn(entries, &e, 1)) {
                entry_free(&e);
                return false;
            }
        }
        // The reset also runs after a skipped entry, so that its title and duration do not pass to
        // the next one.
        duration = -1;
        has_title = false;
        title.clear();
    }
    return true;
}

}  // namespace

pu_bool pplaylist_m3u_read(const char *path, pu_bool clear, pu_array *entries,
                           const pu_str_array *shared_folders) {
    if (path == nullptr || entries == nullptr) return false;
    // Clearing comes before the open, so a playlist that cannot be opened still leaves the array
    // emptied.
    if (clear) {
        for (uint32_t i = 0; i < pu_array_count(entries); ++i) {
            entry_free(static_cast<pplaylist_m3u_entry *>(pu_array_get_pos(entries, i)));
        }
        pu_array_truncate(entries);
    }
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) {
        pu_log_wv(k_tag, "cannot open %s", path);
        return false;
    }
    reader r;
    r.encoding = pu_env_get(PPLAYLIST_M3U_ENCODING_VARIABLE);
    pu_log_iv(k_tag, PPLAYLIST_M3U_ENCODING_VARIABLE " is '%s'", r.encoding ? r.encoding : "");
    const std::string_view p(path);
    // Keeps the text up to and including the last "/": "/share/lists/a.m3u" gives "/share/lists/".
    // For a relative playlist path the folder stays empty, which makes entry_uri fail on relative
    // entries.
    if (!p.empty() && p[0] == '/') r.folder = std::string(p.substr(0, p.rfind('/') + 1));
    const uint32_t shares = shared_folders ? pu_array_count(&shared_folders->list) : 0;
    for (uint32_t i = 0; i < shares; ++i) {
        const char *folder = pu_str_array_get_pos(shared_folders, i);
        // Folders that are not absolute are left out of both lists, so nothing matches through
        // them.
        if (folder == nullptr || folder[0] != '/') continue;
        r.shares.push_back(as_folder(normalize(folder)));
        char resolved[PATH_MAX];
        r.real_shares.push_back(realpath(folder, resolved) ? as_folder(resolved) : r.shares.back());
    }
    const bool ok = read_lines(r, fd, entries);
    pu_file_close(fd);
    return ok;
}

void pplaylist_m3u_entry_array_free(pu_array *entries) {
    if (entries == nullptr) return;
    // The owned members are released first, while the array's memory can still be read.
    for (uint32_t i = 0; i < pu_array_count(entries); ++i) {
        entry_free(static_cast<pplaylist_m3u_entry *>(pu_array_get_pos(entries, i)));
    }
    pu_array_free(entries);
}
