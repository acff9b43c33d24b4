// Uploads through the file-system content component: CreateObject of a folder or an upload
// target, the 35-second timer of a target waiting for its POST, and the pre- and post-upload
// handlers that the transporters call around the body (see the header).
//
// Decisions a reader would not guess:
// - CreateObject waits at most 25 s for the write transaction. When it is blocked it asks the
//   interruptible writers (the crawler's batches) to give way, a bounded number of times; it
//   never interrupts other writers and never changes its thread's scheduling.
// - What a client sends never names a path: the server's own "pemra:" attributes are dropped
//   from every element it sends, folders and files are named from the sanitised title inside
//   the parent's folder, and names are taken only when free: the temporary file is created
//   exclusively, folders with mkdir, and the final rename refuses an existing target.
// - The pre-upload handler accepts only targets still waiting for their POST (listed among the
//   uploading files), so a POST after the timer removed its target is refused.
// - Timer records and the component's lock: the scheduler runs release functions under its
//   own lock, so the component never calls the scheduler while it holds its lock.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_dlna.h"
#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "av/pmsd_didl_check.h"
#include "crawler/pcrawler_fs_cds.h"
#include "media/pmedia_lpcm.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_resource_url.h"
#include "server/category/pmsd_cds_rdb.h"
#include "server/cds/cds_entity.h"
#include "server/fs/pmsd_cds_component_fs.h"
#include "server/fs/pmsd_cds_component_fs_private.h"
#include "server/fs/pmsd_upload_wait.h"
#include "upnp/pupnp_boolean.h"
#include "upnp/pupnp_dvc_context.h"
#include "util/charset/pcu_regex.h"
#include "util/http/pu_http_server.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_thread.h"
#include "util/pu_time.h"
#include "util/pu_uuid.h"
#include "util/pu_xml_dom.h"

using namespace pmsd_fs;

namespace {

constexpr int32_t kBeginWaitMsec = 25000;
constexpr int32_t kBeginRetryMsec = 10;
// After the 25-second wait, begin_write makes at most this many further tries of kBeginRetryMsec.
// With 100 tries of 10 ms that adds about one second of waiting before CreateObject gives up.
constexpr uint32_t kMaxInterrupts = 100;
// The highest number put behind a taken name. The loops try the bare name first, then 0, 1 and so
// on: the test n > kMaxNumberedName runs before the next name is built, so the last name tried
// ends in 65533.
constexpr uint32_t kMaxNumberedName = 65533;
constexpr uint32_t kTemporaryAttempts = 10;
constexpr uint32_t kRenameWaitMsec = 10000;
constexpr size_t kNameMax = 255;
// Bytes kept free behind the title for what is added later. The largest number, "65533", and the
// longest suffix with its dot, such as ".aiff" or ".dtcp", take five bytes each, which makes ten.
// A longer suffix in suffix_of or a higher kMaxNumberedName needs a larger reserve.
constexpr size_t kNameReserve = 10;
// What a client may do with what it created: destroy it and edit its metadata; a folder also
// takes uploads and sub-folders.
constexpr char kUploadItemManaged[] = "00000014";
constexpr char kUploadContainerManaged[] = "0000001f";
constexpr size_t kContentFormatMax = 255;

// Keeps the first code that was set, so a precise code from a helper survives the general one its
// caller adds on the way out. This works only if *error_code starts as null, which CreateObject
// sees to. It returns false so that it can stand in a return statement.
bool fail(const char **error_code, const char *code) {
    if (*error_code == nullptr) *error_code = code;
    return false;
}

// File names are appended straight to the result, so a missing slash would join the folder's own
// name and the new name. An empty path becomes "/".
std::string with_slash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

// A missing attribute and an empty one both give an empty string; pass present where the
// difference matters. validate_res needs it for importUri, which may be absent or empty but not
// filled, and create_object_element for id, which must be there and be empty.
std::string get_attribute(xmlNode *element, const char *name, bool *present = nullptr) {
    buffer b;
    const char *v = pav_xml_get_attribute_value(element, name, &b.b);
    if (present != nullptr) *present = v != nullptr;
    return v != nullptr ? std::string(v, b.b.used) : std::string();
}

// Callers have to test for null: validate_object removes an element without a known DIDL-Lite
// name, and create_object_element passes over it.
const char *interned(const xmlNode *node) {
    return pav_xml_get_didl_element_name(node);
}

bool has_prefix(const std::string &text, const char *prefix) {
    return text.compare(0, strlen(prefix), prefix) == 0;
}

// The components of a fourth field.
std::vector<std::string> split(const std::string &text, char separator) {
    // The result has at least one part, and empty parts are kept: "a;;b" gives "a", "" and "b",
    // and an empty text gives one empty part. Callers may therefore read part 0 without a test.
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t end = text.find(separator, at);
        out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

// The value of "name=" among the ";"-separated parameters of a MIME type (names in any case).
bool mime_parameter(const std::string &mime, const char *name, std::string *value) {
    const std::vector<std::string> parts = split(mime, ';');
    // Part 0 is the type itself, as "audio/L16" in "audio/L16;rate=48000;channels=1", so the
    // search starts behind it.
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string p = parts[i];
        while (!p.empty() && p.front() == ' ') p.erase(0, 1);
        // The name is passed with its "=", so "rate=" cannot match a longer name such as "rates=".
        // The first match wins, and its value is returned as written, quotes included.
        if (strncasecmp(p.c_str(), name, strlen(name)) == 0) {
            *value = p.substr(strlen(name));
            return true;
        }
    }
    return false;
}

bool parse_decimal(const std::string &text, uint64_t *out) {
    // UINT64_MAX, 18446744073709551615, has 20 digits, so a longer text is refused at once, even
    // when it only has leading zeros. The output is written only on success, and callers keep
    // their preset value otherwise.
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying, because the product itself could wrap. With v at
        // 1844674407370955161, a digit 5 gives exactly UINT64_MAX and passes; a digit 6 lowers the
        // bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// Without a slash find returns npos and the whole text comes back, so a malformed type simply
// matches none of the major types it is compared with.
std::string major_of(const std::string &mime) {
    return mime.substr(0, mime.find('/'));
}

// The parameters are cut off: "audio/L16;rate=48000" gives "L16". The result is empty when there
// is no slash.
std::string subtype_of(const std::string &mime) {
    const size_t slash = mime.find('/');
    if (slash == std::string::npos) return std::string();
    std::string sub = mime.substr(slash + 1);
    return sub.substr(0, sub.find(';'));
}

// The file suffix of an uploaded MIME type, or "".
std::string suffix_of(const std::string &mime) {
    static const struct {
        const char *major, *sub, *suffix;
    } kTable[] = {
        {"video", "mpeg", "mpg"},      {"video", "vnd.dlna.mpeg-tts", "mpg"},
        {"video", "x-ms-wmv", "wmv"},  {"video", "mp4", "mp4"},
        {"video", "3gpp", "3gp"},      {"video", "x-matroska", "mkv"},
        {"video", "webm", "webm"},     {"video", "flv", "flv"},
        {"video", "x-f4v", "f4v"},     {"audio", "x-ms-wma", "wma"},
        {"audio", "mpeg", "mp3"},      {"audio", "mp4", "m4a"},
        {"audio", "wav", "wav"},       {"audio", "aiff", "aiff"},
        {"audio", "x-dff", "dff"},     {"audio", "x-dsf", "dsf"},
        {"audio", "L16", "lpcm"},      {"audio", "3gpp", "3gp"},
        {"audio", "webm", "webm"},     {"image", "jpeg", "jpg"},
        {"image", "png", "png"},       {"image", "bmp", "bmp"},
        {"application", "ogg", "ogg"},
    };
    const std::string major = major_of(mime);
    const std::string sub = subtype_of(mime);
    // The comparison is exact, including letter case. The suffix found here names the temporary
    // file and, through it, the final file; a type that yields none is refused by format_res, so a
    // new upload type needs a row in this table.
    for (const auto &e : kTable) {
        if (major == e.major && sub == e.sub) return e.suffix;
    }
    // A protected type says what it wraps in its contentformat parameter. For
    // application/x-dtcp1;contentformat="video/mpeg" the quotes come off, the inner type splits
    // into "video" and "mpeg", and the suffix is "dtcp". Another inner type, or none, leaves the
    // suffix empty.
    if (major == "application" && sub == "x-dtcp1") {
        std::string format;
        if (!mime_parameter(mime, "contentformat=", &format) || format.size() > kContentFormatMax) {
            return std::string();
        }
        if (format.size() >= 2 && format.front() == '"' && format.back() == '"') {
            format = format.substr(1, format.size() - 2);
        }
        const std::string fsub = subtype_of(format);
        if (major_of(format) == "video" && (fsub == "mpeg" || fsub == "vnd.dlna.mpeg-tts")) {
            return "dtcp";
        }
    }
    return std::string();
}

// The default create classes of a new container, by its exact class.
std::vector<const char *> default_create_classes(const std::string &cls) {
    size_t count = 0;
    // Copies the pointers and not the strings, so the vector is good only as long as the class
    // table behind it.
    const char *const *classes = pmsd_didl_default_create_classes(cls.c_str(), &count);
    return std::vector<const char *>(classes, classes + count);
}

// Length of the UTF-8 character at text, 0 when it is not valid.
size_t utf8_length(const unsigned char *s, size_t left) {
    // Reads the first byte before looking at left, so the caller must have at least one byte
    // remaining. The loop in pmsd_cds_component_fs_append_file_name guarantees that with at <
    // length.
    const unsigned char c = s[0];
    size_t n = c < 0x80             ? 1
               : (c & 0xe0) == 0xc0 ? 2
               : (c & 0xf0) == 0xe0 ? 3
               : (c & 0xf8) == 0xf0 ? 4
                                    : 0;
    if (n == 0 || n > left) return 0;
    // The lead bytes C0 and C1 can only start an overlong form of a one-byte character. C0 AF, for
    // example, would spell "/" in two bytes and slip past the file name filter, which looks for
    // "/" only as a single byte.
    if (n == 2 && c < 0xc2) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xc0) != 0x80) return 0;
    }
    // Three bytes must encode at least U+0800, otherwise the form is overlong. The range D800 to
    // DFFF holds the UTF-16 surrogates, which are not characters in UTF-8.
    if (n == 3) {
        const uint32_t cp = ((c & 0x0fu) << 12) | ((s[1] & 0x3fu) << 6) | (s[2] & 0x3fu);
        if (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    }
    // Below U+10000 the four-byte form is overlong, and above U+10FFFF there is no Unicode. The
    // upper bound also catches lead bytes F5 to F7, which the mask above lets through: F5 80 80 80
    // would be 0x140000.
    if (n == 4) {
        const uint32_t cp =
            ((c & 0x07u) << 18) | ((s[1] & 0x3fu) << 12) | ((s[2] & 0x3fu) << 6) | (s[3] & 0x3fu);
        if (cp < 0x10000 || cp > 0x10ffff) return 0;
    }
    return n;
}

// The bytes a title may take as a file name below dir.
bool name_limit(const std::string &dir, size_t *limit) {
    // The limit is the smaller of the room left in the path and kNameMax, less the reserve. With
    // plenty of room that is 255 - 10 = 245 bytes. At least 20 bytes must be free, so a title gets
    // 10 bytes or more, and a folder too deep for that takes no new object.
    const size_t room = dir.size() < kPathMax ? kPathMax - dir.size() : 0;
    const size_t base = room < kNameMax ? room : kNameMax;
    if (base < kNameReserve * 2) return false;
    *limit = base - kNameReserve;
    return true;
}

// The number follows the name without a separator: "Trip" and 0 give "Trip0".
std::string numbered(const std::string &name, uint32_t n) {
    return name + std::to_string(n);
}

// rename(2) that never replaces an existing target; transient failures are retried up to
// msec. 0 on success, EEXIST when the target exists, another errno otherwise.
int rename_noreplace(const char *from, const char *to, uint32_t msec) {
    uint64_t start = 0;
    pu_time_monotonic_msec(&start);
    for (;;) {
        // The kernel checks the target and renames in one step, so a file that appears after a
        // caller's exists() test is still not overwritten. A plain rename would replace it.
        if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
        const int error = errno;
        // Waiting does not cure these: the target is there, the source is gone, or the file system
        // or kernel does not support the flag. They go back at once, and callers treat EEXIST as
        // the sign to try the next number.
        if (error == EEXIST || error == ENOENT || error == EINVAL || error == ENOSYS) return error;
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        // The test follows the attempt, so one rename is made even when msec is 0.
        if (now - start >= msec) return error;
        pu_thread_sleep(100);
    }
}

bool exists(const std::string &path) {
    // A quick test that saves failed attempts, and no reservation: the name can be taken between
    // this call and its use. The decision rests with mkdir and with rename_noreplace.
    return pu_file_is_file(path.c_str()) || pu_file_is_dir(path.c_str());
}

// Strips the server's own attributes and the internal elements from what the client sent.
void strip_internal(xmlNode *element) {
    // The list gets a comma at both ends so that the search below finds whole names only. Without
    // them, a name that is part of a longer one would match too.
    const std::string list = std::string(",") + cds_internal_metadata_ids() + ",";
    for (xmlAttr *a = element->properties; a != nullptr;) {
        // xmlRemoveProp frees the attribute, so its successor has to be read first. The loop over
        // the children does the same because of xmlFreeNode.
        xmlAttr *next = a->next;
        if (a->ns != nullptr && a->ns->prefix != nullptr &&
            strcmp(reinterpret_cast<const char *>(a->ns->prefix), "pemra") == 0) {
            xmlRemoveProp(a);
        }
        a = next;
    }
    for (xmlNode *child = element->children; child != nullptr;) {
        xmlNode *next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            const std::string name = element_name(child);
            if (list.find("," + name + ",") != std::string::npos) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            } else {
                // Elements that stay are searched in turn, so an internal element or attribute is
                // found at any depth. A removed element needs no descent, as xmlFreeNode takes its
                // children along.
                strip_internal(child);
            }
        }
        child = next;
    }
}

// ---- the write transaction

bool begin_write(pcdsrdb *db, connection *c) {
    if (c->c == nullptr) return false;
    // The transaction is begun here directly and not through c->begin, because of the timeout.
    // Both places that succeed must therefore set c->open themselves.
    if (pcdsrdb_begin_with_timeout(db, c->c, PCDSRDB_WRITE, kBeginWaitMsec)) {
        c->open = true;
        return true;
    }
    for (uint32_t attempt = 0; attempt < kMaxInterrupts; ++attempt) {
        // Only a timeout means that another writer is in the way. Any other error would not go
        // away by interrupting someone, so it ends the attempts.
        if (pcdsrdb_get_error(db, c->c) != PCDSRDB_ERROR_TIMEOUT) return false;
        pu_log_dv(nullptr,
                  "begin_transaction: transaction blocked. interrupt current transaction.");
        pcdsrdb_interrupt(db, c->c, false);
        if (pcdsrdb_begin_with_timeout(db, c->c, PCDSRDB_WRITE, kBeginRetryMsec)) {
            pu_log_dv(nullptr, "begin_transaction: transaction started.");
            c->open = true;
            return true;
        }
        pu_thread_yield();
    }
    return false;
}

// ---- CreateObject

struct upload_plan {
    // Carries what the checks learn to the steps that create and clean up. validate_object fills
    // the kind, class, MIME type and side_file; create_object_element adds the title and the path.
    // temporary and directory stay empty until something exists on disk, and remove_created relies
    // on that.
    bool is_item = false;
    bool side_file = false;
    std::string mime;
    std::string class_name;
    std::string title;
    std::string temporary;  // item: the temporary file
    std::string directory;  // container: the new folder
};

// May be called at any stage: a path is in the plan only after its file or folder was made by this
// request, so nothing that was there before is removed, and an untouched plan does nothing. The
// database is not its concern.
void remove_created(const upload_plan &plan) {
    if (!plan.temporary.empty()) {
        pu_file_remove(plan.temporary.c_str());
        if (plan.side_file) pu_file_remove((plan.temporary + ".ifo").c_str());
    }
    if (!plan.directory.empty()) pu_dir_remove(plan.directory.c_str());
}

// Both parameters are required and compared as text, so "audio/L16;rate=48000;channels=2" passes,
// while "rate=048000" or a missing channels does not.
bool check_lpcm(const std::string &mime) {
    std::string rate, channels;
    if (!mime_parameter(mime, "rate=", &rate) || !mime_parameter(mime, "channels=", &channels)) {
        return false;
    }
    return (rate == "44100" || rate == "48000") && (channels == "1" || channels == "2");
}

bool in_list(const pu_str_array *list, const std::string &value) {
    for (uint32_t i = 0; i < pu_array_count(&list->list); ++i) {
        if (value == pu_str_array_get_pos(list, i)) return true;
    }
    return false;
}

// Accepts in steps: linear PCM must first have a usable rate and channel count; then a listed
// profile, or protected content whose fourth field does not begin with a profile, is enough. What
// is left needs create_object_enabled and a match among the server's own protocol infos.
bool check_content_format(pmsd_cds_component_fs *component, const std::string &mime,
                          const std::string &fourth) {
    if (pmedia_lpcm_is_mime_type_supported(mime.c_str()) && !check_lpcm(mime)) return false;
    if (has_prefix(fourth, "DLNA.ORG_PN=")) {
        // 12 is the length of "DLNA.ORG_PN=". In "DLNA.ORG_PN=JPEG_LRG;DLNA.ORG_CI=0" the
        // semicolon is at 20, so 20 - 12 = 8 characters are taken: "JPEG_LRG". The profile is seen
        // only when it is the first parameter.
        const std::string pn = fourth.substr(
            12, fourth.find(';') == std::string::npos ? std::string::npos : fourth.find(';') - 12);
        if (in_list(&component->upload_profiles, pn)) return true;
    } else if (major_of(mime) == "application" && subtype_of(mime) == "x-dtcp1") {
        return true;
    }
    pu_log_dv(kTag, "Invalid pn-param: content_format=%s, additiona_info=%s", mime.c_str(),
              fourth.c_str());
    if (!component->create_object_enabled) {
        pu_log_wv(kTag, "Requested pn-param (or content_format) doesn't match");
        return false;
    }
    for (uint32_t i = 0; i < pu_array_count(&component->source_protocol_infos.list); ++i) {
        // A substring test: "image/png" is found in "http-get:*:image/png:*". It does not rule out
        // an empty type or "*"; format_res refuses those two.
        if (strstr(pu_str_array_get_pos(&component->source_protocol_infos, i), mime.c_str())) {
            return true;
        }
    }
    pu_log_dv(kTag, "Invalid content_format=%s", mime.c_str());
    pu_log_wv(kTag, "Requested pn-param (or content_format) doesn't match");
    return false;
}

// First of two passes over the res. This one checks what the client sent and reduces it, without
// needing the new object's id; format_res later writes the final values. It edits the element in
// place, so after a false return the document must not be used further.
bool validate_res(pmsd_cds_component_fs *component, xmlNode *res, upload_plan *plan) {
    // The text of a res is the address of the content, and a new object has no content yet.
    if (!text_of(res).empty()) return false;
    pav_xml_remove_attribute(res, "dlna:uploadedSize");
    pav_xml_remove_attribute(res, "dlna:resumeUpload");
    bool present = false;
    const std::string pi = get_attribute(res, "protocolInfo", &present);
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool parsed = present && pav_protocol_info_parse(&info, pi.c_str());
    std::string protocol, network, mime, fourth;
    if (parsed) {
        protocol = pav_protocol_info_get_protocol(&info);
        network = pav_protocol_info_get_network(&info);
        mime = pav_protocol_info_get_content_format(&info);
        fourth = pav_protocol_info_get_additional_info(&info);
    }
    // The four fields were copied into strings above, so info can be released here for the
    // accepted and the refused case alike.
    pav_protocol_info_free(&info);
    if (!parsed || !check_content_format(component, mime, fourth)) return false;
    static const char *const kKept[] = {"DLNA.ORG_PN=", "DLNA.ORG_CI=", "ARIB.OR.JP_", "DTCP.COM_",
                                        "PIONEER.CO.JP_PN="};
    std::vector<std::string> kept;
    bool dropped = false;
    for (const std::string &p : split(fourth, ';')) {
        bool keep = false;
        for (const char *k : kKept) keep = keep || has_prefix(p, k);
        if (keep) {
            // Only parameters with one of the prefixes in kKept survive.
            // "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_CI=0" becomes
            // "DLNA.ORG_PN=MP3;DLNA.ORG_CI=0". A lone "*" is neither kept nor counted as dropped,
            // so that field stays as it is.
            kept.push_back(p);
        } else if (!(p == "*" && fourth == "*")) {
            dropped = true;
        }
    }
    if (dropped) {
        std::string joined;
        for (size_t i = 0; i < kept.size(); ++i) joined += (i ? ";" : "") + kept[i];
        // A fourth field must not be empty, so "*" takes its place when no parameter survives.
        fourth = joined.empty() ? "*" : joined;
        const std::string rebuilt = protocol + ":" + network + ":" + mime + ":" + fourth;
        if (!pav_xml_set_attribute(res, "protocolInfo", rebuilt.c_str())) return false;
    }
    uint64_t size = 0;
    const std::string size_text = get_attribute(res, "size", &present);
    // The size is only checked for being a number; the value itself is not used here.
    if (present && !parse_decimal(size_text, &size)) return false;
    const std::string import_uri = get_attribute(res, "importUri", &present);
    if (present && !import_uri.empty()) return false;
    // An absent importUri is added empty. format_res fills it once the object has an id.
    if (!present && !pav_xml_set_attribute(res, "importUri", "")) return false;
    bool ifo = false, import_ifo = false;
    const std::string ifo_text = get_attribute(res, "dlna:ifoFileURI", &ifo);
    const std::string import_ifo_text = get_attribute(res, "dlna:importIfoFileURI", &import_ifo);
    if ((ifo && !ifo_text.empty()) || (import_ifo && !import_ifo_text.empty())) return false;
    // Either attribute, even with an empty value, announces a second file to upload. From here on
    // side_file makes the temporary file, the final name and the cleanup cover an ".ifo" file too.
    if (ifo || import_ifo) {
        if (!import_ifo && !pav_xml_set_attribute(res, "dlna:importIfoFileURI", "")) return false;
        plan->side_file = true;
    }
    plan->mime = mime;
    return true;
}

bool validate_object(pmsd_cds_component_fs *component, xmlNode *element,
                     const pav_didl_object *parent, upload_plan *plan) {
    const std::string kind = element_name(element);
    if (kind != "item" && kind != "container") return false;
    plan->is_item = kind == "item";
    for (xmlAttr *a = element->properties; a != nullptr;) {
        xmlAttr *next = a->next;
        const char *name = pav_xml_get_didl_attribute_name(a);
        // An attribute whose name is not known refuses the whole object, whereas a known one that
        // is not wanted is merely dropped at the end of this chain.
        if (name == nullptr) return false;
        if (strcmp(name, "dlna:dlnaManaged") == 0) {
            const std::string v = attribute_value(a);
            bool hex = v.size() == 8;
            for (char ch : v) hex = hex && isxdigit(static_cast<unsigned char>(ch));
            const unsigned long bits = hex ? strtoul(v.c_str(), nullptr, 16) : 0;
            // Eight hex digits up to 0000001f are allowed. An item must also have the bits of 0x0b
            // clear: 00000014 passes because 0x14 & 0x0b is 0, but 0000001f gives 0x0b and is
            // refused for an item. A bad value only loses the attribute; create_object_element
            // then writes the default.
            const bool ok =
                hex && bits <= 0x1f && (!plan->is_item || bits == 0 || (bits & 0x0b) == 0);
            if (!ok) xmlRemoveProp(a);
        } else if (strcmp(name, "id") != 0 && strcmp(name, "parentID") != 0 &&
                   strcmp(name, "restricted") != 0) {
            xmlRemoveProp(a);
        }
        a = next;
    }
    bool have_res = false;
    for (xmlNode *child = first_child_element(element); child != nullptr;) {
        // Read before the branches, since some of them free the child.
        xmlNode *next = next_element(child);
        const char *name = interned(child);
        if (name == nullptr) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (strcmp(name, "upnp:class") == 0) {
            plan->class_name = text_of(child);
            // The classes a client may create depend on the parent, so the class is checked
            // against the parent's own description and not against a fixed list.
            if (!pmsd_didl_is_creatable_class(parent, plan->class_name.c_str())) return false;
        } else if (strcmp(name, "desc") == 0 || strcmp(name, "upnp:createClass") == 0) {
            if (strcmp(name, "upnp:createClass") == 0) {
                // Create classes are checked and then removed in any case: a wrong one refuses the
                // object, while a right one is replaced in create_object_element by the defaults
                // for the container's class.
                const std::string cc = text_of(child);
                if (!pav_didl_class_is_derived_from(cc.c_str(), "object.item") &&
                    !pav_didl_class_is_derived_from(cc.c_str(), "object.container")) {
                    return false;
                }
            }
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        } else if (strcmp(name, "res") == 0) {
            // One res at most: the plan has room for a single MIME type and a single temporary
            // file.
            if (have_res || !validate_res(component, child, plan)) return false;
            have_res = true;
        }
        child = next;
    }
    const std::string &c = plan->class_name;
    // An item needs a res, because its protocolInfo decides the file suffix. Its class must be
    // audio, video or image; the two broadcast classes are taken out since they derive from
    // audioItem and videoItem and would pass otherwise. An object without a class fails both for
    // items and for containers.
    if (plan->is_item) {
        if (!have_res) return false;
        const bool audio = pav_didl_class_is_derived_from(c.c_str(), "object.item.audioItem") &&
                           c != "object.item.audioItem.audioBroadcast";
        const bool video = pav_didl_class_is_derived_from(c.c_str(), "object.item.videoItem") &&
                           c != "object.item.videoItem.videoBroadcast";
        const bool image = pav_didl_class_is_derived_from(c.c_str(), "object.item.imageItem");
        return audio || video || image;
    }
    return pav_didl_class_is_derived_from(c.c_str(), "object.container");
}

bool make_url(pmsd_cds_component_fs *component, const std::string &id, const char *extension,
              std::string *out) {
    // The address is built on the populator manager's url_base, so without a manager no upload
    // address can be given and the creation of an item fails.
    if (component->populator_manager == nullptr) return false;
    buffer url;
    if (!pmetadata_make_resource_url(component->populator_manager->url_base, id.c_str(), nullptr,
                                     extension, &url.b)) {
        return false;
    }
    *out = url.text();
    return true;
}

// The second pass, run after validate_res has cleaned the element. It needs the new id, because
// the addresses to which the client will POST are made from it.
bool format_res(pmsd_cds_component_fs *component, xmlNode *res, const std::string &id,
                upload_plan *plan) {
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const std::string pi = get_attribute(res, "protocolInfo");
    const bool parsed = pav_protocol_info_parse(&info, pi.c_str());
    std::string protocol = parsed ? pav_protocol_info_get_protocol(&info) : "";
    std::string mime = parsed ? pav_protocol_info_get_content_format(&info) : "";
    std::string fourth = parsed ? pav_protocol_info_get_additional_info(&info) : "";
    pav_protocol_info_free(&info);
    if (!parsed || (protocol != "*" && protocol != "http-get") || mime.empty() || mime == "*") {
        pu_log_ev(kTag,
                  "cannot upload: the protocolInfo of the new object is not http-get with a "
                  "content format");
        return false;
    }
    const std::string suffix = suffix_of(mime);
    // Refusing here, before anything is made on disk, guarantees that make_temporary_file gets a
    // suffix.
    if (suffix.empty()) {
        pu_log_wv(kTag, "cannot upload: no file extension is known for %s", mime.c_str());
        return false;
    }
    plan->mime = mime;
    // Protocol and network are opened up, while type and parameters stay:
    // "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG" becomes "*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG".
    const std::string protocol_info = "*:*:" + mime + ":" + fourth;
    std::string import_uri, ifo_uri;
    if (!pav_xml_set_attribute(res, "protocolInfo", protocol_info.c_str()) ||
        !make_url(component, id, suffix.c_str(), &import_uri) ||
        !pav_xml_set_attribute(res, "importUri", import_uri.c_str())) {
        return false;
    }
    if (plan->side_file &&
        (!make_url(component, id, "ifo", &ifo_uri) ||
         !pav_xml_set_attribute(res, "dlna:importIfoFileURI", ifo_uri.c_str()))) {
        return false;
    }
    bool present = false;
    const std::string duration = get_attribute(res, "duration", &present);
    if (present) {
        uint32_t msec = 0;
        // The scan reports how many characters it read, so anything left behind the duration
        // refuses the object. The value is then formatted again, and the attribute is rewritten
        // only when the client's spelling differs.
        if (pav_didl_duration_scan(duration.c_str(), &msec) != duration.size()) return false;
        char normal[32];
        const size_t n = pav_didl_duration_fmt(normal, msec);
        if (std::string(normal, n) != duration &&
            !pav_xml_set_attribute(res, "duration", std::string(normal, n).c_str())) {
            return false;
        }
    }
    const bool dtcp = major_of(mime) == "application" && subtype_of(mime) == "x-dtcp1";
    // Records which transporter the content belongs to: "dtcp" for application/x-dtcp1 and "file"
    // for the rest.
    return pav_xml_set_attribute(res, "pemra:transporter", dtcp ? "dtcp" : "file") != 0;
}

bool make_directory(const std::string &parent_dir, upload_plan *plan) {
    size_t limit = 0;
    buffer name;
    if (!name_limit(parent_dir, &limit) ||
        !pmsd_cds_component_fs_append_file_name(&name.b, plan->title.data(), plan->title.size(),
                                                limit)) {
        return false;
    }
    const std::string base = parent_dir + name.text();
    std::string path = base + "/";
    // Tries "Trip/", then "Trip0/", "Trip1/" and so on. The number is put behind the base name on
    // each round and not behind the last name tried, so the digits do not pile up.
    for (uint32_t n = 0;; ++n) {
        if (!exists(path) && mkdir(path.c_str(), 0755) == 0) break;
        // errno means something only if mkdir ran. When the first exists() found the name, mkdir
        // was skipped and errno is stale; asking exists() again keeps that old value from ending
        // the loop. It ends only if mkdir failed for another reason and nothing is there, as with
        // a missing permission.
        if (errno != EEXIST && !exists(path)) {
            pu_log_ev(kTag, "cannot make the upload folder %s: %s", path.c_str(), strerror(errno));
            return false;
        }
        pu_log_wv(kTag, "This directory name already exists: %s", path.c_str());
        if (n > kMaxNumberedName) return false;
        path = numbered(base, n) + "/";
    }
    // Set only once mkdir has succeeded, so remove_created cannot touch a folder that another
    // program made.
    plan->directory = path;
    return true;
}

bool create_empty(const std::string &path) {
    int fd = -1;
    if (!pu_file_open_create(&fd, path.c_str())) return false;
    // The descriptor is not needed: the empty file is there to hold the name until the body
    // arrives.
    return pu_file_close(fd);
}

bool make_temporary_file(const std::string &parent_dir, upload_plan *plan) {
    const std::string suffix = suffix_of(plan->mime);
    for (uint32_t attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        uint8_t uuid[PU_UUID_SIZE];
        char text[64];
        if (!pu_uuid_create(uuid)) return false;
        const size_t n = pu_uuid_fmt(text, uuid);
        // The file lies in the folder where the finished one will be, because rename cannot move
        // between file systems. move_to_final_name takes both the folder and the suffix from this
        // path. The name has the form ".<uuid>.mpg"; a sanitised title cannot collide with it, as
        // its dots are replaced.
        const std::string path = parent_dir + "." + std::string(text, n) + "." + suffix;
        const bool main = create_empty(path);
        // The side file is tried only after the main file was made. If it cannot be made, the main
        // file is removed again below and a new uuid is tried, so that the two names stay a pair.
        // With main false the existing file belongs to someone else and is left alone.
        const bool side = main && (!plan->side_file || create_empty(path + ".ifo"));
        if (main && side) {
            plan->temporary = path;
            return true;
        }
        pu_log_wv(kTag, "This temporary file name already exists: %s", path.c_str());
        if (main) pu_file_remove(path.c_str());
    }
    return false;
}

// Turns the checked element into the one to be stored. Refusals of the client's data set
// kBadMetadata; other failures return plain false, and the caller fills in its general code. The
// file or folder is made near the end, so that most failures leave nothing on disk; the caller
// runs remove_created for the rest.
bool create_object_element(pmsd_cds_component_fs *component, xmlNode *element,
                           const std::string &request_container, const std::string &parent_id,
                           const std::string &parent_dir, const std::string &id, upload_plan *plan,
                           const char **error_code) {
    bool present = false;
    // The client must send id="" and name the container it addressed. That is the request's
    // container, even when it stands for any container; the resolved parent is written below only
    // after this comparison.
    if (!get_attribute(element, "id", &present).empty() || !present ||
        get_attribute(element, "parentID") != request_container) {
        return fail(error_code, kBadMetadata);
    }
    // Preset to true and tested after the scan, so only a value that reads as false gets through.
    // A missing attribute gives an empty text.
    pu_bool restricted = true;
    if (!pupnp_boolean_scan(get_attribute(element, "restricted").c_str(), &restricted) ||
        restricted) {
        return fail(error_code, kBadMetadata);
    }
    if (!pav_xml_set_attribute(element, "id", id.c_str()) ||
        !pav_xml_set_attribute(element, "parentID", parent_id.c_str())) {
        return false;
    }
    // The object-level persistence flag also marks the object as the network's own: only such
    // objects may be changed or destroyed by other hosts (see the update module).
    if (plan->is_item) {
        get_attribute(element, "dlna:dlnaManaged", &present);
        // An item keeps the dlnaManaged value that validate_object let through, and the default
        // fills a gap. A container's value is overwritten in every case.
        if ((!present && !pav_xml_set_attribute(element, "dlna:dlnaManaged", kUploadItemManaged)) ||
            !pav_xml_set_attribute(element, "pemra:persistAcrossCrawls", "1")) {
            return false;
        }
    } else if (!pav_xml_set_attribute(element, "dlna:dlnaManaged", kUploadContainerManaged) ||
               !pav_xml_set_attribute(element, "pemra:persistAcrossCrawls", "1")) {
        return false;
    }
    for (xmlNode *child = first_child_element(element); child != nullptr;
         child = next_element(child)) {
        const char *name = interned(child);
        if (name == nullptr) continue;
        if (strcmp(name, "res") == 0) {
            if (!format_res(component, child, id, plan)) return fail(error_code, kBadMetadata);
            continue;
        }
        if (strcmp(name, "upnp:class") == 0) continue;
        // Marks the properties the client supplied one by one. The class and the res are excluded
        // by the branches above.
        if (!pav_xml_set_attribute(child, "pemra:persistAcrossCrawls", "1")) return false;
        if (strcmp(name, "dc:title") == 0) plan->title = text_of(child);
    }
    if (plan->title.empty()) return fail(error_code, kBadMetadata);
    if (parent_dir.size() >= kPathMax) return false;
    if (!plan->is_item) {
        // Removes one element per call until none is left, then adds the defaults for the class.
        while (pav_xml_remove_element(first_child_element(element), "upnp:createClass")) {
        }
        for (const char *cc : default_create_classes(plan->class_name)) {
            xmlNode *node = pav_xml_add_element(element, "upnp:createClass", cc);
            if (node == nullptr || !pav_xml_set_attribute(node, "includeDerived", "1")) {
                return false;
            }
        }
        if (!make_directory(parent_dir, plan)) return false;
        return pav_xml_set_attribute(element, "pemra:file", plan->directory.c_str()) != 0;
    }
    if (!make_temporary_file(parent_dir, plan)) return false;
    return pav_xml_set_attribute(element, "pemra:file", plan->temporary.c_str()) != 0;
}

// Declares the namespaces the component writes and puts a client's "dlna" prefix right.
xmlDoc *parse_elements(const char *elements) {
    // The returned document belongs to the caller. An input that cannot be parsed or has no root
    // element gives null.
    xmlDoc *doc = pav_xml_parse_memory(elements, strlen(elements));
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) {
        if (doc != nullptr) xmlFreeDoc(doc);
        return nullptr;
    }
    const char *dlna = pav_urn_dlna_metadata1();
    xmlNs *existing = xmlSearchNs(doc, root, BAD_CAST "dlna");
    // The prefix "dlna" may be bound to another namespace in the client's text, while the
    // component writes and looks up its attributes by this prefix. The declaration is changed in
    // the serialised text and the result is parsed again, so that the elements and attributes
    // already there move to the right namespace as well.
    if (existing != nullptr && strcmp(reinterpret_cast<const char *>(existing->href), dlna) != 0) {
        buffer text, fixed;
        pcu_regex *regex = nullptr;
        const bool ok =
            dump(doc, &text.b) && pu_uchar_array_cat0(&text.b) &&
            pcu_regex_create(&regex, "dlna=\"[^\"]+\"", 0) &&
            pcu_regex_replace(regex, pu_uchar_array_str(&text.b),
                              (std::string("dlna=\"") + dlna + "\"").c_str(), 0, nullptr, &fixed.b);
        pcu_regex_free(regex);
        // The old tree can go before the second parse because the corrected text is held in fixed.
        xmlFreeDoc(doc);
        if (!ok) return nullptr;
        const std::string t = fixed.text();
        doc = pav_xml_parse_memory(t.data(), t.size());
        root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
        if (root == nullptr) {
            if (doc != nullptr) xmlFreeDoc(doc);
            return nullptr;
        }
    }
    const struct {
        const char *prefix, *uri;
    } kNamespaces[] = {{"pemra", pav_urn_harlok_metadata1_pemra_didl_lite()},
                       {"dlna", dlna},
                       {"arib", pav_urn_arib_elements1()}};
    for (const auto &ns : kNamespaces) {
        // Adds only what is not declared. The declarations sit on the root, so attributes such as
        // pemra:file and dlna:importIfoFileURI can be written on the object and its properties
        // below it.
        if (xmlSearchNs(doc, root, BAD_CAST ns.prefix) == nullptr &&
            xmlNewNs(root, BAD_CAST ns.uri, BAD_CAST ns.prefix) == nullptr) {
            xmlFreeDoc(doc);
            return nullptr;
        }
    }
    return doc;
}

// The receiving address of the request, when there is one.
bool local_address(pupnp_dvc_context *request, pu_ip *out) {
    // Initialised before the first test, so out holds a usable empty address even when the
    // function returns false. remote_address does the same, and CreateObject depends on it: it
    // ignores that result and uses the address as it is.
    pu_ip_init(out);
    pu_http_server *server =
        request != nullptr ? pupnp_dvc_context_get_http_server(request) : nullptr;
    return server != nullptr && pu_http_server_get_local_ip(server, out);
}

// The sending address of the request, when there is one.
bool remote_address(pupnp_dvc_context *request, pu_ip *out) {
    pu_ip_init(out);
    pu_http_server *server =
        request != nullptr ? pupnp_dvc_context_get_http_server(request) : nullptr;
    return server != nullptr && pu_http_server_get_remote_ip(server, out);
}

// ---- timers

struct upload_timer {
    // Belongs to the scheduled task once that is registered: upload_timer_free deletes it, whether
    // the task ran or was removed. object_id and the paths are copies, because the caller's
    // strings do not last until the timer is due.
    pmsd_cds_component_fs *component;
    std::string object_id;
    std::string temporary;
    std::string side;  // "" without a side file
    uint32_t task_id = 0;
    bool fired = false;
};

void remove_target(upload_timer *timer) {
    pmsd_cds_component_fs *component = timer->component;
    // Call this only after take_entry returned true. The object leaves the uploading files first,
    // so that a POST arriving now is refused before its file and database entry disappear.
    unlist_upload(component, timer->object_id.c_str());
    pu_file_remove(timer->temporary.c_str());
    if (!timer->side.empty()) pu_file_remove(timer->side.c_str());
    if (!destroy_db_object(component->database, timer->object_id.c_str())) {
        pu_log_wv(kTag, "cannot remove the unfinished upload %s from the database",
                  timer->object_id.c_str());
    }
}

// Takes the timer's entry out of the list; false when the pre-upload handler already did.
bool take_entry(upload_timer *timer) {
    pmsd_cds_component_fs *component = timer->component;
    // The list entry is the right to decide over the target: the timer and the pre-upload handler
    // both remove it under this lock, so only one of them can have it. The lock is released on
    // return, before remove_target starts its file and database work.
    pu_mutex_guard guard(&component->lock);
    pu_array *list = &component->upload_timers;
    for (uint32_t i = 0; i < pu_array_count(list); ++i) {
        auto *w = static_cast<pmsd_upload_wait *>(pu_array_get_pos(list, i));
        // Both parts must match, since one object can get a second timer after its side file
        // arrived; an older task must not take the entry of the newer one.
        if (w->task_id == timer->task_id && timer->object_id == w->object_id) {
            pmsd_upload_wait_list_remove(list, i);
            return true;
        }
    }
    return false;
}

void auto_destroy(int64_t, int64_t *, void *argument) {
    auto *timer = static_cast<upload_timer *>(argument);
    // Tells upload_timer_free, which the scheduler runs later for this same timer, that the
    // cleanup was decided here.
    timer->fired = true;
    if (!take_entry(timer)) return;
    pu_log_dv(kTag, "This uploading object was auto destroyed: %s", timer->object_id.c_str());
    remove_target(timer);
}

void upload_timer_free(void *argument) {
    auto *timer = static_cast<upload_timer *>(argument);
    // Runs for each release of the task. After firing, or after the pre-upload handler cancelled
    // it, only the memory is freed. When the component is no longer started and the task never
    // ran, the unfinished target is removed here, as no POST will complete it.
    bool started = true;
    {
        pu_mutex_guard guard(&timer->component->lock);
        // started is read under the lock, and the block ends before take_entry, which takes the
        // same lock itself.
        started = timer->component->started != 0;
    }
    if (!timer->fired && !started && take_entry(timer)) remove_target(timer);
    delete timer;
}

// ---- the post-upload registration

bool destroy_temporary_object(pmsd_cds_component_fs *component, connection *c,
                              const pav_didl_object *object) {
    pu_log_dv(kTag, "+destroy_temporary_object");
    const char *file = attribute_of(object, "pemra:file");
    // A missing path does not end the cleanup: the object is still removed from the database and
    // from the uploading files below.
    if (file == nullptr) {
        pu_log_wv(kTag, "cannot get pemra_file.");
    } else {
        pu_log_dv(kTag, "remove file: fn=%s", file);
        pu_file_remove(file);
        // The side file is known by one of two attributes, depending on whether it has arrived:
        // register_side_file turns dlna:importIfoFileURI into dlna:ifoFileURI. Both have to be
        // tested.
        const pav_didl_object_property *res = property_of(object, "res");
        if (property_attribute(res, "dlna:ifoFileURI") != nullptr ||
            property_attribute(res, "dlna:importIfoFileURI") != nullptr) {
            pu_log_dv(kTag, "remove ifo file");
            pu_file_remove((std::string(file) + ".ifo").c_str());
        }
    }
    const char *id = attribute_of(object, "id");
    bool ok = true;
    if (id == nullptr) {
        pu_log_wv(kTag, "cannot get object_id.");
    } else {
        pu_log_dv(kTag, "destroy object: id=%s", id);
        // Starts a transaction of its own, so a caller with one open must roll it back first, as
        // the post-upload handler does.
        ok = c->begin(PCDSRDB_WRITE) && pcdsrdb_destroy_object(component->database, c->c, id) &&
             c->commit();
        if (!ok) {
            c->rollback();
            pu_log_ev(
                kTag,
                "cannot remove the temporary object of an upload; the transaction is rolled back");
        }
        // Done even when the database step failed, so that no further POST is accepted for an
        // object whose file is gone.
        unlist_upload(component, id);
    }
    pu_log_dv(kTag, "-destroy_temporary_object");
    return ok;
}

bool register_side_file(pmsd_cds_component_fs *component, connection *c,
                        const pav_didl_object *object) {
    const char *id = attribute_of(object, "id");
    const char *file = attribute_of(object, "pemra:file");
    buffer text;
    if (id == nullptr || file == nullptr || !pav_didl_object_make_xml(object, &text.b))
        return false;
    document d(pav_xml_parse_memory(static_cast<const char *>(text.b.data), text.b.used));
    xmlNode *element = object_element(d.doc);
    xmlNode *res =
        element != nullptr ? pav_xml_find_element(first_child_element(element), "res") : nullptr;
    bool present = false;
    const std::string uri =
        res != nullptr ? get_attribute(res, "dlna:importIfoFileURI", &present) : std::string();
    // Renaming the attribute records that the side file is here: the address moves from
    // importIfoFileURI to ifoFileURI. An object without the import attribute did not expect a side
    // file and is refused.
    if (!present || !pav_xml_set_attribute(res, "dlna:ifoFileURI", uri.c_str()) ||
        !pav_xml_remove_attribute(res, "dlna:importIfoFileURI") || !dump(d.doc, &text.b)) {
        return false;
    }
    if (!c->begin(PCDSRDB_WRITE) ||
        !pcdsrdb_update_object(component->database, c->c, static_cast<const char *>(text.b.data),
                               text.b.used) ||
        !c->commit()) {
        return false;
    }
    const std::string side = std::string(file) + ".ifo";
    // The content itself is still to come, and the pre-upload handler cancelled the first timer
    // when the side file's POST began. A new timer therefore starts, and the object stays among
    // the uploading files so that the second POST is accepted. If it cannot be armed, false makes
    // the handler destroy the target.
    return pmsd_cds_component_fs_set_upload_timer(component, id, file, side.c_str());
}

struct populate_walk {
    pmedia_metadata *metadata;
    xmlDoc *doc;
    bool failed = false;
};

int32_t populate_visitor(pmetadata_populator *p, void *user) {
    auto *walk = static_cast<populate_walk *>(user);
    pmedia_metadata *m = walk->metadata;
    // A populator is run only if it handles this source and type and reports something to update.
    // The first failure is noted in walk->failed, which register_content checks after the walk,
    // because the walk's own result is not used.
    if (p->is_target(p, m->source, m->mime_type, walk->doc) &&
        p->check_update(p, m->source, m->mime_type, walk->doc, 0) != pmetadata_check_update_none &&
        !p->populate(p, m, walk->doc)) {
        walk->failed = true;
        return 0;
    }
    return 1;
}

// The final name: the title in the temporary file's folder, numbered while taken.
bool move_to_final_name(const std::string &temporary, const std::string &title, bool side_file,
                        std::string *final_path) {
    const size_t slash = temporary.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string dir = temporary.substr(0, slash + 1);
    // Suffix and folder come from the temporary path, so the finished file keeps what
    // make_temporary_file chose from the MIME type.
    const char *suffix = pu_file_get_suffix(temporary.c_str());
    size_t limit = 0;
    buffer name;
    if (suffix == nullptr || !name_limit(dir, &limit) ||
        !pmsd_cds_component_fs_append_file_name(&name.b, title.data(), title.size(), limit)) {
        return false;
    }
    const std::string base = dir + name.text();
    const std::string dot = std::string(".") + suffix;
    std::string path = base + dot;
    for (uint32_t n = 0;; ++n) {
        // Content and side file must share one number, so a name counts as free only if both are.
        if (!exists(path) && (!side_file || !exists(path + ".ifo"))) {
            const int r = rename_noreplace(temporary.c_str(), path.c_str(), kRenameWaitMsec);
            if (r == 0) {
                if (!side_file) break;
                const int s = rename_noreplace((temporary + ".ifo").c_str(),
                                               (path + ".ifo").c_str(), kRenameWaitMsec);
                if (s == 0) break;
                // The content was already moved when its side file could not follow. It goes back
                // to its temporary name, so that the next number, or the cleanup after a failure,
                // starts again from a complete pair.
                rename_noreplace(path.c_str(), temporary.c_str(), kRenameWaitMsec);
                if (s != EEXIST) return false;
            } else if (r != EEXIST) {
                return false;
            }
        }
        pu_log_wv(kTag, "This file name already exists: %s", path.c_str());
        if (n > kMaxNumberedName) return false;
        // The number goes between title and suffix: "Song.mp3", "Song0.mp3", "Song1.mp3".
        // final_path is set only on success, and the post-upload handler reads a filled path as
        // proof that the file was moved.
        path = numbered(base, n) + dot;
    }
    *final_path = path;
    return true;
}

std::string duration_text(uint64_t msec) {
    char out[32];
    const size_t n =
        pav_didl_duration_fmt(out, msec > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(msec));
    return std::string(out, n);
}

// Rate and channels of a linear PCM upload go into the new res.
bool apply_lpcm(xmlNode *res, const std::string &mime, const std::string &path) {
    std::string rate_text, channels_text;
    uint64_t rate = 0, channels = 0;
    // Zero is refused for both values because their product is the divisor for the duration below.
    if (!mime_parameter(mime, "rate=", &rate_text) ||
        !mime_parameter(mime, "channels=", &channels_text) || !parse_decimal(rate_text, &rate) ||
        !parse_decimal(channels_text, &channels) || rate == 0 || channels == 0 || rate > 192000 ||
        channels > 8) {
        return false;
    }
    // Stereo at 44100 Hz returns before res is touched, so the values from the parsed file stay,
    // and a missing res does not matter in this case.
    if (rate == 44100 && channels == 2) return true;
    if (res == nullptr) return false;
    pu_file_status status{};
    if (!pu_file_get_status(path.c_str(), &status)) return false;
    // Bytes per second with two bytes per sample, which is the unit of the bitrate attribute in
    // DIDL-Lite. Mono at 48000 Hz gives 1 * 48000 * 2 = 96000; a file of 960000 bytes then lasts
    // 960000 * 1000 / 96000 = 10000 ms.
    const uint64_t bitrate = channels * rate * 2;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const std::string pi = get_attribute(res, "protocolInfo");
    const bool parsed = pav_protocol_info_parse(&info, pi.c_str());
    // Only the type is exchanged: the client's MIME type carries rate and channels, which raw
    // samples in a file do not tell.
    const std::string rebuilt = parsed ? std::string(pav_protocol_info_get_protocol(&info)) + ":" +
                                             pav_protocol_info_get_network(&info) + ":" + mime +
                                             ":" + pav_protocol_info_get_additional_info(&info)
                                       : std::string();
    pav_protocol_info_free(&info);
    return parsed && pav_xml_set_attribute(res, "protocolInfo", rebuilt.c_str()) &&
           pav_xml_set_attribute(res, "bitrate", std::to_string(bitrate).c_str()) &&
           pav_xml_set_attribute(res, "sampleFrequency", std::to_string(rate).c_str()) &&
           pav_xml_set_attribute(res, "nrAudioChannels", std::to_string(channels).c_str()) &&
           pav_xml_set_attribute(
               res, "duration",
               duration_text(static_cast<uint64_t>(status.size) * 1000 / bitrate).c_str()) &&
           pav_xml_set_attribute(res, "pemra:persistAcrossCrawls", "1");
}

xmlNode *add_property(xmlNode *element, const pav_didl_object_property *p) {
    xmlNode *node = pav_xml_add_element(element, p->name, p->value);
    if (node == nullptr) return nullptr;
    const pav_didl_object_attribute_array *a = p->attributes;
    for (uint32_t i = 0; a != nullptr && i < a->count; ++i) {
        if (!pav_xml_set_attribute(node, a->attributes[i].name, a->attributes[i].value)) {
            // A node that lacks some of its attributes must not stay in the tree, so it is taken
            // out and freed before the failure is reported.
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            return nullptr;
        }
    }
    return node;
}

bool uint_attribute(xmlNode *node, const char *name, uint64_t *out) {
    bool present = false;
    const std::string v = get_attribute(node, name, &present);
    // An absent attribute and one that is not a plain decimal number both give false, and out is
    // then unchanged.
    return present && parse_decimal(v, out);
}

// Merges the metadata the client gave at CreateObject into the rebuilt document.
bool merge_client_metadata(xmlNode *element, const pav_didl_object *stored, bool dtcp) {
    const pav_didl_object_property_array *props = stored->properties;
    const uint32_t n = props != nullptr ? props->count : 0;
    xmlNode *res = pav_xml_find_element(first_child_element(element), "res");
    // Two passes are needed. The first removes from the rebuilt document what the client supplied;
    // the second adds the client's values. In a single loop, the second value of a property that
    // may occur several times would remove the first one just added.
    for (uint32_t i = 0; i < n; ++i) {
        const pav_didl_object_property &p = props->properties[i];
        if (strcmp(p.name, "upnp:class") == 0) continue;
        if (strcmp(p.name, "res") == 0) {
            // For ordinary files the res made from the file itself is better than the client's
            // guess, so it stays. The attributes of the stored res are taken over only for
            // protected content, and without those in kSkipped.
            if (!dtcp || res == nullptr) continue;
            static const char *const kSkipped[] = {
                "protocolInfo",       "importUri",       "size",
                "dlna:cleartextSize", "dtcp:uploadInfo", "duration"};
            bool bitrate_copied = false;
            for (uint32_t k = 0; p.attributes != nullptr && k < p.attributes->count; ++k) {
                const pav_didl_object_attribute &a = p.attributes->attributes[k];
                if (a.name == nullptr || *a.name == '\0' || a.value == nullptr ||
                    *a.value == '\0') {
                    continue;
                }
                bool skip = false;
                for (const char *s : kSkipped) skip = skip || strcmp(a.name, s) == 0;
                if (strcmp(a.name, "bitrate") == 0) {
                    // A bitrate of "0" counts as not given, so it does not suppress the
                    // calculation below.
                    if (strcmp(a.value, "0") == 0) continue;
                    bitrate_copied = true;
                }
                if (!skip && !pav_xml_set_attribute(res, a.name, a.value)) return false;
            }
            uint32_t msec = 0;
            uint64_t clear = 0;
            const std::string duration = get_attribute(res, "duration");
            if (!bitrate_copied && pav_didl_duration_scan(duration.c_str(), &msec) > 0 &&
                msec > 0 && uint_attribute(res, "dlna:cleartextSize", &clear)) {
                // Cleartext bytes per second: 5000000 bytes over 10000 ms give 5000000 * 1000 /
                // 10000 = 500000. It is computed only when the client gave no bitrate and both a
                // duration above zero and a cleartext size are known.
                const uint64_t bitrate = clear * 1000 / msec;
                if (!pav_xml_set_attribute(res, "bitrate", std::to_string(bitrate).c_str())) {
                    return false;
                }
            }
            continue;
        }
        // A channel number of "0" from the client does not displace a real one found in the file:
        // that element is kept here.
        if (strcmp(p.name, "upnp:channelNr") == 0 && strcmp(p.value, "0") == 0) {
            xmlNode *current = pav_xml_find_element(first_child_element(element), p.name);
            if (current != nullptr && text_of(current) != "0" && !text_of(current).empty())
                continue;
        }
        while (pav_xml_remove_element(first_child_element(element), p.name)) {
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        const pav_didl_object_property &p = props->properties[i];
        const bool have = pav_xml_find_element(first_child_element(element), p.name) != nullptr;
        // After the first pass a property is still present only if it was kept on purpose or was
        // just added by this loop. Another value joins it only where DIDL-Lite allows several, and
        // a second res is not added.
        if (have && (strcmp(p.name, "res") == 0 || !pmsd_didl_is_multi_valued_property(p.name))) {
            continue;
        }
        if (add_property(element, &p) == nullptr) return false;
    }
    xmlNode *first = first_child_element(element);
    xmlNode *title = pav_xml_find_element(first, "dc:title");
    if (first == nullptr || title == nullptr) return false;
    // DIDL-Lite expects dc:title ahead of the other properties, but the second pass appends at the
    // end, so the title is moved to the front. If that fails, the unlinked node belongs to no tree
    // and must be freed here.
    if (title != first) {
        xmlUnlinkNode(title);
        if (xmlAddPrevSibling(first, title) == nullptr) {
            xmlFreeNode(title);
            return false;
        }
    }
    return true;
}

bool register_content(pmsd_cds_component_fs *component, connection *c,
                      pmsd_file_transporter_upload_event *event, std::string *final_path) {
    const pav_didl_object *object = event->object;
    // The transaction starts before the file is moved. If the database cannot be had, the
    // temporary file is still under the path the stored object names, and the cleanup finds it.
    if (!c->begin(PCDSRDB_WRITE)) return false;
    const char *temporary = attribute_of(object, "pemra:file");
    const pav_didl_object_property *title = property_of(object, "dc:title");
    const pav_didl_object_property *stored_res = property_of(object, "res");
    if (temporary == nullptr || title == nullptr || title->value == nullptr) return false;
    const bool side = property_attribute(stored_res, "dlna:ifoFileURI") != nullptr ||
                      property_attribute(stored_res, "dlna:importIfoFileURI") != nullptr;
    // From here on final_path is filled, and a false return makes the post-upload handler remove
    // the moved file as well as the temporary object.
    if (!move_to_final_name(temporary, title->value, side, final_path)) return false;
    const char *id = attribute_of(object, "id");
    const char *parent = attribute_of(object, "parentID");
    const char *pi = property_attribute(stored_res, "protocolInfo");
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    const bool parsed = pi != nullptr && pav_protocol_info_parse(&info, pi);
    const std::string mime = parsed ? pav_protocol_info_get_content_format(&info) : "";
    pav_protocol_info_free(&info);
    if (id == nullptr || parent == nullptr || !parsed) return false;
    document d;
    // The description comes either from the transporter, which needs only the final path added, or
    // from parsing the moved file and letting the populators fill a new item. That item gets the
    // stored id and parent, so the update below replaces the object created by CreateObject.
    if (event->didl != nullptr) {
        d.doc = pav_xml_parse_memory(event->didl, strlen(event->didl));
        xmlNode *element = object_element(d.doc);
        if (element == nullptr ||
            !pav_xml_set_attribute(element, "pemra:file", final_path->c_str())) {
            return false;
        }
    } else {
        pmedia_metadata *metadata = nullptr;
        if (!pmedia_parse_file(component->parser_factories, final_path->c_str(), mime.c_str(),
                               &metadata)) {
            return false;
        }
        d.doc = pmetadata_didl_create_item(id, parent, nullptr, metadata->mime_type);
        populate_walk walk{metadata, d.doc};
        if (d.doc != nullptr && component->populator_manager != nullptr) {
            pmetadata_populator_manager_for_each(component->populator_manager, populate_visitor,
                                                 &walk);
        }
        // Freed before the tests, so that the failing paths release it too. The walk's pointer to
        // it is not used after this line.
        metadata->free(metadata);
        if (d.doc == nullptr || walk.failed) return false;
    }
    xmlNode *element = object_element(d.doc);
    if (element == nullptr) return false;
    xmlNode *res = pav_xml_find_element(first_child_element(element), "res");
    if (pmedia_lpcm_is_mime_type_supported(mime.c_str()) && !apply_lpcm(res, mime, *final_path)) {
        return false;
    }
    const bool dtcp = major_of(mime) == "application" && subtype_of(mime) == "x-dtcp1";
    // Comes after parsing and after apply_lpcm, so that what the client entered, such as its
    // title, wins over what was found in the file.
    if (!merge_client_metadata(element, object, dtcp)) return false;
    // The finished item stays the client's: its dlnaManaged as created and the object-level
    // flag that lets the client (and nothing a crawl made) be changed from other hosts.
    const char *managed = attribute_of(object, "dlna:dlnaManaged");
    if ((managed != nullptr && !pav_xml_set_attribute(element, "dlna:dlnaManaged", managed)) ||
        !pav_xml_set_attribute(element, "pemra:persistAcrossCrawls", "1")) {
        return false;
    }
    buffer text;
    if (!dump(d.doc, &text.b) ||
        !pcdsrdb_update_object(component->database, c->c, static_cast<const char *>(text.b.data),
                               text.b.used) ||
        !c->commit()) {
        return false;
    }
    // The object is committed, so nothing after this line may return false: the handler would
    // answer by deleting the file of a registered object. A failed announcement is therefore only
    // logged.
    unlist_upload(component, id);
    objects committed;
    // The stored text is parsed again, so the categorizers and event->out get exactly what was
    // committed and not the description the upload started with.
    if (committed.parse(static_cast<const char *>(text.b.data), text.b.used) &&
        committed.count() == 1) {
        if (component->crawler != nullptr &&
            !pcrawler_fs_add_event(component->crawler, final_path->c_str(), committed.first(),
                                   PCRAWLER_FS_EVENT_ADDED)) {
            pu_log_wv(kTag, "cannot announce the uploaded object %s to the categorizers", id);
        }
        if (event->out != nullptr) pav_didl_object_copy(committed.first(), event->out);
    }
    return true;
}

// Arms the timer of an upload target as pmsd_cds_component_fs_set_upload_timer does, its
// entry counted for peer (NULL: for no peer).
bool arm_upload_timer(pmsd_cds_component_fs *component, const char *object_id,
                      const char *temporary_path, const char *side_path, const pu_ip *peer);

}  // namespace

// Appends a file name made from a title: "a/b.c" becomes "a_b_c". As dots are replaced too, a
// title cannot give ".." or a hidden name, nor bring its own suffix. After a false return the
// buffer may hold part of the name and must not be used.
pu_bool pmsd_cds_component_fs_append_file_name(pu_uchar_array *buffer, const char *text,
                                               size_t length, size_t limit) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t appended = 0;
    for (size_t at = 0; at < length;) {
        const size_t n = utf8_length(s + at, length - at);
        // A broken UTF-8 sequence refuses the whole title instead of being skipped.
        if (n == 0) return false;
        // limit counts bytes, and the cut falls between characters. With 245 bytes and three-byte
        // characters, 81 of them fit in 243 bytes; the next would end at 246.
        if (appended + n > limit) break;
        const unsigned char c = s[at];
        if (n == 1 && (c == '/' || c == '.' || c == '?' || c < 0x20 || c == 0x7f)) {
            if (!pu_uchar_array_cato(buffer, '_')) return false;
        } else if (!pu_array_catn(buffer, s + at, static_cast<uint32_t>(n))) {
            return false;
        }
        appended += n;
        at += n;
    }
    // An empty title, or a limit too small for the first character, gives no name at all, and that
    // is a failure.
    return appended > 0;
}

pu_bool pmsd_cds_component_fs_create_object(cds_component_handle *handle,
                                            pupnp_dvc_context *request, const char *container_id,
                                            const char *elements, pu_uchar_array *object_id,
                                            pu_uchar_array *result, const char **error_code,
                                            pu_array *scratch) {
    auto *component = static_cast<pmsd_cds_component_fs *>(handle->instance);
    if (scratch != nullptr) pu_array_truncate(scratch);
    *error_code = nullptr;
    if (component->crawler == nullptr || elements == nullptr)
        return fail(error_code, kActionFailed);
    const char *root = pcrawler_fs_get_root_container_id(component->crawler);
    if (strcmp(container_id, root) == 0) return fail(error_code, kRestrictedParentObject);
    const bool any = strcmp(container_id, PMSD_CDS_COMPONENT_FS_ANY_CONTAINER) == 0;
    pu_str_array sync_dirs;
    pu_str_array_init(&sync_dirs);
    struct dirs_guard {
        pu_str_array *a;
        ~dirs_guard() { pu_str_array_free(a); }
    } free_dirs{&sync_dirs};
    // The folders are asked for before the write transaction starts, so this handler does not keep
    // other writers waiting.
    if (any &&
        (component->sync_dir_list_handler == nullptr ||
         !component->sync_dir_list_handler(component, &sync_dirs, component->sync_dir_list_user))) {
        return fail(error_code, kActionFailed);
    }
    connection c(component->database);
    // Parent lookup, id and insert run in this one transaction, so they see the same state of the
    // database.
    if (!begin_write(component->database, &c)) return fail(error_code, kActionFailed);
    upload_plan plan;
    objects parsed;
    // Exactly one object is accepted, since one id is returned. This parsed form serves the
    // checks; the text is parsed again into an XML tree below, which can be edited.
    if (!parsed.parse(elements, strlen(elements)) || parsed.count() != 1) {
        return fail(error_code, kBadMetadata);
    }
    std::string parent_id = container_id;
    if (any && !resolve_any_container(component, &c, &sync_dirs, &parsed.a, PCDSRDB_WRITE,
                                      &parent_id, error_code)) {
        return fail(error_code, kCannotProcessTheRequest);
    }
    buffer parent_text;
    objects parent;
    if (!pmsd_cds_rdb_get_container(component->database, c.c, parent_id.c_str(), &parent_text.b,
                                    &parent.a, error_code)) {
        return fail(error_code, kNoSuchContainer);
    }
    const char *parent_file = attribute_of(parent.first(), "pemra:file");
    // The new file or folder goes inside the parent's folder on disk, so a container without one,
    // or whose folder is gone, cannot take it.
    if (parent_file == nullptr || !pu_file_is_dir(parent_file)) {
        return fail(error_code, kCannotProcessTheRequest);
    }
    const std::string parent_dir = with_slash(parent_file);
    if (!pmsd_didl_is_valid_new_object(parsed.first())) return fail(error_code, kBadMetadata);
    document d(parse_elements(elements));
    xmlNode *element = object_element(d.doc);
    if (element == nullptr) return fail(error_code, kBadMetadata);
    // Must run before create_object_element, which writes the server's own pemra attributes to the
    // same element; run later, it would remove the file path again.
    strip_internal(element);
    buffer new_id;
    if (!pmsd_cds_rdb_make_object_id(component->database, c.c,
                                     pcrawler_fs_get_object_id_prefix(component->crawler),
                                     &new_id.b)) {
        return fail(error_code, kActionFailed);
    }
    const std::string id = new_id.text();
    pu_log_dv(kTag, "object_id: %s", id.c_str());
    if (!validate_object(component, element, parent.first(), &plan)) {
        pu_log_wv(kTag, "cannot create the upload object %s: its DIDL-Lite is not accepted",
                  id.c_str());
        return fail(error_code, kBadMetadata);
    }
    pu_ip peer;
    remote_address(request, &peer);
    // Only items wait for a POST, so folders pass without the limit. The two counts are taken
    // under one lock and so describe the same list; they include waits that began after a side
    // file.
    if (plan.is_item) {
        uint32_t of_peer = 0, all = 0;
        {
            pu_mutex_guard guard(&component->lock);
            of_peer = pmsd_upload_wait_list_count_peer(&component->upload_timers, &peer);
            all = pu_array_count(&component->upload_timers);
        }
        if (of_peer >= PMSD_CDS_COMPONENT_FS_MAX_PENDING_UPLOADS_PER_PEER ||
            all >= PMSD_CDS_COMPONENT_FS_MAX_PENDING_UPLOADS) {
            char host[PU_IP_HOST_SIZE] = "";
            int family = 0;
            uint16_t port = 0;
            pu_ip_get(&peer, &family, host, &port);
            pu_log_wv(kTag,
                      "upload target %s refused: %u uploads of %s and %u in all wait for their "
                      "body",
                      id.c_str(), of_peer, host[0] != '\0' ? host : "an unknown peer", all);
            return fail(error_code, cds_component_error_code_busy());
        }
    }
    if (!create_object_element(component, element, container_id, parent_id, parent_dir, id, &plan,
                               error_code)) {
        pu_log_wv(kTag, "cannot build the upload object %s", id.c_str());
        // The plan holds whatever was made before the failure. If create_object_element set a
        // code, it stays.
        remove_created(plan);
        return fail(error_code, kActionFailed);
    }
    pu_ip local;
    const bool have_local = local_address(request, &local);
    if (!dump(d.doc, result) ||
        !pcdsrdb_create_object(component->database, c.c, static_cast<const char *>(result->data),
                               result->used)) {
        pu_log_ev(kTag, "cannot store the upload object %s", id.c_str());
        remove_created(plan);
        return fail(error_code, pmsd_cds_rdb_connection_error_to_upnp(component->database, c.c));
    }
    // The buffer first carried the text to store. It is emptied and filled with what a browse of
    // the new object gives, so the client gets the server's view, with addresses suited to the
    // interface its request came in on.
    pu_array_truncate(result);
    if (!pcdsrdb_browse_metadata(component->database, c.c, have_local ? &local : nullptr, nullptr,
                                 id.c_str(), "*", component->default_mask, result, nullptr) ||
        !c.commit()) {
        remove_created(plan);
        return fail(error_code, kActionFailed);
    }
    // The object is committed now, so a failure in this block cannot be rolled back. It is undone
    // by hand below: list entry, files and database object.
    if (plan.is_item) {
        bool listed = false;
        {
            pu_mutex_guard guard(&component->lock);
            listed = pu_param_set(&component->uploading_files, id.c_str(), plan.temporary.c_str());
            // The list is also saved; if that fails, the entry is taken back, so that the list in
            // memory and the saved one agree.
            if (listed && !save_uploading_files(component)) {
                pu_param_remove(&component->uploading_files, id.c_str());
                listed = false;
            }
        }
        const std::string side = plan.side_file ? plan.temporary + ".ifo" : std::string();
        // The object is listed before its timer is armed, because the timer's cleanup and the
        // pre-upload handler both work on a listed object.
        if (!listed || !arm_upload_timer(component, id.c_str(), plan.temporary.c_str(),
                                         plan.side_file ? side.c_str() : nullptr, &peer)) {
            unlist_upload(component, id.c_str());
            remove_created(plan);
            destroy_db_object(component->database, id.c_str());
            pu_array_truncate(result);
            return fail(error_code, kActionFailed);
        }
    }
    pu_array_truncate(object_id);
    return pu_uchar_array_cats0(object_id, id.c_str());
}

namespace {

bool arm_upload_timer(pmsd_cds_component_fs *component, const char *object_id,
                      const char *temporary_path, const char *side_path, const pu_ip *peer) {
    // The scheduler is reached through the device. Without a device, no timer can be set, and the
    // function fails; CreateObject then withdraws the target instead of leaving one that would
    // never expire.
    pupnp_taskmgr *taskmgr =
        component->device != nullptr ? pupnp_get_taskmgr(component->device) : nullptr;
    pupnp_schedtaskmgr *sched =
        taskmgr != nullptr ? pupnp_taskmgr_get_schedtaskmgr(taskmgr) : nullptr;
    if (sched == nullptr || object_id == nullptr || temporary_path == nullptr) return false;
    auto *timer = new (std::nothrow) upload_timer;
    if (timer == nullptr) return false;
    timer->component = component;
    timer->object_id = object_id;
    timer->temporary = temporary_path;
    if (side_path != nullptr) timer->side = side_path;
    pu_scheduled_task task;
    if (!pu_scheduled_task_init(&task, auto_destroy, timer, upload_timer_free)) {
        // Until the task is registered the timer belongs to this function, which has to delete it
        // on each failure. After registration the scheduler's release does that, and a delete here
        // would free it twice.
        delete timer;
        return false;
    }
    pu_scheduled_task_set_time(
        &task, pu_time_monotonic_sec(nullptr) + PMSD_CDS_COMPONENT_FS_UPLOAD_TIMEOUT_SEC);
    pmsd_upload_wait entry{0, sched, nullptr, {}};
    pu_ip_init(&entry.peer);
    if (peer != nullptr) pu_ip_copy(&entry.peer, peer);
    // The entry gets its own copy of the id. It is freed here if the entry is not listed;
    // afterwards it belongs to the list.
    if (!pu_str_clone(object_id, &entry.object_id)) {
        delete timer;
        return false;
    }
    // Registered outside the lock (the scheduler calls releases under its own lock, and they
    // take this one); the task is due far later than the entry is listed.
    uint32_t id = 0;
    if (!pupnp_schedtaskmgr_register_scheduled_task(sched, &task, &id)) {
        pu_alloc_free(entry.object_id);
        delete timer;
        return false;
    }
    entry.task_id = id;
    bool listed = false;
    {
        pu_mutex_guard guard(&component->lock);
        // Stored under the same lock as the list entry, because take_entry compares the two while
        // holding it.
        timer->task_id = id;
        listed = pu_array_catn(&component->upload_timers, &entry, 1);
    }
    if (!listed) {
        // The released task finds no entry and cleans nothing up.
        pu_alloc_free(entry.object_id);
        // Releasing the task runs upload_timer_free, which deletes the timer, so the timer must
        // not be touched afterwards. The target itself is left for the caller to remove.
        pupnp_schedtaskmgr_remove_scheduled_task(sched, id);
        return false;
    }
    return true;
}

}  // namespace

pu_bool pmsd_cds_component_fs_set_upload_timer(pmsd_cds_component_fs *component,
                                               const char *object_id, const char *temporary_path,
                                               const char *side_path) {
    // Without a peer the entry does not count toward one client's limit, but it does count toward
    // the overall one.
    return arm_upload_timer(component, object_id, temporary_path, side_path, nullptr);
}

extern "C" pu_bool pmsd_cds_component_fs_pre_upload_handler(
    pmsd_file_transporter_upload_event *event, void *user) {
    auto *component = static_cast<pmsd_cds_component_fs *>(user);
    const char *id = event != nullptr ? attribute_of(event->object, "id") : nullptr;
    if (component == nullptr || id == nullptr) return false;
    pupnp_schedtaskmgr *sched = nullptr;
    uintptr_t task_id = 0;
    {
        // One lock covers the test for a waiting target and the removal of its timer entry, so the
        // timer cannot take the entry between the two.
        pu_mutex_guard guard(&component->lock);
        if (!pu_param_contains_by_name(&component->uploading_files, id)) {
            pu_log_wv(kTag, "no upload is waiting for %s", id);
            return false;
        }
        const uint32_t i = pmsd_upload_wait_list_find(&component->upload_timers, id);
        // The search gives an index past the end when there is no entry for the id; sched then
        // stays null and nothing is cancelled.
        if (i < pu_array_count(&component->upload_timers)) {
            auto *w =
                static_cast<pmsd_upload_wait *>(pu_array_get_pos(&component->upload_timers, i));
            sched = w->manager;
            task_id = w->task_id;
            pmsd_upload_wait_list_remove(&component->upload_timers, i);
        }
    }
    // The scheduler and task id were copied under the lock, because the entry is gone by now and
    // the scheduler must be called with the lock released. If the task is already running, it
    // finds no entry and leaves the target alone.
    if (sched != nullptr) {
        pupnp_schedtaskmgr_remove_scheduled_task(sched, static_cast<uint32_t>(task_id));
    }
    return true;
}

extern "C" pu_bool pmsd_cds_component_fs_post_upload_handler(
    pmsd_file_transporter_upload_event *event, void *user) {
    auto *component = static_cast<pmsd_cds_component_fs *>(user);
    pu_log_dv(kTag, "+post_upload_handler");
    uint64_t start = 0;
    pu_time_monotonic_msec(&start);
    auto elapsed = [start]() {
        uint64_t now = 0;
        pu_time_monotonic_msec(&now);
        return static_cast<unsigned>(now - start);
    };
    if (component == nullptr || event == nullptr || event->object == nullptr) return false;
    connection c(component->database);
    if (c.c == nullptr) {
        pu_log_ev(kTag, "cannot finish an upload: no database connection [%umsec]", elapsed());
        return false;
    }
    bool ok = false;
    switch (event->result) {
        // The body did not arrive as a whole, so the target is withdrawn; ok then tells whether
        // that withdrawal worked.
        case PMSD_UPLOAD_RESULT_FAILED:
            ok = destroy_temporary_object(component, &c, event->object);
            break;
        case PMSD_UPLOAD_RESULT_SIDE_FILE:
            ok = register_side_file(component, &c, event->object);
            if (!ok) {
                // destroy_temporary_object begins its own transaction, so one left open by the
                // failed step has to end first. ok stays false even if the cleanup succeeds, since
                // the upload itself failed.
                c.rollback();
                destroy_temporary_object(component, &c, event->object);
            }
            break;
        case PMSD_UPLOAD_RESULT_CONTENT: {
            std::string final_path;
            ok = register_content(component, &c, event, &final_path);
            if (!ok) {
                c.rollback();
                // A filled path means the file had left its temporary name, where
                // destroy_temporary_object would look for it. Its side file may have moved along,
                // so both final names are removed. An empty path means nothing was moved.
                if (!final_path.empty()) {
                    pu_file_remove(final_path.c_str());
                    pu_file_remove((final_path + ".ifo").c_str());
                }
                destroy_temporary_object(component, &c, event->object);
            }
            break;
        }
        // An unknown result changes nothing and is reported as a failure, as ok is still false.
        default:
            break;
    }
    if (ok) {
        pu_log_dv(kTag, "-post_upload_handler [%umsec]", elapsed());
    } else {
        pu_log_ev(kTag, "cannot finish the upload of %s (result %d) [%umsec]",
                  attribute_of(event->object, "id") ? attribute_of(event->object, "id") : "(none)",
                  event->result, elapsed());
    }
    return ok;
}
