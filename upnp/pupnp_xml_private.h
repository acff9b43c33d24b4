// Helpers that the readers of device configurations and descriptions share: feeding a file to
// an expat parser in pieces, splitting expat's namespace-qualified names, and collecting
// element text the way these files are read (leading and trailing white space dropped, inner
// runs of CR, LF, tab and space reduced to one space).
#pragma once

#include <expat.h>

#include <string_view>

#include "util/pu_array.h"
#include "util/pu_types.h"

// Separator between namespace URI and local name in the names of a namespace-aware parser.
constexpr char kPupnpXmlNsSeparator = '|';
// The files are read in pieces of this many bytes.
constexpr size_t kPupnpXmlFeedPiece = 1024;

// Feeds the whole file; false when it cannot be read, is not well-formed, or a handler stopped
// the parser.
bool pupnp_xml_parse_file(XML_Parser parser, const char *path);

// Splits "uri|local" (or "local") of a namespace-aware parser.
void pupnp_xml_split_name(const char *name, std::string_view *uri, std::string_view *local);
// The name is local in the namespace uri.
bool pupnp_xml_name_is(const char *name, const char *uri, const char *local);

// Element text collection with white-space normalisation.
typedef struct pupnp_xml_text {
    pu_uchar_array buffer;
    bool started;  // a character other than white space was taken
    bool pending;  // a run of white space waits to become one space
} pupnp_xml_text;

void pupnp_xml_text_init(pupnp_xml_text *text);
void pupnp_xml_text_free(pupnp_xml_text *text);
void pupnp_xml_text_reset(pupnp_xml_text *text);
void pupnp_xml_text_add(pupnp_xml_text *text, const char *chars, int length);
// The collected text, NUL-terminated; NULL when memory ran out.
const char *pupnp_xml_text_get(pupnp_xml_text *text);
// White space of these files: CR, LF, tab and space.
bool pupnp_xml_is_space(char c);
