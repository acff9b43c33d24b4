// The MP4 transporter's virtual file on files ffmpeg made (with their generated variants) and
// on hand-built files: the reordered boxes and moved chunk offsets of every track against the
// files' own bytes, reads in pieces and after seeks, and the files it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/pmsd_mp4_transporter_stream.h"
#include "transport/tests/pmsd_mp4_test_support.h"

namespace {

using namespace pmsd_mp4_test;

// The whole virtual file of path, read in pieces of step bytes; "(refused)" when it does not
// open.
std::string virtual_file(const std::string &path, uint32_t step = 1024) {
    pmsd_mp4_transporter_stream s;
    // A failed open returns without a close, which relies on open leaving nothing behind;
    // refuses_what_it_cannot_relocate checks that boxes is null in that state.
    if (!pmsd_mp4_transporter_stream_open(&s, path.c_str())) return "(refused)";
    std::string out;
    std::vector<char> buffer(step);
    // The end of the stream is a successful read of zero bytes. The cap only stops a stream that
    // never gets there; the text collected so far is then returned for the caller to compare.
    for (int i = 0; i < 1000000; ++i) {
        uint32_t got = 0;
        if (!pmsd_mp4_transporter_stream_read(&s, buffer.data(), step, &got)) {
            out = "(read failed)";
            break;
        }
        if (got == 0) break;
        out.append(buffer.data(), got);
    }
    pmsd_mp4_transporter_stream_close(&s);
    return out;
}

struct mp4_stream : ::testing::Test {
    pu_testing::scratch_dir dir;
    void SetUp() override { ASSERT_FALSE(fixture_dir().empty()) << "no MP4 fixtures"; }
    std::string write(const std::string &name, const std::string &bytes) {
        const std::string path = dir.file(name);
        pu_testing::write_file(path, bytes);
        return path;
    }
};

TEST_F(mp4_stream, puts_the_movie_box_first_and_moves_every_tracks_offsets) {
    for (const char *name : {"last.mp4", "co64.mp4"}) {
        SCOPED_TRACE(name);
        const std::string original = pu_testing::read_file(fixture(name));
        // relocated() gives the expected file from the original's bytes, apart from the stream
        // under test. The size must not change, since the boxes only swap places and each offset
        // keeps its width.
        const std::string expected = relocated(original);
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(expected.size(), original.size());
        // Four tracks, one of them disabled and one of subtitles: all their tables move.
        EXPECT_NE(expected, original);
        // Three read sizes: the default, pieces of 7 bytes that split 4- and 8-byte table entries
        // across reads, and 1 MiB, which lets a single read span several boxes.
        for (uint32_t step : {1024u, 7u, 1u << 20}) {
            EXPECT_EQ(virtual_file(fixture(name), step), expected) << step;
        }
        const std::vector<top_box> top = top_boxes(expected);
        std::vector<std::string> order;
        for (const top_box &b : top) order.push_back(b.type);
        EXPECT_EQ(order, (std::vector<std::string>{"ftyp", "free", "moov", "mdat"}));
    }
}

TEST_F(mp4_stream, seeks_anywhere_in_the_virtual_file) {
    const std::string original = pu_testing::read_file(fixture("last.mp4"));
    const std::string expected = relocated(original);
    const std::vector<top_box> top = top_boxes(expected);
    pmsd_mp4_transporter_stream s;
    ASSERT_TRUE(pmsd_mp4_transporter_stream_open(&s, fixture("last.mp4").c_str()));
    // The first and last byte of each box are where a read changes from one source to another:
    // starting on a box's last byte, the 3000-byte read below has to go on into the next box. From
    // size - 1000 it returns just 1000 bytes and from size - 1 a single one, as substr does when
    // it clamps at the end.
    std::vector<uint64_t> positions = {0, 1, expected.size() - 1, expected.size() - 1000};
    for (const top_box &b : top) {
        positions.push_back(b.offset);
        positions.push_back(b.offset + b.size - 1);
    }
    for (uint64_t at : positions) {
        SCOPED_TRACE(at);
        ASSERT_TRUE(pmsd_mp4_transporter_stream_seek(&s, at));
        uint64_t told = 0;
        EXPECT_TRUE(pmsd_mp4_transporter_stream_tell(&s, &told));
        EXPECT_EQ(told, at);
        char buffer[3000];
        uint32_t got = 0;
        ASSERT_TRUE(pmsd_mp4_transporter_stream_read(&s, buffer, sizeof buffer, &got));
        EXPECT_EQ(std::string(buffer, got), expected.substr(at, sizeof buffer));
        // Bytes the transporter sends straight from the file are the virtual file's bytes.
        ASSERT_TRUE(pmsd_mp4_transporter_stream_seek(&s, at));
        // The read above moved the position and get_file_span speaks of the current one, hence the
        // second seek. When it succeeds, the span bytes at file_at in the file on disk equal those
        // at this position in the virtual file, and the span may not run past the end.
        uint64_t file_at = 0, span = 0;
        if (pmsd_mp4_transporter_stream_get_file_span(&s, &file_at, &span)) {
            ASSERT_GT(span, 0u);
            ASSERT_LE(at + span, expected.size());
            EXPECT_EQ(original.substr(file_at, span), expected.substr(at, span));
        } else {
            // Only the movie box's copy is not in the file as it stands.
            const top_box *in = nullptr;
            for (const top_box &b : top) {
                if (at >= b.offset && at < b.offset + b.size) in = &b;
            }
            ASSERT_NE(in, nullptr);
            EXPECT_EQ(in->type, "moov");
        }
    }
    // The last valid position is size - 1; seeking to the size itself is refused, so the end is
    // reached by reading the last byte. got holds 1 after that read, which means the second read
    // must write the 0 itself.
    EXPECT_FALSE(pmsd_mp4_transporter_stream_seek(&s, expected.size()));
    uint32_t got = 1;
    char byte = 0;
    ASSERT_TRUE(pmsd_mp4_transporter_stream_seek(&s, expected.size() - 1));
    ASSERT_TRUE(pmsd_mp4_transporter_stream_read(&s, &byte, 1, &got));
    ASSERT_TRUE(pmsd_mp4_transporter_stream_read(&s, &byte, 1, &got));
    EXPECT_EQ(got, 0u);
    // Closing twice has to be harmless, so close must leave the struct in a state that can be
    // handed to it again.
    pmsd_mp4_transporter_stream_close(&s);
    pmsd_mp4_transporter_stream_close(&s);
}

TEST_F(mp4_stream, moves_only_offsets_into_the_moving_bytes) {
    // ftyp (16) + free (24) + mdat (8 + 32) + moov: offsets into free stay, into mdat move.
    const std::string head = box("ftyp", "isom" + be32(0)) + box("free", std::string(16, 'f'));
    // mdat is 40 here (16 + 24), the old place of the media box, whose payload starts at 48. The
    // moov box is put in front of it, so an offset into that box grows by the moov's size, while
    // 18 and 20, which point into free, stay.
    const uint32_t mdat = static_cast<uint32_t>(head.size());
    const std::string data = box("mdat", std::string(32, 'm'));
    const std::string moov =
        box("moov", trak(stco({20, mdat + 8, mdat + 30})) + trak(co64({mdat + 16, 18})));
    const std::string path = write("mixed.mp4", head + data + moov);
    const uint32_t shift = static_cast<uint32_t>(moov.size());
    const std::string expected = head +
                                 box("moov", trak(stco({20, mdat + 8 + shift, mdat + 30 + shift})) +
                                                 trak(co64({mdat + 16 + shift, 18}))) +
                                 data;
    EXPECT_EQ(virtual_file(path), expected);
    EXPECT_TRUE(pmsd_mp4_transporter_stream_is_relocatable(path.c_str()));
    // A track without data information is moved too.
    const std::string bare =
        box("moov", box("trak", box("mdia", box("minf", box("stbl", stco({mdat + 8}))))));
    // The shift is the size of bare itself. Only the value of a 32-bit entry changes, so the box
    // built with the old offset and the one built with the new offset are equally long.
    EXPECT_EQ(
        virtual_file(write("bare.mp4", head + data + bare)),
        head +
            box("moov",
                box("trak", box("mdia", box("minf", box("stbl", stco({static_cast<uint32_t>(
                                                                    mdat + 8 + bare.size())})))))) +
            data);
}

TEST_F(mp4_stream, refuses_what_it_cannot_relocate) {
    const std::string ftyp = box("ftyp", "isom" + be32(0));
    const std::string data = box("mdat", std::string(64, 'm'));
    // This is 24: the 16 bytes of ftyp plus the 8-byte mdat header, so the entry points at the
    // first media byte.
    const uint32_t in_mdat = static_cast<uint32_t>(ftyp.size() + 8);
    const std::string good = box("moov", trak(stco({in_mdat})));
    // A size field of 1 says that the real size follows the type as 64 bits: 16 header bytes plus
    // 8 of payload make 24. Behind ftyp the box covers bytes 16 to 39, so the offset 24 in good
    // still lies within it.
    const std::string wide_mdat = be32(1) + "mdat" + be64(16 + 8) + std::string(8, 'm');
    const struct {
        const char *name;
        std::string path;
    } cases[] = {
        {"movie box first", fixture("faststart.mp4")},
        {"external data reference", fixture("extdref.mp4")},
        {"stco count past its box", fixture("count.mp4")},
        {"32-bit offset moved past 4 GiB", fixture("huge.mp4")},
        {"no movie box", write("nomoov.mp4", ftyp + data)},
        {"no media data", write("nomdat.mp4", ftyp + good)},
        {"two media data boxes", write("twomdat.mp4", ftyp + data + data + good)},
        {"two movie boxes", write("twomoov.mp4", ftyp + data + good + good)},
        {"compressed movie", write("cmov.mp4", ftyp + data + box("moov", box("cmov", "zz")))},
        {"child past its parent",
         write("child.mp4", ftyp + data + box("moov", be32(64) + "trak" + std::string(8, 0)))},
        {"box past the file end", write("end.mp4", ftyp + data + good.substr(0, good.size() - 1))},
        {"bytes after the last box", write("tail.mp4", ftyp + data + good + "xyz")},
        {"co64 count past its box",
         write("co64count.mp4",
               ftyp + data + box("moov", trak(box("co64", full() + be32(2) + be64(in_mdat)))))},
        {"dref count past its box",
         write("drefcount.mp4",
               ftyp + data +
                   box("moov",
                       trak(stco({in_mdat}),
                            box("dinf", box("dref", full() + be32(2) + box("url ", full(1)))))))},
        {"not an MP4", write("text.mp4", std::string(1000, 'x'))},
        {"empty", write("empty.mp4", "")},
        {"missing", dir.file("missing.mp4")},
    };
    // s starts uninitialised, so the null check shows that open sets boxes even when it fails.
    // Both entry points must agree on each file, the one that keeps a stream and the one that only
    // answers.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        pmsd_mp4_transporter_stream s;
        EXPECT_FALSE(pmsd_mp4_transporter_stream_open(&s, c.path.c_str()));
        EXPECT_EQ(s.boxes, nullptr);
        EXPECT_FALSE(pmsd_mp4_transporter_stream_is_relocatable(c.path.c_str()));
    }
    // The same boxes in a good order do relocate, also behind a 64-bit sized mdat.
    EXPECT_TRUE(
        pmsd_mp4_transporter_stream_is_relocatable(write("good.mp4", ftyp + data + good).c_str()));
    EXPECT_TRUE(pmsd_mp4_transporter_stream_is_relocatable(
        write("wide.mp4", ftyp + wide_mdat + good).c_str()));
}

TEST_F(mp4_stream, bounds_the_movie_box_and_the_box_count) {
    const std::string ftyp = box("ftyp", "isom" + be32(0));
    const std::string data = box("mdat", std::string(64, 'm'));
    const std::string track = trak(stco({24}));
    const auto with_free = [&](uint32_t pad) {
        return box("moov", track + box("free", std::string(pad, '\0')));
    };
    const uint32_t limit = PMSD_MP4_TRANSPORTER_STREAM_MOOV_MAX;
    // fixed counts the moov and free headers and the track, so a pad of limit - fixed makes the
    // moov box exactly limit bytes, headers included. That size is accepted and one byte more is
    // refused.
    const uint32_t fixed = static_cast<uint32_t>(with_free(0).size());
    EXPECT_TRUE(pmsd_mp4_transporter_stream_is_relocatable(
        write("at.mp4", ftyp + data + with_free(limit - fixed)).c_str()));
    EXPECT_FALSE(pmsd_mp4_transporter_stream_is_relocatable(
        write("over.mp4", ftyp + data + with_free(limit - fixed + 1)).c_str()));
    // ftyp, mdat, free boxes and moov: exactly the most boxes, then one more.
    std::string many = ftyp + data;
    // Three places are kept for ftyp, mdat and moov, which brings the file to exactly the maximum;
    // the extra free box in the last check makes it the maximum plus one.
    for (uint32_t i = 0; i < PMSD_MP4_TRANSPORTER_STREAM_BOX_MAX - 3; ++i) many += box("free", "");
    const std::string fits = many + box("moov", track);
    EXPECT_EQ(top_boxes(fits).size(), PMSD_MP4_TRANSPORTER_STREAM_BOX_MAX);
    EXPECT_TRUE(pmsd_mp4_transporter_stream_is_relocatable(write("fits.mp4", fits).c_str()));
    EXPECT_FALSE(pmsd_mp4_transporter_stream_is_relocatable(
        write("many.mp4", many + box("free", "") + box("moov", track)).c_str()));
}

}  // namespace
