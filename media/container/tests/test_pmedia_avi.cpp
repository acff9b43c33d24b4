// The AVI parser against ffmpeg's files (values from ffprobe and mediainfo) and hand-built
// header lists.
#include <gtest/gtest.h>

#include "media/container/pmedia_avi.h"
#include "media/container/tests/pmedia_container_test_support.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"

namespace {

using pmedia_container_test::bytes;

// Writes the four-character code, the data length as 32 bits little-endian, then the data. The
// length field holds the true length even when a pad byte follows: the 5-byte "frame" gives a size
// of 5 but 14 bytes in all (4 + 4 + 5 + 1).
bytes chunk(const std::string &fcc, const bytes &data) {
    bytes b;
    b.raw(fcc).le(data.size(), 4).append(data);
    // RIFF chunks start at even offsets, so odd data gets one zero byte that the size field does
    // not count.
    if (data.size() & 1) b.u8(0);
    return b;
}

// A list is a chunk whose data begins with its four-character type, so the size counts those 4
// bytes too. An empty AVIX list therefore has size 4. The same helper builds the outer RIFF chunk.
bytes list(const std::string &fcc, const std::string &type, const bytes &data) {
    return chunk(fcc, bytes().raw(type).append(data));
}

// The main header comes to the full 56 bytes: seven 4-byte fields, then three more, then 16 zero
// bytes. The 40000 microseconds per frame (25 frames a second) and the 50 frames are fixed, and
// the tests compare against them.
bytes avih(uint32_t streams, uint32_t width, uint32_t height) {
    bytes b;
    b.le(40000, 4).le(1000, 4).le(0, 4).le(0x10, 4).le(50, 4).le(0, 4).le(streams, 4);
    return chunk("avih", b.le(4096, 4).le(width, 4).le(height, 4).le(0, 8).le(0, 8));
}

// The destination rectangle at the end of a stream header, four 16-bit fields. The parser takes
// the video size from right minus left and bottom minus top, which the rows here give with left
// and top at 0.
struct rect {
    uint16_t left, top, right, bottom;
};

// The stream header also comes to 56 bytes, the last 8 being the rectangle. The priority and
// language words are written as one 32-bit value, so a priority of 1 lands in the low word, which
// comes first, and leaves the language at 0. An empty strf still gets its 8-byte chunk header.
bytes strl(const std::string &type, uint32_t priority, rect r, const bytes &strf) {
    bytes h;
    h.raw(type).raw("XVID").le(0, 4).le(priority, 4).le(0, 4).le(1, 4).le(25, 4).le(0, 4);
    h.le(50, 4).le(0, 4).le(0, 4).le(0, 4).le(r.left, 2).le(r.top, 2).le(r.right, 2);
    h.le(r.bottom, 2);
    return list("LIST", "strl", bytes().append(chunk("strh", h)).append(chunk("strf", strf)));
}

// The 16-byte form of the wave format, without the extra-size field. The sample rate is fixed at
// 44100, which the header-list test expects whenever a row has channels.
bytes wave(uint16_t channels) {
    return bytes().le(0x55, 2).le(channels, 2).le(44100, 4).le(16000, 4).le(4, 2).le(16, 2);
}

// The header list and a one-frame movie list go inside the RIFF chunk, while after follows it and
// is not counted in its size. That is where a second RIFF chunk such as AVIX belongs.
bytes avi(const bytes &hdrl_body, const bytes &after = bytes()) {
    bytes movi = list("LIST", "movi", chunk("00dc", bytes().raw("frame")));
    return list("RIFF", "AVI ", list("LIST", "hdrl", hdrl_body).append(movi)).append(after);
}

// Plain data without a destructor: info.title is a bare pointer, so a copy shares it, and a test
// that expects a title releases it once with pmedia_avi_info_free.
struct parsed {
    bool ok = false;
    pmedia_avi_info info{};
};

// Runs the source-level entry point on a file. The info is initialised first, so its fields are
// defined even when parsing fails.
parsed parse_path(const std::string &path) {
    parsed p;
    pmedia_avi_info_init(&p.info);
    pmedia_source *s = pmedia_file_source_create();
    pmedia_file_source_set_path(s, path.c_str());
    p.ok = pmedia_avi_info_parse_source(&p.info, s);
    // The source goes before the caller reads the result, so whatever the info holds, the title
    // included, must not depend on it.
    s->free(s);
    return p;
}

TEST(PmediaAvi, HandBuiltHeaderLists) {
    const rect none{0, 0, 0, 0};
    const rect r176{0, 0, 176, 144};
    // The main header says 320x240 and the rectangle 176x144, so the size that comes out shows
    // which of the two was used.
    const bytes one_video = bytes().append(avih(1, 320, 240)).append(strl("vids", 0, r176, {}));
    // Rows that must fail carry zeros that are not compared. The short avih has 36 bytes in place
    // of 56, and the row with too few stream lists announces 2 but holds 1.
    struct row {
        const char *what;
        bytes file;
        bool ok;
        uint32_t width, height;
        uint16_t channels;
        uint8_t has_avix;
    } rows[] = {
        {"the video rectangle replaces the main size", avi(one_video), true, 176, 144, 0, 0},
        {"a zero rectangle keeps the main size",
         avi(bytes().append(avih(1, 320, 240)).append(strl("vids", 0, none, {}))), true, 320, 240,
         0, 0},
        {"the higher priority word wins",
         avi(bytes()
                 .append(avih(2, 320, 240))
                 .append(strl("vids", 0, r176, {}))
                 .append(strl("vids", 1, {0, 0, 64, 48}, {}))),
         true, 64, 48, 0, 0},
        {"equal priority words keep the first",
         avi(bytes()
                 .append(avih(2, 320, 240))
                 .append(strl("vids", 0, r176, {}))
                 .append(strl("vids", 0, {0, 0, 64, 48}, {}))),
         true, 176, 144, 0, 0},
        {"the chosen audio stream gives the channels",
         avi(bytes()
                 .append(avih(2, 320, 240))
                 .append(strl("vids", 0, r176, {}))
                 .append(strl("auds", 0, none, wave(6)))),
         true, 176, 144, 6, 0},
        {"an AVIX chunk after the first RIFF", avi(one_video, list("RIFF", "AVIX", bytes())), true,
         176, 144, 0, 1},
        {"no avih", avi(bytes().append(chunk("strh", bytes().le(0, 56)))), false, 0, 0, 0, 0},
        {"a short avih", avi(chunk("avih", bytes().le(0, 36))), false, 0, 0, 0, 0},
        {"a 3-byte strf",
         avi(bytes().append(avih(1, 320, 240)).append(strl("auds", 0, none, bytes().le(0, 3)))),
         false, 0, 0, 0, 0},
        {"fewer stream lists than announced",
         avi(bytes().append(avih(2, 320, 240)).append(strl("vids", 0, r176, {}))), false, 0, 0, 0,
         0},
        {"not AVI", list("RIFF", "WAVE", bytes()), false, 0, 0, 0, 0},
    };
    // Each row is written under the same file name, so it has to be parsed before the next one is
    // written.
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        parsed p = parse_path(pmedia_container_test::write_temp("avi_case.avi", r.file));
        EXPECT_EQ(r.ok, p.ok);
        // The info means something only after a successful parse. A row that fails unexpectedly is
        // already reported by the line above.
        if (!r.ok || !p.ok) continue;
        EXPECT_EQ(r.width, p.info.width);
        EXPECT_EQ(r.height, p.info.height);
        EXPECT_EQ(r.channels, p.info.channels);
        // The wave format's nSamplesPerSec, when an audio stream is chosen.
        EXPECT_EQ(r.channels != 0 ? 44100u : 0u, p.info.sample_rate);
        EXPECT_EQ(r.has_avix, p.info.has_avix);
        EXPECT_EQ(40000u, p.info.micro_sec_per_frame);
        EXPECT_EQ(50u, p.info.total_frames);
    }
}

TEST(PmediaAvi, AgreesWithFfprobeAndMediainfo) {
    // The stream count is stated by hand, while the other expected values come from the tools when
    // the test runs.
    struct row {
        const char *name;
        uint32_t streams;
    } rows[] = {
        {"mpeg4_mp3.avi", 2}, {"mpeg4_ac3.avi", 2}, {"two_video.avi", 2}, {"titled.avi", 2}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = pmedia_container_test::fixture(r.name);
        parsed p = parse_path(path);
        ASSERT_TRUE(p.ok);
        using pmedia_container_test::ffprobe_stream;
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "width")), p.info.width);
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "height")), p.info.height);
        EXPECT_EQ(r.streams, p.info.streams);
        EXPECT_EQ(0, p.info.has_avix);
        const std::string q = pu_testing::shell_quote(path);
        // Only as much of the output is compared as the expected text is long, since mediainfo
        // prints the template once for each video stream and two_video.avi may give more than one
        // line. The newline is part of the comparison, so a count of 50 does not match an output
        // of 500.
        EXPECT_EQ(std::to_string(p.info.total_frames) + "\n",
                  pu_testing::run_command("mediainfo --Inform='Video;%FrameCount%\\n' " + q)
                      .substr(0, std::to_string(p.info.total_frames).size() + 1));
        EXPECT_EQ(40000u, p.info.micro_sec_per_frame);
        // ffprobe prints nothing when there is no audio stream, and std::stoul throws on an empty
        // string, so empty output is mapped to 0 first.
        const std::string channels = ffprobe_stream(path, "a", "channels");
        EXPECT_EQ(channels.empty() ? 0u : std::stoul(channels), p.info.channels);
        const std::string rate = ffprobe_stream(path, "a", "sample_rate");
        EXPECT_EQ(rate.empty() ? 0u : std::stoul(rate), p.info.sample_rate);
        const std::string title = pu_testing::run_command(
            "ffprobe -v error -show_entries format_tags=title -of default=nw=1:nk=1 " + q);
        // The newline that ends ffprobe's output is cut off. A file without a title gives empty
        // output on one side and NULL on the other, and both become the empty string.
        EXPECT_EQ(title.empty() ? "" : title.substr(0, title.size() - 1),
                  p.info.title ? p.info.title : "");
        pmedia_avi_info_free(&p.info);
    }
}

// The INFO list between the header list and the movie data names the file: its first INAM,
// NUL-terminated or not, in UTF-8 or a legacy character set. A broken INFO list or an INAM
// past the movie data gives no title and fails nothing.
TEST(PmediaAvi, InfoTitle) {
    // The zero rectangle keeps the main header's 320x240, which is checked in every row to show
    // that a bad INFO list leaves the rest of the result intact.
    const bytes hdrl =
        list("LIST", "hdrl",
             bytes().append(avih(1, 320, 240)).append(strl("vids", 0, {0, 0, 0, 0}, {})));
    const bytes movi = list("LIST", "movi", chunk("00dc", bytes().raw("frame")));
    // Unlike avi() above, after is placed inside the RIFF chunk here, right behind the movie list.
    auto file = [&](const bytes &between, const bytes &after = bytes()) {
        return list("RIFF", "AVI ",
                    bytes().append(hdrl).append(between).append(movi).append(after));
    };
    const bytes inam = chunk("INAM", bytes().raw("A title").u8(0));
    // Written by hand because chunk() would fill in the true size. The list's 17 bytes are right
    // (4 + 4 + 4 + 5), but its INAM claims 200.
    bytes oversized;
    oversized.raw("LIST").le(17, 4).raw("INFO").raw("INAM").le(200, 4).raw("short");
    struct row {
        const char *what;
        bytes file;
        const char *title;  // NULL: none
    } rows[] = {
        {"INAM after another tag",
         file(
             list("LIST", "INFO", bytes().append(chunk("ISFT", bytes().raw("Lavf"))).append(inam))),
         "A title"},
        {"after a JUNK chunk",
         file(bytes().append(chunk("JUNK", bytes().le(0, 7))).append(list("LIST", "INFO", inam))),
         "A title"},
        {"Latin-1 without NUL, odd length",
         file(list("LIST", "INFO", chunk("INAM", bytes().raw("Caf\xe9")))), "Caf\xc3\xa9"},
        {"no INAM", file(list("LIST", "INFO", chunk("ISFT", bytes().raw("Lavf")))), nullptr},
        {"an empty INAM", file(list("LIST", "INFO", chunk("INAM", bytes()))), nullptr},
        {"INAM only after the movie data", file(bytes(), list("LIST", "INFO", inam)), nullptr},
        {"an INAM larger than its list", file(oversized), nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        parsed p = parse_path(pmedia_container_test::write_temp("avi_info.avi", r.file));
        EXPECT_TRUE(p.ok);
        if (r.title) {
            ASSERT_NE(p.info.title, nullptr);
            EXPECT_STREQ(p.info.title, r.title);
        } else {
            // The title is streamed only when the expectation fails, and then it is not NULL.
            EXPECT_EQ(p.info.title, nullptr) << p.info.title;
        }
        EXPECT_EQ(320u, p.info.width);
        pmedia_avi_info_free(&p.info);
    }
}

TEST(PmediaAvi, ParserThroughTheRegistryTakesFileSourcesOnly) {
    const pmedia_parser_factory_creator *table = nullptr;
    const uint32_t n = pmedia_builtin_parser_factories(&table);
    pmedia_parser_factory_list *list = pmedia_parser_factory_list_create();
    // The test keeps its own pointers to the factories, since it frees them itself, apart from the
    // list.
    std::vector<pmedia_parser_factory *> owned;
    for (uint32_t i = 0; i < n; ++i) {
        owned.push_back(table[i]());
        pmedia_parser_factory_list_add(list, owned.back());
    }
    EXPECT_TRUE(pmedia_parser_factory_list_is_extension_supported(list, "DivX"));
    EXPECT_FALSE(pmedia_avi_is_mime_type_supported("video/x-msvideo"));
    pmedia_metadata *md = nullptr;
    const std::string path = pmedia_container_test::fixture("mpeg4_mp3.avi");
    ASSERT_TRUE(pmedia_parse_file(list, path.c_str(), "video/avi", &md));
    EXPECT_STREQ(pmedia_avi_metadata_get_type_id(), md->type_id);
    EXPECT_STREQ("video/avi", md->mime_type);
    EXPECT_STREQ("object.item.videoItem", md->upnp_class);
    // The info is reached through the metadata and read before md is freed; it is not freed on its
    // own.
    pmedia_avi_info *info = nullptr;
    ASSERT_TRUE(pmedia_avi_metadata_get_info(md, &info));
    EXPECT_EQ(2u, info->channels);
    md->free(md);

    pmedia_parser *parser = pmedia_avi_parser_create();
    pmedia_source *memory = pmedia_memory_source_create();
    // The buffer begins as a real AVI file does, so what is being refused is the kind of source.
    pmedia_memory_source_set_buffer(memory, "RIFF", 4);
    EXPECT_FALSE(parser->set_source(parser, memory));
    pmedia_avi_info plain;
    pmedia_avi_info_init(&plain);
    EXPECT_FALSE(pmedia_avi_info_parse_source(&plain, memory));
    // The source is freed before the parser that refused it, which relies on the parser not
    // touching it afterwards.
    memory->free(memory);
    parser->free(parser);
    for (pmedia_parser_factory *f : owned) f->free(f);
    pmedia_parser_factory_list_free(list);
}

}  // namespace
