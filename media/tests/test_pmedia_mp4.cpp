// The MP4 parser family: ffmpeg's MP4, M4A, MOV, 3GP and F4V files against ffprobe (duration,
// rates, channels, frame size and rate, profile and level, brands, tags), the cover bytes
// against ffmpeg's copy of the attached picture (also through an extract source), and the
// parser, factory, MIME and class by brand and suffix, the extractor and the audio-codec entry.
#include <gtest/gtest.h>
#include <math.h>
#include <string.h>

#include <map>
#include <string>

#include "av/pav_didl_name.h"
#include "media/pmedia_extract_source.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_mp4_tag.h"
#include "media/pmedia_param.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_wm.h"
#include "media/tests/pmedia_image_test_support.h"
#include "media/tests/pmedia_mp4_test_support.h"
#include "testing/pu_test_log.h"

namespace {

// The static is initialised on the first call only, so the generator script runs once however many
// tests ask for a fixture.
const std::string &fixture_dir() {
    static const std::string dir = pmedia_test::generate_fixtures(
        "make_mp4_fixtures.sh", "make_mp4_fixtures.sh", "mp4_fixtures");
    return dir;
}

std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

// ffprobe's view of a file, from one run: format entries, tags and the entries of the first
// stream of each kind ("audio", "video"); "" for what it does not give.
class probe {
public:
    explicit probe(const std::string &path) {
        // In flat form each value is one line with its full path as the key, such as
        // streams.stream.0.width=320. Errors are discarded, so a failed run leaves the map empty
        // and each lookup gives an empty string.
        const std::string out = pu_testing::run_command(
            "ffprobe -v error -show_entries format=duration:format_tags:stream=codec_type,"
            "sample_rate,channels,width,height,r_frame_rate,level,profile -of flat " +
            pu_testing::shell_quote(path) + " 2>/dev/null");
        size_t at = 0;
        while (at < out.size()) {
            const size_t end = out.find('\n', at);
            const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
            // A last line without a newline moves the position to the end of the text, which
            // finishes the loop.
            at = end == std::string::npos ? out.size() : end + 1;
            // Splits at the first equals sign, so a tag value that contains one stays whole.
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string value = line.substr(eq + 1);
            // Text values come quoted and numbers may not be. Only the outer pair of quotes is
            // removed; escapes inside the value stay as ffprobe wrote them.
            if (value.size() >= 2 && value.front() == '"')
                value = value.substr(1, value.size() - 2);
            entries_[line.substr(0, eq)] = value;
        }
    }
    std::string format(const std::string &key) const { return get("format." + key); }
    std::string tag(const std::string &key) const { return get("format.tags." + key); }
    std::string stream(const std::string &kind, const std::string &key) const {
        // Tries the first eight stream positions and lets the first stream of the wanted kind
        // decide, even when it lacks the key; the answer is then an empty string.
        for (int i = 0; i < 8; ++i) {
            const std::string prefix = "streams.stream." + std::to_string(i) + ".";
            if (get(prefix + "codec_type") == kind) return get(prefix + key);
        }
        return "";
    }

private:
    std::string get(const std::string &key) const {
        const auto it = entries_.find(key);
        return it == entries_.end() ? "" : it->second;
    }
    std::map<std::string, std::string> entries_;
};

// Missing text counts as 0, so a value ffprobe does not give is compared with an unset field.
// Other text has to start with a number, since std::stoul throws if it does not.
uint32_t number(const std::string &text) {
    return text.empty() ? 0 : static_cast<uint32_t>(std::stoul(text));
}

// "25/1" as frames per second times 1000.
uint32_t rate_milli(const std::string &text) {
    // A rate of 30000/1001 gives 29970.03 and is rounded to 29970. Text without a slash and a zero
    // denominator such as 0/0 both give 0.
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return 0;
    const double n = std::stod(text.substr(0, slash)), d = std::stod(text.substr(slash + 1));
    return d == 0 ? 0 : static_cast<uint32_t>(llround(n * 1000 / d));
}

// Holds the parsed information for one scope. Callers have to check ok before they rely on the
// fields; the destructor frees the information in either case, which the init before the parse
// makes valid.
struct file_info {
    pmedia_mp4_info info;
    bool ok;
    explicit file_info(const std::string &path, bool cover = false) {
        pmedia_mp4_info_init(&info);
        ok = pmedia_mp4_info_parse_file(&info, path.c_str(), false, cover);
    }
    ~file_info() { pmedia_mp4_info_free(&info); }
    // Copying is ruled out because two objects would free the same information.
    file_info(const file_info &) = delete;
    file_info &operator=(const file_info &) = delete;
};

// Parses path through a fresh factory's parser over a plain file source.
pmedia_metadata *parse_with_factory(const std::string &path, bool enable_audio = true) {
    // The caller owns the metadata returned and gets null when any step fails.
    pmedia_parser_factory *f = pmedia_mp4_parser_factory_create();
    pmedia_mp4_parser_factory_set_enable_audio(f, enable_audio);
    pmedia_parser *p = f->create_parser(f);
    pmedia_source *s = pmedia_file_source_create();
    pmedia_metadata *md = nullptr;
    // The steps run in this order and stop at the first failure, so parse is not called without an
    // accepted source.
    if (!pmedia_file_source_set_path(s, path.c_str()) || !p->set_source(p, s) || !p->parse(p, &md))
        md = nullptr;
    // Source, parser and factory are gone before the metadata is returned, so each test that uses
    // this helper also shows that the metadata stands on its own.
    s->free(s);
    p->free(p);
    f->free(f);
    return md;
}

}  // namespace

TEST(Mp4Files, ValuesEqualFfprobe) {
    struct row {
        const char *file;
        // The expected codecs and object type are written out by hand, since the ffprobe query
        // does not ask for them.
        uint32_t video_codec, audio_codec, audio_object_type;
        bool moov_before_mdat;
    };
    const row rows[] = {
        {"h264_aac.mp4", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 2, false},
        {"h264_aac_faststart.mp4", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 2, true},
        {"fragmented.mp4", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 2, true},
        {"fragmented_empty_moov.mp4", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 2, true},
        {"mpeg4.mp4", PMEDIA_MP4_VIDEO_MP4V, PMEDIA_MP4_AUDIO_MP4A, 2, false},
        {"aac.m4a", PMEDIA_MP4_VIDEO_NONE, PMEDIA_MP4_AUDIO_MP4A, 2, false},
        {"alac.m4a", PMEDIA_MP4_VIDEO_NONE, PMEDIA_MP4_AUDIO_ALAC, 5, false},
        // A QuickTime sound description keeps its esds inside a wave box, which the entry
        // reader does not open: the object type stays unknown.
        {"movie.mov", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 0, false},
        {"h263.3gp", PMEDIA_MP4_VIDEO_S263, PMEDIA_MP4_AUDIO_MP4A, 2, false},
        {"flash.f4v", PMEDIA_MP4_VIDEO_AVC, PMEDIA_MP4_AUDIO_MP4A, 2, false},
    };
    ASSERT_FALSE(fixture_dir().empty());
    for (const row &c : rows) {
        SCOPED_TRACE(c.file);
        const std::string path = fixture(c.file);
        file_info f(path);
        ASSERT_TRUE(f.ok);
        const pmedia_mp4_info &i = f.info;
        const probe ff(path);
        // An empty answer would make std::stod throw, so a file that ffprobe cannot read ends the
        // test here.
        const double seconds = std::stod(ff.format("duration"));
        // ffprobe takes the longest stream of a fragmented file; the walk the first traf.
        const bool fragmented = strncmp(c.file, "fragmented", 10) == 0;
        // Both sides are in milliseconds. Ordinary files may differ by 1 ms; fragmented ones get
        // 30 ms because the two sides measure different streams.
        EXPECT_NEAR(seconds * 1000, static_cast<double>(i.duration), fragmented ? 30.0 : 1.0);
        // The brand is a field of four bytes, so the string is built with an explicit length
        // instead of relying on a terminator.
        EXPECT_EQ(ff.tag("major_brand"),
                  std::string(reinterpret_cast<const char *>(i.major_brand), 4));
        // A null list is turned into an empty string, the same form the probe gives for a missing
        // tag.
        EXPECT_EQ(ff.tag("compatible_brands"), i.compatible_brands ? i.compatible_brands : "");
        EXPECT_EQ(c.video_codec, i.video_codec);
        EXPECT_EQ(c.audio_codec, i.audio_codec);
        EXPECT_EQ(c.audio_object_type, i.audio_object_type);
        EXPECT_EQ(c.moov_before_mdat, i.moov_before_mdat != 0);
        EXPECT_TRUE(i.moov_size_ok);
        EXPECT_EQ(number(ff.stream("audio", "sample_rate")), i.sample_rate);
        EXPECT_EQ(number(ff.stream("audio", "channels")), i.channels);
        // Files with sound only have no video stream to ask ffprobe about, so the remaining checks
        // are skipped once the width is known to be 0.
        if (c.video_codec == PMEDIA_MP4_VIDEO_NONE) {
            EXPECT_EQ(0u, i.width);
            continue;
        }
        EXPECT_EQ(number(ff.stream("video", "width")), i.width);
        EXPECT_EQ(number(ff.stream("video", "height")), i.height);
        // The frame rate comes from the sample tables, which an empty movie box lacks.
        const bool empty_moov = strcmp(c.file, "fragmented_empty_moov.mp4") == 0;
        // ffprobe still reports a rate for the file with the empty movie box, so its answer is
        // replaced by the expected 0.
        EXPECT_EQ(empty_moov ? 0 : rate_milli(ff.stream("video", "r_frame_rate")), i.frame_rate);
        if (c.video_codec == PMEDIA_MP4_VIDEO_AVC) {
            EXPECT_EQ(number(ff.stream("video", "level")), i.video_level);
            const std::string profile = ff.stream("video", "profile");
            // ffprobe names the profile while the parser keeps its number. Searching for the word
            // matches both Baseline and Constrained Baseline, which share 66; an unlisted name
            // gives 0, and the name is printed if the comparison fails.
            const uint32_t idc = profile.find("Baseline") != std::string::npos ? 66
                                 : profile == "Main"                           ? 77
                                 : profile == "High"                           ? 100
                                                                               : 0;
            EXPECT_EQ(idc, i.video_profile) << profile;
            // This flag is what separates the two Baseline names that share one profile number.
            EXPECT_EQ(profile == "Constrained Baseline", i.constraint_set1_flag != 0);
        }
        if (c.video_codec == PMEDIA_MP4_VIDEO_MP4V) {
            // ffprobe names the visual profile; ffmpeg writes Simple Profile at level 1.
            EXPECT_EQ("Simple Profile", ff.stream("video", "profile"));
            EXPECT_EQ(number(ff.stream("video", "level")), i.visual_profile_level);
            EXPECT_EQ(1u, i.video_object_type);
        }
    }
}

TEST(Mp4Files, LayoutFlags) {
    // ffmpeg's faststart file has the DLNA layout; the same movie at the end does not put
    // moov first; fragments of an empty movie have no sample tables to check.
    file_info fast(fixture("h264_aac_faststart.mp4"));
    ASSERT_TRUE(fast.ok);
    EXPECT_TRUE(fast.info.layout_ok);
    EXPECT_TRUE(fast.info.interleave_ok);
    file_info empty(fixture("fragmented_empty_moov.mp4"));
    ASSERT_TRUE(empty.ok);
    EXPECT_FALSE(empty.info.interleave_ok);
    // The tracks themselves are still listed, as the movie box describes them even when it holds
    // no samples.
    EXPECT_EQ(2u, pu_array_count(&empty.info.tracks));
}

TEST(Mp4Files, TagsEqualFfprobe) {
    for (const char *file : {"aac.m4a", "alac.m4a", "h264_aac.mp4"}) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        file_info f(path);
        ASSERT_TRUE(f.ok);
        // The pairs borrow pointers from the parsed information, so they are valid only while f is
        // alive.
        const std::pair<const char *, const char *> tags[] = {
            {"title", f.info.title},       {"artist", f.info.artist},
            {"album", f.info.album},       {"album_artist", f.info.album_artist},
            {"composer", f.info.composer}, {"comment", f.info.comment},
            {"genre", f.info.genre}};
        const probe ff(path);
        for (const auto &[name, value] : tags) {
            SCOPED_TRACE(name);
            // Has to come before the comparison, because comparing a std::string with a null char
            // pointer is undefined.
            ASSERT_NE(nullptr, value);
            EXPECT_EQ(ff.tag(name), value);
        }
        EXPECT_EQ(5u, f.info.track_number);
        // ffmpeg writes the copyright as cprt, which is not one of the tag items.
        EXPECT_EQ("(c) Mp4", ff.tag("copyright"));
        EXPECT_EQ(nullptr, f.info.copyright);
    }
}

TEST(Mp4Cover, BytesEqualFfmpegsCopy) {
    struct row {
        const char *file, *copy;
        uint32_t type, width, height;
    };
    const row rows[] = {
        {"cover_jpg.m4a", "cover_copy_jpg.jpg", PMEDIA_IMAGE_TYPE_JPEG, 64, 48},
        {"cover_png.m4a", "cover_copy_png.png", PMEDIA_IMAGE_TYPE_PNG, 40, 30},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.file);
        const std::string copy = pu_testing::read_file(fixture(c.copy));
        // Guards against a missing copy, whose empty text would give a misleading comparison.
        ASSERT_FALSE(copy.empty());
        file_info f(fixture(c.file), true);
        ASSERT_TRUE(f.ok);
        ASSERT_NE(nullptr, f.info.cover);
        EXPECT_EQ(c.type, f.info.cover->image_type);
        EXPECT_EQ(c.width, f.info.cover->width);
        EXPECT_EQ(c.height, f.info.cover->height);
        // Compared by pointer and size, since picture data may contain zero bytes.
        EXPECT_EQ(copy, std::string(reinterpret_cast<const char *>(f.info.cover->data),
                                    f.info.cover->size));
        // The extractor gives the same picture.
        pmedia_picture picture;
        pmedia_picture_init(&picture);
        EXPECT_TRUE(pmedia_mp4_extract_cover_from_file(&picture, fixture(c.file).c_str()));
        EXPECT_EQ(copy, std::string(reinterpret_cast<const char *>(picture.data), picture.size));
        pmedia_picture_free(&picture);
    }
    // Without a cover, or without the request, there is none.
    file_info plain(fixture("aac.m4a"), true);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(nullptr, plain.info.cover);
    // The same file does have a cover, so a null here comes from the request flag alone.
    file_info unasked(fixture("cover_jpg.m4a"), false);
    ASSERT_TRUE(unasked.ok);
    EXPECT_EQ(nullptr, unasked.info.cover);
    pmedia_picture none;
    pmedia_picture_init(&none);
    EXPECT_FALSE(pmedia_mp4_extract_cover_from_file(&none, "/nonexistent/file.m4a"));
    // A record that was initialised can be freed after a failed extraction too.
    pmedia_picture_free(&none);
}

TEST(Mp4Cover, ThroughAnExtractSource) {
    const pmedia_extractor_query *table = nullptr;
    const uint32_t n = pmedia_builtin_extractors(&table);
    pmedia_extractor_list list;
    pmedia_extractor_list_init(&list);
    // Loads the whole built-in table instead of the MP4 entry alone, so the extract source has to
    // pick the right extractor by the file type in its parameters.
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(pmedia_extractor_list_add(&list, table[i]));
    pu_param params;
    pu_str_array_init(&params);
    // The parameters are what tells the extract source the type of the file.
    ASSERT_TRUE(pmedia_param_set_file(&params, PMEDIA_FILE_TYPE_MP4));
    pmedia_source *s =
        pmedia_extract_source_create(&list, &params, fixture("cover_jpg.m4a").c_str());
    ASSERT_NE(nullptr, s);
    // Size and data are asked for only after a successful open, and the source is closed again
    // before it is freed.
    ASSERT_TRUE(s->open(s));
    uint64_t size = 0;
    ASSERT_TRUE(s->get_size(s, &size));
    std::string bytes(size, '\0');
    uint32_t got = 0;
    ASSERT_TRUE(s->read(s, bytes.data(), static_cast<uint32_t>(size), &got));
    // Compares only the bytes that were delivered, so a short read shows up as a difference from
    // ffmpeg's copy.
    EXPECT_EQ(pu_testing::read_file(fixture("cover_copy_jpg.jpg")), bytes.substr(0, got));
    s->close(s);
    s->free(s);
    pu_str_array_free(&params);
    // The list and the parameters were passed to the source when it was created, so both are kept
    // until it has been freed.
    pmedia_extractor_list_clear(&list);
}

TEST(Mp4Cover, HandBuiltCovers) {
    using namespace mp4w;
    const std::string jpeg = pu_testing::read_file(fixture("cover.jpg"));
    const std::string png = pu_testing::read_file(fixture("cover.png"));
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    // The default track is a sound track. It gives each movie something valid to parse, so that
    // only the user data varies between the rows.
    const std::string a = trak(track_spec{});
    struct row {
        const char *name;
        std::string udta;
        bool found;
        uint32_t type;
    };
    // The type flag, 13 for JPEG and 14 for PNG, only admits the item; the reported type comes
    // from the bytes, so a PNG flagged 13 is still a PNG. Real JPEG bytes under flag 1 are
    // refused. The form directly in udta starts with a 16-bit length, and the cut row claims 9
    // bytes more than follow.
    const row rows[] = {
        {"flagged PNG", ilst(data_item("covr", 14, png)), true, PMEDIA_IMAGE_TYPE_PNG},
        {"PNG flagged JPEG", ilst(data_item("covr", 13, png)), true, PMEDIA_IMAGE_TYPE_PNG},
        {"JPEG flagged PNG", ilst(data_item("covr", 14, jpeg)), true, PMEDIA_IMAGE_TYPE_JPEG},
        {"another type", ilst(data_item("covr", 1, jpeg)), false, 0},
        {"not a picture", ilst(data_item("covr", 13, "not a picture")), false, 0},
        {"directly in udta", box("udta", box("covr", be16(png.size()) + be16(0) + png)), true,
         PMEDIA_IMAGE_TYPE_PNG},
        {"directly in udta, cut", box("udta", box("covr", be16(png.size() + 9) + be16(0) + png)),
         false, 0},
        // The first covr decides, even when a later one would do.
        {"first decides",
         ilst(data_item("covr", 13, "garbage")) + ilst(data_item("covr", 13, jpeg)), false, 0},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        parsed p(file(a + c.udta), false, true);
        // A cover that cannot be used must not fail the parse of the movie; it only leaves the
        // cover null.
        ASSERT_TRUE(p.ok);
        // An ASSERT, because the type is read through the cover pointer right after it.
        ASSERT_EQ(c.found, p.info.cover != nullptr);
        if (c.found) {
            EXPECT_EQ(c.type, p.info.cover->image_type);
        }
    }
}

TEST(Mp4Parser, ClassMimeAndTitleByBrandAndSuffix) {
    using namespace mp4w;
    pu_testing::scratch_dir dir;
    const std::string a = trak(track_spec{});
    track_spec v;
    // The second track needs its own id beside the sound track in the same movie.
    v.id = 2;
    v.handler = "vide";
    v.timescale = 30000;
    v.entries = avc1();
    const std::string video = trak(v);
    // The specification is reused: trak has already returned the first track as a string, so
    // changing the entries now affects only the next one. The handler stays vide, which makes this
    // a still picture inside a video track.
    v.entries = visual_entry("jpeg", 300, 300, "");
    const std::string jpeg = trak(v);
    struct row {
        const char *name;
        std::string bytes;
        const char *file;
        const char *mime;
        bool audio;
    };
    // The first three rows hold the same two tracks, so their results differ through brand and
    // suffix alone: M4A and M4B count as sound despite the picture track, while isom in an mp4
    // file counts as video. In the row with 3gp6 the major brand is isom and the compatible list
    // alone leads to video/3gpp.
    const row rows[] = {
        {"m4a with a jpeg track", ftyp("M4A ") + moov(a + jpeg) + mdat(), "cover.m4a", "audio/mp4",
         true},
        {"m4b with a jpeg track", ftyp("M4B ") + moov(a + jpeg) + mdat(), "book.M4B", "audio/mp4",
         true},
        {"mp4 with a jpeg track", ftyp("isom") + moov(a + jpeg) + mdat(), "cover.mp4", "video/mp4",
         false},
        {"3gp4 video", ftyp("3gp4", "3gp4isom") + moov(a + video) + mdat(), "v.3gp", "video/3gpp",
         false},
        {"isom with 3gp6", ftyp("isom", "isom3gp6") + moov(a + video) + mdat(), "v.mp4",
         "video/3gpp", false},
        {"3gr audio", ftyp("3gr6", "") + moov(a) + mdat(), "a.3gp", "audio/3gpp", true},
        {"f4v video", ftyp("f4v ") + moov(a + video) + mdat(), "v.f4v", "video/x-f4v", false},
        {"f4v audio", ftyp("f4v ") + moov(a) + mdat(), "a.f4v", "audio/mp4", true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.file);
        ASSERT_TRUE(pu_testing::write_file(path, c.bytes));
        pmedia_metadata *md = parse_with_factory(path);
        ASSERT_NE(nullptr, md);
        EXPECT_STREQ(pmedia_mp4_metadata_get_type_id(), md->type_id);
        // This text is taken from the parsed metadata and is separate from the class below, so a
        // row may be sound in one and has to agree in the other.
        EXPECT_STREQ(c.mime, md->mime_type);
        EXPECT_STREQ(c.audio ? pav_didl_class_name_object_item_audio_item_music_track()
                             : pav_didl_class_name_object_item_video_item(),
                     md->upnp_class);
        const std::string name = c.file;
        // Without a title tag the title is the file name up to its last dot, so book.M4B gives
        // book.
        EXPECT_EQ(name.substr(0, name.rfind('.')), md->title);
        pmedia_mp4_info *info = nullptr;
        ASSERT_TRUE(pmedia_mp4_metadata_get_info(md, &info));
        ASSERT_NE(nullptr, info);
        // The m4a and m4b rows carry a 300 by 300 picture track, and its size must not show up in
        // a file classed as sound.
        if (c.audio) {
            EXPECT_EQ(0u, info->width);
        }
        md->free(md);
    }
    // A title tag wins over the file name; audio is refused without enable_audio.
    const std::string tagged = dir.file("tagged.m4a");
    // The escape ends after A9 because n is not a hexadecimal digit, so the name is four bytes
    // long as an item name has to be.
    ASSERT_TRUE(pu_testing::write_file(
        tagged, ftyp("M4A ") + moov(a + ilst(data_item("\xA9nam", 1, "Tag Title"))) + mdat()));
    pmedia_metadata *md = parse_with_factory(tagged);
    ASSERT_NE(nullptr, md);
    EXPECT_STREQ("Tag Title", md->title);
    md->free(md);
    pu_testing::log_capture log;
    // The same file parsed just before, so the refusal is due to the flag. The log capture has to
    // be in place before this call to see the message.
    EXPECT_EQ(nullptr, parse_with_factory(tagged, false));
    EXPECT_TRUE(
        log.contains("the source seems to be an audio, however the enable_audio is false."));
    // Not an MP4 file.
    const std::string junk = dir.file("junk.mp4");
    ASSERT_TRUE(pu_testing::write_file(junk, "not an mp4 file at all"));
    EXPECT_EQ(nullptr, parse_with_factory(junk));
}

TEST(Mp4Parser, ParametersAndMemorySources) {
    pmedia_parser *p = pmedia_mp4_parser_create();
    ASSERT_NE(nullptr, p);
    // The parser returns a pointer to the value and not a copy, so it is fetched again after each
    // change.
    const void *value = nullptr;
    struct row {
        const char *name;
        uint8_t initial;
    };
    // Each parameter is read, inverted and read back. The loop leaves all three inverted, which is
    // why two of them are reset before the parse below.
    for (const row &c : {row{pmedia_mp4_parser_parameter_name_get_fast(), 0},
                         row{pmedia_mp4_parser_parameter_name_get_enable_audio(), 1},
                         row{pmedia_mp4_parser_parameter_name_get_extract_thumbnail(), 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(p->get_parameter(p, c.name, &value));
        EXPECT_EQ(c.initial, *static_cast<const uint8_t *>(value));
        const uint8_t flipped = !c.initial;
        ASSERT_TRUE(p->set_parameter(p, c.name, &flipped));
        ASSERT_TRUE(p->get_parameter(p, c.name, &value));
        EXPECT_EQ(flipped, *static_cast<const uint8_t *>(value));
    }
    EXPECT_STREQ("pmedia_mp4_parser_parameter_name_get_fast",
                 pmedia_mp4_parser_parameter_name_get_fast());
    const uint8_t one = 1;
    EXPECT_FALSE(p->set_parameter(p, "other", &one));
    EXPECT_FALSE(p->get_parameter(p, "other", &value));
    // Back to fast off and audio on; a memory source has no title to take.
    const uint8_t zero = 0;
    ASSERT_TRUE(p->set_parameter(p, pmedia_mp4_parser_parameter_name_get_fast(), &zero));
    ASSERT_TRUE(p->set_parameter(p, pmedia_mp4_parser_parameter_name_get_enable_audio(), &one));
    using namespace mp4w;
    // The bytes outlive the source, so the test holds whether the source copies the buffer or only
    // points at it.
    const std::string bytes = file(trak(track_spec{}));
    pmedia_source *s = pmedia_memory_source_create();
    ASSERT_TRUE(pmedia_memory_source_set_buffer(s, bytes.data(), bytes.size()));
    ASSERT_TRUE(p->set_source(p, s));
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(p->parse(p, &md));
    // The track has no title tag and a memory source has no path, so neither origin of a title is
    // available.
    EXPECT_EQ(nullptr, md->title);
    EXPECT_STREQ("audio/mp4", md->mime_type);
    md->free(md);
    s->free(s);
    p->free(p);
    // The factory's extract_thumbnail reaches the parser.
    pmedia_parser_factory *f = pmedia_mp4_parser_factory_create();
    pmedia_mp4_parser_factory_set_extract_thumbnail(f, true);
    // The factory's setting is applied when the parser is created, so it has to be set before this
    // call.
    p = f->create_parser(f);
    ASSERT_TRUE(
        p->get_parameter(p, pmedia_mp4_parser_parameter_name_get_extract_thumbnail(), &value));
    EXPECT_EQ(1u, *static_cast<const uint8_t *>(value));
    p->free(p);
    f->free(f);
}

TEST(Mp4Parser, MimeTypesExtensionsAndTheAudioCodecEntry) {
    struct mime_row {
        const char *mime;
        bool ok;
    };
    // Case is ignored, and so is whatever follows a semicolon. The F4V type is accepted as video
    // only.
    for (const mime_row &c : {mime_row{"video/mp4", true}, mime_row{"audio/mp4", true},
                              mime_row{"AUDIO/3GPP", true}, mime_row{"video/3gpp; codecs=x", true},
                              mime_row{"video/x-f4v", true}, mime_row{"audio/x-f4v", false},
                              mime_row{"image/mp4", false}, mime_row{"audio/mpeg", false}}) {
        SCOPED_TRACE(c.mime);
        EXPECT_EQ(c.ok, pmedia_mp4_is_mime_type_supported(c.mime) != 0);
    }
    for (const char *e : {"mp4", "M4A", "m4b", "m4v", "MOV", "3gp", "f4v"})
        EXPECT_TRUE(pmedia_mp4_is_extension_supported(e)) << e;
    // The last entry begins with a supported suffix, so the whole suffix has to match and not just
    // its start.
    for (const char *e : {"mp3", "3g2", "", "mp4a"})
        EXPECT_FALSE(pmedia_mp4_is_extension_supported(e)) << e;

    pmedia_audio_codec_factory *c = pmedia_mp4_audio_codec_factory_create();
    ASSERT_NE(nullptr, c);
    EXPECT_TRUE(c->is_extension_supported(c, "m4a"));
    // The codec entry compares the suffix with its case, unlike pmedia_mp4_is_extension_supported,
    // and takes a narrower set.
    EXPECT_FALSE(c->is_extension_supported(c, "M4A"));
    EXPECT_FALSE(c->is_extension_supported(c, "mp4"));
    EXPECT_TRUE(c->is_mime_type_supported(c, "audio/mp4"));
    EXPECT_FALSE(c->is_mime_type_supported(c, "video/mp4"));
    EXPECT_FALSE(c->is_profile_supported(c, "AAC_ISO"));
    // The query with a mode accepts the video type that the plain query just refused, so the two
    // cannot stand in for each other.
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "video/mp4", 1));
    EXPECT_FALSE(c->is_mime_type_supported_in_mode(c, "audio/mp4", 2));
    EXPECT_EQ(nullptr, c->create_decoder(c));
    c->free(c);

    pmedia_extractor_query q = pmedia_mp4_extractor_get_query_interface();
    // The query hands out functions by name under one generic pointer type. The cast here is only
    // for the comparison; a caller has to cast back to the real signature before calling.
    EXPECT_EQ(reinterpret_cast<pmedia_extractor_function>(pmedia_mp4_is_mime_type_supported),
              q("is_mime_type_supported"));
    EXPECT_EQ(reinterpret_cast<pmedia_extractor_function>(pmedia_mp4_extract_cover_from_file),
              q("extract"));
    // An unknown name gives null, so a caller must check before using the pointer.
    EXPECT_EQ(nullptr, q("other"));
}

TEST(Mp4Parser, PlacesInTheBuiltInTables) {
    // Extractors JPEG, MP3, (AIFF, WAV,) MP4, WM; audio codecs ... MP3, (AIFF,) MP4, WM.
    const pmedia_extractor_query *extractors = nullptr;
    const uint32_t ne = pmedia_builtin_extractors(&extractors);
    // The table size stands for not found, since no valid index reaches it.
    uint32_t mp4 = ne, mp3 = ne, wm = ne;
    for (uint32_t i = 0; i < ne; ++i) {
        if (extractors[i] == pmedia_mp4_extractor_get_query_interface()) mp4 = i;
        if (extractors[i] == pmedia_mp3_extractor_get_query_interface()) mp3 = i;
        if (extractors[i] == pmedia_wm_extractor_get_query_interface()) wm = i;
    }
    ASSERT_LT(mp4, ne);
    // Relative order is checked instead of fixed positions, so the optional AIFF and WAV entries
    // may be present or absent.
    EXPECT_LT(mp3, mp4);
    EXPECT_LT(mp4, wm);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    const uint32_t nc = pmedia_builtin_audio_codec_factories(&codecs);
    // The codec table gets the same treatment as the extractors: search by address, then compare
    // positions.
    uint32_t cmp4 = nc, cmp3 = nc, cwm = nc;
    for (uint32_t i = 0; i < nc; ++i) {
        if (codecs[i] == pmedia_mp4_audio_codec_factory_create) cmp4 = i;
        if (codecs[i] == pmedia_mp3_audio_codec_factory_create) cmp3 = i;
        if (codecs[i] == pmedia_wm_audio_codec_factory_create) cwm = i;
    }
    ASSERT_LT(cmp4, nc);
    EXPECT_LT(cmp3, cmp4);
    EXPECT_LT(cmp4, cwm);
    // The server adds the MP4 parser factory itself; it is not in the built-in parser table.
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t np = pmedia_builtin_parser_factories(&parsers);
    for (uint32_t i = 0; i < np; ++i) EXPECT_NE(parsers[i], pmedia_mp4_parser_factory_create);
}
