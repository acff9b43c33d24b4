// The synchroniser's settings files (see fs_sync_list_file.h).
#include "server/sync/fs_sync_list_file.h"

#include <string>
#include <string_view>

#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_uuid.h"

namespace {

// An empty line counts as blank as well, since the search then finds nothing.
bool blank(std::string_view line) {
    return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The position of the last "," that no backslash escapes; npos when there is none.
size_t last_unescaped_comma(std::string_view text) {
    // Scans from the front because only the pairing of backslashes from the start tells whether a
    // comma is escaped: in "a\\,7" the first backslash takes the second, so the comma counts. In
    // "a\,b,4" the comma at index 2 is skipped and the result is 4.
    size_t found = std::string_view::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
        } else if (text[i] == ',') {
            found = i;
        }
    }
    return found;
}

// False for empty text, so a line that ends in a bare comma is a plain path and not a record
// without a class.
bool digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A run of digits as a 32-bit value; false when it does not fit.
bool decimal(std::string_view text, uint32_t *value) {
    // The 64-bit sum cannot wrap: it is at most UINT32_MAX before each step, and the test follows
    // every digit. 4294967295 passes, 4294967296 fails. The caller must have checked that the text
    // holds digits only.
    uint64_t v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return false;
    }
    *value = static_cast<uint32_t>(v);
    return true;
}

// Undoes escape(). A lone backslash at the very end has nothing to stand for and is dropped.
std::string unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
        } else if (i + 1 < text.size()) {
            const char next = text[++i];
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
        }
    }
    return out;
}

// Line breaks become two ordinary characters, so a record always stays on one line, and an escaped
// comma can't be taken for the one before the class.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == ',') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += c;
        }
    }
    return out;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

bool append(pu_uchar_array *out, std::string_view text) {
    return pu_array_catn(out, text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

pu_bool fs_sync_list_split_lines(const char *text, size_t length, pu_str_array *lines) {
    if (!pu_str_array_truncate(lines)) return false;
    std::string_view all(text, length);
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find('\n', start);
        if (end == std::string_view::npos) end = all.size();
        std::string_view line = all.substr(start, end - start);
        // For a last line without a line feed this steps past the end of the text, which ends the
        // loop.
        start = end + 1;
        // Taken off before the length test, so a line of exactly 255 bytes is accepted with either
        // line ending. Only one "\r" goes; a second one stays part of the line.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > FS_SYNC_LIST_LINE_MAX || line.find('\0') != std::string_view::npos) {
            return false;
        }
        if (blank(line)) continue;
        if (!pu_str_array_caton(lines, line.data(), static_cast<uint32_t>(line.size()))) {
            return false;
        }
    }
    return true;
}

// A NULL path is reported as missing too. With *missing false, a failure means that the file was
// opened but could not be read, was too large or held a bad line.
pu_bool fs_sync_list_read_lines(const char *path, pu_str_array *lines, pu_bool *missing) {
    if (missing != nullptr) *missing = false;
    int fd = -1;
    if (path == nullptr || !pu_file_open_read(&fd, path)) {
        if (missing != nullptr) *missing = true;
        return false;
    }
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        size_t count = 0;
        if (!pu_file_read(fd, buffer, sizeof buffer, &count)) {
            ok = false;
            break;
        }
        if (count == 0) break;
        // Tested before appending, so the text in memory never outgrows the limit; a file of
        // exactly the limit is still read.
        if (text.size() + count > FS_SYNC_LIST_FILE_MAX) {
            ok = false;
            break;
        }
        text.append(buffer, count);
    }
    pu_file_close(fd);
    return ok && fs_sync_list_split_lines(text.data(), text.size(), lines);
}

pu_bool fs_sync_list_parse_folder_line(const char *line, pu_uchar_array *path,
                                       uint32_t *media_class) {
    std::string_view text(line);
    // "/a\,b,4" gives the path "/a,b" with class 4. In "/a,b" the text after the comma is no
    // number, so the whole line is the path, backslashes included, with class 7.
    const size_t comma = last_unescaped_comma(text);
    if (comma != std::string_view::npos && digits(text.substr(comma + 1))) {
        uint32_t value = 0;
        // A number too large for a class fails the line instead of turning it into a plain path.
        if (!decimal(text.substr(comma + 1), &value)) return false;
        const std::string folder = unescape(text.substr(0, comma));
        *media_class = value;
        return pu_uchar_array_copys0(path, folder.c_str());
    }
    *media_class = 7;
    return pu_uchar_array_copys0(path, line);
}

pu_bool fs_sync_list_format_folder_line(const char *path, uint32_t media_class,
                                        pu_uchar_array *out) {
    std::string line;
    if ((media_class & 7) == 7 && !has_line_break(path) && !blank(path)) {
        // The plain form, when it reads back as the same path.
        pu_uchar_array back;
        pu_uchar_array_init(&back);
        uint32_t cls = 0;
        // The trial parse catches paths that look like records: "/music,7" would read back as
        // "/music", so it is written as "/music\,7,7", while "/a,b" passes and stays plain.
        const bool same = fs_sync_list_parse_folder_line(path, &back, &cls) && cls == 7 &&
                          std::string_view(pu_uchar_array_str(&back)) == path;
        pu_array_free(&back);
        if (same) line = path;
    }
    // An empty line here means that the plain form was ruled out. A blank path also comes this
    // way, because readers would skip its plain line.
    if (line.empty()) line = escape(path) + "," + std::to_string(media_class);
    // Measured without the line ending, as the reader does.
    if (line.size() > FS_SYNC_LIST_LINE_MAX) return false;
    line += "\r\n";
    return append(out, line);
}

pu_bool fs_sync_list_parse_type_line(const char *line, pu_multi_param *types) {
    pu_str_array fields;
    pu_str_array_init(&fields);
    bool ok = pu_csv_split(line, &fields);
    const uint32_t count = pu_array_count(&fields.list);
    // Field 0 is the MIME type, so a line with nothing after it adds no pair. Pairs added before a
    // failure stay in types.
    for (uint32_t i = 1; ok && i < count; ++i) {
        std::string extension = pu_str_array_get_pos(&fields, i);
        pu_str_case_lower(extension.data());
        ok = pu_multi_param_add(types, pu_str_array_get_pos(&fields, 0), extension.c_str());
    }
    pu_str_array_free(&fields);
    return ok;
}

// Goes through all pairs once for each distinct MIME type, which gathers extensions that lie
// scattered in types. The text reaches out only at the end, so a bad value leaves out empty.
pu_bool fs_sync_list_format_types(const pu_multi_param *types, pu_uchar_array *out) {
    pu_array_truncate(out);
    pu_str_array mimes;
    pu_str_array_init(&mimes);
    bool ok = pu_multi_param_get_names(types, &mimes);
    std::string text;
    for (uint32_t m = 0; ok && m < pu_array_count(&mimes.list); ++m) {
        const char *mime = pu_str_array_get_pos(&mimes, m);
        const std::string head = escape(mime);
        std::string line = head;
        bool has_value = false;
        for (uint32_t i = 0; ok && i < pu_multi_param_length(types); ++i) {
            if (std::string_view(pu_multi_param_get_name(types, static_cast<int32_t>(i))) != mime) {
                continue;
            }
            const char *extension = pu_multi_param_get_value(types, static_cast<int32_t>(i));
            if (has_line_break(mime) || has_line_break(extension)) {
                ok = false;
                break;
            }
            const std::string field = "," + escape(extension);
            // A pair must fit a line of its own, since a continuation line starts again with the
            // MIME type.
            if (head.size() + field.size() > FS_SYNC_LIST_LINE_MAX) {
                ok = false;
                break;
            }
            // With the 10-byte "audio/mpeg" and 4-byte fields such as ",mp3", 61 fields make 254
            // bytes; the 62nd would make 258 and opens a new line. The MIME type is repeated there
            // because each line is parsed by itself.
            if (has_value && line.size() + field.size() > FS_SYNC_LIST_LINE_MAX) {
                text += line + "\n";
                line = head;
            }
            line += field;
            has_value = true;
        }
        text += line + "\n";
    }
    pu_str_array_free(&mimes);
    return ok && append(out, text);
}

pu_bool fs_sync_list_write_atomic(const char *temp_dir, const char *path, const void *data,
                                  size_t length) {
    if (temp_dir == nullptr || path == nullptr) return false;
    uint8_t uuid[PU_UUID_SIZE];
    char text[64];
    if (!pu_uuid_create(uuid)) return false;
    pu_uuid_fmt(text, uuid);
    std::string temp = temp_dir;
    if (temp.empty() || temp.back() != '/') temp += '/';
    temp += text;
    int fd = -1;
    // Up to here nothing has been created, so a failure has nothing to remove.
    if (!pu_file_open_create(&fd, temp.c_str())) return false;
    // The list names the user's folders: the owner's alone, as every file of the state.
    bool ok = pu_file_make_private(temp.c_str()) && pu_file_write_all(fd, data, length) &&
              pu_file_flush(fd);
    // The close comes first in the expression so that the descriptor is released even after a
    // failed write; a failing close also keeps the old list in place.
    ok = pu_file_close(fd) && ok;
    ok = ok && pu_file_rename(temp.c_str(), path);
    if (!ok) pu_file_remove(temp.c_str());
    return ok;
}
