// MD5 against the RFC 1321 test suite, fed whole and in pieces across block boundaries.
#include <gtest/gtest.h>

#include <string>

#include "util/pu_md5.h"

namespace {

// Hashes known messages with pu_md5 and compares the digests as lowercase hex text. The helper
// here writes the high half of each byte first, so 0xd4 becomes "d4". The tests go through
// md5_in_pieces, which runs init, the writes and final on a new context, and the digest must not
// depend on how the message was cut.
std::string hex(const uint8_t d[16]) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The piece size must not be 0, or the loop would not advance. An empty message makes no write at
// all, and the last piece is cut to what remains: 10 bytes in pieces of 3 go in as 3, 3, 3 and 1.
std::string md5_in_pieces(const std::string &msg, size_t piece) {
    pu_md5 ctx;
    pu_md5_init(&ctx);
    for (size_t off = 0; off < msg.size(); off += piece)
        pu_md5_write(&ctx, msg.data() + off, std::min(piece, msg.size() - off));
    uint8_t d[16];
    pu_md5_final(&ctx, d);
    return hex(d);
}

struct Vector {
    const char *message;
    const char *digest;
};

const Vector k_rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(PuMd5, Rfc1321SuiteWholeAndInPieces) {
    for (const Vector &v : k_rfc1321) {
        std::string msg = v.message;
        // Sizes 63, 64 and 65 lie around the 64-byte block, so the 80-byte message is split just
        // before, at and after its end. The size 1000 stands for the whole message.
        for (size_t piece :
             {size_t(1), size_t(3), size_t(63), size_t(64), size_t(65), size_t(1000)}) {
            SCOPED_TRACE(std::string(v.message) + " piece " + std::to_string(piece));
            EXPECT_EQ(md5_in_pieces(msg, piece == 1000 ? std::max<size_t>(msg.size(), 1) : piece),
                      v.digest);
        }
    }
}

TEST(PuMd5, PaddingLengthsAroundTheBlockEnd) {
    // 55, 56 and 64 bytes put the length field in the same block, force an extra one, or
    // pad a full block; all must agree between one write and byte-wise writes.
    const struct {
        size_t length;
        const char *digest;
    } cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {64, "014842d480b571495a4a0363793f7367"},
    };
    for (const auto &c : cases) {
        std::string msg(c.length, 'a');
        EXPECT_EQ(md5_in_pieces(msg, msg.size()), c.digest) << c.length;
        // The 64 bytes go in as nine pieces of 7 and a last single byte that completes the block.
        EXPECT_EQ(md5_in_pieces(msg, 7), c.digest) << c.length;
    }
}

}  // namespace
