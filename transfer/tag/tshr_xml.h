// The tag document: the system's own exchange and storage format for the tags of one
// recording (root "TSHR" in the tag namespace, one "item", one "tagList", "tag" elements with
// "posTime" and "dc:title"). This module holds the names of the document, the writer of the
// empty document, the writing conventions every writer of tag documents shares and the tag
// ids that converters give the tags they create.
//
// Writing conventions: every line ends in CR LF, two spaces of indentation a level below the
// root, a leaf on one line (an empty leaf as its start tag followed by its end tag), and the
// five characters & < > " ' escaped. posTime is written H:MM:SS[.mmm] (the DIDL-Lite duration
// form) and read with the DIDL-Lite duration parser, as an unsigned 32-bit count of ms.
//
// Decisions a reader would not guess:
// - CU_TEST is read once per process: when set, every tag id made here is the bare "uuid:",
//   so test runs of converted documents compare byte for byte. A warning says so, since the
//   ids of such a daemon are not unique.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_types.h"

// "urn:schemas-harlok-com:tshr-1-0", the default namespace of the document.
const char *ptshrsc_cds_urn_tshr(void);
const char *ptshrsc_cds_element_name_tshr(void);      // "TSHR"
const char *ptshrsc_cds_element_name_tag_list(void);  // "tagList"
const char *ptshrsc_cds_element_name_tag(void);       // "tag"
const char *ptshrsc_cds_element_name_pos_time(void);  // "posTime"

// The Dublin Core element set 1.1 namespace name, bound to the prefix "dc" in tag documents.
#define TSHR_XML_URN_DC "http://purl.org/dc/elements/1.1/"
// The type of a chapter point.
#define TSHR_XML_TYPE_CHAPTER "Chapter"
// The prefix of the ids converters give the tags they create.
#define TSHR_XML_TAG_ID_PREFIX "uuid:"
// The environment variable that makes every tag id the bare prefix.
#define TSHR_XML_TEST_VARIABLE "CU_TEST"

// "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" CR LF.
pu_bool tshr_xml_cat_declaration(pu_uchar_array *out);
// The start tag of the root with the tag namespace and the dc prefix, in that order, CR LF.
pu_bool tshr_xml_cat_root_start(pu_uchar_array *out);
// Appends the empty tag document for one item; NULL writes the id attribute with an empty
// value.
pu_bool tshr_xml_make_empty(pu_uchar_array *out, const char *item_id);
// Appends "uuid:" and a new time-based UUID (only "uuid:" while CU_TEST is set) and a NUL;
// false when no UUID can be made or the buffer cannot grow.
pu_bool tshr_xml_make_tag_id(pu_uchar_array *out);
// Appends the same id without NUL.
pu_bool tshr_xml_cat_tag_id(pu_uchar_array *out);
// Appends n indentation steps of two spaces.
pu_bool tshr_xml_indent(pu_uchar_array *out, uint32_t n);
// Terminates text with a NUL (not counted in its length) and appends it escaped.
pu_bool tshr_xml_cat_text(pu_uchar_array *out, pu_uchar_array *text);
// A leaf on one line at the indentation level: start tag, escaped text (none for NULL), end
// tag, CR LF.
pu_bool tshr_xml_cat_leaf(pu_uchar_array *out, uint32_t level, const char *name, const char *text);
// A start tag without attributes on its own line at the level / an end tag likewise.
pu_bool tshr_xml_cat_start(pu_uchar_array *out, uint32_t level, const char *name);
pu_bool tshr_xml_cat_end(pu_uchar_array *out, uint32_t level, const char *name);
// Reads a posTime text: the leading time in any form the DIDL-Lite duration parser takes.
// False for an empty or unparsable time.
pu_bool tshr_xml_scan_pos_time(const char *text, uint32_t *msec);
// Appends the position as H:MM:SS and ".mmm" when the milliseconds are not 0.
pu_bool tshr_xml_cat_pos_time(pu_uchar_array *out, uint32_t msec);
