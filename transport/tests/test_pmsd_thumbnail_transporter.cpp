// The thumbnail transporter on a loopback device, serving what the thumbnail transporter
// populator published for real media files: an MP3's JPEG cover scaled to its JPEG_TN and
// JPEG_SM sizes (chunked, sizes read back with ffprobe), a video's PNG cover byte for byte as
// ffmpeg extracts it, a photo's Exif thumbnail, the cache (Content-Length, entity tag, 304),
// HEAD of an uncached picture, the refused requests, a query without a size, a side over 4096,
// a URL without a size tag and the start that needs the decoders and the extractors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_bmp.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_png.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_thumbnail_transporter.h"
#include "transport/pmsd_thumbnail_transporter_populator.h"
#include "transport/tests/mt_http_device.h"
#include "transport/tests/pmsd_thumbnail_test_support.h"
#include "util/pu_xml_dom.h"

namespace {

using pmsd_thumbnail_test::fixture;
using pu_testing::run_command;
using pu_testing::shell_quote;

// "WxH" and the codec of a picture as ffprobe reads it.
std::string probe(const std::string &path) {
    // The option p=0 drops the section name, so a 600 x 600 JPEG reads as "mjpeg,600,600", the
    // form the tests compare with.
    std::string out = run_command(
        "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height "
        "-of csv=p=0 " +
        shell_quote(path));
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A test calls start first, then serve or serve_query to put an object into the device's tables,
// and then get with the segment returned. The helpers serve_query, get and saved use device_,
// which is null until start has run.
class ThumbnailTransporter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pmsd_thumbnail_test::fixture_dir().empty()) << "the generator failed";
        selector_ = pmedia_image_decoder_factory_list_create();
        for (pmedia_image_decoder_factory *f :
             {pmedia_jpeg_image_decoder_factory_create(), pmedia_png_image_decoder_factory_create(),
              pmedia_bmp_image_decoder_factory_create(),
              pmedia_gif_image_decoder_factory_create()}) {
            // Recorded before the add is checked, so that TearDown also frees a factory the list
            // refused.
            factories_.push_back(f);
            ASSERT_TRUE(pmedia_image_decoder_factory_list_add(selector_, f));
        }
        pmedia_extractor_list_init(&extractors_);
        const pmedia_extractor_query *table = nullptr;
        const uint32_t n = pmedia_builtin_extractors(&table);
        for (uint32_t i = 0; i < n; ++i)
            ASSERT_TRUE(pmedia_extractor_list_add(&extractors_, table[i]));
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        // The bracketed placeholders stay in the URLs as plain text. That does no harm here,
        // because serve keeps just the part after the last slash and the requests go to the
        // device's own address.
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/MediaTransport/"));
    }
    void TearDown() override {
        // The device goes first, while the cacher, the decoders and the extractors it was started
        // with still exist. The cacher is unhooked next, before cache_ is destroyed along with the
        // fixture.
        device_.reset();
        pmsd_mt_http_set_cacher(nullptr);
        pmetadata_resource_url_base_free(&base_);
        pmedia_extractor_list_clear(&extractors_);
        // The list is freed before the factories it refers to, and they are then freed here one by
        // one, since they belong to the fixture.
        pmedia_image_decoder_factory_list_free(selector_);
        for (pmedia_image_decoder_factory *f : factories_) f->free(f);
    }
    // The order counts: the cacher is in place before the device exists, and the transporter is
    // added before it gets its decoders and extractors. Its init clears both and its start fails
    // without them, as the last test of this file shows, so they have to be set between the two.
    void start(bool cached) {
        if (cached) {
            cache_ = std::make_unique<pmsd_thumbnail_test::cache>();
            ASSERT_TRUE(cache_->ok());
            pmsd_mt_http_set_cacher(cache_->get());
        }
        device_ = std::make_unique<pmsd_mt_test::device>();
        ASSERT_TRUE(device_->ok());
        ASSERT_TRUE(pmsd_mt_http_add_transporter(device_->handle(), PMSD_MT_HTTP_SERVICE_ID,
                                                 pmsd_thumbnail_transporter_get_query_interface()));
        ASSERT_TRUE(pmsd_thumbnail_transporter_set_image_decoder_selector(selector_));
        ASSERT_TRUE(pmsd_thumbnail_transporter_set_extractor_list(&extractors_));
        ASSERT_TRUE(device_->start());
    }
    // Populates the file and serves the object under the URL of each element it got; the
    // URLs' last segments in document order.
    std::vector<std::string> serve(const char *name, const char *mime) {
        std::vector<std::string> segments;
        pmedia_metadata *metadata = pmsd_thumbnail_test::parse(fixture(name), mime);
        // EXPECT with an early return, because gtest's ASSERT macros work only in functions that
        // return void.
        EXPECT_NE(metadata, nullptr) << name;
        if (metadata == nullptr) return segments;
        xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, metadata->mime_type);
        pmetadata_populator *p = pmsd_thumbnail_transporter_populator_create();
        p->set_resource_url_base(p, &base_);
        // The populator appends its elements to doc, so the loop below finds them there once
        // metadata and populator are gone.
        EXPECT_TRUE(p->populate(p, metadata, doc));
        p->destroy(p);
        metadata->free(metadata);
        for (xmlNode *c = pmetadata_find_item(doc)->children; c != nullptr; c = c->next) {
            pu_uchar_array b;
            pu_uchar_array_init(&b);
            const char *populator = c->type == XML_ELEMENT_NODE
                                        ? pav_xml_get_attribute_value2(c, "pemra:populator", &b)
                                        : nullptr;
            // Decided before b is used again for the element's text, as populator may point into
            // that buffer.
            const bool own =
                populator != nullptr && strcmp(populator, "pmsd_thumbnail_transporter") == 0;
            if (own) {
                const std::string text = pu_xml_dom_element_get_text_str(c, &b);
                // A URL ending in
                // /MediaTransport/FS-7_I4.jpg?thumbnail=jpg&file=mp3&resolution=160x160 gives the
                // segment from FS-7 on, query included. The query holds no slash that could
                // mislead rfind.
                segments.push_back(text.substr(text.rfind('/') + 1));
            }
            pu_array_free(&b);
        }
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        // Dumped after populating, so the stored text holds the elements whose URLs will be asked
        // for.
        pu_xml_dom_doc_dump(doc, &text, false);
        const std::string didl(static_cast<const char *>(text.data), text.used);
        pu_array_free(&text);
        xmlFreeDoc(doc);
        for (const std::string &segment : segments) {
            // The tables are shared with the device, which answers requests while the test runs,
            // so they are changed under their lock.
            std::lock_guard guard(pmsd_mt_test::g_tables.lock);
            // The same whole item is stored under each of its segments; the segment asked for
            // tells which of its pictures is meant.
            pmsd_mt_test::g_tables.objects[segment] = {didl, "thumbnail"};
        }
        return segments;
    }
    // A hand-made photo FS-8 whose one JPEG res has the query given.
    std::string serve_query(const std::string &segment, const std::string &query) {
        std::string escaped = query;
        // The search goes on at at + 1 because the replacement itself starts with an ampersand;
        // searching from at again would find it forever.
        for (size_t at = escaped.find('&'); at != std::string::npos; at = escaped.find('&', at + 1))
            escaped.replace(at, 1, "&amp;");
        const std::string url = "http://[[IP]]:[[PORT]]/MediaTransport/" + segment + escaped;
        // The key has the plain query, as a request carries it, while the URL inside the XML needs
        // the escaped one. Parsing the XML turns &amp; back, and the two match again.
        device_->add(segment + query,
                     "<item id=\"FS-8\" parentID=\"0\" restricted=\"1\" pemra:file=\"" +
                         fixture("photo.jpg") +
                         "\"><dc:title>p</dc:title><upnp:class>object.item.imageItem.photo"
                         "</upnp:class><res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_CI=1;"
                         "DLNA.ORG_FLAGS=00f00000000000000000000000000000\" "
                         "pemra:transporter=\"thumbnail\">" +
                         url + "</res></item>",
                     "thumbnail");
        return segment + query;
    }
    pupnp_test::http_answer get(const std::string &segment, const std::string &arguments = "") {
        return device_->get(segment, arguments);
    }
    std::string saved(const pupnp_test::http_answer &a, const char *name) {
        // Files of the same name overwrite each other, so a saved picture has to be probed before
        // the next one is saved under that name.
        const std::string path = device_->dir().file(name);
        pu_testing::write_file(path, a.body);
        return path;
    }

    pmedia_image_decoder_factory_list *selector_ = nullptr;
    std::vector<pmedia_image_decoder_factory *> factories_;
    pmedia_extractor_list extractors_;
    pmetadata_resource_url_base base_;
    // Null after start(false), which leaves the device without a cacher.
    std::unique_ptr<pmsd_thumbnail_test::cache> cache_;
    std::unique_ptr<pmsd_mt_test::device> device_;
};

TEST_F(ThumbnailTransporter, Mp3CoverIsScaledToItsProfiles) {
    start(false);
    const auto urls = serve("cover.mp3", "audio/mpeg");
    ASSERT_EQ(urls.size(), 3u);
    // In document order: the cover at its own size, then JPEG_SM, then JPEG_TN. JPEG_SM allows 640
    // x 480, so the height decides and 600 x 600 becomes 480 x 480. JPEG_TN allows 160 x 160.
    const char *sizes[] = {"mjpeg,600,600", "mjpeg,480,480", "mjpeg,160,160"};
    for (size_t i = 0; i < urls.size(); ++i) {
        SCOPED_TRACE(urls[i]);
        const auto a = get(urls[i]);
        ASSERT_EQ(a.status, 200) << a.headers;
        // The length of a picture that is encoded while it is sent is not known when the head goes
        // out, hence chunks and no Content-Length.
        EXPECT_EQ(a.header("Transfer-Encoding"), "chunked");
        EXPECT_FALSE(a.has_header("Content-Length"));
        EXPECT_EQ(a.header("Content-Type"), "image/jpeg");
        EXPECT_EQ(probe(saved(a, "out.jpg")), sizes[i]);
    }
    // One end per GET. Waiting is needed because a client can have its whole answer before the
    // device has reported the end of the transfer.
    const auto ends = device_->wait_ends(3);
    ASSERT_EQ(ends.size(), 3u);
    EXPECT_FALSE(ends[2].aborted);
    EXPECT_GT(ends[2].bytes, 0u);
}

TEST_F(ThumbnailTransporter, VideoPngCoverIsSentAsStored) {
    start(false);
    const auto urls = serve("clip.mp4", "video/mp4");
    ASSERT_EQ(urls.size(), 3u);
    const std::string extracted = device_->dir().file("ffmpeg.png");
    int status = -1;
    // The cover is the second video stream of the file, so 0:v:1 selects it, and -c copy takes its
    // bytes out without encoding them again.
    run_command("ffmpeg -nostdin -loglevel error -y -i " + shell_quote(fixture("clip.mp4")) +
                    " -map 0:v:1 -c copy -f image2 " + shell_quote(extracted),
                &status);
    ASSERT_EQ(status, 0);
    const auto png = get(urls[0]);
    ASSERT_EQ(png.status, 200);
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    // Compared with ffmpeg's extraction and with the picture the fixture was made from, so a fault
    // shared by extractor and ffmpeg would still show.
    EXPECT_EQ(png.body, pu_testing::read_file(extracted));
    EXPECT_EQ(png.body, pu_testing::read_file(fixture("cover_300.png")));
    // CI=0 says the picture is not converted. There is no DLNA.ORG_PN, as this PNG is listed
    // without a profile.
    EXPECT_EQ(png.header("contentFeatures.dlna.org"),
              "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00f00000000000000000000000000000");
    // The second URL changes the format but keeps 300 x 300; the third also scales down to fit
    // JPEG_TN.
    EXPECT_EQ(probe(saved(get(urls[1]), "same.jpg")), "mjpeg,300,300");
    EXPECT_EQ(probe(saved(get(urls[2]), "tn.jpg")), "mjpeg,160,160");
}

TEST_F(ThumbnailTransporter, ExifThumbnailAtItsOwnSize) {
    start(false);
    const auto urls = serve("photo.jpg", "image/jpeg");
    ASSERT_EQ(urls.size(), 1u);
    const auto a = get(urls[0]);
    ASSERT_EQ(a.status, 200);
    // The thumbnail already fits into 160 x 160 and must come out neither enlarged nor made
    // square.
    EXPECT_EQ(probe(saved(a, "thumb.jpg")), "mjpeg,160,120");
}

TEST_F(ThumbnailTransporter, SecondGetComesFromTheCache) {
    start(true);
    const auto urls = serve("cover.mp3", "audio/mpeg");
    ASSERT_EQ(urls.size(), 3u);
    const auto first = get(urls[2]);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Transfer-Encoding"), "chunked");
    // The cache name is built from the digit after "_I": FS-7_I4.jpg gives I4.jpg. One digit is
    // taken, so this holds for indexes up to 9.
    const std::string stored = cache_->lookup(
        fixture("cover.mp3"), "I" + urls[2].substr(urls[2].find("_I") + 2, 1) + ".jpg");
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(pu_testing::read_file(stored), first.body);
    const auto second = get(urls[2]);
    ASSERT_EQ(second.status, 200);
    // The stored file has a known size, so the second answer has a Content-Length where the first
    // one had chunks.
    EXPECT_EQ(second.header("Content-Length"), std::to_string(first.body.size()));
    EXPECT_FALSE(second.has_header("Transfer-Encoding"));
    const std::string etag = second.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(second.body, first.body);
    // The entity tag came with the cached answer; sent back unchanged, it must save the client the
    // body.
    const auto again = get(urls[2], "-H " + shell_quote("If-None-Match: " + etag));
    EXPECT_EQ(again.status, 304);
    EXPECT_TRUE(again.body.empty());
}

TEST_F(ThumbnailTransporter, HeadOfAnUncachedPictureAnswersTheGetsHeaders) {
    start(true);
    const auto urls = serve("cover.mp3", "audio/mpeg");
    ASSERT_FALSE(urls.empty());
    // The option -I asks for the head only. The answer must match what a first GET would send,
    // which means chunked and without a length, although no picture follows.
    const auto head = get(urls[0], "-I");
    ASSERT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Transfer-Encoding"), "chunked");
    EXPECT_FALSE(head.has_header("Content-Length"));
    EXPECT_EQ(head.header("Content-Type"), "image/jpeg");
    // Nothing may have been stored: a HEAD that filled the cache would have done the decoding and
    // scaling for a body nobody receives.
    EXPECT_TRUE(cache_->lookup(fixture("cover.mp3"), "I2.jpg").empty());
}

TEST_F(ThumbnailTransporter, RefusedRequests) {
    start(false);
    const auto urls = serve("clip.mp4", "video/mp4");
    ASSERT_EQ(urls.size(), 3u);
    // Real byte ranges get 406, but an open range from 0 covers the whole picture and passes.
    // Streaming is refused as transfer mode where Interactive is accepted. Headers for time seek,
    // play speed and live content get 400. The date in 2000 lies before the fixture's modification
    // time, so that precondition fails with 412.
    const struct {
        const char *arguments;
        int status;
    } cases[] = {
        {"-H 'Range: bytes=0-10'", 406},
        {"-H 'Range: bytes=0-'", 200},  // a player's probe: the whole picture
        {"-H 'Range: bytes=-10'", 406},
        {"-H 'transferMode.dlna.org: Streaming'", 406},
        {"-H 'TimeSeekRange.dlna.org: npt=0-'", 400},
        {"-H 'PlaySpeed.dlna.org: speed=2'", 400},
        {"-H 'realTimeInfo.dlna.org: DLNA.ORG_TLAG=*'", 400},
        {"-H 'If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT'", 412},
        {"-H 'transferMode.dlna.org: Interactive'", 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(get(urls[1], c.arguments).status, c.status);
    }
}

TEST_F(ThumbnailTransporter, BadQueriesAndUrls) {
    start(false);
    // Without a size the head goes out and the connection closes in the body.
    const std::string unsized = serve_query("FS-8_I2.jpg", "?thumbnail=jpg&file=jpg");
    // Sent raw, because the test needs the bytes as they arrived, including the end of a body that
    // breaks off.
    const std::string raw =
        device_->raw("GET /MediaTransport/" + unsized + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // With 0 as its second argument rfind looks at the start of the string alone, so this means
    // "begins with".
    EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
    // A complete chunked body ends with a chunk of size 0. Its absence is how the client learns
    // that the picture is broken, since status 200 has already gone out.
    EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
    auto ends = device_->wait_ends(1);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_TRUE(ends[0].aborted);
    // Sides outside 1 to 4096 are refused before the head.
    for (const char *query : {"?thumbnail=jpg&file=jpg&resolution=5000x10",
                              "?thumbnail=jpg&file=jpg&resolution=0x10"}) {
        SCOPED_TRACE(query);
        // The size is checked before anything is sent, so here the status itself can still report
        // the error.
        EXPECT_EQ(get(serve_query("FS-8_I3.jpg", query)).status, 500);
    }
    // A URL without a size tag: no answer at all.
    const std::string untagged = serve_query("FS-8.jpg", "?thumbnail=jpg&file=jpg&resolution=8x8");
    EXPECT_EQ(
        device_->raw("GET /MediaTransport/" + untagged + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
        "");
}

TEST(ThumbnailTransporterStart, NeedsDecodersAndExtractors) {
    // The transporter hands out its functions by name through one query function with a single
    // return type, so each must be cast to its real type before the call.
    pmsd_transporter t = pmsd_thumbnail_transporter_get_query_interface();
    auto init =
        reinterpret_cast<pmsd_transporter_init_function>(t(pmsd_transporter_interface_name_init()));
    auto start = reinterpret_cast<pmsd_transporter_start_function>(
        t(pmsd_transporter_interface_name_start()));
    auto stop =
        reinterpret_cast<pmsd_transporter_stop_function>(t(pmsd_transporter_interface_name_stop()));
    auto name = reinterpret_cast<pmsd_transporter_get_transporter_name_function>(
        t(pmsd_transporter_interface_name_get_transporter_name()));
    ASSERT_TRUE(init != nullptr && start != nullptr && stop != nullptr && name != nullptr);
    EXPECT_STREQ(name(), "thumbnail");
    pmedia_extractor_list extractors;
    pmedia_extractor_list_init(&extractors);
    pmedia_image_decoder_factory_list *selector = pmedia_image_decoder_factory_list_create();
    ASSERT_TRUE(init());
    EXPECT_FALSE(start());
    pmsd_thumbnail_transporter_set_image_decoder_selector(selector);
    // Decoders alone are not enough.
    EXPECT_FALSE(start());
    pmsd_thumbnail_transporter_set_extractor_list(&extractors);
    // Both lists are empty, yet start succeeds: it asks whether they were set, not what they hold.
    EXPECT_TRUE(start());
    stop();
    // Init clears both.
    ASSERT_TRUE(init());
    // A transporter that is initialised again needs both setters called again before it can start.
    EXPECT_FALSE(start());
    pmedia_image_decoder_factory_list_free(selector);
    pmedia_extractor_list_clear(&extractors);
}

}  // namespace
