// Shared helpers of the configuration and description readers (see pupnp_xml_private.h).
#include "upnp/pupnp_xml_private.h"

#include <string.h>

#include "util/pu_file.h"
#include "util/pu_xml_expat.h"

// Reads configuration and description files piece by piece into an expat parser and gives the
// parser's handlers the tools to take its output apart. Names are split at the last separator, and
// the name comparison builds on that split. Element text may arrive in several calls, so it is
// collected in a buffer whose flags carry the white-space state from one call to the next; init
// comes first, reset starts a new text and free ends its use.
bool pupnp_xml_parse_file(XML_Parser parser, const char *path) {
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) return false;
    char piece[kPupnpXmlFeedPiece];
    bool ok = true;
    for (;;) {
        size_t count = 0;
        if (!pu_file_read(fd, piece, sizeof(piece), &count)) {
            ok = false;
            break;
        }
        // The empty piece at the end of the file still goes to expat, because only a final call
        // makes it report a document that breaks off.
        bool last = count == 0;
        if (pu_xml_expat_parse(parser, piece, static_cast<int>(count), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last) break;
    }
    pu_file_close(fd);
    return ok;
}

void pupnp_xml_split_name(const char *name, std::string_view *uri, std::string_view *local) {
    std::string_view all(name);
    size_t sep = all.rfind(kPupnpXmlNsSeparator);
    if (sep == all.npos) {
        *uri = std::string_view();
        *local = all;
    } else {
        *uri = all.substr(0, sep);
        *local = all.substr(sep + 1);
    }
}

bool pupnp_xml_name_is(const char *name, const char *uri, const char *local) {
    std::string_view u, l;
    pupnp_xml_split_name(name, &u, &l);
    return l == local && u == (uri == nullptr ? "" : uri);
}

bool pupnp_xml_is_space(char c) {
    return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

void pupnp_xml_text_init(pupnp_xml_text *text) {
    pu_uchar_array_init(&text->buffer);
    text->started = false;
    text->pending = false;
}

void pupnp_xml_text_free(pupnp_xml_text *text) {
    pu_array_free(&text->buffer);
}

void pupnp_xml_text_reset(pupnp_xml_text *text) {
    pu_array_truncate(&text->buffer);
    text->started = false;
    text->pending = false;
}

void pupnp_xml_text_add(pupnp_xml_text *text, const char *chars, int length) {
    for (int i = 0; i < length; ++i) {
        char c = chars[i];
        if (pupnp_xml_is_space(c)) {
            // White space before the first character leaves pending false, and a trailing run is
            // never written: " a \n b " gives "a b".
            text->pending = text->started;
            continue;
        }
        if (text->pending) pu_uchar_array_cato(&text->buffer, ' ');
        text->pending = false;
        text->started = true;
        pu_uchar_array_cato(&text->buffer, static_cast<uint8_t>(c));
    }
}

const char *pupnp_xml_text_get(pupnp_xml_text *text) {
    // Taking the NUL off again lets a later add continue right behind the text.
    if (!pu_uchar_array_cat0(&text->buffer)) return nullptr;
    pu_array_remove_end(&text->buffer);
    // The NUL stays in storage just past the used bytes.
    return static_cast<const char *>(text->buffer.data);
}
