// The thumbnailer cache-file populator with a real cache and the real picture populators: a
// 320 x 180 cached picture gives the file resource and a 160 x 90 JPEG_TN one, an empty or
// missing picture gives none, an internal JPEG_TN resource blocks it, and the update check
// follows the cached picture (new, replaced, emptied), on the document and on the stored object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <string>
#include <vector>

#include "av/pav_didl_parser.h"
#include "av/pav_dlna.h"
#include "av/pav_xml.h"
#include "media/pmedia_jpeg_codec.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_registry.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_format_support.h"
#include "metadata/pmetadata_resource_url.h"
#include "transport/pmsd_jpeg_transporter_populator.h"
#include "transport/pmsd_thumbnailer_cache_file_populator.h"
#include "transport/tests/pmsd_thumbnail_test_support.h"
#include "util/pu_xml_dom.h"

namespace {

using pmsd_thumbnail_test::fixture;

// Gives "" both for a missing attribute and for an empty one, so callers cannot tell the two
// apart. The value is copied into a string before the buffer it may point into is freed.
std::string attr(xmlNode *n, const char *name) {
    pu_uchar_array b;
    pu_uchar_array_init(&b);
    const char *v = pav_xml_get_attribute_value2(n, name, &b);
    std::string out = v != nullptr ? v : "";
    pu_array_free(&b);
    return out;
}

// The text and attributes of one res, held as copies so that they outlive a later populate or a
// change of document. own() fills it with a brace list, so the order of the fields here must match
// the order there.
struct resource {
    std::string text;
    std::string protocol_info;
    std::string resolution;
    std::string transporter;
    std::string file;
    std::string timestamp;
};

class CacheFilePopulator : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal assertion in SetUp makes gtest skip the test body, so no test runs on half-made
        // state.
        ASSERT_FALSE(pmsd_thumbnail_test::fixture_dir().empty()) << "the generator failed";
        ASSERT_TRUE(cache_.ok());
        selector_ = pmedia_image_decoder_factory_list_create();
        jpeg_ = pmedia_jpeg_image_decoder_factory_create();
        // The list only refers to the factory: TearDown frees the list first and then the factory
        // by itself.
        ASSERT_TRUE(pmedia_image_decoder_factory_list_add(selector_, jpeg_));
        pmetadata_resource_url_base_init(&base_);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/m/"));
        p_ = pmsd_thumbnailer_cache_file_populator_create();
        ASSERT_NE(p_, nullptr);
        p_->set_resource_url_base(p_, &base_);
        // Parameters are passed by address, so what is handed over is a pointer to the cacher
        // pointer, not the cacher pointer itself. The decoder selector below goes in the same way.
        pmsd_cacher *cacher = cache_.get();
        ASSERT_TRUE(p_->set_parameter(
            p_, pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(), &cacher));
        ASSERT_TRUE(p_->set_parameter(
            p_, pmsd_jpeg_populator_parameter_name_image_decoder_selector(), &selector_));
        video_ = cache_.dir().file("clip.mp4");
        // Plain text is enough here, because the resources are made from the cached picture and
        // the video's own contents are not decoded.
        ASSERT_TRUE(pu_testing::write_file(video_, "not really a video"));
        pmedia_metadata_init(&metadata_);
        source_ = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(source_, video_.c_str()));
        ASSERT_TRUE(metadata_.set_mime_type(&metadata_, "video/mp4"));
        ASSERT_TRUE(metadata_.set_source(&metadata_, source_));
        // Each test starts with a parsed item that carries none of the populator's resources.
        item("");
    }
    // The order matters: the metadata lets go of the source before the source is freed, and the
    // populator goes before the URL base and the decoders it was given.
    void TearDown() override {
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        metadata_.set_mime_type(&metadata_, nullptr);
        metadata_.set_source(&metadata_, nullptr);
        if (source_ != nullptr) source_->free(source_);
        if (p_ != nullptr) p_->destroy(p_);
        pmetadata_resource_url_base_free(&base_);
        pmedia_image_decoder_factory_list_free(selector_);
        if (jpeg_ != nullptr) jpeg_->free(jpeg_);
    }
    // The video item FS-9 with one res of its own and the extra body.
    void item(const std::string &extra) {
        // The children come in a fixed order: title, class, the item's own res, then the extra
        // body. The populator numbers its resources by position, so another child placed before
        // them would change the _H4 and _H5 names that the tests expect.
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
            "<item id=\"FS-9\" parentID=\"FS-1\" restricted=\"1\"><dc:title>clip</dc:title>"
            "<upnp:class>object.item.videoItem</upnp:class>"
            "<res protocolInfo=\"http-get:*:video/mp4:*\" pemra:transporter=\"file\">"
            "http://[[IP]]:[[PORT]]/m/FS-9.mp4</res>" +
            extra + "</item></DIDL-Lite>";
        // The earlier document goes together with everything populate wrote into it, so a test
        // that wants those resources again must call populate again.
        if (doc_ != nullptr) xmlFreeDoc(doc_);
        doc_ = pav_xml_parse_memory(text.c_str(), text.size());
        ASSERT_NE(doc_, nullptr);
    }
    // Stores a fixture as the picture of the video, or an empty file when the name is null, and
    // returns the path of the stored file. An empty path means the store failed, which is why
    // callers assert on it even when they store an empty picture.
    std::string cache_picture(const char *fixture_name) {
        const std::string bytes =
            fixture_name != nullptr ? pu_testing::read_file(fixture(fixture_name)) : "";
        return cache_.store(video_, "H0.jpg", bytes);
    }
    // Collects the res elements that carry this populator's id, in document order. The item's own
    // res has no such attribute, reads as "" and is skipped. The result reflects the document at
    // the moment of the call.
    std::vector<resource> own() {
        std::vector<resource> out;
        for (xmlNode *c = pmetadata_find_item(doc_)->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE ||
                attr(c, "pemra:populator") != "pmsd_thumbnailer_cache_file") {
                continue;
            }
            pu_uchar_array b;
            pu_uchar_array_init(&b);
            // The text is copied into the struct before the buffer is freed below.
            resource r{pu_xml_dom_element_get_text_str(c, &b),
                       attr(c, "protocolInfo"),
                       attr(c, "resolution"),
                       attr(c, "pemra:transporter"),
                       attr(c, "pemra:file"),
                       attr(c, "pemra:timestamp")};
            pu_array_free(&b);
            out.push_back(r);
        }
        return out;
    }
    bool populate() { return p_->populate(p_, &metadata_, doc_); }
    // What the check on the stored object answers for the current document's text, and what
    // is_target and check_update (existing 1) answer on the document itself.
    void both_checks(pmedia_source *source, const char *mime, int32_t *stored, int32_t *document) {
        // The stored form is made by writing the document out as text and parsing that text into a
        // DIDL object, so both checks see the same item. The document side counts as "none" when
        // is_target refuses, because check_stored_object has to cover both questions in its one
        // answer.
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        ASSERT_NE(pu_xml_dom_doc_dump(doc_, &text, false), nullptr);
        size_t length = pu_array_bytes(&text);
        const char *data = static_cast<const char *>(text.data);
        // The array may count a closing NUL, which is not part of the XML text the parser should
        // see.
        if (length > 0 && data[length - 1] == '\0') --length;
        pu_array objects;
        pu_array_init(&objects, sizeof(pav_didl_object));
        const bool parsed = pav_didl_parser_packed_parse2(data, length, true, &objects) &&
                            pu_array_count(&objects) == 1;
        pu_array_free(&text);
        if (parsed && p_->check_stored_object != nullptr) {
            *stored = p_->check_stored_object(
                p_, source, mime,
                static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0)));
        }
        // Freed before the assertions, since a failing ASSERT returns from this helper at once.
        pav_didl_object_array_free_object(&objects);
        ASSERT_TRUE(parsed);
        ASSERT_NE(p_->check_stored_object, nullptr);
        *document = p_->is_target(p_, source, mime, doc_)
                        ? p_->check_update(p_, source, mime, doc_, 1)
                        : pmetadata_check_update_none;
    }
    // The existing argument tells whether the item is already stored. With 0 the answer stays 0
    // even when a new picture is waiting, as the first test shows.
    int32_t check_update(int32_t existing) {
        return p_->check_update(p_, source_, "video/mp4", doc_, existing);
    }

    // Its folder also holds the video file, so it has to outlive everything that reads either of
    // them.
    pmsd_thumbnail_test::cache cache_;
    pmedia_image_decoder_factory_list *selector_ = nullptr;
    pmedia_image_decoder_factory *jpeg_ = nullptr;
    pmetadata_resource_url_base base_;
    pmetadata_populator *p_ = nullptr;
    pmedia_metadata metadata_;
    pmedia_source *source_ = nullptr;
    xmlDoc *doc_ = nullptr;
    std::string video_;
};

TEST_F(CacheFilePopulator, CachedPictureGivesFileAndThumbnailResources) {
    ASSERT_TRUE(p_->is_target(p_, source_, "video/mp4", doc_));
    // Nothing cached yet: nothing added, and a stored item has nothing to update.
    ASSERT_TRUE(populate());
    // A missing picture is not an error: populate succeeds and adds nothing.
    EXPECT_TRUE(own().empty());
    EXPECT_EQ(check_update(1), 0);
    const std::string cached = cache_picture("thumb_320x180.jpg");
    ASSERT_FALSE(cached.empty());
    EXPECT_EQ(check_update(0), 0);
    EXPECT_EQ(check_update(1), 1);
    ASSERT_TRUE(populate());
    // These are copies, so they can still be compared after the second populate has replaced the
    // elements they came from.
    const auto r = own();
    ASSERT_EQ(r.size(), 2u);
    struct stat st;
    // The expected stamp is the modification time of the cached file, in whole seconds written as
    // a decimal number.
    ASSERT_EQ(stat(cached.c_str(), &st), 0);
    // The item had dc:title, upnp:class and one res: the copies are its fourth and fifth.
    EXPECT_EQ(r[0].text, "http://[[IP]]:[[PORT]]/m/FS-9_H4.jpg");
    EXPECT_EQ(r[0].transporter, "file");
    EXPECT_EQ(r[0].resolution, "320x180");
    // rfind with position 0 tests for a prefix only; the fourth field is left open here.
    EXPECT_EQ(r[0].protocol_info.rfind("http-get:*:image/jpeg:", 0), 0u) << r[0].protocol_info;
    EXPECT_EQ(r[1].text, "http://[[IP]]:[[PORT]]/m/FS-9_H5.jpg");
    EXPECT_EQ(r[1].transporter, "jpeg");
    // Both sides are halved, 320 to 160 and 180 to 90, so the picture keeps its shape.
    EXPECT_EQ(r[1].resolution, "160x90");
    EXPECT_NE(r[1].protocol_info.find("DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=1"), std::string::npos)
        << r[1].protocol_info;
    // The scaled resource names the full cached picture too, because the jpeg transporter makes
    // the small one from it. Both carry the same stamp, so a new picture makes both out of date
    // together.
    for (const resource &x : r) {
        EXPECT_EQ(x.file, cached);
        EXPECT_EQ(x.timestamp, std::to_string(st.st_mtime));
        pav_protocol_info info;
        pav_protocol_info_init(&info);
        EXPECT_TRUE(pav_protocol_info_parse(&info, x.protocol_info.c_str())) << x.protocol_info;
        pav_protocol_info_free(&info);
    }
    // The stamps just written match the file, so the check settles. An answer of 1 here would mean
    // an update on every later check.
    EXPECT_EQ(check_update(1), 0);
    // Populating again replaces the two with the same two.
    ASSERT_TRUE(populate());
    const auto again = own();
    // Equal names also show that the old pair was gone before the new positions were taken. Had it
    // stayed, the new resources would be the sixth and seventh children.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[0].text, r[0].text);
    EXPECT_EQ(again[1].text, r[1].text);
}

TEST_F(CacheFilePopulator, ReplacedOrEmptiedPictureNeedsAnUpdate) {
    const std::string cached = cache_picture("thumb_320x180.jpg");
    ASSERT_TRUE(populate());
    ASSERT_EQ(own().size(), 2u);
    struct stat st;
    ASSERT_EQ(stat(cached.c_str(), &st), 0);
    // The stamp counts whole seconds, so rewriting the file within the same second could go
    // unnoticed. Moving the time by 10 seconds makes the change certain while the picture's bytes
    // stay the same.
    struct utimbuf times = {st.st_atime, st.st_mtime + 10};
    ASSERT_EQ(utime(cached.c_str(), &times), 0);
    EXPECT_EQ(check_update(1), 1);
    ASSERT_TRUE(populate());
    ASSERT_EQ(own().size(), 2u);
    EXPECT_EQ(own()[0].timestamp, std::to_string(st.st_mtime + 10));
    EXPECT_EQ(check_update(1), 0);
    // The thumbnailer's failed run leaves an empty picture.
    ASSERT_FALSE(cache_picture(nullptr).empty());
    // The item still carries two resources for a picture that is now empty, so an update is due to
    // remove them. Once populate has done so, an empty picture and an item without resources agree
    // and the answer is 0.
    EXPECT_EQ(check_update(1), 1);
    ASSERT_TRUE(populate());
    EXPECT_TRUE(own().empty());
    EXPECT_EQ(check_update(1), 0);
}

TEST_F(CacheFilePopulator, InternalThumbnailBlocksIt) {
    // A usable picture is cached first, so the internal resource is the only thing left that can
    // stop the populator.
    ASSERT_FALSE(cache_picture("thumb_320x180.jpg").empty());
    item(
        "<res protocolInfo=\"internal:127.0.0.1:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=0\">"
        "file:///media/clip.jpg</res>");
    EXPECT_FALSE(p_->is_target(p_, source_, "video/mp4", doc_));
    EXPECT_EQ(check_update(1), 0);
    // Being blocked is not a failure: populate returns true and leaves the item without resources
    // of its own.
    ASSERT_TRUE(populate());
    EXPECT_TRUE(own().empty());
}

// The check of a stored object answers as the document check does, for items with and
// without the populator's resources, with a picture cached, replaced, emptied or missing, an
// internal thumbnail, resources whose file or stamp is empty or missing (both read as none), and
// sources that are not targets.
TEST_F(CacheFilePopulator, StoredObjectCheckAgreesWithTheDocumentCheck) {
    pmedia_source *memory = pmedia_memory_source_create();
    ASSERT_NE(memory, nullptr);
    pmedia_source *folder = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(folder, cache_.dir().path().c_str()));
    // All the pairs must give equal answers from both checks, but only the first, the video file
    // with its type, is also held against the expected value of each step.
    const struct {
        pmedia_source *source;
        const char *mime;
    } sources[] = {{source_, "video/mp4"},
                   {source_, nullptr},
                   {folder, "video/mp4"},
                   {memory, "video/mp4"},
                   {nullptr, "video/mp4"}};
    // The tag is left open on purpose: each step adds the file and timestamp attributes it wants
    // and then closes it.
    const std::string own_res =
        "<res protocolInfo=\"http-get:*:image/jpeg:*\" "
        "pemra:populator=\"pmsd_thumbnailer_cache_file\"";
    const std::string internal =
        "<res protocolInfo=\"internal:127.0.0.1:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=0\">"
        "file:///media/clip.jpg</res>";
    // Each step: what is cached (a fixture, "" for an empty picture, NULL for no change) and
    // the item's extra body ("populate" for what populate writes with that picture).
    const struct {
        // The picture stays cached from one step to the next, so the order of the steps matters.
        // The first two run with nothing cached, the third stores a picture that lasts until the
        // "" step empties it, and the last runs on that empty picture.
        const char *picture;
        std::string body;
        int32_t expected;  // on the video file with its type
    } steps[] = {
        {nullptr, "", pmetadata_check_update_none},
        {nullptr, "populate", pmetadata_check_update_none},
        {"thumb_320x180.jpg", "", pmetadata_check_update_update},
        {nullptr, "populate", pmetadata_check_update_none},
        {nullptr, internal, pmetadata_check_update_none},
        {nullptr, internal + own_res + " pemra:file=\"x\" pemra:timestamp=\"1\">u</res>",
         pmetadata_check_update_update},
        {nullptr, own_res + " pemra:file=\"\" pemra:timestamp=\"1\">u</res>",
         pmetadata_check_update_none},
        {nullptr, own_res + " pemra:file=\"x\" pemra:timestamp=\"\">u</res>",
         pmetadata_check_update_none},
        {nullptr, own_res + " pemra:file=\"x\">u</res>", pmetadata_check_update_none},
        {nullptr, own_res + ">u</res>", pmetadata_check_update_none},
        {"", "", pmetadata_check_update_none},
        {nullptr, own_res + " pemra:file=\"x\" pemra:timestamp=\"1\">u</res>",
         pmetadata_check_update_update},
    };
    for (const auto &step : steps) {
        if (step.picture != nullptr) {
            ASSERT_FALSE(cache_picture(*step.picture != '\0' ? step.picture : nullptr).empty());
        }
        // The word "populate" is a marker and not XML, so it must not reach the document. Such a
        // step starts from the plain item and lets populate write the resources.
        item(step.body == "populate" ? "" : step.body);
        if (step.body == "populate") {
            ASSERT_TRUE(populate());
        }
        for (const auto &s : sources) {
            // The value -1 marks an answer that was not reached. Two of them would compare equal,
            // but both_checks has then already failed the test through its own assertion.
            int32_t stored = -1, document = -1;
            both_checks(s.source, s.mime, &stored, &document);
            EXPECT_EQ(stored, document) << step.body << (s.mime != nullptr ? s.mime : "(no type)");
            if (s.source == source_ && s.mime != nullptr) {
                EXPECT_EQ(stored, step.expected) << step.body;
            }
        }
    }
    // A picture replaced after the item took it.
    ASSERT_FALSE(cache_picture("thumb_320x180.jpg").empty());
    // Drops the body of the last step, so that the resources come only from the picture stored
    // above.
    item("");
    ASSERT_TRUE(populate());
    // at() throws when populate added nothing, instead of reading past the end. The path is taken
    // from the resource itself, which is the file the check will look at.
    const std::string cached = own().at(0).file;
    struct stat st;
    ASSERT_EQ(stat(cached.c_str(), &st), 0);
    struct utimbuf times = {st.st_atime, st.st_mtime + 10};
    ASSERT_EQ(utime(cached.c_str(), &times), 0);
    int32_t stored = -1, document = -1;
    both_checks(source_, "video/mp4", &stored, &document);
    EXPECT_EQ(stored, pmetadata_check_update_update);
    EXPECT_EQ(document, pmetadata_check_update_update);
    folder->free(folder);
    memory->free(memory);
}

TEST_F(CacheFilePopulator, WithoutDecodersOnlyTheFileResource) {
    ASSERT_FALSE(cache_picture("thumb_320x180.jpg").empty());
    // A second populator that gets the cacher but no decoder selector; the one made in SetUp has
    // both.
    pmetadata_populator *bare = pmsd_thumbnailer_cache_file_populator_create();
    ASSERT_NE(bare, nullptr);
    bare->set_resource_url_base(bare, &base_);
    pmsd_cacher *cacher = cache_.get();
    ASSERT_TRUE(bare->set_parameter(
        bare, pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(), &cacher));
    const void *stored = nullptr;
    ASSERT_TRUE(bare->get_parameter(
        bare, pmsd_thumbnailer_cache_file_populator_parameter_name_cacher(), &stored));
    // get_parameter hands back the address of the held pointer, the mirror of how set_parameter
    // takes it, hence the cast to a pointer to a pointer.
    EXPECT_EQ(*static_cast<pmsd_cacher *const *>(stored), cacher);
    EXPECT_FALSE(bare->get_parameter(
        bare, pmsd_jpeg_populator_parameter_name_image_decoder_selector(), &stored));
    EXPECT_FALSE(bare->set_parameter(bare, "unknown", &cacher));
    // Works on the fixture's document, so own() can still read the result after this populator is
    // destroyed.
    EXPECT_TRUE(bare->populate(bare, &metadata_, doc_));
    bare->destroy(bare);
    const auto r = own();
    // Only the scaled JPEG_TN resource needs a decoder. Without one it is left out, and populate
    // still succeeds with the file resource.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].transporter, "file");
    EXPECT_STREQ(pmsd_thumbnailer_cache_file_populator_get_id(),
                 "b4b6cf39-4540-47bd-84eb-25c2f9a8de3a");
}

}  // namespace
