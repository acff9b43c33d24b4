// The Ogg Vorbis parser and decoder on files made by oggenc and vorbiscomment: stream values
// and comments against vorbiscomment (first value wins, every artist, a track number without a
// leading digit), metadata_block_picture comments (PNG with a description, JPEG, GIF87a,
// GIF89a, the last of two), memory-source parses against file-source ones, the factory,
// extractor and codec entry with their places in the tables; the decoder's bytes through the
// transcoder against slices of oggdec's output, a refusing callback and a missing file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/pmedia_extract_source.h"
#include "media/pmedia_ogg.h"
#include "media/pmedia_png.h"
#include "media/pmedia_registry.h"
#include "media/tests/pmedia_pcm_test_support.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace {

using pmedia_pcm_test::artists;
using pmedia_pcm_test::text;
using pmedia_pcm_test::through_extract_source;

// The static local runs the generator on the first call and hands later calls the same path. An
// empty result means there are no fixtures, so the tests assert on it first; otherwise fixture()
// would build paths such as "/tags.ogg" at the root.
const std::string &fixture_dir() {
    static const std::string dir = pmedia_test::generate_fixtures(
        "make_ogg_fixtures.sh", "ogg_fixture_tool.py", "ogg_fixtures");
    return dir;
}

// Joins without checking that the file exists, which lets the failure cases ask for "missing.ogg".
std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

// Ties init and free to the scope, so a failed ASSERT that leaves the test early still releases
// the record. Don't copy a holder: both destructors would free the same pointers.
struct info_holder {
    pmedia_ogg_info info;
    info_holder() { pmedia_ogg_info_init(&info); }
    ~info_holder() { pmedia_ogg_info_free(&info); }
};

std::string lower(std::string s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes of UTF-8 text become where char is signed.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the record must hold after vorbiscomment's list of the comments.
void expect_comments(const std::string &path, const pmedia_ogg_info &info) {
    std::istringstream in(pu_testing::run_command("vorbiscomment -l " +
                                                  pu_testing::shell_quote(path) + " 2>/dev/null"));
    // Keyed by lower-case name; emplace leaves an existing entry alone, so the first value of a
    // repeated name stays.
    std::map<std::string, std::string> first;
    std::vector<std::string> all_artists;
    uint32_t track = 0;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // Skips lines without '=' and comments with an empty value, so "TITLE=" counts as absent.
        // It also guarantees that value[0] exists for the digit test below.
        if (eq == std::string::npos || eq + 1 == line.size()) continue;
        std::string name = lower(line.substr(0, eq));
        const std::string value = line.substr(eq + 1);
        if (name == "artist") all_artists.push_back(value);
        // Takes the first value that starts with a digit and isn't zero. "A1" is passed over, and
        // stoul stops at the first non-digit, so "7/12" would give 7.
        if (name == "tracknumber" && track == 0 && isdigit(static_cast<unsigned char>(value[0])))
            track = static_cast<uint32_t>(std::stoul(value));
        // Both spellings share one key, so whichever comes first in the file wins.
        if (name == "album artist") name = "albumartist";
        first.emplace(name, value);
    }
    // An absent name becomes "-", so the comparisons below need text() to give the same mark for
    // an unset field.
    auto want = [&](const char *name) {
        auto it = first.find(name);
        return it == first.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(want("title"), text(info.title));
    EXPECT_EQ(want("albumartist"), text(info.album_artist));
    EXPECT_EQ(want("album"), text(info.album));
    EXPECT_EQ(want("genre"), text(info.genre));
    EXPECT_EQ(want("comment"), text(info.comment));
    EXPECT_EQ(want("description"), text(info.description));
    EXPECT_EQ(want("copyright"), text(info.copyright));
    // Comparing the lists checks order and repeats as well as the names.
    EXPECT_EQ(all_artists, artists(info));
    EXPECT_EQ(track, info.track);
}

// Checks each file three ways: against the fixed row, against the outside tools, and by parsing
// the same bytes again from memory. The literal values after the loop keep the test tied to known
// tags instead of relying on the tools alone.
TEST(OggInfo, StreamValuesAndCommentsEqualTheTools) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file;
        uint32_t rate, channels, seconds;
    };
    for (const row &r : {row{"tags.ogg", 44100, 2, 12}, row{"mono48.ogg", 48000, 1, 6},
                         row{"s22.ogg", 22050, 2, 2}}) {
        SCOPED_TRACE(r.file);
        const std::string path = fixture(r.file);
        info_holder h;
        ASSERT_TRUE(pmedia_ogg_info_parse_file(&h.info, path.c_str()));
        EXPECT_EQ(r.rate, h.info.sample_rate);
        EXPECT_EQ(r.channels, h.info.channels);
        // The duration has to be exact, with no tolerance: 12 seconds must give 12000.
        EXPECT_EQ(r.seconds * 1000, h.info.duration_msec);
        EXPECT_EQ(pmedia_pcm_test::ffprobe_number(path, "sample_rate"), h.info.sample_rate);
        EXPECT_GT(h.info.byte_rate, 0u);
        EXPECT_EQ(1, h.info.seekable);
        expect_comments(path, h.info);
        // Declared before the source and alive until the end of the loop body, so the buffer
        // outlasts the source that reads it.
        const std::string bytes = pu_testing::read_file(path);
        pmedia_source *memory = pmedia_memory_source_create();
        ASSERT_TRUE(pmedia_memory_source_set_buffer(memory, bytes.data(), bytes.size()));
        info_holder m;
        ASSERT_TRUE(pmedia_ogg_info_parse(&m.info, memory));
        // The source is freed before the record is compared, so the parsed strings and picture
        // must not depend on it.
        memory->free(memory);
        EXPECT_EQ(h.info.duration_msec, m.info.duration_msec);
        EXPECT_EQ(text(h.info.title), text(m.info.title));
        EXPECT_EQ(artists(h.info), artists(m.info));
        // Compares presence alone, since two separate parses hold different pointers;
        // PictureComments checks the contents.
        EXPECT_EQ(h.info.picture != nullptr, m.info.picture != nullptr);
    }
    info_holder h;
    ASSERT_TRUE(pmedia_ogg_info_parse_file(&h.info, fixture("tags.ogg").c_str()));
    EXPECT_STREQ("Erster Titel", h.info.title);
    EXPECT_STREQ("Die Band", h.info.album_artist);
    EXPECT_EQ(0u, h.info.track);  // "A1"
    info_holder mono;
    ASSERT_TRUE(pmedia_ogg_info_parse_file(&mono.info, fixture("mono48.ogg").c_str()));
    EXPECT_EQ(7u, mono.info.track);
    // Covers a file that can't be opened and one that exists but isn't Ogg. The holder still frees
    // the record afterwards, so a failed parse must leave it in a state that can be freed.
    for (const char *file : {"missing.ogg", "cover.png"}) {
        info_holder x;
        EXPECT_FALSE(pmedia_ogg_info_parse_file(&x.info, fixture(file).c_str())) << file;
    }
}

// Each row names the Ogg file and the image file whose bytes must come back unchanged from the
// comment.
TEST(OggInfo, PictureComments) {
    ASSERT_FALSE(fixture_dir().empty());
    struct row {
        const char *file, *picture;
        uint32_t type, width, height;
    };
    // The four images differ in size, so a mix-up shows in width and height. That matters for the
    // two GIF versions, which share one type value. The "two.ogg" row expects the PNG because the
    // later picture replaces the earlier one.
    const row rows[] = {
        {"mono48.ogg", "cover.png", PMEDIA_IMAGE_TYPE_PNG, 40, 30},
        {"jpeg.ogg", "cover.jpg", PMEDIA_IMAGE_TYPE_JPEG, 48, 32},
        {"gif87.ogg", "cover87.gif", PMEDIA_IMAGE_TYPE_GIF, 24, 16},
        {"gif89.ogg", "cover89.gif", PMEDIA_IMAGE_TYPE_GIF, 26, 18},
        {"two.ogg", "cover.png", PMEDIA_IMAGE_TYPE_PNG, 40, 30},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.file);
        info_holder h;
        ASSERT_TRUE(pmedia_ogg_info_parse_file(&h.info, fixture(r.file).c_str()));
        // ASSERT rather than EXPECT, because the lines below dereference the picture.
        ASSERT_NE(nullptr, h.info.picture);
        EXPECT_EQ(r.type, h.info.picture->image_type);
        EXPECT_EQ(r.width, h.info.picture->width);
        EXPECT_EQ(r.height, h.info.picture->height);
        const std::string data = pu_testing::read_file(fixture(r.picture));
        // The sizes must match before memcmp, which reads data.size() bytes from both sides and
        // would run past the end of a shorter picture.
        ASSERT_EQ(data.size(), h.info.picture->size);
        EXPECT_EQ(0, memcmp(data.data(), h.info.picture->data, data.size()));
    }
    info_holder none;
    ASSERT_TRUE(pmedia_ogg_info_parse_file(&none.info, fixture("tags.ogg").c_str()));
    EXPECT_EQ(nullptr, none.info.picture);
}

// Follows one format through the ways a caller reaches it: parser factory, extractor query, codec
// factory and the built-in tables.
TEST(OggParser, MetadataFactoryExtractorAndTables) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_parser_factory *f = pmedia_ogg_parser_factory_create();
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/ogg"));
    EXPECT_TRUE(f->is_mime_type_supported(f, "application/ogg"));
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/x-vorbis"));
    // Upper case on purpose: the extension match must ignore case.
    EXPECT_TRUE(f->is_extension_supported(f, "OGG"));
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    pmedia_parser_factory_list_add(list, f);
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, fixture("tags.ogg").c_str(), "audio/ogg", &md));
    EXPECT_STREQ(pmedia_ogg_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("audio/ogg", md->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
    EXPECT_STREQ("Erster Titel", md->title);
    md->free(md);
    // The list doesn't own the factories added to it, so it is freed first and the factory
    // separately after it.
    pmedia_parser_factory_list_free(list);
    f->free(f);

    // The query hands out entry points by interface name as a generic function pointer, which has
    // to be cast back to its real type before the call.
    pmedia_extractor_query q = pmedia_ogg_extractor_get_query_interface();
    auto extract = reinterpret_cast<pmedia_extractor_extract>(
        q(pmedia_extractor_interface_name_get_extract()));
    ASSERT_NE(nullptr, extract);
    pmedia_picture picture;
    pmedia_picture_init(&picture);
    ASSERT_TRUE(extract(&picture, fixture("jpeg.ogg").c_str()));
    EXPECT_EQ(pu_testing::read_file(fixture("cover.jpg")).size(), picture.size);
    // A file without a picture makes the extractor return false. The same picture record is passed
    // again here and freed once, after both calls.
    EXPECT_FALSE(extract(&picture, fixture("tags.ogg").c_str()));
    pmedia_picture_free(&picture);
    EXPECT_EQ(pu_testing::read_file(fixture("cover.png")),
              through_extract_source(pmedia_ogg_extractor_get_query_interface(), "ogg",
                                     fixture("two.ogg")));

    pmedia_audio_codec_factory *c = pmedia_ogg_audio_codec_factory_create();
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "application/ogg", 1));
    EXPECT_FALSE(c->is_mime_type_supported_in_mode(c, "audio/ogg", 2));
    pmedia_audio_decoder *d = c->create_decoder(c);
    ASSERT_NE(nullptr, d);
    EXPECT_FALSE(d->set_sample_size_byte(d, 3));
    EXPECT_TRUE(d->set_sample_size_byte(d, 2));
    d->free(d);
    c->free(c);

    // Gives n for an entry that isn't in the table, because std::find then returns the end
    // pointer. The checks below rely on this: a missing entry can't pass as a valid position.
    auto index_of = [](auto *table, uint32_t n, auto entry) {
        return static_cast<uint32_t>(std::find(table, table + n, entry) - table);
    };
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t np = pmedia_builtin_parser_factories(&parsers);
    const uint32_t ogg = index_of(parsers, np, &pmedia_ogg_parser_factory_create);
    // Guards the read of parsers[ogg + 1]. If the entry were missing, ogg would equal np and the
    // check would fail.
    ASSERT_LT(ogg + 1, np);
    EXPECT_EQ(&pmedia_png_parser_factory_create, parsers[ogg + 1]);
    const pmedia_extractor_query *extractors = nullptr;
    const uint32_t ne = pmedia_builtin_extractors(&extractors);
    // Pins the extractor as the last entry, and the codec below as the last but one. Appending to
    // either table means changing these numbers.
    EXPECT_EQ(ne - 1, index_of(extractors, ne, pmedia_ogg_extractor_get_query_interface()));
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    const uint32_t nc = pmedia_builtin_audio_codec_factories(&codecs);
    EXPECT_EQ(nc - 2, index_of(codecs, nc, &pmedia_ogg_audio_codec_factory_create));
}

// The box's libvorbis rounds its floating-point synthesis differently from the host's oggdec:
// samples may differ by a few steps there (they are equal on the host). A misplaced range or
// a wrong byte order differs by hundreds of steps on these tones.
constexpr int kRoundingLsb = 4;

// The largest difference between two equally long runs of big-endian 16-bit samples.
int largest_difference(const std::string &a, const std::string &b) {
    int largest = 0;
    // Stops at the end of the shorter run and ignores an odd last byte, so a difference in length
    // goes unseen here; the caller has to compare sizes first.
    for (size_t i = 0; i + 1 < a.size() && i + 1 < b.size(); i += 2) {
        // The bytes go through uint8_t so that a low byte of 0x80 or more can't spread its sign
        // over the high byte. int16_t then restores the sample's sign: FF FE becomes 65534, then
        // -2.
        const int x =
            static_cast<int16_t>(static_cast<uint8_t>(a[i]) << 8 | static_cast<uint8_t>(a[i + 1]));
        const int y =
            static_cast<int16_t>(static_cast<uint8_t>(b[i]) << 8 | static_cast<uint8_t>(b[i + 1]));
        largest = std::max(largest, std::abs(x - y));
    }
    return largest;
}

// Gives each case a fresh decoder, so no URI or position carries over from the one before.
struct decoder_holder {
    pmedia_audio_decoder *d = pmedia_ogg_decoder_create();
    ~decoder_holder() { d->free(d); }
};

// Input checks come first, then decoded ranges against slices of the reference, then the two
// failing runs.
TEST(OggDecoder, CheckInputAndBytesLikeOggdec) {
    ASSERT_FALSE(fixture_dir().empty());
    // set_uri succeeds even for a missing file; the refusal comes from check_input. "s22.ogg"
    // parses well in the info test but is refused as decoder input at its 22050 Hz.
    for (const auto &[file, ok] : {std::pair<const char *, bool>{"tags.ogg", true},
                                   {"mono48.ogg", true},
                                   {"s22.ogg", false},
                                   {"missing.ogg", false}}) {
        decoder_holder h;
        ASSERT_TRUE(h.d->set_uri(h.d, fixture(file).c_str()));
        EXPECT_EQ(ok, h.d->check_input(h.d) != 0) << file;
    }
    struct row {
        const char *file;
        uint32_t rate, channels, duration, start, end;
    };
    // An end of 0 and an end equal to the duration both mean "to the end of the file". The other
    // rows start late, stop early, or do both on mono.
    const row rows[] = {
        {"tags.ogg", 44100, 2, 12000, 0, 0},        {"tags.ogg", 44100, 2, 12000, 10000, 0},
        {"tags.ogg", 44100, 2, 12000, 2000, 5000},  {"tags.ogg", 44100, 2, 12000, 0, 12000},
        {"mono48.ogg", 48000, 1, 6000, 1500, 4500},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.start) + "-" +
                     std::to_string(r.end));
        pu_testing::scratch_dir dir;
        // The options ask for headerless big-endian 16-bit samples, the layout that
        // largest_difference reads.
        pu_testing::run_command("oggdec -Q -R -e 1 -b 16 -o " + dir.file("ref.raw") + " " +
                                pu_testing::shell_quote(fixture(r.file)));
        const std::string whole = pu_testing::read_file(dir.file("ref.raw"));
        ASSERT_FALSE(whole.empty());
        // Bytes per frame and bytes per second: stereo at 44100 Hz gives 4 and 176400.
        const uint64_t frame = 2 * r.channels, rate = frame * r.rate;
        // Dividing and multiplying by the frame size rounds down to a whole frame, so a slice
        // can't begin in the middle of a sample. For 2000-5000 on "tags.ogg" this gives 352800,
        // with a length of 529200 below.
        const uint64_t pos = rate * r.start / 1000 / frame * frame;
        const bool to_end = r.end == 0 || r.end == r.duration;
        // npos makes substr run to the end, and the subtraction is skipped when end is 0, where it
        // would wrap around.
        const uint64_t len = to_end ? std::string::npos : (r.end - r.start) * rate / 1000;
        pmedia_pcm_test::transcode_request q;
        q.rate = r.rate;
        q.channels = r.channels;
        q.duration_msec = r.duration;
        q.start_msec = r.start;
        q.end_msec = r.end;
        decoder_holder h;
        ASSERT_TRUE(pmedia_pcm_test::transcode(h.d, fixture(r.file), q, dir.file("out.raw")));
        const std::string expected = whole.substr(pos, len);
        const std::string got = pu_testing::read_file(dir.file("out.raw"));
        ASSERT_EQ(expected.size(), got.size());
        EXPECT_LE(largest_difference(expected, got), kRoundingLsb);
    }
    pmedia_pcm_test::transcode_request q;
    q.duration_msec = 12000;
    decoder_holder refused;
    pmedia_pcm_test::collected c;
    // The callback refuses its second call, and the count must stay at 2: the decoder stops there
    // and reports failure.
    c.fail_at_call = 2;
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(refused.d, fixture("tags.ogg"), q, &c));
    EXPECT_EQ(2, c.calls);
    decoder_holder missing;
    pmedia_pcm_test::collected m;
    EXPECT_FALSE(pmedia_pcm_test::run_decoder(missing.d, fixture("missing.ogg"), q, &m));
    EXPECT_EQ(0, m.ends);
}

}  // namespace
