// The DIDL-Lite parser and the packed object form.
//
// The parser turns DIDL-Lite text into pav_didl_object values, one per top-level "item" or
// "container", each in the packed form: one heap block holds the object's attributes,
// properties and texts, so that an object is freed with one call and copied with one
// allocation and a pointer relocation. Element and attribute names are mapped to the interned
// names of the registry; names it does not know are dropped (logged at info level), and so are
// objects nested in objects. A vendor "desc" block (with "id" and "nameSpace") keeps its child
// elements as raw XML text, marked with the attribute pemra:noNeedToEscape="1" so that the
// writer puts it out unescaped.
//
// Decisions a reader would not guess:
// - pemra:noNeedToEscape is set only here, and only on the raw desc blocks this parser builds.
//   The same attribute arriving in a document is dropped wherever it stands, so outside
//   DIDL-Lite can never make the writer emit its text unescaped.
// - Namespace URIs are matched exactly; the DIDL-Lite and upnp namespaces also without their
//   final "/". An element in an unknown namespace is looked up by its local name alone.
// - Text inside a kept desc that stands beside child elements is kept in front of the element
//   that follows it.
// - Objects completed before a failure stay in the array; the call still fails.
//
// The block of a packed object, region after region: a header of seven 32-bit lengths in
// bytes (header, whole block, string pool, attribute pairs, attribute arrays, properties,
// property array header; the header region is padded to pointer alignment), the string pool
// (every value NUL-terminated in document order, then 1 to sizeof(void *) NUL bytes of
// padding up to pointer alignment), the attribute pairs (the object's own, then those of each
// property in order), one attribute array per element that has attributes, the property
// entries, and the property array header. Every pointer inside points into the same block.
#pragma once

#include <libxml/tree.h>
#include <stddef.h>

#include "av/pav_didl_object.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// Parses one document of length bytes and appends one packed object per top-level item or
// container to objects (a pu_array of pav_didl_object). An empty text succeeds with nothing.
// False for a document that is not well-formed or whose root is a known name other than
// "DIDL-Lite", and on allocation failure; a root with an unknown name yields nothing.
pu_bool pav_didl_parser_packed_parse(const char *text, size_t length, pu_array *objects);
// The same; with clear set the array's objects are freed first.
pu_bool pav_didl_parser_packed_parse2(const char *text, size_t length, pu_bool clear,
                                      pu_array *objects);
// The same for a file, read in blocks of 1024 bytes; false when it cannot be opened or read.
pu_bool pav_didl_parser_packed_parse_file(const char *path, pu_array *objects);
pu_bool pav_didl_parser_packed_parse_file2(const char *path, pu_bool clear, pu_array *objects);
pu_bool pav_didl_parser_packed_parse_file3(const char *path, pu_bool clear, pu_array *objects);
// Serialises a libxml2 document and parses the text, clearing the array first.
pu_bool pav_didl_parser_packed_parse_xml_doc(xmlDoc *doc, pu_array *objects);

// Zeroes an object and gives it the packed free and copy operations.
void pav_didl_object_packed(pav_didl_object *object);
// Frees the object's block (NULL is ignored); pav_didl_object_free then zeroes the object.
void pav_didl_object_free_packed(pav_didl_object *object);
// Copies the block into a new one and relocates every inner pointer; the destination owns
// the copy, which is independent of the source. False without a block or when allocation
// fails.
pu_bool pav_didl_object_copy_packed(const pav_didl_object *object, pav_didl_object *destination);
