// Reading helpers shared by the control point's SCPD and SOAP fault parsers: feeding expat in
// pieces, matching its "namespace URI|local name" element names, and collecting element text
// by the rules of the system's XML readers (leading CR, LF, tab and space dropped, runs of the
// configured condensed characters written as one space before further text, trailing CR, LF,
// tab and space cut when the element ends).
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"

// Pieces fed to expat, from memory and from files alike.
constexpr size_t kPupnpScpdXmlPiece = 1024;
constexpr char kPupnpScpdXmlNsSeparator = '|';

// Feeds length bytes in pieces, the last one as the end of the document; false when expat
// reports an error or a handler stopped the parser.
bool pupnp_scpd_xml_feed(XML_Parser parser, const char *text, size_t length);
// The same with a file read in blocks; its final empty read is fed as the end.
bool pupnp_scpd_xml_feed_file(XML_Parser parser, const char *path);

// The expat name is local in the namespace uri (NULL: in no namespace).
bool pupnp_scpd_xml_name_is(const char *name, const char *uri, const char *local);
// The local part of an expat name.
const char *pupnp_scpd_xml_local_name(const char *name);

// Text of one element.
class pupnp_scpd_xml_text {
public:
    pupnp_scpd_xml_text();
    ~pupnp_scpd_xml_text();
    pupnp_scpd_xml_text(const pupnp_scpd_xml_text &) = delete;
    pupnp_scpd_xml_text &operator=(const pupnp_scpd_xml_text &) = delete;

    void reset();
    void add(const char *chars, int length);
    // The text without its trailing white space, NUL-terminated, with its length; NULL when
    // memory ran out. Valid until the next change.
    const char *finish(uint32_t *length);

private:
    pu_uchar_array buffer_;
    const char *condensed_;
    bool pending_ = false;  // a run of condensed characters waits to become one space
};
