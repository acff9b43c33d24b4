// The DTCP base populator.
#include "transport/dtcp/dtcp_base_populator.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "av/pmsd_didl_check.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "metadata/pmetadata_format_support.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "platform/drm/pdrm_media.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_result.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"

namespace {

// Describes a DTCP-protected recording by filling the item of a DIDL-Lite document in two passes.
// The first pass writes what the transport stream and the cipher file report: programme data,
// components and one res. The second merges the DIDL-Lite text stored in the container's parameter
// block over it, so it must come after the first: it looks for elements and a res that are already
// there. Post-populate hooks run last, while the source is still open. The populator is handed out
// as a pointer to its head, and its callbacks share only the hook list.
const char kTag[] = "dtcp_base_populator";
const char kId[] = "6a878c7a-2c63-4739-a62d-22ab9b950694";
// Components after the tenth are ignored, whatever their kind.
const uint32_t kMaxComponents = 10;
// Bound on the removals of one repeated element name while merging.
const int kMaxRemovals = 100;
// Ends with the third colon of a protocolInfo, so what is appended to it becomes the fourth field.
const char kContentFormat[] = "*:*:application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\":";
// These names already carry the "DTCP_" prefix, unlike the stream's profile, to which write_res
// adds it.
const char *const kProfiles[] = {
    "DTCP_MPEG_TS_JP_T",           "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T",
    "DTCP_AVC_TS_JP_AAC_T",        "DTCP_AVC_TS_MP_SD_HEAAC_L2_T",
    "DTCP_AVC_TS_MP_HD_AAC_LTP_T", "DTCP_AVC_TS_MP_SD_AAC_LTP_T",
};
// Stored elements that replace the stream's, all of them, when the stored object has one.
const char *const kReplacedLists[] = {"arib:longDescription", "upnp:longDescription", "upnp:genre",
                                      "arib:audioComponentType", "arib:videoComponentType"};
// Stored properties that are never copied: chapter and copy-count records of other recorders.
const char *const kSkippedProperties[] = {"av:chapterInfo", "av:COGCount", "shp:chapterList",
                                          "shp:ccnum", "regza:copycount"};
// Stored attributes that are never copied: sizes and counts this box measures itself, upload
// state and the server's own attributes.
const char *const kSkippedAttributes[] = {
    "pxn:ChapterList",    "pxn:CopyCount",      "pemra:persistAcrossCrawls",
    "importUri",          "updateCount",        "size",
    "dlna:cleartextSize", "dlna:estimatedSize", "dtcp:uploadInfo"};

// The cast needs head to sit at offset zero of dtcp_base_populator, since
// dtcp_base_populator_create hands out &p->head and destroy frees the pointer obtained here.
dtcp_base_populator *self(pmetadata_populator *p) {
    return reinterpret_cast<dtcp_base_populator *>(p);
}

// The qualified name of a node as its own document writes it ("prefix:local" or "local").
std::string qualified(const xmlNs *ns, const xmlChar *name) {
    std::string out;
    if (ns != nullptr && ns->prefix != nullptr) {
        out = reinterpret_cast<const char *>(ns->prefix);
        out += ':';
    }
    out += reinterpret_cast<const char *>(name);
    return out;
}

// Prefers the name the DIDL table gives the node and falls back to the name as written. The merge
// compares these results with literals such as "upnp:genre", so both documents must be read
// through this function.
std::string element_name(const xmlNode *node) {
    const char *interned = pav_xml_get_didl_element_name(node);
    return interned != nullptr ? interned : qualified(node->ns, node->name);
}

std::string attribute_name(const xmlAttr *attr) {
    const char *interned = pav_xml_get_didl_attribute_name(attr);
    return interned != nullptr ? interned : qualified(attr->ns, attr->name);
}

// Copies the text and frees the libxml2 buffer, so callers own nothing. A node without content
// gives "", the same as an empty one.
std::string text_of(const xmlNode *node) {
    xmlChar *t = xmlNodeGetContent(node);
    std::string out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return out;
}

std::string attribute_text(const xmlAttr *attr) {
    // The 1 makes libxml2 replace entity references with their text. An attribute with no value
    // has no children and gives "".
    xmlChar *t = xmlNodeListGetString(attr->doc, attr->children, 1);
    std::string out = t != nullptr ? reinterpret_cast<const char *>(t) : "";
    xmlFree(t);
    return out;
}

// The server's own namespace, under whatever prefix the stored block gave it.
bool is_own_namespace(const std::string &name, const xmlNs *ns) {
    // Catches the prefix even when the document binds it to some other namespace.
    if (name.compare(0, 6, "pemra:") == 0) return true;
    // Catches the reverse case, where a stored block binds the server's namespace to another
    // prefix, for instance "x:path".
    return ns != nullptr && ns->href != nullptr &&
           strcmp(reinterpret_cast<const char *>(ns->href),
                  pav_urn_harlok_metadata1_pemra_didl_lite()) == 0;
}

bool is_skipped_attribute(const xmlAttr *attr) {
    const std::string name = attribute_name(attr);
    // This test covers the whole namespace, so a new attribute of the server needs no entry in the
    // table.
    if (is_own_namespace(name, attr->ns)) return true;
    for (const char *s : kSkippedAttributes) {
        if (name == s) return true;
    }
    return false;
}

bool is_element(const xmlNode *n) {
    return n != nullptr && n->type == XML_ELEMENT_NODE;
}

// Parameters of a protocolInfo's fourth field, in order.
struct param {
    std::string name, value;
};

// Splits at ";" and then at the first "=" of each part: "A=1;B;C=x=y" gives {A, "1"}, {B, ""} and
// {C, "x=y"}. Empty parts, such as the one after a closing ";", are dropped.
std::vector<param> split_params(const std::string &field) {
    std::vector<param> out;
    size_t start = 0;
    while (start <= field.size()) {
        size_t end = field.find(';', start);
        if (end == std::string::npos) end = field.size();
        std::string part = field.substr(start, end - start);
        if (!part.empty()) {
            size_t eq = part.find('=');
            out.push_back(eq == std::string::npos ? param{part, ""}
                                                  : param{part.substr(0, eq), part.substr(eq + 1)});
        }
        // At the last part end equals the size, so start becomes size + 1 and the loop ends; an
        // empty field also ends after one pass.
        start = end + 1;
    }
    return out;
}

// The first match wins. The pointer refers into list and is good only while that vector lives
// unchanged.
const param *find_param(const std::vector<param> &list, const char *name) {
    for (const param &p : list) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

// Splits at the first three colons; false when there are fewer.
bool split_fields(const std::string &value, std::string *head, std::string *fourth) {
    // The head keeps its third colon, so head + fourth restores the value:
    // "*:*:video/mpeg:DLNA.ORG_CI=0" splits into "*:*:video/mpeg:" and "DLNA.ORG_CI=0". Later
    // colons stay in the fourth field. On failure the outputs are not touched.
    size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        pos = value.find(':', pos);
        if (pos == std::string::npos) return false;
        ++pos;
    }
    *head = value.substr(0, pos);
    *fourth = value.substr(pos);
    return true;
}

// A presence bit tells a measured value from a field that was merely left at its initial value, so
// the writers test it before they emit an element or attribute.
bool has(const pmedia_mpeg_ts_info *ts, uint32_t bit) {
    return pmedia_mpeg_bit_is_set(ts->presence, bit);
}

bool append_list(xmlNode *item, const char *name, const pu_str_array *list, bool skip_empty) {
    const uint32_t count = pu_array_count(&list->list);
    for (uint32_t i = 0; i < count; ++i) {
        const char *text = pu_str_array_get_pos(list, i);
        // Null entries are passed over in either mode; skip_empty decides only about "".
        if (text == nullptr || (skip_empty && *text == '\0')) continue;
        if (!pmetadata_set_text_element(item, name, text, true)) return false;
    }
    return true;
}

bool write_programme(xmlNode *item, const pmedia_mpeg_ts_info *ts, pmedia_source *source) {
    if (has(ts, PMEDIA_MPEG_BIT_OBJECT_TYPE) &&
        !pmetadata_set_text_element(item, "arib:objectType", ts->object_type, false)) {
        return false;
    }
    const char *title = nullptr;
    // A title that is present but not legal in XML is treated like a missing one, and the source
    // is asked instead. With neither, no dc:title is written and the step still succeeds, leaving
    // the title to the stored block.
    if (has(ts, PMEDIA_MPEG_BIT_TITLE) && pu_xml_is_legal_value(ts->title)) {
        title = ts->title;
    } else if (pmetadata_is_ts_source(source)) {
        auto *ts_source = reinterpret_cast<pmedia_mpeg_ts_source *>(source);
        const char *text = nullptr;
        if (ts_source->get_title(ts_source, &text) && text != nullptr && *text != '\0') {
            title = text;
        }
    }
    if (title != nullptr && !pmetadata_set_text_element(item, "dc:title", title, false)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_GENRES) && !append_list(item, "upnp:genre", &ts->genres, false)) {
        return false;
    }
    // The item gets a channel name in any case. "Unknown" is a placeholder that differs from a
    // real stored name, so merge_object does not take the two for duplicates.
    const char *channel = has(ts, PMEDIA_MPEG_BIT_CHANNEL_NAME) ? ts->channel_name : "Unknown";
    if (!pmetadata_set_text_element(item, "upnp:channelName", channel, false)) return false;
    if (has(ts, PMEDIA_MPEG_BIT_CHANNEL_NUMBER) &&
        !pmetadata_set_uint_element(item, "upnp:channelNr", ts->channel_number)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_DESCRIPTION) &&
        !pmetadata_set_text_element(item, "dc:description", ts->description, false)) {
        return false;
    }
    return !has(ts, PMEDIA_MPEG_BIT_LONG_DESCRIPTION) ||
           append_list(item, "arib:longDescription", &ts->long_description, true);
}

bool append_types(xmlNode *item, const char *name, const std::vector<uint8_t> &types) {
    for (uint8_t t : types) {
        // Three digits and the terminator: the largest uint8_t, 255, just fits.
        char text[4];
        snprintf(text, sizeof text, "%u", static_cast<unsigned>(t));
        if (pav_xml_add_element(item, name, text) == nullptr) return false;
    }
    return true;
}

// Collects distinct component types per kind before writing, keeping stream order except that a
// main audio component goes to the front. Audio types 3, 1 (main), 3 give 1, 3. The presence bits
// are checked only at the end, so a collected list is dropped when its bit is clear.
bool write_components(xmlNode *item, const pmedia_mpeg_ts_info *ts) {
    std::vector<uint8_t> video;
    std::vector<uint8_t> audio;
    const uint32_t count = pu_array_count(&ts->components);
    for (uint32_t i = 0; i < count && i < kMaxComponents; ++i) {
        const auto *c =
            static_cast<const pmedia_mpeg_component *>(pu_array_get_pos(&ts->components, i));
        std::vector<uint8_t> *list = c->kind == PMEDIA_MPEG_COMPONENT_VIDEO   ? &video
                                     : c->kind == PMEDIA_MPEG_COMPONENT_AUDIO ? &audio
                                                                              : nullptr;
        // Kinds other than video and audio are left out, but they still use up a place in the
        // kMaxComponents limit.
        if (list == nullptr) continue;
        bool present = false;
        for (uint8_t t : *list) present = present || t == c->component_type;
        if (present) continue;
        if (list == &audio && c->main_component_flag != 0) {
            list->insert(list->begin(), c->component_type);
        } else {
            list->push_back(c->component_type);
        }
    }
    if (has(ts, PMEDIA_MPEG_BIT_AUDIO_COMPONENTS) &&
        !append_types(item, "arib:audioComponentType", audio)) {
        return false;
    }
    return !has(ts, PMEDIA_MPEG_BIT_VIDEO_COMPONENTS) ||
           append_types(item, "arib:videoComponentType", video);
}

// Returns "" when the stream has no profile, which makes write_res leave out DLNA.ORG_PN.
std::string profile_name(const pmedia_mpeg_ts_info *ts) {
    if (!has(ts, PMEDIA_MPEG_BIT_DLNA_PROFILE)) return "";
    const char *data = static_cast<const char *>(ts->dlna_profile.data);
    std::string name(data != nullptr ? data : "", ts->dlna_profile.used);
    // The array may count its terminator in used. Cutting at the first NUL keeps it out of the
    // name, where it would end the protocolInfo early once c_str() is taken.
    name.resize(strnlen(name.c_str(), name.size()));
    return name;
}

// Writes the measured res that merge_res later refines. A cipher file status that cannot be read
// fails the whole populate, as the clear size comes from it.
bool write_res(xmlNode *item, const pmedia_mpeg_ts_info *ts, const char *path) {
    xmlNode *res = pmetadata_set_first_res(item);
    if (res == nullptr) return false;
    cipher_file_status status = {};
    if (!dtcp_lib_succeeded(
            cipher_file_get_status(path, &status, cipher_file_context_global_get_instance()))) {
        pu_log_ev(kTag, "cannot read the cipher file status of %s", path);
        return false;
    }
    std::string protocol = kContentFormat;
    const std::string profile = profile_name(ts);
    // A stream profile of "MPEG_TS_JP_T" gives "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0". The
    // name comes first because the combining step recognises a profiled res by how its fourth
    // field begins.
    if (!profile.empty()) protocol += "DLNA.ORG_PN=DTCP_" + profile + ";";
    protocol += "DLNA.ORG_CI=0";
    if (!pav_xml_set_attribute(res, "protocolInfo", protocol.c_str())) return false;
    if (has(ts, PMEDIA_MPEG_BIT_BITRATE) &&
        !pmetadata_set_uint_attribute(res, "bitrate", ts->bitrate / 8)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_DURATION) &&
        !pmetadata_set_duration_attribute(res, ts->duration_ms)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_RESOLUTION) &&
        !pmetadata_set_resolution_attribute(res, ts->width, ts->height)) {
        return false;
    }
    // A length of zero is treated as unknown and leaves the attribute out; merge_res then cannot
    // derive a bitrate.
    if (status.content_length != 0 &&
        !pmetadata_set_uint_attribute(res, "dlna:cleartextSize", status.content_length)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_FRAME_RATE) && ts->frame_rate != 0 &&
        !pmetadata_set_uint_attribute(res, "pemra:frameRate", ts->frame_rate)) {
        return false;
    }
    if (has(ts, PMEDIA_MPEG_BIT_INTERLACED)) {
        const char *scan = ts->interlaced != 0 ? "interlace" : "progressive";
        if (!pav_xml_set_attribute(res, "pemra:scanMethod", scan) ||
            !pav_xml_set_attribute(res, "dlpa:scanMethod", scan)) {
            return false;
        }
    }
    return !has(ts, PMEDIA_MPEG_BIT_STREAM_TYPES) ||
           pmetadata_set_uint_attribute(res, "pemra:audioStreamType", ts->audio_stream_type);
}

// The item's elements with that name.
std::vector<xmlNode *> children_named(xmlNode *item, const std::string &name) {
    // Returns a snapshot of the direct children, so a caller can remove nodes from it without
    // upsetting a walk of the sibling list. Pointers to removed nodes must not be used again.
    std::vector<xmlNode *> out;
    for (xmlNode *n = item->children; n != nullptr; n = n->next) {
        if (is_element(n) && element_name(n) == name) out.push_back(n);
    }
    return out;
}

void remove_node(xmlNode *n) {
    // Freeing alone would leave the siblings and the parent pointing at the released node.
    xmlUnlinkNode(n);
    xmlFreeNode(n);
}

uint32_t duration_of(xmlNode *res) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *text = pav_xml_get_attribute_value2(res, "duration", &buffer);
    uint32_t ms = 0;
    // A missing duration, one that does not scan and a real zero all give 0, which merge_res reads
    // as "unknown".
    if (text != nullptr && pav_didl_duration_scan(text, &ms) == 0) ms = 0;
    pu_array_free(&buffer);
    return ms;
}

uint64_t cleartext_size_of(xmlNode *res) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    const char *text = pav_xml_get_attribute_value2(res, "dlna:cleartextSize", &buffer);
    uint64_t size = 0;
    if (text != nullptr) {
        char *end = nullptr;
        unsigned long long v = strtoull(text, &end, 10);
        // The whole text must be a number: "123abc" and "" both give 0, the same as a missing
        // attribute.
        if (end != text && *end == '\0') size = v;
    }
    pu_array_free(&buffer);
    return size;
}

// Lays the stored res attributes over the measured ones. Empty and skipped ones are passed over,
// and an attribute that cannot be set is logged without failing the merge. The loop walks the
// stored element while it changes the item's, so the list being walked stays intact.
bool merge_res(xmlNode *item_res, xmlNode *stored_res, uint8_t video_stream_type) {
    bool bitrate_taken = false;
    for (xmlAttr *a = stored_res->properties; a != nullptr; a = a->next) {
        const std::string name = attribute_name(a);
        const std::string value = attribute_text(a);
        if (name.empty() || value.empty() || is_skipped_attribute(a)) continue;
        std::string set = value;
        if (name == "protocolInfo") {
            pu_uchar_array buffer;
            pu_uchar_array_init(&buffer);
            const char *mine = pav_xml_get_attribute_value2(item_res, "protocolInfo", &buffer);
            // The protocolInfo is combined, not overwritten, since the stored one may name a
            // profile that the stream did not reveal. The buffer is freed only after the call
            // because mine may point into it.
            set = dtcp_base_populator_combine_protocol_info(mine != nullptr ? mine : "", value,
                                                            video_stream_type);
            pu_array_free(&buffer);
        } else if (name == "duration") {
            uint32_t ms = 0;
            // An unreadable or zero stored duration must not displace the measured one, which the
            // bitrate calculation below also depends on.
            if (pav_didl_duration_scan(value.c_str(), &ms) == 0 || ms == 0) continue;
        } else if (name == "bitrate") {
            if (strtoull(value.c_str(), nullptr, 10) == 0) continue;
            bitrate_taken = true;
        }
        if (!pav_xml_set_attribute(item_res, name.c_str(), set.c_str())) {
            pu_log_wv(kTag, "stored res attribute %s is not copied", name.c_str());
        }
    }
    const uint32_t ms = duration_of(item_res);
    // Without a usable stored bitrate the average is computed and replaces the stream's own
    // figure. 6000000000 bytes over 3600000 ms give 6000000000 * 1000 / 3600000 = 1666666 bytes
    // per second. The size is the one write_res measured, as stored sizes are skipped.
    if (!bitrate_taken && ms != 0) {
        const uint64_t size = cleartext_size_of(item_res);
        if (size != 0 && !pmetadata_set_uint_attribute(item_res, "bitrate", size * 1000 / ms)) {
            return false;
        }
    }
    pav_xml_remove_attribute(item_res, "size");
    return true;
}

// Removes the skipped attributes of the element and of every element inside it, and the
// elements of the server's own namespace inside it.
void strip(xmlNode *element) {
    for (xmlAttr *a = element->properties; a != nullptr;) {
        // The successor is taken first because xmlRemoveProp frees the attribute; the child loop
        // below does the same for its nodes.
        xmlAttr *next = a->next;
        if (is_skipped_attribute(a)) xmlRemoveProp(a);
        a = next;
    }
    for (xmlNode *c = element->children; c != nullptr;) {
        xmlNode *next = c->next;
        if (is_element(c)) {
            if (is_own_namespace(element_name(c), c->ns)) {
                xmlUnlinkNode(c);
                xmlFreeNode(c);
            } else {
                strip(c);
            }
        }
        c = next;
    }
}

// Adds a deep copy, so the stored document can be freed afterwards. Stripping comes before the
// copy joins the item, and until xmlAddChild succeeds the copy belongs to this function, which
// frees it on failure.
bool copy_property(xmlNode *item, xmlNode *stored) {
    xmlNode *copy = xmlDocCopyNode(stored, item->doc, 1);
    if (copy == nullptr) return false;
    strip(copy);
    if (xmlAddChild(item, copy) == nullptr) {
        xmlFreeNode(copy);
        return false;
    }
    // Makes sure the namespaces used by the copy are declared within the item's document, so that
    // its prefixes still resolve there.
    xmlReconciliateNs(item->doc, copy);
    return true;
}

// Applies the stored object's properties one by one. The item's elements are looked up afresh for
// each, so earlier copies count: if a single-valued property is stored as "A" and then "B", "B"
// remains.
bool merge_object(xmlNode *item, xmlNode *stored, uint8_t video_stream_type) {
    for (const char *name : kReplacedLists) {
        // A list that the stored object lacks keeps the stream's values. Clearing happens before
        // the copying loop, because doing it there would also delete stored values just copied.
        if (children_named(stored, name).empty()) continue;
        std::vector<xmlNode *> mine = children_named(item, name);
        for (size_t i = 0; i < mine.size() && i < static_cast<size_t>(kMaxRemovals); ++i) {
            remove_node(mine[i]);
        }
    }
    bool res_seen = false;
    for (xmlNode *p = stored->children; p != nullptr; p = p->next) {
        if (!is_element(p)) continue;
        const std::string name = element_name(p);
        // The item keeps its own class and update id.
        if (name == "upnp:class" || name == "upnp:objectUpdateID") continue;
        // The server's own properties (the file path above all) are never taken from a
        // container's block.
        if (is_own_namespace(name, p->ns)) continue;
        if (name == "res") {
            // Only the first stored res is merged, into the item's first res. write_res must have
            // created that one, or the merge fails.
            if (res_seen) continue;
            res_seen = true;
            std::vector<xmlNode *> mine = children_named(item, "res");
            if (mine.empty() || !merge_res(mine[0], p, video_stream_type)) return false;
            continue;
        }
        const std::string text = text_of(p);
        std::vector<xmlNode *> mine = children_named(item, name);
        bool same = false;
        for (xmlNode *m : mine) same = same || text_of(m) == text;
        // An equal text is already there, so a stored list of "A", "A", "B" adds "A" once. Only
        // text is compared; differing attributes do not make it a new value.
        if (same) continue;
        // A stored channel number of 0 does not displace a real one: with 101 in the item, "0" is
        // ignored, while "102" goes on to the replacement below.
        if (name == "upnp:channelNr" && text == "0" && !mine.empty() && text_of(mine[0]) != "0") {
            continue;
        }
        bool skipped = false;
        for (const char *s : kSkippedProperties) skipped = skipped || name == s;
        if (skipped) continue;
        // Single-valued properties replace the item's element; multi-valued ones are added beside
        // it. The removal comes after the skip test, so a skipped property never costs the item
        // its own value.
        if (!pmsd_didl_is_multi_valued_property(name.c_str()) && !mine.empty()) {
            remove_node(mine[0]);
        }
        if (!copy_property(item, p)) return false;
    }
    return true;
}

// Steps of the stored block: true without a block or with an empty one.
bool merge_stored(xmlNode *item, const char *path, uint8_t video_stream_type) {
    // A block that cannot be read is only logged, and the item keeps what the stream gave. A block
    // that has text but does not parse or merge fails the populate.
    pu_param params;
    pu_str_array_init(&params);
    const char *didl = nullptr;
    if (dmspu_cipher_file_read_params(path, &params, cipher_file_context_global_get_instance())) {
        didl = pu_param_get_value_by_name(&params, dmspu_cipher_file_param_name_didl_lite());
    }
    bool ok = true;
    if (didl == nullptr) {
        pu_log_w(kTag, "Cannot to read didl.");
    } else if (*didl != '\0') {
        xmlDoc *stored = pav_xml_parse_memory(didl, strlen(didl));
        xmlNode *root = stored != nullptr ? xmlDocGetRootElement(stored) : nullptr;
        xmlNode *object = nullptr;
        int count = 0;
        for (xmlNode *n = root != nullptr ? root->children : nullptr; n != nullptr; n = n->next) {
            if (is_element(n) && (pav_xml_element_name_equal(n, "item") ||
                                  pav_xml_element_name_equal(n, "container"))) {
                object = n;
                ++count;
            }
        }
        // Exactly one item or container is accepted. A text that does not parse leaves count at 0
        // and fails here as well.
        ok = count == 1 && merge_object(item, object, video_stream_type);
        if (!ok) pu_log_e(kTag, "Failed to merge didl xml.");
        if (stored != nullptr) xmlFreeDoc(stored);
    }
    pu_str_array_free(&params);
    return ok;
}

// Runs both passes on the document's item. Each step runs only if those before it succeeded, but
// the item is not rolled back on failure and may be left partly filled.
bool describe(pmedia_metadata *metadata, xmlDoc *doc, const char *path, pmedia_source *source) {
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr || metadata->type_id == nullptr) return false;
    pmedia_mpeg_ts_info *ts = nullptr;
    pmedia_mpeg_ts_info *empty = nullptr;
    if (strcmp(metadata->type_id, pmedia_mpeg_metadata_get_type_id()) == 0) {
        pmedia_mpeg_info *info = nullptr;
        if (pmedia_mpeg_metadata_get_info(metadata, &info) && info != nullptr) ts = info->ts_info;
    }
    if (ts == nullptr && strcmp(metadata->type_id, pdrm_media_metadata_get_type_id()) == 0) {
        // DRM metadata carries no stream information, so a newly created record stands in and the
        // same writers can be used. It is kept in empty because ts otherwise belongs to the
        // metadata and must not be freed here.
        empty = pmedia_mpeg_ts_info_create();
        ts = empty;
    }
    if (ts == nullptr) {
        pu_log_e(kTag, "the metadata holds no transport-stream information");
        return false;
    }
    bool ok = true;
    cipher_file_cci_status cci = {};
    if (!dtcp_lib_succeeded(cipher_file_get_cci_status_no_check(
            path, &cci, cipher_file_context_global_get_instance()))) {
        pu_log_ev(kTag, "cannot read the copy control of %s", path);
        ok = false;
    }
    ok = ok && write_programme(item, ts, source);
    if (ok && cci.cci == PDRM_CCI_NO_MORE_COPIES) {
        // A recording that allows no more copies shows how many moves are left: movable 9 gives 9,
        // and 0 is shown as 1. The stored block cannot change this, since merge_object skips the
        // server's own properties.
        ok =
            pmetadata_set_uint_element(item, "pemra:copyCount", cci.movable != 0 ? cci.movable : 1);
    }
    ok = ok && write_components(item, ts) && write_res(item, ts, path) &&
         merge_stored(item, path, ts->video_stream_type);
    pmedia_mpeg_ts_info_free(empty);
    return ok;
}

// Opens the source, describes the item and then runs the hooks; a failing hook run fails the
// populate. Once the open has succeeded, success and failure both pass through the single close at
// the end.
pu_bool populate(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc) {
    pmedia_source *source = metadata != nullptr ? metadata->source : nullptr;
    if (source == nullptr || !source->open(source)) {
        pu_log_e(kTag, "cannot open the source");
        return false;
    }
    // Only a file source has a path, and the cipher file calls need one. The type id is compared
    // by pointer, so it must be the very string that the file source type returns.
    const char *path = source->type_id == pmedia_file_source_get_type_id()
                           ? pmedia_file_source_get_path(source)
                           : nullptr;
    bool ok = path != nullptr && describe(metadata, doc, path, source);
    if (ok) {
        dtcp_base_populator *p = self(populator);
        ok = p->post_populate_hooks->invoke(p->post_populate_hooks, populator, metadata, doc,
                                            nullptr);
    }
    source->close(source);
    return ok;
}

pu_bool is_mime_type_supported(pmetadata_populator *, const char *mime_type) {
    return mime_type != nullptr && media_dtcp_is_mime_type_supported(mime_type) != 0;
}

// The type id test precedes the existence check, so only file sources reach it.
pu_bool is_target(pmetadata_populator *p, pmedia_source *source, const char *mime_type, xmlDoc *) {
    return is_mime_type_supported(p, mime_type) && source != nullptr &&
           source->type_id == pmedia_file_source_get_type_id() &&
           pmetadata_is_existing_file_source(source);
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *,
                     int32_t existing) {
    // An item that already exists is not populated again; only a new one is.
    return existing == 0 ? pmetadata_check_update_update : pmetadata_check_update_none;
}

// Also used by dtcp_base_populator_create on a half-built object, hence the test for a missing
// hook list.
void destroy(pmetadata_populator *populator) {
    dtcp_base_populator *p = self(populator);
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

pu_bool add_hook(pmetadata_populator *populator, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    // Only the post-populate type is accepted; for another type the list is left alone and false
    // is returned. remove_hook follows the same rule.
    return pmetadata_is_post_populate(hook_type) && list->add(list, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = self(populator)->post_populate_hooks;
    return pmetadata_is_post_populate(hook_type) && list->remove(list, hook, user);
}

// Gives one entry per profile and a last one without a profile, for content that matches none:
// "...:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0" down to "...:DLNA.ORG_CI=0". If an append
// fails, the entries already added stay in list.
pu_bool get_protocol_info_list(pmetadata_populator *, const char *, pu_str_array *list) {
    for (const char *profile : kProfiles) {
        const std::string entry =
            std::string(kContentFormat) + "DLNA.ORG_PN=" + profile + ";DLNA.ORG_CI=0";
        if (!pu_str_array_cato(list, entry.c_str())) return false;
    }
    return pu_str_array_cato(list, (std::string(kContentFormat) + "DLNA.ORG_CI=0").c_str());
}

pu_bool get_upload_profile_list(pmetadata_populator *, const char *, pu_str_array *list) {
    for (const char *profile : kProfiles) {
        if (!pu_str_array_cato(list, profile)) return false;
    }
    return true;
}

// This populator has no parameters, so setting one is refused; get_parameter likewise refuses and
// leaves its output untouched.
pu_bool set_parameter(pmetadata_populator *, const char *, const void *) {
    return false;
}

pu_bool get_parameter(pmetadata_populator *, const char *, const void **) {
    return false;
}

}  // namespace

std::string dtcp_base_populator_combine_protocol_info(const std::string &item,
                                                      const std::string &stored,
                                                      uint8_t video_stream_type) {
    std::string head;
    std::string mine;
    if (!split_fields(item, &head, &mine)) {
        head = item;
        mine.clear();
    }
    std::string stored_head;
    std::string theirs;
    // A stored value with fewer than three colons counts as having no parameters; its first three
    // fields are not used in any case.
    if (!split_fields(stored, &stored_head, &theirs)) theirs.clear();
    const std::vector<param> s = split_params(theirs);
    std::string out = head;
    auto append_named = [&](const char *name) {
        const param *p = find_param(s, name);
        if (p != nullptr) out += std::string(";") + name + "=" + p->value;
    };
    // The stream's own profile wins over a stored one, and only ARIB.OR.JP_PN is carried over:
    // "DLNA.ORG_PN=P;DLNA.ORG_CI=0" becomes "DLNA.ORG_PN=P;DLNA.ORG_CI=0;ARIB.OR.JP_PN=V".
    if (mine.compare(0, 12, "DLNA.ORG_PN=") == 0) {
        out += mine;
        append_named("ARIB.OR.JP_PN");
        return out;
    }
    pu_log_w(kTag, "This content is not conformed the DLNA profiles.");
    const param *dtv = find_param(s, "DTV_MVP_PN");
    const param *sony = find_param(s, "SONY.COM_PN");
    // The order of this chain matters. Each of the first four branches leaves DLNA.ORG_PN out, so
    // a stored maker-specific profile keeps a stored DLNA.ORG_PN from being copied.
    if (dtv != nullptr && dtv->value == "DTCP_AVC_TS_DTV_SD_AAC_T") {
        pu_log_d(kTag,
                 "DTV_MVP_PN=DTCP_AVC_TS_DTV_SD_AAC_T is detected; pn-param isn't registered to "
                 "the contents.");
    } else if (sony != nullptr && sony->value == "DTCP_AVC_TS_SD_30_JP_AAC_T") {
        pu_log_d(kTag,
                 "SONY.COM_PN=DTCP_AVC_TS_SD_30_JP_AAC_T is detected; pn-param isn't registered "
                 "to the contents.");
    } else if (find_param(s, "PEMRA.NET_PN") != nullptr) {
        pu_log_d(kTag, "PEMRA.NET_PN= is detected; pn-param isn't registered to the contents.");
    } else if (find_param(s, "DLPA.JP_PN") != nullptr) {
        pu_log_d(kTag, "DLPA.JP_PN= is detected; pn-param isn't registered to the contents.");
    } else if (const param *pn = find_param(s, "DLNA.ORG_PN")) {
        // With "DLNA.ORG_PN=P" stored and "DLNA.ORG_CI=0" in the item, the fourth field becomes
        // "DLNA.ORG_PN=P;DLNA.ORG_CI=0". The ";" is added here because the item's own parameters
        // follow directly.
        out += "DLNA.ORG_PN=" + pn->value + ";";
    } else if (video_stream_type != 27) {
        pu_log_w(kTag, "The pn-param is not specified. So DTCP_MPEG_TS_JP_T is set.");
        out += "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;";
    }
    out += mine;
    append_named("ARIB.OR.JP_PN");
    append_named("DLPA.JP_PN");
    append_named("PEMRA.NET_PN");
    return out;
}

// Returns null when memory or the hook list cannot be had. Otherwise the caller owns the populator
// and releases it through head.destroy.
pmetadata_populator *dtcp_base_populator_create(void) {
    // Zeroed memory leaves post_populate_hooks null until it is created, which destroy relies on.
    auto *p = static_cast<dtcp_base_populator *>(pu_alloc_zero(sizeof(dtcp_base_populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the DTCP base populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    pmetadata_populator_set_external_resource_enabled(&p->head, true);
    pmetadata_populator_set_internal_resource_enabled(&p->head, false);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.check_stored_object = pmetadata_check_stored_object_none;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    // Uploads accept the same MIME types as local files, so one function serves both slots.
    p->head.is_upload_mime_type_supported = is_mime_type_supported;
    p->head.get_upload_profile_list = get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    if (p->post_populate_hooks == nullptr) {
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *dtcp_base_populator_get_id(void) {
    return kId;
}
