// Reading helpers of the SCPD and SOAP fault parsers (see pupnp_scpd_xml_private.h).
#include "upnp/pupnp_scpd_xml_private.h"

#include <string.h>

#include <string_view>

#include "util/pu_file.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

// The four white space characters of XML, written out so that the result does not depend on the
// locale as isspace does.
bool is_white(char c) {
    return c == '\r' || c == '\n' || c == '\t' || c == ' ';
}

}  // namespace

bool pupnp_scpd_xml_feed(XML_Parser parser, const char *text, size_t length) {
    size_t pos = 0;
    for (;;) {
        // 2500 bytes go out as 1024, 1024 and 452. An exact multiple needs no extra call: with
        // 2048 bytes the second piece is already marked as last. Length 0 makes one empty final
        // call, which expat rejects for lack of a root element.
        size_t piece = length - pos < kPupnpScpdXmlPiece ? length - pos : kPupnpScpdXmlPiece;
        bool last = pos + piece == length;
        if (pu_xml_expat_parse(parser, text + pos, static_cast<int>(piece), last) != XML_STATUS_OK)
            return false;
        pos += piece;
        if (last) return true;
    }
}

bool pupnp_scpd_xml_feed_file(XML_Parser parser, const char *path) {
    int fd = -1;
    if (!pu_file_open_read(&fd, path)) return false;
    char block[kPupnpScpdXmlPiece];
    bool ok = true;
    for (;;) {
        size_t count = 0;
        if (!pu_file_read(fd, block, sizeof(block), &count)) {
            ok = false;
            break;
        }
        // The end of the file shows only as a read of 0 bytes, so a short read is fed as an
        // ordinary piece and the loop goes on.
        bool last = count == 0;
        if (pu_xml_expat_parse(parser, block, static_cast<int>(count), last) != XML_STATUS_OK) {
            ok = false;
            break;
        }
        if (last) break;
    }
    // Every way out of the loop comes through here, so the descriptor is also closed after a read
    // or parse error.
    pu_file_close(fd);
    return ok;
}

bool pupnp_scpd_xml_name_is(const char *name, const char *uri, const char *local) {
    std::string_view all(name);
    // Searches from the end because a local name can't contain '|' while a URI might: "a|b|scpd"
    // splits into "a|b" and "scpd". A name without a separator matches only when uri is NULL.
    size_t sep = all.rfind(kPupnpScpdXmlNsSeparator);
    if (sep == all.npos) return uri == nullptr && all == local;
    return uri != nullptr && all.substr(0, sep) == uri && all.substr(sep + 1) == local;
}

const char *pupnp_scpd_xml_local_name(const char *name) {
    const char *sep = strrchr(name, kPupnpScpdXmlNsSeparator);
    return sep != nullptr ? sep + 1 : name;
}

pupnp_scpd_xml_text::pupnp_scpd_xml_text()
    : condensed_(pu_xml_parser_config_get_condensed_characters()) {
    pu_uchar_array_init(&buffer_);
}

pupnp_scpd_xml_text::~pupnp_scpd_xml_text() {
    pu_array_free(&buffer_);
}

void pupnp_scpd_xml_text::reset() {
    pu_array_truncate(&buffer_);
    pending_ = false;
}

// May be called many times for one text; pending_ carries an open run of condensed characters over
// to the next call. If space and LF are condensed, " a \n b " becomes "a b": the leading space is
// dropped, the inner run becomes one space, and the last run is left pending.
void pupnp_scpd_xml_text::add(const char *chars, int length) {
    for (int i = 0; i < length; ++i) {
        char c = chars[i];
        if (buffer_.used == 0 && !pending_ && is_white(c)) continue;
        // The NUL test is needed because strchr also finds the terminator of condensed_.
        if (c != '\0' && strchr(condensed_, c) != nullptr) {
            pending_ = true;
            continue;
        }
        if (pending_) {
            pu_uchar_array_cato(&buffer_, ' ');
            pending_ = false;
        }
        pu_uchar_array_cato(&buffer_, static_cast<uint8_t>(c));
    }
}

const char *pupnp_scpd_xml_text::finish(uint32_t *length) {
    // Drops a run left open at the end, so it never becomes a space.
    pending_ = false;
    uint32_t n = buffer_.used;
    // White space that is not among the condensed characters was stored as it came, so it is cut
    // here by looking back from the end.
    const char *t = static_cast<const char *>(buffer_.data);
    while (n > 0 && is_white(t[n - 1])) --n;
    // Appends a NUL and then takes it off the count again: for "a b" four bytes are written but
    // three stay in use. The caller gets a terminated string, and its length leaves out the NUL.
    if (!pu_array_truncate_length(&buffer_, n) || !pu_uchar_array_cat0(&buffer_) ||
        !pu_array_remove_end(&buffer_))
        return nullptr;
    *length = n;
    return static_cast<const char *>(buffer_.data);
}
