// The frame that the format populators (audio, LPCM, pictures, container video) share: one
// record holding the populator head, its "post_populate" hook list and a table of the format's
// own entries, and the helpers with which their populate steps write the item.
//
// Decisions a reader would not guess:
// - A format's information is taken only from metadata of that format's type id, so a
//   populator handed another format's metadata fails instead of reading foreign fields.
// - Strings are written only when present and not blank, numbers only when not 0. A number
//   that does not fit its attribute (32-bit counts, the 32-bit milliseconds of a duration) is
//   left out rather than written from its low bits.
// - is_target holds for the format's MIME test on a file source naming an existing regular
//   file; check_update answers "update" for a new object and "none" for a stored one (a changed
//   file is rebuilt through the common populator's "reparse").
#pragma once

#include <libxml/tree.h>

#include "metadata/pmetadata_populator.h"

typedef struct pmetadata_format_populator_ops {
    pu_bool (*is_mime_type)(const char *mime_type);
    pu_bool (*populate)(pmetadata_populator *populator, pmedia_metadata *metadata, xmlDoc *doc);
    pu_bool (*get_protocol_info_list)(pmetadata_populator *populator, const char *mime_type,
                                      pu_str_array *list);
    // NULL: false for every type / false without touching the list.
    pu_bool (*is_upload_mime_type_supported)(pmetadata_populator *populator, const char *mime_type);
    pu_bool (*get_upload_profile_list)(pmetadata_populator *populator, const char *mime_type,
                                       pu_str_array *list);
} pmetadata_format_populator_ops;

typedef struct pmetadata_format_populator {
    pmetadata_populator head;
    pmetadata_populator_hook_list *post_populate_hooks;  // owned
    const pmetadata_format_populator_ops *ops;           // constant
} pmetadata_format_populator;

// NULL when memory runs out (logged under tag).
pmetadata_populator *pmetadata_format_populator_create(const char *id,
                                                       const pmetadata_format_populator_ops *ops,
                                                       const char *tag);
// Fires the populator's "post_populate" hooks with a NULL argument.
pu_bool pmetadata_format_populator_finish(pmetadata_populator *populator, pmedia_metadata *metadata,
                                          xmlDoc *doc);

// The first item of the document's root, or NULL.
xmlNode *pmetadata_format_find_item(xmlDoc *doc);
// Whether the metadata is of the format whose type id is given.
pu_bool pmetadata_format_is_type(const pmedia_metadata *metadata, const char *type_id);
// The metadata's format information through the format's getter when its type id is type_id,
// else NULL.
template <typename Info>
Info *pmetadata_format_get_info(pmedia_metadata *metadata, const char *type_id,
                                pu_bool (*get_info)(pmedia_metadata *, Info **)) {
    Info *info = nullptr;
    if (!pmetadata_format_is_type(metadata, type_id) || !get_info(metadata, &info)) return nullptr;
    return info;
}
// Opens the metadata's source, reads its size and closes it again.
pu_bool pmetadata_format_get_source_size(pmedia_metadata *metadata, uint64_t *size);

// Replaces the text of the item's first element of that name (adds it when missing) when
// text is present and not blank; false only when the document cannot be changed.
pu_bool pmetadata_format_set_text(xmlNode *item, const char *name, const char *text);
// Adds a further element with the text under the same rule.
pu_bool pmetadata_format_append_text(xmlNode *item, const char *name, const char *text);
// Decimal, when value is not 0 and not above max.
pu_bool pmetadata_format_set_number(xmlNode *item, const char *name, uint64_t value, uint64_t max);
// The item's first res with empty text and the protocolInfo "*:*:" format ":" [ "DLNA.ORG_PN="
// profile ";" ] "DLNA.ORG_CI=0"; NULL when the document cannot be changed.
xmlNode *pmetadata_format_set_res(xmlNode *item, const char *format, const char *profile);
// Attributes of res: a decimal when value is not 0 and not above max; a duration when msec is
// not 0 and fits 32 bits; width "x" height when both are not 0 and fit 32 bits.
pu_bool pmetadata_format_res_number(xmlNode *res, const char *name, uint64_t value, uint64_t max);
pu_bool pmetadata_format_res_duration(xmlNode *res, uint64_t msec);
pu_bool pmetadata_format_res_resolution(xmlNode *res, uint64_t width, uint64_t height);
// bytes x 1000 / msec without overflow; false when msec is 0 or the result passes 64 bits.
pu_bool pmetadata_format_per_second(uint64_t bytes, uint64_t msec, uint64_t *out);
// text itself when it is valid UTF-8, else its bytes read as ISO-8859-1; the result lives in
// out (owned by the caller, pu_alloc_free) or is text itself. False when memory runs out.
pu_bool pmetadata_format_utf8_or_latin1(const char *text, char **out);

#define PMETADATA_FORMAT_U32_MAX 0xFFFFFFFFull
#define PMETADATA_FORMAT_U64_MAX 0xFFFFFFFFFFFFFFFFull
