// The FLV parser against ffmpeg's files (values from ffprobe) and hand-built AMF0 script data.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "media/container/pmedia_flv.h"
#include "media/container/tests/pmedia_container_test_support.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"

namespace {

using pmedia_container_test::bytes;

// AMF0 pieces.
bytes name(const std::string &n) {
    // An AMF0 string body: a 16-bit big-endian length and the characters, without a terminator.
    // "d" becomes 00 01 64.
    return bytes().be(n.size(), 2).raw(n);
}
// A property with its name, type marker 0 and the IEEE double, high byte first. 12.5 is written as
// 40 29 followed by six zero bytes.
bytes number(const std::string &n, double v) {
    uint64_t bits = 0;
    memcpy(&bits, &v, 8);
    return name(n).u8(0).be(bits, 8);
}
// An empty name followed by type 9 closes an object or an ECMA array: 00 00 09.
bytes end_marker() {
    return bytes().be(0, 2).u8(9);
}

// A file of the header and one tag per given script data.
bytes flv(const std::vector<bytes> &scripts, uint8_t version = 1) {
    // The header is 9 bytes long, which is also the data offset it states. Before each tag come
    // four bytes for the size of the previous tag, left at 0 here even after a real tag. A tag is
    // type 18, a 24-bit size, and 7 zero bytes for timestamp and stream ID.
    bytes b;
    b.raw("FLV").u8(version).u8(5).be(9, 4);
    for (const bytes &s : scripts) {
        b.be(0, 4).u8(18).be(s.size(), 3).be(0, 7).append(s);
    }
    return b.be(0, 4);
}

// The string "onMetaData" (type 2) is followed by an ECMA array (type 8). The count is written as
// given and not derived from the properties, so a test can state a wrong one.
bytes meta(const bytes &properties, uint32_t count) {
    return bytes()
        .u8(2)
        .append(name("onMetaData"))
        .u8(8)
        .be(count, 4)
        .append(properties)
        .append(end_marker());
}

struct parsed {
    bool ok = false;
    pmedia_flv_info info{};
};

// The path from write_temp lives until the end of the full expression, long enough for the c_str()
// passed to the parser.
parsed parse_bytes(const std::string &file, const bytes &b) {
    parsed p;
    pmedia_flv_info_init(&p.info);
    p.ok = pmedia_flv_info_parse_file(&p.info, pmedia_container_test::write_temp(file, b).c_str());
    return p;
}

TEST(PmediaFlv, MetadataNumbersSurviveKeyframeTablesAfterThem) {
    bytes keyframes;
    // An object (type 3) holding two strict arrays (type 10) of three numbers. Strict array
    // elements have no names, so number() cannot write them.
    keyframes.append(name("keyframes")).u8(3);
    for (const char *table : {"times", "filepositions"}) {
        keyframes.append(name(table)).u8(10).be(3, 4);
        for (double v : {0.0, 1.0, 2.0}) {
            uint64_t bits = 0;
            memcpy(&bits, &v, 8);
            keyframes.u8(0).be(bits, 8);
        }
    }
    // This closes only the keyframes object; meta() adds the marker that closes the array around
    // it.
    keyframes.append(end_marker());
    bytes props;
    props.append(number("duration", 12.5))
        .append(number("width", 640.0))
        .append(number("height", 480.0))
        .append(number("audiosamplerate", 44100))
        .append(number("audiosamplesize", 16))
        .append(keyframes);
    // The count of 6 is the five numbers plus the keyframes object.
    parsed p = parse_bytes("flv_keyframes.flv", flv({meta(props, 6)}));
    ASSERT_TRUE(p.ok);
    // The file states seconds and the info holds milliseconds: 12.5 becomes 12500.
    EXPECT_EQ(12500u, p.info.duration);
    EXPECT_EQ(640u, p.info.width);
    EXPECT_EQ(480u, p.info.height);
    EXPECT_EQ(44100u, p.info.audio_sample_rate);
    EXPECT_EQ(16u, p.info.audio_sample_size);
}

TEST(PmediaFlv, HandBuiltCases) {
    // A script tag of another name that also has a duration. The rows using it expect 0, so the 99
    // must not be taken.
    bytes cue;
    cue.u8(2).append(name("onCuePoint")).u8(3).append(number("duration", 99)).append(end_marker());
    // Twenty nested objects are opened and never closed one by one. The duration of 3 before them
    // must survive as 3000 when the parser gives up on the depth.
    bytes deep;
    for (int i = 0; i < 20; ++i) deep.append(name("o")).u8(3);
    bytes deep_meta = meta(bytes().append(number("duration", 3)).append(deep), 2);
    bytes inner =
        bytes().append(name("inner")).u8(3).append(number("width", 320)).append(end_marker());
    // "d" is a prefix of duration and "durationX" extends it, and neither may match. A count too
    // large for the tag yields no values at all, not even the width that is really there. The data
    // offset of 900 points past a file of 9 bytes.
    struct row {
        const char *what;
        bytes file;
        bool ok;
        uint64_t duration, width;
    } rows[] = {
        {"first script tag is not onMetaData", flv({cue}), true, 0, 0},
        {"onMetaData in the second script tag", flv({cue, meta(number("width", 64), 1)}), true, 0,
         64},
        {"version 0", flv({meta(number("duration", 1), 1)}, 0), false, 0, 0},
        {"names compare whole",
         flv({meta(bytes().append(number("d", 5)).append(number("durationX", 6)), 2)}), true, 0, 0},
        {"nesting deeper than the limit ends the tag", flv({deep_meta}), true, 3000, 0},
        {"numbers inside objects match", flv({meta(inner, 1)}), true, 0, 320},
        {"a count beyond the tag", flv({meta(number("width", 8), 0x7fffffff)}), true, 0, 0},
        {"negative, infinite and not-a-number give 0",
         flv({meta(bytes()
                       .append(number("duration", -1))
                       .append(number("width", std::numeric_limits<double>::infinity()))
                       .append(number("height", std::nan(""))),
                   3)}),
         true, 0, 0},
        {"too large gives 0", flv({meta(number("duration", 1e300), 1)}), true, 0, 0},
        {"not FLV", bytes().raw("FLX").u8(1).u8(5).be(9, 4), false, 0, 0},
        {"data offset past the end", bytes().raw("FLV").u8(1).u8(5).be(900, 4), false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        parsed p = parse_bytes("flv_case.flv", r.file);
        EXPECT_EQ(r.ok, p.ok);
        // Compared for the failing rows too, whose values must stay at the 0 set before parsing.
        EXPECT_EQ(r.duration, p.info.duration);
        EXPECT_EQ(r.width, p.info.width);
    }
}

TEST(PmediaFlv, AgreesWithFfprobe) {
    // The loop variable hides the helper name() inside this test.
    for (const char *name : {"h264_aac.flv", "flv1_mp3.flv"}) {
        SCOPED_TRACE(name);
        const std::string path = pmedia_container_test::fixture(name);
        pmedia_flv_info info;
        pmedia_flv_info_init(&info);
        ASSERT_TRUE(pmedia_flv_info_parse_file(&info, path.c_str()));
        using pmedia_container_test::ffprobe;
        using pmedia_container_test::ffprobe_stream;
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "width")), info.width);
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "height")), info.height);
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "a", "sample_rate")), info.audio_sample_rate);
        EXPECT_EQ(16u, info.audio_sample_size);
        // ffprobe reports seconds; the two durations may differ by up to 100 ms.
        const double seconds = std::stod(ffprobe(path, "format.duration"));
        EXPECT_NEAR(seconds * 1000, static_cast<double>(info.duration), 100);
    }
}

TEST(PmediaFlv, ParserThroughTheRegistryTakesFileSourcesOnly) {
    const pmedia_parser_factory_creator *table = nullptr;
    const uint32_t n = pmedia_builtin_parser_factories(&table);
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    std::vector<pmedia_parser_factory *> owned;
    for (uint32_t i = 0; i < n; ++i) {
        owned.push_back(table[i]());
        pmedia_parser_factory_list_add(list, owned.back());
    }
    EXPECT_TRUE(pmedia_parser_factory_list_is_extension_supported(list, "FLV"));
    EXPECT_TRUE(pmedia_parser_factory_list_is_mime_type_supported(list, "video/x-flv"));
    EXPECT_FALSE(pmedia_flv_is_mime_type_supported("audio/flv"));

    const std::string path = pmedia_container_test::fixture("h264_aac.flv");
    pmedia_metadata *md = nullptr;
    // Both video/flv and video/x-flv are accepted; the metadata is expected to carry the type that
    // was asked for.
    ASSERT_TRUE(pmedia_parse_file(list, path.c_str(), "video/flv", &md));
    EXPECT_STREQ(pmedia_flv_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("video/flv", md->mime_type);
    EXPECT_STREQ("object.item.videoItem.movie", md->upnp_class);
    EXPECT_EQ(nullptr, md->title);
    pmedia_flv_info *info = nullptr;
    ASSERT_TRUE(pmedia_flv_metadata_get_info(md, &info));
    EXPECT_EQ(320u, info->width);
    md->free(md);

    pmedia_parser *parser = pmedia_flv_parser_create();
    pmedia_source *memory = pmedia_memory_source_create();
    // The three bytes are the real signature, so the refusal concerns the kind of source. The same
    // source must also be refused by the plain parse function below.
    pmedia_memory_source_set_buffer(memory, "FLV", 3);
    EXPECT_FALSE(parser->set_source(parser, memory));
    EXPECT_FALSE(parser->set_parameter(parser, "x", "y"));
    pmedia_flv_info plain;
    pmedia_flv_info_init(&plain);
    EXPECT_FALSE(pmedia_flv_info_parse_source(&plain, memory));
    memory->free(memory);
    parser->free(parser);

    // The test owns the factories and frees them before the list.
    for (pmedia_parser_factory *f : owned) f->free(f);
    pmedia_parser_factory_list_free(list);
}

}  // namespace
