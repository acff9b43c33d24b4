// The changes the tag service makes to tag documents, on their text: the normalized form in
// which every created or changed document is stored, the removal of tags by id, and the
// replacement, removal and addition of tags one id at a time. Each function reads a whole
// document and writes the whole result (indented, with XML declaration) into out, emptied
// first and NUL-terminated; nothing is stored here, so a failing call leaves the caller's
// document as it was. On failure *code is the UPnP error code of the action ("402", "850",
// "852" or "501").
//
// Normalized form: root TSHR, its first child item, that one's first child tagList (all in
// the tag namespace); only tag elements inside tagList, each with a non-empty type and a
// non-empty id (a missing or empty id gets a new bare 36-character UUID), a chapter only with
// a posTime; the tags in ascending posTime order, equal times in their given order. Whatever
// else stood in tagList is dropped with the warning "Invalid tag element found...".
//
// Decisions a reader would not guess:
// - Documents are read without DTD, entities or network (util/pu_xml_dom.h). A document over
//   TSHR_DOC_MAX_BYTES or with more than TSHR_DOC_MAX_TAGS tags is refused with "852", and
//   newTags with more than TSHR_DOC_MAX_TAGS entries with "402": they come from the network.
// - A tag that is not a chapter and has no posTime cannot be placed and fails with "501".
#pragma once

#include <stddef.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

#define TSHR_DOC_MAX_BYTES (1024u * 1024u)
#define TSHR_DOC_MAX_TAGS 1000u

// The normalized form of a tag document (X_TShrCreateTags).
pu_bool tshr_doc_normalize(const char *text, size_t length, pu_uchar_array *out, const char **code);
// The stored document without the tags whose ids the comma-separated list names; each tag
// is removed once however often it is listed. "850" when none matches or tagList is empty.
pu_bool tshr_doc_remove_tags(const char *stored, size_t length, const char *tag_ids,
                             pu_uchar_array *out, const char **code);
// X_TShrSetTags on the stored document: for each pair of the two comma-separated lists an
// empty new tag removes the tag of that id, another replaces it (or is added when no tag has
// the id); the new tag's root must be a tag in no namespace with that id. Lists of different
// lengths: "402". Empty lists give the stored text unchanged.
// The two lists split and pair (at most TSHR_DOC_MAX_TAGS entries).
pu_bool tshr_doc_pairs_valid(const char *tag_ids, const char *new_tags);
pu_bool tshr_doc_set_tags(const char *stored, size_t length, const char *tag_ids,
                          const char *new_tags, pu_uchar_array *out, const char **code);
