// The tag document into the makers' chapter lists: sony, panasonic and toshiba by streaming,
// sharp over the parsed tree (its list starts with the number of chapters, which a single
// pass cannot know in time). Only tags of type "Chapter" are converted; titles travel to sony
// alone. The tag document is expected as its writers write it: item at depth 2, tagList at 3,
// tag at 4, the tag's children at 5; a root of any name.
//
// Decisions a reader would not guess:
// - The sharp total counts the chapters that the walk writes: the walk stops at the first
//   element that is not a tag, and chapters after it are counted no more than written.
#include <libxml/tree.h>
#include <string.h>

#include "transfer/chapter/chapter_converter.h"
#include "transfer/chapter/chapter_converter_private.h"
#include "transfer/tag/tshr_xml.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kItem = "item";

bool named(const char *name, const char *expected) {
    return strcmp(name, expected) == 0;
}

bool is_chapter(const char **attributes) {
    const char *type = cc_attribute(attributes, "type");
    return type != nullptr && strcmp(type, TSHR_XML_TYPE_CHAPTER) == 0;
}

// Depth 4: decides whether the tag's children are converted. True for a converted tag.
bool tag_start(cc_stream *s, const char *name, const char **attributes) {
    s->skip = !(named(name, ptshrsc_cds_element_name_tag()) && is_chapter(attributes));
    return !s->skip;
}

bool tag_end(cc_stream *s, const char *name) {
    const bool converted = !s->skip && named(name, ptshrsc_cds_element_name_tag());
    s->skip = false;
    return converted;
}

bool pos_time_at(cc_stream *s, const char *name) {
    return s->depth == 5 && !s->skip && named(name, ptshrsc_cds_element_name_pos_time());
}

void time_close(cc_stream *s, const char *element, bool sony) {
    const char *text = cc_stream_text(s);
    if (!(sony ? cc_cat_sony_seconds(s->out, text) : cc_cat_npt_time(s->out, text))) {
        cc_stream_fail(s);
        return;
    }
    pu_xml_element_end(s->out, element);
}

void sony_start(cc_stream *s, const char *name, const char **attributes) {
    if (s->depth == 2 && named(name, kItem)) {
        pu_xml_element_start(s->out, "contentInfo", false);
        pu_xml_ns_cat(s->out, nullptr, CC_URN_SONY);
        pu_uchar_array_cats(s->out, ">\r\n");
    } else if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        tshr_xml_cat_start(s->out, 1, "content_chapter_info");
    } else if (s->depth == 4) {
        if (!tag_start(s, name, attributes)) return;
        ++s->counter;
        tshr_xml_indent(s->out, 2);
        pu_xml_element_start(s->out, "chapter", false);
        pu_uchar_array_cats(s->out, " number=\"");
        cc_cat_uint(s->out, s->counter);
        pu_uchar_array_cats(s->out, "\">\r\n");
    } else if (pos_time_at(s, name)) {
        tshr_xml_indent(s->out, 3);
        pu_xml_element_start(s->out, "chapter_point", true);
    }
}

void sony_end(cc_stream *s, const char *name) {
    if (s->depth == 2 && named(name, kItem)) {
        pu_xml_element_end(s->out, "contentInfo");
    } else if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        tshr_xml_cat_end(s->out, 1, "content_chapter_info");
    } else if (s->depth == 4) {
        if (tag_end(s, name)) tshr_xml_cat_end(s->out, 2, "chapter");
    } else if (pos_time_at(s, name)) {
        time_close(s, "chapter_point", true);
    } else if (s->depth == 5 && !s->skip && named(name, "dc:title")) {
        const char *text = cc_stream_text(s);
        if (*text != '\0') tshr_xml_cat_leaf(s->out, 3, "chapter_title", text);
    }
}

void pana_head(pu_uchar_array *out) {
    tshr_xml_cat_leaf(out, 1, "errCode", "00");
    tshr_xml_cat_leaf(out, 1, "state", "0");
}

void pana_total(pu_uchar_array *out, uint32_t total) {
    tshr_xml_indent(out, 1);
    pu_xml_element_start(out, "total", true);
    cc_cat_uint(out, total);
    pu_xml_element_end(out, "total");
}

void pana_start(cc_stream *s, const char *name, const char **attributes) {
    if (s->depth == 2 && named(name, kItem)) {
        tshr_xml_cat_start(s->out, 0, "result");
    } else if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        pana_head(s->out);
        tshr_xml_cat_start(s->out, 1, "chapterList");
    } else if (s->depth == 4) {
        if (tag_start(s, name, attributes)) tshr_xml_cat_start(s->out, 2, kItem);
    } else if (pos_time_at(s, name)) {
        ++s->counter;
        tshr_xml_indent(s->out, 3);
        pu_xml_element_start(s->out, "index", true);
        cc_cat_uint(s->out, s->counter);
        pu_xml_element_end(s->out, "index");
        tshr_xml_indent(s->out, 3);
        pu_xml_element_start(s->out, "timeCode", true);
    }
}

void pana_end(cc_stream *s, const char *name) {
    if (s->depth == 2 && named(name, kItem)) {
        pu_xml_element_end(s->out, "result");
    } else if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        tshr_xml_cat_end(s->out, 1, "chapterList");
        pana_total(s->out, s->counter);
    } else if (s->depth == 4) {
        if (tag_end(s, name)) tshr_xml_cat_end(s->out, 2, kItem);
    } else if (pos_time_at(s, name)) {
        time_close(s, "timeCode", false);
    }
}

void toshiba_root_start(pu_uchar_array *out) {
    pu_xml_element_start(out, "ChapterList", false);
    pu_xml_ns_cat(out, nullptr, CC_URN_TOSHIBA);
    pu_uchar_array_cats(out, ">\r\n");
}

void toshiba_start(cc_stream *s, const char *name, const char **attributes) {
    if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        toshiba_root_start(s->out);
    } else if (s->depth == 4) {
        tag_start(s, name, attributes);
    } else if (pos_time_at(s, name)) {
        ++s->counter;
        tshr_xml_indent(s->out, 1);
        pu_uchar_array_cats(s->out, "<Chapter ID=\"");
        cc_cat_uint(s->out, s->counter);
        pu_uchar_array_cats(s->out, "\" name=\"\">");
    }
}

void toshiba_end(cc_stream *s, const char *name) {
    if (s->depth == 3 && named(name, ptshrsc_cds_element_name_tag_list())) {
        pu_xml_element_end(s->out, "ChapterList");
    } else if (s->depth == 4) {
        tag_end(s, name);
    } else if (pos_time_at(s, name)) {
        time_close(s, "Chapter", false);
    }
}

// The tag document's shape: a root of any name, item, tagList, tag, the tag's children.
const char *const kTagPath[] = {nullptr, kItem, ptshrsc_cds_element_name_tag_list(),
                                ptshrsc_cds_element_name_tag(), nullptr};

pu_bool run(const char *tag, const char *input, pu_uchar_array *out, uint32_t root_depth,
            cc_start_handler start, cc_end_handler end) {
    cc_stream s;
    cc_stream_init(&s, tag, out, {kTagPath, 5, root_depth, 1}, start, end, nullptr);
    const pu_bool ok = cc_stream_run(&s, input);
    cc_stream_free(&s);
    return ok;
}

// ---- sharp, over the tree

constexpr const char *kSharp = "cc_pemra2sharp";

bool element_named(const xmlNode *node, const char *name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE &&
           strcmp(reinterpret_cast<const char *>(node->name), name) == 0;
}

xmlNode *first_child_named(xmlNode *parent, const char *name) {
    for (xmlNode *n = parent ? parent->children : nullptr; n != nullptr; n = n->next)
        if (element_named(n, name)) return n;
    return nullptr;
}

// The type attribute is read in place: a copy for every tag of a long list costs as much as
// the rest of the walk.
bool node_is_chapter(const xmlNode *node) {
    for (const xmlAttr *a = node->properties; a != nullptr; a = a->next) {
        if (a->ns != nullptr || strcmp(reinterpret_cast<const char *>(a->name), "type") != 0)
            continue;
        const xmlNode *value = a->children;
        return value != nullptr && value->next == nullptr && value->type == XML_TEXT_NODE &&
               value->content != nullptr &&
               strcmp(reinterpret_cast<const char *>(value->content), TSHR_XML_TYPE_CHAPTER) == 0;
    }
    return false;
}

// An element's text: in place when it is one text node (as the tag document's writers write
// posTime), else gathered into buffer. NULL for no text.
const char *element_text(const xmlNode *element, pu_uchar_array *buffer) {
    const xmlNode *only = element->children;
    if (only != nullptr && only->next == nullptr && only->type == XML_TEXT_NODE)
        return reinterpret_cast<const char *>(only->content);
    return pu_xml_dom_element_get_text_str(element, buffer);
}

// One chapter's line; false when a posTime holds no time.
bool sharp_chapter(const xmlNode *tag, uint32_t index, pu_uchar_array *out,
                   pu_uchar_array *buffer) {
    cc_cat_literal(out, "<chapter index=\"");
    cc_cat_uint(out, index);
    cc_cat_literal(out, "\">");
    for (const xmlNode *c = tag->children; c != nullptr; c = c->next) {
        if (!element_named(c, ptshrsc_cds_element_name_pos_time())) continue;
        const char *value = element_text(c, buffer);
        if (!cc_cat_npt_time(out, value)) {
            pu_log_ev(kSharp, "chapter %u: posTime \"%s\" is no time", index, value ? value : "");
            return false;
        }
    }
    return cc_cat_literal(out, "</chapter>\r\n");
}

// The chapters are written in the one walk over the tags that also counts them; the total,
// known only at its end, is then put into the start tag written before them.
pu_bool sharp_write(xmlDoc *doc, pu_uchar_array *out, uint32_t input_length) {
    xmlNode *root = xmlDocGetRootElement(doc);
    if (root == nullptr) {
        pu_log_e(kSharp, "empty doc");
        return false;
    }
    xmlNode *list =
        first_child_named(first_child_named(root, kItem), ptshrsc_cds_element_name_tag_list());
    xmlNode *first = first_child_named(list, ptshrsc_cds_element_name_tag());
    // A chapter's line is about as long as the tag it comes from, so the input's length holds
    // the list: one reservation instead of growths that copy the output again and again.
    pu_array_allocate(out, out->used + input_length);
    tshr_xml_cat_declaration(out);
    cc_cat_literal(out, "<chapterList total=\"");
    const uint32_t total_at = out->used;
    cc_cat_literal(out, "\">\r\n");
    uint32_t counter = 0;
    pu_uchar_buffer text;
    for (const xmlNode *n = first; n != nullptr; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (!element_named(n, ptshrsc_cds_element_name_tag())) break;
        if (node_is_chapter(n) && !sharp_chapter(n, ++counter, out, text.get())) return false;
    }
    char total[16];
    const size_t digits = pu_str_fmt_uint32(total, counter);
    pu_array_insertn(out, total, static_cast<uint32_t>(digits), total_at);
    return cc_cat_literal(out, "</chapterList>\r\n") && !out->failed;
}

}  // namespace

pu_bool cc_pemra2sony(const char *input, pu_uchar_array *out) {
    if (input == nullptr) {
        tshr_xml_cat_declaration(out);
        pu_xml_element_start(out, "contentInfo", false);
        pu_xml_ns_cat(out, nullptr, CC_URN_SONY);
        pu_uchar_array_cats(out, ">\r\n");
        return pu_xml_element_end(out, "contentInfo");
    }
    return run("cc_pemra2sony", input, out, 2, sony_start, sony_end);
}

pu_bool cc_pemra2pana(const char *input, pu_uchar_array *out) {
    if (input == nullptr) {
        tshr_xml_cat_declaration(out);
        tshr_xml_cat_start(out, 0, "result");
        pana_head(out);
        tshr_xml_cat_start(out, 1, "chapterList");
        tshr_xml_cat_end(out, 1, "chapterList");
        pana_total(out, 0);
        return pu_xml_element_end(out, "result");
    }
    return run("cc_pemra2pana", input, out, 2, pana_start, pana_end);
}

pu_bool cc_pemra2toshiba(const char *input, pu_uchar_array *out) {
    if (input == nullptr) {
        tshr_xml_cat_declaration(out);
        toshiba_root_start(out);
        return pu_xml_element_end(out, "ChapterList");
    }
    return run("cc_pemra2toshiba", input, out, 3, toshiba_start, toshiba_end);
}

pu_bool cc_pemra2sharp(const char *input, pu_uchar_array *out) {
    if (input == nullptr) {
        tshr_xml_cat_declaration(out);
        pu_uchar_array_cats(out, "<chapterList total=\"0\">\r\n");
        return pu_xml_element_end(out, "chapterList");
    }
    uint32_t length = 0;
    if (!cc_input_check(kSharp, input, &length)) return false;
    pu_bool too_deep = false;
    xmlDoc *doc = pu_xml_dom_doc_parse_read_only(input, length, CC_INPUT_MAX_DEPTH, &too_deep);
    if (doc == nullptr) {
        if (too_deep)
            pu_log_ev(kSharp, "input nested deeper than %u levels", CC_INPUT_MAX_DEPTH);
        else
            pu_log_e(kSharp, "parse error");
        return false;
    }
    const pu_bool ok = sharp_write(doc, out, length);
    xmlFreeDoc(doc);
    return ok && !out->failed;
}
