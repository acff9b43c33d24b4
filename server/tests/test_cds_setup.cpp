// ContentDirectory set-up pieces: work directories emptied of their files only (never of the
// configuration they sit next to, never through a symbolic link), the extractor list from the
// built-in table, and the "Unknown" properties of items without tags.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "server/app/cds_setup.h"
#include "testing/pu_test_support.h"
#include "util/pu_file.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::file_exists;

// Covers the life of a work directory list: adding a directory empties it at once, and freeing the
// list empties it again. The directory holds a plain file, a subdirectory with a file and a
// symbolic link, one of each kind the clean-up has to tell apart.
TEST(WorkDirs, PreparedWhenAddedAndAgainWhenFreed) {
    pu_testing::scratch_dir dir;
    const std::string tmp = dir.file("tmp");
    const std::string keep = dir.file("keep.txt");
    pu_testing::write_file(keep, "outside");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tmp + "/sub").c_str(), 0755), 0);
    pu_testing::write_file(tmp + "/sub/inner", "x");
    pu_testing::write_file(tmp + "/old", "x");
    // The link points to a file outside the work directory, so a clean-up that followed it would
    // destroy keep.txt.
    ASSERT_EQ(symlink(keep.c_str(), (tmp + "/link").c_str()), 0);
    pu_testing::write_file(dir.file("file"), "a regular file");

    cds_work_dir_list list;
    cds_work_dir_list_init(&list);
    // The add does the emptying itself: the plain file and the link are gone as soon as it
    // returns, while sub/inner stays because the clean-up does not descend into subdirectories.
    ASSERT_TRUE(cds_work_dir_list_add(&list, tmp.c_str()));
    EXPECT_FALSE(file_exists(tmp + "/old"));
    EXPECT_FALSE(file_exists(tmp + "/link"));
    EXPECT_TRUE(file_exists(keep)) << "a link is removed, not followed";
    EXPECT_TRUE(file_exists(tmp + "/sub/inner"));
    // Listed once, with a "/" at the end.
    ASSERT_TRUE(cds_work_dir_list_add(&list, (tmp + "/").c_str()));
    // The second add used the same path with a slash at the end. Both spellings are brought to one
    // form before they are compared, so the count stays at 1.
    EXPECT_EQ(pu_array_count(&list.dirs.list), 1u);
    EXPECT_STREQ(pu_str_array_get_pos(&list.dirs, 0), (tmp + "/").c_str());
    // A missing directory is made; a regular file or an empty path fails and is not listed.
    ASSERT_TRUE(cds_work_dir_list_add(&list, dir.file("new").c_str()));
    EXPECT_TRUE(pu_file_is_dir(dir.file("new").c_str()));
    EXPECT_FALSE(cds_work_dir_list_add(&list, dir.file("file").c_str()));
    EXPECT_FALSE(cds_work_dir_list_add(&list, ""));
    // Two entries, tmp and new. The regular file and the empty path returned false and left no
    // entry, and the next check shows that the file kept its content.
    EXPECT_EQ(pu_array_count(&list.dirs.list), 2u);
    EXPECT_EQ(pu_testing::read_file(dir.file("file")), "a regular file");

    // Created after the last add, so its removal can come from nothing but the free call.
    pu_testing::write_file(tmp + "/later", "x");
    cds_work_dir_list_free(&list);
    EXPECT_FALSE(file_exists(tmp + "/later"));
    EXPECT_TRUE(file_exists(keep));
}

// The list must hold the built-in queries in table order, since each is compared with the table
// entry at the same position.
TEST(ExtractorList, FollowsTheBuiltInTable) {
    pmedia_extractor_list list;
    pmedia_extractor_list_init(&list);
    // Fills the list that the call above prepared as empty; the two steps are needed in this
    // order.
    ASSERT_TRUE(cds_media_extractor_list_init(&list));
    const pmedia_extractor_query *table = nullptr;
    const uint32_t n = pmedia_builtin_extractors(&table);
    // Stops the test on a wrong count, so the loop does not read past the end of the list.
    ASSERT_EQ(pu_array_count(&list.queries), n);
    for (uint32_t i = 0; i < n; ++i) {
        // The array stores the queries themselves, so the position gives the address of an
        // element, which is read through once.
        EXPECT_EQ(*static_cast<pmedia_extractor_query *>(pu_array_get_pos(&list.queries, i)),
                  table[i]);
    }
    cds_media_extractor_list_clear(&list);
    EXPECT_EQ(pu_array_count(&list.queries), 0u);
}

// Wraps one object in a DIDL-Lite root, fills in its missing properties and returns the document
// as text. With file_source false the source is null, which stands for an item that does not come
// from a file. The texts in parentheses tell a parse failure from a failure to fill or write.
std::string fill(const std::string &item, const char *path, bool file_source = true) {
    std::string doc =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
        item + "</DIDL-Lite>";
    xmlDoc *d = pav_xml_parse_memory(doc.data(), doc.size());
    if (!d) return "(unparsed)";
    pmedia_source *source = file_source ? pmedia_file_source_create() : nullptr;
    if (source && path) pmedia_file_source_set_path(source, path);
    std::string out = "(failed)";
    pu_uchar_array text;
    // Initialised before the condition below, so freeing it is valid even when the dump is
    // skipped.
    pu_uchar_array_init(&text);
    // The dump runs only if the filling succeeded; when either fails, out keeps "(failed)".
    if (cds_fill_unknown_properties(source, d) && pu_xml_dom_doc_dump(d, &text, true)) {
        out.assign(static_cast<const char *>(text.data), pu_array_bytes(&text));
    }
    pu_array_free(&text);
    if (source) source->free(source);
    xmlFreeDoc(d);
    return out;
}

// A plain substring test, so an expected part must match the written XML to the letter, prefix
// included.
bool has(const std::string &doc, const std::string &part) {
    return doc.find(part) != std::string::npos;
}

TEST(FillUnknown, MusicVideoAndOthers) {
    std::string music =
        fill("<item><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>",
             "/data/music/album/track.mp3");
    // The album comes from the path: the file's directory, then that directory's parent in
    // parentheses. So /data/music/album/track.mp3 gives "album (music)".
    EXPECT_TRUE(has(music, "<upnp:album>album (music)</upnp:album>")) << music;
    EXPECT_TRUE(has(music, "<upnp:genre>Unknown</upnp:genre>")) << music;
    EXPECT_TRUE(has(music, "<upnp:artist>Unknown</upnp:artist>")) << music;
    EXPECT_TRUE(has(music, "<dc:creator>Unknown</dc:creator>")) << music;
    EXPECT_FALSE(has(music, "upnp:actor")) << music;

    // Properties that are present must be kept. The two negative checks matter because adding a
    // second album or artist beside the first would still pass the positive ones.
    std::string tagged = fill(
        "<item><upnp:class>object.item.audioItem</upnp:class><upnp:album>A</upnp:album>"
        "<upnp:artist>B</upnp:artist></item>",
        "/data/music/album/track.mp3");
    EXPECT_TRUE(has(tagged, "<upnp:album>A</upnp:album>")) << tagged;
    EXPECT_FALSE(has(tagged, "album (music)")) << tagged;
    EXPECT_TRUE(has(tagged, "<upnp:artist>B</upnp:artist>")) << tagged;
    EXPECT_FALSE(has(tagged, "<upnp:artist>Unknown")) << tagged;

    std::string video =
        fill("<item><upnp:class>object.item.videoItem.movie</upnp:class></item>", "/a");
    // The path /a has no named directory above the file, so there is nothing to build an album
    // from and it falls back to "Unknown". A video gets an actor where music gets an artist.
    EXPECT_TRUE(has(video, "<upnp:album>Unknown</upnp:album>")) << video;
    EXPECT_TRUE(has(video, "<upnp:actor>Unknown</upnp:actor>")) << video;
    EXPECT_FALSE(has(video, "upnp:artist")) << video;

    // Not a file source: no album; a photo gets nothing else.
    std::string photo =
        fill("<item><upnp:class>object.item.imageItem.photo</upnp:class></item>", nullptr, false);
    EXPECT_FALSE(has(photo, "upnp:album")) << photo;
    EXPECT_FALSE(has(photo, "Unknown")) << photo;

    // A document with a container and no item makes the filling itself fail, so nothing is written
    // out.
    EXPECT_EQ(fill("<container><upnp:class>object.container</upnp:class></container>", "/a/b"),
              "(failed)");
}

}  // namespace
