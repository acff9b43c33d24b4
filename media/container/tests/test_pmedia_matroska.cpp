// The Matroska/WebM parser against ffmpeg's and mkvtoolnix's files (values from ffprobe and
// mkvinfo) and hand-built EBML.
#include <gtest/gtest.h>

#include <cmath>

#include "media/container/pmedia_matroska.h"
#include "media/container/tests/pmedia_container_test_support.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"

namespace {

using pmedia_container_test::bytes;

// An element with its ID (marker bits included) and an 8-byte size field.
bytes el(uint32_t id, const bytes &data) {
    bytes b;
    // Leading zero bytes of the ID are skipped, so 0xAE takes one byte, 0x4489 two and 0x1549A966
    // four. Once a nonzero byte has been reached the shifted value stays nonzero, so later bytes
    // are all written.
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0 || shift == 0) b.u8(id >> shift);
    // A first byte of 0x01 announces an 8-byte size field, whose remaining 7 bytes hold the
    // length.
    return b.u8(0x01).be(data.size(), 7).append(data);
}
bytes uint_el(uint32_t id, uint64_t v, int length) {
    // The length is chosen by the caller, so values can be written with leading zero bytes, as the
    // 1920 in three bytes below.
    return el(id, bytes().be(v, length));
}
bytes str_el(uint32_t id, const std::string &s) {
    return el(id, bytes().raw(s));
}
bytes double_el(uint32_t id, double v) {
    uint64_t bits = 0;
    memcpy(&bits, &v, 8);
    return el(id, bytes().be(bits, 8));
}

bytes ebml(const std::string &doc_type, uint64_t read_version = 1) {
    // The EBML header with its versions, limits and doc type. Only the doc type and the read
    // version vary, since those are what the parser has to accept or refuse.
    return el(0x1A45DFA3, bytes()
                              .append(uint_el(0x4286, 1, 1))
                              .append(uint_el(0x42F7, read_version, 1))
                              .append(uint_el(0x42F2, 4, 1))
                              .append(uint_el(0x42F3, 8, 1))
                              .append(str_el(0x4282, doc_type))
                              .append(uint_el(0x4287, 4, 1))
                              .append(uint_el(0x4285, 2, 1)));
}

bytes simple_tag(const std::string &name, const std::string &value) {
    // A SimpleTag element with its name and its string value.
    return el(0x67C8, bytes().append(str_el(0x45A3, name)).append(str_el(0x4487, value)));
}

// The constructor initialises the info and the destructor frees it. A copy would free the same
// strings twice, so parse() fills an object the caller owns instead of returning one.
struct parsed {
    bool ok = false;
    pmedia_matroska_info info{};
    parsed() { pmedia_matroska_info_init(&info); }
    ~parsed() { pmedia_matroska_info_free(&info); }
};

void parse(const std::string &path, parsed *p) {
    p->ok = pmedia_matroska_info_parse_file(&p->info, path.c_str());
}

TEST(PmediaMatroska, HandBuiltFiles) {
    // No timestamp scale is written, so Matroska's default of 1000000 ns applies and the duration
    // counts milliseconds. 12345.6 comes out as 12345, cut and not rounded.
    const bytes info =
        el(0x1549A966,
           bytes().append(double_el(0x4489, 12345.6)).append(str_el(0x7BA9, "Info title")));
    // EBML integers may be padded with leading zeros: 1920 takes three bytes here and 1080 five.
    const bytes video =
        el(0xE0, bytes().append(uint_el(0xB0, 1920, 3)).append(uint_el(0xBA, 1080, 5)));
    const bytes audio =
        el(0xE1, bytes().append(uint_el(0x9F, 6, 1)).append(double_el(0xB5, 48000.0)));
    const bytes tracks = el(0x1654AE6B, bytes().append(el(0xAE, video)).append(el(0xAE, audio)));
    // Tags that compete or must be ignored. TITLE loses to the title in the info element, the
    // later COMMENTS replaces COMMENT, GENR is only a prefix of a known name, and a GENRE of 1024
    // characters is dropped, so genre stays NULL.
    const bytes tags =
        el(0x1254C367, el(0x7373, bytes()
                                      .append(simple_tag("TITLE", "Tag title"))
                                      .append(simple_tag("COMMENT", "one"))
                                      .append(simple_tag("COMMENTS", "two"))
                                      .append(simple_tag("GENR", "short name"))
                                      .append(simple_tag("GENRE", std::string(1024, 'x')))
                                      .append(simple_tag("ARTIST", "Caf\xe9"))));
    const bytes body = bytes().append(info).append(tracks).append(tags);
    const bytes segment = el(0x18538067, body);
    {
        SCOPED_TRACE("a whole file");
        parsed p;
        parse(pmedia_container_test::write_temp("mkv_case.mkv",
                                                bytes().append(ebml("matroska")).append(segment)),
              &p);
        ASSERT_TRUE(p.ok);
        EXPECT_EQ(12345u, p.info.duration);
        EXPECT_STREQ("Info title", p.info.title);
        EXPECT_STREQ("two", p.info.comments);
        EXPECT_EQ(nullptr, p.info.genre);
        EXPECT_STREQ("Caf\xc3\xa9", p.info.artist);  // Latin-1 converted
        EXPECT_EQ(1920u, p.info.pixel_width);
        EXPECT_EQ(1080u, p.info.pixel_height);
        EXPECT_EQ(6u, p.info.channels);
        EXPECT_EQ(48000u, p.info.sampling_frequency);
        EXPECT_EQ(1u, p.info.has_video);
        EXPECT_EQ(1u, p.info.doc_type);
    }
    // A size byte of 0xFF has every value bit set, which in EBML means an unknown size. The
    // segment then has no stated end and runs to the end of the file.
    bytes unknown_segment = ebml("webm");
    unknown_segment.be(0x18538067, 4).u8(0xFF).append(info).append(tracks);
    // The text after this cluster header is not made of elements, so the parser must stop here and
    // not try to read it as such.
    bytes live_cluster = unknown_segment;
    live_cluster.be(0x1F43B675, 4).u8(0xFF).raw("cluster data");
    // The stated sizes stay as they were while the last 10 bytes go. The last element is 14 bytes
    // long (2 + 8 + 4), so the cut falls inside its size field.
    bytes cut = bytes().append(ebml("matroska")).append(segment);
    cut.data.resize(cut.size() - 10);
    // Clusters larger and smaller than the read buffer before the tags; then the same in a
    // segment of unknown size whose last element's header the end of the file cuts.
    bytes hopped = bytes().append(info).append(tracks);
    // Filler bytes stand in for media data, so the tags are found only if each cluster is skipped
    // by exactly its stated size.
    for (size_t length : {20000u, 700u, 700u, 9000u})
        hopped.append(el(0x1F43B675, bytes().raw(std::string(length, '\x0f'))));
    hopped.append(tags);
    const bytes clusters = bytes().append(ebml("matroska")).append(el(0x18538067, hopped));
    // The file ends right after the 4-byte cluster ID, before any size. The tags were complete by
    // then, yet the parse has to fail.
    bytes header_cut = ebml("matroska");
    header_cut.be(0x18538067, 4).u8(0xFF).append(hopped).be(0x1F43B675, 4);
    struct row {
        const char *what;
        bytes file;
        bool ok;
        const char *comments = nullptr;  // checked when set
    } rows[] = {
        {"EBMLReadVersion 2", bytes().append(ebml("matroska", 2)).append(segment), false},
        {"another doc type", bytes().append(ebml("webmx")).append(segment), false},
        {"a prefix of the doc type", bytes().append(ebml("web")).append(segment), false},
        {"not EBML first", bytes().append(segment), false},
        {"no doc type", bytes().append(el(0x1A45DFA3, uint_el(0x42F7, 1, 1))).append(segment),
         false},
        {"cut short in the segment", cut, false},
        {"a segment of unknown size runs to the end", unknown_segment, true},
        {"a cluster of unknown size ends the walk", live_cluster, true},
        {"tags after clusters", clusters, true, "two"},
        {"a header cut by the end of the file", header_cut, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        parsed p;
        parse(pmedia_container_test::write_temp("mkv_case.mkv", r.file), &p);
        EXPECT_EQ(r.ok, p.ok);
        // The rows that succeed all contain the same info element, so one duration serves for all
        // of them.
        if (r.ok) {
            EXPECT_EQ(12345u, p.info.duration);
        }
        if (r.comments) {
            EXPECT_STREQ(r.comments, p.info.comments);
        }
    }
}

TEST(PmediaMatroska, AgreesWithFfprobeAndMkvtoolnix) {
    // The three tag defaults apply to most files; retagged.mkv overrides them. They are compared
    // only when a title is set.
    struct row {
        const char *name;
        const char *mime;
        bool video;
        const char *title;  // with the three tags below when set
        const char *artist = "Some Artist";
        const char *comments = "A comment";
        const char *genre = "Drama";
    } rows[] = {
        {"h264_aac.mkv", "video/x-matroska", true, "Film title"},
        {"vp8_vorbis.webm", "video/webm", true, nullptr},
        {"vp9_opus.webm", "video/webm", true, nullptr},
        {"audio.webm", "audio/webm", false, nullptr},
        {"audio.mkv", "video/x-matroska", false, nullptr},
        {"live.mkv", "video/x-matroska", true, nullptr},
        {"scaled.mkv", "video/x-matroska", true, "Film title"},
        {"retagged.mkv", "video/x-matroska", true, "New title", "Other Artist", "Edited in place",
         "Comedy"},
    };
    using pmedia_container_test::ffprobe;
    using pmedia_container_test::ffprobe_stream;
    // This goes through the parser object and not the plain parse function, so that MIME type and
    // UPnP class are checked too. An audio-only .mkv keeps the video MIME type but gets the music
    // class.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = pmedia_container_test::fixture(r.name);
        pmedia_source *s = pmedia_file_source_create();
        pmedia_file_source_set_path(s, path.c_str());
        pmedia_parser *parser = pmedia_matroska_parser_create();
        ASSERT_TRUE(parser->set_source(parser, s));
        pmedia_metadata *md = nullptr;
        ASSERT_TRUE(parser->parse(parser, &md));
        EXPECT_STREQ(r.mime, md->mime_type);
        EXPECT_STREQ(r.video ? "object.item.videoItem" : "object.item.audioItem.musicTrack",
                     md->upnp_class);
        pmedia_matroska_info *info = nullptr;
        ASSERT_TRUE(pmedia_matroska_metadata_get_info(md, &info));
        EXPECT_EQ(r.video, info->has_video != 0);
        // An audio file has no width for ffprobe to print, and std::stoul throws on empty text.
        if (r.video) {
            EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "width")), info->pixel_width);
            EXPECT_EQ(std::stoul(ffprobe_stream(path, "v", "height")), info->pixel_height);
        }
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "a", "channels")), info->channels);
        EXPECT_EQ(std::stoul(ffprobe_stream(path, "a", "sample_rate")), info->sampling_frequency);
        // A live file carries no duration.
        const std::string seconds = ffprobe(path, "format.duration");
        if (std::string(r.name) != "live.mkv") {
            EXPECT_NEAR(std::stod(seconds) * 1000, static_cast<double>(info->duration), 2);
        }
        if (r.title) {
            EXPECT_STREQ(r.title, info->title);
            EXPECT_STREQ(r.artist, info->artist);
            EXPECT_STREQ(r.comments, info->comments);
            EXPECT_STREQ(r.genre, info->genre);
        }
        // The info belongs to the metadata and is not read after this. The source was accepted by
        // the parser, so it is freed last.
        md->free(md);
        parser->free(parser);
        s->free(s);
    }
    // Shows that scaled.mkv really uses a scale of 100000 ns. A parser that assumed the default of
    // 1000000 would miss its duration by a factor of ten in the loop above.
    const std::string mkvinfo = pu_testing::run_command(
        "mkvinfo " + pu_testing::shell_quote(pmedia_container_test::fixture("scaled.mkv")));
    EXPECT_NE(std::string::npos, mkvinfo.find("Timestamp scale: 100000"));
}

TEST(PmediaMatroska, RegistryLookups) {
    EXPECT_TRUE(pmedia_matroska_is_mime_type_supported("audio/x-matroska"));
    EXPECT_TRUE(pmedia_matroska_is_mime_type_supported("video/webm"));
    EXPECT_FALSE(pmedia_matroska_is_mime_type_supported("image/webm"));
    EXPECT_TRUE(pmedia_matroska_is_extension_supported("WebM"));
    EXPECT_TRUE(pmedia_matroska_is_extension_supported("mkv"));
    EXPECT_TRUE(pmedia_matroska_is_extension_supported("MKV"));
    EXPECT_FALSE(pmedia_matroska_is_extension_supported("mka"));
    pmedia_source *memory = pmedia_memory_source_create();
    // The four bytes are the EBML header ID, so the source is refused for its kind and not for its
    // content.
    pmedia_memory_source_set_buffer(memory, "\x1a\x45\xdf\xa3", 4);
    pmedia_parser *parser = pmedia_matroska_parser_create();
    EXPECT_FALSE(parser->set_source(parser, memory));
    // An unknown name must be refused without writing through the NULL result pointer.
    EXPECT_FALSE(parser->get_parameter(parser, "x", nullptr));
    parser->free(parser);
    memory->free(memory);
}

}  // namespace
