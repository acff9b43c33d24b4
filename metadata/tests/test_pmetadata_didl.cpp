// DIDL-Lite skeletons (checked with xmllint as an independent reader), MIME type classes and
// the change checks against a file.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_parser.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_didl.h"
#include "testing/pu_test_support.h"
#include "util/pu_file.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// The value of an XPath expression over a DIDL-Lite text, by xmllint; namespaces are matched
// through local-name() so that the expressions need no prefixes.
std::string xpath(const pu_testing::scratch_dir &dir, const std::string &text,
                  const std::string &expr, int *status = nullptr) {
    // The same file name is used for each call, so a new text replaces the one before it; only one
    // document per scratch directory is on disk at a time.
    const std::string path = dir.file("didl.xml");
    pu_testing::write_file(path, text);
    // Error output is folded into the result by 2>&1, so when xmllint fails, its message shows up
    // in the failed comparison instead of an empty string. Trailing newlines are then cut off,
    // because xmllint ends its output with one and the tests compare against the bare value.
    std::string out =
        run_command("xmllint --xpath " + shell_quote(expr) + " " + path + " 2>&1", status);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Takes the length from used and so does not depend on a terminating zero. The result is a copy
// and stays valid when the array is filled again or freed.
std::string text_of(const pu_uchar_array &a) {
    return std::string(static_cast<const char *>(a.data), a.used);
}

// The lookup ignores case, and application/ogg and application/x-dtcp1 get a media class although
// other application types fall back to object.item. A null type gives the same fallback as an
// unknown one.
TEST(PmetadataClass, FromMimeType) {
    struct row {
        const char *mime, *cls;
    } rows[] = {
        {"audio/x-mpegurl", "object.container.playlistContainer"},
        {"AUDIO/X-MPEGURL", "object.container.playlistContainer"},
        {"audio/mpeg", "object.item.audioItem.musicTrack"},
        {"video/mp4", "object.item.videoItem"},
        {"image/jpeg", "object.item.imageItem.photo"},
        {"text/plain", "object.item.textItem"},
        {"application/ogg", "object.item.audioItem.musicTrack"},
        {"application/x-dtcp1", "object.item.videoItem"},
        {"application/octet-stream", "object.item"},
        {nullptr, "object.item"},
    };
    for (const row &r : rows) {
        EXPECT_STREQ(pmetadata_get_upnp_class_from_mime_type(r.mime), r.cls)
            << (r.mime ? r.mime : "NULL");
    }
}

// Builds two skeletons with opposite gaps, first a playlist name without a MIME type, then a MIME
// type without a playlist name, and reads each back through a dump and xpath().
TEST(PmetadataDidl, NewItemSkeleton) {
    xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", "list.m3u", nullptr);
    ASSERT_NE(doc, nullptr);
    pu_uchar_array text;
    // One array serves both dumps and is freed once at the end. The second dump has to replace the
    // first text: two root elements in a row would not parse, and the later expectations would see
    // an xmllint error.
    pu_uchar_array_init(&text);
    ASSERT_NE(pu_xml_dom_doc_dump(doc, &text, true), nullptr);
    const std::string didl = text_of(text);
    pu_testing::scratch_dir dir;
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='item']/@id)"), "FS-7");
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='item']/@parentID)"), "FS-1");
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='item']/@restricted)"), "1");
    // A new skeleton is not yet tied to a file's time, so its timestamp starts as "0", which
    // ChangeChecks below shows to count as changed against a real file.
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='item']/@*[local-name()='timestamp'])"),
              "0");
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='item']/@*[local-name()='playlist'])"),
              "list.m3u");
    // Without a MIME type the third field of protocolInfo falls back to application/octet-stream;
    // the other three fields are wildcards in both skeletons.
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='res']/@protocolInfo)"),
              "*:*:application/octet-stream:*");
    // The count is needed next to the empty string below, since string() also gives "" when there
    // is no res element at all.
    EXPECT_EQ(xpath(dir, didl, "count(//*[local-name()='res'])"), "1");
    EXPECT_EQ(xpath(dir, didl, "string(//*[local-name()='res'])"), "");
    xmlFreeDoc(doc);

    doc = pmetadata_didl_create_item("FS-8", "FS-1", nullptr, "audio/mpeg");
    ASSERT_NE(doc, nullptr);
    ASSERT_NE(pu_xml_dom_doc_dump(doc, &text, true), nullptr);
    EXPECT_EQ(xpath(dir, text_of(text), "string(//*[local-name()='res']/@protocolInfo)"),
              "*:*:audio/mpeg:*");
    // Counted rather than read as a string, because a missing attribute and an empty one would
    // both read as "".
    EXPECT_EQ(xpath(dir, text_of(text), "count(//@*[local-name()='playlist'])"), "0");
    xmlFreeDoc(doc);
    pu_array_free(&text);
}

// Three containers are written into the same array one after the other: unrestricted, unrestricted
// but with a playlist, and restricted. The create classes and dlnaManaged appear only in the
// first.
TEST(PmetadataDidl, Containers) {
    pu_testing::scratch_dir dir;
    // The space and the quotes in the name check the escaping: the file attribute further down
    // must read back as exactly this path.
    const std::string list = dir.file("a \"b\".m3u");
    ASSERT_TRUE(pu_testing::write_file(list, "#EXTM3U\n"));
    // A fixed modification time lets the timestamp attribute be compared as exact text.
    ASSERT_TRUE(pu_file_set_time(list.c_str(), 1300000000));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    const std::string c = "//*[local-name()='container']";

    // Not restricted: restricted "0", dlnaManaged, the two create classes.
    ASSERT_TRUE(pmetadata_didl_make_container(&out, "FS-2", "FS-1", false, "0000001f",
                                              "Tom & \"Jerry\"", "object.container",
                                              dir.path().c_str(), nullptr, true));
    std::string didl = text_of(out);
    int status = 0;
    // The expression only makes xmllint parse the text. If that fails, the test stops here and
    // prints the text, rather than failing once for each expectation below.
    xpath(dir, didl, "/", &status);
    ASSERT_EQ(status, 0) << didl;
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@restricted)"), "0");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@searchable)"), "1");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@*[local-name()='dlnaManaged'])"), "0000001f");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@*[local-name()='persistence'])"), "1");
    // A folder gets no timestamp.
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/@*[local-name()='timestamp'])"), "0");
    // Children are addressed by position, so their order is part of the check: title, class, then
    // the two create classes. The title must come back with its ampersand and quotes unescaped.
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[1])"), "Tom & \"Jerry\"");
    EXPECT_EQ(xpath(dir, didl, "local-name(" + c + "/*[2])"), "class");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[3])"), "object.item");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[4])"), "object.container");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[4]/@includeDerived)"), "1");

    // A playlist makes it restricted: no create classes, no dlnaManaged; a file gets its time.
    ASSERT_TRUE(pmetadata_didl_make_container(&out, "FS-3", "FS-1", false, "0000001f", "list",
                                              "object.container.playlistContainer", list.c_str(),
                                              "list", false));
    didl = text_of(out);
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@restricted)"), "1");
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/@*[local-name()='dlnaManaged'])"), "0");
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/*[local-name()='createClass'])"), "0");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@*[local-name()='file'])"), list);
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@*[local-name()='timestamp'])"), "1300000000");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/@*[local-name()='playlist'])"), "list");
    // The last argument decides this attribute: true gave persistence "1" above, false leaves it
    // out instead of writing "0".
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/@*[local-name()='persistence'])"), "0");

    // Here the restriction comes from the argument itself, and neither a path nor a playlist is
    // given; both may be null.
    ASSERT_TRUE(pmetadata_didl_make_container(&out, "FS-4", "FS-1", true, "0000001f", "r",
                                              "object.container", nullptr, nullptr, false));
    didl = text_of(out);
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/*[local-name()='createClass'])"), "0");
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/@*[local-name()='dlnaManaged'])"), "0");

    // The parser of the AV model reads the same text back.
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    // The array still holds the last container written, FS-4, so exactly one object is expected.
    // The parser gets pointer and length, not a terminated string.
    EXPECT_TRUE(
        pav_didl_parser_packed_parse(static_cast<const char *>(out.data), out.used, &objects));
    EXPECT_EQ(pu_array_count(&objects), 1u);
    pav_didl_object_array_free_object(&objects);
    pu_array_free(&out);
}

// The extra property goes after the first two children and before the create classes. With two
// classes that makes 3 + 2 = 5 children, and a null class list leaves 3.
TEST(PmetadataDidl, ContainerWithCreateClasses) {
    pu_str_array classes;
    pu_str_array_init(&classes);
    ASSERT_TRUE(pu_str_array_cato(&classes, "object.item.videoItem"));
    ASSERT_TRUE(pu_str_array_cato(&classes, "object.item.audioItem"));
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(pmetadata_didl_make_container_with_create_classes(
        &out, "RD-1", "0", "Record", "upnp:storageMedium", "HDD", "object.container", &classes));
    pu_testing::scratch_dir dir;
    const std::string didl = text_of(out);
    const std::string c = "//*[local-name()='container']";
    // This builder writes no restricted attribute at all, whereas pmetadata_didl_make_container
    // writes "0" or "1".
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/@restricted)"), "0");
    EXPECT_EQ(xpath(dir, didl, "local-name(" + c + "/*[3])"), "storageMedium");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[3])"), "HDD");
    EXPECT_EQ(xpath(dir, didl, "string(" + c + "/*[5])"), "object.item.audioItem");
    EXPECT_EQ(xpath(dir, didl, "count(" + c + "/*)"), "5");
    ASSERT_TRUE(pmetadata_didl_make_container_with_create_classes(
        &out, "RD-1", "0", "Record", "upnp:storageMedium", "HDD", "object.container", nullptr));
    EXPECT_EQ(xpath(dir, text_of(out), "count(" + c + "/*)"), "3");
    pu_array_free(&out);
    pu_str_array_free(&classes);
}

// Each row is checked twice, on the XML node and on the object parsed from the same text, and both
// forms must give the same answer.
TEST(PmetadataDidl, ChangeChecks) {
    pu_testing::scratch_dir dir;
    const std::string file = dir.file("a.mp3");
    ASSERT_TRUE(pu_testing::write_file(file, "12345"));
    ASSERT_TRUE(pu_file_set_time(file.c_str(), 1200000000));
    // The file has 5 bytes and the time 1200000000. A whole number that differs, higher or lower,
    // is a change; a missing or partly numeric value is not. "12x" shows this: read as 12 it would
    // differ from 1200000000 and be reported, but the row expects false.
    struct row {
        const char *timestamp, *size;
        bool time_changed, size_changed;
    } rows[] = {
        {"1200000000", "5", false, false}, {"1200000001", "6", true, true},
        {"0", "5", true, false},           {"x", "y", false, false},
        {"12x", "5x", false, false},       {nullptr, nullptr, false, false},
    };
    for (const row &r : rows) {
        std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\"><item id=\"1\"";
        // For a null entry the attribute is left out entirely, so those rows test a missing value
        // and not an empty one.
        if (r.timestamp) text += std::string(" pemra:timestamp=\"") + r.timestamp + "\"";
        text += "><res";
        if (r.size) text += std::string(" size=\"") + r.size + "\"";
        text += ">u</res></item></DIDL-Lite>";
        xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
        ASSERT_NE(doc, nullptr) << text;
        // The text has no white space between the root and the item, so the first child is the
        // item element and not a text node.
        xmlNode *item = xmlDocGetRootElement(doc)->children;
        EXPECT_EQ(bool(pmetadata_item_timestamp_changed(file.c_str(), item)), r.time_changed)
            << text;
        EXPECT_EQ(bool(pmetadata_item_size_changed(file.c_str(), item)), r.size_changed) << text;
        // A missing file is never a change.
        EXPECT_FALSE(pmetadata_item_timestamp_changed(dir.file("gone").c_str(), item));
        EXPECT_FALSE(pmetadata_item_size_changed(dir.file("gone").c_str(), item));

        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        ASSERT_TRUE(pav_didl_parser_packed_parse(text.data(), text.size(), &objects));
        // Points into the array, so it may only be used until the objects are freed below.
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        EXPECT_EQ(bool(pmetadata_object_timestamp_changed(file.c_str(), object)), r.time_changed)
            << text;
        EXPECT_EQ(bool(pmetadata_object_size_changed(file.c_str(), object)), r.size_changed)
            << text;
        pav_didl_object_array_free_object(&objects);

        // Comes last because it overwrites the row's timestamp, which the checks above need. It
        // must also work where the attribute was missing or unreadable, and must report failure
        // for a missing file.
        ASSERT_TRUE(pmetadata_item_set_timestamp(item, file.c_str()));
        EXPECT_FALSE(pmetadata_item_timestamp_changed(file.c_str(), item));
        EXPECT_FALSE(pmetadata_item_set_timestamp(item, dir.file("gone").c_str()));
        // The item belongs to the document, so this has to follow its last use.
        xmlFreeDoc(doc);
    }
}

}  // namespace
