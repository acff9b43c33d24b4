// The remote device model: descriptions parsed into records (URL resolution, device and
// service choice, icons, capability tokens and the flags derived from them) and the typed
// array operations.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/remote/dvcdsc_device.h"

namespace {

// Feeds device descriptions to the parser and checks the records it appends to an array, then
// tests the array operations and the model checks on such records. Descriptions come from fixture
// files or from server(), which wraps extra elements in a minimal valid MediaServer. The devices
// struct owns the array, and repeated parse() calls on one object add to it. Two kinds of
// rejection are kept apart: a bad document makes the parse return false, while an unacceptable
// device is logged and dropped and the parse still returns true. This location is the base for
// relative URLs when a description has no URLBase.
const char *kLocation = "http://192.168.1.10:9000/desc.xml";

std::string fixture(const std::string &name) {
    return pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/dvcdsc/" + name);
}

// Frees the records in its destructor, so a failed ASSERT that leaves a test early does not leak
// them.
struct devices {
    pu_array a;
    devices() { dvcdsc_device_array_init(&a); }
    ~devices() { dvcdsc_device_array_free_object(&a); }
    uint32_t count() const { return pu_array_count(&a); }
    dvcdsc_device *at(uint32_t i) const {
        return static_cast<dvcdsc_device *>(pu_array_get_pos(&a, i));
    }
    bool parse(const std::string &text, const char *location = kLocation) {
        return dvcdsc_device_parser_parse(&a, text.data(), text.size(), location);
    }
};

// A MediaServer description with the given extra elements inside its device element.
std::string server(const std::string &extra, const std::string &udn = "uuid:server-1") {
    // The prefixes that the tests use in extra are declared on the root. Both arguments go in
    // unescaped, which lets a test pass a character reference in a UDN. The service URLs are
    // relative, so where they end up depends on the location or on an inserted URLBase.
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\" "
           "xmlns:sptv=\"urn:schemas-skyperfectv-co-jp:device-1-0\" "
           "xmlns:jlabs=\"urn:schemas-jlabs-or-jp:device-1-0\" "
           "xmlns:hdlnk=\"urn:schemas-hdlnk-org:device-1-0\" "
           "xmlns:mv=\"urn:schemas-toshiba-co-jp:movemetadata-1-0/\" "
           "xmlns:av=\"urn:schemas-sony-com:av\">\n"
           "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
           "<friendlyName>Server</friendlyName><UDN>" +
           udn + "</UDN>" + extra +
           "<serviceList>"
           "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
           "<SCPDURL>/cds.xml</SCPDURL><controlURL>/cds/c</controlURL>"
           "<eventSubURL>/cds/e</eventSubURL></service>"
           "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
           "<SCPDURL>/cms.xml</SCPDURL><controlURL>/cms/c</controlURL>"
           "<eventSubURL>/cms/e</eventSubURL></service>"
           "</serviceList></device></root>\n";
}

std::string list_of(const pu_str_array &l) {
    std::string out;
    for (uint32_t i = 0; i < pu_array_count(&l.list); ++i) {
        if (i) out += ",";
        out += pu_str_array_get_pos(&l, i);
    }
    return out;
}

TEST(DvcdscParser, UrlBaseAfterServiceListResolvesEveryUrl) {
    devices d;
    pu_testing::log_capture log;
    ASSERT_TRUE(d.parse(fixture("urlbase.xml")));
    ASSERT_EQ(d.count(), 1u);
    const dvcdsc_device *r = d.at(0);
    EXPECT_STREQ(r->friendly_name, "Living room server");
    EXPECT_STREQ(r->udn, "uuid:11111111-2222-3333-4444-555555555555");
    EXPECT_STREQ(r->model_number, "NAS-1");
    EXPECT_STREQ(r->dlnadoc, "DMS-1.50");
    // The expected value is an empty string, not null: EXPECT_STREQ tells the two apart.
    EXPECT_STREQ(r->hdlnkdoc, "");
    EXPECT_STREQ(r->model_description, "");
    // The first ContentDirectory fills the slot; the second is ignored.
    EXPECT_STREQ(r->cds.service_type, "urn:schemas-upnp-org:service:ContentDirectory:1");
    // The port is 8080 from URLBase, not the 9000 of kLocation. The host is the same, so a
    // different port alone does not get a service dropped.
    EXPECT_STREQ(r->cds.scpd_url, "http://192.168.1.10:8080/base/cds/scpd.xml");
    EXPECT_STREQ(r->cds.control_url, "http://192.168.1.10:8080/base/cds/control");
    EXPECT_STREQ(r->cds.event_sub_url, "http://192.168.1.10:8080/base/cds/event");
    // This path replaces the /base/ part, while the ContentDirectory URLs above keep it.
    EXPECT_STREQ(r->cms.control_url, "http://192.168.1.10:8080/cms/control");
    EXPECT_TRUE(dvcdsc_service_is_empty(&r->xsrs));
    // 48 png, 120 jpeg, 120 png: the 120 png.
    EXPECT_STREQ(r->icon.mimetype, "image/png");
    EXPECT_EQ(r->icon.width, 120u);
    EXPECT_STREQ(r->icon.url, "http://192.168.1.10:8080/base/icon/120.png");
    EXPECT_TRUE(r->uploadable);  // av-upload
    EXPECT_TRUE(r->dn_source);   // dtcp-move, without any request
    EXPECT_FALSE(log.contains("invalid"));
}

TEST(DvcdscParser, EmbeddedServerSecondRootAndForeignHost) {
    devices d;
    pu_testing::log_capture log;
    ASSERT_TRUE(d.parse(fixture("embedded.xml")));
    ASSERT_EQ(d.count(), 1u);
    const dvcdsc_device *r = d.at(0);
    EXPECT_STREQ(r->udn, "uuid:embedded-server");
    EXPECT_STREQ(r->device_type, "urn:schemas-upnp-org:device:MediaServer:2");
    // 48 jpeg then 120 jpeg: the 120 jpeg.
    EXPECT_STREQ(r->icon.url, "http://192.168.1.10:9000/s120.jpg");
    EXPECT_STREQ(r->cms.scpd_url, "http://192.168.1.10:9000/cms.xml");
    const std::string all = log.all();
    // Counts the refusals, since contains() could not tell one from several. Each search resumes
    // one character after the last hit.
    size_t n = 0;
    for (size_t at = all.find("invalid device description"); at != std::string::npos;
         at = all.find("invalid device description", at + 1))
        ++n;
    EXPECT_EQ(n, 1u) << all;
    EXPECT_TRUE(log.contains("invalid service description")) << all;
    // The second root leaves no trace in the log at all; it is not reported as an invalid device.
    EXPECT_FALSE(log.contains("second-root")) << all;
    // The result is an index. A search for version 1 finds the version 2 server at 0, but a search
    // for version 3 returns 1, the length of the array, which means not found. A device thus
    // matches requests up to its own version.
    EXPECT_EQ(dvcdsc_device_array_find(&d.a, "uuid:embedded-server",
                                       "urn:schemas-upnp-org:device:MediaServer:1"),
              0u);
    EXPECT_EQ(dvcdsc_device_array_find(&d.a, "uuid:embedded-server",
                                       "urn:schemas-upnp-org:device:MediaServer:3"),
              1u);
}

TEST(DvcdscParser, ServicesOnAnotherHostAreDropped) {
    devices d;
    pu_testing::log_capture log;
    // URLBase naming a third host moves every service there: the device loses both.
    std::string text = server("");
    text.insert(text.find("<device>"), "<URLBase>http://10.0.0.99/</URLBase>");
    // Losing every device is not a parse failure: the call succeeds and only the log tells why the
    // array is empty.
    ASSERT_TRUE(d.parse(text));
    EXPECT_EQ(d.count(), 0u);
    EXPECT_TRUE(log.contains("invalid service description"));
    EXPECT_TRUE(log.contains("invalid device description"));
}

TEST(DvcdscParser, Tokens) {
    // Each row gives one capability element and what must follow from it. Flag fields override
    // plain tokens in the same list: LC_POWEROFF with CAP_FLAG=0 ends up false, and MPEG_TTS_CP
    // with a PN_FLAG yields only the profile of the flag. Having profiles does not by itself make
    // a device uploadable, as the RADIO and upload_dub_sink rows show.
    const struct {
        const char *extra;
        const char *profiles;
        bool uploadable, dn_source, lc_poweroff;
    } cases[] = {
        {"", "", false, false, false},
        {"<sptv:X_SPTVCAP>RADIO-A,RADIO-B</sptv:X_SPTVCAP>",
         "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T_RADIO,DTCP_AVC_TS_JP_AAC_T_RADIO", false, false, false},
        {"<sptv:X_SPTVCAP>REC-1.00</sptv:X_SPTVCAP>", "", true, false, false},
        {"<sptv:X_SPTVCAP>DLMV-1.00</sptv:X_SPTVCAP>", "", false, true, false},
        {"<jlabs:X_JLABSCAP>upload_dub_sink-1.0</jlabs:X_JLABSCAP>",
         "DTCP_MPEG_TS_JP_T_CATV,DTCP_MPEG_TS_SD_JP_MPEG1_L2_T_CATV", false, false, false},
        {"<mv:X_move_support>MPEG_TTS_CP,LC_POWEROFF</mv:X_move_support>", "DTCP_MPEG_TS_JP_T",
         true, false, true},
        {"<mv:X_move_support>LC_POWEROFF,CAP_FLAG=0</mv:X_move_support>", "", false, false, false},
        {"<mv:X_move_support>CAP_FLAG=40000000</mv:X_move_support>", "", false, false, true},
        {"<mv:X_move_support>PN_FLAG=C0000000</mv:X_move_support>",
         "DTCP_MPEG_TS_JP_T,DTCP_AVC_TS_JP_AAC_T", true, false, false},
        {"<mv:X_move_support>MPEG_TTS_CP,PN_FLAG=40000000</mv:X_move_support>",
         "DTCP_AVC_TS_JP_AAC_T", true, false, false},
        {"<dlna:X_DLNACAP>image-upload</dlna:X_DLNACAP>", "", true, false, false},
        {"<dlna:X_DLNACAP>dtcp-copy</dlna:X_DLNACAP>", "", false, true, false},
        // An element of the right name in another namespace is skipped.
        {"<X_DLNACAP>av-upload</X_DLNACAP>", "", false, false, false},
    };
    for (const auto &c : cases) {
        devices d;
        ASSERT_TRUE(d.parse(server(c.extra))) << c.extra;
        ASSERT_EQ(d.count(), 1u) << c.extra;
        const dvcdsc_device *r = d.at(0);
        // The comparison is on the joined text, so the order of the profiles matters too.
        EXPECT_EQ(list_of(r->upload_profiles), c.profiles) << c.extra;
        // The double negation reduces a flag to true or false, so a nonzero value other than 1
        // would still match.
        EXPECT_EQ(!!r->uploadable, c.uploadable) << c.extra;
        EXPECT_EQ(!!r->dn_source, c.dn_source) << c.extra;
        EXPECT_EQ(!!r->lc_poweroff, c.lc_poweroff) << c.extra;
    }
}

TEST(DvcdscParser, FailingPasses) {
    // Each text must make the whole parse fail: a flag value that is not hexadecimal, is missing
    // or has nine digits, a root in a foreign namespace, an unclosed document, a text one
    // character over its bound, and a document type that declares an entity.
    const struct {
        std::string text;
    } cases[] = {
        {server("<mv:X_move_support>CAP_FLAG=zz</mv:X_move_support>")},
        {server("<mv:X_move_support>PN_FLAG</mv:X_move_support>")},
        {server("<mv:X_move_support>CAP_FLAG=123456789</mv:X_move_support>")},
        {"<root xmlns=\"urn:other\"><device/></root>"},
        {"<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"},
        {server("<modelDescription>" + std::string(DVCDSC_TEXT_MAX + 1, 'x') +
                "</modelDescription>")},
        {"<?xml version=\"1.0\"?><!DOCTYPE root [<!ENTITY a \"aaaa\">]>"
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">&a;</root>"},
    };
    for (const auto &c : cases) {
        devices d;
        // Only the start of the text is printed, because one case is longer than DVCDSC_TEXT_MAX.
        EXPECT_FALSE(d.parse(c.text)) << c.text.substr(0, 200);
        EXPECT_EQ(d.count(), 0u);
    }
    // A list of more than the bound aborts as well.
    std::string many;
    // Counting up to and including the bound gives DVCDSC_LIST_MAX + 1 tokens, one too many.
    for (uint32_t i = 0; i <= DVCDSC_LIST_MAX; ++i) many += (i ? ",t" : "t") + std::to_string(i);
    devices d;
    EXPECT_FALSE(d.parse(server("<dlna:X_DLNACAP>" + many + "</dlna:X_DLNACAP>")));
}

TEST(DvcdscParser, RefusedUdns) {
    // The device database stores a server's profiles and destinations under its UDN plus -UP or
    // -DE, so a UDN with such an ending could collide with another server's keys. A control
    // character and an empty UDN are refused as well.
    const char *cases[] = {"uuid:x-UP", "uuid:x-DE", "uuid:a&#127;b", ""};
    for (const char *udn : cases) {
        devices d;
        pu_testing::log_capture log;
        ASSERT_TRUE(d.parse(server("", udn))) << udn;
        EXPECT_EQ(d.count(), 0u) << udn;
        EXPECT_TRUE(log.contains("invalid device description")) << udn;
    }
    devices d;
    // The prefix takes five characters, so this UDN is exactly DVCDSC_UDN_MAX long and is
    // accepted. The next one is a single character longer and is dropped, with the parse still
    // succeeding.
    EXPECT_TRUE(d.parse(server("", "uuid:" + std::string(DVCDSC_UDN_MAX - 5, 'a'))));
    EXPECT_EQ(d.count(), 1u);
    devices too_long;
    EXPECT_TRUE(too_long.parse(server("", "uuid:" + std::string(DVCDSC_UDN_MAX - 4, 'a'))));
    EXPECT_EQ(too_long.count(), 0u);
}

TEST(DvcdscParser, NoMoreThanSixteenDevices) {
    std::string inner;
    for (int i = 0; i < 20; ++i) {
        std::string one = server("", "uuid:s" + std::to_string(i));
        // Cuts the device element, with its closing tag, out of a complete description. The
        // namespace declarations stay behind on the old root, and the root of the outer
        // description supplies them again.
        const size_t a = one.find("<device>");
        const size_t b = one.rfind("</device>") + strlen("</device>");
        inner += one.substr(a, b - a);
    }
    // The embedded devices go in as extra, ahead of the outer device's own service list, so the
    // outer one is not yet complete while they are read.
    std::string text = server("<deviceList>" + inner + "</deviceList>", "uuid:outer");
    devices d;
    pu_testing::log_capture log;
    ASSERT_TRUE(d.parse(text));
    // The outer record stays open while 15 embedded ones are accepted; the rest are ignored.
    ASSERT_EQ(d.count(), DVCDSC_DEVICE_MAX);
    // The outer device comes first although it ends last, so records keep the order in which the
    // devices start. With it at 0, s0 is at 1 and s14 at 15, the last place.
    EXPECT_STREQ(d.at(0)->udn, "uuid:outer");
    EXPECT_STREQ(d.at(15)->udn, "uuid:s14");
    EXPECT_TRUE(log.contains("more than 16 devices"));
}

TEST(DvcdscArrays, RemoveTruncateAndClone) {
    devices d;
    // Three parses into one object leave three records, in the order of the calls.
    ASSERT_TRUE(d.parse(server("<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP>", "uuid:a")));
    ASSERT_TRUE(d.parse(server("", "uuid:b")));
    ASSERT_TRUE(d.parse(server("", "uuid:c")));
    ASSERT_EQ(d.count(), 3u);
    dvcdsc_device copy;
    // Taken before the removals; the checks after truncation prove that the clone shares no memory
    // with the array.
    ASSERT_TRUE(dvcdsc_device_clone(d.at(0), &copy));
    // Truncating cannot lengthen: 4 is refused while there are 3 records.
    EXPECT_FALSE(dvcdsc_device_array_truncate_length(&d.a, 4));
    EXPECT_TRUE(dvcdsc_device_array_remove(&d.a, 1));
    EXPECT_STREQ(d.at(1)->udn, "uuid:c");
    // After the removal only indexes 0 and 1 exist, so 2 is out of range and must be refused.
    EXPECT_FALSE(dvcdsc_device_array_remove(&d.a, 2));
    EXPECT_TRUE(dvcdsc_device_array_truncate_length(&d.a, 1));
    EXPECT_EQ(d.count(), 1u);
    EXPECT_TRUE(dvcdsc_device_array_truncate(&d.a));
    EXPECT_STREQ(copy.udn, "uuid:a");
    EXPECT_STREQ(copy.cds.control_url, "http://192.168.1.10:9000/cds/c");
    EXPECT_EQ(list_of(copy.dlnacap), "av-upload");
    ASSERT_TRUE(dvcdsc_device_merge_upload_profiles(&copy, "A,B"));
    // B is already present and is not added twice; new names go to the end.
    ASSERT_TRUE(dvcdsc_device_merge_upload_profiles(&copy, "B,C"));
    EXPECT_EQ(list_of(copy.upload_profiles), "A,B,C");
    // A server's full list passes the bound of the other lists, up to the profiles' own.
    std::string many;
    // Starts at 3 because A, B and C are already there. The names P3 up to P(DVCDSC_PROFILES_MAX -
    // 1) therefore fill the list exactly, and a single further name must fail.
    for (uint32_t i = 3; i < DVCDSC_PROFILES_MAX; ++i)
        many += (i > 3 ? ",P" : "P") + std::to_string(i);
    EXPECT_TRUE(dvcdsc_device_merge_upload_profiles(&copy, many.c_str()));
    EXPECT_EQ(pu_array_count(&copy.upload_profiles.list), DVCDSC_PROFILES_MAX);
    EXPECT_FALSE(dvcdsc_device_merge_upload_profiles(&copy, "Q"));
    // The clone does not belong to the devices object, so it has to be freed by hand.
    dvcdsc_device_free(&copy);
}

TEST(DvcdscBdz, ModelYearsAndMoves) {
    // The year must follow BDZ- as four digits and be 2013 or later: 2012 fails, 2013 passes. A
    // suffix is optional, as BDZ-2019 shows. Three digits, another prefix or letters within the
    // year fail.
    const struct {
        const char *model;
        bool year_ok;
    } cases[] = {
        {"BDZ-2012X", false}, {"BDZ-2013X", true}, {"BDZ-2019", true},   {"BDZ-2005X", false},
        {"BDZ-2099X", true},  {"BDZ-201", false},  {"BDX-2015X", false}, {"BDZ-21XX", false},
    };
    for (const auto &c : cases) {
        devices d;
        ASSERT_TRUE(
            d.parse(server(std::string("<modelDescription>") + c.model + "</modelDescription>")));
        ASSERT_EQ(d.count(), 1u);
        EXPECT_EQ(!!dvcdsc_device_is_bdz_model_year_ok(d.at(0)), c.year_ok) << c.model;
        // With 1 as the second argument the answer follows the year check. For these plain
        // descriptions 2 and -1 are refused even when the year is fine.
        EXPECT_EQ(!!dvcdsc_device_is_bdz_dn_supported(d.at(0), 1), c.year_ok) << c.model;
        EXPECT_FALSE(dvcdsc_device_is_bdz_dn_supported(d.at(0), 2)) << c.model;
        EXPECT_FALSE(dvcdsc_device_is_bdz_dn_supported(d.at(0), -1)) << c.model;
    }
    devices sync;
    ASSERT_TRUE(
        sync.parse(server("<modelDescription>BDZ-2015</modelDescription>"
                          "<av:videoAutoSyncContainer>x</av:videoAutoSyncContainer>")));
    // The videoAutoSyncContainer element makes the difference: -1, refused for every model above,
    // is accepted here.
    EXPECT_TRUE(dvcdsc_device_is_bdz_dn_supported(sync.at(0), -1));
    // The model year 2010 is older than those accepted above, so this check has to succeed on the
    // strength of the other elements and not of the year.
    devices move;
    ASSERT_TRUE(move.parse(
        server("<modelDescription>BDZ-2010</modelDescription>"
               "<hdlnk:X_HDLNKDOC>REC-1.00</hdlnk:X_HDLNKDOC>"
               "<sptv:X_SPTVCAP>MOVE-1.00,MOVE_RES-1.00,NEXT_MOVE_COPY-9</sptv:X_SPTVCAP>")));
    EXPECT_TRUE(dvcdsc_device_is_bdz_sptv_move_supported(move.at(0)));
    devices dmr;
    // Here the model is given in modelNumber, not in the modelDescription that the BDZ cases use.
    ASSERT_TRUE(dmr.parse(server("<modelNumber>DMR-BW1</modelNumber>")));
    EXPECT_TRUE(dvcdsc_device_is_dmr(dmr.at(0)));
}

}  // namespace
