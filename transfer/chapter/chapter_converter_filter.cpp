// The tag filter: a tag document into the tag document that X_TShrGetTags answers, with the
// tags the id and type lists select and, of each, the attributes and children the property
// filter passes. item is rewritten with the requested object id as its only attribute.
#include <string.h>

#include "transfer/chapter/chapter_converter.h"
#include "transfer/chapter/chapter_converter_private.h"
#include "transfer/tag/tshr_xml.h"
#include "util/pu_csv.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

// Copies a tag document in one pass and leaves out what three lists do not select. cc_pemra2pemra
// splits the lists into a filter_state, which reaches filter_start and filter_end as the stream's
// user pointer. Both handlers switch on the depth of the element: 1 to 3 are the frame, 4 is a tag
// and 5 a child of a tag. The choice made at a start is remembered, in skip for a tag and in
// child_open for a child, so that the matching end closes only what was opened.
constexpr const char *kTag = "cc_pemra2pemra";

// The names that every filter passes: what makes a tag document a tag document.
constexpr const char *kAlwaysPass[] = {"TSHR@xmlns", "TSHR@xmlns:dc", "posTime", "dc:title",
                                       "tag@id",     "item@id",       "tag@type"};

struct list {
    pu_str_array entries;
    bool all;  // "*" first, or (for the selecting lists) empty
};

// An empty text is not split, and empty_is_all gives it its meaning: everything for the id and
// type lists, nothing beyond the fixed names for the property filter. False is returned only when
// the text cannot be split.
bool list_make(list *l, const char *text, bool empty_is_all) {
    pu_str_array_init(&l->entries);
    if (text == nullptr || *text == '\0') {
        l->all = empty_is_all;
        return true;
    }
    if (!pu_csv_split(text, &l->entries)) return false;
    // Only the first position counts: "*,posTime" finds the star at index 0 and passes all, while
    // "posTime,*" finds it at 1 and leaves it an ordinary entry.
    l->all = pu_str_array_find(&l->entries, "*") == 0 ||
             (empty_is_all && pu_array_count(&l->entries.list) == 0);
    return true;
}

bool list_has(const list *l, const char *value) {
    // The search gives the entry count when nothing matches, so any smaller index is a hit.
    return pu_str_array_find(&l->entries, value) < pu_array_count(&l->entries.list);
}

struct filter_state {
    const char *item_id;
    list ids;
    list types;
    list filter;
    bool child_open;  // the current depth-5 element is written
    // Scratch buffer in which passes builds a name; the next call overwrites it.
    pu_uchar_array name;
};

// A tag without the attribute (value NULL) is selected only when the list takes everything.
bool selects(const list *l, const char *value) {
    return l->all || (value != nullptr && list_has(l, value));
}

// Builds the name in the notation of the filter list: element tag with attribute id becomes
// "tag@id", which is in kAlwaysPass, while a child such as "dc:title" stands alone. A name that
// cannot be terminated does not pass.
bool passes(filter_state *f, const char *element, const char *attribute) {
    if (f->filter.all) return true;
    pu_array_truncate(&f->name);
    pu_uchar_array_cats(&f->name, element);
    if (attribute != nullptr) {
        pu_uchar_array_cato(&f->name, '@');
        pu_uchar_array_cats(&f->name, attribute);
    }
    if (!pu_uchar_array_cat0(&f->name)) return false;
    const char *name = pu_uchar_array_str(&f->name);
    for (const char *always : kAlwaysPass)
        if (strcmp(name, always) == 0) return true;
    return list_has(&f->filter, name);
}

// Filters the attributes only. Whether the element itself is written must be settled by the caller
// before.
void start_tag(cc_stream *s, filter_state *f, uint32_t level, const char *name,
               const char **attributes) {
    tshr_xml_indent(s->out, level);
    pu_xml_element_start(s->out, name, false);
    // Expat hands over names and values in turn, ended by NULL, hence the step of 2.
    for (uint32_t i = 0; attributes != nullptr && attributes[i] != nullptr; i += 2)
        if (passes(f, name, attributes[i]))
            pu_xml_attribute_cat(s->out, attributes[i], attributes[i + 1]);
    pu_uchar_array_cato(s->out, '>');
}

// The indent level written is one less than the depth in each case, since the root has depth 1 and
// level 0.
void filter_start(cc_stream *s, const char *name, const char **attributes) {
    filter_state *f = static_cast<filter_state *>(s->user);
    switch (s->depth) {
        case 1:
            if (strcmp(name, ptshrsc_cds_element_name_tshr()) != 0) return;
            start_tag(s, f, 0, name, attributes);
            pu_uchar_array_cats(s->out, "\r\n");
            return;
        case 2:
            if (strcmp(name, "item") != 0) return;
            tshr_xml_indent(s->out, 1);
            pu_xml_element_start(s->out, "item", false);
            // A NULL item_id gives an empty id, not a missing attribute.
            pu_xml_attribute_cat(s->out, "id", f->item_id ? f->item_id : "");
            pu_uchar_array_cats(s->out, ">\r\n");
            return;
        case 3:
            if (strcmp(name, ptshrsc_cds_element_name_tag_list()) != 0) return;
            start_tag(s, f, 2, name, attributes);
            pu_uchar_array_cats(s->out, "\r\n");
            return;
        case 4: {
            // The type list is tested before the id list.
            s->skip = strcmp(name, ptshrsc_cds_element_name_tag()) != 0 ||
                      !selects(&f->types, cc_attribute(attributes, "type")) ||
                      !selects(&f->ids, cc_attribute(attributes, "id"));
            if (s->skip) return;
            start_tag(s, f, 3, name, attributes);
            pu_uchar_array_cats(s->out, "\r\n");
            return;
        }
        case 5:
            // No line break follows this start tag, because the child's text is written at its end
            // and belongs on the same line.
            f->child_open = !s->skip && passes(f, name, nullptr);
            if (f->child_open) start_tag(s, f, 4, name, attributes);
            return;
        default:
            return;
    }
}

void filter_end(cc_stream *s, const char *name) {
    filter_state *f = static_cast<filter_state *>(s->user);
    switch (s->depth) {
        case 1:
            if (strcmp(name, ptshrsc_cds_element_name_tshr()) == 0)
                tshr_xml_cat_end(s->out, 0, name);
            return;
        case 2:
            if (strcmp(name, "item") == 0) tshr_xml_cat_end(s->out, 1, name);
            return;
        case 3:
            if (strcmp(name, ptshrsc_cds_element_name_tag_list()) == 0)
                tshr_xml_cat_end(s->out, 2, name);
            return;
        case 4:
            if (!s->skip) tshr_xml_cat_end(s->out, 3, name);
            // The choice holds for one tag and must not reach beyond it.
            s->skip = false;
            return;
        case 5:
            if (!f->child_open) return;
            f->child_open = false;
            // Expat delivers the text with its entities resolved, so it has to be encoded again:
            // an escaped ampersand in the input arrives here as a bare one.
            pu_xml_encode_cat(s->out, cc_stream_text(s));
            pu_xml_element_end(s->out, name);
            return;
        default:
            return;
    }
}

}  // namespace

pu_bool cc_pemra2pemra(const char *input, const char *item_id, const char *tag_ids,
                       const char *filter, const char *types, pu_uchar_array *out) {
    if (input == nullptr) return tshr_xml_make_empty(out, item_id);
    // Zeroed as a whole because the chain of && below stops at the first list that cannot be
    // split, while all three lists are freed at the end in any case.
    filter_state f{};
    f.item_id = item_id;
    pu_uchar_array_init(&f.name);
    const bool lists = list_make(&f.ids, tag_ids, true) && list_make(&f.types, types, true) &&
                       list_make(&f.filter, filter, false);
    pu_bool ok = false;
    if (lists) {
        cc_stream s;
        static const char *const names[] = {ptshrsc_cds_element_name_tshr(), "item",
                                            ptshrsc_cds_element_name_tag_list(),
                                            ptshrsc_cds_element_name_tag(), nullptr};
        cc_stream_init(&s, kTag, out, {names, 5, 1, 1}, filter_start, filter_end, &f);
        ok = cc_stream_run(&s, input);
        cc_stream_free(&s);
    }
    pu_str_array_free(&f.ids.entries);
    pu_str_array_free(&f.types.entries);
    pu_str_array_free(&f.filter.entries);
    pu_array_free(&f.name);
    return ok;
}
