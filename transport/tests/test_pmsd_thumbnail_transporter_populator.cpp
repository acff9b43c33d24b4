// The thumbnail transporter populator on real media files: an MP3's 600 x 600 JPEG cover as
// three album-art URIs, a video's 300 x 300 PNG cover as PNG, JPEG and JPEG_TN resources, an
// MP3's PNG cover reaching music only through its conversions, a photo's 160 x 120 Exif
// thumbnail, the internal resource, repeated populates, the update check and the targets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_metadata.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_thumbnail_transporter_populator.h"
#include "transport/tests/pmsd_thumbnail_test_support.h"
#include "util/pu_xml_dom.h"

namespace {

using pmsd_thumbnail_test::fixture;

// One element the populator wrote, flattened to strings so that the tests can compare it after the
// document has changed. An attribute the element lacks is an empty string.
struct element {
    std::string name;
    std::string text;
    std::string protocol_info;
    std::string resolution;
    std::string profile_id;
    std::string transporter;
    std::string file;
};

std::string attr(xmlNode *n, const char *name) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    const char *v = pav_xml_get_attribute_value2(n, name, &b);
    // Copied before b is freed, because v may point into it. A missing attribute and an empty one
    // look the same to the caller.
    std::string out = v != nullptr ? v : "";
    pu_array_free(&b);
    return out;
}

// A test calls load first, which fills metadata_ and doc_, then populate, which writes into doc_,
// and then added to read the result back. Switches such as set_internal_resource_enabled have to
// be set before populate.
class ThumbnailPopulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pmsd_thumbnail_test::fixture_dir().empty()) << "the generator failed";
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/m/"));
        p_ = pmsd_thumbnail_transporter_populator_create();
        ASSERT_NE(p_, nullptr);
        p_->set_resource_url_base(p_, &base_);
    }
    void TearDown() override {
        // The checks for null cover a test that stopped before load had finished. The populator is
        // destroyed before base_, whose address it was given in SetUp.
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        if (metadata_ != nullptr) metadata_->free(metadata_);
        if (p_ != nullptr) p_->destroy(p_);
        pmetadata_resource_url_base_free(&base_);
    }
    // Parses the file and makes the new item FS-7 of its MIME type.
    void load(const char *name, const char *mime) {
        // Meant to be called once per test: TearDown frees just the last document and metadata.
        path_ = fixture(name);
        metadata_ = pmsd_thumbnail_test::parse(path_, mime);
        ASSERT_NE(metadata_, nullptr) << name;
        doc_ = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, metadata_->mime_type);
        ASSERT_NE(doc_, nullptr);
    }
    // Counts the item's elements and skips text nodes. Taken before populate, it gives the base of
    // the URL indexes: the first new element gets this count plus 1.
    uint32_t children() {
        uint32_t n = 0;
        for (xmlNode *c = pmetadata_find_item(doc_)->children; c != nullptr; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) ++n;
        }
        return n;
    }
    std::vector<element> added() {
        std::vector<element> out;
        for (xmlNode *c = pmetadata_find_item(doc_)->children; c != nullptr; c = c->next) {
            // The type is tested first, so attributes are read from element nodes only. Elements
            // the item already had carry no such populator mark and are left out.
            if (c->type != XML_ELEMENT_NODE ||
                attr(c, "pemra:populator") != "pmsd_thumbnail_transporter") {
                continue;
            }
            pu_uchar_array b;
            pu_uchar_array_init(&b);
            element e;
            e.name = pav_xml_get_didl_element_name(c);
            // The text comes back unescaped, so the URLs hold plain ampersands and can be compared
            // with what url builds.
            e.text = pu_xml_dom_element_get_text_str(c, &b);
            pu_array_free(&b);
            e.protocol_info = attr(c, "protocolInfo");
            e.resolution = attr(c, "resolution");
            e.profile_id = attr(c, "dlna:profileID");
            e.transporter = attr(c, "pemra:transporter");
            e.file = attr(c, "pemra:file");
            out.push_back(e);
        }
        return out;
    }
    bool populate() { return p_->populate(p_, metadata_, doc_); }
    // The URL expected for an index: url(3, "jpg", "thumbnail=jpg") ends in
    // /m/FS-7_I3.jpg?thumbnail=jpg. The extension is that of the picture sent, which can differ
    // from the stored one named in the query.
    std::string url(uint32_t index, const char *ext, const std::string &query) {
        return "http://[[IP]]:[[PORT]]/m/FS-7_I" + std::to_string(index) + "." + ext + "?" + query;
    }

    pmetadata_resource_url_base base_;
    pmetadata_populator *p_ = nullptr;
    pmedia_metadata *metadata_ = nullptr;
    xmlDoc *doc_ = nullptr;
    std::string path_;
};

// Ends each protocolInfo expected below, after the optional DLNA.ORG_PN and DLNA.ORG_CI.
const char kFlags[] = "DLNA.ORG_FLAGS=00f00000000000000000000000000000";

TEST_F(ThumbnailPopulator, Mp3JpegCoverGivesThreeAlbumArtUris) {
    load("cover.mp3", "audio/mpeg");
    ASSERT_TRUE(p_->is_target(p_, metadata_->source, metadata_->mime_type, doc_));
    // Must be read before populate, which adds to the count. With g = 2 the three covers get the
    // indexes 3, 4 and 5.
    const uint32_t g = children();
    ASSERT_TRUE(populate());
    const auto e = added();
    ASSERT_EQ(e.size(), 3u);
    const char *sizes[] = {"600x600", "480x480", "160x160"};
    // The first entry is a filler that is not compared, because the profile of the unscaled cover
    // depends on what the picture reader found.
    const char *profiles[] = {"", "JPEG_SM", "JPEG_TN"};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].name, "upnp:albumArtURI");
        // In the query, thumbnail is the format of the stored cover, file that of the media file,
        // and resolution the size to send, so it alone differs between the three.
        EXPECT_EQ(e[i].text, url(g + 1 + i, "jpg",
                                 std::string("thumbnail=jpg&file=mp3&resolution=") + sizes[i]));
        EXPECT_EQ(e[i].transporter, "thumbnail");
        EXPECT_EQ(e[i].file, path_);
        // An album-art URI has no protocolInfo; its profile is in dlna:profileID instead.
        EXPECT_EQ(e[i].protocol_info, "");
    }
    // The cover's own profile, when the picture reader gave it one.
    const std::string own = e[0].profile_id;
    EXPECT_TRUE(own.empty() || own == "JPEG_MED" || own == "JPEG_SM") << own;
    EXPECT_EQ(e[1].profile_id, profiles[1]);
    EXPECT_EQ(e[2].profile_id, profiles[2]);
}

TEST_F(ThumbnailPopulator, VideoPngCoverGivesPngJpegAndThumbnail) {
    load("clip.mp4", "video/mp4");
    ASSERT_TRUE(p_->is_target(p_, metadata_->source, metadata_->mime_type, doc_));
    const uint32_t g = children();
    ASSERT_TRUE(populate());
    const auto e = added();
    // Three again, but a different three: the PNG as stored, a JPEG of the same size and a
    // JPEG_TN. A cover of 300 x 300 gets no separate JPEG_SM entry, unlike the 600 x 600 one
    // above.
    ASSERT_EQ(e.size(), 3u);
    // Stays thumbnail=png for the two JPEG resources as well, since it describes the source
    // picture. Their conversion shows in the jpg extension and in CI=1.
    const std::string q = "thumbnail=png&file=mp4&resolution=";
    EXPECT_EQ(e[0].text, url(g + 1, "png", q + "300x300"));
    EXPECT_EQ(e[0].protocol_info, std::string("http-get:*:image/png:DLNA.ORG_CI=0;") + kFlags);
    EXPECT_EQ(e[1].text, url(g + 2, "jpg", q + "300x300"));
    EXPECT_EQ(e[1].protocol_info, std::string("http-get:*:image/jpeg:DLNA.ORG_CI=1;") + kFlags);
    EXPECT_EQ(e[2].text, url(g + 3, "jpg", q + "160x160"));
    EXPECT_EQ(e[2].protocol_info,
              std::string("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;") + kFlags);
    const char *res[] = {"300x300", "300x300", "160x160"};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(e[i].name, "res");
        EXPECT_EQ(e[i].resolution, res[i]);
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        // The strings were compared above; this also makes sure that the library's own parser
        // accepts them.
        EXPECT_TRUE(pav_protocol_info_parse(&info, e[i].protocol_info.c_str()));
        pav_protocol_info_free(&info);
    }
}

TEST_F(ThumbnailPopulator, MusicWithPngCoverGetsOnlyItsJpegConversions) {
    load("png_cover.mp3", "audio/mpeg");
    const uint32_t g = children();
    ASSERT_TRUE(populate());
    const auto e = added();
    // The same 300 x 300 picture gave the video three elements.
    ASSERT_EQ(e.size(), 2u);
    const std::string q = "thumbnail=png&file=mp3&resolution=";
    // Index g + 1 went to the PNG itself, which music does not list.
    EXPECT_EQ(e[0].text, url(g + 2, "jpg", q + "300x300"));
    EXPECT_EQ(e[1].text, url(g + 3, "jpg", q + "160x160"));
    // As with the JPEG cover, music carries the profile as an attribute of the album-art URI.
    EXPECT_EQ(e[1].profile_id, "JPEG_TN");
}

TEST_F(ThumbnailPopulator, ExifThumbnailGivesOneResourceAtItsSize) {
    load("photo.jpg", "image/jpeg");
    const uint32_t g = children();
    ASSERT_TRUE(populate());
    const auto e = added();
    // The thumbnail is already within the 160 x 160 of JPEG_TN, so that profile goes to this one
    // resource and no smaller copy is offered.
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].name, "res");
    EXPECT_EQ(e[0].resolution, "160x120");
    EXPECT_EQ(e[0].text, url(g + 1, "jpg", "thumbnail=jpg&file=jpg&resolution=160x120"));
    EXPECT_EQ(e[0].protocol_info,
              std::string("http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1;") + kFlags);
}

TEST_F(ThumbnailPopulator, ExifThumbnailIsTheOneExiftoolShows) {
    pu_testing::scratch_dir dir;
    const std::string out = dir.file("exif.jpg");
    int status = -1;
    // The tool reads the thumbnail independently of the media library, so the size the populator
    // publishes is checked against a second opinion.
    pu_testing::run_command("exiftool -b -ThumbnailImage " +
                                pu_testing::shell_quote(fixture("photo.jpg")) + " > " +
                                pu_testing::shell_quote(out),
                            &status);
    ASSERT_EQ(status, 0);
    // The separator x makes ffprobe print "160x120", the same form as the resolution attribute, so
    // the two strings can be compared directly at the end.
    std::string size = pu_testing::run_command(
        "ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 " +
        pu_testing::shell_quote(out));
    while (!size.empty() && size.back() == '\n') size.pop_back();
    EXPECT_EQ(size, "160x120");
    load("photo.jpg", "image/jpeg");
    ASSERT_TRUE(populate());
    const auto e = added();
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].resolution, size);
}

// Every protocolInfo written, external and internal, as a GUPnP-AV client parses it.
TEST_F(ThumbnailPopulator, ProtocolInfosParseInGupnpAv) {
    const std::string &python = pu_testing::gi_python("GUPnPAV 1.0");
    ASSERT_FALSE(python.empty()) << "GUPnP-AV for Python is missing: install python3-gi and "
                                    "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
    std::string infos;
    load("clip.mp4", "video/mp4");
    // External resources are on by default and stay on, so the clip gets both kinds.
    p_->set_internal_resource_enabled(p_, true);
    ASSERT_TRUE(populate());
    // One protocolInfo per line, which is how the script reads them from its input.
    for (const element &x : added()) infos += x.protocol_info + "\n";
    // Three external resources and one internal.
    ASSERT_EQ(added().size(), 4u);
    pu_testing::scratch_dir dir;
    pu_testing::write_file(dir.file("infos.txt"), infos);
    const std::string peer = std::string(PU_TEST_SOURCE_DIR) + "/../../av/tests/gupnp_av_peer.py";
    int status = -1;
    // The error output is merged in so that a Python traceback shows up in the failure messages
    // below.
    const std::string parsed =
        pu_testing::run_command(python + " " + pu_testing::shell_quote(peer) + " protocol < " +
                                    pu_testing::shell_quote(dir.file("infos.txt")) + " 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << parsed;
    size_t ok = 0;
    // Counts the accepted lines. It must reach 4, because a rejected protocolInfo need not make
    // the script itself fail.
    for (size_t at = parsed.find("\"ok\": true"); at != std::string::npos;
         at = parsed.find("\"ok\": true", at + 1)) {
        ++ok;
    }
    EXPECT_EQ(ok, 4u) << parsed;
    // Spot checks that the values were understood and not just accepted: a MIME type, a profile
    // and the internal protocol.
    for (const char *expect :
         {"\"mime\": \"image/png\"", "\"profile\": \"JPEG_TN\"", "\"protocol\": \"internal\""}) {
        EXPECT_NE(parsed.find(expect), std::string::npos) << expect << "\n" << parsed;
    }
}

TEST_F(ThumbnailPopulator, InternalResourceCarriesTheFileUriAndQuery) {
    load("clip.mp4", "video/mp4");
    p_->set_external_resource_enabled(p_, false);
    p_->set_internal_resource_enabled(p_, true);
    ASSERT_TRUE(populate());
    const auto e = added();
    // The internal resource stands for the stored PNG alone; the JPEG conversions exist only as
    // external ones.
    ASSERT_EQ(e.size(), 1u);
    pu_uchar_array uri;
    pu_uchar_array_init(&uri);
    ASSERT_TRUE(pu_uri_path_to_file_uri(path_.c_str(), &uri));
    // The text is the media file's own URI, but the query is the same as in the external URL, so
    // the picture wanted can still be told from it.
    EXPECT_EQ(e[0].text,
              std::string(pu_uchar_array_str(&uri)) + "?thumbnail=png&file=mp4&resolution=300x300");
    pu_array_free(&uri);
    EXPECT_EQ(e[0].protocol_info,
              std::string("internal:127.0.0.1:image/png:DLNA.ORG_CI=0;") + kFlags);
}

TEST_F(ThumbnailPopulator, PopulatingTwiceGivesTheSameElements) {
    load("clip.mp4", "video/mp4");
    ASSERT_TRUE(populate());
    const auto first = added();
    ASSERT_TRUE(populate());
    const auto second = added();
    // The second run has to replace the elements of the first. If it added to them there would be
    // six, and if it counted them the indexes in the URLs would go up.
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].text, second[i].text);
}

TEST_F(ThumbnailPopulator, FileWithoutPictureGetsNothing) {
    load("plain.mp3", "audio/mpeg");
    // The type alone makes it a target. That the file holds no picture shows when it is populated,
    // which still counts as success.
    ASSERT_TRUE(p_->is_target(p_, metadata_->source, metadata_->mime_type, doc_));
    ASSERT_TRUE(populate());
    EXPECT_TRUE(added().empty());
}

TEST_F(ThumbnailPopulator, UpdateCheckFollowsTheMediaFilesTime) {
    load("cover.mp3", "audio/mpeg");
    // The answers differ by the last argument: with 0 an update is wanted, with 1 it depends on
    // the elements in the document and the file's time, as the steps below show.
    EXPECT_EQ(p_->check_update(p_, metadata_->source, metadata_->mime_type, doc_, 0), 1);
    // A stored object without elements of this populator.
    EXPECT_EQ(p_->check_update(p_, metadata_->source, metadata_->mime_type, doc_, 1), 0);
    ASSERT_TRUE(populate());
    EXPECT_EQ(p_->check_update(p_, metadata_->source, metadata_->mime_type, doc_, 1), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Ten seconds later than the time the file had when it was populated, which is well clear of
    // any rounding to whole seconds.
    struct utimbuf times = {st.st_atime, st.st_mtime + 10};
    ASSERT_EQ(utime(path_.c_str(), &times), 0);
    EXPECT_EQ(p_->check_update(p_, metadata_->source, metadata_->mime_type, doc_, 1), 1);
    // Other tests load the same cover.mp3, so its modification time is put back.
    times.modtime = st.st_mtime;
    ASSERT_EQ(utime(path_.c_str(), &times), 0);
}

TEST_F(ThumbnailPopulator, TargetsAndRefusedEntries) {
    load("cover.mp3", "audio/mpeg");
    pmedia_source *source = metadata_->source;
    EXPECT_FALSE(p_->is_target(p_, source, nullptr, doc_));
    // A type the parsing library has no picture for, until the item holds one of ours.
    EXPECT_FALSE(p_->is_target(p_, source, "text/plain", doc_));
    EXPECT_FALSE(p_->is_target(p_, source, "video/mpeg", doc_));
    ASSERT_TRUE(populate());
    // The type has not changed since the refusal above. What makes the item a target now is the
    // element populate left in it.
    EXPECT_TRUE(p_->is_target(p_, source, "text/plain", doc_));
    pmedia_source *missing = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(missing, (path_ + ".gone").c_str()));
    // Type and document would both pass here, so the refusal comes from the file that does not
    // exist.
    EXPECT_FALSE(p_->is_target(p_, missing, "audio/mpeg", doc_));
    missing->free(missing);
    // The defaults that the tests above build on: external resources on, internal ones off.
    EXPECT_TRUE(p_->is_external_resource_enabled(p_));
    EXPECT_FALSE(p_->is_internal_resource_enabled(p_));
    pu_str_array list;
    pu_str_array_init(&list);
    // The populator only adds to items that exist. Questions about upload types and profiles get
    // false even for audio/mpeg, which it does handle as a target, and an unknown parameter is
    // refused.
    EXPECT_FALSE(p_->is_mime_type_supported(p_, "audio/mpeg"));
    EXPECT_FALSE(p_->get_protocol_info_list(p_, "audio/mpeg", &list));
    EXPECT_FALSE(p_->get_upload_profile_list(p_, "audio/mpeg", &list));
    EXPECT_FALSE(p_->set_parameter(p_, "x", "y"));
    pu_str_array_free(&list);
    EXPECT_STREQ(pmsd_thumbnail_transporter_populator_get_id(),
                 "2089226c-d794-43ec-b9f3-cbd520bbfce6");
}

}  // namespace
