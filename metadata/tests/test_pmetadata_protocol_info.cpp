// protocolInfo normalisation, building with overrides and the internal form.
#include <gtest/gtest.h>

#include "av/pav_xml.h"
#include "metadata/pmetadata_protocol_info.h"
#include "util/pu_xml_dom.h"

namespace {

// Runs tables of protocolInfo strings through the functions that rewrite them, then applies the
// normalisation to res elements in a parsed document. Normalising treats its arguments as defaults
// for what is absent, making treats them as replacements, and the internal form takes no arguments
// and drops certain parameters. Each table shares one output buffer between its rows, so a call
// must replace the earlier content and not append to it.
const char kFlags[] = "00f00000000000000000000000000000";

TEST(PmetadataProtocolInfo, Normalize) {
    struct row {
        // The arguments after in are defaults, and NULL means there is none. A "*" protocol takes
        // the default, while a present one such as rtsp-rtp-udp is kept.
        const char *in, *protocol, *op, *ci, *flags;
        // The failing rows have too few or too many fields, a parameter without "=", or a CI value
        // longer than one character.
        const char *out;  // NULL: fails
    } rows[] = {
        {"*:*:image/jpeg:*", "http-get", "01", "0", kFlags,
         "http-get:*:image/jpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
         "00f00000000000000000000000000000"},
        // A present OP of "00" is dropped, not replaced.
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=00;X=1", "http-get", "01", "0", nullptr,
         "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0;X=1"},
        // Present values win; the fixed order puts PN, OP, CI and FLAGS before the others.
        {"rtsp-rtp-udp:*:video/mpeg:X=2;DLNA.ORG_CI=1;DLNA.ORG_OP=10;DLNA.ORG_PN=MPEG_PS_PAL",
         "http-get", "01", "0", kFlags,
         "rtsp-rtp-udp:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_PAL;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
         "DLNA.ORG_FLAGS=00f00000000000000000000000000000;X=2"},
        // Without defaults nothing is added; no parameter at all is "*".
        {"*:*:text/plain:*", "http-get", nullptr, nullptr, nullptr, "http-get:*:text/plain:*"},
        // Escaped ":" in a field survives.
        {"http-get:a\\:b:x/y:*", "http-get", nullptr, nullptr, nullptr, "http-get:a\\:b:x/y:*"},
        {"http-get:*:audio/mpeg", "http-get", "01", "0", nullptr, nullptr},
        {"http-get:*:audio/mpeg:*:extra", "http-get", "01", "0", nullptr, nullptr},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP", "http-get", "01", "0", nullptr, nullptr},
        {"http-get:*:audio/mpeg:DLNA.ORG_CI=12", "http-get", "01", "0", nullptr, nullptr},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const row &r : rows) {
        const bool ok =
            pmetadata_protocol_info_normalize(r.in, r.protocol, r.op, r.ci, r.flags, &out);
        // Compares success with whether an output is expected, so a malformed row that is wrongly
        // accepted fails here, before its text would be compared.
        EXPECT_EQ(ok, r.out != nullptr) << r.in;
        if (ok && r.out) {
            EXPECT_STREQ(pu_uchar_array_str(&out), r.out) << r.in;
        }
    }
    pu_array_free(&out);
}

TEST(PmetadataProtocolInfo, Make) {
    struct row {
        // NULL leaves that part as it is in the input. In the first row PN and CI are given, so
        // LPCM and 1 are inserted in their fixed places, while OP=00 and X=1 stay. With all of
        // them NULL, even the "*" protocol remains.
        const char *in, *protocol, *pn, *op, *ci, *flags, *out;
    } rows[] = {
        // Given values replace present ones; "00" is kept here.
        {"http-get:*:audio/L16:DLNA.ORG_OP=00;X=1", nullptr, "LPCM", nullptr, "1", nullptr,
         "http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_OP=00;DLNA.ORG_CI=1;X=1"},
        {"*:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG", "http-get", "JPEG_SM", "01", nullptr, kFlags,
         "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_FLAGS="
         "00f00000000000000000000000000000"},
        {"*:*:image/jpeg:*", nullptr, nullptr, nullptr, nullptr, nullptr, "*:*:image/jpeg:*"},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const row &r : rows) {
        ASSERT_TRUE(pmetadata_protocol_info_make(r.in, r.protocol, r.pn, r.op, r.ci, r.flags, &out))
            << r.in;
        EXPECT_STREQ(pu_uchar_array_str(&out), r.out) << r.in;
    }
    // Two fields instead of four are rejected, just as in normalising.
    EXPECT_FALSE(
        pmetadata_protocol_info_make("a:b", nullptr, nullptr, nullptr, nullptr, nullptr, &out));
    pu_array_free(&out);
}

TEST(PmetadataProtocolInfo, Internal) {
    struct row {
        // The protocol becomes "internal" and the network field the loopback address. OP, FLAGS
        // and MAXSP are dropped, while PN, CI and unknown parameters stay in order; if nothing
        // remains, "*" is written. The ";" inside "audio/L16;rate=44100" belongs to the MIME type
        // and does not start the parameters.
        const char *in, *out;
    } rows[] = {
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=01700000000000000000000000000000",
         "internal:127.0.0.1:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_CI=0"},
        {"http-get:*:audio/L16;rate=44100:X=1;DLNA.ORG_OP=01;DLNA.ORG_MAXSP=2;Y=2",
         "internal:127.0.0.1:audio/L16;rate=44100:X=1;Y=2"},
        {"http-get:*:image/png:DLNA.ORG_OP=01", "internal:127.0.0.1:image/png:*"},
    };
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const row &r : rows) {
        ASSERT_TRUE(pmetadata_protocol_info_make_internal(r.in, &out)) << r.in;
        EXPECT_STREQ(pu_uchar_array_str(&out), r.out);
    }
    pu_array_free(&out);
}

TEST(PmetadataProtocolInfo, ResNormalizedInPlace) {
    // protocolInfo stands between two other attributes, so a rewrite that removed it and added it
    // again would move it from index 1 to the end. The second res has no such attribute.
    const char text[] =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"><item id=\"1\">"
        "<res size=\"3\" protocolInfo=\"*:*:audio/mpeg:*\" bitrate=\"9\">u</res><res>v</res>"
        "</item></DIDL-Lite>";
    xmlDoc *doc = pav_xml_parse_memory(text, sizeof text - 1);
    ASSERT_NE(doc, nullptr);
    // The text has no white space between tags, so the first child of the root is the item itself.
    xmlNode *item = xmlDocGetRootElement(doc)->children;
    xmlNode *first = pav_xml_find_element(item->children, "res");
    xmlNode *second = pav_xml_find_element(first->next, "res");
    pu_uchar_array scratch, value;
    pu_uchar_array_init(&scratch);
    pu_uchar_array_init(&value);
    // No default is given for the flags, so only OP and CI are added to the value.
    ASSERT_TRUE(
        pmetadata_res_normalize_protocol_info(first, "http-get", "01", "0", nullptr, &scratch));
    EXPECT_STREQ(pav_xml_get_attribute_value2(first, "protocolInfo", &value),
                 "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    // The attribute keeps its place.
    EXPECT_STREQ(reinterpret_cast<const char *>(pu_xml_dom_attr_get_nth(first, 1)->name),
                 "protocolInfo");
    // Without a protocolInfo attribute there is nothing to normalise, and the call fails instead
    // of creating one from the defaults.
    EXPECT_FALSE(
        pmetadata_res_normalize_protocol_info(second, "http-get", "01", "0", nullptr, &scratch));
    pu_array_free(&value);
    pu_array_free(&scratch);
    // The nodes used above belong to the document and go with it.
    xmlFreeDoc(doc);
}

}  // namespace
