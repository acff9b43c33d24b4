// The JPEG transporter populator (see transport/pmsd_jpeg_transporter_populator.h).
#include "transport/pmsd_jpeg_transporter_populator.h"

#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_image_transcoder.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "util/http/pu_mime.h"
#include "util/http/pu_uri.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml_dom.h"

namespace {

const char kTag[] = "pmsd_jpeg_transporter_populator";
const char kId[] = "b7b6c3ca-5874-4cf5-85e3-74137aca9787";
const char kParameterSelector[] = "pmsd_jpeg_populator_parameter_name_image_decoder_selector";
const char kParameterHeapLimit[] = "pmsd_jpeg_populator_parameter_name_limit_used_heap_size";
const char kPopulatorName[] = "jpeg_transporter";
const char kTransporterName[] = "jpeg";
const char kThumbnailSideFilePopulator[] = "thm";
const char kInternalPrefix[] = "internal:";
constexpr uint32_t kThumbnailSide = 160;
constexpr uint32_t kLargestSide = 4096;
// DLNA.ORG_FLAGS: background and interactive transfer, connection stalling, DLNA 1.5.
constexpr int32_t kFlagBits[] = {23, 22, 21, 20};

struct box {
    uint32_t width;
    uint32_t height;
};
const box kLadder[] = {{1920, 1080}, {1024, 768}, {1280, 720}, {768, 576},
                       {640, 480},   {320, 240},  {160, 160}};

const char *const kUploadProfiles[] = {"JPEG_LRG", "JPEG_MED", "JPEG_SM", "JPEG_TN"};

struct populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;
    pmedia_image_decoder_factory_list *selector;
    pmedia_image_transcoder *transcoder;
    pmedia_image_encoder *encoder;
    uint32_t heap_limit;
};

populator *self(pmetadata_populator *p) {
    return reinterpret_cast<populator *>(p);
}

// A file source of path, freed on scope exit.
class file_source {
public:
    explicit file_source(const char *path) : s_(pmedia_file_source_create()) {
        if (s_ != nullptr && !pmedia_file_source_set_path(s_, path)) {
            s_->free(s_);
            s_ = nullptr;
        }
    }
    ~file_source() {
        if (s_ != nullptr) s_->free(s_);
    }
    file_source(const file_source &) = delete;
    file_source &operator=(const file_source &) = delete;
    pmedia_source *get() const { return s_; }

private:
    pmedia_source *s_;
};

struct decoder_deleter {
    void operator()(pmedia_image_decoder *d) const {
        if (d != nullptr) d->free(d);
    }
};

bool attribute_equals(xmlNode *element, const char *name, const char *value) {
    pu_uchar_buffer text;
    const char *v = pav_xml_get_attribute_value2(element, name, text.get());
    return v != nullptr && strcmp(v, value) == 0;
}

bool is_own(xmlNode *element) {
    return element->type == XML_ELEMENT_NODE &&
           attribute_equals(element, "pemra:populator", kPopulatorName);
}

// The modification time of a regular file; false for anything else.
bool regular_file_mtime(const char *path, int64_t *mtime) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (mtime != nullptr) *mtime = static_cast<int64_t>(st.st_mtime);
    return true;
}

bool is_regular_file(const char *path) {
    return regular_file_mtime(path, nullptr);
}

bool is_file_source(const pmedia_source *source) {
    return source != nullptr && source->type_id != nullptr &&
           strcmp(source->type_id, pmedia_file_source_get_type_id()) == 0;
}

const char *existing_path(const pmedia_source *source) {
    const char *path = is_file_source(source) ? pmedia_file_source_get_path(source) : nullptr;
    return is_regular_file(path) ? path : nullptr;
}

bool has_major_type(const char *mime, const char *major) {
    char text[32];
    return mime != nullptr && pu_mime_type_get_major(mime, text, sizeof text) &&
           strcasecmp(text, major) == 0;
}

bool is_jpeg_mime(const char *mime) {
    char sub[32];
    return has_major_type(mime, "image") && pu_mime_type_get_sub(mime, sub, sizeof sub) &&
           strcasecmp(sub, "jpeg") == 0;
}

// The value of a DLNA parameter in a protocolInfo's fourth field ("" when absent).
std::string dlna_param(const char *fourth, const char *name) {
    std::string out;
    if (fourth == nullptr || *fourth == '\0' || strcmp(fourth, "*") == 0) return out;
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    if (pav_dlna_params_parse(&params, fourth)) {
        const char *v = pu_param_get_value_by_name(pav_dlna_params_get_param(&params), name);
        if (v != nullptr) out = v;
    }
    pav_dlna_params_free(&params);
    return out;
}

// The protocolInfo of a res, parsed: content format and fourth field.
struct res_info {
    std::string protocol_info;
    std::string content_format;
    std::string fourth;
};

bool read_protocol_info(xmlNode *res, res_info *out) {
    pu_uchar_buffer text;
    const char *value = pav_xml_get_attribute_value2(res, "protocolInfo", text.get());
    if (value == nullptr) return false;
    pav_protocol_info info;
    pav_protocol_info_init(&info);
    bool ok = pav_protocol_info_parse(&info, value) &&
              pav_protocol_info_get_content_format(&info) != nullptr;
    if (ok) {
        out->protocol_info = value;
        out->content_format = pav_protocol_info_get_content_format(&info);
        const char *fourth = pav_protocol_info_get_additional_info(&info);
        out->fourth = fourth != nullptr ? fourth : "";
    }
    pav_protocol_info_free(&info);
    return ok;
}

bool is_converted(const res_info &info) {
    const std::string ci = dlna_param(info.fourth.c_str(), pav_dlna_org_ci());
    return !ci.empty() && ci != "0";
}

// "WxH" with both sides decimal.
bool parse_resolution(const char *text, uint32_t *width, uint32_t *height) {
    if (text == nullptr) return false;
    const char *x = strchr(text, 'x');
    if (x == nullptr) return false;
    const std::string w(text, x);
    uint32_t a = 0;
    uint32_t b = 0;
    if (w.empty() || pu_str_scan_uint32(w.c_str(), &a) != w.size() || x[1] == '\0' ||
        pu_str_scan_uint32(x + 1, &b) != strlen(x + 1)) {
        return false;
    }
    *width = a;
    *height = b;
    return true;
}

// What a picture resource gives the variants.
struct source_res {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string color_depth;  // empty when absent
    std::string file;
    res_info info;
    std::string profile;  // the DLNA.ORG_PN value, empty when absent
    std::string object_id;
};

bool describe(xmlNode *item, xmlNode *res, const char *object_file, source_res *out) {
    pu_uchar_buffer value;
    if (!parse_resolution(pav_xml_get_attribute_value2(res, "resolution", value.get()), &out->width,
                          &out->height)) {
        return false;
    }
    const char *text = pav_xml_get_attribute_value2(res, "colorDepth", value.get());
    if (text != nullptr) out->color_depth = text;
    text = pav_xml_get_attribute_value2(res, "pemra:file", value.get());
    if (text != nullptr) {
        out->file = text;
    } else if (object_file != nullptr) {
        out->file = object_file;
    } else {
        return false;
    }
    if (!read_protocol_info(res, &out->info)) return false;
    out->profile = dlna_param(out->info.fourth.c_str(), pav_dlna_org_pn());
    text = pav_xml_get_attribute_value2(item, "id", value.get());
    if (text == nullptr) return false;
    out->object_id = text;
    return true;
}

// Baseline coding with DLNA-compatible sampling: the file already is a DLNA JPEG. parsed is
// false when the file does not read as a JPEG.
struct jpeg_kind {
    bool parsed = false;
    bool progressive = false;
    bool dlna_sampling = false;
};

jpeg_kind read_jpeg_kind(const char *path) {
    jpeg_kind kind;
    file_source source(path);
    if (source.get() == nullptr) return kind;
    pmedia_jpeg_info info;
    pmedia_jpeg_info_init(&info);
    if (pmedia_jpeg_info_parse(&info, source.get(), false)) {
        kind.parsed = true;
        kind.progressive = info.progressive != 0;
        kind.dlna_sampling = info.dlna_sampling != 0;
    }
    pmedia_jpeg_info_free(&info);
    return kind;
}

// Bytes a decode of path to width x height needs; false when that cannot be computed.
bool required_memory(populator *p, const char *mime, const char *path, uint32_t width,
                     uint32_t height, uint64_t *need) {
    std::unique_ptr<pmedia_image_decoder, decoder_deleter> decoder(
        pmedia_image_decoder_factory_list_create_decoder(p->selector, mime));
    file_source source(path);
    if (!decoder || source.get() == nullptr) return false;
    pmedia_image_transcoder_set_decoder(p->transcoder, decoder.get());
    pmedia_image_transcoder_set_encoder(p->transcoder, p->encoder);
    pmedia_image_transcoder_set_source(p->transcoder, source.get());
    pmedia_image_transcoder_set_width(p->transcoder, width);
    pmedia_image_transcoder_set_height(p->transcoder, height);
    const bool ok = pmedia_image_transcoder_get_required_memory(p->transcoder, need);
    pmedia_image_transcoder_set_decoder(p->transcoder, nullptr);
    pmedia_image_transcoder_set_source(p->transcoder, nullptr);
    return ok;
}

// Whether a variant of this size stays under the heap limit.
bool within_heap_limit(populator *p, const source_res &source, const box &size) {
    if (p->heap_limit == 0) return true;
    uint64_t need = 0;
    if (!required_memory(p, source.info.content_format.c_str(), source.file.c_str(), size.width,
                         size.height, &need)) {
        return false;
    }
    if (need > p->heap_limit) {
        pu_log_wv(kTag, "skipped adding res(w:%u,h:%u,path:%s), heap size: %u < %" PRIu64,
                  size.width, size.height, source.file.c_str(), p->heap_limit, need);
        return false;
    }
    return true;
}

// The text of an added element: the resource URL with the size tag, or the file URI.
bool resource_text(const populator *p, const std::string &object_id, const std::string &file,
                   uint32_t index, pu_uchar_array *out) {
    if (p->head.resource_url_base == nullptr) {
        return pu_uri_path_to_file_uri(file.c_str(), out);
    }
    const std::string tag = "J" + std::to_string(index);
    return pmetadata_make_resource_url(p->head.resource_url_base, object_id.c_str(), tag.c_str(),
                                       "jpg", out);
}

bool set_common(xmlNode *element, int64_t mtime) {
    const std::string timestamp = std::to_string(mtime);
    return pav_xml_set_attribute(element, "pemra:timestamp", timestamp.c_str()) &&
           pav_xml_set_attribute(element, "pemra:populator", kPopulatorName) &&
           pav_xml_set_attribute(element, "pemra:transporter", kTransporterName);
}

bool add_res(const populator *p, xmlNode *item, const source_res &source, const box &size,
             uint32_t index) {
    const char *profile = pmsd_jpeg_transporter_profile_by_size(size.width, size.height, true);
    int64_t mtime = 0;
    if (profile == nullptr || !regular_file_mtime(source.file.c_str(), &mtime)) return false;
    char flags[PAV_DLNA_FLAGS_SIZE];
    pav_dlna_flags_init(flags);
    for (int32_t bit : kFlagBits) {
        if (!pav_dlna_flags_set(flags, bit)) return false;
    }
    const std::string protocol_info =
        std::string("http-get:*:image/jpeg:") + profile + ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=" + flags;
    pu_uchar_buffer text;
    if (!resource_text(p, source.object_id, source.file, index, text.get())) return false;
    xmlNode *res = pav_xml_add_element(item, "res", text.str());
    if (res == nullptr) return false;
    const bool ok = (source.color_depth.empty() ||
                     pav_xml_set_attribute(res, "colorDepth", source.color_depth.c_str())) &&
                    pav_xml_set_attribute(res, "pemra:file", source.file.c_str()) &&
                    pav_xml_set_attribute(res, "protocolInfo", protocol_info.c_str()) &&
                    pmetadata_set_resolution_attribute(res, size.width, size.height) &&
                    set_common(res, mtime);
    if (!ok) pu_xml_dom_node_remove(res);
    return ok;
}

uint32_t child_element_count(xmlNode *item) {
    uint32_t n = 0;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) ++n;
    }
    return n;
}

bool is_internal(const source_res &source) {
    return source.info.protocol_info.rfind(kInternalPrefix, 0) == 0;
}

// The ladder of variants of a picture resource.
bool populate_picture_res(populator *p, xmlNode *item, xmlNode *res, const char *object_file) {
    source_res source;
    if (!describe(item, res, object_file, &source)) {
        pu_log_dv(kTag, "a picture res cannot be read");
        return false;
    }
    if (is_internal(source)) return true;
    if (source.width == 0 || source.height == 0) {
        pu_log_dv(kTag, "no variants of a picture without a size: %s", source.file.c_str());
        return true;
    }
    const std::string own_profile =
        source.profile.empty() ? std::string() : std::string("DLNA.ORG_PN=") + source.profile;
    std::vector<box> sizes;
    for (const box &b : kLadder) {
        box fitted{};
        if (!pmsd_jpeg_transporter_fit_size(source.width, source.height, b.width, b.height,
                                            &fitted.width, &fitted.height)) {
            continue;
        }
        const bool same_size = (b.width == source.width && b.height >= source.height) ||
                               (b.height == source.height && b.width >= source.width);
        if (same_size && !own_profile.empty()) {
            const char *profile =
                pmsd_jpeg_transporter_profile_by_size(fitted.width, fitted.height, true);
            if (profile != nullptr && own_profile == profile) continue;
        }
        sizes.push_back(fitted);
    }
    if (source.width <= kLargestSide && source.height <= kLargestSide) {
        bool dlna_jpeg = false;
        if (is_jpeg_mime(source.info.content_format.c_str())) {
            const jpeg_kind kind = read_jpeg_kind(source.file.c_str());
            dlna_jpeg = kind.parsed && kind.dlna_sampling && !kind.progressive;
        }
        if (!dlna_jpeg) sizes.push_back({source.width, source.height});
    }
    std::vector<box> kept;
    for (const box &b : sizes) {
        if (within_heap_limit(p, source, b)) kept.push_back(b);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const box &a, const box &b) { return a.width > b.width; });
    std::vector<box> unique;
    for (const box &b : kept) {
        const bool seen = std::any_of(unique.begin(), unique.end(), [&](const box &u) {
            return u.width == b.width && u.height == b.height;
        });
        if (!seen) unique.push_back(b);
    }
    for (uint32_t i = 0; i < unique.size(); ++i) {
        if (!add_res(p, item, source, unique[i], i + 1)) return false;
    }
    return true;
}

// Replaces "JPEG_SM" by "JPEG_TN" in a res's own protocolInfo.
bool relabel_as_thumbnail(xmlNode *res, const std::string &protocol_info) {
    std::string text = protocol_info;
    const size_t at = text.find("JPEG_SM");
    if (at == std::string::npos) return true;
    text.replace(at, 7, "JPEG_TN");
    return pav_xml_set_attribute(res, "protocolInfo", text.c_str());
}

// The thumbnail of a picture resource of another kind of object.
bool populate_other_res(populator *p, xmlNode *item, xmlNode *res) {
    source_res source;
    if (!describe(item, res, nullptr, &source)) {
        pu_log_dv(kTag, "a picture res of an object cannot be read");
        return false;
    }
    box fitted{};
    if (!pmsd_jpeg_transporter_fit_size(source.width, source.height, kThumbnailSide, kThumbnailSide,
                                        &fitted.width, &fitted.height)) {
        pu_log_dv(kTag, "no thumbnail of a picture without a size: %s", source.file.c_str());
        return true;
    }
    if (!within_heap_limit(p, source, fitted)) return true;
    if (source.width > kThumbnailSide || source.height > kThumbnailSide) {
        if (is_internal(source)) return true;
        return add_res(p, item, source, fitted, child_element_count(item) + 1);
    }
    if (!is_jpeg_mime(source.info.content_format.c_str())) return true;
    const jpeg_kind kind = read_jpeg_kind(source.file.c_str());
    if (!kind.parsed || kind.progressive || !kind.dlna_sampling) {
        return add_res(p, item, source, fitted, child_element_count(item) + 1);
    }
    return relabel_as_thumbnail(res, source.info.protocol_info);
}

// The size of a cover picture from the decoder of its file's format.
bool cover_size(const populator *p, const char *path, uint32_t *width, uint32_t *height) {
    const char *dot = strrchr(path, '.');
    const char *slash = strrchr(path, '/');
    if (dot == nullptr || (slash != nullptr && dot < slash)) return false;
    std::unique_ptr<pmedia_image_decoder, decoder_deleter> decoder(
        pmedia_image_decoder_factory_list_create_decoder_by_extension(p->selector, dot + 1));
    file_source source(path);
    return decoder && source.get() != nullptr && decoder->set_source(decoder.get(), source.get()) &&
           decoder->get_size(decoder.get(), width, height);
}

bool populate_cover(populator *p, xmlNode *item, xmlNode *cover) {
    pu_uchar_buffer value;
    const char *file = pav_xml_get_attribute_value2(cover, "pemra:file", value.get());
    if (file == nullptr) return false;
    const std::string path = file;
    uint32_t width = 0;
    uint32_t height = 0;
    int64_t mtime = 0;
    if (!cover_size(p, path.c_str(), &width, &height) ||
        !regular_file_mtime(path.c_str(), &mtime)) {
        pu_log_dv(kTag, "the cover picture cannot be read: %s", path.c_str());
        return false;
    }
    const char *id = pav_xml_get_attribute_value2(item, "id", value.get());
    if (id == nullptr) return false;
    const std::string object_id = id;
    pu_uchar_buffer text;
    if (!resource_text(p, object_id, path, 1, text.get())) return false;
    xmlNode *added = nullptr;
    if (width > kThumbnailSide || height > kThumbnailSide) {
        added = pav_xml_add_element(item, "upnp:albumArtURI", text.str());
        if (added != nullptr && !pav_xml_set_attribute(added, "pemra:file", path.c_str())) {
            pu_xml_dom_node_remove(added);
            return false;
        }
    } else {
        added = pu_xml_dom_element_add_copy(item, cover);
        if (added != nullptr && !pu_xml_dom_element_set_text(added, text.str())) {
            pu_xml_dom_node_remove(added);
            return false;
        }
    }
    if (added == nullptr) return false;
    const bool ok =
        set_common(added, mtime) && pav_xml_set_attribute(added, "dlna:profileID", "JPEG_TN");
    if (!ok) pu_xml_dom_node_remove(added);
    return ok;
}

bool is_target_cover(const populator *p, xmlNode *element) {
    if (!pav_xml_element_name_equal(element, "upnp:albumArtURI")) return false;
    pu_uchar_buffer value;
    if (pav_xml_get_attribute_value2(element, "pemra:populator", value.get()) != nullptr) {
        return false;
    }
    if (attribute_equals(element, "dlna:profileID", "JPEG_TN")) return false;
    const char *file = pav_xml_get_attribute_value2(element, "pemra:file", value.get());
    if (!is_regular_file(file)) return false;
    const char *dot = strrchr(file, '.');
    const char *slash = strrchr(file, '/');
    return dot != nullptr && (slash == nullptr || dot > slash) &&
           pmedia_image_decoder_factory_list_is_extension_supported(p->selector, dot + 1);
}

bool is_target_other_res(const populator *p, xmlNode *res) {
    pu_uchar_buffer value;
    if (pav_xml_get_attribute_value2(res, "pemra:transporter", value.get()) != nullptr) {
        return false;
    }
    res_info info;
    if (!read_protocol_info(res, &info) || is_converted(info) ||
        !pmedia_image_decoder_factory_list_is_mime_type_supported(p->selector,
                                                                  info.content_format.c_str())) {
        return false;
    }
    return is_regular_file(pav_xml_get_attribute_value2(res, "pemra:file", value.get()));
}

enum class target_kind { none, cover, picture_res, other_res };

// How an element of the item is handled; picture says whether the object is a picture whose
// source the selector decodes.
target_kind classify(const populator *p, xmlNode *element, bool picture) {
    if (element->type != XML_ELEMENT_NODE || p->selector == nullptr || is_own(element)) {
        return target_kind::none;
    }
    if (is_target_cover(p, element)) return target_kind::cover;
    if (!pav_xml_element_name_equal(element, "res")) return target_kind::none;
    if (picture) return target_kind::picture_res;
    return is_target_other_res(p, element) ? target_kind::other_res : target_kind::none;
}

bool is_picture_source(const populator *p, const pmedia_source *source, const char *mime) {
    return p->selector != nullptr && has_major_type(mime, "image") &&
           pmedia_image_decoder_factory_list_is_mime_type_supported(p->selector, mime) &&
           existing_path(source) != nullptr;
}

pu_bool populate(pmetadata_populator *populator_head, pmedia_metadata *metadata, xmlDoc *doc) {
    populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr || metadata == nullptr) return false;
    for (xmlNode *c = item->children; c != nullptr;) {
        xmlNode *next = c->next;
        if (is_own(c)) pu_xml_dom_node_remove(c);
        c = next;
    }
    const bool picture = is_picture_source(p, metadata->source, metadata->mime_type);
    const char *object_file = picture ? existing_path(metadata->source) : nullptr;
    std::vector<std::pair<xmlNode *, target_kind>> targets;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        const target_kind kind = classify(p, c, picture);
        if (kind != target_kind::none) targets.emplace_back(c, kind);
    }
    for (const auto &[element, kind] : targets) {
        bool ok = true;
        switch (kind) {
            case target_kind::cover:
                ok = populate_cover(p, item, element);
                break;
            case target_kind::picture_res:
                ok = populate_picture_res(p, item, element, object_file);
                break;
            case target_kind::other_res:
                ok = populate_other_res(p, item, element);
                break;
            case target_kind::none:
                break;
        }
        if (!ok) return false;
    }
    return p->post_populate_hooks->invoke(p->post_populate_hooks, populator_head, metadata, doc,
                                          nullptr);
}

pu_bool is_target(pmetadata_populator *populator_head, pmedia_source *source, const char *mime_type,
                  xmlDoc *doc) {
    const populator *p = self(populator_head);
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr) return false;
    const bool picture = is_picture_source(p, source, mime_type);
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (is_own(c) || classify(p, c, picture) != target_kind::none) return true;
    }
    return false;
}

int32_t check_update(pmetadata_populator *, pmedia_source *, const char *, xmlDoc *doc,
                     int32_t existing) {
    if (existing == 0) return pmetadata_check_update_update;
    xmlNode *item = pmetadata_find_item(doc);
    if (item == nullptr) return pmetadata_check_update_none;
    bool any = false;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (!is_own(c)) continue;
        any = true;
        pu_uchar_buffer file;
        pu_uchar_buffer stamp;
        const char *path = pav_xml_get_attribute_value2(c, "pemra:file", file.get());
        const char *timestamp = pav_xml_get_attribute_value2(c, "pemra:timestamp", stamp.get());
        if (path == nullptr || timestamp == nullptr) return pmetadata_check_update_none;
        int64_t mtime = 0;
        if (!regular_file_mtime(path, &mtime) || std::to_string(mtime) != timestamp) {
            return pmetadata_check_update_update;
        }
    }
    if (any) return pmetadata_check_update_none;
    for (xmlNode *c = item->children; c != nullptr; c = c->next) {
        if (c->type == XML_ELEMENT_NODE &&
            attribute_equals(c, "pemra:populator", kThumbnailSideFilePopulator)) {
            return pmetadata_check_update_update;
        }
    }
    return pmetadata_check_update_none;
}

void destroy(pmetadata_populator *populator_head) {
    populator *p = self(populator_head);
    if (p->encoder != nullptr) p->encoder->free(p->encoder);
    pmedia_image_transcoder_free(p->transcoder);
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}

pu_bool add_hook(pmetadata_populator *populator_head, const char *hook_type,
                 pmetadata_populator_hook hook, void *user) {
    populator *p = self(populator_head);
    return pmetadata_is_post_populate(hook_type) &&
           p->post_populate_hooks->add(p->post_populate_hooks, hook, user);
}

pu_bool remove_hook(pmetadata_populator *populator_head, const char *hook_type,
                    pmetadata_populator_hook hook, void *user) {
    populator *p = self(populator_head);
    return pmetadata_is_post_populate(hook_type) &&
           p->post_populate_hooks->remove(p->post_populate_hooks, hook, user);
}

pu_bool is_mime_type_supported(pmetadata_populator *populator_head, const char *mime_type) {
    const populator *p = self(populator_head);
    return p->selector != nullptr && mime_type != nullptr &&
           pmedia_image_decoder_factory_list_is_mime_type_supported(p->selector, mime_type);
}

// The fourth field of a protocolInfo with name set to value.
std::string with_dlna_param(const std::string &fourth, const std::string &name,
                            const std::string &value) {
    std::vector<std::string> params;
    bool found = false;
    if (!fourth.empty() && fourth != "*") {
        size_t start = 0;
        while (start <= fourth.size()) {
            size_t end = fourth.find(';', start);
            if (end == std::string::npos) end = fourth.size();
            std::string param = fourth.substr(start, end - start);
            if (param.rfind(name + "=", 0) == 0) {
                param = name + "=" + value;
                found = true;
            }
            if (!param.empty()) params.push_back(param);
            start = end + 1;
        }
    }
    if (!found) {
        // The usual order: the profile first, the flags last.
        auto at = params.begin();
        if (name != pav_dlna_org_pn()) {
            at = std::find_if(params.begin(), params.end(), [](const std::string &param) {
                return param.rfind("DLNA.ORG_FLAGS=", 0) == 0;
            });
        }
        params.insert(at, name + "=" + value);
    }
    std::string out;
    for (const std::string &param : params) {
        if (!out.empty()) out += ';';
        out += param;
    }
    return out;
}

// protocolInfo with its fourth field replaced; empty when it has no four fields.
std::string replace_fourth(const std::string &protocol_info, const std::string &fourth) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = protocol_info.find(':', at);
        if (at == std::string::npos) return std::string();
        ++at;
    }
    return protocol_info.substr(0, at) + fourth;
}

std::string fourth_of(const std::string &protocol_info) {
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        at = protocol_info.find(':', at);
        if (at == std::string::npos) return std::string();
        ++at;
    }
    return protocol_info.substr(at);
}

pu_bool get_protocol_info_list(pmetadata_populator *, const char *mime_type, pu_str_array *list) {
    if (list == nullptr) return false;
    if (!is_jpeg_mime(mime_type)) return true;
    try {
        const uint32_t count = pu_array_count(&list->list);
        if (count == 0) return true;
        char **entries = pu_str_array_get(list);
        std::vector<std::string> rewritten;
        for (uint32_t i = 0; i < count; ++i) {
            const std::string entry = entries[i];
            const std::string fourth = fourth_of(entry);
            if (dlna_param(fourth.c_str(), pav_dlna_org_pn()).empty()) {
                rewritten.push_back(entry);
                continue;
            }
            const std::string changed =
                replace_fourth(entry, with_dlna_param(fourth, pav_dlna_org_ci(), "1"));
            rewritten.push_back(changed.empty() ? entry : changed);
        }
        const std::string first = entries[0];
        std::string fourth = with_dlna_param(fourth_of(first), pav_dlna_org_pn(), "JPEG_TN");
        fourth = with_dlna_param(fourth, pav_dlna_org_ci(), "1");
        const std::string thumbnail = replace_fourth(first, fourth);
        if (!pu_str_array_truncate(list)) return false;
        if (!thumbnail.empty() && !pu_str_array_cato(list, thumbnail.c_str())) return false;
        for (const std::string &entry : rewritten) {
            if (!pu_str_array_cato(list, entry.c_str())) return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

pu_bool is_upload_mime_type_supported(pmetadata_populator *populator_head, const char *mime_type) {
    return is_mime_type_supported(populator_head, mime_type);
}

pu_bool get_upload_profile_list(pmetadata_populator *, const char *, pu_str_array *list) {
    if (list == nullptr) return false;
    for (const char *profile : kUploadProfiles) {
        if (pu_str_array_find(list, profile) != pu_array_count(&list->list)) continue;
        if (!pu_str_array_cato(list, profile)) return false;
    }
    return true;
}

pu_bool set_parameter(pmetadata_populator *populator_head, const char *name, const void *value) {
    populator *p = self(populator_head);
    if (name == nullptr || value == nullptr) return false;
    if (strcmp(name, kParameterSelector) == 0) {
        p->selector = *static_cast<pmedia_image_decoder_factory_list *const *>(value);
        return true;
    }
    if (strcmp(name, kParameterHeapLimit) == 0) {
        p->heap_limit = *static_cast<const uint32_t *>(value);
        return true;
    }
    return false;
}

pu_bool get_parameter(pmetadata_populator *populator_head, const char *name, const void **out) {
    populator *p = self(populator_head);
    if (name == nullptr || out == nullptr) return false;
    if (strcmp(name, kParameterSelector) == 0) {
        *out = &p->selector;
        return true;
    }
    if (strcmp(name, kParameterHeapLimit) == 0) {
        *out = &p->heap_limit;
        return true;
    }
    return false;
}

}  // namespace

pmetadata_populator *pmsd_jpeg_transporter_populator_create(void) {
    auto *p = static_cast<populator *>(pu_alloc_zero(sizeof(populator)));
    if (p == nullptr) {
        pu_log_e(kTag, "out of memory for the JPEG transporter populator");
        return nullptr;
    }
    pmetadata_populator_head_init(&p->head, kId);
    p->head.destroy = destroy;
    p->head.is_target = is_target;
    p->head.check_update = check_update;
    p->head.populate = populate;
    p->head.add_hook = add_hook;
    p->head.remove_hook = remove_hook;
    p->head.is_mime_type_supported = is_mime_type_supported;
    p->head.get_protocol_info_list = get_protocol_info_list;
    p->head.is_upload_mime_type_supported = is_upload_mime_type_supported;
    p->head.get_upload_profile_list = get_upload_profile_list;
    p->head.set_parameter = set_parameter;
    p->head.get_parameter = get_parameter;
    p->post_populate_hooks = pmetadata_populator_hook_list_create();
    p->transcoder = pmedia_image_transcoder_create();
    p->encoder = pmedia_jpeg_encoder_create();
    if (p->post_populate_hooks == nullptr || p->transcoder == nullptr || p->encoder == nullptr) {
        destroy(&p->head);
        return nullptr;
    }
    return &p->head;
}

const char *pmsd_jpeg_transporter_populator_get_id(void) {
    return kId;
}

const char *pmsd_jpeg_populator_parameter_name_image_decoder_selector(void) {
    return kParameterSelector;
}

const char *pmsd_jpeg_populator_parameter_name_limit_used_heap_size(void) {
    return kParameterHeapLimit;
}
