// The JPEG transporter populator and the size rules it shares with the JPEG transporter: the
// profile of a size, fitting into a box (zero sides, very thin pictures), the ladder of picture
// variants (baseline and progressive 3000 x 2000, a 640 x 480 JPEG_SM), the heap limit, cover
// art, the thumbnail of a picture res of another object, and the update check. Pictures come
// from the committed generator; their sizes are read back with ffprobe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_png.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_resource_url.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_jpeg_transporter.h"
#include "transport/pmsd_jpeg_transporter_populator.h"
#include "util/pu_log.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// The generator runs once per test process: both objects are function-local statics, made on the
// first call and kept until exit. scratch has to stay above dir, because the lambda that fills dir
// uses it. A generator that fails gives an empty string, which SetUp() turns into a test failure.
const std::string &fixture_dir() {
    static pu_testing::scratch_dir scratch;
    static const std::string dir = [] {
        const std::string out = scratch.file("pictures");
        // Starting at -1 makes a status that is left unset count as a failure.
        int status = -1;
        run_command(shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_picture_fixtures.sh") +
                        " " + shell_quote(out) + " 2>&1",
                    &status);
        return status == 0 ? out : std::string();
    }();
    return dir;
}

// Joins the name without looking for the file; a wrong name shows up only when a test probes or
// reads the picture.
std::string fixture(const char *name) {
    return fixture_dir() + "/" + name;
}

// "WxH" of a picture as ffprobe reads it.
std::string probed_size(const std::string &path) {
    // With s=x and p=0 the csv writer joins the two values by an x and leaves out the section
    // name, so a 640 pixel wide, 480 pixel high picture prints "640x480" and a line end. The line
    // end has to go, as callers compare the whole string.
    std::string out = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries "
        "stream=width,height -of csv=s=x:p=0 " +
        shell_quote(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Null means that nothing is collected. A test points it at a local vector and must set it back to
// null before that vector goes out of scope.
std::vector<std::string> *warnings = nullptr;
void capture(uint32_t level, int, const char *, const char *format, va_list args, void *) {
    if (warnings == nullptr || level != PU_LOG_LEVEL_WARNING) return;
    char text[512];
    // vsnprintf cuts a message at 511 characters plus the terminator, so checks on collected lines
    // are best made on their start.
    vsnprintf(text, sizeof text, format, args);
    warnings->push_back(text);
}

// One element made by the populator, copied out of the document so that it stays valid after the
// document changes. An attribute that is missing leaves its string empty.
struct variant {
    std::string url;
    std::string resolution;
    std::string profile;
    std::string protocol_info;
};

// GoogleTest makes a new object of this class for each test, so populator, metadata and document
// are not shared between tests; the generated pictures are. A test first calls object() or
// picture() to set the document, source and metadata, then the populator calls, then variants() or
// dump() to read the result.
class JpegPopulator : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(fixture_dir().empty()) << "the picture generator failed";
        selector_ = pmedia_image_decoder_factory_list_create();
        ASSERT_NE(selector_, nullptr);
        jpeg_ = pmedia_jpeg_image_decoder_factory_create();
        png_ = pmedia_png_image_decoder_factory_create();
        ASSERT_TRUE(pmedia_image_decoder_factory_list_add(selector_, jpeg_));
        ASSERT_TRUE(pmedia_image_decoder_factory_list_add(selector_, png_));
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/m/"));
        p_ = pmsd_jpeg_transporter_populator_create();
        ASSERT_NE(p_, nullptr);
        p_->set_resource_url_base(p_, &base_);
        // The parameter's value is passed by address: the populator gets a pointer to the
        // selector_ pointer, not selector_ itself. The heap limit, a uint32_t, is passed by
        // address in the same way.
        ASSERT_TRUE(p_->set_parameter(
            p_, pmsd_jpeg_populator_parameter_name_image_decoder_selector(), &selector_));
        pmedia_metadata_init(&metadata_);
    }
    // The order runs from user to used: the metadata lets go of the source before the source is
    // freed, the populator goes before the URL base and decoder list it was given, and the list
    // goes before the two factories in it.
    void TearDown() override {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        metadata_.set_mime_type(&metadata_, nullptr);
        metadata_.set_source(&metadata_, nullptr);
        if (source_ != nullptr) source_->free(source_);
        if (p_ != nullptr) p_->destroy(p_);
        pmetadata_resource_url_base_free(&base_);
        pmedia_image_decoder_factory_list_free(selector_);
        if (jpeg_ != nullptr) jpeg_->free(jpeg_);
        if (png_ != nullptr) png_->free(png_);
    }
    // The object FS-7 of class cls holding body; its metadata names path with mime.
    void object(const std::string &cls, const std::string &body, const std::string &path,
                const char *mime) {
        // The namespace declarations are needed for the pemra:, dlna: and upnp: prefixes in body
        // to resolve. The item id matters too, since it is the "FS-7" in the expected file names
        // such as FS-7_J1.jpg.
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\"><upnp:class>" +
            cls + "</upnp:class>" + body + "</item></DIDL-Lite>";
        // A test may call this several times; each call replaces the document, so elements from an
        // earlier populate() are gone.
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        doc_ = pav_xml_parse_memory(text.c_str(), text.size());
        ASSERT_NE(doc_, nullptr);
        if (source_ != nullptr) {
            // The metadata still points at the old source, so it is cleared before that source is
            // freed.
            metadata_.set_source(&metadata_, nullptr);
            source_->free(source_);
        }
        source_ = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(source_, path.c_str()));
        ASSERT_TRUE(metadata_.set_mime_type(&metadata_, mime));
        ASSERT_TRUE(metadata_.set_source(&metadata_, source_));
    }
    void picture(const std::string &path, const std::string &resolution, const char *pn) {
        // Without a profile the fourth protocolInfo field is "*". With pn "JPEG_SM" it becomes
        // "DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=0", which marks the picture as not converted.
        const std::string fourth =
            pn != nullptr ? std::string("DLNA.ORG_PN=") + pn + ";DLNA.ORG_CI=0" : "*";
        object("object.item.imageItem.photo",
               "<res protocolInfo=\"http-get:*:image/jpeg:" + fourth + "\" resolution=\"" +
                   resolution +
                   "\" colorDepth=\"24\" pemra:transporter=\"file\">"
                   "http://[[IP]]:[[PORT]]/m/FS-7.jpg</res>",
               path, "image/jpeg");
    }
    // The populator edits doc_ in place, so results are read from the same document afterwards.
    bool populate() { return p_->populate(p_, &metadata_, doc_); }
    int32_t check_update(int32_t existing) {
        return p_->check_update(p_, source_, metadata_.mime_type, doc_, existing);
    }
    // The elements this populator added, in document order.
    std::vector<variant> variants(const char *name = "res") {
        std::vector<variant> out;
        xmlNode *item = pav_xml_find_element(xmlDocGetRootElement(doc_)->children, "item");
        for (xmlNode *c = item->children; c != nullptr; c = c->next) {
            // Text nodes are passed over, and the name is compared as given, so "upnp:albumArtURI"
            // picks the covers instead of the res elements.
            if (c->type != XML_ELEMENT_NODE || !pav_xml_element_name_equal(c, name)) continue;
            pu_uchar_array b;
            pu_uchar_array_init(&b);
            // The buffer b serves every read in this loop turn. A returned pointer may refer to
            // it, so each value is compared or copied into a std::string before the next read.
            const char *who = pav_xml_get_attribute_value2(c, "pemra:populator", &b);
            const bool own = who != nullptr && std::string(who) == "jpeg_transporter";
            // The pemra:populator mark tells added elements from the ones the test put in; a
            // source res without it is not counted.
            if (own) {
                variant v;
                const char *text = pu_xml_dom_element_get_text_str(c, &b);
                v.url = text != nullptr ? text : "";
                const char *r = pav_xml_get_attribute_value2(c, "resolution", &b);
                v.resolution = r != nullptr ? r : "";
                const char *info = pav_xml_get_attribute_value2(c, "protocolInfo", &b);
                v.protocol_info = info != nullptr ? info : "";
                const char *id = pav_xml_get_attribute_value2(c, "dlna:profileID", &b);
                // Covers have no protocolInfo and carry their profile in this attribute. If a
                // protocolInfo names a profile as well, the code below overwrites this value.
                if (id != nullptr) v.profile = id;
                const size_t at = v.protocol_info.find("DLNA.ORG_PN=");
                if (at != std::string::npos) {
                    // "DLNA.ORG_PN=" is 12 characters long. In
                    // "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;..." at is 22 and the semicolon
                    // is at 42, so 42 - 22 - 12 = 8 characters from position 34 give "JPEG_LRG".
                    // Without a semicolon the length becomes huge and substr stops at the end of
                    // the string.
                    v.profile =
                        v.protocol_info.substr(at + 12, v.protocol_info.find(';', at) - at - 12);
                }
                out.push_back(v);
            }
            pu_array_free(&b);
        }
        return out;
    }
    std::string dump() {
        pu_uchar_array b;
        pu_uchar_array_init(&b);
        pu_xml_dom_doc_dump(doc_, &b, false);
        // Built from pointer and length, so the dump needs no terminating zero.
        std::string out(static_cast<const char *>(b.data), b.used);
        pu_array_free(&b);
        return out;
    }

    // Serves as the media path of the audio and video objects, whose tests are about covers and
    // picture res elements. CheckUpdate adds ".jpg" to it for its own copy.
    std::string dir_file() const { return dir_.file("media"); }

    pu_testing::scratch_dir dir_;
    pmedia_image_decoder_factory_list *selector_ = nullptr;
    pmedia_image_decoder_factory *jpeg_ = nullptr;
    pmedia_image_decoder_factory *png_ = nullptr;
    pmetadata_resource_url_base base_{};
    pmetadata_populator *p_ = nullptr;
    pmedia_source *source_ = nullptr;
    pmedia_metadata metadata_{};
    xmlDoc *doc_ = nullptr;
};

TEST(JpegTransporterSize, ProfilesAndFittedSizes) {
    // The rows sit on both sides of each limit, and both sides of a picture have to fit: 640 x 480
    // is still JPEG_SM, one more row makes it JPEG_MED, and 1025 x 100 is JPEG_LRG for its width
    // alone. The tn flag decides whether JPEG_TN may be given, so 160 x 160 without it is JPEG_SM.
    // Beyond 4096 there is no profile.
    struct {
        uint32_t w, h;
        bool tn;
        const char *profile;
    } profiles[] = {
        {160, 160, true, "DLNA.ORG_PN=JPEG_TN"},
        {160, 160, false, "DLNA.ORG_PN=JPEG_SM"},
        {161, 100, true, "DLNA.ORG_PN=JPEG_SM"},
        {640, 480, true, "DLNA.ORG_PN=JPEG_SM"},
        {640, 481, true, "DLNA.ORG_PN=JPEG_MED"},
        {1024, 768, true, "DLNA.ORG_PN=JPEG_MED"},
        {1025, 100, true, "DLNA.ORG_PN=JPEG_LRG"},
        {4096, 4096, true, "DLNA.ORG_PN=JPEG_LRG"},
        {4097, 1, true, nullptr},
    };
    for (const auto &c : profiles) {
        const char *got = pmsd_jpeg_transporter_profile_by_size(c.w, c.h, c.tn);
        // EXPECT_STREQ takes two null pointers as equal, which the 4097 x 1 row needs.
        EXPECT_STREQ(got, c.profile) << c.w << "x" << c.h << " tn " << c.tn;
    }
    // The tighter side sets the scale. For 3000 x 2000 in 1920 x 1080 the full width would need
    // 1280 rows, so the height decides: 3000 * 1080 / 2000 = 1620. The other side is rounded,
    // 682.67 to 683, and never drops below 1 in the very thin rows. Small pictures are enlarged,
    // 100 x 50 to 160 x 80. A zero side of picture or box makes the call fail.
    struct {
        uint32_t w, h, bw, bh;
        bool ok;
        uint32_t fw, fh;
    } fits[] = {
        {3000, 2000, 1920, 1080, true, 1620, 1080},
        {3000, 2000, 1024, 768, true, 1024, 683},
        {3000, 2000, 160, 160, true, 160, 107},
        {640, 480, 1920, 1080, true, 1440, 1080},
        {10000, 1, 160, 160, true, 160, 1},
        {1, 10000, 160, 160, true, 1, 160},
        {1000, 500, 160, 160, true, 160, 80},
        {100, 50, 160, 160, true, 160, 80},
        {0, 0, 160, 160, false, 0, 0},
        {640, 0, 160, 160, false, 0, 0},
        {640, 480, 0, 160, false, 0, 0},
        {65535, 65535, 4096, 4096, true, 4096, 4096},
    };
    for (const auto &c : fits) {
        uint32_t fw = 0;
        uint32_t fh = 0;
        ASSERT_EQ(pmsd_jpeg_transporter_fit_size(c.w, c.h, c.bw, c.bh, &fw, &fh), c.ok)
            << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        // After an expected failure the output sizes are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(fw, c.fw) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
        EXPECT_EQ(fh, c.fh) << c.w << "x" << c.h << " in " << c.bw << "x" << c.bh;
    }
}

TEST_F(JpegPopulator, LadderOfAPicture) {
    // A baseline picture with a profile gets no variant of its own size, which is why 3000x2000 is
    // missing from the first case and 640x480 from the last. The progressive one has no profile in
    // its res and starts with a variant of its full size. The 640 x 480 picture is also enlarged,
    // to 1440x1080, 1024x768, 960x720 and 768x576.
    struct {
        const char *file;
        const char *resolution;
        const char *pn;
        std::vector<std::pair<std::string, std::string>> expected;  // resolution, profile
    } cases[] = {
        {"base_3000x2000.jpg",
         "3000x2000",
         "JPEG_LRG",
         {{"1620x1080", "JPEG_LRG"},
          {"1080x720", "JPEG_LRG"},
          {"1024x683", "JPEG_MED"},
          {"768x512", "JPEG_MED"},
          {"640x427", "JPEG_SM"},
          {"320x213", "JPEG_SM"},
          {"160x107", "JPEG_TN"}}},
        {"prog_3000x2000.jpg",
         "3000x2000",
         nullptr,
         {{"3000x2000", "JPEG_LRG"},
          {"1620x1080", "JPEG_LRG"},
          {"1080x720", "JPEG_LRG"},
          {"1024x683", "JPEG_MED"},
          {"768x512", "JPEG_MED"},
          {"640x427", "JPEG_SM"},
          {"320x213", "JPEG_SM"},
          {"160x107", "JPEG_TN"}}},
        {"base_640x480.jpg",
         "640x480",
         "JPEG_SM",
         {{"1440x1080", "JPEG_LRG"},
          {"1024x768", "JPEG_MED"},
          {"960x720", "JPEG_MED"},
          {"768x576", "JPEG_MED"},
          {"320x240", "JPEG_SM"},
          {"160x120", "JPEG_TN"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        // Confirms that the generated file really has the size that the res will claim.
        EXPECT_EQ(probed_size(fixture(c.file)), c.resolution);
        picture(fixture(c.file), c.resolution, c.pn);
        ASSERT_TRUE(p_->is_target(p_, source_, metadata_.mime_type, doc_));
        ASSERT_TRUE(populate()) << dump();
        const std::vector<variant> got = variants();
        // Has to be an ASSERT, as the loop below uses the index of got on c.expected.
        ASSERT_EQ(got.size(), c.expected.size()) << dump();
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].resolution, c.expected[i].first) << i;
            EXPECT_EQ(got[i].profile, c.expected[i].second) << i;
            // File numbers start at 1 and follow document order, so element 0 ends in _J1.jpg.
            EXPECT_EQ(got[i].url,
                      "http://[[IP]]:[[PORT]]/m/FS-7_J" + std::to_string(i + 1) + ".jpg");
            pav_protocol_info info;
            pav_protocol_info_init(&info);
            EXPECT_TRUE(pav_protocol_info_parse(&info, got[i].protocol_info.c_str()));
            pav_protocol_info_free(&info);
            // The variants say DLNA.ORG_CI=1, converted content, even where the source res says 0.
            EXPECT_EQ(got[i].protocol_info,
                      "http-get:*:image/jpeg:DLNA.ORG_PN=" + c.expected[i].second +
                          ";DLNA.ORG_CI=1;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
        }
        // Populating again gives the same elements.
        const std::string once = dump();
        // The whole document is compared, so a second set of variants, a lost attribute or a
        // changed order would all show.
        ASSERT_TRUE(populate());
        EXPECT_EQ(dump(), once);
        // The variants carry the source's file, time, depth and transporter.
        const std::string text = dump();
        // The source res written by picture() has no pemra:file, so this match and the next can
        // come only from a variant. The next one also fixes the attribute order, with colorDepth
        // directly before pemra:file.
        EXPECT_NE(text.find("pemra:file=\"" + fixture(c.file) + "\""), std::string::npos);
        EXPECT_NE(text.find("colorDepth=\"24\" pemra:file"), std::string::npos);
        EXPECT_NE(text.find("pemra:transporter=\"jpeg\""), std::string::npos);
    }
}

TEST_F(JpegPopulator, ZeroOrUnreadableSize) {
    // A zero side is a readable size with nothing to fit: populate() succeeds and adds nothing. A
    // resolution that is no size at all, "wide", makes it fail.
    picture(fixture("prog_3000x2000.jpg"), "0x0", nullptr);
    EXPECT_TRUE(populate());
    EXPECT_TRUE(variants().empty());
    picture(fixture("prog_3000x2000.jpg"), "3000x0", nullptr);
    EXPECT_TRUE(populate());
    EXPECT_TRUE(variants().empty());
    picture(fixture("prog_3000x2000.jpg"), "wide", nullptr);
    EXPECT_FALSE(populate());
    EXPECT_TRUE(variants().empty());
}

TEST_F(JpegPopulator, HeapLimitSkipsWithOneWarningPerSize) {
    // With a limit of 1 no size can be made, so each one has to be skipped.
    const uint32_t limit = 1;
    ASSERT_TRUE(
        p_->set_parameter(p_, pmsd_jpeg_populator_parameter_name_limit_used_heap_size(), &limit));
    const void *stored = nullptr;
    ASSERT_TRUE(
        p_->get_parameter(p_, pmsd_jpeg_populator_parameter_name_limit_used_heap_size(), &stored));
    // get_parameter hands back a pointer to the value, which is read here as the same uint32_t
    // type that was set.
    EXPECT_EQ(*static_cast<const uint32_t *>(stored), 1u);
    std::vector<std::string> lines;
    warnings = &lines;
    const pu_log_callback callback{capture, nullptr, nullptr, nullptr};
    ASSERT_TRUE(pu_log_set_callback(&callback));
    pu_log_set_level(PU_LOG_LEVEL_WARNING);
    picture(fixture("prog_3000x2000.jpg"), "3000x2000", nullptr);
    EXPECT_TRUE(populate());
    // Logging and the global pointer are put back before the checks below, because a failing
    // ASSERT would leave the test at once and warnings would point at a dead vector.
    pu_log_set_level(PU_LOG_LEVEL_NONE);
    pu_log_reset();
    warnings = nullptr;
    EXPECT_TRUE(variants().empty());
    // Eight is the number of variants this picture has without the limit. The first warning is
    // about 1620 x 1080, although the full size variant comes first in the document, so warnings
    // do not follow element order.
    ASSERT_EQ(lines.size(), 8u);
    // rfind with position 0 returns 0 only when the line starts with the text. The heap size
    // needed, after the "<", is left open.
    EXPECT_EQ(lines[0].rfind("skipped adding res(w:1620,h:1080,path:" +
                                 fixture("prog_3000x2000.jpg") + "), heap size: 1 < ",
                             0),
              0u)
        << lines[0];
    // A generous limit keeps every size.
    const uint32_t generous = 256u << 20;
    ASSERT_TRUE(p_->set_parameter(p_, pmsd_jpeg_populator_parameter_name_limit_used_heap_size(),
                                  &generous));
    // Runs on the document of the skipped attempt, so a run that added nothing does not stop a
    // later one.
    EXPECT_TRUE(populate());
    EXPECT_EQ(variants().size(), 8u);
}

TEST_F(JpegPopulator, CoverArt) {
    const std::string song =
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\">http://x/m/FS-7.mp3</res>";
    // A small JPEG cover is copied; a large PNG one gets a new element; both JPEG_TN at J1.
    object("object.item.audioItem.musicTrack",
           song + "<upnp:albumArtURI pemra:file=\"" + fixture("cover_100.jpg") +
               "\" pemra:transporter=\"file\">http://x/a.jpg</upnp:albumArtURI>"
               "<upnp:albumArtURI pemra:file=\"" +
               fixture("cover_600.png") + "\">http://x/b.png</upnp:albumArtURI>",
           dir_file(), "audio/mpeg");
    ASSERT_TRUE(p_->is_target(p_, source_, metadata_.mime_type, doc_));
    ASSERT_TRUE(populate()) << dump();
    const std::vector<variant> got = variants("upnp:albumArtURI");
    ASSERT_EQ(got.size(), 2u) << dump();
    // Both elements have the same URL: a cover does not raise the number, unlike the variants of a
    // picture.
    for (const variant &v : got) {
        EXPECT_EQ(v.url, "http://[[IP]]:[[PORT]]/m/FS-7_J1.jpg");
        EXPECT_EQ(v.profile, "JPEG_TN");
    }
    const std::string text = dump();
    // The copy keeps the cover's other attributes, the new element only names the file.
    EXPECT_NE(text.find("<upnp:albumArtURI pemra:file=\"" + fixture("cover_600.png") +
                        "\" pemra:timestamp="),
              std::string::npos)
        << text;
    // Cover thumbnails are albumArtURI elements; no res is added for them.
    EXPECT_TRUE(variants().empty());
    // A cover that this populator made, or one that already is a thumbnail, is no target.
    object("object.item.audioItem.musicTrack",
           song + "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\" pemra:file=\"" +
               fixture("cover_100.jpg") + "\">http://x/a.jpg</upnp:albumArtURI>",
           dir_file(), "audio/mpeg");
    // The song's own res is audio, so with the cover ruled out nothing is left to convert.
    EXPECT_FALSE(p_->is_target(p_, source_, metadata_.mime_type, doc_));
}

TEST_F(JpegPopulator, ThumbnailOfAPictureResOfAnotherObject) {
    // Gives the item three children, the class, the video res and the picture res, which the
    // expected file number depends on.
    auto video = [&](const char *file, const char *resolution, const char *pn) {
        object("object.item.videoItem",
               std::string("<res protocolInfo=\"http-get:*:video/mpeg:*\">http://x/v.mpg</res>"
                           "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=") +
                   pn + "\" resolution=\"" + resolution + "\" pemra:file=\"" + fixture(file) +
                   "\">http://x/FS-7_H1.jpg</res>",
               dir_file(), "video/mpeg");
    };
    // Larger than 160: one fitted JPEG_TN res, indexed after the item's children.
    video("base_640x480.jpg", "640x480", "JPEG_SM");
    ASSERT_TRUE(p_->is_target(p_, source_, metadata_.mime_type, doc_));
    ASSERT_TRUE(populate()) << dump();
    std::vector<variant> got = variants();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].resolution, "160x120");
    EXPECT_EQ(got[0].profile, "JPEG_TN");
    // Three children come before the new res, so it is number 4, where a picture's variants start
    // at 1.
    EXPECT_EQ(got[0].url, "http://[[IP]]:[[PORT]]/m/FS-7_J4.jpg");
    // A small baseline DLNA JPEG is relabelled in place.
    video("base_120x90.jpg", "120x90", "JPEG_SM");
    ASSERT_TRUE(populate());
    // Relabelling changes the existing res and does not add the populator mark, so variants()
    // finds nothing. The closing quote in the next search shows that the profile ends the
    // protocolInfo.
    EXPECT_TRUE(variants().empty());
    EXPECT_NE(dump().find("image/jpeg:DLNA.ORG_PN=JPEG_TN\""), std::string::npos) << dump();
    // A small progressive one gets a fitted res instead.
    video("prog_120x90.jpg", "120x90", "JPEG_SM");
    ASSERT_TRUE(populate());
    got = variants();
    ASSERT_EQ(got.size(), 1u) << dump();
    // Fitting enlarges here: 120 x 90 in a 160 box gives 160 x 120.
    EXPECT_EQ(got[0].resolution, "160x120");
}

TEST_F(JpegPopulator, CheckUpdate) {
    // A private copy is used because the test changes its time and deletes it, and the generated
    // pictures are shared by the whole process.
    const std::string copy = dir_file() + ".jpg";
    // "ok" is printed only if cp succeeded, so the output check covers the copy as well.
    ASSERT_EQ(run_command("cp " + shell_quote(fixture("base_640x480.jpg")) + " " +
                          shell_quote(copy) + " && echo ok"),
              "ok\n");
    picture(copy, "640x480", "JPEG_SM");
    // With existing 0 an update is always due here, even though the same document gives 0 when
    // existing is 1.
    EXPECT_EQ(check_update(0), 1);
    EXPECT_EQ(check_update(1), 0);  // nothing of its own, no thumbnail side file
    ASSERT_TRUE(populate());
    EXPECT_EQ(check_update(1), 0);
    // Sets access and modification time to 1000 seconds after the epoch. That is older than the
    // time recorded by populate(), so the check has to notice a different time, not just a newer
    // one.
    struct utimbuf times = {1000, 1000};
    ASSERT_EQ(utime(copy.c_str(), &times), 0);
    EXPECT_EQ(check_update(1), 1);
    ASSERT_TRUE(populate());
    // Populating again records the new time, which settles the check.
    EXPECT_EQ(check_update(1), 0);
    ASSERT_EQ(unlink(copy.c_str()), 0);
    // A source file that is gone also counts as a change.
    EXPECT_EQ(check_update(1), 1);
    // The JPEG res belongs to another populator and there is no element of this one yet, so an
    // update is due.
    object("object.item.videoItem",
           "<res protocolInfo=\"http-get:*:image/jpeg:*\" pemra:populator=\"thm\">x</res>",
           dir_file(), "video/mpeg");
    EXPECT_EQ(check_update(1), 1);
}

TEST_F(JpegPopulator, ListsAndParameters) {
    // The id is fixed as a literal, so a change to it fails here, and the free function must
    // return the same one.
    EXPECT_STREQ(p_->id, "b7b6c3ca-5874-4cf5-85e3-74137aca9787");
    EXPECT_STREQ(pmsd_jpeg_transporter_populator_get_id(), p_->id);
    EXPECT_TRUE(p_->is_mime_type_supported(p_, "image/jpeg"));
    EXPECT_TRUE(p_->is_upload_mime_type_supported(p_, "image/png"));
    EXPECT_FALSE(p_->is_mime_type_supported(p_, "audio/mpeg"));
    pu_str_array list;
    pu_str_array_init(&list);
    // The list starts with one profile to show that the call adds to it: JPEG_SM keeps its first
    // place and is not repeated, and the three others follow.
    ASSERT_TRUE(pu_str_array_cato(&list, "JPEG_SM"));
    ASSERT_TRUE(p_->get_upload_profile_list(p_, "image/jpeg", &list));
    std::vector<std::string> got;
    for (uint32_t i = 0; i < pu_array_count(&list.list); ++i)
        got.push_back(pu_str_array_get(&list)[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"JPEG_SM", "JPEG_LRG", "JPEG_MED", "JPEG_TN"}));
    // Empties the list so that it can be used again for the protocol info strings.
    ASSERT_TRUE(pu_str_array_truncate(&list));
    // The entry without DLNA.ORG_CI is replaced by one with DLNA.ORG_CI=1, JPEG_TN comes in ahead
    // of it, and the general "*" entry stays last.
    ASSERT_TRUE(pu_str_array_cato(&list, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM"));
    ASSERT_TRUE(pu_str_array_cato(&list, "http-get:*:image/jpeg:*"));
    ASSERT_TRUE(p_->get_protocol_info_list(p_, "image/jpeg", &list));
    got.clear();
    for (uint32_t i = 0; i < pu_array_count(&list.list); ++i)
        got.push_back(pu_str_array_get(&list)[i]);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1",
                       "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_CI=1",
                       "http-get:*:image/jpeg:*",
                   }));
    // The list still holds the JPEG result; asking for PNG leaves the count at 3, so nothing is
    // doubled.
    ASSERT_TRUE(p_->get_protocol_info_list(p_, "image/png", &list));
    EXPECT_EQ(pu_array_count(&list.list), 3u);
    pu_str_array_free(&list);
    const void *value = nullptr;
    // Unknown parameter and hook names are refused with false.
    EXPECT_FALSE(p_->set_parameter(p_, "other", &value));
    EXPECT_FALSE(p_->get_parameter(p_, "other", &value));
    EXPECT_FALSE(p_->add_hook(p_, "other", nullptr, nullptr));
}

}  // namespace
