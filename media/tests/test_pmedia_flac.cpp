// The FLAC parser and decoder on files made by flac and metaflac: STREAMINFO values and comments
// against metaflac (first value wins, every ARTIST, the last TRACKNUMBER, both album-artist
// names), the last usable picture against metaflac's export of that block, memory-source
// parses against file-source ones, a Latin-1 comment, a zero sample count, the factory,
// extractor and codec entry with their places in the tables; the decoder's bytes through the
// transcoder against flac -d (whole, from 10 s, ranges), MD5 cases, a cut file, a refusing
// callback and a mono file asked for stereo.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "media/pmedia_aac.h"
#include "media/pmedia_extract_source.h"
#include "media/pmedia_flac.h"
#include "media/pmedia_registry.h"
#include "media/pmedia_wm.h"
#include "media/tests/pmedia_pcm_test_support.h"
#include "testing/pu_test_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"

namespace {

using pmedia_pcm_test::artists;
using pmedia_pcm_test::text;
using pmedia_pcm_test::through_extract_source;

const std::string &fixture_dir() {
    // The static local runs the generator scripts once per test process, on first use, and the
    // tests after it share that directory. Each test asserts that the name is not empty before it
    // builds a fixture path from it.
    static const std::string dir = pmedia_test::generate_fixtures(
        "make_flac_fixtures.sh", "flac_fixture_tool.py", "flac_fixtures");
    return dir;
}

std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

// Error output is dropped and the rest trimmed, so a single number printed by a tool can go
// straight into std::stoul or std::stoull. A tool that prints nothing gives "", on which those
// functions throw instead of returning 0.
std::string run(const std::string &command) {
    return pmedia_pcm_test::trim(pu_testing::run_command(command + " 2>/dev/null"));
}

std::string upper(std::string s) {
    // toupper is undefined for negative values other than EOF, so a char above 127 has to pass
    // through unsigned char first.
    for (char &c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Pairs init with free, so the record is released even when a failing ASSERT leaves the test
// early. The free also runs after a parse that returned false, so it has to cope with a record
// that was never filled.
struct info_holder {
    pmedia_flac_info info;
    info_holder() { pmedia_flac_info_init(&info); }
    ~info_holder() { pmedia_flac_info_free(&info); }
};

// What the record must hold after metaflac's export of the comments.
void expect_comments(const std::string &path, const pmedia_flac_info &info) {
    // Calls run_command directly because run() trims, which could change the value on the last
    // exported line.
    std::istringstream in(
        pu_testing::run_command("metaflac --export-tags-to=- " + pu_testing::shell_quote(path)));
    // Three rules are modelled side by side: the map keeps the first value of a name, the vector
    // gathers the artists in file order, and track is overwritten so that the last number stays.
    std::map<std::string, std::string> first;
    std::vector<std::string> all_artists;
    uint32_t track = 0;
    std::string line;
    while (std::getline(in, line)) {
        const size_t eq = line.find('=');
        // A line without '=' is the continuation of a value with line breaks. It is skipped, so
        // such a value would be compared by its first line alone; fixture comments should stay on
        // one line.
        if (eq == std::string::npos) continue;
        const std::string name = upper(line.substr(0, eq)), value = line.substr(eq + 1);
        if (name == "ARTIST") all_artists.push_back(value);
        // std::stoul reads the leading digits, so "7/12" would give 7, and it throws on text that
        // does not begin with a number.
        if (name == "TRACKNUMBER") track = static_cast<uint32_t>(std::stoul(value));
        // Both spellings share one key, so whichever stands first in the file wins: "ALBUM
        // ARTIST=A" followed by "ALBUMARTIST=B" must give A.
        const std::string key = name == "ALBUM ARTIST" ? "ALBUMARTIST" : name;
        // emplace leaves an existing entry untouched, which is what makes the first value win;
        // operator[] with an assignment would keep the last one.
        first.emplace(key, value);
    }
    // An absent tag becomes "-", which has to match what text() returns for a field that was not
    // set.
    auto want = [&](const char *name) {
        auto it = first.find(name);
        return it == first.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(want("TITLE"), text(info.title));
    EXPECT_EQ(want("ALBUMARTIST"), text(info.album_artist));
    EXPECT_EQ(want("ALBUM"), text(info.album));
    EXPECT_EQ(want("GENRE"), text(info.genre));
    EXPECT_EQ(want("DESCRIPTION"), text(info.description));
    EXPECT_EQ(want("COMMENT"), text(info.comment));
    EXPECT_EQ(want("COPYRIGHT"), text(info.copyright));
    EXPECT_EQ(want("COMPOSER"), text(info.composer));
    EXPECT_EQ(all_artists, artists(info));
    EXPECT_EQ(track, info.track);
}

// The data of the last PICTURE block as metaflac exports it; "" without one.
std::string last_picture(const std::string &path) {
    std::istringstream in(pu_testing::run_command("metaflac --list --block-type=PICTURE " +
                                                  pu_testing::shell_quote(path)));
    std::string line, number;
    // The prefix is 16 characters long, so "METADATA block #3" leaves "3". Each match overwrites
    // number, and the last picture block remains after the loop.
    while (std::getline(in, line))
        if (line.rfind("METADATA block #", 0) == 0) number = line.substr(16);
    if (number.empty()) return "";
    // The exported file lives in a scratch directory of its own. It is read into the returned
    // string before dir goes out of scope.
    pu_testing::scratch_dir dir;
    run("metaflac --block-number=" + number + " --export-picture-to=" + dir.file("p") + " " +
        pu_testing::shell_quote(path));
    return pu_testing::read_file(dir.file("p"));
}

TEST(FlacInfo, StreamInfoCommentsAndPicturesEqualMetaflac) {
    ASSERT_FALSE(fixture_dir().empty());
    for (const char *file : {"s16_44_2.flac", "s24_48_1.flac", "s16_48_1.flac"}) {
        SCOPED_TRACE(file);
        const std::string path = fixture(file);
        info_holder h;
        ASSERT_TRUE(pmedia_flac_info_parse_file(&h.info, path.c_str()));
        const std::string q = " " + pu_testing::shell_quote(path);
        const uint64_t rate = std::stoull(run("metaflac --show-sample-rate" + q));
        const uint64_t total = std::stoull(run("metaflac --show-total-samples" + q));
        EXPECT_EQ(rate, h.info.sample_rate);
        EXPECT_EQ(std::stoul(run("metaflac --show-channels" + q)), h.info.channels);
        EXPECT_EQ(std::stoul(run("metaflac --show-bps" + q)), h.info.bits_per_sample);
        // The division truncates to whole milliseconds: 661500 samples at 44100 give 661500 * 1000
        // / 44100 = 15000.
        EXPECT_EQ(total * 1000 / rate, h.info.duration_msec);
        const uint64_t size = pu_testing::read_file(path).size();
        // The expected bitrate comes from the size of the whole file, metadata and pictures
        // included. The factor 8000 is 8 bits times 1000 ms: 1500000 bytes over 15000 ms give
        // 800000 bits per second. The product already exceeds 32 bits there, hence the uint64_t.
        EXPECT_EQ(size * 8000 / h.info.duration_msec, h.info.bitrate);
        expect_comments(path, h.info);
        const std::string picture = last_picture(path);
        if (picture.empty()) {
            EXPECT_EQ(nullptr, h.info.picture);
        } else {
            ASSERT_NE(nullptr, h.info.picture);
            // The sizes are asserted first, because memcmp with a differing length could read past
            // the end of the shorter buffer.
            ASSERT_EQ(picture.size(), h.info.picture->size);
            EXPECT_EQ(0, memcmp(picture.data(), h.info.picture->data, picture.size()));
            EXPECT_GT(h.info.picture->width, 0u);
        }
        // A memory source of the same bytes gives the same record.
        const std::string bytes = pu_testing::read_file(path);
        pmedia_source *memory = pmedia_memory_source_create();
        ASSERT_TRUE(pmedia_memory_source_set_buffer(memory, bytes.data(), bytes.size()));
        info_holder m;
        ASSERT_TRUE(pmedia_flac_info_parse(&m.info, memory));
        // The source is freed before the record is compared, so the parsed strings and the picture
        // must not depend on the source object.
        memory->free(memory);
        EXPECT_EQ(h.info.duration_msec, m.info.duration_msec);
        EXPECT_EQ(h.info.bitrate, m.info.bitrate);
        EXPECT_EQ(text(h.info.title), text(m.info.title));
        EXPECT_EQ(artists(h.info), artists(m.info));
        EXPECT_EQ(h.info.track, m.info.track);
        EXPECT_EQ(h.info.picture != nullptr, m.info.picture != nullptr);
    }
    // Literal values back up the comparison with metaflac, which would also pass if a tag were
    // absent on both sides.
    info_holder h;
    ASSERT_TRUE(pmedia_flac_info_parse_file(&h.info, fixture("s16_44_2.flac").c_str()));
    EXPECT_STREQ("Der Titel", h.info.title);
    EXPECT_STREQ("First band", h.info.album_artist);
    EXPECT_EQ((std::vector<std::string>{"One", "Two"}), artists(h.info));
    EXPECT_EQ(7u, h.info.track);
    ASSERT_NE(nullptr, h.info.picture);
    EXPECT_EQ(uint32_t{PMEDIA_IMAGE_TYPE_PNG}, h.info.picture->image_type);
    EXPECT_EQ(40u, h.info.picture->width);
    info_holder j;
    ASSERT_TRUE(pmedia_flac_info_parse_file(&j.info, fixture("s24_48_1.flac").c_str()));
    ASSERT_NE(nullptr, j.info.picture);
    EXPECT_EQ(uint32_t{PMEDIA_IMAGE_TYPE_JPEG}, j.info.picture->image_type);
    EXPECT_EQ(48u, j.info.picture->width);
    EXPECT_EQ(32u, j.info.picture->height);
}

TEST(FlacInfo, HandBuiltFiles) {
    ASSERT_FALSE(fixture_dir().empty());
    // A picture that cannot be used does not fail the file: the parse returns true and leaves the
    // picture null.
    info_holder webp;
    ASSERT_TRUE(pmedia_flac_info_parse_file(&webp.info, fixture("webp.flac").c_str()));
    EXPECT_EQ(nullptr, webp.info.picture);
    info_holder zero;
    ASSERT_TRUE(pmedia_flac_info_parse_file(&zero.info, fixture("zero_total.flac").c_str()));
    // Without a sample count there is no duration, and the bitrate must be 0 as well, since size *
    // 8000 / duration would divide by zero.
    EXPECT_EQ(0u, zero.info.duration_msec);
    EXPECT_EQ(0u, zero.info.bitrate);
    info_holder latin;
    ASSERT_TRUE(pmedia_flac_info_parse_file(&latin.info, fixture("latin1.flac").c_str()));
    // Converted by what the detector names, or dropped: never kept as it is.
    size_t characters = 0;
    if (latin.info.title) {
        EXPECT_TRUE(pu_utf8_get_length(latin.info.title, strlen(latin.info.title), &characters));
    }
    // The artist survives next to the comment that is not UTF-8, so one odd comment does not cost
    // the others.
    EXPECT_EQ((std::vector<std::string>{"Plain"}), artists(latin.info));
    // A path that does not exist and a file of another format both have to end in false.
    for (const char *file : {"missing.flac", "cover.png"}) {
        info_holder h;
        EXPECT_FALSE(pmedia_flac_info_parse_file(&h.info, fixture(file).c_str())) << file;
    }
}

TEST(FlacParser, MetadataFactoryExtractorAndTables) {
    ASSERT_FALSE(fixture_dir().empty());
    pmedia_parser_factory *f = pmedia_flac_parser_factory_create();
    EXPECT_TRUE(f->is_mime_type_supported(f, "audio/x-flac"));
    // The match is on the exact type: "audio/x-flac" is accepted and "audio/flac" is not. The
    // extension below matches regardless of case.
    EXPECT_FALSE(f->is_mime_type_supported(f, "audio/flac"));
    EXPECT_TRUE(f->is_extension_supported(f, "FLAC"));
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    // Adding f does not hand over its ownership: the list is freed first and f by itself
    // afterwards.
    pmedia_parser_factory_list_add(list, f);
    pmedia_metadata *md = nullptr;
    ASSERT_TRUE(pmedia_parse_file(list, fixture("s16_44_2.flac").c_str(), "audio/x-flac", &md));
    EXPECT_STREQ(pmedia_flac_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("audio/x-flac", md->mime_type);
    EXPECT_STREQ("object.item.audioItem.musicTrack", md->upnp_class);
    EXPECT_STREQ("Der Titel", md->title);
    md->free(md);
    pmedia_parser_factory_list_free(list);
    f->free(f);
    // The parser takes memory sources too.
    const std::string bytes = pu_testing::read_file(fixture("s24_48_1.flac"));
    pmedia_source *memory = pmedia_memory_source_create();
    pmedia_memory_source_set_buffer(memory, bytes.data(), bytes.size());
    pmedia_parser *p = pmedia_flac_parser_create();
    // The source stays the caller's. It is kept until the parser has been freed, and then released
    // separately.
    ASSERT_TRUE(p->set_source(p, memory));
    ASSERT_TRUE(p->parse(p, &md));
    EXPECT_STREQ("Tief", md->title);
    // An unknown parameter name is refused with false instead of being ignored.
    EXPECT_FALSE(p->set_parameter(p, "x", nullptr));
    md->free(md);
    p->free(p);
    memory->free(memory);

    // The query function returns entry points by name as a generic pointer, so the result must be
    // cast to the exact function type before the call. The null check comes first because a name
    // it does not know would have nothing to call.
    pmedia_extractor_query q = pmedia_flac_extractor_get_query_interface();
    auto extract = reinterpret_cast<pmedia_extractor_extract>(
        q(pmedia_extractor_interface_name_get_extract()));
    ASSERT_NE(nullptr, extract);
    pmedia_picture picture;
    pmedia_picture_init(&picture);
    ASSERT_TRUE(extract(&picture, fixture("s16_44_2.flac").c_str()));
    EXPECT_EQ(last_picture(fixture("s16_44_2.flac")).size(), picture.size);
    // A file without a picture makes the extractor return false. It is handed the picture still
    // filled by the call before, and the one free below ends its use.
    EXPECT_FALSE(extract(&picture, fixture("s16_48_1.flac").c_str()));
    pmedia_picture_free(&picture);
    // Goes through the extract source as well and compares the bytes themselves, where the direct
    // call above checks just the size.
    EXPECT_EQ(last_picture(fixture("s16_44_2.flac")),
              through_extract_source(pmedia_flac_extractor_get_query_interface(), "flac",
                                     fixture("s16_44_2.flac")));

    pmedia_audio_codec_factory *c = pmedia_flac_audio_codec_factory_create();
    EXPECT_TRUE(c->is_extension_supported(c, "flac"));
    EXPECT_TRUE(c->is_mime_type_supported_in_mode(c, "audio/x-flac", 1));
    EXPECT_FALSE(c->is_profile_supported(c, "FLAC"));
    pmedia_audio_decoder *d = c->create_decoder(c);
    ASSERT_NE(nullptr, d);
    d->free(d);
    c->free(c);

    // Returns the position of entry, or n when it is not in the table, so a result below n proves
    // that it is registered. The auto parameters let the three tables with their different entry
    // types share it.
    auto index_of = [](auto *table, uint32_t n, auto entry) {
        return static_cast<uint32_t>(std::find(table, table + n, entry) - table);
    };
    const pmedia_parser_factory_creator *parsers = nullptr;
    const uint32_t np = pmedia_builtin_parser_factories(&parsers);
    const uint32_t flac = index_of(parsers, np, &pmedia_flac_parser_factory_create);
    // Proves that the entry was found and also that it is not the last, so parsers[flac + 1] stays
    // inside the table. The two checks after it fix the order: WM, FLAC, AAC.
    ASSERT_LT(flac + 1, np);
    EXPECT_EQ(&pmedia_wm_parser_factory_create, parsers[flac - 1]);
    EXPECT_EQ(&pmedia_aac_parser_factory_create, parsers[flac + 1]);
    const pmedia_extractor_query *extractors = nullptr;
    const uint32_t ne = pmedia_builtin_extractors(&extractors);
    EXPECT_LT(index_of(extractors, ne, pmedia_flac_extractor_get_query_interface()), ne);
    const pmedia_audio_codec_factory_creator *codecs = nullptr;
    const uint32_t nc = pmedia_builtin_audio_codec_factories(&codecs);
    // The codec has to be the last entry. A missing one would give nc, which differs from nc - 1
    // and fails too.
    EXPECT_EQ(nc - 1, index_of(codecs, nc, &pmedia_flac_audio_codec_factory_create));
}

struct decoder_holder {
    pmedia_audio_decoder *d = pmedia_flac_decoder_create();
    ~decoder_holder() { d->free(d); }
};

// flac's own decoding into raw big-endian PCM, with its extra options.
std::string flac_raw(const std::string &path, const std::string &options = "") {
    pu_testing::scratch_dir dir;
    // The raw format leaves out any header, and big-endian signed samples are the layout the
    // transcoder's output is compared in. The options come from the caller and may cut out a
    // range.
    run("flac -s -d -f --force-raw-format --endian=big --sign=signed " + options + " -o " +
        dir.file("out.raw") + " " + pu_testing::shell_quote(path));
    return pu_testing::read_file(dir.file("out.raw"));
}

TEST(FlacDecoder, CheckInputAndBytesLikeFlac) {
    ASSERT_FALSE(fixture_dir().empty());
    const std::pair<const char *, bool> checks[] = {{"s16_44_2.flac", true},
                                                    {"s24_48_1.flac", true},
                                                    {"s16_22_2.flac", false},
                                                    {"missing.flac", false}};
    for (const auto &[file, ok] : checks) {
        decoder_holder h;
        // Setting a path succeeds even when no such file exists; check_input is the call that has
        // to notice it.
        ASSERT_TRUE(h.d->set_uri(h.d, fixture(file).c_str()));
        EXPECT_EQ(ok, h.d->check_input(h.d) != 0) << file;
    }
    struct row {
        const char *file;
        // Duration, start and end are in milliseconds, and an end of 0 means up to the end of the
        // stream.
        uint32_t rate, bits, channels, duration, start, end;
        const char *options;
    };
    // flac counts --skip and --until in samples from the start of the stream, so each is the time
    // times the rate over 1000: 10000 ms at 44100 is 441000, and 6500 ms at 48000 is 312000. The
    // third row ends exactly at the duration and must give the same bytes as the second, which has
    // no end.
    const row rows[] = {
        {"s16_44_2.flac", 44100, 16, 2, 15000, 0, 0, ""},
        {"s16_44_2.flac", 44100, 16, 2, 15000, 10000, 0, "--skip=441000"},
        {"s16_44_2.flac", 44100, 16, 2, 15000, 10000, 15000, "--skip=441000"},
        {"s16_44_2.flac", 44100, 16, 2, 15000, 2000, 5000, "--skip=88200 --until=220500"},
        {"s24_48_1.flac", 48000, 24, 1, 12000, 0, 0, ""},
        {"s24_48_1.flac", 48000, 24, 1, 12000, 1500, 6500, "--skip=72000 --until=312000"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + r.options);
        const std::string expected = flac_raw(fixture(r.file), r.options);
        // Without this check a failed flac run would leave an empty string to compare with.
        ASSERT_FALSE(expected.empty());
        pu_testing::scratch_dir dir;
        pmedia_pcm_test::transcode_request q;
        q.rate = r.rate;
        q.bits = r.bits;
        q.channels = r.channels;
        q.duration_msec = r.duration;
        q.start_msec = r.start;
        q.end_msec = r.end;
        decoder_holder h;
        ASSERT_TRUE(pmedia_pcm_test::transcode(h.d, fixture(r.file), q, dir.file("out.raw")));
        const std::string got = pu_testing::read_file(dir.file("out.raw"));
        ASSERT_EQ(expected.size(), got.size());
        // Compared inside EXPECT_TRUE so that a mismatch does not print both strings; the whole
        // 16-bit stereo file is 15 * 44100 * 4 = 2646000 bytes.
        EXPECT_TRUE(expected == got);
    }
}

TEST(FlacDecoder, FailuresAndSignatures) {
    ASSERT_FALSE(fixture_dir().empty());
    // One request serves the whole test. The loop overwrites its start, end and channels, so the
    // parts after the loop must set them again.
    pmedia_pcm_test::transcode_request q;
    q.rate = 48000;
    q.channels = 1;
    q.duration_msec = 3000;
    struct row {
        const char *file;
        uint32_t start, end, channels;
        // Number of the callback call that is refused, counted from 1; 0 refuses none.
        int fail_at_call;
        bool ok;
    };
    const row rows[] = {
        {"s16_48_1.flac", 0, 0, 1, 0, true},
        {"bad_md5.flac", 0, 0, 1, 0, false},    // the whole stream: the signature counts
        {"bad_md5.flac", 0, 2000, 1, 0, true},  // a range: not checked
        {"bad_md5.flac", 500, 0, 1, 0, true},   // after a seek: not checked
        {"s16_48_1.flac", 0, 0, 2, 0, false},   // mono asked for stereo
        {"s16_48_1.flac", 0, 0, 1, 3, false},   // the callback refuses its third block
        {"cut.flac", 0, 1000, 1, 0, true},      // a range inside what is left
        {"cut.flac", 0, 0, 1, 0, false},        // the whole stream: the signature fails
        {"missing.flac", 0, 0, 1, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.file) + " " + std::to_string(r.start) + "-" +
                     std::to_string(r.end) + " " + std::to_string(r.channels));
        decoder_holder h;
        pmedia_pcm_test::collected c;
        c.fail_at_call = r.fail_at_call;
        q.start_msec = r.start;
        q.end_msec = r.end;
        q.channels = r.channels;
        EXPECT_EQ(r.ok, pmedia_pcm_test::run_decoder(h.d, fixture(r.file), q, &c));
        EXPECT_FALSE(c.data_after_end);
        // A run may end without an end notice, as a failed one can, but it may not give two.
        EXPECT_LE(c.ends, 1);
        if (r.ok && r.end) {
            // One millisecond is 48 mono samples of 2 bytes, so 96 bytes: the range 0-2000 must
            // give 192000. Rows with an end of 0 are left out because their length depends on the
            // file.
            EXPECT_EQ(uint64_t{r.end - r.start} * 96, c.bytes.size());
        }
    }
    // Through the transcoder into a sink that fails.
    struct failing_sink {
        // The braces zero the members that are not assigned below. The lambdas capture nothing,
        // which is what lets them convert to plain function pointers.
        pmedia_sink base;
    } sink{};
    sink.base.set_user_word = [](pmedia_sink *, uintptr_t) {};
    // The sink lives on the stack, so its free must do nothing.
    sink.base.free = [](pmedia_sink *) {};
    // Reports nothing written and returns false, while flush succeeds, so the failure the
    // transcoder sees comes from the write.
    sink.base.write = [](pmedia_sink *, const void *, uint32_t, uint32_t *written) -> pu_bool {
        *written = 0;
        return false;
    };
    sink.base.flush = [](pmedia_sink *) -> pu_bool { return true; };
    decoder_holder to_sink;
    q.start_msec = 0;
    q.end_msec = 0;
    q.channels = 1;
    EXPECT_FALSE(
        pmedia_pcm_test::transcode(to_sink.d, fixture("s16_48_1.flac"), q, "", &sink.base));
    // The plan's debug lines.
    pu_testing::log_capture log;
    // The decoder is created and run while the capture exists, so that its debug lines are
    // recorded.
    decoder_holder h;
    pmedia_pcm_test::collected c;
    q.channels = 1;
    q.start_msec = 1000;
    q.end_msec = 2000;
    ASSERT_TRUE(pmedia_pcm_test::run_decoder(h.d, fixture("s16_48_1.flac"), q, &c));
    // The planned length is that of the range, not of the file: 1000 ms times 96 bytes. The offset
    // stays 0 although the range starts at 1000 ms.
    EXPECT_TRUE(log.contains("x:content_len    : 96000"));
    EXPECT_TRUE(log.contains("x:offset         : 0"));
}

}  // namespace
