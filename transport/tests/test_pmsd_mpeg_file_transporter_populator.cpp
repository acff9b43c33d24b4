// The MPEG file transporter populator on the generated MPEG fixtures and on files the probe
// refuses: the DLNA.ORG_OP decision, the protocolInfo rewrite, the side-file link, the label,
// the protocolInfo list, and GUPnP-AV's reading of the rewritten strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_mpeg_file_transporter_populator.h"
#include "transport/tests/pmsd_mpeg_test_support.h"
#include "util/pu_xml_dom.h"

namespace {

constexpr const char *kFlags = "DLNA.ORG_FLAGS=01700000000000000000000000000000";

// Runs the rewrite into a fresh array and returns a copy, so the array can be freed on both paths.
// "(failed)" stands for a false return and cannot be mistaken for a protocolInfo.
std::string rewrite(const std::string &text, const char *op, pu_bool *japanese = nullptr) {
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    std::string result = "(failed)";
    if (pmsd_mpeg_file_transporter_populator_rewrite(text.c_str(), op, &out, japanese)) {
        result = pu_uchar_array_str(&out);
    }
    pu_array_free(&out);
    return result;
}

TEST(mpeg_file_transporter_populator, rewrites_the_fourth_field) {
    // The new OP goes straight after DLNA.ORG_PN, or to the front of the fourth field when there
    // is no PN; an OP already in that place is replaced. A wildcard, with or without a backslash,
    // or an empty field leaves just the OP, and a string without a fourth field fails. The
    // Japanese rows have a JP part in the profile name and _T at its very end, so MPEG_TS_JP_TX
    // does not count.
    const struct {
        const char *given;
        const char *op;
        const char *expected;
        bool japanese;
    } cases[] = {
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01;"
         "DLNA.ORG_FLAGS=01700000000000000000000000000000",
         "11",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=11;"
         "DLNA.ORG_FLAGS=01700000000000000000000000000000",
         false},
        {"http-get:*:video/mpeg:DLNA.ORG_OP=10;DLNA.ORG_CI=0", "01",
         "http-get:*:video/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0", false},
        {"http-get:*:video/mpeg:DLNA.ORG_CI=0;DLNA.ORG_OP=10", "11",
         "http-get:*:video/mpeg:DLNA.ORG_OP=11;DLNA.ORG_CI=0;DLNA.ORG_OP=10", false},
        {"http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=11", "01",
         "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=01", true},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_JP_AAC_T", "01",
         "http-get:*:video/mpeg:DLNA.ORG_PN=AVC_TS_JP_AAC_T;DLNA.ORG_OP=01", true},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_JP_MPEG1_L2_T;DLNA.ORG_CI=0", "01",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_JP_MPEG1_L2_T;DLNA.ORG_OP=01;DLNA.ORG_CI=0",
         true},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_TX", "11",
         "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_TX;DLNA.ORG_OP=11", false},
        {"http-get:*:video/mpeg:*", "11", "http-get:*:video/mpeg:DLNA.ORG_OP=11", false},
        {"http-get:*:video/mpeg:\\*", "11", "http-get:*:video/mpeg:DLNA.ORG_OP=11", false},
        {"http-get:*:video/mpeg:*\\", "11", "http-get:*:video/mpeg:DLNA.ORG_OP=11", false},
        {"http-get:*:video/mpeg:", "01", "http-get:*:video/mpeg:DLNA.ORG_OP=01", false},
        {"http-get:*:video/mpeg", "11", "(failed)", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.given);
        // Starts as the opposite of what is expected, so a rewrite that leaves the flag alone
        // fails the row. After a failed rewrite the flag is not looked at.
        pu_bool japanese = !c.japanese;
        EXPECT_EQ(rewrite(c.given, c.op, &japanese), c.expected);
        if (std::string(c.expected) != "(failed)") {
            EXPECT_EQ(japanese != 0, c.japanese);
        }
    }
}

// Holds the populator and what the tests hand to it. item() and over() record what they create in
// docs and metadata, which TearDown frees, so a test must not free these itself.
struct populator : ::testing::Test {
    pu_testing::scratch_dir dir;
    pmetadata_resource_url_base base{};
    pmetadata_populator *p = nullptr;
    std::vector<xmlDoc *> docs;
    std::vector<pmedia_metadata *> metadata;

    void SetUp() override {
        ASSERT_FALSE(pmsd_test::mpeg_fixture_dir().empty());
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
        // The host and port are placeholders that pass through as plain text; the side-file link
        // checked further down still contains them.
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/MediaTransport/"));
        p = pmsd_mpeg_file_transporter_populator_create();
        ASSERT_NE(p, nullptr);
        p->set_resource_url_base(p, &base);
    }
    // gtest also runs this after a fatal failure in SetUp, when p may still be null. p is
    // destroyed before base is freed because it was given base's address.
    void TearDown() override {
        for (xmlDoc *d : docs) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata) m->free(m);
        if (p != nullptr) p->destroy(p);
        pmetadata_resource_url_base_free(&base);
    }

    // An item over path whose res carries the protocolInfo and the attributes.
    xmlDoc *item(const char *id, const std::string &protocol_info, const char *duration,
                 const char *bitrate) {
        xmlDoc *d = pmetadata_didl_create_item(id, "0", nullptr, "video/mpeg");
        // A function that returns a value cannot use ASSERT, so a failure here is recorded and the
        // code goes on.
        EXPECT_NE(d, nullptr);
        docs.push_back(d);
        xmlNode *root = xmlDocGetRootElement(d);
        xmlNode *it = pav_xml_find_element(root->children, "item");
        xmlNode *res = pav_xml_find_element(it->children, "res");
        EXPECT_TRUE(pav_xml_set_attribute(res, "protocolInfo", protocol_info.c_str()));
        if (duration != nullptr) {
            EXPECT_TRUE(pav_xml_set_attribute(res, "duration", duration));
        }
        if (bitrate != nullptr) {
            EXPECT_TRUE(pav_xml_set_attribute(res, "bitrate", bitrate));
        }
        return d;
    }
    pmedia_metadata *over(const std::string &path) {
        pmedia_metadata *m = pmedia_metadata_create();
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
        EXPECT_TRUE(m->set_source(m, source));
        // m has been given the source by now, so this function releases its own hold on it; m
        // itself stays in use until TearDown.
        source->free(source);
        metadata.push_back(m);
        return m;
    }
    static std::string attr(xmlDoc *d, const char *name) {
        xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(d)->children, "item");
        xmlNode *res = pav_xml_find_element(it->children, "res");
        pu_uchar_array v;
        pu_uchar_array_init(&v);
        // text may point into v, so it is copied before v is freed. A missing attribute comes back
        // as "(none)", which tells it apart from an empty one.
        const char *text = pav_xml_get_attribute_value2(res, name, &v);
        std::string out = text != nullptr ? text : "(none)";
        pu_array_free(&v);
        return out;
    }
};

// The string goes in with OP=01, so an 11 in the result can only come from the populator.
std::string info(const char *pn) {
    return std::string("http-get:*:video/mpeg:DLNA.ORG_PN=") + pn + ";DLNA.ORG_OP=01;" + kFlags;
}

TEST_F(populator, announces_time_seek_only_where_it_can_be_served) {
    // 64 bytes of zeros followed by 188-byte packets: the probe answers type 6.
    const std::string odd = dir.file("odd.ts");
    pu_testing::write_file(
        odd, std::string(64, '\0') + pu_testing::read_file(pmsd_test::fixture("cbr.ts")));
    const std::string plain = dir.file("plain.bin");
    pu_testing::write_file(plain, std::string(200000, 'x'));
    // These rows give OP 11 only when duration and bitrate are both there and readable, the
    // profile is not Japanese and the probe finds a layout it can seek in. Otherwise the item is
    // still populated, with 01. A missing file is the exception and fails the populate, unless the
    // Japanese profile has already settled the answer. op is null in that row because nothing more
    // is checked after the refusal.
    const struct {
        const char *name;
        std::string path;
        const char *pn;
        const char *duration;
        const char *bitrate;
        bool populated;
        const char *op;
    } cases[] = {
        {"program stream", pmsd_test::fixture("mpeg2.vob"), "MPEG_PS_PAL", "0:01:30", "75000", true,
         "11"},
        {"program stream without bitrate", pmsd_test::fixture("mpeg2.vob"), "MPEG_PS_PAL",
         "0:01:30", nullptr, true, "01"},
        {"program stream without duration", pmsd_test::fixture("mpeg2.vob"), "MPEG_PS_PAL", nullptr,
         "75000", true, "01"},
        {"unreadable duration", pmsd_test::fixture("mpeg2.vob"), "MPEG_PS_PAL", "soon", "75000",
         true, "01"},
        {"stamped transport stream", pmsd_test::fixture("m2ts.m2ts"), "MPEG_TS_SD_EU", "0:01:30",
         "75000", true, "11"},
        {"packets at an odd offset", odd, "MPEG_TS_SD_EU_ISO", "0:01:30", "75000", true, "01"},
        {"nothing recognised", plain, "MPEG_TS_SD_EU_ISO", "0:01:30", "75000", true, "01"},
        {"Japanese profile", pmsd_test::fixture("cbr.ts"), "MPEG_TS_JP_T", "0:01:30", "75000", true,
         "01"},
        // The profile keeps the file from being read: even a missing file gets 01.
        {"Japanese profile, no file", "/nonexistent/a.ts", "AVC_TS_JP_AAC_T", "0:01:30", "75000",
         true, "01"},
        {"missing file", "/nonexistent/a.ts", "MPEG_TS_SD_EU_ISO", "0:01:30", "75000", false,
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        xmlDoc *d = item("1234", info(c.pn), c.duration, c.bitrate);
        EXPECT_EQ(p->populate(p, over(c.path), d) != 0, c.populated);
        if (!c.populated) continue;
        // Only the OP value may differ from what item() was given; profile and flags come back as
        // they were. These paths are expected to have no side file beside them, hence no link.
        EXPECT_EQ(attr(d, "protocolInfo"), std::string("http-get:*:video/mpeg:DLNA.ORG_PN=") +
                                               c.pn + ";DLNA.ORG_OP=" + c.op + ";" + kFlags);
        EXPECT_EQ(attr(d, "pemra:transporter"), "mpeg_file");
        EXPECT_EQ(attr(d, "dlna:ifoFileURI"), "(none)");
    }
}

TEST_F(populator, links_the_side_file_when_it_exists) {
    const std::string rec = dir.file("rec.m2ts");
    pu_testing::write_file(rec, pu_testing::read_file(pmsd_test::fixture("m2ts.m2ts")));
    xmlDoc *without = item("1234", info("MPEG_TS_SD_EU"), "0:01:30", "75000");
    ASSERT_TRUE(p->populate(p, over(rec), without));
    EXPECT_EQ(attr(without, "dlna:ifoFileURI"), "(none)");
    // The side file's name is the whole file name plus .ifo, here rec.m2ts.ifo, but the link is
    // made from the base path and the item id: 1234.ifo. Four bytes of text are enough to get it,
    // so the contents need not be a real side file. A second item is used because the first has
    // already been rewritten.
    pu_testing::write_file(rec + ".ifo", "side");
    xmlDoc *with = item("1234", info("MPEG_TS_SD_EU"), "0:01:30", "75000");
    ASSERT_TRUE(p->populate(p, over(rec), with));
    EXPECT_EQ(attr(with, "dlna:ifoFileURI"), "http://[[IP]]:[[PORT]]/MediaTransport/1234.ifo");
}

pu_bool count_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument, void *user) {
    ++*static_cast<int *>(user);
    return argument == nullptr;
}

TEST_F(populator, has_the_shape_of_a_populator) {
    EXPECT_STREQ(p->id, "05921214-dd50-496e-b78f-0e6cbb7ffcbe");
    EXPECT_STREQ(pmsd_mpeg_file_transporter_populator_get_id(), p->id);
    EXPECT_TRUE(p->is_external_resource_enabled(p));
    EXPECT_TRUE(p->is_internal_resource_enabled(p));
    for (const char *mime : {"video/mpeg", "video/vnd.dlna.mpeg-tts"}) {
        EXPECT_TRUE(p->is_mime_type_supported(p, mime)) << mime;
    }
    EXPECT_FALSE(p->is_mime_type_supported(p, "video/mp4"));
    EXPECT_FALSE(p->is_mime_type_supported(p, nullptr));
    EXPECT_FALSE(p->is_upload_mime_type_supported(p, "video/mpeg"));
    pmedia_source *source = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(source, pmsd_test::fixture("cbr.ts").c_str()));
    EXPECT_TRUE(p->is_target(p, source, "video/mpeg", nullptr));
    EXPECT_FALSE(p->is_target(p, source, "audio/mpeg", nullptr));
    EXPECT_FALSE(p->is_target(p, source, nullptr, nullptr));
    ASSERT_TRUE(pmedia_file_source_set_path(source, dir.path().c_str()));
    EXPECT_FALSE(p->is_target(p, source, "video/mpeg", nullptr));
    source->free(source);
    // Only the last argument differs between the two calls: with 0 the answer is 1, with 1 it is
    // 0.
    EXPECT_EQ(p->check_update(p, nullptr, "video/mpeg", nullptr, 0), 1);
    EXPECT_EQ(p->check_update(p, nullptr, "video/mpeg", nullptr, 1), 0);

    int calls = 0;
    // pre_populate is refused as a hook name and post_populate accepted. The refused call must not
    // leave a hook that fires, or calls would be 2 after the single populate below.
    EXPECT_FALSE(p->add_hook(p, "pre_populate", count_hook, &calls));
    ASSERT_TRUE(p->add_hook(p, "post_populate", count_hook, &calls));
    xmlDoc *d = item("7", info("MPEG_PS_PAL"), "0:01:30", "75000");
    EXPECT_TRUE(p->populate(p, over(pmsd_test::fixture("mpeg2.vob")), d));
    EXPECT_EQ(calls, 1);
    ASSERT_TRUE(p->remove_hook(p, "post_populate", count_hook, &calls));
    // Without a res, an id or a protocolInfo nothing is populated and no hook fires.
    xmlDoc *bare = item("8", info("MPEG_PS_PAL"), "0:01:30", "75000");
    xmlNode *it = pav_xml_find_element(xmlDocGetRootElement(bare)->children, "item");
    ASSERT_TRUE(
        pav_xml_remove_attribute(pav_xml_find_element(it->children, "res"), "protocolInfo"));
    EXPECT_FALSE(p->populate(p, over(pmsd_test::fixture("mpeg2.vob")), bare));
    EXPECT_EQ(calls, 1);
}

TEST_F(populator, appends_the_rewritten_protocol_info_strings) {
    pu_str_array list;
    pu_str_array_init(&list);
    const std::string eu =
        "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=01;" + std::string(kFlags);
    const std::string jp =
        "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;"
        "DLNA.ORG_OP=11;DLNA.ORG_CI=0";
    ASSERT_TRUE(pu_str_array_cato(&list, eu.c_str()));
    ASSERT_TRUE(pu_str_array_cato(&list, jp.c_str()));
    // The populator keeps the two strings already in the list and appends a rewritten one for
    // each, in the same order, which makes four. The EU string goes from 01 to 11, the Japanese
    // one from 11 to 01 with its DLNA.ORG_CI kept. No file or res is passed in, so duration and
    // bitrate play no part here.
    ASSERT_TRUE(p->get_protocol_info_list(p, "video/mpeg", &list));
    ASSERT_EQ(pu_array_count(&list.list), 4u);
    EXPECT_EQ(pu_str_array_get_pos(&list, 0), eu);
    EXPECT_EQ(pu_str_array_get_pos(&list, 1), jp);
    EXPECT_STREQ(pu_str_array_get_pos(&list, 2),
                 ("http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO;DLNA.ORG_OP=11;" +
                  std::string(kFlags))
                     .c_str());
    EXPECT_STREQ(pu_str_array_get_pos(&list, 3),
                 "http-get:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_OP=01;"
                 "DLNA.ORG_CI=0");

    // GUPnP-AV reads each rewritten string with the operations it announces.
    std::string script =
        "import gi\ngi.require_version('GUPnPAV', '1.0')\nfrom gi.repository import GUPnPAV\n"
        "import sys\nfor s in sys.argv[1:]:\n"
        "    p = GUPnPAV.ProtocolInfo.new_from_string(s)\n"
        "    print(p.get_mime_type(), p.get_dlna_profile(), int(p.get_dlna_operation()))\n";
    const std::string path = dir.file("read.py");
    pu_testing::write_file(path, script);
    const std::string &python = pu_testing::gi_python("GUPnPAV 1.0");
    ASSERT_FALSE(python.empty()) << "GUPnP-AV for Python is missing (scripts/install-deps)";
    int status = 0;
    // The protocolInfo strings contain ; and *, which the shell would act on, hence the quoting.
    // 2>&1 brings Python's error text into out, where the status check prints it. An OP of 11
    // reads as 0x10 + 0x01 = 17 and 01 as 1.
    const std::string out = pu_testing::run_command(
        pu_testing::shell_quote(python) + " " + path + " " +
            pu_testing::shell_quote(pu_str_array_get_pos(&list, 2)) + " " +
            pu_testing::shell_quote(pu_str_array_get_pos(&list, 3)) + " 2>&1",
        &status);
    // Freed only after the command line has been built from its strings, and before the assert
    // that may leave the test.
    pu_str_array_free(&list);
    ASSERT_EQ(status, 0) << out;
    // GUPnP-AV's operation flags: 0x01 range, 0x10 time seek.
    EXPECT_EQ(out, "video/mpeg MPEG_TS_SD_EU_ISO 17\nvideo/vnd.dlna.mpeg-tts MPEG_TS_JP_T 1\n");
}

}  // namespace
