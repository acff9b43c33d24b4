// The rewrite of a local item into the Elements of an upload, read back by xmllint and by
// GUPnP-AV: emptied ids, restricted "0", the chosen res alone, last and empty with its rebuilt
// protocolInfo, no private elements or attributes, the album rule with its USB port, the
// power-off and reservation marks, DTCP upload info, and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transfer/upload/upload_rewrite.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// The root is left open for the caller to close. It declares the private prefixes too, so that
// their removal from the output can be tested.
const char *const kHead =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
    "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
    "xmlns:pxn=\"urn:schemas-panasonic-com:pxn\" "
    "xmlns:av=\"urn:schemas-sony-com:av\" "
    "xmlns:jlabs=\"urn:schemas-jlabs-or-jp:metadata-1-0/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">";

// One item with a case for most rules. Its three res elements have the indexes 0, 1 and 2 and
// stand between other elements, so moving the chosen one to the end is visible. The description
// holds only spaces, there are two long descriptions, and private names appear on elements as well
// as on attributes.
std::string item(const std::string &album = "Drama (USB1)") {
    return std::string(kHead) +
           "<item id=\"L7\" parentID=\"FS-12\" restricted=\"1\" pemra:file=\"/x/rec.ts\" "
           "dlna:dlnaManaged=\"00000004\">"
           "<dc:title>News &amp; more</dc:title><upnp:class>object.item.videoItem</upnp:class>"
           "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_HD_NA\" "
           "size=\"10\">http://10.0.0.1/a</res>"
           "<upnp:album>" +
           album +
           "</upnp:album><dc:description>   </dc:description>"
           "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=01;"
           "DLNA.ORG_FLAGS=8d100000000000000000000000000000\" size=\"20\" pxn:CopyCount=\"9\" "
           "pemra:file=\"/x/rec.ts\">http://10.0.0.1/b</res>"
           "<arib:longDescription arib:type=\"x\" pemra:a=\"1\">one</arib:longDescription>"
           "<arib:longDescription>two</arib:longDescription>"
           "<pemra:cloned>1</pemra:cloned><av:COGCount>3</av:COGCount><jlabs:x>y</jlabs:x>"
           "<res protocolInfo=\"http-get:*:video/mp4:*\">http://10.0.0.1/c</res>"
           "<upnp:genre jlabs:k=\"v\">Drama</upnp:genre>"
           "</item></DIDL-Lite>";
}

class UploadRewrite : public ::testing::Test {
protected:
    void SetUp() override {
        // SetUp runs once per test, so within one process the registration repeats and has to
        // succeed each time.
        ASSERT_TRUE(upload_rewrite_register());
        pu_uchar_array_init(&out_);
    }
    void TearDown() override { pu_array_free(&out_); }
    // The file is written on failure too, with empty text, so xpath() cannot read what an earlier
    // rewrite left behind.
    bool rewrite(const std::string &text, const upload_rewrite_params &p) {
        const bool ok = upload_rewrite_didl(text.c_str(), text.size(), &p, &out_);
        text_ = ok ? pu_uchar_array_str(&out_) : "";
        pu_testing::write_file(dir_.file("out.xml"), text_);
        return ok;
    }
    // Expressions contain quotes and brackets, hence shell_quote. Error output is merged in, so a
    // broken document shows its parser message in the failed comparison. xmllint ends its output
    // with a newline, which is cut off.
    std::string xpath(const std::string &expr) {
        std::string out = run_command("xmllint --xpath " + shell_quote(expr) + " " +
                                      dir_.file("out.xml") + " 2>&1");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Feeds the result to a second, independent reader, since well-formed XML may still be
    // DIDL-Lite that a UPnP library reads differently.
    std::string gupnp() {
        return run_command("/usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                           "/../../../cdsrdb/tests/pcdsrdb_sqlite2_didl_peer.py < " +
                           dir_.file("out.xml"));
    }
    // The display name differs from the album of item() in the USB port alone, so by default the
    // album is dropped. The other marks start out zeroed, that is, switched off.
    upload_rewrite_params params(uint32_t res_index = 1) {
        upload_rewrite_params p{};
        p.res_index = res_index;
        p.display_name = "Drama (USB2)";
        return p;
    }

    pu_testing::scratch_dir dir_;
    pu_uchar_array out_;
    std::string text_;
};

TEST_F(UploadRewrite, TheChosenResAloneLastAndEmpty) {
    ASSERT_TRUE(rewrite(item(), params(1)));
    EXPECT_EQ(xpath("string(/*/*[local-name()='item']/@id)"), "");
    // string() of a missing attribute is empty too, so the count is what proves that the id is
    // still there.
    EXPECT_EQ(xpath("count(/*/*[local-name()='item']/@id)"), "1");
    EXPECT_EQ(xpath("string(/*/*[local-name()='item']/@parentID)"), "");
    EXPECT_EQ(xpath("string(/*/*[local-name()='item']/@restricted)"), "0");
    EXPECT_EQ(xpath("count(//*[local-name()='res'])"), "1");
    EXPECT_EQ(xpath("local-name(/*/*[local-name()='item']/*[last()])"), "res");
    EXPECT_EQ(xpath("string(//*[local-name()='res'])"), "");
    // http-get becomes *, DLNA.ORG_OP and DLNA.ORG_FLAGS are gone, and DLNA.ORG_CI=0 is added
    // behind the profile.
    EXPECT_EQ(xpath("string(//*[local-name()='res']/@protocolInfo)"),
              "*:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_CI=0");
    // The size of 20 belongs to the res at index 1 and shows that the right one was kept.
    EXPECT_EQ(xpath("string(//*[local-name()='res']/@size)"), "20");
    // Private names of this server and of other makers never leave.
    EXPECT_EQ(xpath("count(//@*[starts-with(name(), 'pemra:') or starts-with(name(), 'pxn:') or "
                    "starts-with(name(), 'jlabs:') or name()='dlna:dlnaManaged'])"),
              "0");
    EXPECT_EQ(xpath("count(//*[starts-with(name(), 'pemra:') or starts-with(name(), 'av:') or "
                    "starts-with(name(), 'jlabs:')])"),
              "0");
    // Not even their namespace declarations stay.
    EXPECT_EQ(text_.find("pemra"), std::string::npos) << text_;
    EXPECT_EQ(text_.find("jlabs"), std::string::npos) << text_;
    EXPECT_EQ(xpath("count(//*[local-name()='longDescription'])"), "1");
    EXPECT_EQ(xpath("string(//*[local-name()='longDescription'])"), "one");
    // arib:type stays and pemra:a goes, which leaves one attribute.
    EXPECT_EQ(xpath("count(//*[local-name()='longDescription']/@*)"), "1");
    EXPECT_EQ(xpath("count(//*[local-name()='description'])"), "0");
    // The album equals the folder display name but for the USB port.
    EXPECT_EQ(xpath("count(//*[local-name()='album'])"), "0");
    EXPECT_EQ(xpath("string(//*[local-name()='genre'])"), "Drama");
    // These marks are written only on request, and params() asks for none.
    EXPECT_EQ(xpath("count(//*[local-name()='X_move_support' or local-name()='reservationID'])"),
              "0");
    const std::string g = gupnp();
    EXPECT_NE(g.find("item id= parent= ref= restricted=0 title=News & more "
                     "class=object.item.videoItem"),
              std::string::npos)
        << g;
    // GUPnP-AV writes the fourth field back without a CI of 0; the res has no URL.
    EXPECT_NE(g.find("res uri=None protocolInfo=*:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T size=20"),
              std::string::npos)
        << g;
    // The second search begins one character past the first hit, so finding nothing means the
    // library saw a single res.
    EXPECT_EQ(g.find("res uri=", g.find("res uri=") + 1), std::string::npos) << g;
}

// Album and display name are compared after the text behind "USB" has been cut from both: "USB1
// Drama" and "USB3 Drama" both become "USB Drama" and match. Without "USB" the names have to be
// equal as they stand, so "Drama" does not match "Drama (share)". "Other (USB)" and "Drama (USB)"
// still differ, so that album is kept.
TEST_F(UploadRewrite, TheAlbumRule) {
    const struct {
        const char *album, *display;
        bool kept;
    } cases[] = {
        {"Drama (USB1)", "Drama (USB2)", false}, {"Drama (share)", "Drama (share)", false},
        {"USB1 Drama", "USB3 Drama", false},     {"Drama", "Drama (share)", true},
        {"Other (USB1)", "Drama (USB1)", true},
    };
    for (const auto &c : cases) {
        upload_rewrite_params p = params(0);
        p.display_name = c.display;
        ASSERT_TRUE(rewrite(item(c.album), p)) << c.album;
        EXPECT_EQ(xpath("count(//*[local-name()='album'])"), c.kept ? "1" : "0") << c.album;
    }
    // Without a display name the album stays.
    upload_rewrite_params p = params(0);
    p.display_name = nullptr;
    ASSERT_TRUE(rewrite(item(), p));
    EXPECT_EQ(xpath("string(//*[local-name()='album'])"), "Drama (USB1)");
}

TEST_F(UploadRewrite, TheUploadsMarks) {
    upload_rewrite_params p = params(1);
    p.power_off = true;
    p.schedule_id = "SCH1";
    p.protected_res = true;
    p.move = true;
    ASSERT_TRUE(rewrite(item(), p));
    EXPECT_EQ(xpath("string(//*[local-name()='X_move_support'])"), "LC_POWEROFF");
    // The receiver goes by the namespace and not by the prefix, so the URI is checked as well as
    // the name.
    EXPECT_EQ(xpath("namespace-uri(//*[local-name()='X_move_support'])"),
              "urn:schemas-toshiba-co-jp:movemetadata-1-0/");
    EXPECT_EQ(xpath("string(//*[local-name()='reservationID'])"), "SCH1");
    EXPECT_EQ(xpath("namespace-uri(//*[local-name()='reservationID'])"),
              "urn:schemas-xsrs-org:metadata-1-0/x_srs/");
    EXPECT_EQ(xpath("string(//*[local-name()='res']/@*[local-name()='uploadInfo'])"), "C0000000");
    // The two marks are appended to the item as well, and the res must still come after them.
    EXPECT_EQ(xpath("local-name(/*/*[local-name()='item']/*[last()])"), "res");
    // Each call parses the source text afresh, so the second result holds nothing of the first.
    // Only the value of uploadInfo changes between a move and a copy.
    p.move = false;
    ASSERT_TRUE(rewrite(item(), p));
    EXPECT_EQ(xpath("string(//*[local-name()='res']/@*[local-name()='uploadInfo'])"), "00000000");
}

// The profile decides about ARIB.OR.JP_PN: it is kept behind the CI for a profile beginning with
// DTCP_ and dropped for others. Without a profile, DLNA.ORG_CI=0 stands alone. In the last case
// the escaped colon inside the content format has to come out escaped again.
TEST_F(UploadRewrite, ProtocolInfoForms) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {"http-get:*:application/x-dtcp1;DTCP1HOST=10.0.0.1;DTCP1PORT=5000;CONTENTFORMAT=video/"
         "mpeg:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;ARIB.OR.JP_PN=MPEG_TTS_JP;DLNA.ORG_OP=01",
         "*:*:application/x-dtcp1;DTCP1HOST=10.0.0.1;DTCP1PORT=5000;CONTENTFORMAT=video/"
         "mpeg:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0;ARIB.OR.JP_PN=MPEG_TTS_JP"},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;ARIB.OR.JP_PN=X",
         "*:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_CI=0"},
        {"http-get:*:video/mp4:*", "*:*:video/mp4:DLNA.ORG_CI=0"},
        {"http-get:*:a\\:b:DLNA.ORG_OP=01", "*:*:a\\:b:DLNA.ORG_CI=0"},
    };
    for (const auto &c : cases) {
        const std::string text = std::string(kHead) +
                                 "<item id=\"1\" parentID=\"0\" restricted=\"1\"><res "
                                 "protocolInfo=\"" +
                                 c.in + "\">u</res></item></DIDL-Lite>";
        ASSERT_TRUE(rewrite(text, params(0))) << c.in;
        EXPECT_EQ(xpath("string(//*[local-name()='res']/@protocolInfo)"), c.out) << c.in;
    }
}

TEST_F(UploadRewrite, Refusals) {
    pu_testing::log_capture log;
    // Two fields where a protocolInfo needs four.
    const std::string bad_info = std::string(kHead) +
                                 "<item id=\"1\" parentID=\"0\"><res protocolInfo=\"a:b\">u</res>"
                                 "</item></DIDL-Lite>";
    // Here the protocolInfo has its four fields, so it is the container in the item's place that
    // is refused.
    const std::string container = std::string(kHead) +
                                  "<container id=\"1\" parentID=\"0\"><res protocolInfo=\"a:b:c:"
                                  "*\">u</res></container></DIDL-Lite>";
    // The rest is an item that is accepted elsewhere and the entity is never used, so the document
    // type declaration alone causes the refusal.
    const std::string doctype =
        "<!DOCTYPE DIDL-Lite [<!ENTITY a \"aaaa\">]>" + item().substr(0, item().size());
    const std::string text_cases[] = {bad_info, container, doctype, "<DIDL-Lite", ""};
    for (const std::string &t : text_cases) EXPECT_FALSE(rewrite(t, params(0))) << t;
    // The chosen res is missing.
    EXPECT_FALSE(rewrite(item(), params(3)));
    EXPECT_TRUE(log.contains("Failed to remake xml.")) << log.all();
    // A failure leaves the output empty, without even a terminating zero.
    EXPECT_EQ(pu_array_count(&out_), 0u);
}

}  // namespace
