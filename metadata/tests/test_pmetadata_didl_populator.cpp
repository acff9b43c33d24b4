// The DIDL side-file populator on the committed side files (metadata/tests/fixtures/didl/):
// the merge of attributes and properties, value types, single- and multi-valued names, empty
// values, the names it never takes, the folder's side file, and the files it leaves alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "metadata/tests/side_file_test_support.h"

namespace {

using namespace side_file_test;

const char kMpeg[] = "video/mpeg";

std::string didl_fixture(const std::string &name) {
    return std::string(PU_TEST_FIXTURE_DIR) + "/didl/" + name;
}

// Each test gets its own directory with a copy of the clip and no side file. Tests build the
// object with item() first, while clip.mpg.didl does not exist yet, so that what changes
// afterwards comes from the merge they trigger themselves.
class DidlSideFile : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing fixture
        // directory is reported once, here.
        ASSERT_FALSE(fixture_dir().empty());
        media_ = dir_.file("clip.mpg");
        copy(fixture("clip.mpg"), media_);
    }
    // A video item as the earlier populators leave it, with a few properties of its own.
    xmlDoc *item() {
        xmlDoc *doc = c_.item(media_, kMpeg);
        // The checks below are EXPECT and not ASSERT because ASSERT returns without a value, which
        // a function returning a pointer does not allow.
        xmlNode *object = object_of(doc);
        EXPECT_NE(pav_xml_add_element(object, "upnp:genre", "Action"), nullptr);
        EXPECT_NE(pav_xml_add_element(object, "upnp:artist", "Bach"), nullptr);
        EXPECT_TRUE(pav_xml_set_attribute(object, "dlna:dlnaManaged", "00000004"));
        return doc;
    }
    // The side file's name is the full media name plus ".didl", giving clip.mpg.didl and not
    // clip.didl.
    void side_file(const std::string &fixture_name) {
        copy(didl_fixture(fixture_name), media_ + ".didl");
    }
    bool populate(xmlDoc *doc) { return c_.populate(c_.didl, media_, kMpeg, doc); }
    // The tests below see 1 when a side file is waiting to be merged and 0 when there is nothing
    // to do.
    int32_t check(xmlDoc *doc) { return c_.check(c_.didl, media_, kMpeg, doc); }

    // Members are destroyed in reverse order, so the chain is gone before the directory it worked
    // on.
    pu_testing::scratch_dir dir_;
    std::string media_;
    chain c_;
};

TEST_F(DidlSideFile, MergesAttributesAndProperties) {
    doc_holder doc(item());
    xmlNode *object = object_of(doc.d);
    // Makes sure that the item has a date to begin with. "(none)" is what text() gives for a
    // missing property, so without this the later check that the date was removed would prove
    // nothing.
    const std::string date = text(doc.d, "dc:date");
    ASSERT_NE(date, "(none)");
    side_file("merge.didl");
    ASSERT_TRUE(populate(doc.d));
    // The title is single-valued: the side file's text takes the place of the old title, and the
    // count of 1 shows that no second one was added.
    EXPECT_EQ(text(doc.d, "dc:title"), "My clip");
    EXPECT_EQ(count(doc.d, "dc:title"), 1u);
    // upnp:genre is multi-valued: Drama and Comedy join Action.
    ASSERT_EQ(count(doc.d, "upnp:genre"), 3u);
    // The object's own genre keeps its place, and the new ones follow in the order of the side
    // file.
    EXPECT_EQ(text(doc.d, "upnp:genre", 0), "Action");
    EXPECT_EQ(text(doc.d, "upnp:genre", 1), "Drama");
    EXPECT_EQ(text(doc.d, "upnp:genre", 2), "Comedy");
    EXPECT_EQ(text(doc.d, "dc:date"), "(none)");
    EXPECT_EQ(text(doc.d, "dc:creator"), "Side Creator");
    // INTEGER: "12a" does not scan whole, "12" does.
    EXPECT_EQ(text(doc.d, "upnp:originalTrackNumber"), "(none)");
    EXPECT_EQ(text(doc.d, "upnp:playbackCount"), "12");
    // An artist of the same text is not added twice.
    EXPECT_EQ(count(doc.d, "upnp:artist"), 1u);
    // The identity attributes stay the object's; an empty dlna:dlnaManaged removes it.
    EXPECT_EQ(attr(object, "id"), "FS-7");
    EXPECT_EQ(attr(object, "parentID"), "FS-1");
    EXPECT_EQ(attr(object, "restricted"), "1");
    EXPECT_EQ(attr(object, "dlna:dlnaManaged"), "(none)");
    // The side file's modification time is stored on the object as the mark of the merge. Later
    // checks depend on it to tell whether the side file has changed.
    EXPECT_EQ(attr(object, "pemra:timestamp2"), std::to_string(mtime_of(media_ + ".didl")));
    EXPECT_TRUE(populate_test::well_formed(dir_, doc.d));
}

TEST_F(DidlSideFile, EmptyValuesRemoveButNeverTheTitle) {
    doc_holder doc(item());
    side_file("empty_title.didl");
    // Read before the merge, so that the comparison below is against the title the item had by
    // itself.
    const std::string title = text(doc.d, "dc:title");
    ASSERT_TRUE(populate(doc.d));
    EXPECT_EQ(text(doc.d, "dc:title"), title);
    // Drama is added, then the empty upnp:genre removes every genre.
    EXPECT_EQ(count(doc.d, "upnp:genre"), 0u);
}

TEST_F(DidlSideFile, ServerNamesResourcesAndClassesNeverComeFromASideFile) {
    doc_holder doc(item());
    xmlNode *object = object_of(doc.d);
    // The object's own values are recorded before the merge; the expectations compare against
    // them, because the populators' results are not fixed texts.
    const std::string own_file = attr(object, "pemra:file");
    const std::string before = populate_test::dump(doc.d);
    const uint32_t res = count(doc.d, "res");
    const std::string upnp_class = text(doc.d, "upnp:class");
    side_file("hostile.didl");
    ASSERT_TRUE(populate(doc.d));
    EXPECT_EQ(attr(object, "pemra:file"), own_file);
    EXPECT_EQ(attr(object, "pemra:persistAcrossCrawls"), "(none)");
    EXPECT_EQ(attr(object, "restricted"), "1");
    EXPECT_EQ(count(doc.d, "res"), res);
    // The equal count above rules out added resources; this loop rules out an attribute slipped
    // into one that already existed.
    for (uint32_t i = 0; i < res; ++i) {
        EXPECT_EQ(attr(property(doc.d, "res", i), "pemra:file"), "(none)");
    }
    EXPECT_EQ(count(doc.d, "upnp:albumArtURI"), 0u);
    EXPECT_EQ(count(doc.d, "desc"), 0u);
    EXPECT_EQ(count(doc.d, "pemra:info"), 0u);
    EXPECT_EQ(text(doc.d, "upnp:class"), upnp_class);
    // The icon is an ordinary URI property: taken, but without the server's attributes.
    xmlNode *icon = property(doc.d, "upnp:icon");
    EXPECT_EQ(text(icon), "http://example.invalid/icon.png");
    // In libxml2, properties is the head of the attribute list, so null means that the element has
    // no attributes. A missing icon would pass this line as well, but the text comparison above
    // catches it.
    EXPECT_EQ(icon != nullptr ? icon->properties : nullptr, nullptr);
    // Searching the whole dump covers element text and attribute values in places the single
    // checks do not look at.
    EXPECT_EQ(populate_test::dump(doc.d).find("/etc/shadow"), std::string::npos);
    // The side file counts as merged even though many of its names were refused, so it is not
    // tried again until it changes.
    EXPECT_NE(attr(object, "pemra:timestamp2"), "(none)");
    (void)before;
}

TEST_F(DidlSideFile, StoragePropertiesOfTheClassStay) {
    ASSERT_EQ(mkdir(dir_.file("Music").c_str(), 0755), 0);
    // The folder is passed with a trailing slash. The side file's path drops that slash before
    // adding the suffix, so "/m/Music/" gives "/m/Music.didl", a file next to the folder and not
    // in it.
    const std::string folder = dir_.file("Music/");
    // Built before the side file is copied, because the chain would otherwise merge it at once, as
    // the fresh folder at the end shows, and check() would have nothing to report.
    doc_holder doc(c_.folder(folder, "object.container.storageFolder"));
    ASSERT_NE(doc.d, nullptr);
    xmlNode *object = object_of(doc.d);
    ASSERT_NE(pav_xml_add_element(object, "upnp:storageUsed", "1024"), nullptr);
    ASSERT_NE(pav_xml_add_element(object, "dc:description", "old"), nullptr);
    // The folder's side file lies beside it, named after it.
    copy(didl_fixture("storage.didl"), dir_.file("Music.didl"));
    EXPECT_EQ(c_.check(c_.didl, folder, nullptr, doc.d), 1);
    ASSERT_TRUE(c_.populate(c_.didl, folder, nullptr, doc.d));
    // For this storage folder class the property survives the merge, while the description added
    // beside it is removed and the genre is taken.
    EXPECT_EQ(text(doc.d, "upnp:storageUsed"), "1024");
    EXPECT_EQ(count(doc.d, "dc:description"), 0u);
    EXPECT_EQ(text(doc.d, "upnp:genre"), "Jazz");
    EXPECT_EQ(c_.check(c_.didl, folder, nullptr, doc.d), 0);
    EXPECT_EQ(pmetadata_didl_populator_side_file_path("/m/Music/"), "/m/Music.didl");
    EXPECT_EQ(pmetadata_didl_populator_side_file_path("/m/a.mp3"), "/m/a.mp3.didl");

    // A new folder gets its side file through the chain.
    doc_holder fresh(c_.folder(folder, "object.container.storageFolder"));
    EXPECT_EQ(text(fresh.d, "upnp:genre"), "Jazz");
}

// Puts one property at a time into a side file and looks at whether its text reached the object. A
// refused value does not make populate() fail; it is just left out.
TEST_F(DidlSideFile, ValueTypesOfNames) {
    // The refused values sit just outside their type: 2147483648 is one more than the largest
    // signed 32-bit integer, "-" has a sign but no digits, "1 2" does not scan whole, port 99999
    // is above 65535, and "1.5.0" has a second point.
    struct row {
        const char *name, *value;
        bool taken;
    } rows[] = {
        {"upnp:originalTrackNumber", "-12", true},
        {"upnp:originalTrackNumber", "2147483648", false},
        {"upnp:originalTrackNumber", "-", false},
        {"upnp:originalTrackNumber", "1 2", false},
        {"upnp:recordable", "true", true},
        {"upnp:recordable", "maybe", false},
        {"upnp:icon", "http://host:80/icon.png", true},
        {"upnp:icon", "http://host:99999/icon.png", false},
        {"upnp:price", "1.5", true},
        {"upnp:price", "1.5.0", false},
        {"upnp:fmBody", "<b>x</b>", false},
        {"dc:description", "any text 12a", true},
    };
    for (const row &r : rows) {
        // Removes the previous row's side file before the next item is built, so that the item
        // starts without it. On the first row there is nothing to remove, and the result is
        // ignored.
        unlink((media_ + ".didl").c_str());
        doc_holder doc(item());
        std::string didl =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item><";
        didl += std::string(r.name) + ">" + r.value + "</" + r.name + "></item></DIDL-Lite>";
        // Markup in a value is escaped so that the element holds only text.
        if (std::string(r.value).find('<') != std::string::npos) {
            // The search finds the first match, which is the value itself, since no tag around it
            // is named b. After parsing, the element's text is again "<b>x</b>", so the comparison
            // with r.value still holds.
            didl = didl.replace(didl.find("<b>"), 3, "&lt;b&gt;");
            didl = didl.replace(didl.find("</b>"), 4, "&lt;/b&gt;");
        }
        ASSERT_TRUE(pu_testing::write_file(media_ + ".didl", didl));
        ASSERT_TRUE(populate(doc.d)) << r.name;
        // A refused property is missing from the object and reads as "(none)", which equals none
        // of the values in the table.
        EXPECT_EQ(text(doc.d, r.name) == r.value, r.taken) << r.name << " " << r.value << "\n"
                                                           << populate_test::dump(doc.d);
    }
}

TEST_F(DidlSideFile, SingleValuedNamesReplaceTheLast) {
    doc_holder doc(item());
    xmlNode *object = object_of(doc.d);
    ASSERT_NE(pav_xml_add_element(object, "dc:description", "first"), nullptr);
    ASSERT_NE(pav_xml_add_element(object, "dc:description", "second"), nullptr);
    // The side file describes a container while the object is an item: the merge goes by the
    // properties and does not need the element names to match.
    ASSERT_TRUE(
        pu_testing::write_file(media_ + ".didl",
                               "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><container>"
                               "<dc:description>third</dc:description></container></DIDL-Lite>"));
    ASSERT_TRUE(populate(doc.d));
    // Of two existing values only the last is replaced, so the count stays at 2 and "first"
    // survives.
    ASSERT_EQ(count(doc.d, "dc:description"), 2u);
    EXPECT_EQ(text(doc.d, "dc:description", 0), "first");
    EXPECT_EQ(text(doc.d, "dc:description", 1), "third");
}

TEST_F(DidlSideFile, MergesAgainOnlyWhenTheSideFileChanges) {
    doc_holder doc(item());
    EXPECT_EQ(check(doc.d), 0);  // no side file
    side_file("merge.didl");
    // A known time makes the stored mark predictable and lets the later change be made without
    // touching the content.
    set_mtime(media_ + ".didl", 1700000000);
    EXPECT_EQ(check(doc.d), 1);
    // update() reports whether it changed something: true for the first merge, false below once
    // the mark matches the side file's time.
    EXPECT_TRUE(c_.update(media_, kMpeg, doc.d));
    EXPECT_EQ(attr(object_of(doc.d), "pemra:timestamp2"), "1700000000");
    EXPECT_EQ(check(doc.d), 0);
    EXPECT_FALSE(c_.update(media_, kMpeg, doc.d));
    // An unchanged side file is not merged again, even when populate runs.
    ASSERT_TRUE(pav_xml_set_element(object_of(doc.d), "dc:title", "Renamed", true) != nullptr);
    // Succeeds without merging. A repeated merge would have set the title back to "My clip".
    ASSERT_TRUE(populate(doc.d));
    EXPECT_EQ(text(doc.d, "dc:title"), "Renamed");
    // Only the time moves, by 100 seconds; the content stays the same. That is enough for a new
    // merge, which then overwrites the renamed title.
    set_mtime(media_ + ".didl", 1700000100);
    EXPECT_EQ(check(doc.d), 1);
    ASSERT_TRUE(populate(doc.d));
    EXPECT_EQ(text(doc.d, "dc:title"), "My clip");
    // Gone: nothing to check; populate reports the missing file.
    ASSERT_EQ(unlink((media_ + ".didl").c_str()), 0);
    EXPECT_EQ(check(doc.d), 0);
    EXPECT_FALSE(populate(doc.d));
}

TEST_F(DidlSideFile, UnusableSideFilesLeaveTheObject) {
    // Two MiB of spaces go into a comment behind the otherwise usable merge.didl. The text remains
    // well-formed XML, so this row is about size alone.
    const std::string big(2 * 1024 * 1024, ' ');
    struct row {
        const char *name;
        std::string content;
    } rows[] = {
        {"malformed", pu_testing::read_file(didl_fixture("malformed.didl"))},
        {"two objects", pu_testing::read_file(didl_fixture("two_objects.didl"))},
        {"entities", pu_testing::read_file(didl_fixture("entities.didl"))},
        {"no object", "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"/>"},
        {"2 MiB", pu_testing::read_file(didl_fixture("merge.didl")) + "<!--" + big + "-->"},
    };
    for (const row &r : rows) {
        unlink((media_ + ".didl").c_str());
        doc_holder doc(item());
        // The whole object is compared and not single properties, so a half-finished merge or a
        // stored merge mark would show up as a difference.
        const std::string before = populate_test::dump(doc.d);
        ASSERT_TRUE(pu_testing::write_file(media_ + ".didl", r.content));
        EXPECT_EQ(check(doc.d), 1) << r.name;
        // populate() reports success although nothing was merged; it returned false only for a
        // side file that is gone, in the test above.
        EXPECT_TRUE(populate(doc.d)) << r.name;
        EXPECT_EQ(populate_test::dump(doc.d), before) << r.name;
        // Not marked merged: the next check tries again.
        EXPECT_EQ(check(doc.d), 1) << r.name;
    }
}

// The same content is linked twice, first from another directory, then from the media file's own.
// Only the second link is followed, so it is the target's place that decides and not the fact that
// it is a link.
TEST_F(DidlSideFile, ASideFileLinkedFromOutsideIsNone) {
    pu_testing::scratch_dir outside;
    copy(didl_fixture("merge.didl"), outside.file("x.didl"));
    ASSERT_EQ(symlink(outside.file("x.didl").c_str(), (media_ + ".didl").c_str()), 0);
    doc_holder doc(item());
    EXPECT_EQ(check(doc.d), 0);
    EXPECT_NE(text(doc.d, "dc:title"), "My clip");
    // The old link must go first, since symlink() fails when the name already exists.
    ASSERT_EQ(unlink((media_ + ".didl").c_str()), 0);
    copy(didl_fixture("merge.didl"), dir_.file("kept.didl"));
    // A relative target is resolved from the directory of the link, so this one stays beside the
    // media file.
    ASSERT_EQ(symlink("kept.didl", (media_ + ".didl").c_str()), 0);
    EXPECT_EQ(check(doc.d), 1);
    ASSERT_TRUE(populate(doc.d));
    EXPECT_EQ(text(doc.d, "dc:title"), "My clip");
}

TEST_F(DidlSideFile, AnObjectWithoutAClassTakesNoRemovals) {
    // Uses the bare skeleton instead of item(), so that the object has not been through the
    // earlier populators.
    doc_holder doc(pmetadata_didl_create_item("FS-9", "FS-1", nullptr, kMpeg));
    xmlNode *object = object_of(doc.d);
    ASSERT_NE(pav_xml_add_element(object, "upnp:genre", "Action"), nullptr);
    ASSERT_TRUE(pu_testing::write_file(
        media_ + ".didl",
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\"><item>"
        "<dc:title>Set</dc:title><upnp:genre></upnp:genre></item></DIDL-Lite>"));
    ASSERT_TRUE(populate(doc.d));
    // The side file's title is still taken, but its empty genre does not remove Action, and the
    // object gets no merge mark.
    EXPECT_EQ(text(doc.d, "dc:title"), "Set");
    EXPECT_EQ(text(doc.d, "upnp:genre"), "Action");
    EXPECT_EQ(attr(object, "pemra:timestamp2"), "(none)");
}

}  // namespace
