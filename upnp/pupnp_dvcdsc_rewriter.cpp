// The description rewriter: copies a description file event by event into a temporary file
// beside it, holding back the text of every UDN element (a missing or malformed UDN gets a new
// "uuid:" value) and, for an element rewrite, replacing the text of the named elements of one
// device, then moves the copy over the file.
//
// Decisions a reader would not guess:
// - The copy keeps comments and processing instructions, and escapes every text and attribute
//   value it writes, so a rewrite never changes more than the elements it is asked to change.
// - expat hands the text over in UTF-8 whatever the input's encoding, so a declaration that
//   names another encoding is written back as UTF-8.
// - An element rewrite that finds no element to replace (no such UDN, or the element only
//   before the UDN) fails and leaves the file alone; the replacement ends at the next device
//   element and at the end of the device.
// - One process-wide lock serialises all rewrites: two writers of the same file would
//   otherwise share its temporary file.
#include <string.h>

#include "upnp/pupnp_dvcdsc.h"
#include "upnp/pupnp_xml_private.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"
#include "util/pu_uuid.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kTag = "pupnp_dvcdsc_rewriter";
constexpr const char *kTempPrefix = ".tmp.";
constexpr const char *kUuidPrefix = "uuid:";
constexpr uint32_t kWriteBuffer = 1024;

class rewrite_lock {
public:
    rewrite_lock() { pu_mutex_lock(mutex()); }
    ~rewrite_lock() { pu_mutex_unlock(mutex()); }
    rewrite_lock(const rewrite_lock &) = delete;
    rewrite_lock &operator=(const rewrite_lock &) = delete;

private:
    static pu_mutex *mutex() {
        static struct holder {
            pu_mutex m;
            holder() { pu_mutex_create(&m); }
        } h;
        return &h.m;
    }
};

struct rewriter {
    XML_Parser xml;
    pu_file_output_buffer out;
    uint8_t memory[kWriteBuffer];
    pu_uchar_array scratch;  // one escaped piece at a time
    const char *udn;         // the device to change, or NULL
    const char *name;
    const char *value;
    bool failed;
    uint32_t depth;
    uint32_t udn_count;
    uint32_t replaced;
    pu_uint32_array devices;  // depths of the open device elements
    uint32_t target_device;   // depth of the device being changed; 0: none
    uint32_t replacing;       // depth of the element being replaced; 0: none
    bool in_udn;
    pu_uchar_array udn_text;  // raw text of the UDN element being read
};

void stop(rewriter *r) {
    if (r->failed) return;
    r->failed = true;
    XML_StopParser(r->xml, XML_FALSE);
}

void write(rewriter *r, const char *s) {
    if (!r->failed && !pu_output_buffer_writes(&r->out.output, s)) stop(r);
}

void write_n(rewriter *r, const char *s, size_t n) {
    if (!r->failed && !pu_output_buffer_write(&r->out.output, s, static_cast<uint32_t>(n))) {
        stop(r);
    }
}

void write_escaped(rewriter *r, const char *s, size_t n) {
    pu_array_truncate(&r->scratch);
    if (!pu_uchar_array_catn0(&r->scratch, s, static_cast<uint32_t>(n))) {
        stop(r);
        return;
    }
    // Escape from a NUL-terminated copy; the copy's own NUL is not written.
    pu_uchar_array escaped;
    pu_uchar_array_init(&escaped);
    pu_xml_encode_cat(&escaped, pu_uchar_array_str(&r->scratch));
    if (escaped.failed) {
        stop(r);
    } else if (pu_array_bytes(&escaped) != 0) {
        write_n(r, static_cast<const char *>(escaped.data), pu_array_bytes(&escaped));
    }
    pu_array_free(&escaped);
}

void write_escaped_s(rewriter *r, const char *s) {
    write_escaped(r, s, strlen(s));
}

// The trimmed UDN text.
void trimmed(const pu_uchar_array *text, const char **start, size_t *length) {
    const char *s = static_cast<const char *>(text->data);
    size_t n = pu_array_bytes(text);
    while (n != 0 && pupnp_xml_is_space(*s)) {
        ++s;
        --n;
    }
    while (n != 0 && pupnp_xml_is_space(s[n - 1])) --n;
    *start = s;
    *length = n;
}

bool starts_with_n(const char *s, size_t n, const char *prefix) {
    size_t p = strlen(prefix);
    return n >= p && strncmp(s, prefix, p) == 0;
}

void write_new_udn(rewriter *r) {
    uint8_t uuid[PU_UUID_SIZE];
    char text[PU_UUID_TEXT_LENGTH + 1];
    if (!pu_uuid_create(uuid)) {
        stop(r);
        return;
    }
    text[pu_uuid_fmt(text, uuid)] = '\0';
    write(r, kUuidPrefix);
    write(r, text);
    pu_log_iv(kTag, "new UDN %s%s", kUuidPrefix, text);
}

void XMLCALL on_decl(void *data, const XML_Char *version, const XML_Char *encoding, int) {
    rewriter *r = static_cast<rewriter *>(data);
    write(r, "<?xml");
    if (version != nullptr) {
        write(r, " version=\"");
        write_escaped_s(r, version);
        write(r, "\"");
    }
    if (encoding != nullptr) {
        bool utf8 =
            pu_str_case_diff(encoding, "UTF-8") == 0 || pu_str_case_diff(encoding, "UTF8") == 0;
        write(r, " encoding=\"");
        write_escaped_s(r, utf8 ? encoding : "UTF-8");
        write(r, "\"");
    }
    write(r, "?>\n");
}

void XMLCALL on_start(void *data, const char *name, const char **attributes) {
    rewriter *r = static_cast<rewriter *>(data);
    ++r->depth;
    if (r->failed || r->replacing != 0) return;
    write(r, "<");
    write(r, name);
    for (const char **a = attributes; a[0] != nullptr; a += 2) {
        write(r, " ");
        write(r, a[0]);
        write(r, "=\"");
        write_escaped_s(r, a[1]);
        write(r, "\"");
    }
    write(r, ">");
    if (strcmp(name, "device") == 0) {
        r->target_device = 0;
        if (!pu_array_catn(&r->devices, &r->depth, 1)) stop(r);
    } else if (strcmp(name, "UDN") == 0) {
        r->in_udn = true;
        pu_array_truncate(&r->udn_text);
    } else if (r->target_device != 0 && r->name != nullptr && strcmp(name, r->name) == 0) {
        r->replacing = r->depth;
    }
}

void XMLCALL on_end(void *data, const char *name) {
    rewriter *r = static_cast<rewriter *>(data);
    uint32_t depth = r->depth--;
    if (r->failed) return;
    if (r->replacing != 0) {
        if (depth != r->replacing) return;
        write_escaped_s(r, r->value);
        r->replacing = 0;
        ++r->replaced;
    } else if (r->in_udn && strcmp(name, "UDN") == 0) {
        r->in_udn = false;
        ++r->udn_count;
        const char *s;
        size_t n;
        trimmed(&r->udn_text, &s, &n);
        if (n == 0 || !starts_with_n(s, n, kUuidPrefix)) {
            write_new_udn(r);
        } else {
            write_escaped(r, static_cast<const char *>(r->udn_text.data),
                          pu_array_bytes(&r->udn_text));
            if (r->udn != nullptr && n == strlen(r->udn) && strncmp(s, r->udn, n) == 0 &&
                pu_array_count(&r->devices) != 0) {
                r->target_device = pu_uint32_array_get_end(&r->devices);
            }
        }
    } else if (strcmp(name, "device") == 0 && pu_array_count(&r->devices) != 0 &&
               pu_uint32_array_get_end(&r->devices) == depth) {
        pu_array_remove_end(&r->devices);
        if (r->target_device == depth) r->target_device = 0;
    }
    write(r, "</");
    write(r, name);
    write(r, ">");
}

void XMLCALL on_text(void *data, const char *chars, int length) {
    rewriter *r = static_cast<rewriter *>(data);
    if (r->failed || r->replacing != 0) return;
    if (r->in_udn) {
        if (!pu_array_catn(&r->udn_text, chars, static_cast<uint32_t>(length))) stop(r);
        return;
    }
    write_escaped(r, chars, static_cast<size_t>(length));
}

void XMLCALL on_comment(void *data, const char *text) {
    rewriter *r = static_cast<rewriter *>(data);
    if (r->failed || r->replacing != 0) return;
    write(r, "<!--");
    write(r, text);
    write(r, "-->");
    if (r->depth == 0) write(r, "\n");
}

void XMLCALL on_pi(void *data, const char *target, const char *pi_data) {
    rewriter *r = static_cast<rewriter *>(data);
    if (r->failed || r->replacing != 0) return;
    write(r, "<?");
    write(r, target);
    if (pi_data != nullptr && *pi_data != '\0') {
        write(r, " ");
        write(r, pi_data);
    }
    write(r, "?>");
    if (r->depth == 0) write(r, "\n");
}

// The temporary file: ".tmp." and the file name, in the file's directory.
bool temp_path(const char *path, pu_uchar_array *out) {
    size_t slash = pu_str_rchr(path, '/');
    size_t name_at = path[slash] == '/' ? slash + 1 : 0;
    pu_array_truncate(out);
    pu_array_catn(out, path, static_cast<uint32_t>(name_at));
    pu_uchar_array_cats(out, kTempPrefix);
    pu_uchar_array_cats(out, path + name_at);
    return pu_uchar_array_cat0(out);
}

bool rewrite(const char *path, const char *udn, const char *name, const char *value) {
    if (path == nullptr) return false;
    pu_uchar_array temp;
    pu_uchar_array_init(&temp);
    if (!temp_path(path, &temp)) {
        pu_array_free(&temp);
        return false;
    }
    rewrite_lock lock;
    int fd = -1;
    if (!pu_file_open_truncate(&fd, pu_uchar_array_str(&temp))) {
        pu_log_wv(kTag, "cannot create %s", pu_uchar_array_str(&temp));
        pu_array_free(&temp);
        return false;
    }
    rewriter *r = static_cast<rewriter *>(pu_alloc_zero(sizeof(rewriter)));
    bool ok = r != nullptr;
    if (ok) {
        r->udn = udn;
        r->name = name;
        r->value = value;
        pu_uchar_array_init(&r->scratch);
        pu_uchar_array_init(&r->udn_text);
        pu_uint32_array_init(&r->devices);
        pu_file_output_buffer_init(&r->out, r->memory, kWriteBuffer, fd);
        r->xml = pu_xml_expat_create(nullptr, 0);
        ok = r->xml != nullptr;
    }
    if (ok) {
        XML_SetUserData(r->xml, r);
        XML_SetXmlDeclHandler(r->xml, on_decl);
        XML_SetElementHandler(r->xml, on_start, on_end);
        XML_SetCharacterDataHandler(r->xml, on_text);
        XML_SetCommentHandler(r->xml, on_comment);
        XML_SetProcessingInstructionHandler(r->xml, on_pi);
        bool parsed = pupnp_xml_parse_file(r->xml, path) && !r->failed;
        write(r, "\n");
        if (parsed && r->udn_count == 0) {
            pu_log_wv(kTag, "no UDN element in %s", path);
        } else if (parsed && udn != nullptr && r->replaced == 0) {
            pu_log_wv(kTag, "no %s after the UDN %s in %s", name, udn, path);
        }
        ok = parsed && !r->failed && r->udn_count != 0 && (udn == nullptr || r->replaced != 0) &&
             pu_output_buffer_flush(&r->out.output) && pu_file_flush(fd);
        XML_ParserFree(r->xml);
    }
    if (r != nullptr) {
        pu_array_free(&r->scratch);
        pu_array_free(&r->udn_text);
        pu_array_free(&r->devices);
        pu_alloc_free(r);
    }
    ok = pu_file_close(fd) && ok;
    ok = ok && pu_file_rename(pu_uchar_array_str(&temp), path);
    if (!ok) pu_file_remove(pu_uchar_array_str(&temp));
    pu_array_free(&temp);
    return ok;
}

}  // namespace

pu_bool pupnp_dvcdsc_rewriter_rewrite_udn(const char *path) {
    return rewrite(path, nullptr, nullptr, nullptr);
}

pu_bool pupnp_dvcdsc_rewriter_rewrite_element(const char *path, const char *udn, const char *name,
                                              const char *value) {
    // A value that may not stand in XML would leave a file that no parser reads.
    if (udn == nullptr || name == nullptr || value == nullptr || !pu_xml_is_legal_value(value)) {
        return false;
    }
    return rewrite(path, udn, name, value);
}
