// Support of the MP4 transporter's tests: the generated fixtures, a small box writer for
// hand-built files, and the expected virtual file of a relocated MP4 computed from its bytes.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"

namespace pmsd_mp4_test {

#ifdef PU_TEST_FIXTURE_DIR
// The fixtures of make_mp4_fixtures.sh, made once per test program into its scratch directory.
inline const std::string &fixture_dir() {
    static pu_testing::scratch_dir dir;
    static const std::string made = [] {
        int status = 0;
        const std::string out = dir.file("mp4");
        pu_testing::run_command(
            pu_testing::shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_mp4_fixtures.sh") +
                " " + pu_testing::shell_quote(out) + " 2>&1",
            &status);
        return status == 0 ? out : std::string();
    }();
    return made;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}
#endif  // the benchmark builds its files itself

inline std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

inline uint64_t read_be(const std::string &d, size_t at, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(d[at + i]);
    return v;
}

// A box of the type around body.
inline std::string box(const char *type, const std::string &body) {
    return be32(static_cast<uint32_t>(8 + body.size())) + type + body;
}

// A full box's version and flags.
inline std::string full(uint32_t flags = 0) {
    return be32(flags & 0xFFFFFF);
}

inline std::string stco(const std::vector<uint32_t> &offsets) {
    std::string body = full() + be32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t o : offsets) body += be32(o);
    return box("stco", body);
}

inline std::string co64(const std::vector<uint64_t> &offsets) {
    std::string body = full() + be32(static_cast<uint32_t>(offsets.size()));
    for (uint64_t o : offsets) body += be64(o);
    return box("co64", body);
}

// dref with one "url " entry of the flags (1: the data is in this file).
inline std::string dinf(uint32_t entry_flags = 1) {
    return box("dinf", box("dref", full() + be32(1) + box("url ", full(entry_flags))));
}

// A video track with the chunk-offset table given.
inline std::string trak(const std::string &table, const std::string &data_info = dinf()) {
    const std::string hdlr = box("hdlr", full() + be32(0) + "vide" + std::string(12, '\0') + "v");
    return box("trak", box("tkhd", full(3) + std::string(80, '\0')) +
                           box("mdia", hdlr + box("minf", data_info + box("stbl", table))));
}

// The boxes of the top level of a file, in file order: (type, offset, size).
struct top_box {
    std::string type;
    uint64_t offset;
    uint64_t size;
};

inline std::vector<top_box> top_boxes(const std::string &d) {
    std::vector<top_box> out;
    for (uint64_t at = 0; at + 8 <= d.size();) {
        uint64_t size = read_be(d, at, 4);
        if (size == 1) size = read_be(d, at + 8, 8);
        if (size == 0) size = d.size() - at;
        if (size < 8) break;
        out.push_back({d.substr(at, 4 + 4).substr(4), at, size});
        at += size;
    }
    return out;
}

// The expected virtual file of a file whose movie box follows its media data: the movie box
// directly before the media data, and in it every chunk offset (stco and co64, found by their
// type names, of every track) that points into the moving bytes raised by the movie box's size.
inline std::string relocated(const std::string &d) {
    const std::vector<top_box> top = top_boxes(d);
    const top_box *mdat = nullptr;
    const top_box *moov = nullptr;
    for (const top_box &b : top) {
        if (b.type == "mdat") mdat = &b;
        if (b.type == "moov") moov = &b;
    }
    if (mdat == nullptr || moov == nullptr) return {};
    std::string m = d.substr(moov->offset, moov->size);
    for (const char *type : {"stco", "co64"}) {
        const unsigned width = std::string(type) == "co64" ? 8 : 4;
        for (size_t at = m.find(type); at != std::string::npos; at = m.find(type, at + 4)) {
            const uint64_t count = read_be(m, at + 8, 4);
            for (uint64_t i = 0; i < count; ++i) {
                const size_t p = at + 12 + i * width;
                uint64_t o = read_be(m, p, width);
                if (o >= mdat->offset && o < moov->offset) o += moov->size;
                m.replace(p, width, width == 8 ? be64(o) : be32(static_cast<uint32_t>(o)));
            }
        }
    }
    return d.substr(0, mdat->offset) + m + d.substr(mdat->offset, moov->offset - mdat->offset) +
           d.substr(moov->offset + moov->size);
}

}  // namespace pmsd_mp4_test
