// Hand-written XML output and the reader setting for element text.
//
// There is no writer object: XML is appended piece by piece to a pu_uchar_array. No function
// adds a terminating NUL. Escaping replaces exactly the five characters & < > " ' by their
// entities and copies every other byte as it is, so the caller must pass UTF-8 that
// pu_xml_is_legal_value accepts. A failed append leaves the buffer's failed flag set, and the
// writers then return false (pu_xml_encode_cat alone always returns true).
//
// The condensed-characters set is one process-wide string that the event-driven XML readers
// use while collecting element text; it is meant to be set once at start-up.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

// Appends text with the five special characters replaced by entities; NULL appends nothing.
pu_bool pu_xml_encode_cat(pu_uchar_array *buffer, const char *text);
// "<" name, and ">" when close is set (otherwise attributes may follow).
pu_bool pu_xml_element_start(pu_uchar_array *buffer, const char *name, pu_bool close);
// "</" name ">" CR LF.
pu_bool pu_xml_element_end(pu_uchar_array *buffer, const char *name);
// "<" name ">" escaped value (none when NULL or empty) "</" name ">" CR LF.
pu_bool pu_xml_element_cat(pu_uchar_array *buffer, const char *name, const char *value);
// " " name "=\"" escaped value "\"".
pu_bool pu_xml_attribute_cat(pu_uchar_array *buffer, const char *name, const char *value);
// " xmlns" [":" prefix] "=\"" escaped uri "\""; a NULL or empty prefix declares the default
// namespace.
pu_bool pu_xml_ns_cat(pu_uchar_array *buffer, const char *prefix, const char *uri);
// True when text may stand in an XML document: well-formed UTF-8 (a sequence cut off at the
// end is not) without control bytes below 0x20 other than tab, line feed and carriage return,
// and without U+FFFE and U+FFFF.
// The empty text (and NULL, which the writers treat as empty) is legal.
pu_bool pu_xml_is_legal_value(const char *text);

// Stores a copy of chars as the process-wide set; false when the copy cannot be made, which
// keeps the previous set. Copies stay valid until the process ends, so a reader may keep the
// pointer it got while another thread sets a new value.
pu_bool pu_xml_parser_config_set_condensed_characters(const char *chars);
// The current set; "" until set.
const char *pu_xml_parser_config_get_condensed_characters(void);
