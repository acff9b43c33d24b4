// The album-art and thumbnail side-file populators on files that ffmpeg, ImageMagick and the ASF
// writer make (metadata/tests/fixtures/make_side_file_fixtures.sh), run in the crawler's chain:
// which picture wins, the profiles, the properties and res written, and the checks that follow
// a picture or thumbnail that appears, changes, moves or goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "metadata/pmetadata_side_file.h"
#include "metadata/tests/side_file_test_support.h"
#include "util/http/pu_uri.h"

namespace {

using namespace side_file_test;
using populate_test::pn_of;
using pu_testing::run_command;
using pu_testing::shell_quote;

const char kMp3[] = "audio/mpeg";
const char kWma[] = "audio/x-ms-wma";
const char kWmv[] = "video/x-ms-wmv";
const char kMpeg[] = "video/mpeg";
const char kCollection[] = "04030201-0605-0807-090A-0B0C0D0E0F10";

std::string file_uri(const std::string &path) {
    pu_uchar_array uri;
    pu_uchar_array_init(&uri);
    std::string out = pu_uri_path_to_file_uri(path.c_str(), &uri) ? pu_uchar_array_str(&uri) : "";
    pu_array_free(&uri);
    return out;
}

class SideFilePopulators : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(fixture_dir().empty()); }
    std::string path(const std::string &name) const { return dir_.file(name); }
    void put(const std::string &fixture_name, const std::string &name) const {
        copy(fixture(fixture_name), path(name));
    }
    pu_testing::scratch_dir dir_;
};

// Album art

TEST_F(SideFilePopulators, AlbumArtSearchOrderPerKindOfFile) {
    struct row {
        const char *media, *mime;
        std::vector<std::string> pictures;  // present in the folder
        const char *expected;               // the picture chosen, or "" for none
    } rows[] = {
        {"track.mp3", kMp3, {"Folder.jpg", "AlbumArtSmall.jpg"}, "Folder.jpg"},
        {"track.mp3", kMp3, {"AlbumArtSmall.jpg"}, "AlbumArtSmall.jpg"},
        {"collection.wma",
         kWma,
         {"Folder.jpg", std::string("AlbumArt_{") + kCollection + "}_Small.jpg"},
         "AlbumArt_{04030201-0605-0807-090A-0B0C0D0E0F10}_Small.jpg"},
        {"collection.wma",
         kWma,
         {std::string("AlbumArt_{") + kCollection + "}_Small.jpg",
          std::string("AlbumArt_{") + kCollection + "}_Large.jpg"},
         "AlbumArt_{04030201-0605-0807-090A-0B0C0D0E0F10}_Large.jpg"},
        {"collection.wma", kWma, {"Folder.jpg", "AlbumArtSmall.jpg"}, "AlbumArtSmall.jpg"},
        {"collection.wma", kWma, {"Folder.jpg"}, "Folder.jpg"},
        {"track.mp3", kMp3, {}, ""},
    };
    for (const row &r : rows) {
        pu_testing::scratch_dir dir;
        const std::string media = dir.file(r.media);
        copy(fixture(r.media), media);
        for (const std::string &picture : r.pictures) copy(fixture("tn.jpg"), dir.file(picture));
        chain c;
        doc_holder doc(c.item(media, r.mime));
        ASSERT_NE(doc.d, nullptr);
        const std::string trace = std::string(r.media) + " / " + r.expected;
        if (*r.expected == '\0') {
            EXPECT_EQ(count(doc.d, "upnp:albumArtURI"), 0u) << trace;
            continue;
        }
        ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u) << trace;
        xmlNode *art = property(doc.d, "upnp:albumArtURI");
        EXPECT_EQ(attr(art, "pemra:file"), dir.file(r.expected)) << trace;
        EXPECT_EQ(text(art), "http://[[IP]]:[[PORT]]/dms/media/FS-7_A1.jpg") << trace;
        EXPECT_EQ(attr(art, "pemra:transporter"), "file");
        EXPECT_EQ(attr(art, "pemra:timestamp"), std::to_string(mtime_of(dir.file(r.expected))));
        EXPECT_EQ(attr(art, "dlna:profileID"), "JPEG_TN");
    }
}

TEST_F(SideFilePopulators, AlbumArtProfilesFollowThePicturesSize) {
    struct row {
        const char *picture, *profile;
    } rows[] = {
        {"tn.jpg", "JPEG_TN"},
        {"progressive.jpg", "JPEG_SM"},
        {"med.jpg", "JPEG_MED"},
        {"huge.jpg", "(none)"},
    };
    for (const row &r : rows) {
        pu_testing::scratch_dir dir;
        copy(fixture("track.mp3"), dir.file("track.mp3"));
        copy(fixture(r.picture), dir.file("Folder.jpg"));
        chain c;
        doc_holder doc(c.item(dir.file("track.mp3"), kMp3));
        ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u) << r.picture;
        EXPECT_EQ(attr(property(doc.d, "upnp:albumArtURI"), "dlna:profileID"), r.profile)
            << r.picture;
    }
    struct bound {
        uint32_t width, height;
        bool progressive;
        const char *profile;
    } bounds[] = {
        {160, 160, false, "JPEG_TN"},   {160, 160, true, "JPEG_SM"},
        {161, 160, false, "JPEG_SM"},   {640, 480, false, "JPEG_SM"},
        {640, 481, false, "JPEG_MED"},  {1024, 768, true, "JPEG_MED"},
        {1025, 768, false, "JPEG_LRG"}, {4096, 4096, false, "JPEG_LRG"},
        {4097, 1, false, nullptr},
    };
    for (const bound &b : bounds) {
        const char *profile = pmetadata_albumart_profile(b.width, b.height, b.progressive);
        EXPECT_STREQ(profile, b.profile) << b.width << "x" << b.height;
    }
}

TEST_F(SideFilePopulators, AlbumArtIsForMusicAndFoldersOnly) {
    put("clip.mpg", "clip.mpg");
    put("track.mp3", "track.mp3");
    put("tn.jpg", "Folder.jpg");
    chain c;
    doc_holder video(c.item(path("clip.mpg"), kMpeg));
    EXPECT_EQ(count(video.d, "upnp:albumArtURI"), 0u);
    EXPECT_FALSE(c.target(c.albumart, path("clip.mpg"), kMpeg, video.d));
    // Without a class, the MIME type decides; without either nothing is a target.
    doc_holder bare(pmetadata_didl_create_item("x", "y", nullptr, nullptr));
    EXPECT_FALSE(c.target(c.albumart, path("track.mp3"), nullptr, bare.d));
    EXPECT_TRUE(c.target(c.albumart, path("track.mp3"), kMp3, bare.d));
    EXPECT_FALSE(c.target(c.albumart, path("clip.mpg"), kMpeg, bare.d));

    doc_holder folder(c.folder(dir_.path() + "/"));
    ASSERT_NE(folder.d, nullptr);
    ASSERT_EQ(count(folder.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(attr(property(folder.d, "upnp:albumArtURI"), "pemra:file"), path("Folder.jpg"));
    EXPECT_EQ(text(folder.d, "upnp:albumArtURI"), "http://[[IP]]:[[PORT]]/dms/media/FS-5_A1.jpg");
}

TEST_F(SideFilePopulators, AlbumArtFollowsThePicture) {
    put("track.mp3", "track.mp3");
    put("tn.jpg", "Folder.jpg");
    set_mtime(path("Folder.jpg"), 1700000000);
    chain c;
    doc_holder doc(c.item(path("track.mp3"), kMp3));
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(attr(property(doc.d, "upnp:albumArtURI"), "pemra:timestamp"), "1700000000");
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 0);
    EXPECT_FALSE(c.update(path("track.mp3"), kMp3, doc.d));

    // Touched: written again with the new time.
    set_mtime(path("Folder.jpg"), 1700000100);
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 1);
    EXPECT_TRUE(c.update(path("track.mp3"), kMp3, doc.d));
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(attr(property(doc.d, "upnp:albumArtURI"), "pemra:timestamp"), "1700000100");

    // Replaced by another name: the new path.
    ASSERT_EQ(rename(path("Folder.jpg").c_str(), path("AlbumArtSmall.jpg").c_str()), 0);
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 1);
    EXPECT_TRUE(c.update(path("track.mp3"), kMp3, doc.d));
    EXPECT_EQ(attr(property(doc.d, "upnp:albumArtURI"), "pemra:file"), path("AlbumArtSmall.jpg"));

    // Deleted: still a target, the property goes and none comes.
    ASSERT_EQ(unlink(path("AlbumArtSmall.jpg").c_str()), 0);
    EXPECT_TRUE(c.target(c.albumart, path("track.mp3"), kMp3, doc.d));
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 1);
    EXPECT_TRUE(c.update(path("track.mp3"), kMp3, doc.d));
    EXPECT_EQ(count(doc.d, "upnp:albumArtURI"), 0u);
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 0);

    // Appeared again.
    put("tn.jpg", "Folder.jpg");
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 1);
}

TEST_F(SideFilePopulators, AlbumArtKeepsOthersPropertiesAndRefusesBrokenPictures) {
    put("track.mp3", "track.mp3");
    put("tn.jpg", "Folder.jpg");
    chain c;
    doc_holder doc(c.item(path("track.mp3"), kMp3));
    xmlNode *object = object_of(doc.d);
    ASSERT_NE(pav_xml_add_element(object, "upnp:albumArtURI", "http://cover.example/a.jpg"),
              nullptr);
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 2u);
    ASSERT_TRUE(pu_testing::write_file(path("Folder.jpg"), "not a picture"));
    EXPECT_FALSE(c.populate(c.albumart, path("track.mp3"), kMp3, doc.d));
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(text(doc.d, "upnp:albumArtURI"), "http://cover.example/a.jpg");
}

TEST_F(SideFilePopulators, AlbumArtWithInternalCopiesReplacesBothOnRepopulation) {
    put("track.mp3", "track.mp3");
    put("tn.jpg", "Folder.jpg");
    chain c(true);
    doc_holder doc(c.item(path("track.mp3"), kMp3));
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 2u);
    EXPECT_TRUE(ends_with(text(doc.d, "upnp:albumArtURI", 0), "_A1.jpg"));
    EXPECT_EQ(text(doc.d, "upnp:albumArtURI", 1), file_uri(path("Folder.jpg")));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(c.populate(c.albumart, path("track.mp3"), kMp3, doc.d));
        EXPECT_EQ(count(doc.d, "upnp:albumArtURI"), 2u) << round;
    }
    // Only internal copies: the check still recognises its own property.
    c.albumart->set_external_resource_enabled(c.albumart, false);
    ASSERT_TRUE(c.populate(c.albumart, path("track.mp3"), kMp3, doc.d));
    ASSERT_EQ(count(doc.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(c.check(c.albumart, path("track.mp3"), kMp3, doc.d), 0);
}

TEST_F(SideFilePopulators, SideFilesThatLinkOutOfTheFolderDoNotCount) {
    pu_testing::scratch_dir outside;
    copy(fixture("tn.jpg"), outside.file("secret.jpg"));
    put("track.mp3", "track.mp3");
    ASSERT_EQ(symlink(outside.file("secret.jpg").c_str(), path("Folder.jpg").c_str()), 0);
    ASSERT_EQ(symlink("../nowhere.jpg", path("AlbumArtSmall.jpg").c_str()), 0);
    chain c;
    doc_holder doc(c.item(path("track.mp3"), kMp3));
    EXPECT_EQ(count(doc.d, "upnp:albumArtURI"), 0u);

    // A link to a picture beside it counts.
    ASSERT_EQ(unlink(path("Folder.jpg").c_str()), 0);
    put("med.jpg", "cover.jpg");
    ASSERT_EQ(symlink("cover.jpg", path("Folder.jpg").c_str()), 0);
    doc_holder linked(c.item(path("track.mp3"), kMp3));
    ASSERT_EQ(count(linked.d, "upnp:albumArtURI"), 1u);
    EXPECT_EQ(attr(property(linked.d, "upnp:albumArtURI"), "dlna:profileID"), "JPEG_MED");
    int64_t mtime = 0;
    EXPECT_FALSE(pmetadata_side_file_status(path("AlbumArtSmall.jpg"), &mtime));
    EXPECT_FALSE(pmetadata_side_file_status(dir_.path(), &mtime));
}

TEST_F(SideFilePopulators, CollectionIdsEnterFileNamesOnlyAsHexAndDashes) {
    struct row {
        const char *text, *expected;  // NULL: refused
    } rows[] = {
        {"abc-1", "ABC-1"},
        {"04030201-0605-0807-090a-0b0c0d0e0f10", "04030201-0605-0807-090A-0B0C0D0E0F10"},
        {"04030201-0605-0807-090a-0b0c0d0e0f101", nullptr},
        {"../../etc/x", nullptr},
        {"ab/cd", nullptr},
        {"abc g", nullptr},
        {"", nullptr},
    };
    for (const row &r : rows) {
        std::string id;
        const bool ok = pmetadata_side_file_collection_id_text(r.text, &id);
        EXPECT_EQ(ok, r.expected != nullptr) << r.text;
        if (r.expected != nullptr) {
            EXPECT_EQ(id, r.expected) << r.text;
        }
    }
}

// Thumbnails

TEST_F(SideFilePopulators, ThumbnailBecomesOneResOfTheVideo) {
    put("clip.mpg", "clip.mpg");
    put("thumb.jpg", "clip.THM");
    chain c;
    doc_holder doc(c.item(path("clip.mpg"), kMpeg));
    ASSERT_EQ(count(doc.d, "res"), 2u) << populate_test::dump(doc.d);
    xmlNode *res = property(doc.d, "res", 1);
    const std::string info = attr(res, "protocolInfo");
    EXPECT_EQ(info.rfind("http-get:*:image/jpeg:", 0), 0u) << info;
    EXPECT_EQ(pn_of(info), "JPEG_SM");
    EXPECT_NE(info.find("DLNA.ORG_OP=01"), std::string::npos) << info;
    EXPECT_NE(info.find("DLNA.ORG_CI=0"), std::string::npos) << info;
    EXPECT_NE(info.find("DLNA.ORG_FLAGS=00f00000000000000000000000000000"), std::string::npos)
        << info;
    const std::string identify =
        run_command("identify -format '%wx%h' " + shell_quote(path("clip.THM")) + " 2>&1");
    EXPECT_EQ(attr(res, "resolution"), identify);
    EXPECT_EQ(attr(res, "size"), std::to_string(pu_testing::read_file(path("clip.THM")).size()));
    EXPECT_EQ(text(res), "http://[[IP]]:[[PORT]]/dms/media/FS-7_T0.jpg");
    EXPECT_EQ(attr(res, "pemra:file"), path("clip.THM"));
    EXPECT_EQ(attr(res, "pemra:populator"), "thm");
    EXPECT_EQ(attr(res, "pemra:timestamp"), std::to_string(mtime_of(path("clip.THM"))));
    // The video's own res stays first and untouched.
    EXPECT_EQ(attr(property(doc.d, "res", 0), "pemra:populator"), "(none)");
    EXPECT_TRUE(populate_test::well_formed(dir_, doc.d));
}

TEST_F(SideFilePopulators, ThumbnailSearchOrder) {
    struct row {
        const char *media, *mime;
        std::vector<std::string> thumbnails;
        const char *expected;  // "" for none
    } rows[] = {
        {"clip.mpg", kMpeg, {"clip.THM", "clip.thm"}, "clip.thm"},
        {"clip.mpg", kMpeg, {"clip.Thm", "clip.THM"}, "clip.THM"},
        {"clip.mpg", kMpeg, {"clip.Thm"}, "clip.Thm"},
        {"clip.mpg", kMpeg, {"clip.mpg.thm", "Folder.jpg"}, ""},
        {"collection.wmv",
         kWmv,
         {"AlbumArtSmall.jpg", std::string("AlbumArt_{") + kCollection + "}_Large.jpg"},
         "AlbumArt_{04030201-0605-0807-090A-0B0C0D0E0F10}_Large.jpg"},
        {"collection.wmv", kWmv, {"AlbumArtSmall.jpg"}, "AlbumArtSmall.jpg"},
        {"collection.wmv", kWmv, {"collection.thm", "AlbumArtSmall.jpg"}, "collection.thm"},
    };
    for (const row &r : rows) {
        pu_testing::scratch_dir dir;
        copy(fixture(r.media), dir.file(r.media));
        for (const std::string &t : r.thumbnails) copy(fixture("thumb.jpg"), dir.file(t));
        chain c;
        doc_holder doc(c.item(dir.file(r.media), r.mime));
        ASSERT_NE(doc.d, nullptr);
        const std::string trace = std::string(r.media) + " / " + r.expected;
        std::string found = "";
        for (uint32_t i = 0; property(doc.d, "res", i) != nullptr; ++i) {
            xmlNode *res = property(doc.d, "res", i);
            if (attr(res, "pemra:populator") == "thm") found = attr(res, "pemra:file");
        }
        EXPECT_EQ(found, *r.expected ? dir.file(r.expected) : "") << trace;
    }
}

TEST_F(SideFilePopulators, TheDotOfAThumbnailNameLiesInTheFileName) {
    ASSERT_EQ(mkdir(path("take.2").c_str(), 0755), 0);
    put("clip.mpg", "take.2/clip");
    put("thumb.jpg", "take.thm");
    chain c;
    doc_holder doc(c.item(path("take.2/clip"), kMpeg));
    ASSERT_NE(doc.d, nullptr);
    EXPECT_EQ(count(doc.d, "res"), 1u);
    // An old thumbnail res is dropped and populate succeeds.
    xmlNode *old = pav_xml_add_element(object_of(doc.d), "res", "http://x/FS-7_T0.jpg");
    ASSERT_TRUE(pav_xml_set_attribute(old, "pemra:populator", "thm"));
    ASSERT_TRUE(pav_xml_set_attribute(old, "pemra:file", path("take.thm").c_str()));
    EXPECT_EQ(c.check(c.thm, path("take.2/clip"), kMpeg, doc.d), 1);
    EXPECT_TRUE(c.populate(c.thm, path("take.2/clip"), kMpeg, doc.d));
    EXPECT_EQ(count(doc.d, "res"), 1u);
    EXPECT_EQ(c.check(c.thm, path("take.2/clip"), kMpeg, doc.d), 0);
}

TEST_F(SideFilePopulators, ThumbnailFollowsItsFile) {
    put("clip.mpg", "clip.mpg");
    put("thumb.jpg", "clip.thm");
    set_mtime(path("clip.thm"), 1700000000);
    chain c;
    doc_holder doc(c.item(path("clip.mpg"), kMpeg));
    ASSERT_EQ(count(doc.d, "res"), 2u);
    EXPECT_EQ(c.check(c.thm, path("clip.mpg"), kMpeg, doc.d), 0);
    EXPECT_FALSE(c.update(path("clip.mpg"), kMpeg, doc.d));

    set_mtime(path("clip.thm"), 1700000100);
    EXPECT_EQ(c.check(c.thm, path("clip.mpg"), kMpeg, doc.d), 1);
    EXPECT_TRUE(c.update(path("clip.mpg"), kMpeg, doc.d));
    ASSERT_EQ(count(doc.d, "res"), 2u);
    EXPECT_EQ(attr(property(doc.d, "res", 1), "pemra:timestamp"), "1700000100");

    // Not a JPEG any more: populate fails with the old res already gone.
    ASSERT_TRUE(pu_testing::write_file(path("clip.thm"), "garbage"));
    EXPECT_FALSE(c.populate(c.thm, path("clip.mpg"), kMpeg, doc.d));
    EXPECT_EQ(count(doc.d, "res"), 1u);

    // Deleted: only the thumbnail's res go.
    put("thumb.jpg", "clip.thm");
    ASSERT_TRUE(c.populate(c.thm, path("clip.mpg"), kMpeg, doc.d));
    ASSERT_EQ(count(doc.d, "res"), 2u);
    ASSERT_EQ(unlink(path("clip.thm").c_str()), 0);
    EXPECT_TRUE(c.target(c.thm, path("clip.mpg"), kMpeg, doc.d));
    EXPECT_EQ(c.check(c.thm, path("clip.mpg"), kMpeg, doc.d), 1);
    EXPECT_TRUE(c.populate(c.thm, path("clip.mpg"), kMpeg, doc.d));
    ASSERT_EQ(count(doc.d, "res"), 1u);
    EXPECT_EQ(attr(property(doc.d, "res", 0), "pemra:populator"), "(none)");
    EXPECT_FALSE(c.target(c.thm, path("clip.mpg"), kMpeg, doc.d));
}

TEST_F(SideFilePopulators, ThumbnailWithInternalCopies) {
    put("clip.mpg", "clip.mpg");
    put("thumb.jpg", "clip.THM");
    chain c(true);
    doc_holder doc(c.item(path("clip.mpg"), kMpeg));
    uint32_t external = 0, internal = 0;
    std::string external_stamp, internal_stamp;
    for (uint32_t i = 0; property(doc.d, "res", i) != nullptr; ++i) {
        xmlNode *res = property(doc.d, "res", i);
        if (attr(res, "pemra:populator") != "thm") continue;
        if (attr(res, "protocolInfo").rfind("internal:", 0) == 0) {
            ++internal;
            internal_stamp = attr(res, "pemra:timestamp");
            EXPECT_EQ(text(res), file_uri(path("clip.THM")));
        } else {
            ++external;
            external_stamp = attr(res, "pemra:timestamp");
            EXPECT_TRUE(ends_with(text(res), "_T0.jpg")) << text(res);
        }
    }
    EXPECT_EQ(external, 1u);
    EXPECT_EQ(internal, 1u);
    EXPECT_EQ(internal_stamp, external_stamp);
    EXPECT_EQ(internal_stamp, std::to_string(mtime_of(path("clip.THM"))));
}

TEST_F(SideFilePopulators, HooksSeeEachAddedElement) {
    put("clip.mpg", "clip.mpg");
    put("thumb.jpg", "clip.thm");
    put("tn.jpg", "Folder.jpg");
    put("track.mp3", "track.mp3");
    struct seen {
        std::vector<std::string> names;
        static pu_bool hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument,
                            void *user) {
            xmlNode *element = *static_cast<xmlNode **>(argument);
            static_cast<seen *>(user)->names.push_back(
                reinterpret_cast<const char *>(element->name));
            return true;
        }
    } s;
    chain c(true);
    ASSERT_TRUE(c.thm->add_hook(c.thm, pmetadata_thm_populator_get_hook_type(), seen::hook, &s));
    ASSERT_TRUE(c.albumart->add_hook(c.albumart, pmetadata_albumart_populator_get_hook_type(),
                                     seen::hook, &s));
    EXPECT_FALSE(
        c.thm->add_hook(c.thm, pmetadata_albumart_populator_get_hook_type(), seen::hook, &s));
    EXPECT_FALSE(c.didl->add_hook(c.didl, pmetadata_thm_populator_get_hook_type(), seen::hook, &s));
    doc_holder video(c.item(path("clip.mpg"), kMpeg));
    EXPECT_EQ(s.names, (std::vector<std::string>{"res", "res"}));
    s.names.clear();
    doc_holder track(c.item(path("track.mp3"), kMp3));
    EXPECT_EQ(s.names, (std::vector<std::string>{"albumArtURI", "albumArtURI"}));
    EXPECT_STREQ(c.albumart->id, "3132d001-8ecb-4d17-b0d4-3135ceea3508");
    EXPECT_STREQ(c.thm->id, "50f4a300-11b4-451c-9d07-df8450585a69");
    EXPECT_STREQ(c.didl->id, "98e0872a-79a2-40e9-997d-adb52ad8b16c");
}

}  // namespace

namespace {

// A client reads the objects with album art, a thumbnail and a merged side file.
TEST_F(SideFilePopulators, ClientsReadTheObjects) {
    const std::string &python = pu_testing::gi_python("GUPnPAV 1.0");
    ASSERT_FALSE(python.empty()) << "GUPnP-AV for Python is missing: install python3-gi and "
                                    "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
    const std::string peer = std::string(PU_TEST_SOURCE_DIR) + "/../../av/tests/gupnp_av_peer.py";
    put("clip.mpg", "clip.mpg");
    put("thumb.jpg", "clip.THM");
    put("track.mp3", "track.mp3");
    put("tn.jpg", "Folder.jpg");
    copy(std::string(PU_TEST_FIXTURE_DIR) + "/didl/merge.didl", path("clip.mpg.didl"));
    chain c(true);
    doc_holder video(c.item(path("clip.mpg"), kMpeg));
    doc_holder track(c.item(path("track.mp3"), kMp3));
    struct row {
        xmlDoc *doc;
        std::vector<std::string> expected;
    } rows[] = {
        {video.d, {"\"title\": \"My clip\"", "DLNA.ORG_PN=JPEG_SM", "FS-7_T0.jpg", "Drama"}},
        {track.d, {"\"id\": \"FS-7\"", "object.item.audioItem.musicTrack"}},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(populate_test::well_formed(dir_, r.doc));
        const std::string text = populate_test::dump(r.doc);
        ASSERT_TRUE(pu_testing::write_file(path("object.xml"), text));
        int status = -1;
        const std::string parsed = run_command(python + " " + shell_quote(peer) + " parse < " +
                                                   shell_quote(path("object.xml")) + " 2>&1",
                                               &status);
        ASSERT_EQ(status, 0) << parsed;
        for (const std::string &e : r.expected) {
            EXPECT_NE(parsed.find(e), std::string::npos) << e << "\n" << parsed << "\n" << text;
        }
    }
    EXPECT_EQ(populate_test::xpath(dir_, track.d, "string(//*[local-name()='albumArtURI'][1])"),
              "http://[[IP]]:[[PORT]]/dms/media/FS-7_A1.jpg");
}

}  // namespace
