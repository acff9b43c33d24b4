// The ASF header reader and the WM parser family: ffmpeg's WMA and WMV files against ffprobe,
// mediainfo and exiftool, mutagen's typed attributes and WM/Picture values, and hand-built
// objects for the unknown, cut, broadcast, encrypted, DVR-MS and picture cases.
#include <gtest/gtest.h>
#include <string.h>

#include <cstdio>
#include <string>

#include "media/pmedia_extract_source.h"
#include "media/pmedia_param.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_wm.h"
#include "media/pmedia_wm_info.h"
#include "media/tests/pmedia_image_test_support.h"
#include "util/pu_alloc.h"

namespace {

// The fixture script runs on the first call only: dir is a function-local static, so later calls
// return the same path and tests in one process share one set of generated files.
const std::string &wm_fixture_dir() {
    static const std::string dir =
        pmedia_test::generate_fixtures("make_wm_fixtures.sh", "wm_fixture_tool.py", "wm_fixtures");
    return dir;
}

// Names a file at the top of the fixture directory, where the encoded audio and video files and
// the cover images are. The first call from any test also triggers generation.
std::string wm_fixture(const std::string &name) {
    return wm_fixture_dir() + "/" + name;
}

// Names a file in the objects subdirectory, which holds the hand-built headers. Asking for one
// goes through wm_fixture_dir too, so the files exist before a path is handed out.
std::string object_fixture(const std::string &name) {
    return wm_fixture_dir() + "/objects/" + name;
}

// A field of ffprobe's compact output for the first stream of kind ("a" or "v").
std::string ffprobe_value(const std::string &path, const char *kind, const std::string &key) {
    // The writer options drop the section wrappers and the key names, so ffprobe prints the bare
    // value and the result can be compared as text. The path is quoted for the shell, and error
    // output is discarded.
    const std::string out = pu_testing::run_command(
        "ffprobe -v error -select_streams " + std::string(kind) + ":0 -show_entries stream=" + key +
        " -of default=nw=1:nk=1 " + pu_testing::shell_quote(path) + " 2>/dev/null");
    // Keeps the first output line. Without a newline find gives npos and substr returns the whole
    // text, so empty output stays empty.
    return out.substr(0, out.find('\n'));
}

// Runs one mediainfo template such as "General;%Duration%". The template is shell-quoted because
// its semicolon would otherwise end the command. Trailing line ends are stripped so the value
// compares equal to std::to_string output.
std::string mediainfo_value(const std::string &path, const std::string &inform) {
    std::string out =
        pu_testing::run_command("mediainfo --Output=" + pu_testing::shell_quote(inform) + " " +
                                pu_testing::shell_quote(path) + " 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Ties a pmedia_wm_info to a scope: initialised, filled from a file, freed on exit. A failed parse
// sets ok to false but leaves info readable, and several tests rely on that to check what was
// collected before the failure.
struct parsed {
    pmedia_wm_info info;
    bool ok = false;
    explicit parsed(const std::string &path) {
        // Must come before the parse, since the destructor frees info whether or not the parse
        // succeeded.
        pmedia_wm_info_init(&info);
        ok = pmedia_wm_info_parse_file(&info, path.c_str());
    }
    ~parsed() { pmedia_wm_info_free(&info); }
    // Copying is deleted because two copies would free the same arrays and strings.
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

// Formats a stored GUID in the usual text form. The first three groups are stored little-endian,
// so their bytes are printed in reverse, while the last eight bytes are printed as stored. Bytes
// 30 26 .. 75 at the start thus become "75B22630". The result has 36 characters, so with its
// terminator it fits in 40.
std::string guid_text(const pmedia_wm_guid &g) {
    const uint8_t *b = g.bytes;
    char text[40];
    snprintf(text, sizeof text,
             "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[3], b[2],
             b[1], b[0], b[5], b[4], b[7], b[6], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
             b[15]);
    return text;
}

// The array holds untyped pointers, hence the cast. The entry belongs to info and must not be used
// after info is freed.
const pmedia_wm_attribute *attribute(const pmedia_wm_info &info, uint32_t i) {
    return static_cast<const pmedia_wm_attribute *>(pu_ptr_array_get_pos(&info.attributes, i));
}

// Spot-checks positions, because other code and the file builder below pick object GUIDs by index.
// Inserting an entry in the middle would shift the ones after it and fail here. Slots 0 and 33 are
// expected to hold the same GUID, so duplicates are allowed in this table.
TEST(WmTables, GuidsInTheirPlaces) {
    EXPECT_EQ("75B22630-668E-11CF-A6D9-00AA0062CE6C", guid_text(asf_object_guids[0]));
    EXPECT_EQ("75B22630-668E-11CF-A6D9-00AA0062CE6C", guid_text(asf_object_guids[33]));
    EXPECT_EQ("26F18B5D-4584-47EC-9F5F-0E651F0452C9", guid_text(asf_object_guids[34]));
    EXPECT_EQ("D9AADE20-7C17-4F9C-BC28-8555DD98E2A2", guid_text(asf_object_guids[36]));
    EXPECT_EQ("3AFB65E2-47EF-40F2-AC2C-70A90D71D343", guid_text(asf_object_guids[43]));
    EXPECT_EQ("7A079BB6-DAA4-4E12-A5CA-91D38DC11A8D", guid_text(asf_object_guids[49]));
    EXPECT_EQ("6698B84E-0AFA-4330-AEB2-1C0A98D7A44D", guid_text(asf_object_guids[63]));
    // The layout of the file: the first group little-endian.
    EXPECT_EQ(0x30, asf_object_guids[0].bytes[0]);
    EXPECT_EQ(0x26, asf_object_guids[0].bytes[1]);
    EXPECT_EQ(0x75, asf_object_guids[0].bytes[3]);
    // The third group is swapped as well: "11CF" is stored as CF 11, which puts 11 in byte 7.
    EXPECT_EQ(0x11, asf_object_guids[0].bytes[7]);
    // From byte 8 on the stored order equals the text order, so the fourth group "A6D9" starts
    // with A6.
    EXPECT_EQ(0xA6, asf_object_guids[0].bytes[8]);
    // The reference GUIDs differ only in the last byte of the first group, which counts up from
    // D0: i = 0 gives C4C4C4D0, i = 1 gives C4C4C4D1. The index can therefore be read off the
    // GUID.
    for (uint32_t i = 0; i < PMEDIA_WM_REFERENCE_GUID_COUNT; ++i) {
        char text[40];
        snprintf(text, sizeof text, "C4C4C4%02X-0049-4E2B-98FB-9537F6CE516D", 0xD0 + i);
        EXPECT_EQ(text, guid_text(reference_guids[i]));
    }
    // No GUID is in the media type table twice, so every lookup has one answer.
    for (uint32_t i = 0; i < PMEDIA_WM_MEDIA_TYPE_GUID_COUNT; ++i)
        for (uint32_t j = i + 1; j < PMEDIA_WM_MEDIA_TYPE_GUID_COUNT; ++j)
            EXPECT_NE(guid_text(media_type_guids[i]), guid_text(media_type_guids[j]));
}

// Checks the matching rules for stream types. A rule has three cells, each an index into
// media_type_guids or -1 for a wildcard, and a handler number in the fourth column. Comparing by
// GUID text keeps the expectation valid if media_type_guids is reordered and the indices follow.
TEST(WmTables, RuleRowsNameTheirTypes) {
    const char *const any = "";
    // GUIDs are written as guid_text prints them, in upper case, because the comparison is on the
    // text. The marker any stands for a cell whose index must be -1.
    struct row {
        const char *major, *subtype, *format;
        int32_t handler;
    };
    // Row order matters, since a stream can fit several rows. Rows 0 and 1 share major type and
    // subtype, so the one that also names a format comes first; row 5 fits on the format alone and
    // precedes the audio major type in row 6. The last row is all wildcards and would hide
    // anything placed after it.
    const row rows[16] = {
        {"B88B8A89-B049-4C80-ADCF-5898985E22C1", "F52ADDAA-36F0-43F5-95EA-6D866484262A",
         "0F6417D6-C318-11D0-A43F-00A0C9223196", 0},
        {"B88B8A89-B049-4C80-ADCF-5898985E22C1", "F52ADDAA-36F0-43F5-95EA-6D866484262A", any, 0},
        {"31178C9D-03E1-4528-B582-3DF9DB22F503", "E436EB81-524F-11CE-9F53-0020AF0BA770",
         "05589F81-C356-11CE-BF01-00AA0055595A", 1},
        {"670AEA80-3A82-11D0-B79B-00AA003767A7", "6E8D4A22-310C-11D0-B79A-00AA003767A7",
         "0F6417D6-C318-11D0-A43F-00A0C9223196", 0},
        {"73646976-0000-0010-8000-00AA00389B71", any, any, 0},
        {any, any, "05589F81-C356-11CE-BF01-00AA0055595A", 1},
        {"73647561-0000-0010-8000-00AA00389B71", any, any, 0},
        {"73747874-0000-0010-8000-00AA00389B71", any, any, 0},
        {"7364696D-0000-0010-8000-00AA00389B71", any, any, 0},
        {"E436EB83-524F-11CE-9F53-0020AF0BA770", "E436EB86-524F-11CE-9F53-0020AF0BA770", any, 0},
        {"E436EB83-524F-11CE-9F53-0020AF0BA770", "E436EB85-524F-11CE-9F53-0020AF0BA770", any, 0},
        {"656C6966-0000-0010-8000-00AA00389B71", any, any, 0},
        {"73636D64-0000-0010-8000-00AA00389B71", any, any, 0},
        {"670AEA80-3A82-11D0-B79B-00AA003767A7", any, any, 0},
        {"0482DEE3-7817-11CF-8A03-00AA006ECB65", any, any, 0},
        {any, any, any, 0},
    };
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const char *cells[3] = {rows[i].major, rows[i].subtype, rows[i].format};
        for (int c = 0; c < 3; ++c) {
            const int32_t index = media_type_guids_sets[i][c];
            if (*cells[c] == '\0') {
                EXPECT_EQ(-1, index);
            } else {
                // These two stop the test before the lookup below, because a bad index would read
                // outside media_type_guids.
                ASSERT_GE(index, 0);
                ASSERT_LT(index, static_cast<int32_t>(PMEDIA_WM_MEDIA_TYPE_GUID_COUNT));
                EXPECT_EQ(cells[c], guid_text(media_type_guids[index]));
            }
        }
        // The handler is checked for wildcard rows too. It is 1 in the two rows that name the
        // format 05589F81-..., and 0 in the others.
        EXPECT_EQ(rows[i].handler, media_type_guids_sets[i][3]);
    }
}

// ---- ffmpeg's files

TEST(WmInfo, FfmpegFilesAgainstTheReferenceReaders) {
    // Two audio files and one with video, so the checks that depend on video run in both
    // directions.
    for (const char *name : {"mono.wma", "stereo.wma", "video.wmv"}) {
        SCOPED_TRACE(name);
        const std::string path = wm_fixture(name);
        parsed p(path);
        ASSERT_TRUE(p.ok);
        uint64_t duration = 0;
        pmedia_wm_info_get_duration(&p.info, &duration);
        // mediainfo reports milliseconds and the reader 100-nanosecond units, hence the factor
        // 10000: 2000 ms is 20000000.
        EXPECT_EQ(std::stoull(mediainfo_value(path, "General;%Duration%")) * 10000, duration);
        uint32_t v = 0;
        pmedia_wm_info_get_max_bitrate(&p.info, &v);
        EXPECT_EQ(mediainfo_value(path, "General;%OverallBitRate_Maximum%"), std::to_string(v));
        pmedia_wm_info_get_audio_channels(&p.info, &v);
        EXPECT_EQ(ffprobe_value(path, "a", "channels"), std::to_string(v));
        pmedia_wm_info_get_audio_sample_rate(&p.info, &v);
        EXPECT_EQ(ffprobe_value(path, "a", "sample_rate"), std::to_string(v));
        pmedia_wm_info_get_audio_format_tag(&p.info, &v);
        // ffprobe prints the tag as hexadecimal text with a 0x prefix, which stoul accepts in base
        // 16. Comparing numbers avoids depending on padding or letter case.
        EXPECT_EQ(std::stoul(ffprobe_value(path, "a", "codec_tag"), nullptr, 16), v);
        pmedia_wm_info_get_audio_bitrate(&p.info, &v);
        EXPECT_EQ(ffprobe_value(path, "a", "bit_rate"), std::to_string(v));
        const bool video = std::string(name) == "video.wmv";
        pu_bool has_video = false;
        // has_video answers twice, through its return value and through the out parameter, and
        // both must agree. For the audio files the return value is expected to be false as well.
        // The != 0 turns pu_bool into a plain bool before comparing.
        EXPECT_EQ(video, pmedia_wm_info_has_video(&p.info, &has_video) != 0);
        EXPECT_EQ(video, has_video != 0);
        // Of these three files only the one with video is expected to carry a Simple Index.
        EXPECT_EQ(video, p.info.has_simple_index != 0);
        EXPECT_FALSE(p.info.is_protected);
        if (video) {
            pmedia_wm_info_get_video_fourcc(&p.info, &v);
            // The fourcc is compared as a 32-bit number, so the byte order in which the reader
            // packs the four characters is covered too.
            EXPECT_EQ(std::stoul(ffprobe_value(path, "v", "codec_tag"), nullptr, 16), v);
            uint32_t w = 0, h = 0;
            pmedia_wm_info_get_video_resolution(&p.info, &w, &h);
            EXPECT_EQ(ffprobe_value(path, "v", "width"), std::to_string(w));
            EXPECT_EQ(ffprobe_value(path, "v", "height"), std::to_string(h));
        }
        for (const char *key : {"Title", "Author", "Copyright", "Description"}) {
            const char *value = nullptr;
            // An assertion rather than an expectation: if the lookup fails, value stays null and
            // the string comparison that follows would read through it.
            ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&p.info, key, &value)) << key;
            EXPECT_EQ(pmedia_test::exiftool_value(path, key), value);
        }
        // ffmpeg names its codecs in a Codec List.
        ASSERT_GE(pu_array_count(&p.info.codecs), 1u);
        // In video.wmv the audio codec is the second entry of the list, in the audio files the
        // first.
        EXPECT_EQ(
            pmedia_test::exiftool_value(path, "AudioCodecName"),
            static_cast<pmedia_wm_codec *>(pu_ptr_array_get_pos(&p.info.codecs, video ? 1 : 0))
                ->name);
        // None of these files has a cover, and a missing picture is reported as a null pointer
        // rather than an empty picture.
        EXPECT_EQ(nullptr, p.info.picture);
    }
}

// The typed getters look an attribute up by name and answer only for a type they accept; other
// types and missing names return false.
TEST(WmInfo, TypedAttributesInFileOrder) {
    const std::string path = wm_fixture("typed.wma");
    parsed p(path);
    ASSERT_TRUE(p.ok);
    const char *s = nullptr;
    ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&p.info, "WM/AlbumTitle", &s));
    EXPECT_EQ(pmedia_test::exiftool_value(path, "AlbumTitle"), s);
    // mutagen keeps the second WM/Genre value in the Metadata Library, which the reader reads
    // only for WM/WMCollectionID (two values in the Extended Content Description: ecd_typed.wma).
    ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&p.info, "WM/Genre", &s));
    EXPECT_EQ(pmedia_test::exiftool_value(path, "Genre"), s);
    uint32_t dword = 0;
    EXPECT_FALSE(pmedia_wm_info_get_attribute_dword(&p.info, "WM/TrackNumber", &dword));
    ASSERT_TRUE(pmedia_wm_info_get_attribute_dword(&p.info, "Test/DWord", &dword));
    EXPECT_EQ(123456u, dword);
    // A boolean is read through the dword getter and comes back as 1.
    ASSERT_TRUE(pmedia_wm_info_get_attribute_dword(&p.info, "Test/Bool", &dword));
    EXPECT_EQ(1u, dword);
    uint64_t qword = 0;
    ASSERT_TRUE(pmedia_wm_info_get_attribute_qword(&p.info, "Test/QWord", &qword));
    // The value needs more than 32 bits: 2^40 + 5 is 1099511627781, and a reader that kept only
    // the low half would return 5.
    EXPECT_EQ((uint64_t{1} << 40) + 5, qword);
    // A dword is not widened for the qword getter, so callers must ask with the matching width.
    EXPECT_FALSE(pmedia_wm_info_get_attribute_qword(&p.info, "Test/DWord", &qword));
    uint16_t word = 0;
    ASSERT_TRUE(pmedia_wm_info_get_attribute_word(&p.info, "Test/Word", &word));
    // 513 is 0x0201, whose two bytes differ, so reading them in the wrong order would give 258.
    EXPECT_EQ(513u, word);
    // The attribute list does hold byte arrays, as the loop below expects, yet the string getter
    // refuses them. A missing name fails in the same way, so false alone does not tell the two
    // apart.
    EXPECT_FALSE(pmedia_wm_info_get_attribute_string(&p.info, "Test/Bytes", &s));
    EXPECT_FALSE(pmedia_wm_info_get_attribute_string(&p.info, "Missing", &s));
    // Byte arrays keep their text form.
    for (uint32_t i = 0; i < pu_array_count(&p.info.attributes); ++i)
        if (strcmp(attribute(p.info, i)->name, "Test/Bytes") == 0) {
            EXPECT_EQ(PMEDIA_WM_ATTRIBUTE_BYTES, attribute(p.info, i)->type);
            // The two bytes are compared as a C string, so the stored value has to be terminated.
            EXPECT_STREQ("ab", static_cast<const char *>(attribute(p.info, i)->value));
        }
}

// ---- pictures

TEST(WmPicture, EachKindAsMutagenWroteIt) {
    // Pairs a media file with the image embedded in it and the type and dimensions the reader must
    // find in that image.
    struct kind {
        const char *file, *cover;
        uint32_t type, width, height;
    };
    const kind kinds[] = {
        {"picture_jpeg.wma", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
        {"picture_png.wma", "cover.png", PMEDIA_IMAGE_TYPE_PNG, 40, 30},
        {"picture_gif.wma", "cover.gif", PMEDIA_IMAGE_TYPE_GIF, 24, 16},
        {"picture_bmp.wma", "cover.bmp", PMEDIA_IMAGE_TYPE_BMP, 32, 20},
        {"picture_jpeg.wmv", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
    };
    for (const kind &k : kinds) {
        SCOPED_TRACE(k.file);
        const std::string cover = pu_testing::read_file(wm_fixture(k.cover));
        // An empty cover would make the byte comparison meaningless, so a missing fixture stops
        // the test here.
        ASSERT_FALSE(cover.empty());
        parsed p(wm_fixture(k.file));
        ASSERT_TRUE(p.ok);
        ASSERT_NE(nullptr, p.info.picture);
        const pmedia_picture &pic = *p.info.picture;
        EXPECT_EQ(k.type, pic.image_type);
        EXPECT_EQ(k.width, pic.width);
        EXPECT_EQ(k.height, pic.height);
        // The size is asserted first so that a wrong length stops the test before pic.data is read
        // with it.
        ASSERT_EQ(cover.size(), pic.size);
        EXPECT_EQ(cover, std::string(reinterpret_cast<const char *>(pic.data), pic.size));
        // The same bytes through the extractor on its own.
        pmedia_picture alone;
        // The standalone extractor fills a picture owned by the caller, which must be initialised
        // before the call and freed after it. Inside a parsed file the picture belongs to info
        // instead.
        pmedia_picture_init(&alone);
        ASSERT_TRUE(pmedia_wm_find_picture_in_file(&alone, wm_fixture(k.file).c_str()));
        EXPECT_EQ(cover, std::string(reinterpret_cast<const char *>(alone.data), alone.size));
        pmedia_picture_free(&alone);
    }
    // A TIFF picture is none of the readable kinds; the parse still succeeds.
    parsed tiff(wm_fixture("picture_tiff.wma"));
    EXPECT_TRUE(tiff.ok);
    EXPECT_EQ(nullptr, tiff.info.picture);
    pmedia_picture none;
    pmedia_picture_init(&none);
    // The same picture object is used for two failing calls and then freed, so a failed search
    // must leave it in a state that can be reused and released.
    EXPECT_FALSE(pmedia_wm_find_picture_in_file(&none, wm_fixture("picture_tiff.wma").c_str()));
    EXPECT_FALSE(pmedia_wm_find_picture_in_file(&none, "/nonexistent/file.wma"));
    pmedia_picture_free(&none);
}

// Reads a cover the way a client would, through a source that takes the media file and yields the
// embedded image as its content. The order of calls is create, open, get_size, read, close, free.
TEST(WmPicture, ThroughAnExtractSource) {
    const pmedia_extractor_query *table = nullptr;
    const uint32_t n = pmedia_builtin_extractors(&table);
    pmedia_extractor_list list;
    pmedia_extractor_list_init(&list);
    // All built-in extractors are registered, not just the WM one, so the right one also has to be
    // picked from among the others.
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(pmedia_extractor_list_add(&list, table[i]));
    const std::string cover = pu_testing::read_file(wm_fixture("cover.jpg"));
    for (auto [file, code] : {std::pair{"picture_jpeg.wma", PMEDIA_FILE_TYPE_WMA},
                              std::pair{"picture_jpeg.wmv", PMEDIA_FILE_TYPE_WMV}}) {
        SCOPED_TRACE(file);
        pu_param params;
        pu_str_array_init(&params);
        // The file type code travels in the parameters, separately from the path, and differs for
        // the two files.
        ASSERT_TRUE(pmedia_param_set_file(&params, code));
        pmedia_source *s = pmedia_extract_source_create(&list, &params, wm_fixture(file).c_str());
        ASSERT_NE(nullptr, s);
        ASSERT_TRUE(s->open(s));
        uint64_t size = 0;
        ASSERT_TRUE(s->get_size(s, &size));
        // The buffer is sized from get_size, and read reports in got how much it delivered.
        // Comparing only got bytes makes a short read show up as a mismatch with the cover.
        std::string bytes(size, '\0');
        uint32_t got = 0;
        ASSERT_TRUE(s->read(s, bytes.data(), static_cast<uint32_t>(size), &got));
        EXPECT_EQ(cover, bytes.substr(0, got));
        s->close(s);
        // The source goes first, then the parameters, and after the loop the extractor list it was
        // created from.
        s->free(s);
        pu_str_array_free(&params);
    }
    pmedia_extractor_list_clear(&list);
}

// ---- hand-built objects

TEST(WmInfo, HandBuiltObjects) {
    // One file and the state expected after parsing, including what remains in info when the parse
    // fails. Durations are in 100-nanosecond units, so 20000000 is two seconds.
    struct expect {
        const char *file;
        bool ok;
        uint32_t streams;
        uint64_t duration;
    };
    // Failure does not clear what was already read: no_data.wma fails but keeps one stream and its
    // duration. A stream whose own data is too short is not counted, as in video_short.wmv.
    // Success does not imply a duration or a stream: broadcast.wma and preroll_above.wma give 0
    // for the first, dvr_video.dvr-ms for the second.
    const expect cases[] = {
        {"base.wma", true, 1, 20000000},
        {"unknown.wma", true, 1, 20000000},  // unknown objects are skipped by their size
        {"size_0.wma", false, 0, 20000000},  // the walk ends before the Data Object
        {"size_23.wma", false, 0, 20000000},
        {"size_past_end.wma", true, 1, 20000000},  // the Data Object was reached
        {"no_data.wma", false, 1, 20000000},
        {"broadcast.wma", true, 1, 0},
        {"preroll_above.wma", true, 1, 0},
        {"file_properties_cut.wma", false, 0, 0},
        {"library_cut.wma", false, 1, 20000000},
        {"video_short.wmv", false, 0, 20000000},
        {"dvr_reference_short.dvr-ms", false, 0, 20000000},
        {"dvr_wave_short.dvr-ms", false, 0, 20000000},
        {"dvr_video.dvr-ms", true, 0, 20000000},
        {"esp_tail.wma", true, 1, 20000000},
        {"codec_bad.wma", true, 1, 20000000},
    };
    for (const expect &e : cases) {
        SCOPED_TRACE(e.file);
        parsed p(object_fixture(e.file));
        // Expectations rather than assertions, so one run reports all three values for all files.
        EXPECT_EQ(e.ok, p.ok);
        EXPECT_EQ(e.streams, pu_array_count(&p.info.streams));
        EXPECT_EQ(e.duration, p.info.duration);
    }
    EXPECT_FALSE(parsed("/nonexistent/file.wma").ok);
    // A path that names a directory has to fail like a missing file.
    EXPECT_FALSE(parsed(wm_fixture_dir()).ok);
}

TEST(WmInfo, FlagsCollectionIdAndCodecs) {
    // Three different encryption objects must each set the flag. Protection is only reported: the
    // header still parses and ok stays true.
    for (const char *name : {"encryption_18.wma", "encryption_19.wma", "encryption_35.wma"}) {
        parsed p(object_fixture(name));
        EXPECT_TRUE(p.ok) << name;
        EXPECT_TRUE(p.info.is_protected) << name;
    }
    parsed unknown(object_fixture("unknown.wma"));
    EXPECT_TRUE(unknown.info.has_simple_index);
    EXPECT_FALSE(unknown.info.is_protected);
    char id[PMEDIA_WM_COLLECTION_ID_SIZE];
    // id is uninitialised here, so the empty string expected next shows that the getter writes the
    // buffer even when it returns false.
    EXPECT_FALSE(pmedia_wm_info_get_collection_id(&unknown.info, id));
    EXPECT_STREQ("", id);

    parsed c(object_fixture("collection.wma"));
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(pmedia_wm_info_get_collection_id(&c.info, id));
    // The text follows the grouping of guid_text but in lower case: bytes 01 02 03 04 05 06 07 08
    // print as 04030201-0605-0807, and the remaining eight keep their order.
    EXPECT_STREQ("04030201-0605-0807-090a-0b0c0d0e0f10", id);

    // The second entry's name converts to nothing: the list ends there, the walk goes on.
    parsed codecs(object_fixture("codec_bad.wma"));
    // Asserted because the entry at index 0 is dereferenced next.
    ASSERT_EQ(1u, pu_array_count(&codecs.info.codecs));
    auto *codec = static_cast<pmedia_wm_codec *>(pu_ptr_array_get_pos(&codecs.info.codecs, 0));
    EXPECT_EQ(2u, codec->type);
    EXPECT_STREQ("Good codec", codec->name);
    EXPECT_STREQ("First", codec->description);

    // Characters outside UCS-2 are dropped whole; the rest converts.
    parsed title(object_fixture("title_surrogates.wma"));
    const char *s = nullptr;
    ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&title.info, "Title", &s));
    EXPECT_STREQ("AB", s);
    // Author is intact, so dropping characters from the title must not disturb the value read
    // after it.
    ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&title.info, "Author", &s));
    EXPECT_STREQ("Author", s);
}

// Covers the attribute list as the reader builds it: file order, repeated names kept as separate
// entries, and the entries before the bad name retained.
TEST(WmInfo, ExtendedDescriptorsStopAtANameThatDoesNotConvert) {
    parsed p(object_fixture("ecd_typed.wma"));
    ASSERT_TRUE(p.ok);
    // Joining the names into one string checks order, count and duplicates in a single comparison.
    std::string names;
    for (uint32_t i = 0; i < pu_array_count(&p.info.attributes); ++i)
        names += attribute(p.info, i)->name + std::string(",");
    EXPECT_EQ(
        "WM/Genre,WM/TrackNumber,Test/Bool,Test/DWord,Test/QWord,Test/Word,Test/Bytes,"
        "Test/Empty,WM/Genre,",
        names);
    const char *s = nullptr;
    ASSERT_TRUE(pmedia_wm_info_get_attribute_string(&p.info, "WM/Genre", &s));
    // WM/Genre is in the list twice, at positions 0 and 8, while the getter returns a single
    // value.
    EXPECT_STREQ("Jazz", s);
    uint32_t v = 0;
    // The attribute is present, as the name list shows, but not in a type the dword getter
    // accepts.
    EXPECT_FALSE(pmedia_wm_info_get_attribute_dword(&p.info, "WM/TrackNumber", &v));
    // An attribute without a value keeps its place in the list with a null pointer and length 0,
    // and the string getter treats it as not found. Position 7 counts from zero. Code that walks
    // the array itself must allow for the null.
    EXPECT_FALSE(pmedia_wm_info_get_attribute_string(&p.info, "Test/Empty", &s));
    EXPECT_EQ(nullptr, attribute(p.info, 7)->value);
    EXPECT_EQ(0u, attribute(p.info, 7)->length);
}

// Separates four bitrate figures that are easy to confuse: per video stream, per audio stream, the
// total over streams and the maximum for the file.
TEST(WmInfo, BitratesAndTheEmbeddedStream) {
    parsed p(object_fixture("bitrates.wma"));
    ASSERT_TRUE(p.ok);
    // The Stream Properties Object inside the Extended Stream Properties is read too.
    ASSERT_EQ(2u, pu_array_count(&p.info.streams));
    uint32_t v = 0;
    pmedia_wm_info_get_video_bitrate(&p.info, &v);
    EXPECT_EQ(301000u, v);
    pmedia_wm_info_get_audio_bitrate(&p.info, &v);
    EXPECT_EQ(64100u, v);
    uint64_t total = 0;
    pmedia_wm_info_get_stream_bitrate_total(&p.info, &total);
    // The total is not the sum of the two rates above, which would be 301000 + 64100 = 365100. It
    // is therefore taken from other figures, and the getters cannot stand in for one another.
    EXPECT_EQ(364000u, total);
    pmedia_wm_info_get_max_bitrate(&p.info, &v);
    EXPECT_EQ(128000u, v);
    // Without Extended Stream Properties: 8 x the average bytes per second.
    parsed base(object_fixture("base.wma"));
    pmedia_wm_info_get_audio_bitrate(&base.info, &v);
    // 16000 bytes per second times 8 gives 128000.
    EXPECT_EQ(128000u, v);
    pmedia_wm_info_get_video_bitrate(&base.info, &v);
    // v still held 128000, so the 0 shows that the getter writes its result when there is no video
    // stream.
    EXPECT_EQ(0u, v);
}

TEST(WmInfo, VideoStreamsAndProfiles) {
    parsed p(object_fixture("video_profiles.wmv"));
    ASSERT_TRUE(p.ok);
    uint32_t w = 0, h = 0, profile = 0;
    // The last video stream has no codec data.
    pmedia_wm_info_get_video_resolution(&p.info, &w, &h);
    EXPECT_EQ(176u, w);
    EXPECT_EQ(144u, h);
    pmedia_wm_info_get_video_profile(&p.info, &profile);
    // The audio-only file below gives 3 as well, so 3 is what the getter returns when there is no
    // codec data to read a profile from.
    EXPECT_EQ(3u, profile);
    // Array position and stream number are different things: the entry at index 1 carries stream
    // number 2. Format points to a type that depends on the kind of stream, so this cast holds
    // only for a video stream.
    auto *first = static_cast<pmedia_wm_stream *>(pu_ptr_array_get_pos(&p.info.streams, 1));
    auto *f = static_cast<pmedia_wm_video_format *>(first->format);
    EXPECT_EQ(2u, first->stream_number);
    EXPECT_TRUE(f->has_codec_data);
    EXPECT_EQ(0x40, f->codec_data[0]);
    parsed audio(object_fixture("base.wma"));
    pmedia_wm_info_get_video_profile(&audio.info, &profile);
    EXPECT_EQ(3u, profile);
    pmedia_wm_info_get_video_fourcc(&audio.info, &w);
    // w held 176 from the earlier call and must be overwritten with 0 for a file without video.
    EXPECT_EQ(0u, w);
}

// DVR-MS streams are recognised through the rule rows checked in WmTables, so these expectations
// depend on the row order as well as on the handlers.
TEST(WmInfo, DvrMsStreams) {
    // The audio major type with the WAVEFORMATEX format type: row 5 before row 6.
    parsed row5(object_fixture("dvr_row5.dvr-ms"));
    ASSERT_TRUE(row5.ok);
    uint32_t v = 0;
    pmedia_wm_info_get_audio_format_tag(&row5.info, &v);
    // Row 5 has handler 1 and row 6 handler 0, so the first match decides how the format data is
    // read. The tag and sample rate come out only when the wave format is read.
    EXPECT_EQ(0x50u, v);
    pmedia_wm_info_get_audio_sample_rate(&row5.info, &v);
    EXPECT_EQ(48000u, v);
    // Reference GUIDs stand for the blocks at the end of the format data.
    parsed ref(object_fixture("dvr_reference.dvr-ms"));
    ASSERT_TRUE(ref.ok);
    pmedia_wm_info_get_audio_format_tag(&ref.info, &v);
    EXPECT_EQ(0x2000u, v);
    pmedia_wm_info_get_audio_channels(&ref.info, &v);
    EXPECT_EQ(6u, v);
}

// The first file must yield its picture. In the other two a malformed or unsupported value only
// means no picture, and the parse still succeeds.
TEST(WmPicture, HandBuiltValues) {
    parsed library(object_fixture("picture_library.wma"));
    ASSERT_TRUE(library.ok);
    ASSERT_NE(nullptr, library.info.picture);
    EXPECT_EQ(PMEDIA_IMAGE_TYPE_PNG, library.info.picture->image_type);
    EXPECT_EQ(1u, library.info.picture->width);
    for (const char *name : {"picture_too_short.wma", "picture_unknown_mime.wma"}) {
        parsed p(object_fixture(name));
        EXPECT_TRUE(p.ok) << name;
        EXPECT_EQ(nullptr, p.info.picture) << name;
    }
}

// A header whose Metadata Library holds a PNG WM/Picture padded to bytes picture bytes, in a
// sparse file.
std::string le(uint64_t v, int bytes) {
    // Appends the lowest byte first: le(24, 8) is 18 hex followed by seven zero bytes. The cast
    // keeps the low eight bits of each shifted value. bytes must not exceed 8, the width of v.
    std::string s;
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
    return s;
}

// Builds a complete ASF object. The size field counts its own header, 16 bytes of GUID plus 8 of
// size, so a payload of 26 bytes gives 50.
std::string object(const pmedia_wm_guid &g, const std::string &payload) {
    return std::string(reinterpret_cast<const char *>(g.bytes), 16) + le(24 + payload.size(), 8) +
           payload;
}

// Little-endian UTF-16 for ASCII input only: each character is followed by a zero byte, and two
// zero bytes terminate the text. "image/png" takes 20 bytes and an empty string 2. The zero is
// appended as a char, because a C string would end at it.
std::string utf16(const std::string &ascii) {
    std::string s;
    for (char c : ascii) s += std::string(1, c) + '\0';
    return s + std::string(2, '\0');
}

// Writes the headers and the real PNG, then seeks past the padding instead of writing it, so a
// picture at the size limit costs little disk space. The size fields are computed outward from the
// picture: value, library, extension, header. bytes must be at least the size of the PNG, or the
// unsigned padding length wraps.
bool write_padded_picture(const std::string &path, uint32_t bytes) {
    const std::string png = pu_testing::read_file(wm_fixture("cover.png"));
    // The start of a WM/Picture value: a type byte, the picture length in four bytes, the MIME
    // type and an empty description. That is 1 + 4 + 20 + 2 = 27 bytes. The length is the padded
    // one, not that of the PNG.
    const std::string head = std::string(1, '\3') + le(bytes, 4) + utf16("image/png") + utf16("");
    const std::string name = utf16("WM/Picture");
    const uint64_t value_size = head.size() + bytes;
    // A record count of one, then the record: two 2-byte fields left at zero, the name length, the
    // data type, the value length, the name and the value. The name length includes the
    // terminator, so "WM/Picture" counts 22.
    const std::string record_head =
        le(1, 2) + le(0, 4) + le(name.size(), 2) + le(1, 2) + le(value_size, 4) + name + head + png;
    // The padding is included although it is not in record_head. With 63 bytes of fields, name and
    // picture head the library is 87 + bytes long.
    const uint64_t library_size = 24 + record_head.size() + (bytes - png.size());
    // The 46 bytes before the nested objects are GUID 16, size 8, reserved fields 16 + 2 and the
    // length of the nested data 4.
    const uint64_t extension_size = 46 + library_size;
    const std::string properties = object(asf_object_guids[6], std::string(80, '\0'));
    const std::string extension_head =
        std::string(reinterpret_cast<const char *>(asf_object_guids[8].bytes), 16) +
        le(extension_size, 8) + std::string(16, '\0') + le(6, 2) + le(library_size, 4);
    const std::string library_head =
        std::string(reinterpret_cast<const char *>(asf_object_guids[29].bytes), 16) +
        le(library_size, 8);
    // 30 is the fixed part of the header object: GUID 16, size 8, object count 4 and two reserved
    // bytes. With 104 for the properties the total is 267 + bytes, which is also the offset of the
    // Data Object.
    const uint64_t header_size = 30 + properties.size() + extension_size;
    // The object count is 2, for the properties and the extension. The library is nested in the
    // extension and not counted.
    const std::string header_head =
        std::string(reinterpret_cast<const char *>(asf_object_guids[0].bytes), 16) +
        le(header_size, 8) + le(2, 4) + "\1\2";
    // The parser needs to reach a Data Object to succeed, so a minimal one follows the header.
    const std::string data = object(asf_object_guids[1], std::string(26, '\0'));
    if (!pu_testing::write_file(
            path, header_head + properties + extension_head + library_head + record_head))
        return false;
    // Opened for update, because "wb" would truncate the headers just written.
    std::FILE *f = std::fopen(path.c_str(), "r+b");
    if (!f) return false;
    // Seeking past the end and writing there leaves a gap that reads as zeros. That gap is the
    // picture's padding, and it puts the Data Object exactly where header_size says.
    const bool ok = std::fseek(f, static_cast<long>(header_size), SEEK_SET) == 0 &&
                    std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the condition so the file is closed even when the write failed, and an
    // error while flushing also counts as failure.
    return std::fclose(f) == 0 && ok;
}

TEST(WmPicture, SizeLimit) {
    pu_testing::scratch_dir dir;
    // The limit is inclusive: a picture of exactly the maximum size is kept and one byte more
    // drops it.
    for (auto [bytes, found] : {std::pair{PMEDIA_WM_MAX_PICTURE_SIZE, true},
                                std::pair{PMEDIA_WM_MAX_PICTURE_SIZE + 1, false}}) {
        SCOPED_TRACE(bytes);
        const std::string path = dir.file("padded.wma");
        ASSERT_TRUE(write_padded_picture(path, bytes));
        parsed p(path);
        // An oversized picture is left out without failing the parse.
        EXPECT_TRUE(p.ok);
        ASSERT_EQ(found, p.info.picture != nullptr);
        if (found) {
            // The size is the declared one with padding, while the width still comes from the PNG
            // header at its start.
            EXPECT_EQ(bytes, p.info.picture->size);
            EXPECT_EQ(40u, p.info.picture->width);
        }
    }
}

// ---- the parser family

struct parse_result {
    bool ok = false;
    std::string mime, upnp_class;
    pmedia_wm_info *info = nullptr;
};

// Checks what the factory claims to support and then takes one parser per file through its whole
// life: create, set source, parse, read the metadata, free.
TEST(WmParser, ClassesAndMimeTypes) {
    pmedia_parser_factory *f = pmedia_wm_parser_factory_create();
    ASSERT_NE(nullptr, f);
    for (const char *mime :
         {"audio/x-ms-wma", "video/x-ms-wmv", "video/x-ms-asf", "video/x-ms-dvr"})
        EXPECT_TRUE(f->is_mime_type_supported(f, mime)) << mime;
    // Subtypes are tied to their major type, so swapping audio and video between the WMA and WMV
    // types is refused.
    for (const char *mime : {"audio/x-ms-wmv", "video/x-ms-wma", "audio/mpeg", ""})
        EXPECT_FALSE(f->is_mime_type_supported(f, mime)) << mime;
    // Extensions match without regard to letter case.
    for (const char *ext : {"wma", "WMV", "Asf", "DVR-MS"})
        EXPECT_TRUE(f->is_extension_supported(f, ext)) << ext;
    for (const char *ext : {"dvr", "wm", "mp3"}) EXPECT_FALSE(f->is_extension_supported(f, ext));

    struct row {
        std::string path;
        const char *mime, *upnp_class;
        bool picture;
    };
    // MIME type and UPnP class are expected to follow the content found, with the picture flag
    // showing that a cover does not change either.
    const row rows[] = {
        {wm_fixture("video.wmv"), "video/x-ms-wmv", "object.item.videoItem", false},
        {wm_fixture("stereo.wma"), "audio/x-ms-wma", "object.item.audioItem.musicTrack", false},
        {wm_fixture("picture_png.wma"), "audio/x-ms-wma", "object.item.audioItem.musicTrack", true},
        {object_fixture("dvr_fourcc.dvr-ms"), "video/x-ms-dvr", "object.item.videoItem", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.path);
        pmedia_parser *p = f->create_parser(f);
        ASSERT_NE(nullptr, p);
        pmedia_source *source = pmedia_file_source_create();
        ASSERT_TRUE(pmedia_file_source_set_path(source, r.path.c_str()));
        ASSERT_TRUE(p->set_source(p, source));
        // The source is released before parse is called, so the parser has to keep what it needs
        // from it after set_source.
        source->free(source);
        pmedia_metadata *md = nullptr;
        ASSERT_TRUE(p->parse(p, &md));
        EXPECT_STREQ(pmedia_wm_metadata_get_type_id(), md->type_id);
        EXPECT_STREQ(r.mime, md->mime_type);
        EXPECT_STREQ(r.upnp_class, md->upnp_class);
        // The generic title stays unset even for files that carry a Title attribute. Callers get
        // it from the WM info instead.
        EXPECT_EQ(nullptr, md->title);
        pmedia_wm_info *info = nullptr;
        ASSERT_TRUE(pmedia_wm_metadata_get_info(md, &info));
        ASSERT_NE(nullptr, info);
        EXPECT_EQ(r.picture, info->picture != nullptr);
        // No separate free is made for info, which was obtained from md and must not be used after
        // this.
        pmedia_wm_metadata_free(md);
        // The parser has no parameters, so setting and getting an unknown name both fail.
        EXPECT_FALSE(p->set_parameter(p, "x", nullptr));
        const void *value = nullptr;
        EXPECT_FALSE(p->get_parameter(p, "x", &value));
        p->free(p);
    }
    f->free(f);
}

TEST(WmParser, SourcesAndFailures) {
    pmedia_parser *p = pmedia_wm_parser_create();
    ASSERT_NE(nullptr, p);
    pmedia_source *file = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(file, wm_fixture("mono.wma").c_str()));
    ASSERT_TRUE(p->set_source(p, file));
    // A memory source is refused and the file source stays held.
    pmedia_source *memory = pmedia_memory_source_create();
    ASSERT_TRUE(pmedia_memory_source_set_buffer(memory, "x", 1));
    // The refusal must not drop the earlier source. The parse below proves it by still returning
    // the WMA result.
    EXPECT_FALSE(p->set_source(p, memory));
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(p->parse(p, &md));
    EXPECT_STREQ("audio/x-ms-wma", md->mime_type);
    md->free(md);
    pmedia_wm_info info;
    pmedia_wm_info_init(&info);
    // The direct entry point refuses a memory source as well, and info can be freed after the
    // failure.
    EXPECT_FALSE(pmedia_wm_info_parse_source(&info, memory));
    pmedia_wm_info_free(&info);
    // A file that is not ASF fails and leaves nothing behind.
    ASSERT_TRUE(pmedia_file_source_set_path(file, wm_fixture("cover.png").c_str()));
    // Setting the source succeeds although the file is a PNG: the content is judged in parse, not
    // here.
    ASSERT_TRUE(p->set_source(p, file));
    md = nullptr;
    EXPECT_FALSE(p->parse(p, &md));
    // The test still frees both sources itself, the refused one and the accepted one, so
    // set_source does not take over the caller's hold.
    memory->free(memory);
    file->free(file);
    p->free(p);
}

// This factory answers support queries, but create_decoder returns null, so a caller that finds a
// match must still handle the missing decoder.
TEST(WmAudioCodec, AnswersQuestionsOnly) {
    pmedia_audio_codec_factory *f = pmedia_wm_audio_codec_factory_create();
    ASSERT_NE(nullptr, f);
    EXPECT_TRUE(f->is_extension_supported(f, "WMA"));
    EXPECT_FALSE(f->is_extension_supported(f, "wmv"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/x-ms-wma"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "video/x-ms-wmv"));
    // Profile names match without regard to letter case.
    for (const char *profile : {"WMABASE", "wmafull", "WMAPro"})
        EXPECT_TRUE(f->is_profile_supported(f, profile)) << profile;
    EXPECT_FALSE(f->is_profile_supported(f, "WMALSL"));
    // Support depends on the mode: the same MIME type is accepted in mode 2 and refused in mode 1,
    // and mode 2 does not admit a foreign type.
    EXPECT_TRUE(f->is_mime_type_supported_in_mode(f, "audio/x-ms-wma", 2));
    EXPECT_FALSE(f->is_mime_type_supported_in_mode(f, "audio/x-ms-wma", 1));
    EXPECT_FALSE(f->is_mime_type_supported_in_mode(f, "audio/mpeg", 2));
    EXPECT_EQ(nullptr, f->create_decoder(f));
    f->free(f);
}

// Confirms that the WM family can be reached through the built-in tables, which is how code that
// does not name it would find it. Entries are compared by function address.
TEST(WmRegistry, EntriesInTheBuiltInTables) {
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t np = pmedia_builtin_parser_factories(&parsers);
    bool found = false;
    for (uint32_t i = 0; i < np; ++i)
        found = found || parsers[i] == pmedia_wm_parser_factory_create;
    EXPECT_TRUE(found);
    const pmedia_extractor_query *extractors = nullptr;
    const uint32_t ne = pmedia_builtin_extractors(&extractors);
    found = false;
    for (uint32_t i = 0; i < ne; ++i)
        found = found || extractors[i] == pmedia_wm_extractor_get_query_interface();
    // The extractor table holds query functions rather than creators, so it is searched for the
    // one the WM extractor returns.
    EXPECT_TRUE(found);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    const uint32_t nc = pmedia_builtin_audio_codec_factories(&codecs);
    found = false;
    for (uint32_t i = 0; i < nc; ++i)
        found = found || codecs[i] == pmedia_wm_audio_codec_factory_create;
    EXPECT_TRUE(found);
    pmedia_extractor_query q = pmedia_wm_extractor_get_query_interface();
    // The query function maps an interface name to a generic function pointer. The cast must name
    // the exact type behind that name, since the compiler cannot check it.
    auto supported = reinterpret_cast<pmedia_extractor_is_mime_type_supported>(
        q(pmedia_extractor_interface_name_get_is_mime_type_supported()));
    ASSERT_NE(nullptr, supported);
    EXPECT_TRUE(supported("video/x-ms-asf"));
    // An unknown interface name yields null, so callers must test the pointer before casting and
    // calling it.
    EXPECT_EQ(nullptr, q("other"));
}

}  // namespace
