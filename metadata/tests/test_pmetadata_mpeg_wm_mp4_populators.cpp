// The MPEG, WM and MP4 populators on information records: the program-stream profile rule,
// transport-stream profiles, programme texts and component types; WMA and WMV profiles,
// attributes, tracks and desc blocks, the internal-resource populator; the MP4 profile table
// on both sides of its bounds; the fixed lists against tables typed from the rules; hooks,
// parameters and the update check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "media/mpeg/pmedia_mpeg.h"
#include "media/mpeg/pmedia_mpeg_ts_source.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_wm.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_mp4_populator.h"
#include "metadata/pmetadata_mpeg_populator.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_wm_populator.h"
#include "metadata/tests/populate_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

// Returns a heap copy that the caller owns. The record builders store these copies in WM
// attributes and MP4 tags, which are released together with their record, so a string literal must
// not be put there directly. If the copy fails, the test is marked failed but goes on, and the
// result is whatever pu_str_clone left in out, null at the start.
char *clone(const char *text) {
    char *out = nullptr;
    EXPECT_TRUE(pu_str_clone(text, &out));
    return out;
}

using populate_test::element;
using populate_test::pn_of;
using populate_test::res_attr;

// Copies the list into std::string values, so a result can be compared with a typed vector in one
// step and stays valid after the pu_str_array has been freed. The list lambda further down relies
// on this: it calls strings first and frees the array afterwards.
std::vector<std::string> strings(const pu_str_array *list) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&list->list); ++i) {
        out.push_back(pu_str_array_get_pos(list, i));
    }
    return out;
}

// Shared fixture that owns what the helpers create. keep, skeleton and metadata each put their
// object in a vector, and TearDown releases it, so a test body must not free these objects itself.
// A test that swaps a part of a record by hand has to leave the record in a state that its free
// function can still handle.
class FormatPopulators : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.file("media.bin");
        // The length 12345 is what the later checks expect as the size attribute, and bitrates
        // worked out from size and duration depend on it as well. Changing it means changing those
        // expectations. A fatal failure here makes gtest skip the test body.
        ASSERT_TRUE(pu_testing::write_file(path_, std::string(12345, 'x')));
    }
    // Runs before the fixture's members are destroyed, so the scratch directory still exists while
    // sources are released. Freeing a metadata record also releases its info through the callback
    // passed to metadata, which is why tests don't call pmedia_mpeg_info_free and its siblings on
    // records they have handed over.
    void TearDown() override {
        for (xmlDoc *d : docs_) xmlFreeDoc(d);
        for (pmedia_metadata *m : metadata_) m->free(m);
        for (pmetadata_populator *p : populators_) p->destroy(p);
    }
    // Hands the populator to the fixture for destruction and returns the same pointer, so creation
    // and registration fit in one expression, even inside a table initialiser.
    pmetadata_populator *keep(pmetadata_populator *p) {
        EXPECT_NE(p, nullptr);
        populators_.push_back(p);
        return p;
    }
    // Builds a fresh DIDL item with fixed ids and the given MIME type. The document stays valid
    // until TearDown, so a test may hold several at once. Tests take a new one for each populate
    // call whose output they check, since a populator writes into the document it is given.
    xmlDoc *skeleton(const char *mime) {
        xmlDoc *d = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, mime);
        EXPECT_NE(d, nullptr);
        docs_.push_back(d);
        return d;
    }
    // A format metadata record over the scratch file holding info.
    pmedia_metadata *metadata(const char *type_id, void *info, pmedia_format_info_free info_free,
                              const char *mime) {
        // From here on the record owns info: info_free runs on it when the record is freed. A null
        // info with a null callback is used by tests that need a record of a foreign type.
        pmedia_format_metadata *m = pmedia_format_metadata_create(type_id, info_free);
        EXPECT_NE(m, nullptr);
        pmedia_format_metadata_set_info(m, info);
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path_.c_str()));
        EXPECT_TRUE(m->base.set_source(&m->base, source));
        // Drops the local handle once set_source has accepted it. Tests go on reading m->source
        // after this point, so the record holds its source independently of this variable.
        source->free(source);
        EXPECT_TRUE(m->base.set_mime_type(&m->base, mime));
        metadata_.push_back(&m->base);
        return &m->base;
    }

    pu_testing::scratch_dir dir_;
    // Path of the file behind the records' sources. Removing it during a test is how the
    // missing-file case is produced; SetUp writes it again for the next test.
    std::string path_;
    std::vector<xmlDoc *> docs_;
    std::vector<pmedia_metadata *> metadata_;
    std::vector<pmetadata_populator *> populators_;
};

// ---------------------------------------------------------------------------------------------
// MPEG

pmedia_mpeg_info *mpeg1_info() {
    // Baseline that meets the MPEG-1 rule in full, so that a table row can break one condition at
    // a time. The two rates agree: the mux rate counts units of 50 bytes per second, that is 400
    // bits per second, and 3528 * 400 = 1411200.
    pmedia_mpeg_info *i = pmedia_mpeg_info_create();
    i->container = PMEDIA_MPEG_CONTAINER_PS1;
    i->system_kind = 1;
    i->bitrate = 1411200;
    i->duration_ms = 2000;
    i->mux_rate = 3528;
    i->first_pack_offset = 2324;
    i->video_count = 1;
    // The values are stream id, width, height, aspect code, frame rate in thousandths and bitrate.
    // Frame rates are integers throughout, so 25000 is 25 fps and 29970 is 29.97 fps.
    i->video[0] = {0xE0, 352, 288, 2, 25000, 1152000};
    i->audio_count = 1;
    // After the stream id come kind, a value whose meaning depends on the kind, bitrate, sample
    // rate and channels. For kind 1, MPEG audio, the third value is the layer; for kind 3, LPCM,
    // it is the sample size in bits; the AC-3 record in ntsc_info leaves it 0.
    i->audio[0] = {0xC0, 1, 2, 224000, 44100, 2};
    return i;
}

// Baseline for the MPEG-2 program-stream rules. Its bitrate of 10080000 sits exactly on the
// accepted upper bound, so one bit per second more is enough to lose the profile. The PAL rows
// start from this record too and replace the whole video entry.
pmedia_mpeg_info *ntsc_info() {
    pmedia_mpeg_info *i = pmedia_mpeg_info_create();
    i->container = PMEDIA_MPEG_CONTAINER_PS2;
    i->system_kind = 2;
    i->bitrate = 10080000;
    i->duration_ms = 1500;
    i->video_count = 1;
    i->video[0] = {0xE0, 720, 480, 2, 29970, 8000000};
    i->audio_count = 1;
    i->audio[0] = {0x80, 2, 0, 448000, 48000, 2};
    return i;
}

// Gives the typed free function the void pointer signature that the metadata record needs for its
// info callback. A cast of the function pointer itself would be undefined behaviour when called.
void free_mpeg(void *i) {
    pmedia_mpeg_info_free(static_cast<pmedia_mpeg_info *>(i));
}

// Adds one MPEG populator per test and a run helper covering the usual path: wrap the info in a
// metadata record, make a skeleton, populate it and return the document for checking.
class MpegPopulator : public FormatPopulators {
protected:
    void SetUp() override {
        FormatPopulators::SetUp();
        p_ = keep(pmetadata_mpeg_populator_create());
    }
    // Takes ownership of info through metadata, so each call needs a record of its own. The result
    // of populate is compared with expect without stopping the test, and the document is dumped on
    // a mismatch. The MIME type goes to both the record and the skeleton, but the container in
    // info can still lead to another type in the output.
    xmlDoc *run(pmedia_mpeg_info *info, const char *mime = "video/mpeg", bool expect = true) {
        pmedia_metadata *m = metadata(pmedia_mpeg_metadata_get_type_id(), info, free_mpeg, mime);
        xmlDoc *doc = skeleton(mime);
        EXPECT_EQ(p_->populate(p_, m, doc), expect) << populate_test::dump(doc);
        return doc;
    }
    pmetadata_populator *p_ = nullptr;
};

// Each row starts from a record that qualifies and changes one condition, mostly to a value on or
// just past its bound. The expected value is the profile name in protocolInfo, with "-" where none
// may be written. Losing the profile does not make populate fail: the item is still written with
// its class and size.
TEST_F(MpegPopulator, ProgramStreamRuleFirstRowDecidesBoundsInclusive) {
    struct row {
        const char *name;
        // A factory rather than a finished record, because run passes the record on to the
        // fixture, which frees it. A shared record would be released more than once.
        std::function<pmedia_mpeg_info *()> make;
        const char *pn;
    };
    // Combines a baseline with an edit and returns a factory. Both are captured by value, since
    // the parameters are gone by the time the loop calls the closure. The edit runs on a fresh
    // record, so rows cannot influence each other.
    auto with = [](pmedia_mpeg_info *(*base)(), std::function<void(pmedia_mpeg_info *)> f) {
        return [base, f] {
            pmedia_mpeg_info *i = base();
            f(i);
            return i;
        };
    };
    // The rows pin three things. Bounds are inclusive: AC-3 passes at 64000 and fails at 63999.
    // The container's rule decides alone: an MPEG-1 stream with 192000 audio gets no name instead
    // of trying the MPEG-2 rules. Size and frame rate must match as a pair: 720x480 needs 29970
    // and 720x576 needs 25000, so mixing them gives "-". A missing audio stream is accepted, while
    // a missing video stream is tried for MPEG-1 alone.
    const std::vector<row> rows = {
        {"MPEG-1 VCD", mpeg1_info, "MPEG1"},
        {"MPEG-1 NTSC film",
         with(mpeg1_info, [](auto i) { i->video[0].height = 240, i->video[0].frame_rate = 23976; }),
         "MPEG1"},
        {"MPEG-1 192k audio, rows 2 and 3 not tried",
         with(mpeg1_info, [](auto i) { i->audio[0].bitrate = 192000; }), "-"},
        {"MPEG-1 variable rate", with(mpeg1_info, [](auto i) { i->variable_rate = 1; }), "-"},
        {"MPEG-1 mux rate", with(mpeg1_info, [](auto i) { i->mux_rate = 3527; }), "-"},
        {"MPEG-1 pack distance", with(mpeg1_info, [](auto i) { i->first_pack_offset = 2048; }),
         "-"},
        {"MPEG-1 video 1150000", with(mpeg1_info, [](auto i) { i->video[0].bitrate = 1150000; }),
         "-"},
        {"MPEG-1 no streams",
         with(mpeg1_info, [](auto i) { i->video_count = 0, i->audio_count = 0; }), "MPEG1"},
        {"NTSC AC-3 448k at 10080000", ntsc_info, "MPEG_PS_NTSC"},
        {"NTSC at 10080001", with(ntsc_info, [](auto i) { i->bitrate = 10080001; }), "-"},
        {"NTSC AC-3 640k", with(ntsc_info, [](auto i) { i->audio[0].bitrate = 640000; }), "-"},
        {"NTSC AC-3 64k", with(ntsc_info, [](auto i) { i->audio[0].bitrate = 64000; }),
         "MPEG_PS_NTSC"},
        {"NTSC AC-3 63999", with(ntsc_info, [](auto i) { i->audio[0].bitrate = 63999; }), "-"},
        {"NTSC aspect 3", with(ntsc_info, [](auto i) { i->video[0].aspect_code = 3; }),
         "MPEG_PS_NTSC"},
        {"NTSC aspect 1", with(ntsc_info, [](auto i) { i->video[0].aspect_code = 1; }), "-"},
        {"NTSC 352x240",
         with(ntsc_info, [](auto i) { i->video[0].width = 352, i->video[0].height = 240; }),
         "MPEG_PS_NTSC"},
        {"NTSC 480x240",
         with(ntsc_info, [](auto i) { i->video[0].width = 480, i->video[0].height = 240; }), "-"},
        {"NTSC 544x480", with(ntsc_info, [](auto i) { i->video[0].width = 544; }), "MPEG_PS_NTSC"},
        {"NTSC 640x480", with(ntsc_info, [](auto i) { i->video[0].width = 640; }), "-"},
        {"two audio",
         with(ntsc_info, [](auto i) { i->audio_count = 2, i->audio[1] = i->audio[0]; }),
         "MPEG_PS_NTSC"},
        {"three audio",
         with(ntsc_info,
              [](auto i) { i->audio_count = 3, i->audio[1] = i->audio[2] = i->audio[0]; }),
         "-"},
        {"two video",
         with(ntsc_info, [](auto i) { i->video_count = 2, i->video[1] = i->video[0]; }), "-"},
        {"no audio", with(ntsc_info, [](auto i) { i->audio_count = 0; }), "MPEG_PS_NTSC"},
        {"MPEG audio mono 192k",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xC0, 1, 2, 192000, 48000, 1}; }),
         "MPEG_PS_NTSC"},
        {"MPEG audio mono 192001",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xC0, 1, 2, 192001, 48000, 1}; }), "-"},
        {"MPEG audio stereo 384k",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xC0, 1, 2, 384000, 48000, 2}; }),
         "MPEG_PS_NTSC"},
        {"MPEG audio 44100",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xC0, 1, 2, 384000, 44100, 2}; }), "-"},
        {"MPEG audio layer 3",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xC0, 1, 3, 128000, 48000, 2}; }), "-"},
        {"LPCM stereo 1536000",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xA0, 3, 16, 1536000, 48000, 2}; }),
         "MPEG_PS_NTSC"},
        {"LPCM stereo 1536001",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xA0, 3, 16, 1536001, 48000, 2}; }), "-"},
        {"LPCM 20 bits",
         with(ntsc_info, [](auto i) { i->audio[0] = {0xA0, 3, 20, 960000, 48000, 1}; }), "-"},
        {"other codec", with(ntsc_info, [](auto i) { i->audio[0].kind = 7; }), "MPEG_PS_NTSC"},
        {"PAL 720x576",
         with(ntsc_info, [](auto i) { i->video[0] = {0xE0, 720, 576, 3, 25000, 8000000}; }),
         "MPEG_PS_PAL"},
        {"PAL 352x288",
         with(ntsc_info, [](auto i) { i->video[0] = {0xE0, 352, 288, 2, 25000, 8000000}; }),
         "MPEG_PS_PAL"},
        {"PAL 720x480",
         with(ntsc_info, [](auto i) { i->video[0] = {0xE0, 720, 480, 2, 25000, 8000000}; }), "-"},
        {"29.97 at 576", with(ntsc_info, [](auto i) { i->video[0].height = 576; }), "-"},
        {"elementary stream",
         with(ntsc_info,
              [](auto i) { i->container = PMEDIA_MPEG_CONTAINER_VIDEO, i->audio_count = 0; }),
         "MPEG_PS_NTSC"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        pmedia_mpeg_info *info = r.make();
        // An elementary video stream is judged by the same profile rule but uses another MIME type
        // and omits attributes, so the checks below branch on it.
        const bool es = info->container == PMEDIA_MPEG_CONTAINER_VIDEO;
        xmlDoc *doc = run(info, es ? "video/mpv" : "video/mpeg");
        const std::string protocol = res_attr(doc, "protocolInfo");
        EXPECT_EQ(pn_of(protocol), r.pn) << protocol;
        // Searching backwards from position 0 can match at 0 alone, so this is a starts-with test.
        // It checks the MIME type separately from the profile name.
        EXPECT_EQ(protocol.rfind(es ? "*:*:video/mpv:" : "*:*:video/mpeg:", 0), 0u) << protocol;
        EXPECT_EQ(element(doc, "upnp:class"), "object.item.videoItem");
        EXPECT_EQ(res_attr(doc, "size"), "12345");
        // The elementary-stream record still holds a bitrate of 10080000 and a duration of 1500 ms
        // from the baseline, so their absence shows that the populator withholds them for this
        // container rather than lacking the values.
        if (es) {
            EXPECT_EQ(res_attr(doc, "bitrate"), "(none)");
            EXPECT_EQ(res_attr(doc, "duration"), "(none)");
            EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "(none)");
        }
    }
}

// The res bitrate is in bytes per second, the stream's in bits per second: 8000 / 8 = 1000 and
// 10080000 / 8 = 1260000. At 7999 the result would be below 1000, and then both bitrate and
// duration are left out, although the duration of 1500 ms is known. Resolution and channel count
// do not depend on this limit.
TEST_F(MpegPopulator, ProgramStreamAttributes) {
    struct row {
        uint32_t bitrate;
        const char *written, *duration;
    } rows[] = {{7999, "(none)", "(none)"},
                {8000, "1000", "0:00:01.500"},
                {10080000, "1260000", "0:00:01.500"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.bitrate);
        pmedia_mpeg_info *info = ntsc_info();
        info->bitrate = r.bitrate;
        xmlDoc *doc = run(info);
        EXPECT_EQ(res_attr(doc, "bitrate"), r.written);
        EXPECT_EQ(res_attr(doc, "duration"), r.duration);
        EXPECT_EQ(res_attr(doc, "resolution"), "720x480");
        EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "2");
    }
    // Zero means unknown, and each attribute is dropped on its own: a zero height removes the
    // resolution even though the width is 720, while the bitrate is still written.
    pmedia_mpeg_info *info = ntsc_info();
    info->duration_ms = 0;
    info->video[0].height = 0;
    info->audio[0].channels = 0;
    xmlDoc *doc = run(info);
    EXPECT_EQ(res_attr(doc, "bitrate"), "1260000");
    EXPECT_EQ(res_attr(doc, "duration"), "(none)");
    EXPECT_EQ(res_attr(doc, "resolution"), "(none)");
    EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "(none)");
}

// Makes a record whose transport-stream details hang off ts_info and are owned by it. The presence
// bit and the profile text are set together, because the populator goes by presence bits; with a
// null profile neither is set and no profile name is expected.
pmedia_mpeg_info *ts_info(uint32_t container, const char *profile) {
    pmedia_mpeg_info *i = pmedia_mpeg_info_create();
    i->container = container;
    i->ts_info = pmedia_mpeg_ts_info_create();
    pmedia_mpeg_ts_info *ts = i->ts_info;
    if (profile != nullptr) {
        pmedia_mpeg_bit_set(&ts->presence, PMEDIA_MPEG_BIT_DLNA_PROFILE);
        pu_uchar_array_cats0(&ts->dlna_profile, profile);
    }
    return i;
}

void add_component(pmedia_mpeg_ts_info *ts, uint32_t kind, uint8_t type, uint8_t main) {
    pmedia_mpeg_component c{};
    pu_uchar_array_init(&c.text);
    c.kind = kind;
    c.component_type = type;
    c.main_component_flag = main;
    // The array stores the component by value, as c ends with this function. In a helper,
    // ASSERT_TRUE returns from the helper only, so a failed append is reported but the calling
    // test carries on.
    ASSERT_TRUE(pu_array_catn(&ts->components, &c, 1));
}

// The MIME type written follows the container: run passes video/mpeg here, yet the TTS rows come
// out as video/vnd.dlna.mpeg-tts. A stored profile is copied into the output, except that
// MPEG_TS_JP_T is withheld. That exception compares the whole name, since MPEG_TS_JP_T_X is let
// through.
TEST_F(MpegPopulator, TransportStreamProfiles) {
    struct row {
        uint32_t container;
        const char *profile, *expected;
    } rows[] = {
        {PMEDIA_MPEG_CONTAINER_TTS, "MPEG_TS_JP_T", "*:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_CI=0"},
        {PMEDIA_MPEG_CONTAINER_TTS, "AVC_TS_JP_AAC_T",
         "*:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=AVC_TS_JP_AAC_T;DLNA.ORG_CI=0"},
        {PMEDIA_MPEG_CONTAINER_TS, "AVC_TS_JP_AAC_T",
         "*:*:video/mpeg:DLNA.ORG_PN=AVC_TS_JP_AAC_T;DLNA.ORG_CI=0"},
        {PMEDIA_MPEG_CONTAINER_TS, "MPEG_TS_JP_T_X",
         "*:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T_X;DLNA.ORG_CI=0"},
        {PMEDIA_MPEG_CONTAINER_TTS, nullptr, "*:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_CI=0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expected);
        xmlDoc *doc = run(ts_info(r.container, r.profile));
        EXPECT_EQ(res_attr(doc, "protocolInfo"), r.expected);
        EXPECT_EQ(res_attr(doc, "size"), "12345");
        EXPECT_EQ(res_attr(doc, "bitrate"), "(none)");
        // No title presence bit is set in these records, so no title element may appear.
        EXPECT_EQ(element(doc, "dc:title"), "(none)");
    }
}

// Fills one record with nearly every programme field and checks both the mapping and the cleaning
// of text. Control bytes, a byte that is not valid UTF-8, repeated component types and records
// past the limit are mixed in with ordinary values.
TEST_F(MpegPopulator, BroadcastProgrammeTextsAndAttributes) {
    pmedia_mpeg_info *info = ts_info(PMEDIA_MPEG_CONTAINER_TTS, "AVC_TS_JP_AAC_T");
    pmedia_mpeg_ts_info *ts = info->ts_info;
    // A field counts only when its presence bit is set, so filling the struct is not enough. When
    // a field is added to this test, its bit has to join this list or the element will be missing
    // from the output.
    for (uint32_t bit : {1, 2, 3, 4, 5, 7, 10, 11, 12, 14, 15, 27, 39, 41}) {
        pmedia_mpeg_bit_set(&ts->presence, bit);
    }
    strcpy(ts->object_type, "ARIB_BS");
    strcpy(ts->title, "News <at> 7 & more");
    pu_str_array_cato(&ts->genres, "Sports");
    // The byte 0x01 is not allowed in XML 1.0 and comes out as one space, giving "Ne ws". The
    // channel name below has 0x1F followed by a real space and so ends up with two spaces.
    pu_str_array_cato(&ts->genres, "Ne\x01ws");
    strcpy(ts->channel_name, "Ch\x1f One");
    ts->channel_number = 101;
    // 3723004 ms is 1 h (3600000) + 2 min (120000) + 3 s (3000) + 4 ms, which gives "1:02:03.004".
    ts->duration_ms = 3723004;
    // 0xFF can never occur in UTF-8. It is replaced by U+FFFD, whose UTF-8 bytes are EF BF BD, so
    // the text survives instead of being dropped.
    strcpy(ts->description, "Bad \xff byte");
    pu_str_array_cato(&ts->long_description, "First");
    // 0x7F is a legal character in XML 1.0, unlike the control bytes above, and must pass through
    // unchanged.
    pu_str_array_cato(&ts->long_description, "Second\x7f");
    ts->width = 1440;
    ts->height = 1080;
    // 16000008 / 8 = 2000001 bytes per second. The odd last digit shows that the value is divided
    // by 8 and not rounded to thousands.
    ts->bitrate = 16000008;
    ts->interlaced = 1;
    ts->frame_rate = 29970;
    // Twelve records: video 0xB3 twice, audio 0x03, then main audio 0x01, audio 0x03 again;
    // the two after the tenth never count.
    add_component(ts, PMEDIA_MPEG_COMPONENT_VIDEO, 0xB3, 0);
    add_component(ts, PMEDIA_MPEG_COMPONENT_AUDIO, 0x03, 0);
    add_component(ts, PMEDIA_MPEG_COMPONENT_VIDEO, 0xB3, 0);
    // The main flag moves this type to the front of the audio list: 1 is expected before 3,
    // although 0x03 was added earlier. The next record repeats 0x03 and must not produce a second
    // element.
    add_component(ts, PMEDIA_MPEG_COMPONENT_AUDIO, 0x01, 1);
    add_component(ts, PMEDIA_MPEG_COMPONENT_AUDIO, 0x03, 0);
    // Four records that are neither audio nor video take up places six to nine. They yield no
    // element but count towards the limit of ten, so the next audio record is exactly the tenth
    // and still makes it in.
    for (int i = 0; i < 4; ++i) add_component(ts, 3, 0x10, 0);
    add_component(ts, PMEDIA_MPEG_COMPONENT_AUDIO, 0x09, 0);
    // Eleventh record. It carries the main flag and would lead the audio list if the limit were
    // applied after sorting; its absence shows that records are cut off first.
    add_component(ts, PMEDIA_MPEG_COMPONENT_AUDIO, 0x0A, 1);
    add_component(ts, PMEDIA_MPEG_COMPONENT_VIDEO, 0xC4, 0);
    xmlDoc *doc = run(info, "video/vnd.dlna.mpeg-tts");
    EXPECT_TRUE(populate_test::well_formed(dir_, doc)) << populate_test::dump(doc);
    EXPECT_EQ(element(doc, "arib:objectType"), "ARIB_BS");
    EXPECT_EQ(element(doc, "dc:title"), "News <at> 7 & more");
    EXPECT_EQ(element(doc, "upnp:genre", 0), "Sports");
    EXPECT_EQ(element(doc, "upnp:genre", 1), "Ne ws");
    EXPECT_EQ(element(doc, "upnp:channelName"), "Ch  One");
    EXPECT_EQ(element(doc, "upnp:channelNr"), "101");
    EXPECT_EQ(element(doc, "dc:description"), "Bad \xEF\xBF\xBD byte");
    EXPECT_EQ(element(doc, "arib:longDescription", 0), "First");
    EXPECT_EQ(element(doc, "arib:longDescription", 1), "Second\x7f");
    EXPECT_EQ(element(doc, "arib:audioComponentType", 0), "1");
    EXPECT_EQ(element(doc, "arib:audioComponentType", 1), "3");
    EXPECT_EQ(element(doc, "arib:audioComponentType", 2), "9");
    // The audio list ends after 1, 3 and 9: the second 0x03 is dropped as a duplicate and 0x0A
    // lies past the limit.
    EXPECT_EQ(element(doc, "arib:audioComponentType", 3), "(none)");
    // Component types are written in decimal, so 0xB3 reads 179. The repeated 0xB3 and the twelfth
    // record, 0xC4, add nothing.
    EXPECT_EQ(element(doc, "arib:videoComponentType", 0), "179");
    EXPECT_EQ(element(doc, "arib:videoComponentType", 1), "(none)");
    EXPECT_EQ(res_attr(doc, "bitrate"), "2000001");
    EXPECT_EQ(res_attr(doc, "duration"), "1:02:03.004");
    EXPECT_EQ(res_attr(doc, "resolution"), "1440x1080");
    EXPECT_EQ(res_attr(doc, "pemra:scanMethod"), "interlace");
    EXPECT_EQ(res_attr(doc, "pemra:frameRate"), "29970");
    // Component types are written only with their presence flags.
    info = ts_info(PMEDIA_MPEG_CONTAINER_TTS, nullptr);
    add_component(info->ts_info, PMEDIA_MPEG_COMPONENT_AUDIO, 0x03, 0);
    add_component(info->ts_info, PMEDIA_MPEG_COMPONENT_VIDEO, 0xB3, 0);
    doc = run(info, "video/vnd.dlna.mpeg-tts");
    EXPECT_EQ(element(doc, "arib:audioComponentType"), "(none)");
    EXPECT_EQ(element(doc, "arib:videoComponentType"), "(none)");
}

// A programme title with a control byte is rejected as a whole, unlike genres and channel names,
// where the byte becomes a space. The next candidate is the title of a transport-stream source,
// and that one is cleaned: "Source\x03 title" gives two spaces. With a plain file source there is
// no such title, and the one already in the document stays.
TEST_F(MpegPopulator, IllegalTitleFallsBackToTheSourceTitle) {
    // Four packets of 188 bytes, 752 in all. The memory source reports this as its size, so the
    // size check also proves that the swapped source is in use.
    const std::string bytes(188 * 4, '\0');
    const uint64_t size = bytes.size();
    for (bool ts_source : {false, true}) {
        SCOPED_TRACE(ts_source);
        pmedia_mpeg_info *info = ts_info(PMEDIA_MPEG_CONTAINER_TTS, nullptr);
        pmedia_mpeg_bit_set(&info->ts_info->presence, PMEDIA_MPEG_BIT_TITLE);
        strcpy(info->ts_info->title, "Bad\x02title");
        pmedia_metadata *m =
            metadata(pmedia_mpeg_metadata_get_type_id(), info, free_mpeg, "video/mpeg");
        pmedia_mpeg_ts_source *source = nullptr;
        if (ts_source) {
            source = pmedia_mpeg_ts_source_memory_create(bytes.data(), &size);
            ASSERT_NE(source, nullptr);
            ASSERT_TRUE(source->set_title(source, "Source\x03 title"));
            // The file source belongs to the record and has to be freed before the pointer is
            // overwritten, or it would leak.
            m->source->free(m->source);
            m->source = &source->base;
        }
        xmlDoc *doc = skeleton("video/mpeg");
        // Stands for a title written by an earlier step. It lets the test tell a title that was
        // left alone from one that was never there.
        ASSERT_NE(pav_xml_add_element(populate_test::item_of(doc), "dc:title", "Earlier"), nullptr);
        EXPECT_TRUE(p_->is_target(p_, m->source, "video/vnd.dlna.mpeg-tts", doc));
        EXPECT_TRUE(p_->populate(p_, m, doc));
        EXPECT_EQ(element(doc, "dc:title"), ts_source ? "Source  title" : "Earlier");
        EXPECT_EQ(res_attr(doc, "size"), ts_source ? std::to_string(size) : "12345");
        if (ts_source) {
            // Detaches the memory source before freeing it here. Otherwise TearDown would free the
            // record and with it a source that no longer exists.
            m->source = nullptr;
            source->base.free(&source->base);
        }
    }
}

// Covers both gates: is_target answers from source and MIME type, while populate checks the record
// and the document again and returns false. The order matters, because the last step deletes the
// file that the earlier checks need.
TEST_F(MpegPopulator, RefusesWhatItCannotDescribe) {
    EXPECT_FALSE(p_->is_target(p_, nullptr, "video/mpeg", nullptr));
    pmedia_metadata *m =
        metadata(pmedia_mpeg_metadata_get_type_id(), ntsc_info(), free_mpeg, "video/mpeg");
    EXPECT_TRUE(p_->is_target(p_, m->source, "video/mpeg", nullptr));
    EXPECT_TRUE(p_->is_target(p_, m->source, "video/mpv", nullptr));
    EXPECT_FALSE(p_->is_target(p_, m->source, "video/mp4", nullptr));
    // A null MIME type counts as not supported. The null document passed throughout these calls is
    // accepted, so is_target can be asked before a document exists.
    EXPECT_FALSE(p_->is_target(p_, m->source, nullptr, nullptr));
    // Not MPEG metadata, no item, a missing file.
    pmedia_metadata *plain = metadata("other", nullptr, nullptr, "video/mpeg");
    // The MIME type matches here, but the record's type id is not the MPEG one. populate must
    // refuse on the id, before it reads the info as an MPEG record, since here it is null.
    EXPECT_FALSE(p_->populate(p_, plain, skeleton("video/mpeg")));
    xmlDoc *empty = populate_test::item_of(skeleton("video/mpeg"))->doc;
    xmlNode *item = populate_test::item_of(empty);
    // xmlFreeNode does not take the node out of its tree. Without the unlink the document would
    // keep a dangling child, which the fixture would free a second time.
    xmlUnlinkNode(item);
    xmlFreeNode(item);
    EXPECT_FALSE(p_->populate(p_, m, empty));
    // From here on the source points to a file that is gone, so both is_target and populate must
    // return false.
    ASSERT_EQ(remove(path_.c_str()), 0);
    EXPECT_FALSE(p_->is_target(p_, m->source, "video/mpeg", nullptr));
    EXPECT_FALSE(p_->populate(p_, m, skeleton("video/mpeg")));
}

// ---------------------------------------------------------------------------------------------
// Common entry points of the three populators.

pu_bool record_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *argument,
                    void *user) {
    *static_cast<int *>(user) += argument == nullptr ? 1 : 100;
    // True leaves the outcome of populate as it was. The counter grows by 1 for a null argument
    // and by 100 for any other, so expecting 1 and then 2 checks the argument as well as the
    // number of calls.
    return true;
}

// Succeeds at nothing on purpose: its false must become the result of populate, even though the
// document was filled without trouble.
pu_bool refuse_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *) {
    return false;
}

// Runs the same contract over the four populators, then checks hook behaviour in detail on the
// MPEG one. The ids are typed out rather than taken from the get_id functions, so a change to an
// id is noticed here, and both ways of reading it are compared with the same text.
TEST_F(FormatPopulators, IdsHooksParametersAndUpdateCheck) {
    struct row {
        pmetadata_populator *p;
        const char *id;
    } rows[] = {
        {keep(pmetadata_mpeg_populator_create()), "978ae228-ce72-432c-a4f0-31a43d6f5f23"},
        {keep(pmetadata_wm_populator_create()), "637b9094-dd87-4490-b38e-d9c8f63bb89e"},
        {keep(pmetadata_wm_internal_resource_populator_create()),
         "900aa1a9-fa31-4ea3-8b55-994ef2665a92"},
        {keep(pmetadata_mp4_base_populator_create()), "b97df4bd-e92f-4227-9f3f-4385df418716"},
    };
    int calls = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_STREQ(r.p->id, r.id);
        EXPECT_TRUE(r.p->is_external_resource_enabled(r.p));
        EXPECT_TRUE(r.p->is_internal_resource_enabled(r.p));
        EXPECT_EQ(r.p->check_update(r.p, nullptr, "video/mpeg", nullptr, 0), 1);
        EXPECT_EQ(r.p->check_update(r.p, nullptr, "video/mpeg", nullptr, 1), 0);
        EXPECT_TRUE(r.p->add_hook(r.p, "post_populate", record_hook, &calls));
        // Hook names are case sensitive, so the capital letter makes the name unknown and the call
        // is refused.
        EXPECT_FALSE(r.p->add_hook(r.p, "Post_populate", record_hook, &calls));
        // The hook is registered, but under another name; removal needs the name to match as well
        // as the function.
        EXPECT_FALSE(r.p->remove_hook(r.p, "pre_populate", record_hook, &calls));
        // The hook has to be gone before the next part. The MPEG populator is used again below,
        // and a leftover registration would bring the count to 2 after the first populate instead
        // of 1.
        EXPECT_TRUE(r.p->remove_hook(r.p, "post_populate", record_hook, &calls));
        const void *out = nullptr;
        // Even for the MP4 populator the short name is unknown. Its switches answer to the long
        // names used in the list test below.
        EXPECT_FALSE(r.p->set_parameter(r.p, "enable_audio", "1"));
        EXPECT_FALSE(r.p->get_parameter(r.p, "x", &out));
    }
    EXPECT_STREQ(pmetadata_mpeg_populator_get_id(), rows[0].id);
    EXPECT_STREQ(pmetadata_wm_populator_get_id(), rows[1].id);
    EXPECT_STREQ(pmetadata_wm_internal_resource_populator_get_id(), rows[2].id);
    EXPECT_STREQ(pmetadata_mp4_base_populator_get_id(), rows[3].id);

    // The hook runs last with a NULL argument and its false is the result.
    pmetadata_populator *mpeg = rows[0].p;
    ASSERT_TRUE(mpeg->add_hook(mpeg, "post_populate", record_hook, &calls));
    pmedia_metadata *m =
        metadata(pmedia_mpeg_metadata_get_type_id(), ntsc_info(), free_mpeg, "video/mpeg");
    EXPECT_TRUE(mpeg->populate(mpeg, m, skeleton("video/mpeg")));
    EXPECT_EQ(calls, 1);
    // Two hooks are now registered. The count reaches 2, so record_hook still ran, and the false
    // from refuse_hook decides the result.
    ASSERT_TRUE(mpeg->add_hook(mpeg, "post_populate", refuse_hook, nullptr));
    EXPECT_FALSE(mpeg->populate(mpeg, m, skeleton("video/mpeg")));
    EXPECT_EQ(calls, 2);
}

// Rebuilds the expected lists from a small set of stems and compares them element by element, so
// both content and order are fixed. Adding a profile to a populator means adding it here at the
// same position and adjusting the counts.
TEST_F(FormatPopulators, ListsAgreeWithTheProfileTables) {
    std::vector<std::string> stems = {"MPEG_TS_MP_LL_AAC",
                                      "MPEG4_P2_TS_SP_AAC",
                                      "MPEG4_P2_TS_SP_MPEG1_L3",
                                      "MPEG4_P2_TS_SP_MPEG2_L2",
                                      "MPEG4_P2_TS_ASP_AAC",
                                      "MPEG4_P2_TS_CO_MPEG2_L2",
                                      "AVC_TS_MP_HD_AAC_MULT5",
                                      "AVC_TS_MP_HD_HEAAC_L2",
                                      "AVC_TS_MP_HD_MPEG1_L3",
                                      "AVC_TS_MP_HD_AC3",
                                      "AVC_TS_MP_HD_AAC_LTP",
                                      "AVC_TS_MP_HD_AAC_LTP_MULT5",
                                      "AVC_TS_MP_HD_AAC_LTP_MULT7",
                                      "AVC_TS_MP_SD_AAC_MULT5",
                                      "AVC_TS_MP_SD_HEAAC_L2",
                                      "AVC_TS_MP_SD_MPEG1_L3",
                                      "AVC_TS_MP_SD_AC3",
                                      "AVC_TS_MP_SD_AAC_LTP",
                                      "AVC_TS_MP_SD_AAC_LTP_MULT5",
                                      "AVC_TS_MP_SD_AAC_LTP_MULT7",
                                      "AVC_TS_BL_CIF30_AAC_MULT5",
                                      "AVC_TS_BL_CIF30_HEAAC_L2",
                                      "AVC_TS_BL_CIF30_MPEG1_L3",
                                      "AVC_TS_BL_CIF30_AC3",
                                      "AVC_TS_BL_CIF30_AAC_940",
                                      "AVC_TS_BL_CIF30_AAC_LTP",
                                      "AVC_TS_BL_CIF30_AAC_LTP_MULT5",
                                      "AVC_TS_BL_CIF15_AAC",
                                      "AVC_TS_BL_CIF15_AAC_540",
                                      "AVC_TS_BL_CIF15_AAC_LTP",
                                      "AVC_TS_HD_60_AC3"};
    // Guards the typed table itself: a lost or doubled entry fails here, with a clear cause,
    // instead of as a long list mismatch later.
    ASSERT_EQ(stems.size(), 31u);
    std::vector<std::string> ps = {"MPEG1", "MPEG_PS_NTSC_XAC3", "MPEG_PS_NTSC", "MPEG_PS_PAL_XAC3",
                                   "MPEG_PS_PAL"};
    std::vector<std::string> iso, t;
    // Each stem exists in three forms: with _ISO for plain transport streams, bare, and with _T
    // for streams with timestamps. The lists keep the three groups apart and in that order.
    for (const std::string &s : stems) iso.push_back(s + "_ISO");
    iso.push_back("AVC_TS_HP_HD_MPEG1_L2_ISO");
    for (const std::string &s : stems) {
        // Two names exist in the _T group only and are inserted by position: this one goes right
        // before the last stem, the MPEG_TS_SD_JP one right after the first. That places them at
        // indexes 31 and 1, as asserted below.
        if (s == "AVC_TS_HD_60_AC3") t.push_back("AVC_TS_JP_AAC_T");
        t.push_back(s + "_T");
        if (s == "MPEG_TS_MP_LL_AAC") t.push_back("MPEG_TS_SD_JP_MPEG1_L2_T");
    }
    t.push_back("AVC_TS_HP_HD_MPEG1_L2_T");
    ASSERT_EQ(t.size(), 34u);
    ASSERT_EQ(t[1], "MPEG_TS_SD_JP_MPEG1_L2_T");
    ASSERT_EQ(t[31], "AVC_TS_JP_AAC_T");
    // Plain MPEG-2 broadcast streams close each list.
    for (const char *s : {"MPEG_TS_SD_EU", "MPEG_TS_SD_NA", "MPEG_TS_HD_NA"}) {
        iso.push_back(std::string(s) + "_ISO");
        stems.push_back(s);
        t.push_back(std::string(s) + "_T");
    }

    // The upload list holds names only: 5 program-stream names, then 35 with _ISO, 34 bare and 37
    // with _T, which makes 111.
    std::vector<std::string> upload = ps;
    for (const std::vector<std::string> *l : {&iso, &stems, &t})
        upload.insert(upload.end(), l->begin(), l->end());
    // The protocol list opens with an entry that names no profile, so it is one longer than the
    // upload list: 1 + 111 = 112. The program-stream and _ISO names go with video/mpeg, the bare
    // and _T names with video/vnd.dlna.mpeg-tts.
    std::vector<std::string> protocol = {"*:*:video/mpeg:DLNA.ORG_CI=0"};
    for (const std::vector<std::string> *l : {&ps, &iso}) {
        for (const std::string &n : *l) {
            protocol.push_back("*:*:video/mpeg:DLNA.ORG_PN=" + n + ";DLNA.ORG_CI=0");
        }
    }
    for (const std::vector<std::string> *l : {&stems, &t}) {
        for (const std::string &n : *l) {
            protocol.push_back("*:*:video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=" + n + ";DLNA.ORG_CI=0");
        }
    }
    ASSERT_EQ(upload.size(), 111u);
    ASSERT_EQ(protocol.size(), 112u);

    // Fetches one of the two lists. The array already holds "kept", which proves that the
    // populator appends and leaves earlier entries alone; the marker is checked and removed before
    // the result is returned. The call itself is expected to succeed even when the MIME type adds
    // nothing.
    auto list = [](pmetadata_populator *p, const char *mime, bool upload_list) {
        pu_str_array a;
        pu_str_array_init(&a);
        pu_str_array_cato(&a, "kept");
        EXPECT_TRUE(upload_list ? p->get_upload_profile_list(p, mime, &a)
                                : p->get_protocol_info_list(p, mime, &a));
        std::vector<std::string> out = strings(&a);
        pu_str_array_free(&a);
        EXPECT_EQ(out.front(), "kept");
        out.erase(out.begin());
        return out;
    };
    pmetadata_populator *mpeg = keep(pmetadata_mpeg_populator_create());
    // The MPEG lists do not depend on the MIME type: an unknown one and a null one both give the
    // full result.
    EXPECT_EQ(list(mpeg, "video/x-anything", true), upload);
    EXPECT_EQ(list(mpeg, nullptr, false), protocol);

    // Builds the expected protocol list for one MIME type: the entry without a profile name first,
    // then one per name. With no names the plain entry remains, which is what types without a
    // profile of their own must return.
    auto pn_list = [](const std::string &mime, std::vector<std::string> names) {
        std::vector<std::string> out = {"*:*:" + mime + ":DLNA.ORG_CI=0"};
        for (const std::string &n : names) {
            out.push_back("*:*:" + mime + ":DLNA.ORG_PN=" + n + ";DLNA.ORG_CI=0");
        }
        return out;
    };
    const std::vector<std::string> wmv = {"WMVMED_BASE",  "WMVMED_FULL", "WMVMED_PRO",
                                          "WMVHIGH_FULL", "WMVHIGH_PRO", "WMVSPLL_BASE",
                                          "WMVSPML_BASE"};
    const std::vector<std::string> wma = {"WMAPRO", "WMABASE", "WMAFULL"};
    pmetadata_populator *wm = keep(pmetadata_wm_populator_create());
    EXPECT_EQ(list(wm, "video/x-ms-wmv", false), pn_list("video/x-ms-wmv", wmv));
    EXPECT_EQ(list(wm, "audio/x-ms-wma", false), pn_list("audio/x-ms-wma", wma));
    EXPECT_EQ(list(wm, "video/x-ms-asf", false), pn_list("video/x-ms-asf", {}));
    EXPECT_EQ(list(wm, "video/x-ms-dvr", false), pn_list("video/x-ms-dvr", {}));
    // An unsupported type is not an error: the call returns true and adds nothing, not even the
    // plain entry.
    EXPECT_EQ(list(wm, "video/mp4", false), std::vector<std::string>{});
    EXPECT_EQ(list(wm, "video/x-ms-wmv", true), wmv);
    EXPECT_EQ(list(wm, "audio/x-ms-wma", true), wma);
    EXPECT_EQ(list(wm, "video/x-ms-asf", true), std::vector<std::string>{});
    EXPECT_TRUE(wm->is_mime_type_supported(wm, "video/x-ms-dvr"));
    EXPECT_FALSE(wm->is_mime_type_supported(wm, nullptr));
    // The internal-resource populator only reworks items that others have filled, so it claims no
    // MIME type and its list calls return false rather than an empty success.
    pmetadata_populator *internal = keep(pmetadata_wm_internal_resource_populator_create());
    pu_str_array a;
    pu_str_array_init(&a);
    EXPECT_FALSE(internal->is_mime_type_supported(internal, "video/x-ms-wmv"));
    EXPECT_FALSE(internal->get_protocol_info_list(internal, "video/x-ms-wmv", &a));
    EXPECT_FALSE(internal->get_upload_profile_list(internal, "video/x-ms-wmv", &a));
    pu_str_array_free(&a);

    const std::vector<std::string> audio = {"AAC_ISO", "AAC_ISO_320", "AMR_3GPP", "AAC_MULT5_ISO",
                                            "HEAAC_L2_ISO"};
    const std::vector<std::string> video = {
        "AVC_MP4_BL_CIF15_AAC",    "AVC_MP4_BL_CIF15_AAC_520", "MPEG4_P2_MP4_SP_L2_AAC",
        "MPEG4_P2_MP4_SP_VGA_AAC", "AVC_MP4_BL_CIF30_AAC_940", "AVC_MP4_BL_L3L_SD_AAC",
        "AVC_MP4_BL_L31_HD_AAC",   "AVC_MP4_BL_L32_HD_AAC",    "AVC_MP4_HP_HD_AAC",
        "AVC_MP4_MP_HD_720p_AAC",  "AVC_MP4_MP_HD_1080i_AAC",  "AVC_MP4_MP_SD_AAC_MULT5",
        "AVC_MP4_MP_SD_HEAAC_L2"};
    pmetadata_populator *mp4 = keep(pmetadata_mp4_base_populator_create());
    EXPECT_EQ(list(mp4, "audio/mp4", false), pn_list("audio/mp4", audio));
    EXPECT_EQ(list(mp4, "video/mp4", false), pn_list("video/mp4", video));
    EXPECT_EQ(list(mp4, "audio/3gpp", false), pn_list("audio/3gpp", audio));
    EXPECT_EQ(list(mp4, "video/3gpp", false), pn_list("video/3gpp", {}));
    EXPECT_EQ(list(mp4, "video/x-f4v", false), pn_list("video/x-f4v", {}));
    EXPECT_EQ(list(mp4, "audio/mpeg", false), std::vector<std::string>{});
    // The upload names are not the protocol names: AAC_ISO_192 appears here only, while
    // AAC_MULT5_ISO and HEAAC_L2_ISO are missing. The MIME type is ignored, and audio names come
    // before video names.
    std::vector<std::string> mp4_upload = {"AAC_ISO", "AAC_ISO_320", "AAC_ISO_192", "AMR_3GPP"};
    mp4_upload.insert(mp4_upload.end(), video.begin(), video.end());
    EXPECT_EQ(list(mp4, "anything", true), mp4_upload);
    // The two switches.
    const void *value = nullptr;
    ASSERT_TRUE(mp4->get_parameter(mp4, pmetadata_mp4_base_populator_parameter_name_enable_audio(),
                                   &value));
    // The pointer returned by get_parameter refers to the live setting, not to a copy. The check
    // after set_parameter reads through the same pointer and already sees 0.
    EXPECT_EQ(*static_cast<const uint8_t *>(value), 1);
    // Parameters are passed as pointers to the value, here a single byte, so the variable must
    // have exactly this type.
    const uint8_t off = 0;
    ASSERT_TRUE(
        mp4->set_parameter(mp4, "pmetadata_mp4_base_populator_parameter_name_enable_audio", &off));
    EXPECT_EQ(*static_cast<const uint8_t *>(value), 0);
    // Switching audio off removes the plain entry as well, so the result is empty rather than one
    // entry long. Video names in the upload list are unaffected.
    EXPECT_EQ(list(mp4, "audio/mp4", false), std::vector<std::string>{});
    EXPECT_EQ(list(mp4, "x", true), video);
    ASSERT_TRUE(
        mp4->set_parameter(mp4, "pmetadata_mp4_base_populator_parameter_name_enable_video", &off));
    EXPECT_EQ(list(mp4, "video/mp4", false), std::vector<std::string>{});
    EXPECT_EQ(list(mp4, "x", true), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// WM

struct wm_builder {
    // Created with the builder but not released by it. WmPopulator::run passes the pointer to a
    // metadata record that frees it, so a builder serves one populated record and must not be used
    // to build again afterwards.
    pmedia_wm_info *info = pmedia_wm_info_create();

    // Adds an audio stream under stream number 1. The format record is zeroed, so fields not set
    // here read as 0. Returning the builder lets calls be chained, and the order of the calls is
    // the order of the streams.
    wm_builder &audio(uint32_t tag, uint32_t bitrate, uint16_t channels = 2,
                      uint32_t rate = 44100) {
        auto *f =
            static_cast<pmedia_wm_audio_format *>(pu_alloc_zero(sizeof(pmedia_wm_audio_format)));
        f->format_tag = tag;
        f->channels = channels;
        f->samples_per_second = rate;
        stream(PMEDIA_WM_STREAM_AUDIO, 1, f, bitrate);
        return *this;
    }
    // Adds a video stream under stream number 2. profile is the WMV3 profile (0 simple, 1 main, 3
    // advanced); a negative value means that the stream carries no codec data at all.
    wm_builder &video(const char *fourcc, uint32_t width, uint32_t height, uint32_t bitrate,
                      int profile) {
        auto *f =
            static_cast<pmedia_wm_video_format *>(pu_alloc_zero(sizeof(pmedia_wm_video_format)));
        f->encoded_width = width;
        f->encoded_height = height;
        // Copies the four characters as bytes, so the integer field holds them in memory order
        // whatever the byte order of the machine.
        memcpy(&f->compression, fourcc, 4);
        f->has_codec_data = profile >= 0;
        // The profile sits in the top two bits of the first codec byte: main is 1 << 6 = 0x40 and
        // advanced is 3 << 6 = 0xC0.
        f->codec_data[0] = profile >= 0 ? static_cast<uint8_t>(profile << 6) : 0;
        stream(PMEDIA_WM_STREAM_VIDEO, 2, f, bitrate);
        return *this;
    }
    // Adds two records that belong together: the stream and its bitrate entry, tied by the stream
    // number. The bitrate is not part of the stream record, so an entry under the wrong number
    // would be assigned to another stream. Ownership of format passes to the stream.
    void stream(uint32_t kind, uint16_t number, void *format, uint32_t bitrate) {
        auto *s = static_cast<pmedia_wm_stream *>(pu_alloc_zero(sizeof(pmedia_wm_stream)));
        s->kind = kind;
        s->stream_number = number;
        s->format = format;
        pu_ptr_array_cato(&info->streams, s);
        auto *b = static_cast<pmedia_wm_bitrate *>(pu_alloc_zero(sizeof(pmedia_wm_bitrate)));
        b->stream_number = number;
        b->bitrate = bitrate;
        pu_ptr_array_cato(&info->extended_bitrates, b);
    }
    wm_builder &text(const char *name, const char *value) {
        auto *a = static_cast<pmedia_wm_attribute *>(pu_alloc_zero(sizeof(pmedia_wm_attribute)));
        a->name = clone(name);
        a->type = PMEDIA_WM_ATTRIBUTE_STRING;
        a->value = clone(value);
        // The length includes the terminating zero, so "Jazz" has length 5 and an empty text has
        // length 1.
        a->length = static_cast<uint16_t>(strlen(value) + 1);
        pu_ptr_array_cato(&info->attributes, a);
        return *this;
    }
    wm_builder &dword(const char *name, uint32_t value) {
        auto *a = static_cast<pmedia_wm_attribute *>(pu_alloc_zero(sizeof(pmedia_wm_attribute)));
        a->name = clone(name);
        a->type = PMEDIA_WM_ATTRIBUTE_DWORD;
        // The value has to be a heap block of its own, like the cloned texts, because the record
        // owns it. memcpy stores the number in native byte order.
        a->value = pu_alloc_zero(4);
        memcpy(a->value, &value, 4);
        a->length = 4;
        pu_ptr_array_cato(&info->attributes, a);
        return *this;
    }
};

void free_wm(void *i) {
    pmedia_wm_info_free(static_cast<pmedia_wm_info *>(i));
}

// Like the MPEG fixture, with one difference: the last metadata record is kept, so that a second
// populator can work on the record and document that the first one has filled.
class WmPopulator : public FormatPopulators {
protected:
    void SetUp() override {
        FormatPopulators::SetUp();
        p_ = keep(pmetadata_wm_populator_create());
    }
    xmlDoc *run(wm_builder &b, const char *mime, bool expect = true) {
        pmedia_metadata *m = metadata(pmedia_wm_metadata_get_type_id(), b.info, free_wm, mime);
        // The item class is set on the record from the first letter of the MIME type, "a" for
        // audio. It stands in for what a metadata reader would have decided, and the attribute
        // test expects it back as upnp:class.
        EXPECT_TRUE(m->set_class(
            m, mime[0] == 'a' ? "object.item.audioItem.musicTrack" : "object.item.videoItem"));
        last_ = m;
        xmlDoc *doc = skeleton(mime);
        EXPECT_EQ(p_->populate(p_, m, doc), expect) << populate_test::dump(doc);
        return doc;
    }
    pmetadata_populator *p_ = nullptr;
    pmedia_metadata *last_ = nullptr;
};

TEST_F(WmPopulator, WmaAndWmvProfiles) {
    struct row {
        const char *name;
        std::function<void(wm_builder &)> build;
        const char *protocol;
    };
    // The rows fix where each name stops. For tag 353, 192000 gives WMABASE and 193000 WMAFULL; in
    // video, 192999 still counts as base and 193000 as full. At 1080 lines base audio gives
    // WMVHIGH_FULL, as there is no high profile with base audio in the list. Simple-profile video
    // refuses Pro audio. The DVR row is passed in as video/x-ms-wmv and must come out as
    // video/x-ms-dvr.
    const std::vector<row> rows = {
        {"WMA 353 at 192000",
         [](wm_builder &b) { b.audio(353, 192000), b.info->max_bitrate = 192000; },
         "*:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_CI=0"},
        {"WMA 353 at 193000",
         [](wm_builder &b) { b.audio(353, 193000), b.info->max_bitrate = 193000; },
         "*:*:audio/x-ms-wma:DLNA.ORG_PN=WMAFULL;DLNA.ORG_CI=0"},
        {"WMA 31266", [](wm_builder &b) { b.audio(31266, 64000), b.info->max_bitrate = 64000; },
         "*:*:audio/x-ms-wma:DLNA.ORG_PN=WMABASE;DLNA.ORG_CI=0"},
        {"WMA Pro", [](wm_builder &b) { b.audio(354, 768000), b.info->max_bitrate = 768000; },
         "*:*:audio/x-ms-wma:DLNA.ORG_PN=WMAPRO;DLNA.ORG_CI=0"},
        {"WMA lossless", [](wm_builder &b) { b.audio(355, 768000); },
         "*:*:audio/x-ms-wma:DLNA.ORG_CI=0"},
        {"WMV3 main 720p Pro",
         [](wm_builder &b) { b.video("WMV3", 1280, 720, 8000000, 1).audio(354, 384000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_PRO;DLNA.ORG_CI=0"},
        {"WMV3 main VGA Pro",
         [](wm_builder &b) { b.video("WMV3", 640, 480, 8000000, 1).audio(354, 384000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_PRO;DLNA.ORG_CI=0"},
        {"WMV3 main VGA base",
         [](wm_builder &b) { b.video("WMV3", 720, 576, 10000000, 1).audio(353, 192999); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_BASE;DLNA.ORG_CI=0"},
        {"WMV3 main VGA full",
         [](wm_builder &b) { b.video("WMV3", 720, 576, 10000000, 1).audio(353, 193000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVMED_FULL;DLNA.ORG_CI=0"},
        {"WMV3 main 1080 base audio",
         [](wm_builder &b) { b.video("WMV3", 1920, 1080, 20000000, 1).audio(353, 128000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVHIGH_FULL;DLNA.ORG_CI=0"},
        {"WMV3 main too fast",
         [](wm_builder &b) { b.video("WMV3", 1920, 1080, 20000001, 1).audio(353, 128000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_CI=0"},
        {"WMV3 simple with Pro audio",
         [](wm_builder &b) { b.video("WMV3", 320, 240, 300000, 0).audio(354, 384000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_CI=0"},
        {"WMV3 simple CIF",
         [](wm_builder &b) { b.video("WMV3", 352, 288, 384000, 0).audio(353, 64000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVSPML_BASE;DLNA.ORG_CI=0"},
        {"WMV3 simple QCIF",
         [](wm_builder &b) { b.video("WMV3", 176, 144, 96000, 0).audio(353, 64000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_PN=WMVSPLL_BASE;DLNA.ORG_CI=0"},
        {"WMV3 advanced",
         [](wm_builder &b) { b.video("WMV3", 640, 480, 1000000, 3).audio(353, 64000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_CI=0"},
        {"WMV2", [](wm_builder &b) { b.video("WMV2", 320, 240, 300000, 0).audio(353, 64000); },
         "*:*:video/x-ms-wmv:DLNA.ORG_CI=0"},
        {"DVR", [](wm_builder &b) { b.video("DVR ", 720, 480, 6000000, -1).audio(353, 64000); },
         "*:*:video/x-ms-dvr:DLNA.ORG_CI=0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wm_builder b;
        r.build(b);
        // Each builder call adds one stream, and in this table the video rows all have an audio
        // stream too, so more than one stream means video.
        const bool video = pu_array_count(&b.info->streams) > 1;
        xmlDoc *doc = run(b, video ? "video/x-ms-wmv" : "audio/x-ms-wma");
        EXPECT_EQ(res_attr(doc, "protocolInfo"), r.protocol);
        EXPECT_EQ(res_attr(doc, "size"), "12345");
    }
}

// Without an audio stream no WMV profile can be chosen, yet this affects protocolInfo alone: size,
// duration, bitrate and resolution are still written.
TEST_F(WmPopulator, VideoWithoutAudioKeepsItsAttributes) {
    wm_builder b;
    b.video("WMV3", 640, 480, 1000000, 1);
    b.info->duration = 12345678;  // 1234 ms
    xmlDoc *doc = run(b, "video/x-ms-wmv");
    EXPECT_EQ(res_attr(doc, "protocolInfo"), "*:*:video/x-ms-wmv:DLNA.ORG_CI=0");
    EXPECT_EQ(res_attr(doc, "resolution"), "640x480");
    EXPECT_EQ(res_attr(doc, "duration"), "0:00:01.234");
    // The bitrate comes from file size and duration, not from the stream's 1000000: 12345 * 1000 /
    // 1234 = 10004 bytes per second, rounded down.
    EXPECT_EQ(res_attr(doc, "bitrate"), std::to_string(12345 * 1000 / 1234));
    EXPECT_EQ(res_attr(doc, "size"), "12345");
    EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "(none)");
    // A duration beyond the 32-bit milliseconds of the DIDL-Lite form is left out.
    wm_builder longer;
    longer.audio(353, 64000);
    // The cast comes first because UINT32_MAX + 1 would wrap to 0 in 32 bits. The result is
    // 4294967296 ms in units of 100 ns, one more than 32 bits can hold.
    longer.info->duration = (uint64_t{UINT32_MAX} + 1) * 10000;
    doc = run(longer, "audio/x-ms-wma");
    EXPECT_EQ(res_attr(doc, "duration"), "(none)");
    // 12345 * 1000 / 4294967296 rounds down to 0, and the zero is still written: a long duration
    // removes the duration attribute but not the bitrate.
    EXPECT_EQ(res_attr(doc, "bitrate"), "0");
    EXPECT_EQ(res_attr(doc, "sampleFrequency"), "44100");
    EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "2");
}

// One audio file with many attributes, checked at each place where a value has to appear. A single
// attribute can feed several elements: the performer becomes creator, actor, an artist with a role
// and a child of a desc block. Attributes that must not show up, such as the empty description and
// the station name, are included as well.
TEST_F(WmPopulator, AttributesRolesTracksAndDescBlocks) {
    wm_builder b;
    b.audio(353, 64000)
        .text("Title", "A title")
        .text("Author", "The performer")
        .text("WM/AlbumArtist", "The band")
        .text("WM/Conductor", "The conductor")
        .text("WM/Composer", "a<b&c")
        .text("WM/Writer", "The writer")
        .text("WM/OriginalLyricist", "The lyricist")
        .text("WM/AlbumTitle", "The album")
        .text("WM/Genre", "Jazz")
        .text("Copyright", "(c)")
        .text("Description", "")
        .text("WM/Category", "Cat")
        .text("WM/MediaStationName", "Only for video")
        .text("WM/ProtectionType", "DRM")
        .dword("WM/Track", 0)
        .dword("WM/SharedUserRating", 99);
    xmlDoc *doc = run(b, "audio/x-ms-wma");
    ASSERT_TRUE(populate_test::well_formed(dir_, doc)) << populate_test::dump(doc);
    EXPECT_EQ(element(doc, "dc:title"), "A title");
    EXPECT_EQ(element(doc, "upnp:class"), "object.item.audioItem.musicTrack");
    EXPECT_EQ(element(doc, "dc:creator"), "The performer");
    EXPECT_EQ(element(doc, "upnp:actor"), "The performer");
    // Queries the document by XPath for what element cannot express, mainly attributes and
    // nesting. The expressions match on local-name(), so they need no namespace prefix to be
    // registered.
    const auto x = [&](const std::string &e) { return populate_test::xpath(dir_, doc, e); };
    EXPECT_EQ(x("string(//*[local-name()='artist'][@role='Performer'])"), "The performer");
    EXPECT_EQ(x("string(//*[local-name()='artist'][@role='AlbumArtist'])"), "The band");
    EXPECT_EQ(x("string(//*[local-name()='artist'][@role='Conductor'])"), "The conductor");
    // The text contains "<" and "&" and has to be read back unchanged, which shows that it was
    // escaped exactly once.
    EXPECT_EQ(x("string(//*[local-name()='author'][@role='Composer'])"), "a<b&c");
    EXPECT_EQ(x("string(//*[local-name()='author'][@role='Writer'])"), "The writer");
    EXPECT_EQ(element(doc, "upnp:album"), "The album");
    EXPECT_EQ(element(doc, "upnp:genre"), "Jazz");
    EXPECT_EQ(element(doc, "dc:rights"), "(c)");
    EXPECT_EQ(element(doc, "dc:description"), "(none)");
    EXPECT_EQ(element(doc, "upnp:userAnnotation"), "Cat");
    EXPECT_EQ(element(doc, "upnp:channelName"), "(none)");
    // WM/Track counts from 0, so the stored 0 becomes track 1. A zero here is a valid number and
    // not a missing value.
    EXPECT_EQ(element(doc, "upnp:originalTrackNumber"), "1");
    EXPECT_EQ(element(doc, "pemra:albumArtist"), "The band");
    EXPECT_EQ(res_attr(doc, "protection"), "DRM");
    const std::string ns = "urn:schemas-microsoft-com:WMPNSS-1-0/";
    // The three blocks are Artist, Author and UserRating. Each groups the values of its kind,
    // however many there are.
    EXPECT_EQ(x("count(//*[local-name()='desc'][@nameSpace='" + ns + "'])"), "3");
    EXPECT_EQ(x("string(//*[local-name()='desc'][@id='Artist']/*[namespace-uri()='" + ns +
                "' and local-name()='artistAlbumArtist'])"),
              "The band");
    EXPECT_EQ(x("string(//*[local-name()='desc'][@id='Artist']/*[local-name()="
                "'artistPerformer'])"),
              "The performer");
    EXPECT_EQ(x("string(//*[local-name()='desc'][@id='Author']/*[local-name()="
                "'authorComposer'])"),
              "a<b&c");
    // The children are composer, writer and original lyricist. The lyricist has no check of its
    // own above, so this count is what covers it.
    EXPECT_EQ(x("count(//*[local-name()='desc'][@id='Author']/*)"), "3");
    EXPECT_EQ(x("string(//*[local-name()='desc'][@id='UserRating']/*)"), "99");
    EXPECT_EQ(x("string(//*[local-name()='desc'][@id='UserRating']/@*[local-name()="
                "'noNeedToEscape'])"),
              "1");
}

// The same attributes mean different things for audio and video. Each row gives the title, album,
// track and artist expected from one combination, with "(none)" where the element must be absent.
TEST_F(WmPopulator, TitlesAndTracksByKind) {
    struct row {
        const char *name;
        std::function<void(wm_builder &)> build;
        const char *mime, *title, *album, *track, *artist;
    };
    const std::vector<row> rows = {
        {"video titled by subtitle",
         [](wm_builder &b) {
             // A subtitle makes a video an episode: it becomes the title, and the Title attribute
             // moves to the album. The album attribute in the next line is then ignored, so
             // "Album" must not appear.
             b.video("WMV3", 320, 240, 1, 1).text("Title", "Series").text("WM/SubTitle", "Episode");
             b.text("WM/AlbumTitle", "Album").text("WM/MediaStationName", "Station");
         },
         "video/x-ms-wmv", "Episode", "Series", "(none)", "(none)"},
        {"audio ignores subtitle",
         [](wm_builder &b) {
             b.audio(353, 1).text("Title", "Song").text("WM/SubTitle", "Sub");
             // WM/TrackNumber counts from 1 and is taken as it is, even as text: "7" stays 7.
             b.text("WM/AlbumTitle", "Album").text("WM/TrackNumber", "7");
         },
         "audio/x-ms-wma", "Song", "Album", "7", "(none)"},
        {"illegal subtitle",
         [](wm_builder &b) {
             // The control byte disqualifies the subtitle altogether, so the item is treated as if
             // it had none: Title stays the title and the album attribute is used.
             b.video("WMV3", 320, 240, 1, 1).text("Title", "Series").text("WM/SubTitle", "Bad\x01");
             // WM/Track counts from 0 in its text form too, so "4" becomes 5.
             b.text("WM/AlbumTitle", "Album").text("WM/Track", "4");
         },
         "video/x-ms-wmv", "Series", "Album", "5", "(none)"},
        {"album artist without author",
         [](wm_builder &b) {
             b.audio(353, 1).text("WM/AlbumArtist", "Band").dword("WM/TrackNumber", 9);
             // Both track attributes are present and disagree. WM/TrackNumber wins with 9;
             // WM/Track would have given 4.
             b.dword("WM/Track", 3);
         },
         "audio/x-ms-wma", "(none)", "(none)", "9", "(none)"},
        {"video author, no album artist role",
         [](wm_builder &b) {
             // In a video the author is written as artist, but the album artist is not added as a
             // second one, which the check on the artist at index 1 confirms.
             b.video("WMV3", 320, 240, 1, 1).text("Author", "Actor").text("WM/AlbumArtist", "X");
             // The text is not a number, so no track element is written; it must not turn into 1
             // or 0.
             b.text("WM/Track", "x1");
         },
         "video/x-ms-wmv", "(none)", "(none)", "(none)", "Actor"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        wm_builder b;
        r.build(b);
        xmlDoc *doc = run(b, r.mime);
        EXPECT_EQ(element(doc, "dc:title"), r.title);
        EXPECT_EQ(element(doc, "upnp:album"), r.album);
        EXPECT_EQ(element(doc, "upnp:originalTrackNumber"), r.track);
        EXPECT_EQ(element(doc, "upnp:artist"), r.artist);
        EXPECT_EQ(element(doc, "upnp:artist", 1), "(none)");
        if (std::string(r.mime) == "video/x-ms-wmv" && std::string(r.title) == "Episode") {
            EXPECT_EQ(element(doc, "upnp:channelName"), "Station");
        }
        if (std::string(r.name) == "album artist without author") {
            EXPECT_EQ(
                populate_test::xpath(dir_, doc,
                                     "string(//*[local-name()='desc'][@id='Artist']/*[local-name()="
                                     "'artistAlbumArtist'])"),
                "Band");
        }
    }
}

// Three steps work on one document: the WM populator fills the first resource, the common
// populator adds a second one that is internal, and the internal-resource populator then removes
// the first if the file is protected. The order is fixed, since the last step needs both resources
// in place.
TEST_F(WmPopulator, InternalResourcePopulatorWithdrawsThePlainCopyOfProtectedFiles) {
    pmetadata_resource_url_base base;
    pmetadata_resource_url_base_init(&base);
    ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
    // Address and port stay as placeholders in the stored URL base; no real host is needed, as the
    // test looks only at the resources and their protocolInfo.
    ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
    ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/dms/media/"));
    pmetadata_populator *common = keep(pmetadata_common_populator_create());
    pmetadata_populator *internal = keep(pmetadata_wm_internal_resource_populator_create());
    common->set_resource_url_base(common, &base);
    ASSERT_TRUE(
        common->set_parameter(common, pmetadata_common_populator_parameter_name_filter(), "*"));
    for (bool is_protected : {false, true}) {
        SCOPED_TRACE(is_protected);
        wm_builder b;
        b.video("WMV3", 640, 480, 1000000, 1).audio(354, 384000);
        b.info->is_protected = is_protected;
        xmlDoc *doc = run(b, "video/x-ms-wmv");
        ASSERT_TRUE(common->populate(common, last_, doc));
        ASSERT_EQ(populate_test::res_count(doc), 2u);
        EXPECT_TRUE(internal->is_target(internal, last_->source, "video/x-ms-wmv", doc));
        int calls = 0;
        // The hook shows whether any work was done. For an unprotected file populate returns true
        // without touching the document, and the hook is not called at all.
        ASSERT_TRUE(internal->add_hook(internal, "post_populate", record_hook, &calls));
        ASSERT_TRUE(internal->populate(internal, last_, doc));
        // calls lives for one round of the loop, while the populator lives on. Left registered,
        // the hook would write through a dangling pointer in the next round.
        ASSERT_TRUE(internal->remove_hook(internal, "post_populate", record_hook, &calls));
        EXPECT_EQ(calls, is_protected ? 1 : 0);
        EXPECT_EQ(populate_test::res_count(doc), is_protected ? 1u : 2u);
        // This looks at the first resource. In the protected case the internal one has moved up to
        // first place, so the prefix is found at 0; otherwise the plain copy still comes first and
        // the search returns npos.
        EXPECT_EQ(res_attr(doc, "protocolInfo").rfind("internal:", 0),
                  is_protected ? 0u : std::string::npos);
    }
    // A resource whose protocolInfo does not parse ends the walk with false.
    wm_builder b;
    b.audio(353, 64000);
    b.info->is_protected = 1;
    xmlDoc *doc = run(b, "audio/x-ms-wma");
    ASSERT_TRUE(
        pav_xml_set_attribute(pav_xml_find_element(populate_test::item_of(doc)->children, "res"),
                              "protocolInfo", "http-get:*"));
    // "http-get:*" has two of the four colon-separated fields. The false result tells the caller
    // that the walk stopped there and did not skip the entry.
    EXPECT_FALSE(internal->populate(internal, last_, doc));
    // Copies not meant for clients stay: internal ones and those with CI other than 0.
    wm_builder c;
    c.audio(353, 64000);
    c.info->is_protected = 1;
    doc = run(c, "audio/x-ms-wma");
    xmlNode *item = populate_test::item_of(doc);
    xmlNode *res = pav_xml_find_element(item->children, "res");
    ASSERT_TRUE(
        pav_xml_set_attribute(res, "protocolInfo", "http-get:*:audio/x-ms-wma:DLNA.ORG_CI=1"));
    ASSERT_NE(pav_xml_add_element(item, "res", "x"), nullptr);
    // The new resource was added as the last child of the item, so xmlGetLastChild returns it.
    // Looking up "res" by name would find the first resource instead.
    ASSERT_TRUE(pav_xml_set_attribute(xmlGetLastChild(item), "protocolInfo",
                                      "internal:127.0.0.1:audio/x-ms-wma:DLNA.ORG_CI=0"));
    // The file is protected, but neither copy qualifies for removal, so the call succeeds and both
    // stay.
    EXPECT_TRUE(internal->populate(internal, last_, doc));
    EXPECT_EQ(populate_test::res_count(doc), 2u);
    // Released at the very end, after the last call to a populator in this test.
    pmetadata_resource_url_base_free(&base);
}

// ---------------------------------------------------------------------------------------------
// MP4

pmedia_mp4_info eligible_audio() {
    // Baseline for the MP4 rules: stereo AAC that meets the layout conditions and fits the smaller
    // audio profile. avc and mp4v build on it, so a change here shifts the audio part of the video
    // rows as well. It is returned by value and holds no heap memory.
    pmedia_mp4_info i;
    pmedia_mp4_info_init(&i);
    memcpy(i.major_brand, "isom", 4);
    // 10000 ms. size_for assumes exactly this duration, so the two must be changed together.
    i.duration = 10000;
    i.has_audio = 1;
    i.audio_codec = PMEDIA_MP4_AUDIO_MP4A;
    i.audio_object_type = 2;
    i.audio_avg_bitrate = 128000;
    i.channels = 2;
    i.channel_pair_elements = 1;
    i.sample_rate = 48000;
    // Four separate conditions on the file layout, all met here. The table shows that three of
    // them are required, while a file with moov after mdat still gets its profile.
    i.layout_ok = i.moov_before_mdat = i.interleave_ok = i.moov_size_ok = 1;
    return i;
}

// Adds AVC video to the audio baseline. Level is ten times the usual number, so 30 is level 3.0,
// and the frame rate is in thousandths. constraint_set1 is on by default because one of the
// Baseline profiles needs it; a row clears it to show the next rule taking over.
pmedia_mp4_info avc(uint8_t profile, uint8_t level, uint16_t w, uint16_t h, uint32_t f, uint32_t vb,
                    bool s1 = true) {
    pmedia_mp4_info i = eligible_audio();
    i.video_codec = PMEDIA_MP4_VIDEO_AVC;
    i.video_profile = profile;
    i.video_level = level;
    i.constraint_set1_flag = s1;
    i.width = w;
    i.height = h;
    i.frame_rate = f;
    i.video_avg_bitrate = vb;
    return i;
}

// Reuses avc for size and rates, with the AVC profile and level set to 0, and then changes the
// codec. For this codec the profile and level are one combined code, kept in visual_profile_level.
pmedia_mp4_info mp4v(uint32_t pl, uint16_t w, uint16_t h, uint32_t f, uint32_t vb) {
    pmedia_mp4_info i = avc(0, 0, w, h, f, vb);
    i.video_codec = PMEDIA_MP4_VIDEO_MP4V;
    i.visual_profile_level = pl;
    return i;
}

// The size giving overall bitrate T over the 10 s of the records above.
uint64_t size_for(uint64_t t) {
    // Inverse of size * 8000 / duration, rounded up so that the rate does not fall short of t. For
    // t = 348161 the result is 435202 bytes, which gives 348161.6; rounded down, 435201 bytes
    // would give 348160.8, truncated to 348160, and the row meant to lie past the bound would lie
    // on it.
    return (t * 10000 + 7999) / 8000;
}

TEST(Mp4Profile, DecisionTableBothSidesOfEachBound) {
    struct row {
        const char *name;
        std::function<pmedia_mp4_info()> make;
        // The wanted overall bitrate in bits per second, set apart from the audio and video
        // averages in the record. It reaches the function as a file size, so a row can exceed the
        // overall limit while both streams stay within theirs.
        uint64_t t;
        const char *pn;
    };
    // Same idea as in the MPEG table, but the baseline is a value copied into the closure, so each
    // call edits a copy of its own.
    auto with = [](pmedia_mp4_info base, std::function<void(pmedia_mp4_info &)> f) {
        return [base, f] {
            pmedia_mp4_info i = base;
            f(i);
            return i;
        };
    };
    const auto aac = eligible_audio();
    const auto vga = avc(66, 30, 640, 480, 30000, 1800000);
    // The rules are tried in turn, so failing one can lead to a wider one instead of to no
    // profile. Baseline 3.0 VGA is L3L at 2000000, but L31 once the total reaches 5242881. Main
    // 3.1 at 720p and 60 fps fails the Main rules and is taken by the High rule. Where rows differ
    // by one unit, the last accepted value and the first refused one are both pinned.
    const std::vector<row> rows = {
        {"AAC 128k", [&] { return aac; }, 130000, "AAC_ISO_320"},
        {"AAC at 327680, T 348160", with(aac, [](auto &i) { i.audio_avg_bitrate = 327680; }),
         348160, "AAC_ISO_320"},
        {"AAC at 327681", with(aac, [](auto &i) { i.audio_avg_bitrate = 327681; }), 340000,
         "AAC_ISO"},
        {"AAC T 348161", [&] { return aac; }, 348161, "AAC_ISO"},
        {"AAC 384k", with(aac, [](auto &i) { i.audio_avg_bitrate = 384000; }), 390000, "AAC_ISO"},
        {"AMR", with(aac, [](auto &i) { i.audio_codec = PMEDIA_MP4_AUDIO_SAMR, i.channels = 1; }),
         13000, "AMR_3GPP"},
        {"HE-AAC", with(aac, [](auto &i) { i.audio_object_type = 5; }), 130000, "HEAAC_L2_ISO"},
        {"HE-AAC with PS", with(aac, [](auto &i) { i.audio_object_type = 29; }), 130000,
         "HEAAC_L2_ISO"},
        {"HE-AAC 96 kHz",
         with(aac, [](auto &i) { i.audio_object_type = 5, i.sample_rate = 96000; }), 130000, "-"},
        {"AAC 3 channels", with(aac, [](auto &i) { i.channels = 3; }), 130000, "AAC_MULT5_ISO"},
        {"AAC 5.1 at 1440000",
         with(aac,
              [](auto &i) {
                  // The overall rate is 1450000 in this row and the next, so only the audio
                  // average differs: 1440000 is the last value accepted and 1440001 the first
                  // refused.
                  i.channels = 6, i.single_channel_elements = 1, i.audio_avg_bitrate = 1440000;
              }),
         1450000, "AAC_MULT5_ISO"},
        {"AAC 5.1 at 1440001",
         with(aac,
              [](auto &i) {
                  i.channels = 6, i.single_channel_elements = 1, i.audio_avg_bitrate = 1440001;
              }),
         1450000, "-"},
        {"AAC 7.1", with(aac, [](auto &i) { i.channels = 8; }), 130000, "-"},
        {"AAC two single elements", with(aac, [](auto &i) { i.single_channel_elements = 2; }),
         130000, "-"},
        {"AAC 96 kHz", with(aac, [](auto &i) { i.sample_rate = 96000; }), 130000, "-"},
        {"ALAC", with(aac, [](auto &i) { i.audio_codec = PMEDIA_MP4_AUDIO_ALAC; }), 130000, "-"},
        {"layout", with(aac, [](auto &i) { i.layout_ok = 0; }), 130000, "-"},
        {"moov after mdat (served moov first)", with(aac, [](auto &i) { i.moov_before_mdat = 0; }),
         130000, "AAC_ISO_320"},
        {"interleave", with(aac, [](auto &i) { i.interleave_ok = 0; }), 130000, "-"},
        {"moov size", with(aac, [](auto &i) { i.moov_size_ok = 0; }), 130000, "-"},
        {"no channels", with(aac, [](auto &i) { i.channels = 0; }), 130000, "-"},
        {"no duration", with(aac, [](auto &i) { i.duration = 0; }), 130000, "-"},
        {"BL 3.0 VGA", [&] { return vga; }, 2000000, "AVC_MP4_BL_L3L_SD_AAC"},
        {"BL 3.0 VGA without constraint_set1",
         with(vga, [](auto &i) { i.constraint_set1_flag = 0; }), 2000000, "AVC_MP4_BL_L31_HD_AAC"},
        {"BL 3.0 VGA audio 262145", with(vga, [](auto &i) { i.audio_avg_bitrate = 262145; }),
         2000000, "-"},
        {"BL 3.0 VGA T 5242881", [&] { return vga; }, 5242881, "AVC_MP4_BL_L31_HD_AAC"},
        {"BL 3.0 VGA 30.001 fps", with(vga, [](auto &i) { i.frame_rate = 30001; }), 2000000,
         "AVC_MP4_BL_L31_HD_AAC"},
        {"BL 3.0 720x480 29.97",
         with(vga, [](auto &i) { i.width = 720, i.height = 480, i.frame_rate = 29970; }), 2000000,
         "AVC_MP4_BL_L3L_SD_AAC"},
        {"BL 3.0 720x480 30", with(vga, [](auto &i) { i.width = 720, i.height = 480; }), 2000000,
         "-"},
        {"BL 3.0 720x576 25",
         with(vga, [](auto &i) { i.width = 720, i.height = 576, i.frame_rate = 25000; }), 2000000,
         "AVC_MP4_BL_L3L_SD_AAC"},
        {"BL 3.2 720p 60", [] { return avc(66, 32, 1280, 720, 60000, 10000000); }, 15000000,
         "AVC_MP4_BL_L32_HD_AAC"},
        {"BL 3.1 720p 30", [] { return avc(66, 31, 1280, 720, 30000, 10000000); }, 15000000,
         "AVC_MP4_BL_L31_HD_AAC"},
        {"BL 3.1 720p 30 T 15728641", [] { return avc(66, 31, 1280, 720, 30000, 10000000); },
         15728641, "AVC_MP4_BL_L32_HD_AAC"},
        {"BL 4.0 720p", [] { return avc(66, 40, 1280, 720, 30000, 10000000); }, 15000000, "-"},
        {"BL 1.2 QCIF 15", [] { return avc(66, 12, 176, 144, 15000, 300000); }, 500000,
         "AVC_MP4_BL_CIF15_AAC_520"},
        {"BL 1.2 QCIF 15 T 600000", [] { return avc(66, 12, 176, 144, 15000, 300000); }, 600000,
         "AVC_MP4_BL_CIF15_AAC"},
        {"BL 1.2 240x135", [] { return avc(66, 12, 240, 135, 15000, 300000); }, 600000, "-"},
        {"BL 1.2 240x135 T 532480", [] { return avc(66, 12, 240, 135, 15000, 300000); }, 532480,
         "AVC_MP4_BL_CIF15_AAC_520"},
        {"BL 1.2 QVGA 20", [] { return avc(66, 12, 320, 240, 20000, 300000); }, 600000,
         "AVC_MP4_BL_CIF15_AAC"},
        {"BL 1.2 QVGA 20.001, then class 4", [] { return avc(66, 12, 320, 240, 20001, 300000); },
         600000, "AVC_MP4_BL_CIF30_AAC_940"},
        {"BL 1.2 CIF 15.001, class 4", [] { return avc(66, 12, 352, 288, 15001, 300000); }, 600000,
         "AVC_MP4_BL_CIF30_AAC_940"},
        {"BL 2.0 QVGA 30", [] { return avc(66, 20, 320, 240, 30000, 786432); }, 962560,
         "AVC_MP4_BL_CIF30_AAC_940"},
        {"BL 2.0 QVGA 30 VB 786433", [] { return avc(66, 20, 320, 240, 30000, 786433); }, 900000,
         "-"},
        {"BL 2.0 QVGA 30 T 962561", [] { return avc(66, 20, 320, 240, 30000, 700000); }, 962561,
         "-"},
        {"BL 2.1 QVGA", [] { return avc(66, 21, 320, 240, 30000, 700000); }, 900000, "-"},
        {"Main 3.1 720p 30", [] { return avc(77, 31, 1280, 720, 30000, 8000000); }, 9000000,
         "AVC_MP4_MP_HD_720p_AAC"},
        {"Main 3.1 VGA 60", [] { return avc(77, 31, 640, 480, 60000, 8000000); }, 9000000,
         "AVC_MP4_MP_HD_720p_AAC"},
        {"Main 3.1 720p 60, then High rules", [] { return avc(77, 31, 1280, 720, 60000, 8000000); },
         9000000, "AVC_MP4_HP_HD_AAC"},
        {"Main 4.0 1080 30", [] { return avc(77, 40, 1920, 1080, 30000, 20480000); }, 22020096,
         "AVC_MP4_MP_HD_1080i_AAC"},
        {"Main 4.0 1080 VB 20480001", [] { return avc(77, 40, 1920, 1080, 30000, 20480001); },
         22020096, "AVC_MP4_HP_HD_AAC"},
        {"Main 3.0 720x480 29.97", [] { return avc(77, 30, 720, 480, 29970, 2000000); }, 2500000,
         "AVC_MP4_MP_SD_AAC_MULT5"},
        {"Main 3.0 720x480 30, then High rules",
         [] { return avc(77, 30, 720, 480, 30000, 2000000); }, 2500000, "AVC_MP4_HP_HD_AAC"},
        {"Main 3.0 720x576 25 with 5.1",
         with(avc(77, 30, 720, 576, 25000, 2000000),
              [](auto &i) { i.channels = 6, i.single_channel_elements = 1; }),
         2500000, "AVC_MP4_MP_SD_AAC_MULT5"},
        {"Main 3.0 720x576 25 with 5.1 T 10485761",
         with(avc(77, 30, 720, 576, 25000, 2000000),
              [](auto &i) { i.channels = 6, i.single_channel_elements = 1; }),
         10485761, "-"},
        {"Main 3.0 VGA with HE-AAC",
         with(avc(77, 30, 640, 480, 30000, 2000000), [](auto &i) { i.audio_object_type = 5; }),
         2500000, "AVC_MP4_MP_SD_HEAAC_L2"},
        {"Main 3.0 QVGA", [] { return avc(77, 30, 320, 240, 30000, 500000); }, 600000,
         "AVC_MP4_MP_SD_AAC_MULT5"},
        {"Main 4.1 1080", [] { return avc(77, 41, 1920, 1080, 30000, 8000000); }, 9000000, "-"},
        {"High 4.0 1080 29.97", [] { return avc(100, 40, 1920, 1080, 29970, 8000000); }, 9000000,
         "AVC_MP4_HP_HD_AAC"},
        {"High 4.0 1080 29.5", [] { return avc(100, 40, 1920, 1080, 29500, 8000000); }, 9000000,
         "-"},
        {"High 4.0 any size", [] { return avc(100, 40, 1000, 500, 25000, 8000000); }, 26214400,
         "AVC_MP4_HP_HD_AAC"},
        {"High 4.0 T 26214401", [] { return avc(100, 40, 1920, 1080, 25000, 8000000); }, 26214401,
         "-"},
        {"High 4.1", [] { return avc(100, 41, 1920, 1080, 25000, 8000000); }, 9000000, "-"},
        {"High 10", [] { return avc(110, 40, 1920, 1080, 25000, 8000000); }, 9000000, "-"},
        {"High with AMR",
         with(avc(100, 40, 1920, 1080, 25000, 8000000),
              [](auto &i) { i.audio_codec = PMEDIA_MP4_AUDIO_SAMR; }),
         9000000, "-"},
        {"High with brand 3gp4",
         with(avc(100, 40, 1920, 1080, 25000, 8000000),
              [](auto &i) { i.compatible_brands = const_cast<char *>("isom3gp4"); }),
         9000000, "-"},
        {"High with major 3gr6",
         with(avc(100, 40, 1920, 1080, 25000, 8000000),
              [](auto &i) { memcpy(i.major_brand, "3gr6", 4); }),
         9000000, "-"},
        {"High with 3gp across brands",
         with(avc(100, 40, 1920, 1080, 25000, 8000000),
              [](auto &i) { i.compatible_brands = const_cast<char *>("is3gpxyz"); }),
         9000000, "AVC_MP4_HP_HD_AAC"},
        {"MPEG-4 SP L3 VGA", [] { return mp4v(3, 640, 480, 30000, 3145728); }, 4096000,
         "MPEG4_P2_MP4_SP_VGA_AAC"},
        {"MPEG-4 SP L3 640x360 T 4096001", [] { return mp4v(3, 640, 360, 30000, 1000000); },
         4096001, "-"},
        {"MPEG-4 SP VGA audio 262145",
         with(mp4v(3, 640, 480, 30000, 1000000), [](auto &i) { i.audio_avg_bitrate = 262145; }),
         2000000, "-"},
        {"MPEG-4 SP L1 QCIF", [] { return mp4v(1, 176, 144, 30000, 131072); }, 307200,
         "MPEG4_P2_MP4_SP_L2_AAC"},
        {"MPEG-4 SP L0 CIF 15", [] { return mp4v(8, 352, 288, 15000, 100000); }, 300000,
         "MPEG4_P2_MP4_SP_L2_AAC"},
        {"MPEG-4 SP L0 CIF 15.001", [] { return mp4v(8, 352, 288, 15001, 100000); }, 300000, "-"},
        {"MPEG-4 SP L1 QCIF audio 131073",
         with(mp4v(1, 176, 144, 30000, 100000), [](auto &i) { i.audio_avg_bitrate = 131073; }),
         300000, "-"},
        {"MPEG-4 SP L3 QCIF", [] { return mp4v(3, 176, 144, 30000, 100000); }, 300000, "-"},
        {"MPEG-4 ASP", [] { return mp4v(0xF3, 640, 480, 30000, 100000); }, 300000, "-"},
        {"H.263", with(vga, [](auto &i) { i.video_codec = PMEDIA_MP4_VIDEO_S263; }), 2000000, "-"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // These records are plain values that are never passed to pmedia_mp4_info_free, which is
        // why rows may point compatible_brands at a string literal. Brands are read in groups of
        // four: "is3gpxyz" is "is3g" and "pxyz", so the "3gp" across the border does not count.
        const pmedia_mp4_info info = r.make();
        const char *pn = pmetadata_mp4_choose_profile(&info, size_for(r.t));
        // No match is reported as null, shown as "-" in the table, so both sides are strings and a
        // mismatch prints readable names.
        EXPECT_STREQ(pn != nullptr ? pn : "-", r.pn);
    }
}

void free_mp4(void *i) {
    pmedia_mp4_info_free(static_cast<pmedia_mp4_info *>(i));
}

// Runs the populator on a full record: tags from the info, title and class from the metadata,
// attributes from both info and file. It then populates again with duration 0 to show which parts
// of the output depend on it.
TEST_F(FormatPopulators, Mp4TagsAndAttributes) {
    pmetadata_populator *p = keep(pmetadata_mp4_base_populator_create());
    pmedia_mp4_info *info = pmedia_mp4_info_create();
    *info = eligible_audio();
    // The assignment above replaced the whole struct, this flag included. The record came from
    // pmedia_mp4_info_create, so it has to be marked as heap owned again for pmedia_mp4_info_free
    // to treat it as such.
    info->heap_owned = 1;
    // The control byte becomes a space, as in the MPEG texts, and the cleaned name "Art ist" is
    // used for both creator and artist.
    info->artist = clone("Art\x01ist");
    info->album_artist = clone("Band");
    info->album = clone("Album");
    info->genre = clone("Rock");
    info->comment = clone("About");
    info->copyright = clone("(c)");
    info->track_number = 4;
    // 4294967296 ms, one more than an unsigned 32-bit value can hold. The cast keeps the addition
    // in 64 bits.
    info->duration = (uint64_t{UINT32_MAX} + 1);
    info->bits_per_sample = 16;
    pmedia_metadata *m = metadata(pmedia_mp4_metadata_get_type_id(), info, free_mp4, "audio/mp4");
    ASSERT_TRUE(m->set_title(m, "Title"));
    ASSERT_TRUE(m->set_class(m, "object.item.audioItem.musicTrack"));
    xmlDoc *doc = skeleton("audio/mp4");
    ASSERT_TRUE(p->populate(p, m, doc));
    EXPECT_EQ(element(doc, "dc:title"), "Title");
    EXPECT_EQ(element(doc, "upnp:class"), "object.item.audioItem.musicTrack");
    EXPECT_EQ(element(doc, "dc:creator"), "Art ist");
    EXPECT_EQ(element(doc, "upnp:artist"), "Art ist");
    EXPECT_EQ(element(doc, "pemra:albumArtist"), "Band");
    EXPECT_EQ(element(doc, "upnp:album"), "Album");
    EXPECT_EQ(element(doc, "upnp:genre"), "Rock");
    EXPECT_EQ(element(doc, "upnp:originalTrackNumber"), "4");
    EXPECT_EQ(element(doc, "dc:description"), "About");
    EXPECT_EQ(element(doc, "dc:rights"), "(c)");
    // A duration beyond the DIDL-Lite form is left out; the bitrate is still written.
    EXPECT_EQ(res_attr(doc, "duration"), "(none)");
    // 12345 * 1000 / 4294967296 rounds down to 0. The overall bitrate is then far below the limit
    // of the 320 profile, which is why AAC_ISO_320 is expected in the next line.
    EXPECT_EQ(res_attr(doc, "bitrate"), "0");
    EXPECT_EQ(res_attr(doc, "protocolInfo"), "*:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_CI=0");
    EXPECT_EQ(res_attr(doc, "nrAudioChannels"), "2");
    EXPECT_EQ(res_attr(doc, "sampleFrequency"), "48000");
    EXPECT_EQ(res_attr(doc, "bitsPerSample"), "16");
    EXPECT_EQ(res_attr(doc, "size"), "12345");
    EXPECT_EQ(res_attr(doc, "resolution"), "(none)");
    EXPECT_TRUE(populate_test::well_formed(dir_, doc));
    // Duration 0: no bitrate, no duration, no profile.
    info->duration = 0;
    doc = skeleton("audio/mp4");
    ASSERT_TRUE(p->populate(p, m, doc));
    EXPECT_EQ(res_attr(doc, "duration"), "(none)");
    EXPECT_EQ(res_attr(doc, "bitrate"), "(none)");
    EXPECT_EQ(res_attr(doc, "protocolInfo"), "*:*:audio/mp4:DLNA.ORG_CI=0");
    EXPECT_FALSE(
        p->populate(p, metadata("x", nullptr, nullptr, "audio/mp4"), skeleton("audio/mp4")));
}

}  // namespace
