// The DTCP base and transporter populators on stand-in containers: the fixed lists and the
// list form of the transporter's rewrite; broadcast properties and the res from stream
// information; copy-control codes through both populators; the stored DIDL-Lite block (none,
// two objects, the merge and its bitrate rule); the profile combination; the AKE port and
// the removal of internal resources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "media/mpeg/pmedia_mpeg.h"
#include "metadata/tests/populate_test_support.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "platform/drm/pdrm_media.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter_populator.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

namespace {

using populate_test::element;
using populate_test::res_attr;
using populate_test::res_count;

// The MIME type the container files are given. kFormat and kAke are the first three protocolInfo
// fields with their closing colon, so a test appends the fourth field to them directly.
const char kMime[] = "application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"";
const char kFormat[] = "*:*:application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\":";
// The prefix expected after the transporter has rewritten the res of a real container. Its port
// must stay equal to the one SetUp gives the transporter, or the protocolInfo checks built on it
// fail.
const char kAke[] =
    "*:*:application/x-dtcp1;DTCP1HOST=[[IP2]];DTCP1PORT=5000;CONTENTFORMAT=\"video/"
    "vnd.dlna.mpeg-tts\":";

// Takes a snapshot of the list as plain strings, so that lists compare by value, failures print
// readably, and a copy made before a call can be held against the list after it.
std::vector<std::string> strings(const pu_str_array *list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&list->list); ++i) {
        out.push_back(pu_str_array_get_pos(list, i));
    }
    return out;
}

// A usable container of content_length bytes (sparse) with an optional DIDL-Lite block.
void write_container(const std::string &path, uint64_t content_length, uint32_t cci,
                     uint8_t movable, const char *didl) {
    pdrm_cipher_file_header header = {};
    header.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    header.cci = cci;
    header.movable = movable;
    header.content_length = content_length;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&header, bytes);
    // Truncating first lets a test write the same path again and again, as the copy-control loop
    // does, without bytes of the previous container remaining.
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
    // Extends the file to header plus content without writing data, so the merge test can have a
    // container of 1800000000 bytes without filling the disk.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(PDRM_CIPHER_FILE_HEADER_SIZE + content_length)), 0);
    // The descriptor is closed before the parameters are written, because that call opens the
    // container again by its path.
    close(fd);
    if (didl == nullptr) return;
    pu_param params;
    pu_str_array_init(&params);
    ASSERT_TRUE(pu_param_set(&params, dmspu_cipher_file_param_name_didl_lite(), didl));
    ASSERT_TRUE(dmspu_cipher_file_write_params(path.c_str(), &params,
                                               cipher_file_context_global_get_instance()));
    pu_str_array_free(&params);
}

// Puts the objects under a root that declares the common prefixes and x, a foreign namespace. The
// pemra prefix is not declared here, so objects that use it must bind it themselves.
std::string didl_of(const std::string &objects) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:x=\"urn:example:other-recorder\">" +
           objects + "</DIDL-Lite>";
}

// Adapts the typed release function to the void pointer signature that
// pmedia_format_metadata_create takes.
void free_mpeg(void *i) {
    pmedia_mpeg_info_free(static_cast<pmedia_mpeg_info *>(i));
}

void free_plain(void *i) {
    pu_alloc_free(i);
}

// Holds one populator of each kind and a scratch path for the container. Documents and metadata
// made through the helpers are kept in vectors and released in TearDown, so tests must not free
// them. The file at path_ does not exist until a test calls write_container.
class DtcpPopulators : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = dtcp_base_populator_create();
        transporter_ = dtcp_transporter_populator_create();
        ASSERT_NE(base_, nullptr);
        ASSERT_NE(transporter_, nullptr);
        dtcp_transporter_populator_set_ake_port(transporter_, 5000);
        path_ = dir_.file("recording.tts");
    }
    void TearDown() override {
        for (xmlDoc *d : docs_) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata_) m->free(m);
        base_->destroy(base_);
        transporter_->destroy(transporter_);
    }
    // Metadata over the container: MPEG metadata holding info, or the stand-in's own.
    pmedia_metadata *metadata(pmedia_mpeg_info *info) {
        pmedia_format_metadata *m =
            info != nullptr
                ? pmedia_format_metadata_create(pmedia_mpeg_metadata_get_type_id(), free_mpeg)
                : pmedia_format_metadata_create(pdrm_media_metadata_get_type_id(), free_plain);
        EXPECT_NE(m, nullptr);
        pmedia_format_metadata_set_info(m, info != nullptr
                                               ? static_cast<void *>(info)
                                               : pu_alloc_zero(sizeof(pdrm_media_recording_info)));
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path_.c_str()));
        EXPECT_TRUE(m->base.set_source(&m->base, source));
        // This releases the helper's own handle, since the source has already been given to the
        // metadata. The path is reached through the metadata from here on.
        source->free(source);
        EXPECT_TRUE(m->base.set_mime_type(&m->base, kMime));
        metadata_.push_back(&m->base);
        return &m->base;
    }
    // Makes the item the populators fill in. The fixture keeps the document, so the returned
    // pointer stays valid until TearDown.
    xmlDoc *skeleton() {
        xmlDoc *d = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, kMime);
        EXPECT_NE(d, nullptr);
        docs_.push_back(d);
        return d;
    }
    // Both populators in the manager's order; false at the first that fails.
    bool run(xmlDoc *doc, pmedia_mpeg_info *info = nullptr, bool transporter = true) {
        pmedia_metadata *m = metadata(info);
        if (!base_->populate(base_, m, doc)) return false;
        return !transporter || transporter_->populate(transporter_, m, doc);
    }

    pu_testing::scratch_dir dir_;
    std::string path_;
    pmetadata_populator *base_ = nullptr;
    pmetadata_populator *transporter_ = nullptr;
    std::vector<xmlDoc *> docs_;
    std::vector<pmedia_metadata *> metadata_;
};

// Each optional value has a presence bit beside it, and a test must set both. With a null profile
// the bit stays clear. Profiles are given without the DTCP_ prefix, which the base populator adds:
// AVC_TS_JP_AAC_T comes out as DTCP_AVC_TS_JP_AAC_T.
pmedia_mpeg_info *stream_info(const char *profile) {
    pmedia_mpeg_info *i = pmedia_mpeg_info_create();
    i->container = PMEDIA_MPEG_CONTAINER_TTS;
    i->ts_info = pmedia_mpeg_ts_info_create();
    if (profile != nullptr) {
        pmedia_mpeg_bit_set(&i->ts_info->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE);
        pu_uchar_array_cats0(&i->ts_info->dlna_profile, profile);
    }
    return i;
}

TEST_F(DtcpPopulators, FixedListsAndTheListFormOfTheRewrite) {
    pu_str_array list;
    pu_str_array_init(&list);
    // The entries asked for under video/mpeg still carry the DTCP MIME type: the six profiles in
    // this order, then one entry without a profile.
    ASSERT_TRUE(base_->get_protocol_info_list(base_, "video/mpeg", &list));
    const std::vector<std::string> profiles = {
        "DTCP_MPEG_TS_JP_T",           "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T",
        "DTCP_AVC_TS_JP_AAC_T",        "DTCP_AVC_TS_MP_SD_HEAAC_L2_T",
        "DTCP_AVC_TS_MP_HD_AAC_LTP_T", "DTCP_AVC_TS_MP_SD_AAC_LTP_T"};
    std::vector<std::string> expected;
    for (const std::string &p : profiles) {
        expected.push_back(std::string(kFormat) + "DLNA.ORG_PN=" + p + ";DLNA.ORG_CI=0");
    }
    expected.push_back(std::string(kFormat) + "DLNA.ORG_CI=0");
    EXPECT_EQ(strings(&list), expected);

    // The list is rewritten in place. DLNA.ORG_OP goes in before DLNA.ORG_CI and the flags after
    // it, in entries with and without a profile. No host or port is inserted although the port is
    // set, so the prefix is still kFormat.
    ASSERT_TRUE(transporter_->get_protocol_info_list(transporter_, kMime, &list));
    const std::vector<std::string> rewritten = strings(&list);
    ASSERT_EQ(rewritten.size(), 7u);
    EXPECT_EQ(rewritten[0], std::string(kFormat) +
                                "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_OP=10;DLNA.ORG_CI=0;"
                                "DLNA.ORG_FLAGS=01713000000000000000000000000000");
    EXPECT_EQ(rewritten[6], std::string(kFormat) +
                                "DLNA.ORG_OP=10;DLNA.ORG_CI=0;"
                                "DLNA.ORG_FLAGS=01713000000000000000000000000000");
    // One entry that does not parse leaves the whole list as it was.
    ASSERT_TRUE(pu_str_array_cato(&list, "no-fields"));
    // The list now has seven good entries followed by the bad one. Comparing with this copy shows
    // that the good ones were not rewritten before the failure was found.
    const std::vector<std::string> before = strings(&list);
    EXPECT_FALSE(transporter_->get_protocol_info_list(transporter_, kMime, &list));
    EXPECT_EQ(strings(&list), before);
    pu_str_array_free(&list);

    pu_str_array_init(&list);
    // The upload list holds bare profile names rather than protocolInfo strings, and a null MIME
    // type is accepted for it.
    ASSERT_TRUE(base_->get_upload_profile_list(base_, nullptr, &list));
    EXPECT_EQ(strings(&list), profiles);
    EXPECT_FALSE(transporter_->get_upload_profile_list(transporter_, kMime, &list));
    EXPECT_FALSE(transporter_->is_upload_mime_type_supported(transporter_, kMime));
    EXPECT_TRUE(base_->is_upload_mime_type_supported(base_, kMime));
    // The base populator accepts the DTCP type for upload yet does not claim video/mpeg, even
    // though it answered the list request made with that type above.
    EXPECT_FALSE(base_->is_mime_type_supported(base_, "video/mpeg"));
    pu_str_array_free(&list);

    EXPECT_STREQ(base_->id, "6a878c7a-2c63-4739-a62d-22ab9b950694");
    EXPECT_STREQ(transporter_->id, "43de178a-7f49-4401-ae55-d046758b3839");
    EXPECT_FALSE(base_->set_parameter(base_, "x", "1"));
    EXPECT_TRUE(base_->is_external_resource_enabled(base_));
    EXPECT_FALSE(transporter_->is_internal_resource_enabled(transporter_));
    EXPECT_EQ(base_->check_update(base_, nullptr, kMime, nullptr, 0),
              pmetadata_check_update_update);
    EXPECT_EQ(transporter_->check_update(transporter_, nullptr, kMime, nullptr, 1),
              pmetadata_check_update_none);
}

TEST_F(DtcpPopulators, TargetsAreExistingContainerFiles) {
    write_container(path_, 188, PDRM_CCI_COPY_FREE, 0, nullptr);
    pmedia_source *file = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(file, path_.c_str()));
    pmedia_source *missing = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(missing, dir_.file("gone").c_str()));
    // Both populators apply the same test. After the accepted case, each probe changes one thing:
    // no MIME type, a foreign MIME type, then a path with no file behind it.
    for (pmetadata_populator *p : {base_, transporter_}) {
        EXPECT_TRUE(p->is_target(p, file, kMime, nullptr));
        EXPECT_FALSE(p->is_target(p, file, nullptr, nullptr));
        EXPECT_FALSE(p->is_target(p, file, "video/mpeg", nullptr));
        EXPECT_FALSE(p->is_target(p, missing, kMime, nullptr));
    }
    file->free(file);
    missing->free(missing);
}

TEST_F(DtcpPopulators, CopyControlCodesThroughBothPopulators) {
    // The code and the movable flag together choose the fifth digit of the flags: 2 for the first
    // two codes, 1 for no more copies when movable, 0 for the rest. The third and fourth rows
    // differ in the movable flag alone. A copy count of 1 is expected for no more copies and is
    // absent for the other codes.
    struct {
        uint32_t cci;
        uint8_t flag;
        const char *flags;
        const char *copy_count;
    } cases[] = {
        {PDRM_CCI_COPY_ONE_GENERATION, 0, "01712000000000000000000000000000", "(none)"},
        {PDRM_CCI_COPY_FREE, 0, "01712000000000000000000000000000", "(none)"},
        {PDRM_CCI_NO_MORE_COPIES, 1, "01711000000000000000000000000000", "1"},
        {PDRM_CCI_NO_MORE_COPIES, 0, "01710000000000000000000000000000", "1"},
        {PDRM_CCI_COPY_NEVER, 0, "01710000000000000000000000000000", "(none)"},
    };
    for (const auto &c : cases) {
        write_container(path_, 1880, c.cci, c.flag, nullptr);
        // Each row gets a new document and new stream information, because a populated item
        // already has its res and the information was handed over to the previous run.
        xmlDoc *doc = skeleton();
        ASSERT_TRUE(run(doc, stream_info("AVC_TS_JP_AAC_T"))) << c.cci;
        EXPECT_EQ(res_attr(doc, "protocolInfo"),
                  std::string(kAke) +
                      "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;DLNA.ORG_OP=10;"
                      "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=" +
                      c.flags)
            << c.cci;
        EXPECT_EQ(element(doc, "pemra:copyCount"), c.copy_count) << c.cci;
        EXPECT_EQ(res_attr(doc, "pemra:transporter"), "dtcp");
        // The content length of the container is published as the cleartext size, here 1880. The
        // plain size attribute is left out.
        EXPECT_EQ(res_attr(doc, "dlna:cleartextSize"), "1880");
        EXPECT_EQ(res_attr(doc, "size"), "(none)");
    }
}

TEST_F(DtcpPopulators, BroadcastPropertiesAndResFromTheStream) {
    write_container(path_, 1880, PDRM_CCI_COPY_ONE_GENERATION, 0, nullptr);
    pmedia_mpeg_info *info = stream_info(nullptr);
    pmedia_mpeg_ts_info *ts = info->ts_info;
    // The values assigned below are paired with these bits. The channel name has no bit here,
    // which is why the item is expected to carry the name Unknown beside channel number 21.
    for (uint32_t bit :
         {PMEDIA_MPEG_BIT_TITLE, PMEDIA_MPEG_BIT_GENRES, PMEDIA_MPEG_BIT_CHANNEL_NUMBER,
          PMEDIA_MPEG_BIT_LONG_DESCRIPTION, PMEDIA_MPEG_BIT_BITRATE, PMEDIA_MPEG_BIT_DURATION,
          PMEDIA_MPEG_BIT_RESOLUTION, PMEDIA_MPEG_BIT_INTERLACED, PMEDIA_MPEG_BIT_FRAME_RATE,
          PMEDIA_MPEG_BIT_STREAM_TYPES, PMEDIA_MPEG_BIT_AUDIO_COMPONENTS}) {
        pmedia_mpeg_bit_set(&ts->presence, bit);
    }
    strcpy(ts->title, "Evening news");
    ASSERT_TRUE(pu_str_array_cato(&ts->genres, "News"));
    ASSERT_TRUE(pu_str_array_cato(&ts->genres, "Weather"));
    ASSERT_TRUE(pu_str_array_cato(&ts->long_description, ""));
    ASSERT_TRUE(pu_str_array_cato(&ts->long_description, "Part two"));
    ts->channel_number = 21;
    // The stream gives bits per second and the res attribute bytes per second, so 16000000 / 8 is
    // expected as 2000000.
    ts->bitrate = 16000000;
    // 90000 ms is 90 seconds, written as 0:01:30.
    ts->duration_ms = 90000;
    ts->width = 1440;
    ts->height = 1080;
    ts->interlaced = 1;
    ts->frame_rate = 29970;
    ts->audio_stream_type = 15;
    // Three audio components with a repeated type give two elements: 1, which is the main
    // component, and then 3 once. Ordering by type value would give the same result, so this data
    // does not tell the two rules apart.
    for (uint8_t type : {0x03, 0x01, 0x03}) {
        pmedia_mpeg_component c{};
        pu_uchar_array_init(&c.text);
        c.kind = PMEDIA_MPEG_COMPONENT_AUDIO;
        c.component_type = type;
        c.main_component_flag = type == 0x01;
        ASSERT_TRUE(pu_array_catn(&ts->components, &c, 1));
    }
    xmlDoc *doc = skeleton();
    // With the transporter left out and no profile in the stream information, the protocolInfo is
    // just the kFormat prefix and DLNA.ORG_CI=0.
    ASSERT_TRUE(run(doc, info, false)) << populate_test::dump(doc);
    EXPECT_EQ(element(doc, "dc:title"), "Evening news");
    EXPECT_EQ(element(doc, "upnp:genre", 1), "Weather");
    EXPECT_EQ(element(doc, "upnp:channelName"), "Unknown");
    EXPECT_EQ(element(doc, "upnp:channelNr"), "21");
    EXPECT_EQ(element(doc, "arib:longDescription"), "Part two");
    EXPECT_EQ(element(doc, "arib:longDescription", 1), "(none)");
    EXPECT_EQ(element(doc, "arib:audioComponentType"), "1");
    EXPECT_EQ(element(doc, "arib:audioComponentType", 1), "3");
    EXPECT_EQ(element(doc, "arib:audioComponentType", 2), "(none)");
    EXPECT_EQ(res_attr(doc, "protocolInfo"), std::string(kFormat) + "DLNA.ORG_CI=0");
    EXPECT_EQ(res_attr(doc, "bitrate"), "2000000");
    EXPECT_EQ(res_attr(doc, "duration"), "0:01:30");
    EXPECT_EQ(res_attr(doc, "resolution"), "1440x1080");
    EXPECT_EQ(res_attr(doc, "pemra:frameRate"), "29970");
    // The scan method is written twice, once in each of two namespaces, and both must agree with
    // the interlaced field.
    EXPECT_EQ(res_attr(doc, "pemra:scanMethod"), "interlace");
    EXPECT_EQ(res_attr(doc, "dlpa:scanMethod"), "interlace");
    EXPECT_EQ(res_attr(doc, "pemra:audioStreamType"), "15");
}

TEST_F(DtcpPopulators, StoredBlockAbsentEmptyOrOfTwoObjects) {
    {
        // Each capture lives in its own block, so a message logged in one case cannot satisfy a
        // check in another.
        pu_testing::log_capture log;
        write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, nullptr);
        xmlDoc *doc = skeleton();
        pmedia_mpeg_info *info = stream_info("MPEG_TS_SD_JP_MPEG1_L2_T");
        pmedia_mpeg_bit_set(&info->ts_info->presence, PMEDIA_MPEG_BIT_TITLE);
        strcpy(info->ts_info->title, "From the stream");
        ASSERT_TRUE(run(doc, info, false));
        EXPECT_EQ(element(doc, "dc:title"), "From the stream");
        EXPECT_EQ(populate_test::pn_of(res_attr(doc, "protocolInfo")),
                  "DTCP_MPEG_TS_SD_JP_MPEG1_L2_T");
    }
    {
        // A block that is not a parameter list cannot be read: the stream's values stay.
        pu_testing::log_capture log;
        write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, nullptr);
        ASSERT_TRUE(cipher_file_write_didl(path_.c_str(), "CIPHER-FILE-VERSION,2.0,odd",
                                           cipher_file_context_global_get_instance()));
        // An unreadable block is reported as a warning and population still succeeds, unlike the
        // cases below where the block is read but its XML cannot be merged.
        ASSERT_TRUE(run(skeleton(), nullptr, false));
        EXPECT_TRUE(log.contains("W: dtcp_base_populator: Cannot to read didl.")) << log.all();
    }
    write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, "");
    ASSERT_TRUE(run(skeleton(), nullptr, false));

    pu_testing::log_capture log;
    // A stored block must describe one object. With two items the populator does not pick the
    // first but fails the whole population.
    write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0,
                    didl_of("<item id=\"1\"><dc:title>a</dc:title></item>"
                            "<item id=\"2\"><dc:title>b</dc:title></item>")
                        .c_str());
    EXPECT_FALSE(run(skeleton(), nullptr, false));
    EXPECT_TRUE(log.contains("E: dtcp_base_populator: Failed to merge didl xml.")) << log.all();
    // XML that does not parse fails the population as well.
    write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, "<not-closed>");
    EXPECT_FALSE(run(skeleton(), nullptr, false));
}

TEST_F(DtcpPopulators, StoredObjectIsMergedIntoTheItem) {
    // Each part of this object meets a different merge rule. The title and genre replace those of
    // the item, while the class does not. The zero channel number gives way to the stream's. The
    // foreign x element is kept, but pemra attributes are stripped from it at both depths. The
    // pemra element is dropped even though its prefix is bound to another URI here.
    const std::string stored = didl_of(
        "<item id=\"9\" parentID=\"0\" restricted=\"1\">"
        "<dc:title>Stored title</dc:title>"
        "<upnp:class>object.item.audioItem</upnp:class>"
        "<upnp:genre>Drama</upnp:genre>"
        "<upnp:channelNr>0</upnp:channelNr>"
        "<upnp:channelName>Unknown</upnp:channelName>"
        "<x:chapter note=\"kept\" pemra:gone=\"1\" "
        "xmlns:pemra=\"urn:schemas-pemra-net:pemra\">3<x:mark pemra:deep=\"1\"/></x:chapter>"
        "<pemra:file xmlns:pemra=\"urn:other\">/elsewhere</pemra:file>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;"
        "ARIB.OR.JP_PN=JP1\" bitrate=\"0\" duration=\"0:30:00\" size=\"77\" "
        "resolution=\"1920x1080\" importUri=\"http://x/\">ignored</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:*\" bitrate=\"5\"/>"
        "</item>");
    // The stored bitrate of 0 is replaced by one worked out from length and duration: 0:30:00 is
    // 1800 seconds, and 1800000000 / 1800 gives 1000000 bytes per second.
    write_container(path_, 1800000000ull, PDRM_CCI_COPY_ONE_GENERATION, 0, stored.c_str());
    pmedia_mpeg_info *info = stream_info(nullptr);
    pmedia_mpeg_ts_info *ts = info->ts_info;
    for (uint32_t bit : {PMEDIA_MPEG_BIT_GENRES, PMEDIA_MPEG_BIT_CHANNEL_NUMBER}) {
        pmedia_mpeg_bit_set(&ts->presence, bit);
    }
    ASSERT_TRUE(pu_str_array_cato(&ts->genres, "News"));
    ASSERT_TRUE(pu_str_array_cato(&ts->genres, "Sports"));
    ts->channel_number = 21;
    xmlDoc *doc = skeleton();
    ASSERT_TRUE(run(doc, info)) << populate_test::dump(doc);
    EXPECT_EQ(element(doc, "dc:title"), "Stored title");
    EXPECT_EQ(element(doc, "dc:title", 1), "(none)");
    EXPECT_NE(element(doc, "upnp:class"), "object.item.audioItem");
    EXPECT_EQ(element(doc, "upnp:genre"), "Drama");
    // The stored genre replaces the stream's whole list: neither News nor Sports is left behind
    // it.
    EXPECT_EQ(element(doc, "upnp:genre", 1), "(none)");
    EXPECT_EQ(element(doc, "upnp:channelNr"), "21");
    const std::string text = populate_test::dump(doc);
    EXPECT_NE(text.find("note=\"kept\""), std::string::npos) << text;
    EXPECT_NE(text.find(">3<"), std::string::npos) << text;
    EXPECT_EQ(text.find("gone="), std::string::npos) << text;
    EXPECT_EQ(text.find("deep="), std::string::npos) << text;
    EXPECT_EQ(text.find("/elsewhere"), std::string::npos) << text;
    // The second stored res adds no further res, and its bitrate of 5 is not used. From the first,
    // the duration and resolution are taken over, but not its size or import address.
    EXPECT_EQ(res_count(doc), 1u);
    EXPECT_EQ(res_attr(doc, "bitrate"), "1000000");
    EXPECT_EQ(res_attr(doc, "duration"), "0:30:00");
    EXPECT_EQ(res_attr(doc, "resolution"), "1920x1080");
    EXPECT_EQ(res_attr(doc, "size"), "(none)");
    EXPECT_EQ(res_attr(doc, "importUri"), "(none)");
    EXPECT_EQ(res_attr(doc, "dlna:cleartextSize"), "1800000000");
    // The stored profile reaches the item through the base populator and then gets the
    // transporter's fields. The ARIB parameter stays after the flags, at the end.
    EXPECT_EQ(res_attr(doc, "protocolInfo"),
              std::string(kAke) +
                  "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;DLNA.ORG_OP=10;"
                  "DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01712000000000000000000000000000;"
                  "ARIB.OR.JP_PN=JP1");
}

// Covers how the fourth field of the item and the stored one are joined. A profile already in the
// item wins. Otherwise a stored DTCP profile is inserted before DLNA.ORG_CI. DTCP_MPEG_TS_JP_T is
// filled in for video type 2 when the stored field offers nothing the function recognises; the
// same stored field with type 27 leaves the item without a profile.
TEST(DtcpProtocolInfoCombination, ProfileRules) {
    const std::string item_no_pn = std::string(kFormat) + "DLNA.ORG_CI=0";
    const std::string item_pn = std::string(kFormat) + "DLNA.ORG_PN=DTCP_X;DLNA.ORG_CI=0";
    const std::string s = "http-get:*:video/mpeg:";
    struct {
        std::string item, stored;
        uint8_t video_type;
        std::string expected;
    } cases[] = {
        {item_pn, s + "ARIB.OR.JP_PN=J;DLPA.JP_PN=D", 2, item_pn + ";ARIB.OR.JP_PN=J"},
        {item_no_pn, s + "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T", 27,
         std::string(kFormat) + "DLNA.ORG_PN=DTCP_AVC_TS_JP_AAC_T;DLNA.ORG_CI=0"},
        {item_no_pn, s + "DTV_MVP_PN=DTCP_AVC_TS_DTV_SD_AAC_T;DLNA.ORG_PN=Y", 2, item_no_pn},
        {item_no_pn, s + "DTV_MVP_PN=OTHER", 2,
         std::string(kFormat) + "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0"},
        {item_no_pn, s + "SONY.COM_PN=DTCP_AVC_TS_SD_30_JP_AAC_T", 2, item_no_pn},
        {item_no_pn, s + "PEMRA.NET_PN=P;ARIB.OR.JP_PN=J;DLPA.JP_PN=D", 2,
         item_no_pn + ";ARIB.OR.JP_PN=J;DLPA.JP_PN=D;PEMRA.NET_PN=P"},
        {item_no_pn, s + "DLPA.JP_PN=D", 2, item_no_pn + ";DLPA.JP_PN=D"},
        {item_no_pn, s + "*", 27, item_no_pn},
        {item_no_pn, s + "*", 2,
         std::string(kFormat) + "DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;DLNA.ORG_CI=0"},
    };
    // One capture spans all rows, so the checks after the loop show that each message was logged
    // at least once, not which row logged it.
    pu_testing::log_capture log;
    for (const auto &c : cases) {
        EXPECT_EQ(dtcp_base_populator_combine_protocol_info(c.item, c.stored, c.video_type),
                  c.expected)
            << c.stored;
    }
    EXPECT_TRUE(
        log.contains("W: dtcp_base_populator: This content is not conformed the DLNA "
                     "profiles."));
    EXPECT_TRUE(
        log.contains("W: dtcp_base_populator: The pn-param is not specified. So "
                     "DTCP_MPEG_TS_JP_T is set."));
    EXPECT_TRUE(
        log.contains("D: dtcp_base_populator: PEMRA.NET_PN= is detected; pn-param isn't "
                     "registered to the contents."));
}

TEST(DtcpProtocolInfoRewrite, AkeAddressOpAndFlags) {
    const uint16_t port = 6000;
    const uint16_t zero = 0;
    // A null port means that no address is to be inserted, while a pointer to zero is an error.
    // The host and port go directly after the MIME type, ahead of its other parameters. Existing
    // OP and FLAGS values are replaced, 01 becoming 10, but DLNA.ORG_CI keeps its value and
    // unknown parameters stay at the end. The last row fails because it has three fields instead
    // of four.
    struct {
        std::string in;
        const uint16_t *port;
        bool ok;
        std::string out;
    } cases[] = {
        {"*:*:application/x-dtcp1;CONTENTFORMAT=\"v\":DLNA.ORG_PN=P;DLNA.ORG_OP=01;DLNA.ORG_CI=1;"
         "DLNA.ORG_FLAGS=1;X=y",
         &port, true,
         "*:*:application/x-dtcp1;DTCP1HOST=[[IP2]];DTCP1PORT=6000;CONTENTFORMAT=\"v\":"
         "DLNA.ORG_PN=P;DLNA.ORG_OP=10;DLNA.ORG_CI=1;"
         "DLNA.ORG_FLAGS=01713000000000000000000000000000;X=y"},
        {"http-get:*:application/x-dtcp1:*", &port, true,
         "http-get:*:application/x-dtcp1;DTCP1HOST=[[IP2]];DTCP1PORT=6000:DLNA.ORG_OP=10;"
         "DLNA.ORG_FLAGS=01713000000000000000000000000000;*"},
        {"a:b:c:DLNA.ORG_CI=0", nullptr, true,
         "a:b:c:DLNA.ORG_OP=10;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01713000000000000000000000000000"},
        {"a:b:c;d:DLNA.ORG_CI=0", &zero, false, ""},
        {"a:b:c", nullptr, false, ""},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(dtcp_transporter_populator_modify_protocol_info(c.in, nullptr, c.port, &out),
                  c.ok)
            << c.in;
        // The output is compared on success alone; the empty strings in the failing rows just fill
        // the column.
        if (c.ok) {
            EXPECT_EQ(out, c.out);
        }
    }
}

TEST_F(DtcpPopulators, TransporterNeedsAPortAndDropsInternalResources) {
    write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, nullptr);
    {
        pu_testing::log_capture log;
        dtcp_transporter_populator_set_ake_port(transporter_, 0);
        // The base populator succeeds here, so the failure comes from the transporter, which
        // cannot build an address from port 0. The port is restored below for the rest of the
        // test.
        EXPECT_FALSE(run(skeleton()));
        EXPECT_TRUE(
            log.contains("E: dtcp_transporter_populator: cannot make the DTCP protocolInfo of "));
        dtcp_transporter_populator_set_ake_port(transporter_, 5000);
    }
    xmlDoc *doc = skeleton();
    // The base populator runs alone so that two more res elements can be added before the
    // transporter sees the item.
    ASSERT_TRUE(run(doc, nullptr, false));
    xmlNode *item = populate_test::item_of(doc);
    xmlNode *internal = pav_xml_add_element(item, "res", "file:///x");
    ASSERT_TRUE(pav_xml_set_attribute(internal, "protocolInfo", "internal:*:video/mpeg:*"));
    xmlNode *other = pav_xml_add_element(item, "res", "http://x/");
    ASSERT_TRUE(pav_xml_set_attribute(other, "protocolInfo", "http-get:*:video/mpeg:*"));
    ASSERT_TRUE(transporter_->populate(transporter_, metadata(nullptr), doc));
    // Of three res elements, the internal one is removed. The base populator's stays first, and
    // the http-get one follows with its protocolInfo unchanged.
    EXPECT_EQ(res_count(doc), 2u);
    EXPECT_EQ(res_attr(doc, "protocolInfo", 1), "http-get:*:video/mpeg:*");

    pu_testing::log_capture log;
    // A res without protocolInfo cannot be classed as internal or not, so the transporter fails
    // instead of keeping or dropping it. The message shows that the removal step is what failed.
    pav_xml_add_element(item, "res", "no protocolInfo");
    EXPECT_FALSE(transporter_->populate(transporter_, metadata(nullptr), doc));
    EXPECT_TRUE(log.contains("E: dtcp_transporter_populator: cannot remove the internal res of "));
}

// A hook that counts its calls through the user pointer and then vetoes the result.
pu_bool refuse(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *user) {
    ++*static_cast<int *>(user);
    return false;
}

TEST_F(DtcpPopulators, PostPopulateHooksDecideTheResult) {
    write_container(path_, 188, PDRM_CCI_COPY_ONE_GENERATION, 0, nullptr);
    int calls = 0;
    // The populator refuses a hook name it does not offer, so this registration adds nothing and
    // the count stays at 0.
    EXPECT_FALSE(base_->add_hook(base_, "pre_populate", refuse, &calls));
    ASSERT_TRUE(transporter_->add_hook(transporter_, "post_populate", refuse, &calls));
    pu_testing::log_capture log;
    EXPECT_FALSE(run(skeleton()));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.contains("E: dtcp_transporter_populator: the hooks after populating "));
    // Removal names the same hook, function and user pointer as the registration did.
    ASSERT_TRUE(transporter_->remove_hook(transporter_, "post_populate", refuse, &calls));
    ASSERT_TRUE(base_->add_hook(base_, "post_populate", refuse, &calls));
    // The veto now falls in the base populator, and run stops before the transporter, so the count
    // rises by exactly one.
    EXPECT_FALSE(run(skeleton()));
    EXPECT_EQ(calls, 2);
}

}  // namespace
