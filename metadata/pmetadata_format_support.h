// What the format populators share when they describe a file's first resource: the item of a
// new document, the res attributes written as decimal numbers, DIDL-Lite durations and
// resolutions, the size of the metadata's source, the text cleaning that keeps outside texts
// legal XML, the one hook type they accept with the head operations that keep its list, and the
// building of their protocolInfo and upload-profile lists.
//
// Decisions a reader would not guess:
// - A duration longer than the 32-bit milliseconds of the DIDL-Lite form is left out rather
//   than written wrapped.
// - Transport-stream sources cannot report a size through get_size; their content size is
//   used instead.
#pragma once

#include <libxml/tree.h>

#include <string>

#include "media/pmedia_source.h"
#include "metadata/pmetadata_populator.h"
#include "util/pu_alloc.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

// The root's first item element, or NULL.
xmlNode *pmetadata_find_item(xmlDoc *doc);
// The item's first res with its text emptied (added when the item has none), or NULL.
xmlNode *pmetadata_set_first_res(xmlNode *item);
pu_bool pmetadata_set_uint_attribute(xmlNode *element, const char *name, uint64_t value);
// True without writing anything when ms does not fit the DIDL-Lite duration form.
pu_bool pmetadata_set_duration_attribute(xmlNode *element, uint64_t ms);
pu_bool pmetadata_set_resolution_attribute(xmlNode *element, uint32_t width, uint32_t height);
// Sets (replacing) or appends an element with the number as text.
pu_bool pmetadata_set_uint_element(xmlNode *item, const char *name, uint64_t value);
// The size of an opened source.
pu_bool pmetadata_source_get_size(pmedia_source *source, uint64_t *size);
// One of the transport-stream kinds (file, memory, push).
pu_bool pmetadata_is_ts_source(const pmedia_source *source);
// A file source whose path names an existing regular file.
pu_bool pmetadata_is_existing_file_source(const pmedia_source *source);
// Control characters other than tab, line feed and carriage return become spaces; bytes that
// are not UTF-8 and the code points U+FFFE and U+FFFF, which XML does not allow, become U+FFFD;
// true when something changed.
pu_bool pmetadata_clean_text(const char *text, std::string *out);
// Sets (replacing the first of that name) or appends an element whose text is cleaned as
// above; false when the DOM operation fails.
pu_bool pmetadata_set_text_element(xmlNode *parent, const char *name, const char *text,
                                   pu_bool append);
// "post_populate", compared exactly.
pu_bool pmetadata_is_post_populate(const char *hook_type);

// A tag's date text (ID3 year, Vorbis DATE, MP4 day) as a DIDL-Lite date into a buffer of
// PAV_DIDL_DATE_NORMALIZE_SIZE bytes: "YYYY", "YYYY-MM" or "YYYY-MM-DD", anything after (a time)
// ignored; a year or month alone stands for its first day, as the date scans read partial
// dates. False when the text starts with no four-digit year or a month or day is out of range.
pu_bool pmetadata_tag_date_normalize(const char *text, char *out);

// "update" for a new object, "none" for a stored one: a changed file is rebuilt through the
// common populator's "reparse".
int32_t pmetadata_check_update_new_only(pmetadata_populator *populator, pmedia_source *source,
                                        const char *mime_type, xmlDoc *doc, int32_t existing);

// The head of a populator that only adds to what others described: it claims no MIME type,
// offers no protocolInfo or upload list, takes no parameter and copies no internal resource.
void pmetadata_populator_quiet_head_init(pmetadata_populator *populator, const char *id);
// Logs that the record of what could not be made for lack of memory.
void pmetadata_populator_log_out_of_memory(const char *tag, const char *what);

// Head operations of a populator record P that starts with its head and owns a
// post_populate_hooks list: the list is the only hook type it takes.
template <typename P>
void pmetadata_hooked_destroy(pmetadata_populator *populator) {
    P *p = reinterpret_cast<P *>(populator);
    if (p->post_populate_hooks != nullptr) p->post_populate_hooks->destroy(p->post_populate_hooks);
    pu_alloc_free(p);
}
template <typename P>
pu_bool pmetadata_hooked_add_hook(pmetadata_populator *populator, const char *hook_type,
                                  pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = reinterpret_cast<P *>(populator)->post_populate_hooks;
    return pmetadata_is_post_populate(hook_type) && list->add(list, hook, user);
}
template <typename P>
pu_bool pmetadata_hooked_remove_hook(pmetadata_populator *populator, const char *hook_type,
                                     pmetadata_populator_hook hook, void *user) {
    pmetadata_populator_hook_list *list = reinterpret_cast<P *>(populator)->post_populate_hooks;
    return pmetadata_is_post_populate(hook_type) && list->remove(list, hook, user);
}
// A zeroed record P with a quiet head, the three operations above and its hook list; the caller
// sets the others. NULL when out of memory, logged under tag naming what.
template <typename P>
P *pmetadata_hooked_create(const char *id, const char *tag, const char *what) {
    P *p = static_cast<P *>(pu_alloc_zero(sizeof(P)));
    if (p != nullptr) {
        pmetadata_populator_quiet_head_init(&p->head, id);
        p->head.destroy = pmetadata_hooked_destroy<P>;
        p->head.add_hook = pmetadata_hooked_add_hook<P>;
        p->head.remove_hook = pmetadata_hooked_remove_hook<P>;
        p->post_populate_hooks = pmetadata_populator_hook_list_create();
        if (p->post_populate_hooks != nullptr) return p;
        pu_alloc_free(p);
    }
    pmetadata_populator_log_out_of_memory(tag, what);
    return nullptr;
}
// Fires the "post_populate" hooks with a NULL argument.
template <typename P>
pu_bool pmetadata_hooked_finish(pmetadata_populator *populator, pmedia_metadata *metadata,
                                xmlDoc *doc) {
    pmetadata_populator_hook_list *list = reinterpret_cast<P *>(populator)->post_populate_hooks;
    return list->invoke(list, populator, metadata, doc, nullptr);
}

// Appends prefix name suffix for every name, in order; false when the list cannot grow.
template <typename Names>
pu_bool pmetadata_append_profiles(pu_str_array *list, const std::string &prefix, const Names &names,
                                  const char *suffix) {
    for (const auto &name : names) {
        if (!pu_str_array_cato(list, (prefix + name + suffix).c_str())) return false;
    }
    return true;
}
