// The MP4 box reader: exact reads and bounded seeks and skips over memory, file and cloned
// sources; box headers (32- and 64-bit sizes, size 0, uuid, sizes that do not fit and the
// layout flag), skipping to a box's end and the handler type.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "media/pmedia_mp4_box.h"
#include "testing/pu_test_support.h"

namespace {

// The shifts put the most significant byte first and the casts keep the low 8 bits, so 12 becomes
// 00 00 00 0C, the order in which MP4 size fields are stored.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// Keeps the bytes alive for as long as the reader over them. data has to stay declared before
// size, because members are initialised in declaration order and size is taken from data.
struct memory_reader {
    std::string data;
    uint64_t size;
    pmedia_mp4_box_reader *r;
    explicit memory_reader(std::string d) : data(std::move(d)), size(data.size()) {
        r = pmedia_mp4_box_reader_create_from_memory(data.data(), &size);
    }
    ~memory_reader() {
        if (r) r->free(r);
    }
};

}  // namespace

TEST(Mp4BoxHeader, SizesTypesAndTheLayoutFlag) {
    struct row {
        const char *name;
        std::string bytes;
        uint64_t remaining;  // 0: the data's size
        bool ok;
        uint64_t size = 0;
        uint32_t header_length = 0;
        bool flag_kept = true;
    };
    const std::string user(16, '\x5a');
    // A 32-bit size of 1 moves the real size into the 8 bytes after the type, which makes the
    // header 16 bytes: 20 is 16 + 4. A size of 0 runs to the end of the data: 8 + 10 = 18. A uuid
    // box adds its 16-byte user type to the header, so 32 is 24 + 8.
    const row rows[] = {
        {"plain", be32(12) + "free" + "abcd", 0, true, 12, 8},
        {"64-bit", be32(1) + "moov" + be32(0) + be32(20) + "abcd", 0, true, 20, 16, false},
        {"64-bit mdat", be32(1) + "mdat" + be32(0) + be32(16), 0, true, 16, 16, true},
        {"to the end", be32(0) + "udta" + std::string(10, 'x'), 0, true, 18, 8, false},
        {"mdat to the end", be32(0) + "mdat" + std::string(10, 'x'), 0, true, 18, 8, true},
        {"uuid", be32(32) + "uuid" + user + "abcdefgh", 0, true, 32, 24},
        {"uuid without room", be32(24) + "uuid" + std::string(8, 'u'), 0, false},
        {"smaller than its header", be32(7) + "free", 0, false},
        {"64-bit smaller than its header", be32(1) + "free" + be32(0) + be32(15), 0, false},
        {"larger than the parent", be32(12) + "free" + "abcd", 11, false},
        {"header cut", be32(12) + "fr", 0, false},
        {"64-bit size cut", be32(1) + "free" + be32(0), 0, false},
        {"huge 64-bit", be32(1) + "free" + be32(0xFFFFFFFF) + be32(0xFFFFFFFF), 0, false},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.name);
        memory_reader m(c.bytes);
        ASSERT_NE(nullptr, m.r);
        pmedia_mp4_box box;
        // Starts set so that a clearing can be seen. The 64-bit and to-the-end forms clear it,
        // except on mdat, where both are accepted.
        uint8_t flag = 1;
        EXPECT_EQ(c.ok,
                  pmedia_mp4_box_read_header(m.r, &box, &flag, c.remaining ? c.remaining : m.size));
        if (!c.ok) continue;
        EXPECT_EQ(c.size, box.size);
        EXPECT_EQ(c.header_length, box.header_length);
        // The box starts at position 0, so its absolute end and its size are the same number.
        EXPECT_EQ(box.size, box.end);
        EXPECT_EQ(c.flag_kept, flag == 1);
        if (c.header_length == 24) {
            EXPECT_EQ(0, memcmp(box.user_type, user.data(), 16));
        }
    }
}

TEST(Mp4BoxReader, ReadsSeeksAndSkipsStayInsideTheStream) {
    // Two boxes, 16 and 8 bytes, make a stream of 24.
    memory_reader m(be32(16) + "free" + "01234567" + be32(8) + "skip");
    pmedia_mp4_box_reader *r = m.r;
    char b[8];
    ASSERT_TRUE(r->read(r, b, 8));
    // After 8 bytes, 16 are left, so 17 is one too many. The skip of exactly 16 that then
    // succeeds, and the failing skip of 1, show that the refused calls did not move the position.
    EXPECT_FALSE(r->read(r, b, 17));
    EXPECT_FALSE(r->skip(r, 17));
    ASSERT_TRUE(r->skip(r, 16));
    EXPECT_FALSE(r->skip(r, 1));
    uint64_t position = 0;
    EXPECT_FALSE(r->seek(r, 25, &position));
    ASSERT_TRUE(r->seek(r, 0, &position));
    EXPECT_EQ(0u, position);

    pmedia_mp4_box box;
    ASSERT_TRUE(pmedia_mp4_box_read_header(r, &box, nullptr, m.size));
    ASSERT_TRUE(pmedia_mp4_box_skip(r, &box));
    ASSERT_TRUE(r->get_position(r, &position));
    EXPECT_EQ(16u, position);
    pmedia_mp4_box next;
    ASSERT_TRUE(pmedia_mp4_box_read_header(r, &next, nullptr, m.size - position));
    EXPECT_EQ(0, memcmp(next.type, "skip", 4));
    // Reading the second header left the position at 24, behind the first box's end at 16. A skip
    // only goes forward and fails, while the seek to the end may go back.
    EXPECT_FALSE(pmedia_mp4_box_skip(r, &box));  // already past the first box
    ASSERT_TRUE(pmedia_mp4_box_seek_end(r, &box));
    ASSERT_TRUE(r->get_position(r, &position));
    EXPECT_EQ(16u, position);
}

TEST(Mp4BoxReader, FileAndClonedSources) {
    // 33 is 8 of header, 8 bytes before the handler type, 4 of type and 13 of name.
    const std::string data = be32(33) + "hdlr" + std::string(8, '\0') + "vide" + "name and rest";
    const std::string path = std::string(PU_TEST_BINARY_DIR) + "/mp4_box_hdlr.bin";
    ASSERT_TRUE(
        pu_testing::write_file(path, data + be32(20) + "hdlr" + std::string(8, '\0') + "soun"));
    pmedia_mp4_box_reader *r = pmedia_mp4_box_reader_create_from_file(path.c_str());
    ASSERT_NE(nullptr, r);
    uint64_t size = 0;
    ASSERT_TRUE(r->get_size(r, &size));
    pmedia_mp4_box box;
    uint32_t kind = 99;
    ASSERT_TRUE(pmedia_mp4_box_read_header(r, &box, nullptr, size));
    ASSERT_TRUE(pmedia_mp4_box_read_handler_type(r, &box, &kind));
    EXPECT_EQ(PMEDIA_MP4_HANDLER_VIDEO, kind);
    uint64_t position = 0;
    // Reading the handler type leaves the position at the box's end, past the name, so the next
    // header can be read at once.
    ASSERT_TRUE(r->get_position(r, &position));
    EXPECT_EQ(33u, position);
    ASSERT_TRUE(pmedia_mp4_box_read_header(r, &box, nullptr, size - position));
    ASSERT_TRUE(pmedia_mp4_box_read_handler_type(r, &box, &kind));
    EXPECT_EQ(PMEDIA_MP4_HANDLER_SOUND, kind);
    r->free(r);

    pmedia_source *file = pmedia_file_source_create();
    ASSERT_TRUE(pmedia_file_source_set_path(file, path.c_str()));
    r = pmedia_mp4_box_reader_create(file);
    ASSERT_NE(nullptr, r);
    ASSERT_TRUE(pmedia_mp4_box_read_header(r, &box, nullptr, size));
    EXPECT_EQ(33u, box.size);
    // The reader and the source it was made from are freed separately, the reader first.
    r->free(r);
    file->free(file);
    EXPECT_EQ(nullptr, pmedia_mp4_box_reader_create_from_file("/nonexistent/mp4"));

    // A handler box too short for its fields.
    memory_reader m(be32(19) + "hdlr" + std::string(11, '\0'));
    // 19 bytes hold the header and 11 more, one short of the 12 that reach the end of the handler
    // type. The header itself is valid, so only the second call fails.
    ASSERT_TRUE(pmedia_mp4_box_read_header(m.r, &box, nullptr, m.size));
    EXPECT_FALSE(pmedia_mp4_box_read_handler_type(m.r, &box, &kind));
}
