// The common populator on real files: an MP3 made by ffmpeg read through the media library,
// checked with xmllint as the independent reader of the finished item; title, size, restricted
// and resource-copy rules; control characters and invalid UTF-8; the property filter; the
// update check and the ConnectionManager's protocolInfo list.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "media/pmedia_parser.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_support.h"
#include "util/pu_file.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// 2011-02-03T04:05:06Z, 13:05:06 in the pinned zone.
constexpr int32_t kMtime = 1296705906;
// The text carries no zone mark, so it matches only while the process runs in the zone that SetUp
// pins: 04:05:06 plus nine hours is 13:05:06.
const char kLocalDate[] = "2011-02-03T13:05:06.000";

// DIDL-Lite elements sit in a default namespace, and xmllint's --xpath is given no prefixes here,
// so a plain //item would match nothing. Matching on the local name gets round that; the same
// holds for the res, title and attribute lookups below.
const char kItem[] = "//*[local-name()='item']";

// Gives each case a fresh populator with a known URL base, a pinned time zone and a scratch
// directory. Documents and metadata made through doc_from, skeleton and parse belong to the
// fixture and are freed in TearDown, so a case must not free them itself. The results are read
// back by dumping the document to a file and asking xmllint, so the library under test does not
// judge its own output.
class PmetadataCommonPopulator : public ::testing::Test {
protected:
    // The zone has to be set before a date is formatted, and the base has to be complete before it
    // is handed to the populator.
    void SetUp() override {
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        // The text is copied because the pointer from getenv need not survive the setenv below.
        if (had_tz_) old_tz_ = tz;
        // POSIX counts offsets west of Greenwich, so "JST-9" is nine hours ahead of UTC. There is
        // no daylight saving rule in it, which keeps the expected date the same all year.
        setenv("TZ", "JST-9", 1);
        tzset();
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        populator_ = pmetadata_common_populator_create();
        ASSERT_NE(populator_, nullptr);
        populator_->set_resource_url_base(populator_, &base_);
        // "*" lets every property through, so the cases see what populate made and not what a
        // filter left over. AppliedByPopulate replaces it with a real list.
        ASSERT_TRUE(populator_->set_parameter(
            populator_, "pmetadata_common_populator_parameter_name_filter", "*"));
        pu_uchar_array_init(&text_);
    }
    // The populator goes before the URL base because it was given a pointer to it.
    void TearDown() override {
        for (xmlDoc *d : docs_) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata_) m->free(m);
        pu_array_free(&text_);
        if (populator_) populator_->destroy(populator_);
        pmetadata_resource_url_base_free(&base_);
        // A variable that was not set before is unset again, which is not the same as setting it
        // to an empty text. tzset then makes the C library take up the restored zone for whatever
        // runs next in the process.
        if (had_tz_) {
            setenv("TZ", old_tz_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

    // The default content is ten bytes long; the size="10" in the stored objects further down
    // relies on that. The time is set after the write, since writing moves it to now. Calling this
    // again with the same name overwrites the file and pins the same time.
    std::string file(const std::string &name, const std::string &content = "0123456789") {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(pu_testing::write_file(path, content));
        EXPECT_TRUE(pu_file_set_time(path.c_str(), kMtime));
        return path;
    }
    // Returns NULL after a recorded failure, so callers assert on the result before they use it.
    // The metadata, and the source reached through m->source, stay usable until TearDown.
    pmedia_metadata *parse(const std::string &path, const char *mime) {
        pmedia_metadata *m = nullptr;
        EXPECT_TRUE(pmedia_parse_file(nullptr, path.c_str(), mime, &m)) << path;
        if (m) metadata_.push_back(m);
        return m;
    }
    // A document from a DIDL-Lite item body (attributes given in open).
    xmlDoc *doc_from(const std::string &open, const std::string &body) {
        // No white space stands between the tags, so the first child of the root is the item
        // element itself and not a text node; code that takes root->children counts on this. The
        // fixed id FS-7 is what shows up in the expected resource URLs. A non-empty open must
        // start with a space, as it follows the closing quote of parentID directly.
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"FS-7\" parentID=\"FS-1\"" +
            open + ">" + body + "</item></DIDL-Lite>";
        xmlDoc *d = pav_xml_parse_memory(text.data(), text.size());
        EXPECT_NE(d, nullptr) << text;
        if (d) docs_.push_back(d);
        return d;
    }
    // The item as the DIDL helper builds it, with the same ids as doc_from. It already holds a res
    // to copy from: populate fails on an item without one.
    xmlDoc *skeleton(const char *mime) {
        xmlDoc *d = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, mime);
        EXPECT_NE(d, nullptr);
        if (d) docs_.push_back(d);
        return d;
    }
    // All dumps share the one buffer text_, so the bytes are copied into a string before another
    // call can overwrite them.
    std::string dump(xmlDoc *doc) {
        EXPECT_NE(pu_xml_dom_doc_dump(doc, &text_, false), nullptr);
        return std::string(static_cast<const char *>(text_.data), text_.used);
    }
    // xmllint's value of an XPath expression over the document.
    std::string xpath(xmlDoc *doc, const std::string &expr) {
        // The same out.xml is rewritten on each call, so only the latest document is on disk.
        const std::string path = dir_.file("out.xml");
        pu_testing::write_file(path, dump(doc));
        // Error output is joined to the result on purpose: when xmllint rejects the document or
        // the expression, its message lands in the compared string and shows up in the failure.
        // Only trailing newlines are cut afterwards, so trailing spaces in a value survive.
        std::string out =
            run_command("xmllint --xpath " + shell_quote(expr) + " " + path + " 2>&1");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // Judged by xmllint's exit status alone; its messages are dropped, which is why callers print
    // the dump on failure.
    bool well_formed(xmlDoc *doc) {
        const std::string path = dir_.file("out.xml");
        pu_testing::write_file(path, dump(doc));
        int status = -1;
        run_command("xmllint --noout " + path + " 2>&1", &status);
        return status == 0;
    }
    // n counts from 1, as XPath does, over the res elements of the item in document order. what is
    // a further step such as "/@size". string() gives an empty text for a node that is not there,
    // so cases that must prove absence use count() instead.
    std::string res(xmlDoc *doc, int n, const std::string &what) {
        return xpath(doc, "string(" + std::string(kItem) + "/*[local-name()='res'][" +
                              std::to_string(n) + "]" + what + ")");
    }

    pu_testing::scratch_dir dir_;
    pmetadata_resource_url_base base_;
    pmetadata_populator *populator_ = nullptr;
    pu_uchar_array text_;
    std::vector<xmlDoc *> docs_;
    std::vector<pmedia_metadata *> metadata_;
    bool had_tz_ = false;
    std::string old_tz_;
};

TEST_F(PmetadataCommonPopulator, Mp3GetsExternalThenInternalResourceTitleFirst) {
    const std::string out = dir_.file("media");
    int status = -1;
    run_command("bash " + shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_mp3_fixture.sh") +
                    " " + shell_quote(out) + " 2>&1",
                &status);
    ASSERT_EQ(status, 0);
    const std::string path = out + "/Some Tune.mp3";
    ASSERT_TRUE(pu_file_set_time(path.c_str(), kMtime));
    // The length of the encoded file is not known in advance, so the expected size is read from
    // the file system.
    pu_file_status st;
    ASSERT_TRUE(pu_file_get_status(path.c_str(), &st));

    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    xmlDoc *doc = skeleton("audio/mpeg");
    // Another populator's property before any title: the title still ends up first.
    xmlNode *item = xmlDocGetRootElement(doc)->children;
    ASSERT_NE(pav_xml_add_element(item, "upnp:genre", "Test"), nullptr);
    ASSERT_TRUE(populator_->is_target(populator_, m->source, m->mime_type, doc));
    // With a last argument of 0 the answer is 1, before any stored values come into play. With 1,
    // as at the end of this case, the stored timestamp and size decide between 0 and 2.
    ASSERT_EQ(populator_->check_update(populator_, m->source, m->mime_type, doc, 0), 1);
    ASSERT_TRUE(populator_->populate(populator_, m, doc));

    ASSERT_TRUE(well_formed(doc)) << dump(doc);
    const std::string item_path = kItem;
    EXPECT_EQ(xpath(doc, "name(" + item_path + "/*[1])"), "dc:title");
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/*[1])"), "Some Tune");
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/*[local-name()='class'])"),
              "object.item.audioItem.musicTrack");
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/*[local-name()='date'])"), kLocalDate);
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/@restricted)"), "1");
    // A restricted item must not carry dlnaManaged; RestrictedAndDlnaManaged covers the other
    // setting.
    EXPECT_EQ(xpath(doc, "count(" + item_path + "/@*[local-name()='dlnaManaged'])"), "0");
    // This attribute holds the plain path, with its space, while the internal res further down
    // holds a URL where the same space is %20.
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/@*[local-name()='file'])"), path);
    EXPECT_EQ(xpath(doc, "string(" + item_path + "/@*[local-name()='timestamp'])"),
              std::to_string(kMtime));
    // One res in the skeleton has turned into two copies. Title, genre, class and date stand ahead
    // of them, which makes the first res the fifth child.
    EXPECT_EQ(xpath(doc, "count(" + item_path + "/*[local-name()='res'])"), "2");
    // The resources come after the other properties: external, then internal.
    EXPECT_EQ(xpath(doc, "name(" + item_path + "/*[5])"), "res");
    // The external URL is the base, then the item id, then _C with a number from 0, then the
    // extension of the file.
    EXPECT_EQ(res(doc, 1, ""), "http://[[IP]]:[[PORT]]/dms/media/FS-7_C0.mp3");
    EXPECT_EQ(res(doc, 1, "/@protocolInfo"),
              "http-get:*:audio/mpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
              "01700000000000000000000000000000");
    EXPECT_EQ(res(doc, 1, "/@size"), std::to_string(st.size));
    EXPECT_EQ(res(doc, 2, ""), "file://" + out + "/Some%20Tune.mp3");
    // The internal copy has its own protocol and host fields and does not take over the OP and
    // FLAGS parts of the external one.
    EXPECT_EQ(res(doc, 2, "/@protocolInfo"), "internal:127.0.0.1:audio/mpeg:DLNA.ORG_CI=0");
    EXPECT_EQ(res(doc, 2, "/@size"), std::to_string(st.size));

    // Stored as it is, the object needs no update until the file changes.
    EXPECT_EQ(populator_->check_update(populator_, m->source, m->mime_type, doc, 1), 0);
    // Only the time moves, by a minute; the content and so the size stay the same. A different
    // timestamp is enough for an update.
    ASSERT_TRUE(pu_file_set_time(path.c_str(), kMtime + 60));
    EXPECT_EQ(populator_->check_update(populator_, m->source, m->mime_type, doc, 1), 2);
}

TEST_F(PmetadataCommonPopulator, CopiesInOrderWithIfoAndOwnText) {
    const std::string path = file("rec.mpg");
    pmedia_metadata *m = parse(path, "video/mpeg");
    ASSERT_NE(m, nullptr);
    // Two templates with two copies each give four res elements, in the order external 1, internal
    // 1, external 2, internal 2. The first has no text and gets generated URLs; the second brings
    // its own URL and size.
    xmlDoc *doc = doc_from(
        "",
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01;"
        "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000\" "
        "pemra:timestamp=\"5\" dlna:ifoFileURI=\"http://x/rec.ifo\"></res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:*\" size=\"3\">http://elsewhere/r1</res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, "count(" + std::string(kItem) + "/*[local-name()='res'])"), "4");
    EXPECT_EQ(res(doc, 1, ""), "http://[[IP]]:[[PORT]]/dms/media/FS-7_C0.mpg");
    // The external copy keeps the ifo address and timestamp it was given.
    EXPECT_EQ(res(doc, 1, "/@*[local-name()='ifoFileURI']"), "http://x/rec.ifo");
    EXPECT_EQ(res(doc, 1, "/@*[local-name()='timestamp']"), "5");
    // PN describes the content and is carried over to the internal copy, while OP and FLAGS are
    // left out.
    EXPECT_EQ(res(doc, 2, "/@protocolInfo"),
              "internal:127.0.0.1:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_CI=0");
    // The internal copy points to the ifo next to the local file instead: the full path with .ifo
    // added, so rec.mpg gives rec.mpg.ifo and not rec.ifo.
    EXPECT_EQ(res(doc, 2, "/@*[local-name()='ifoFileURI']"), "file://" + path + ".ifo");
    EXPECT_EQ(xpath(doc, "count(" + std::string(kItem) +
                             "/*[local-name()='res'][2]/@*[local-name()='timestamp'])"),
              "0");
    // A resource with its own text keeps it outside; its given size stays.
    EXPECT_EQ(res(doc, 3, ""), "http://elsewhere/r1");
    // The file has ten bytes, so a 3 here shows that a size already present is not measured again.
    // The internal copy below takes over the same 3.
    EXPECT_EQ(res(doc, 3, "/@size"), "3");
    // The path is compared unescaped, so the scratch directory must not contain characters that a
    // URL would have to escape.
    EXPECT_EQ(res(doc, 4, ""), "file://" + path);
    EXPECT_EQ(res(doc, 4, "/@size"), "3");
}

// The title is the first that is not blank of: the dc:title in the item, the title in the
// metadata, the file name without its extension. The row with " \t" and " " falls through both and
// gives "c d" from "c d.mp3". For ".mp3" nothing is left of the name, and "Unknown" is used.
TEST_F(PmetadataCommonPopulator, TitleRules) {
    struct row {
        const char *existing;  // dc:title already in the item, or NULL
        const char *metadata_title;
        const char *name;
        const char *title;
    } rows[] = {
        {"Kept", "Meta", "a.mp3", "Kept"},     {"  ", "Meta", "b.mp3", "Meta"},
        {" \t", " ", "c d.mp3", "c d"},        {nullptr, nullptr, "e.mp3", "e"},
        {nullptr, nullptr, ".mp3", "Unknown"},
    };
    for (const row &r : rows) {
        const std::string path = file(r.name);
        pmedia_metadata *m = parse(path, "audio/mpeg");
        ASSERT_NE(m, nullptr);
        // Overrides whatever the parser found, so that the row alone decides; a NULL title has to
        // be accepted too.
        ASSERT_TRUE(m->set_title(m, r.metadata_title));
        // The test for NULL comes first because a std::string must not be built from a null
        // pointer.
        const std::string body =
            std::string(r.existing ? "<dc:title>" + std::string(r.existing) + "</dc:title>" : "") +
            "<res protocolInfo=\"*:*:audio/mpeg:*\"></res>";
        xmlDoc *doc = doc_from("", body);
        ASSERT_TRUE(populator_->populate(populator_, m, doc)) << r.name;
        EXPECT_EQ(xpath(doc, "string(" + std::string(kItem) + "/*[1])"), r.title) << r.name;
        // A blank title is replaced, not joined by a second one.
        EXPECT_EQ(xpath(doc, "count(" + std::string(kItem) + "/*[local-name()='title'])"), "1");
    }
}

TEST_F(PmetadataCommonPopulator, SizesAndUnparsedResources) {
    // Five bytes, which is the size expected on the copies of the second template.
    const std::string path = file("x.bin", "12345");
    pmedia_metadata *m = parse(path, "application/octet-stream");
    ASSERT_NE(m, nullptr);
    xmlDoc *doc = doc_from("",
                           "<res dlna:cleartextSize=\"99\" protocolInfo=\"*:*:a/b:*\"></res>"
                           "<res></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    // A resource that states a cleartextSize gets no size attribute next to it.
    EXPECT_EQ(res(doc, 1, "/@*[local-name()='cleartextSize']"), "99");
    EXPECT_EQ(xpath(doc, "count(" + std::string(kItem) + "/*[local-name()='res'][1]/@size)"), "0");
    // No class of audio, video or image: no default flags.
    EXPECT_EQ(res(doc, 1, "/@protocolInfo"), "http-get:*:a/b:DLNA.ORG_OP=01;DLNA.ORG_CI=0");
    // Without a protocolInfo the resource is copied as it is, with a size.
    EXPECT_EQ(res(doc, 3, "/@size"), "5");
    EXPECT_EQ(
        xpath(doc, "count(" + std::string(kItem) + "/*[local-name()='res'][3]/@protocolInfo)"),
        "0");
    // The number after _C goes by template and not by copy: the second template gets _C1 though
    // its external copy is the third res.
    EXPECT_EQ(res(doc, 3, ""), "http://[[IP]]:[[PORT]]/dms/media/FS-7_C1.bin");

    // An item without res, or a source that is not a file, fails.
    EXPECT_FALSE(populator_->populate(populator_, m, doc_from("", "<dc:title>t</dc:title>")));
}

// The two attributes depend on each other. While restricted is on, which is the state after
// creation, a dlnaManaged already in the item is taken out. With it off, a given value is kept and
// a missing one is filled in with 00000014.
TEST_F(PmetadataCommonPopulator, RestrictedAndDlnaManaged) {
    const std::string path = file("r.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    const std::string managed = "count(" + std::string(kItem) + "/@*[local-name()='dlnaManaged'])";
    xmlDoc *doc = doc_from(" dlna:dlnaManaged=\"0000001f\"", "<res></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, managed), "0");

    const uint8_t off = 0;
    // This parameter is passed as a pointer to a single byte, unlike the filter, whose value is
    // the text itself.
    ASSERT_TRUE(populator_->set_parameter(
        populator_, pmetadata_common_populator_parameter_name_restricted(), &off));
    const void *value = nullptr;
    ASSERT_TRUE(populator_->get_parameter(
        populator_, pmetadata_common_populator_parameter_name_restricted(), &value));
    EXPECT_EQ(*static_cast<const uint8_t *>(value), 0);
    doc = doc_from(" dlna:dlnaManaged=\"0000001f\"", "<res></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, "string(" + std::string(kItem) + "/@*[local-name()='dlnaManaged'])"),
              "0000001f");
    EXPECT_EQ(xpath(doc, "string(" + std::string(kItem) + "/@restricted)"), "0");
    // No dlnaManaged in the item this time, so the default has to appear.
    doc = doc_from("", "<res></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, "string(" + std::string(kItem) + "/@*[local-name()='dlnaManaged'])"),
              "00000014");

    // The byte is not treated as a loose truth value: 2 is refused.
    const uint8_t two = 2;
    EXPECT_FALSE(populator_->set_parameter(
        populator_, pmetadata_common_populator_parameter_name_restricted(), &two));
    // The filter can be set but not read back.
    EXPECT_FALSE(populator_->get_parameter(
        populator_, pmetadata_common_populator_parameter_name_filter(), &value));
    // Parameter names are compared with case; this one differs from the valid name only in the
    // capital F.
    EXPECT_FALSE(populator_->set_parameter(
        populator_, "pmetadata_common_populator_parameter_name_Filter", "*"));
}

// The res in the item is only a template. With both copies off it disappears and populate still
// succeeds, which differs from an item that had no res to begin with.
TEST_F(PmetadataCommonPopulator, NoCopiesWithBothFlagsOff) {
    const std::string path = file("n.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    populator_->set_external_resource_enabled(populator_, false);
    populator_->set_internal_resource_enabled(populator_, false);
    xmlDoc *doc = doc_from("", "<res protocolInfo=\"*:*:audio/mpeg:*\"></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res'])"), "0");
    // With only the internal copy on, it becomes the first and sole res.
    populator_->set_internal_resource_enabled(populator_, true);
    doc = doc_from("", "<res protocolInfo=\"*:*:audio/mpeg:*\"></res>");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res'])"), "1");
    EXPECT_EQ(res(doc, 1, ""), "file://" + path);
}

TEST_F(PmetadataCommonPopulator, ControlCharactersAndInvalidUtf8AreReplaced) {
    const std::string path = file("u.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    // The literal is split after each escape because a hex escape takes in all hex digits that
    // follow: "\x01b" would be one character and not 01 followed by b. The last two bytes begin a
    // three-byte sequence that never ends.
    ASSERT_TRUE(m->set_title(m,
                             "a\x01"
                             "b\xff"
                             "c\xe3\x81"));
    xmlDoc *doc = skeleton("audio/mpeg");
    xmlNode *item = xmlDocGetRootElement(doc)->children;
    // Tab is one of the few control characters that XML allows, so it must stay, while 1f must
    // not.
    xmlNode *artist = pav_xml_add_element(item, "upnp:artist", "tab\tkept\x1f");
    ASSERT_NE(artist, nullptr);
    ASSERT_TRUE(pav_xml_set_attribute(artist, "role", "x\x02y"));
    // Nothing but white space, so the whole element is expected to go.
    ASSERT_NE(pav_xml_add_element(item, "upnp:album", " \r\n\t"), nullptr);
    // Well-formed UTF-8 that XML does not allow: U+FFFF and U+FFFE.
    xmlNode *genre = pav_xml_add_element(item, "upnp:genre", "g\xEF\xBF\xBFh");
    ASSERT_NE(genre, nullptr);
    ASSERT_TRUE(pav_xml_set_attribute(genre, "pemra:x", "\xEF\xBF\xBE"));
    // A desc is never removed for being blank.
    ASSERT_NE(pav_xml_add_element(item, "desc", " "), nullptr);
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    ASSERT_TRUE(well_formed(doc)) << dump(doc);
    const std::string i = kItem;
    // A control character becomes a space, and each byte that is not part of valid UTF-8 becomes
    // one U+FFFD. So 01 gives a space, ff gives one mark, and the cut-off pair e3 81 gives two.
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[1])"),
              "a b\xEF\xBF\xBD"
              "c\xEF\xBF\xBD\xEF\xBF\xBD");
    // The space at the end is the replaced 1f.
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[local-name()='artist'])"), "tab\tkept ");
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[local-name()='artist']/@role)"), "x y");
    // U+FFFF is three bytes but one decoded character, so it gives one mark and not three.
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[local-name()='genre'])"), "g\xEF\xBF\xBDh");
    // The attribute is the only one on the element, so @* is enough to reach it.
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[local-name()='genre']/@*)"), "\xEF\xBF\xBD");
    // Blank properties go.
    EXPECT_EQ(xpath(doc, "count(" + i + "/*[local-name()='album'])"), "0");
    EXPECT_EQ(xpath(doc, "count(" + i + "/*[local-name()='desc'])"), "1");
}

TEST_F(PmetadataCommonPopulator, FiresPostPopulateLast) {
    const std::string path = file("h.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    // Filled in by the hook through its user pointer. result is what the hook returns, so the case
    // can make it refuse.
    struct seen {
        int calls = 0;
        bool res_done = false;
        bool result = true;
    } s;
    // The lambda captures nothing, so that it can be passed as a plain function pointer; its state
    // travels in user.
    auto hook = [](pmetadata_populator *, pmedia_metadata *, xmlDoc *doc, void *argument,
                   void *user) -> pu_bool {
        auto *state = static_cast<seen *>(user);
        ++state->calls;
        xmlNode *item = xmlDocGetRootElement(doc)->children;
        pu_uchar_array v;
        pu_uchar_array_init(&v);
        xmlNode *r = pav_xml_find_element(item->children, "res");
        // The template res has no text, so finding text in the first res means the copies with
        // their URLs were already in place when the hook ran. The hook is also expected to get no
        // argument.
        state->res_done = argument == nullptr && r != nullptr &&
                          pav_xml_get_element_value2(r, "res", &v) != nullptr;
        pu_array_free(&v);
        return state->result;
    };
    ASSERT_TRUE(populator_->add_hook(populator_, "post_populate", hook, &s));
    ASSERT_TRUE(populator_->populate(populator_, m, doc_from("", "<res></res>")));
    EXPECT_EQ(s.calls, 1);
    EXPECT_TRUE(s.res_done);
    // A hook that returns false makes populate fail as a whole.
    s.result = false;
    EXPECT_FALSE(populator_->populate(populator_, m, doc_from("", "<res></res>")));
    // Removal names the same function and user pointer as add_hook. The populate after it succeeds
    // although result is still false, and the count stays at 2, so the hook was not called again.
    ASSERT_TRUE(populator_->remove_hook(populator_, "post_populate", hook, &s));
    EXPECT_TRUE(populator_->populate(populator_, m, doc_from("", "<res></res>")));
    EXPECT_EQ(s.calls, 2);
}

TEST_F(PmetadataCommonPopulator, TargetsAndUpdateChecks) {
    const std::string path = file("t.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    // The document is not needed for this answer. The source and the type are: the calls below
    // fail for a missing type, a missing source, a folder and a source in memory.
    EXPECT_TRUE(populator_->is_target(populator_, m->source, "audio/mpeg", nullptr));
    EXPECT_FALSE(populator_->is_target(populator_, m->source, nullptr, nullptr));
    EXPECT_FALSE(populator_->is_target(populator_, nullptr, "audio/mpeg", nullptr));
    pmedia_metadata *folder = parse(dir_.path(), nullptr);
    ASSERT_NE(folder, nullptr);
    EXPECT_FALSE(populator_->is_target(populator_, folder->source, "audio/mpeg", nullptr));
    // Made here and not through parse, so the fixture does not know it and the case frees it.
    pmedia_source *memory = pmedia_memory_source_create();
    EXPECT_FALSE(populator_->is_target(populator_, memory, "audio/mpeg", nullptr));
    memory->free(memory);

    xmlDoc *empty = doc_from("", "");
    xmlNodePtr root = xmlDocGetRootElement(empty);
    xmlNodePtr only = root->children;
    // An unlinked node no longer belongs to its document, and xmlFreeDoc would not reach it, so it
    // is freed by hand.
    xmlUnlinkNode(only);
    xmlFreeNode(only);
    // A root without an item has nothing to compare with, which counts as changed.
    EXPECT_EQ(populator_->check_update(populator_, m->source, "audio/mpeg", empty, 1), 2);
    xmlDoc *stored =
        doc_from(" pemra:timestamp=\"" + std::to_string(kMtime) + "\"", "<res size=\"10\">u</res>");
    EXPECT_EQ(populator_->check_update(populator_, m->source, "audio/mpeg", stored, 1), 0);
    // Fourteen bytes in place of ten with the same timestamp, so size alone must trigger the
    // update. The source still refers to the same path and the check sees the new length.
    file("t.mp3", "longer content");
    ASSERT_TRUE(pu_file_set_time(path.c_str(), kMtime));
    EXPECT_EQ(populator_->check_update(populator_, m->source, "audio/mpeg", stored, 1), 2);
}

// The check on the parsed object gives what is_target and check_update give on the document of
// the same text, for stored values that match, differ, are missing or are no numbers, and for
// sources that are no targets.
TEST_F(PmetadataCommonPopulator, StoredObjectCheckAgreesWithTheDocumentCheck) {
    ASSERT_NE(populator_->check_stored_object, nullptr);
    const std::string path = file("t.mp3");
    const std::string stamp = std::to_string(kMtime);
    // Each row is the pair of item attributes and item body for doc_from. A missing or non-numeric
    // timestamp or size is not held against the object. Only the first res counts: with "ten" in
    // it, the 3 in the second is not used in its place, and a first size of 10 matches whatever
    // follows.
    const std::string bodies[][2] = {
        {" pemra:timestamp=\"" + stamp + "\"", "<res size=\"10\">u</res>"},
        {" pemra:timestamp=\"" + stamp + "\"", "<res size=\"11\">u</res>"},
        {" pemra:timestamp=\"" + std::to_string(kMtime + 1) + "\"", "<res size=\"10\">u</res>"},
        {"", "<res size=\"10\">u</res>"},
        {" pemra:timestamp=\"" + stamp + "\"", "<res>u</res>"},
        {" pemra:timestamp=\"" + stamp + "\"", "<res size=\"ten\">u</res><res size=\"3\"/>"},
        {" pemra:timestamp=\"12x\"", "<dc:title>t</dc:title>"},
        {" pemra:timestamp=\"" + stamp + "\"", "<res size=\"10\">u</res><res size=\"3\"/>"},
        {" pemra:timestamp=\"" + stamp + "\"", "<res size=\"3\">u</res><res size=\"10\"/>"},
    };
    pmedia_metadata *song = parse(path, "audio/mpeg");
    pmedia_metadata *folder = parse(dir_.path(), nullptr);
    ASSERT_NE(song, nullptr);
    ASSERT_NE(folder, nullptr);
    pmedia_source *memory = pmedia_memory_source_create();
    // Only the first entry is a target. The others must give "none" for all bodies, even those
    // whose stored values differ.
    const struct {
        pmedia_source *source;
        const char *mime;
    } sources[] = {
        {song->source, "audio/mpeg"}, {song->source, nullptr}, {folder->source, "audio/mpeg"},
        {memory, "audio/mpeg"},       {nullptr, "audio/mpeg"},
    };
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    int reparse = 0;
    for (const auto &b : bodies) {
        xmlDoc *doc = doc_from(b[0], b[1]);
        ASSERT_NE(doc, nullptr);
        // Both checks work from the same text: the parser reads the dump of the very document that
        // check_update is given.
        const std::string text = dump(doc);
        ASSERT_TRUE(pav_didl_parser_packed_parse2(text.data(), text.size(), true, &objects));
        ASSERT_EQ(pu_array_count(&objects), 1u) << text;
        // Points into the array, so it is good only until the next parse refills it.
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        for (const auto &s : sources) {
            const int32_t expected =
                populator_->is_target(populator_, s.source, s.mime, doc)
                    ? populator_->check_update(populator_, s.source, s.mime, doc, 1)
                    : pmetadata_check_update_none;
            // Counted so that the case cannot pass with both checks answering "none" throughout.
            if (expected == pmetadata_check_update_reparse) ++reparse;
            EXPECT_EQ(populator_->check_stored_object(populator_, s.source, s.mime, object),
                      expected)
                << text << (s.mime != nullptr ? s.mime : "(no type)");
        }
    }
    EXPECT_EQ(reparse, 3);  // a size, a timestamp and a first res that differ
    memory->free(memory);
    pav_didl_object_array_free_object(&objects);
}

TEST_F(PmetadataCommonPopulator, ProtocolInfoListIsNormalised) {
    pu_str_array list;
    pu_str_array_init(&list);
    // The first entry has a wildcard protocol and no OP, the second a full protocol and an OP of
    // 00. The list is rewritten in place, so its length stays 2.
    ASSERT_TRUE(pu_str_array_cato(&list, "*:*:image/jpeg:DLNA.ORG_PN=JPEG_SM"));
    ASSERT_TRUE(
        pu_str_array_cato(&list, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=00"));
    ASSERT_TRUE(populator_->is_mime_type_supported(populator_, "image/jpeg"));
    ASSERT_TRUE(populator_->get_protocol_info_list(populator_, "image/jpeg", &list));
    ASSERT_EQ(pu_array_count(&list.list), 2u);
    // The wildcard has become http-get, and OP, CI and FLAGS are filled in. The flags for an image
    // are not the ones audio and video get above.
    EXPECT_STREQ(pu_str_array_get_pos(&list, 0),
                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01;DLNA.ORG_CI=0;"
                 "DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    EXPECT_STREQ(pu_str_array_get_pos(&list, 1),
                 "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=0;"
                 "DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    // An entry that is no protocolInfo fails the whole call, even with good entries before it.
    ASSERT_TRUE(pu_str_array_cato(&list, "broken"));
    EXPECT_FALSE(populator_->get_protocol_info_list(populator_, "image/jpeg", &list));
    EXPECT_FALSE(populator_->is_upload_mime_type_supported(populator_, "image/jpeg"));
    pu_str_array_free(&list);
}

// ---- the property filter on its own

class PmetadataPropertyFilter : public PmetadataCommonPopulator {
protected:
    // Unfiltered this has six child elements, five item attributes (id and parentID come from
    // doc_from) and four attributes on the res, so names() gives "6:5:4". It mixes names of the
    // fixed set with names that have to be listed.
    xmlDoc *sample() {
        return doc_from(" restricted=\"1\" pemra:file=\"/m/a.mp3\" refID=\"FS-2\"",
                        "<dc:title>T</dc:title><upnp:class>object.item</upnp:class>"
                        "<dc:date>2011-01-01</dc:date><upnp:artist role=\"x\">A</upnp:artist>"
                        "<res protocolInfo=\"p\" size=\"1\" bitrate=\"2\" pemra:transporter=\"f\">"
                        "u</res><pemra:info>i</pemra:info>");
    }
    // Three counts in one xmllint run: children of the item, attributes of the item, attributes of
    // all res elements.
    std::string names(xmlDoc *doc) {
        return xpath(doc, "concat(count(" + std::string(kItem) + "/*), ':', count(" +
                              std::string(kItem) + "/@*), ':', count(//*[local-name()='res']/@*))");
    }
};

TEST_F(PmetadataPropertyFilter, KeepsTheFixedSetAndListedNames) {
    pmetadata_property_filter *filter = pmetadata_property_filter_create();
    ASSERT_NE(filter, nullptr);
    const std::string i = kItem;

    // Listing an attribute as res@size also keeps its element. The res then has three attributes
    // left: the listed size, protocolInfo, and the pemra one, which stays without being listed.
    ASSERT_TRUE(filter->set_filter(filter, "dc:date,res@size"));
    xmlDoc *doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(xpath(doc, "count(" + i + "/*[local-name()='artist'])"), "0");
    EXPECT_EQ(xpath(doc, "count(" + i + "/@refID)"), "0");
    EXPECT_EQ(xpath(doc, "count(" + i + "/@restricted)"), "1");
    EXPECT_EQ(xpath(doc, "count(" + i + "/@*[local-name()='file'])"), "1");
    EXPECT_EQ(xpath(doc, "count(" + i + "/*[local-name()='date'])"), "1");
    EXPECT_EQ(xpath(doc, "count(" + i + "/*[local-name()='info'])"), "1");
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res']/@bitrate)"), "0");
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res']/@size)"), "1");
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res']/@*[local-name()='transporter'])"), "1");
    EXPECT_EQ(names(doc), "5:4:3");  // title, class, date, res, info; id parentID restricted file

    // With no entry for res the whole element goes, including the attributes that would otherwise
    // be kept.
    ASSERT_TRUE(filter->set_filter(filter, "dc:date"));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res'])"), "0");

    // An entry that starts with @ names an attribute of the item itself. The second entry keeps
    // both the artist and its role.
    ASSERT_TRUE(filter->set_filter(filter, "@refID,upnp:artist@role"));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(xpath(doc, "count(" + i + "/@refID)"), "1");
    EXPECT_EQ(xpath(doc, "string(" + i + "/*[local-name()='artist']/@role)"), "x");

    // Never set: only the fixed set. "*": everything, until another list replaces it.
    ASSERT_TRUE(filter->set_filter(filter, nullptr));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    // The fixed set is title, class and info as children, and id, parentID, restricted and file as
    // attributes; there is no res in it.
    EXPECT_EQ(names(doc), "3:4:0");
    // The "*" counts wherever it stands in the list.
    ASSERT_TRUE(filter->set_filter(filter, "dc:date,*"));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(names(doc), "6:5:4");
    ASSERT_TRUE(filter->set_filter(filter, ""));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(names(doc), "6:5:4") << "an empty text leaves the all flag";
    // The three fixed children and the date make four.
    ASSERT_TRUE(filter->set_filter(filter, "dc:date"));
    doc = sample();
    ASSERT_TRUE(filter->apply(filter, doc));
    EXPECT_EQ(names(doc), "4:4:0") << "a list without \"*\" clears the all flag";

    EXPECT_FALSE(filter->apply(filter, nullptr));
    filter->destroy(filter);
}

TEST_F(PmetadataPropertyFilter, AppliedByPopulate) {
    // Replaces the "*" from SetUp, so populate now has to run the filter with a real list.
    ASSERT_TRUE(populator_->set_parameter(
        populator_, pmetadata_common_populator_parameter_name_filter(), "dc:date,res@size"));
    const std::string path = file("f.mp3");
    pmedia_metadata *m = parse(path, "audio/mpeg");
    ASSERT_NE(m, nullptr);
    xmlDoc *doc = skeleton("audio/mpeg");
    ASSERT_TRUE(populator_->populate(populator_, m, doc));
    // Both copies remain because res@size is listed; dc:date alone would have removed them.
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res'])"), "2");
    EXPECT_EQ(xpath(doc, "count(//*[local-name()='res'][1]/@*)"), "2");  // protocolInfo, size
    EXPECT_EQ(xpath(doc, "count(" + std::string(kItem) + "/*[local-name()='date'])"), "1");
}

}  // namespace
