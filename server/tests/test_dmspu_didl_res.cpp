// Choosing the res of a remote item: the unconverted one with its profile, and the best one
// by score.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "server/recorder/dmspu_didl_res.h"

namespace {

// DLNA.ORG_FLAGS with the given primary flags (8 hex digits).
std::string flags(const char *primary) {
    // Begins with a semicolon, so it can only follow another parameter of the fourth protocolInfo
    // field. The zeros fill up the rest of the value.
    return std::string(";DLNA.ORG_FLAGS=") + primary + "000000000000000000000000";
}

// The first three protocolInfo fields with their closing colon; the tests append the fourth. The
// semicolons belong to the content type in the third field.
const std::string kDtcpTts =
    "http-get:*:application/x-dtcp1;DTCP1HOST=192.168.0.2;DTCP1PORT=5001;"
    "CONTENTFORMAT=video/vnd.dlna.mpeg-tts:";

// The attributes are inserted as they stand and must bring their own quotes.
std::string res(const std::string &protocol_info, const std::string &attributes = "",
                const std::string &url = "http://192.168.0.2/r") {
    return "<res protocolInfo=\"" + protocol_info + "\"" + (attributes.empty() ? "" : " ") +
           attributes + ">" + url + "</res>";
}

// Parses a document with one item and owns the result. The chosen res is a pointer into it, so a
// RemoteItem has to outlive every use of that pointer.
class RemoteItem {
public:
    explicit RemoteItem(const std::string &body) {
        pu_array_init(&objects_, sizeof(pav_didl_object));
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><item id=\"R1\" parentID=\"0\" "
            "restricted=\"1\"><dc:title>t</dc:title><upnp:class>object.item.videoItem"
            "</upnp:class>" +
            body + "</item></DIDL-Lite>";
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function
        // and cannot be used in a constructor.
        EXPECT_TRUE(pav_didl_parser_packed_parse(text.data(), text.size(), &objects_));
        EXPECT_EQ(1u, pu_array_count(&objects_));
    }
    ~RemoteItem() { pav_didl_object_array_free_object(&objects_); }
    const pav_didl_object *object() const {
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0));
    }
    // The index among the res elements of the chosen one.
    int index_of(const pav_didl_object_property *chosen) const {
        // Counts the res elements that come before the chosen one and passes over other
        // properties, so a upnp:radioBand in front does not shift the result. Converted followed
        // by original gives 1 for the original. A pointer that is not among the properties, null
        // included, gives -1.
        int n = 0;
        for (uint32_t i = 0; i < object()->properties->count; ++i) {
            const pav_didl_object_property *p = &object()->properties->properties[i];
            if (p == chosen) return n;
            // Names are compared with ==, not as text, which relies on the parser storing the same
            // value that pav_didl_element_name_res returns.
            if (p->name == pav_didl_element_name_res()) ++n;
        }
        return -1;
    }

private:
    pu_array objects_;
};

struct choice {
    bool found;
    uint32_t index;
    uint8_t is_protected;
    std::string profile;
};

// Runs one selection and copies its outputs into a value, so that nothing returned points into the
// item or the profile array, both of which are gone afterwards.
choice suitable(const std::string &body, bool prefer_small, bool transferable_only) {
    RemoteItem item(body);
    const pav_didl_object_property *chosen = nullptr;
    // Zeroed, so the rows without a result can expect index 0, no protection and an empty profile.
    choice c{};
    pu_uchar_array profile;
    pu_uchar_array_init(&profile);
    c.found = dmspu_didl_find_suitable_res(item.object(), &chosen, &c.is_protected, &c.index,
                                           &profile, prefer_small, transferable_only);
    c.profile = pu_uchar_array_str(&profile);
    if (c.found) {
        // The function reports its choice twice, as a pointer and as an index; both must name the
        // same res.
        EXPECT_EQ(static_cast<int>(c.index), item.index_of(chosen));
    }
    pu_array_free(&profile);
    return c;
}

}  // namespace

TEST(DidlRes, SuitableResByScore) {
    // The flags 00002000 have bit 13 set, which together with the DTCP transport stream makes this
    // the transferable res. DLNA.ORG_CI=1 marks it as converted.
    const std::string converted =
        res(kDtcpTts + "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;DLNA.ORG_CI=1" + flags("00002000"),
            "bitrate=\"900000\" resolution=\"1440x1080\"");
    // Bit 16 is set here but not bit 13, so this res drops out when only transferable ones are
    // wanted, although its profile ranks first otherwise.
    const std::string original =
        res(kDtcpTts + "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0" + flags("00010000"),
            "bitrate=\"3000000\" resolution=\"1920x1080\"");
    const std::string plain = res("http-get:*:video/mpeg:*", "resolution=\"720x480\"");
    // Five fields where protocolInfo has four. The resolution equals that of plain, so a lower
    // score for the failed parse would let plain win at index 1.
    const std::string broken = res("not:a:protocol:info:at all", "resolution=\"720x480\"");
    // The expected index follows the order in which a body is joined: in converted + original +
    // plain these are 0, 1 and 2.
    struct row {
        const char *what;
        std::string body;
        bool prefer_small, transferable_only;
        choice expected;
    } rows[] = {
        {"the unconverted profile ranked first wins",
         converted + original + plain,
         false,
         false,
         {true, 1, 1, "DTCP_MPEG_TS_JP_T"}},
        {"prefer small turns the ranks: no profile at all is first",
         converted + original + plain,
         true,
         false,
         {true, 2, 0, ""}},
        {"only transferable ones: bit 13 with a DTCP transport stream",
         converted + original + plain,
         false,
         true,
         {true, 0, 1, "DTCP_AVC_TS_JP_AAC_T"}},
        {"nothing transferable", original + plain, false, true, {false, 0, 0, ""}},
        {"a protocolInfo that does not parse still competes",
         broken + plain,
         false,
         false,
         {true, 0, 0, ""}},
        {"bitrate from cleartextSize and duration",
         res("http-get:*:video/mpeg:*", "bitrate=\"1000000\"") +
             res("http-get:*:video/mpeg:*",
                 "dlna:cleartextSize=\"7200000000\" duration=\"1:00:00.000\""),
         false,
         false,
         {true, 1, 0, ""}},
        {"a zero duration gives bitrate 0",
         res("http-get:*:video/mpeg:*", "bitrate=\"1000000\"") +
             res("http-get:*:video/mpeg:*",
                 "dlna:cleartextSize=\"7200000000\" duration=\"0:00:00\""),
         false,
         false,
         {true, 0, 0, ""}},
        {"a huge bitrate saturates",
         res("http-get:*:video/mpeg:*", "bitrate=\"2000000\"") +
             res("http-get:*:video/mpeg:*", "bitrate=\"99999999999999999999999999\""),
         false,
         false,
         {true, 1, 0, ""}},
        {"a bitrate that does not scan counts 0",
         res("http-get:*:video/mpeg:*", "bitrate=\"2000000\"") +
             res("http-get:*:video/mpeg:*", "bitrate=\"3e9\""),
         false,
         false,
         {true, 0, 0, ""}},
        {"the pixel count saturates instead of wrapping",
         res("http-get:*:video/mpeg:*", "resolution=\"1920x1080\"") +
             res("http-get:*:video/mpeg:*", "resolution=\"65536x65537\""),
         false,
         false,
         {true, 1, 0, ""}},
        {"70000x70000",
         res("http-get:*:video/mpeg:*", "resolution=\"1920x1080\"") +
             res("http-get:*:video/mpeg:*", "resolution=\"70000x70000\""),
         false,
         false,
         {true, 1, 0, ""}},
        {"malformed resolutions count 0",
         res("http-get:*:video/mpeg:*", "resolution=\"1920x\"") +
             res("http-get:*:video/mpeg:*", "resolution=\"1234567890x1\"") +
             res("http-get:*:video/mpeg:*", "resolution=\"19a0x1080\"") +
             res("http-get:*:video/mpeg:*", "resolution=\"100x100\""),
         false,
         false,
         {true, 3, 0, ""}},
        {"a vendor profile name when DLNA.ORG_PN is absent",
         res("http-get:*:video/mpeg:SONY.COM_PN=MPEG_PS_X;DTV_MVP_PN=Y"),
         false,
         false,
         {true, 0, 0, "MPEG_PS_X"}},
        {"no res", "", false, false, {false, 0, 0, ""}},
    };
    // Two rows by their numbers. 7200000000 bytes in one hour are 7200000000 / 3600 = 2000000 per
    // second, which beats the stated 1000000. 65536x65537 is 4295032832 pixels; wrapped to 32 bits
    // that would be 65536 and lose to 1920x1080 with 2073600, so index 1 is reached only if the
    // product saturates.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const choice c = suitable(r.body, r.prefer_small, r.transferable_only);
        EXPECT_EQ(r.expected.found, c.found);
        EXPECT_EQ(r.expected.index, c.index);
        EXPECT_EQ(r.expected.is_protected, c.is_protected);
        EXPECT_EQ(r.expected.profile, c.profile);
    }
}

// The 33rd res has the best profile and is the transferable one, but lies past the limit. The 32
// before it are equal, which also shows that the first of equals is taken.
TEST(DidlRes, OnlyTheFirst32ResCount) {
    std::string body;
    for (int i = 0; i < 32; ++i) body += res("http-get:*:video/mpeg:*", "bitrate=\"1000\"");
    body += res(kDtcpTts + "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0" + flags("00002000"));
    const choice c = suitable(body, false, false);
    EXPECT_TRUE(c.found);
    EXPECT_EQ(0u, c.index);
    // None of the first 32 is transferable, so finding nothing proves that the last one is ignored
    // and not merely outscored.
    EXPECT_FALSE(suitable(body, false, true).found);
}

// This lookup takes the first res not marked as converted, without scoring. The profile name may
// gain suffixes: _RADIO for the satellite band, then _CATV for a network whose name starts with
// CATV, in that order when both apply. A res whose protocolInfo does not parse is passed over
// here, unlike in the scored choice, so the row that starts with one expects index 1.
TEST(DidlRes, OriginalResAndItsProfile) {
    const std::string converted =
        res(kDtcpTts + "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;DLNA.ORG_CI=1" + flags("00010000"));
    const std::string original =
        res(kDtcpTts + "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0" + flags("00010000"));
    const std::string satellite = "<upnp:radioBand>Satellite</upnp:radioBand>";
    struct row {
        const char *what;
        std::string body;
        const char *network;
        bool found;
        // The -1 of the row without a result is only a filler: the loop compares the outputs after
        // a success alone.
        int index;
        uint8_t link_protected;
        std::string profile;
    } rows[] = {
        {"the first unconverted res", converted + original, nullptr, true, 1, 1,
         "DTCP_MPEG_TS_JP_T"},
        {"satellite radio", satellite + converted + original, nullptr, true, 1, 1,
         "DTCP_MPEG_TS_JP_T_RADIO"},
        {"satellite radio on cable", satellite + original, "CATV_EAST", true, 0, 1,
         "DTCP_MPEG_TS_JP_T_RADIO_CATV"},
        {"another network", original, "BS_1", true, 0, 1, "DTCP_MPEG_TS_JP_T"},
        {"no DLNA.ORG_CI counts as unconverted",
         res("not:parsed") + res("http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_JP_ISO"), "CATV_A",
         true, 1, 0, "MPEG_TS_SD_JP_ISO_CATV"},
        {"without a profile name", res("http-get:*:video/mpeg:*"), nullptr, true, 0, 0, ""},
        {"only converted ones", converted, nullptr, false, -1, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        RemoteItem item(r.body);
        const pav_didl_object_property *chosen = nullptr;
        // Neither 0 nor 1, so a successful call that leaves the flag unset is noticed.
        uint8_t link_protected = 9;
        pu_uchar_array profile;
        pu_uchar_array_init(&profile);
        // Old content has to be replaced, not extended. The row without a profile name expects "",
        // so the array must be cleared even when there is nothing to write.
        pu_uchar_array_copys0(&profile, "stale");
        EXPECT_EQ(r.found, dmspu_didl_get_original_res_profile(
                               item.object(), &chosen, &link_protected, &profile, r.network));
        if (r.found) {
            EXPECT_EQ(r.index, item.index_of(chosen));
            EXPECT_EQ(r.link_protected, link_protected);
            EXPECT_EQ(r.profile, pu_uchar_array_str(&profile));
        }
        pu_array_free(&profile);
    }
}
