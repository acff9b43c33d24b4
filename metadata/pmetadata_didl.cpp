// DIDL-Lite skeletons, MIME type classes and change checks.
#include "metadata/pmetadata_didl.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "util/http/pu_mime.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"

namespace {

const char kTag[] = "pmetadata_didl";

// Looks at the array's failed flag as well as the result of the append, so an earlier failure on
// the same buffer also stops the chain.
bool cats(pu_uchar_array *b, const char *text) {
    return pu_uchar_array_cats(b, text) && !b->failed;
}

// "<name attr=... >" escaped text "</name>" CRLF, with one attribute.
bool element_with_attribute(pu_uchar_array *b, const char *name, const char *attribute,
                            const char *value, const char *text) {
    // The start tag is left open by the false argument, which is why the attribute can follow and
    // the ">" is added by hand. The text goes through the encoder, so it may hold markup
    // characters; the item skeleton passes null to get an empty res.
    return pu_xml_element_start(b, name, false) && pu_xml_attribute_cat(b, attribute, value) &&
           cats(b, ">") && pu_xml_encode_cat(b, text) && pu_xml_element_end(b, name);
}

bool fmt_time(char *buffer, size_t size, int32_t seconds) {
    // The longest value, -2147483648, has 11 characters and needs a twelfth byte for the NUL, so a
    // buffer of 11 bytes or fewer is refused. The callers pass 16.
    if (size <= 11) return false;
    buffer[pu_str_fmt_int32(buffer, seconds)] = '\0';
    return true;
}

bool scan_whole_int64(const char *text, int64_t *value) {
    // The scan returns how many characters it used, and only a scan of the full length counts.
    // "12a" uses 2 of 3 characters and is refused, so a damaged stored value is not taken for the
    // number 12.
    return text != nullptr && *text != '\0' && pu_str_scan_int64(text, value) == strlen(text);
}

bool scan_whole_uint64(const char *text, uint64_t *value) {
    return text != nullptr && *text != '\0' && pu_str_scan_uint64(text, value) == strlen(text);
}

// Any difference counts, not just a newer file: a stored "200" against a modification time of 100
// is a change too. A stored value that does not scan gives false.
bool timestamp_differs_from(const pu_file_status &status, const char *stored) {
    int64_t value = 0;
    return scan_whole_int64(stored, &value) && value != status.mtime;
}

// Same rule as for the timestamp, with an unsigned 64-bit scan, so sizes beyond 4 GiB compare
// correctly.
bool size_differs_from(const pu_file_status &status, const char *stored) {
    uint64_t value = 0;
    return scan_whole_uint64(stored, &value) && value != status.size;
}

bool timestamp_differs(const char *path, const char *stored) {
    int64_t value = 0;
    pu_file_status status;
    // The stored text is scanned before the file is looked up, so an object without a usable
    // timestamp costs no file access. The comparison itself is left to timestamp_differs_from,
    // which scans the text again; value only serves the early test here.
    return path != nullptr && scan_whole_int64(stored, &value) &&
           pu_file_get_status(path, &status) && timestamp_differs_from(status, stored);
}

bool size_differs(const char *path, const char *stored) {
    uint64_t value = 0;
    pu_file_status status;
    // Tests the path and the stored text first and asks for the file's status last, as
    // timestamp_differs does.
    return path != nullptr && scan_whole_uint64(stored, &value) &&
           pu_file_get_status(path, &status) && size_differs_from(status, stored);
}

xmlNode *first_element_child(xmlDoc *doc, const char *name) {
    // A null document or one without a root gives null, so a caller can pass the result of a
    // failed parse without a test of its own.
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    return root != nullptr ? pav_xml_find_element(root->children, name) : nullptr;
}

}  // namespace

const char *pmetadata_get_upnp_class_from_mime_type(const char *mime_type) {
    if (mime_type == nullptr) return pav_didl_class_name_object_item();
    if (pu_str_case_diff(mime_type, "audio/x-mpegurl") == 0) {
        return pav_didl_class_name_object_container_playlist_container();
    }
    if (pu_mime_type_major_equal(mime_type, "audio")) {
        return pav_didl_class_name_object_item_audio_item_music_track();
    }
    if (pu_mime_type_major_equal(mime_type, "video")) {
        return pav_didl_class_name_object_item_video_item();
    }
    if (pu_mime_type_major_equal(mime_type, "image")) {
        return pav_didl_class_name_object_item_image_item_photo();
    }
    if (pu_mime_type_major_equal(mime_type, "text")) {
        return pav_didl_class_name_object_item_text_item();
    }
    if (pu_str_case_diff(mime_type, "application/ogg") == 0) {
        return pav_didl_class_name_object_item_audio_item_music_track();
    }
    if (pu_str_case_diff(mime_type, "application/x-dtcp1") == 0) {
        return pav_didl_class_name_object_item_video_item();
    }
    return pav_didl_class_name_object_item();
}

const char *pmetadata_unknown_title(void) {
    return "Unknown";
}

// Builds the fixed skeleton as text and parses it, then sets the caller's values as attributes on
// the parsed item. The ids and the playlist are thus never pasted into markup. For video/mp4 the
// res gets the protocolInfo "*:*:video/mp4:*".
xmlDoc *pmetadata_didl_create_item(const char *id, const char *parent_id, const char *playlist,
                                   const char *mime_type) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    pu_uchar_array info;
    pu_uchar_array_init(&info);
    // One chain, so a failed append skips the rest and the parse below. info needs its closing NUL
    // because it is read as a C string, while text is handed over with its length.
    const bool written =
        cats(&info, "*:*:") &&
        cats(&info, mime_type != nullptr ? mime_type : "application/octet-stream") &&
        cats(&info, ":*") && pu_uchar_array_cat0(&info) && pav_didl_lite_start(&text) &&
        cats(&text, "<item>") &&
        element_with_attribute(&text, "res", "protocolInfo", pu_uchar_array_str(&info), nullptr) &&
        cats(&text, "</item>") && pav_didl_lite_end(&text);
    xmlDoc *doc =
        written ? pav_xml_parse_memory(static_cast<const char *>(text.data), text.used) : nullptr;
    pu_array_free(&info);
    pu_array_free(&text);
    // A failed write or parse leaves doc null, which gives a null item here and ends in the common
    // error branch.
    xmlNode *item = first_element_child(doc, "item");
    const bool ok =
        item != nullptr && pav_xml_set_attribute(item, "id", id) &&
        pav_xml_set_attribute(item, "parentID", parent_id) &&
        pav_xml_set_attribute(item, "pemra:timestamp", "0") &&
        pav_xml_set_attribute(item, "restricted", "1") &&
        (playlist == nullptr || pav_xml_set_attribute(item, "pemra:playlist", playlist));
    if (!ok) {
        pu_log_e(kTag, "cannot build a new item");
        // The document may exist although an attribute could not be set, so it has to be freed
        // before null is returned.
        if (doc != nullptr) xmlFreeDoc(doc);
        return nullptr;
    }
    return doc;
}

// Appends the container to out as one text, in order: first the attributes, then ">", then the
// child elements. Each append is guarded by ok, so nothing is added after a failure, but out keeps
// the part already written. A caller must use out only when the result is true.
pu_bool pmetadata_didl_make_container(pu_uchar_array *out, const char *id, const char *parent_id,
                                      pu_bool restricted, const char *dlna_managed,
                                      const char *title, const char *upnp_class,
                                      const char *file_path, const char *playlist,
                                      pu_bool persistence) {
    // A playlist makes the container restricted even when the caller passed restricted as false.
    // This also drops dlna:dlnaManaged and the create classes below.
    const bool is_restricted = restricted || playlist != nullptr;
    bool ok = pav_didl_lite_start(out) && pu_xml_element_start(out, "container", false) &&
              pu_xml_attribute_cat(out, "id", id) &&
              pu_xml_attribute_cat(out, "parentID", parent_id) &&
              pu_xml_attribute_cat(out, "searchable", "1");
    if (is_restricted) {
        ok = ok && pu_xml_attribute_cat(out, "restricted", "1");
    } else {
        ok = ok && pu_xml_attribute_cat(out, "restricted", "0");
        if (dlna_managed != nullptr)
            ok = ok && pu_xml_attribute_cat(out, "dlna:dlnaManaged", dlna_managed);
    }
    if (file_path != nullptr) {
        pu_uchar_buffer stored;
        // The path is converted to text that fits into XML before it is stored, so the attribute
        // need not be byte for byte the path of the file.
        ok = ok && pu_path_to_xml_text(file_path, stored.get()) &&
             pu_xml_attribute_cat(out, "pemra:file", stored.str());
        pu_file_status status;
        char stamp[16];
        // The timestamp is optional: a directory, a file without a status or a time that cannot be
        // formatted leaves the attribute out and does not make the call fail.
        if (pu_file_get_status(file_path, &status) && !status.is_dir &&
            fmt_time(stamp, sizeof stamp, status.mtime)) {
            ok = ok && pu_xml_attribute_cat(out, "pemra:timestamp", stamp);
        }
    }
    if (playlist != nullptr) ok = ok && pu_xml_attribute_cat(out, "pemra:playlist", playlist);
    if (persistence) ok = ok && pu_xml_attribute_cat(out, "pemra:persistence", "1");
    // A folder named in another encoding than UTF-8 still gives a readable, well-formed title.
    pu_uchar_buffer readable;
    // title is redirected to the converted copy, which is why readable is declared outside this
    // block: its buffer has to live until dc:title is written. A null title skips the conversion.
    if (title != nullptr) {
        ok = ok && pu_utf8_from_name(title, readable.get());
        title = readable.str();
    }
    // This closes the start tag, so a new attribute has to be added above this point.
    ok = ok && cats(out, ">") && pu_xml_element_cat(out, "dc:title", title) &&
         pu_xml_element_cat(out, "upnp:class", upnp_class);
    // The two create classes go only into a container that carries restricted "0", so the
    // attribute and the elements agree.
    if (!is_restricted) {
        ok =
            ok &&
            element_with_attribute(out, "upnp:createClass", "includeDerived", "1", "object.item") &&
            element_with_attribute(out, "upnp:createClass", "includeDerived", "1",
                                   "object.container");
    }
    return ok && pu_xml_element_end(out, "container") && pav_didl_lite_end(out) && !out->failed;
}

// Appends to out like the function above, with the same rule that out is usable only on a true
// result. It writes no restricted attribute, and the create classes come from the caller's list
// instead of a fixed pair.
pu_bool pmetadata_didl_make_container_with_create_classes(pu_uchar_array *out, const char *id,
                                                          const char *parent_id, const char *title,
                                                          const char *extra_element_name,
                                                          const char *extra_element_value,
                                                          const char *upnp_class,
                                                          const pu_str_array *create_classes) {
    bool ok = pav_didl_lite_start(out) && pu_xml_element_start(out, "container", false) &&
              pu_xml_attribute_cat(out, "id", id) &&
              pu_xml_attribute_cat(out, "parentID", parent_id) &&
              pu_xml_attribute_cat(out, "searchable", "1") && cats(out, ">") &&
              pu_xml_element_cat(out, "dc:title", title) &&
              pu_xml_element_cat(out, "upnp:class", upnp_class) &&
              pu_xml_element_cat(out, extra_element_name, extra_element_value);
    // A null list counts as empty, so the container then ends after the extra element.
    const uint32_t count = create_classes != nullptr ? pu_array_count(&create_classes->list) : 0;
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = element_with_attribute(out, "upnp:createClass", "includeDerived", "1",
                                    pu_str_array_get_pos(create_classes, i));
    }
    return ok && pu_xml_element_end(out, "container") && pav_didl_lite_end(out) && !out->failed;
}

pu_bool pmetadata_item_timestamp_changed(const char *path, xmlNode *element) {
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    // The attribute's text may lie in the value buffer, so the buffer is freed only after the
    // comparison.
    const bool changed =
        timestamp_differs(path, pav_xml_get_attribute_value2(element, "pemra:timestamp", &value));
    pu_array_free(&value);
    return changed;
}

pu_bool pmetadata_item_size_changed(const char *path, xmlNode *element) {
    if (element == nullptr) return false;
    // Only the first res is looked at. An item without one, or with a res lacking a size, is
    // reported as unchanged.
    xmlNode *res = pav_xml_find_element(element->children, "res");
    if (res == nullptr) return false;
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const bool changed = size_differs(path, pav_xml_get_attribute_value2(res, "size", &value));
    pu_array_free(&value);
    return changed;
}

pu_bool pmetadata_item_set_timestamp(xmlNode *element, const char *path) {
    pu_file_status status;
    char stamp[16];
    // The attribute is touched only after the status and the formatting succeed, so a failure
    // leaves the old timestamp in place.
    if (path == nullptr || !pu_file_get_status(path, &status) ||
        !fmt_time(stamp, sizeof stamp, status.mtime)) {
        return false;
    }
    return pav_xml_set_attribute(element, "pemra:timestamp", stamp);
}

pu_bool pmetadata_object_timestamp_changed(const char *path, const pav_didl_object *object) {
    if (object == nullptr) return false;
    return timestamp_differs(
        path, pav_didl_object_attribute_array_get_value(object->attributes,
                                                        pav_didl_attribute_name_pemra_timestamp()));
}

pu_bool pmetadata_object_size_changed(const char *path, const pav_didl_object *object) {
    if (object == nullptr) return false;
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(object->properties, pav_didl_element_name_res(), 0);
    if (res == nullptr) return false;
    return size_differs(path, pav_didl_object_attribute_array_get_value(
                                  res->attributes, pav_didl_attribute_name_size()));
}

// Works on a status the caller already has and so makes no file access of its own. The size is
// compared only when the timestamp shows no change: stored time 100 and size 2048 against a file
// with time 100 and size 4096 still gives true.
pu_bool pmetadata_object_timestamp_or_size_changed(const pav_didl_object *object,
                                                   const pu_file_status *status) {
    if (object == nullptr || status == nullptr) return false;
    if (timestamp_differs_from(
            *status, pav_didl_object_attribute_array_get_value(
                         object->attributes, pav_didl_attribute_name_pemra_timestamp()))) {
        return true;
    }
    const pav_didl_object_property *res =
        pav_didl_object_property_array_find(object->properties, pav_didl_element_name_res(), 0);
    return res != nullptr &&
           size_differs_from(*status, pav_didl_object_attribute_array_get_value(
                                          res->attributes, pav_didl_attribute_name_size()));
}
