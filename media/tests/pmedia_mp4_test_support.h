// Test support of the MP4 tests: a small box writer that builds the files no tool writes (sizes
// at the layout limits, odd tables, protected entries, compressed movies, tag edge cases), and a
// parse of bytes in memory.
#pragma once

#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "media/pmedia_mp4_info.h"

namespace mp4w {

// The casts keep only the low 16 bits, so be32 can pass its value unmasked: be16(0x12345) gives 23
// 45.
inline std::string be16(uint32_t v) {
    return {static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Bits above the low 24 are dropped.
inline std::string be24(uint32_t v) {
    return {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

inline std::string be32(uint32_t v) {
    return be16(v >> 16) + be16(v);
}

inline std::string be64(uint64_t v) {
    return be32(static_cast<uint32_t>(v >> 32)) + be32(static_cast<uint32_t>(v));
}

// The size field counts its own four bytes and the type as well, so box("dcom", "zlib") says 12.
// The type must be exactly four characters; nothing here checks it.
inline std::string box(const std::string &type, const std::string &content) {
    return be32(static_cast<uint32_t>(content.size() + 8)) + type + content;
}

// A box of exactly size bytes: content padded with a free box or zero bytes at its end.
inline std::string box_of_size(const std::string &type, const std::string &content, uint32_t size) {
    std::string c = content;
    // Resizing also cuts content longer than size - 8, so the written size holds either way. A
    // size below 8 would wrap around to almost 4 GiB.
    c.resize(size - 8, '\0');
    return be32(size) + type + c;
}

// A 32-bit size of 1 tells a reader that the real size follows the type as 64 bits, which makes
// the header 16 bytes instead of 8.
inline std::string box64(const std::string &type, const std::string &content) {
    return be32(1) + type + be64(content.size() + 16) + content;
}

// Version and flags are part of the content that box counts, so an empty full box is 12 bytes
// long.
inline std::string full(const std::string &type, uint8_t version, uint32_t flags,
                        const std::string &content) {
    return box(type, std::string(1, static_cast<char>(version)) + be24(flags) + content);
}

// Brands are four-character codes run together: the default holds isom and iso2.
inline std::string ftyp(const std::string &major, const std::string &brands = "isomiso2") {
    return box("ftyp", major + be32(512) + brands);
}

inline std::string mvhd(uint32_t timescale, uint64_t duration, uint8_t version = 0) {
    // Version 1 widens the two times and the duration to 64 bits but not the timescale. Version 0
    // keeps only the low 32 bits of the duration.
    std::string c =
        version == 1 ? be64(0) + be64(0) + be32(timescale) + be64(duration)
                     : be32(0) + be32(0) + be32(timescale) + be32(static_cast<uint32_t>(duration));
    // Rate, volume, matrix and next track id, all zero; they bring a version 0 box to its standard
    // 108 bytes.
    c += std::string(80, '\0');
    return full("mvhd", version, 0, c);
}

// Bit 0 of the flags marks the track as enabled, so 7 and 6 differ in that alone.
inline std::string tkhd(uint32_t id, bool enabled) {
    return full("tkhd", 0, enabled ? 7 : 6, be32(0) + be32(0) + be32(id) + std::string(68, '\0'));
}

// The duration is written as 0, as in tkhd, so a track's own length stands only in its stts table.
inline std::string mdhd(uint32_t timescale) {
    return full("mdhd", 0, 0, be32(0) + be32(0) + be32(timescale) + be32(0) + be32(0));
}

inline std::string hdlr(const std::string &handler) {
    return full("hdlr", 0, 0, be32(0) + handler + std::string(12, '\0') + "h" + '\0');
}

typedef std::vector<std::pair<uint32_t, uint32_t>> pairs;

// Each pair is (sample count, duration of each in timescale units).
inline std::string stts(const pairs &p) {
    std::string c = be32(static_cast<uint32_t>(p.size()));
    for (const auto &e : p) c += be32(e.first) + be32(e.second);
    return full("stts", 0, 0, c);
}

// (first chunk, samples per chunk); description index 1.
inline std::string stsc(const pairs &p) {
    std::string c = be32(static_cast<uint32_t>(p.size()));
    for (const auto &e : p) c += be32(e.first) + be32(e.second) + be32(1);
    return full("stsc", 0, 0, c);
}

// Sample size 0 and count 0: the table lists no samples, whatever stts says.
inline std::string stsz() {
    return full("stsz", 0, 0, be32(0) + be32(0));
}

inline std::string stco(const std::vector<uint32_t> &offsets) {
    std::string c = be32(static_cast<uint32_t>(offsets.size()));
    for (uint32_t o : offsets) c += be32(o);
    return full("stco", 0, 0, c);
}

// The count is not derived from entries, so a caller with several entries, or one that wants a
// mismatch, must pass it.
inline std::string stsd(const std::string &entries, uint32_t count = 1) {
    return full("stsd", 0, 0, be32(count) + entries);
}

// A descriptor with a one-byte length.
inline std::string descriptor(uint8_t tag, const std::string &content) {
    // Content must stay below 128 bytes, because the top bit of a length byte means that another
    // one follows.
    return std::string(1, static_cast<char>(tag)) +
           std::string(1, static_cast<char>(content.size())) + content;
}

inline std::string esds(uint8_t indication, const std::string &specific, uint8_t priority = 0,
                        uint32_t max_bitrate = 128000, uint32_t avg_bitrate = 96000) {
    // The decoder configuration (tag 4) encloses the specific info (tag 5). With two bytes of
    // specific info it is 17 bytes long.
    const std::string dcd = std::string(1, static_cast<char>(indication)) + "\x15" + be24(0) +
                            be32(max_bitrate) + be32(avg_bitrate) + descriptor(5, specific);
    // The mask leaves the top three bits clear. They would announce optional fields, which are not
    // written here.
    const std::string es = be16(1) + std::string(1, static_cast<char>(priority & 0x1F)) +
                           descriptor(4, dcd) + descriptor(6, "\x02");
    return full("esds", 0, 0, descriptor(3, es));
}

inline std::string audio_entry(const std::string &type, uint16_t channels,
                               const std::string &children) {
    // The rate is 16.16 fixed point, hence the shift, and stays 44100 whatever the track's
    // timescale is. Children start after 28 bytes of fields.
    return box(type, std::string(6, '\0') + be16(1) + std::string(8, '\0') + be16(channels) +
                         be16(16) + be32(0) + be32(44100u << 16) + children);
}

inline std::string visual_entry(const std::string &type, uint16_t width, uint16_t height,
                                const std::string &children) {
    return box(type, std::string(6, '\0') + be16(1) + std::string(16, '\0') + be16(width) +
                         be16(height) + std::string(46, '\0') + be16(24) + be16(0xFFFF) + children);
}

// The default specific info reads as object type 2 (AAC-LC), rate index 4 (44100 Hz) and 2
// channels. Changing channels alters only the entry's own field, so the two can be made to
// disagree.
inline std::string mp4a(const std::string &specific = "\x12\x10", uint16_t channels = 2) {
    return audio_entry("mp4a", channels, esds(0x40, specific));
}

// avcC with one sequence parameter set whose NAL header, profile, constraint byte and level
// are given.
inline std::string avcc(uint8_t profile, uint8_t level, uint8_t constraints, uint8_t nal = 0x67) {
    const std::string sps = std::string(1, static_cast<char>(nal)) +
                            std::string(1, static_cast<char>(profile)) +
                            std::string(1, static_cast<char>(constraints)) +
                            std::string(1, static_cast<char>(level)) + "\xAC\xD9";
    // The compatibility byte is 0 whatever constraints is, so that value stands only in the
    // parameter set. FF ends in the bits for 4-byte NAL lengths, and E1 in a count of one sequence
    // parameter set.
    return box("avcC", std::string("\x01", 1) + static_cast<char>(profile) + '\0' +
                           static_cast<char>(level) + "\xFF\xE1" + be16(sps.size()) + sps + "\x01" +
                           be16(4) + "\x68\xEB\xE3\xCB");
}

inline std::string avc1(uint16_t width = 320, uint16_t height = 240,
                        const std::string &extra = "") {
    return visual_entry("avc1", width, height, avcc(100, 30, 0x50) + extra);
}

// The defaults agree with each other: 10 samples of 1024 units in one chunk, 10240 / 44100 or
// about 232 ms of audio. A video track needs both handler and entries changed.
struct track_spec {
    uint32_t id = 1;
    bool enabled = true;
    std::string handler = "soun";
    uint32_t timescale = 44100;
    std::string entries = mp4a();
    pairs time_to_sample = {{10, 1024}};
    pairs sample_to_chunk = {{1, 10}};
    std::vector<uint32_t> chunk_offsets = {100};
    // Whole boxes, appended after stco.
    std::string extra_stbl;
};

inline std::string trak(const track_spec &t) {
    const std::string stbl =
        box("stbl", stsd(t.entries) + stts(t.time_to_sample) + stsc(t.sample_to_chunk) + stsz() +
                        stco(t.chunk_offsets) + t.extra_stbl);
    // Any handler other than "vide" gets the sound header.
    const std::string minf =
        box("minf", full(t.handler == "vide" ? "vmhd" : "smhd", 0, 1, std::string(8, '\0')) +
                        box("dinf", full("dref", 0, 0, be32(0))) + stbl);
    return box("trak",
               tkhd(t.id, t.enabled) + box("mdia", mdhd(t.timescale) + hdlr(t.handler) + minf));
}

// The default is 5000 / 1000, or 5 seconds, and is not computed from the tracks.
inline std::string moov(const std::string &children, uint32_t timescale = 1000,
                        uint64_t duration = 5000) {
    return box("moov", mvhd(timescale, duration) + children);
}

inline std::string mdat(uint32_t bytes = 16) {
    return box("mdat", std::string(bytes, '\x55'));
}

// The usual faststart layout around a movie box's children.
inline std::string file(const std::string &moov_children) {
    return ftyp("isom") + moov(moov_children) + mdat();
}

inline std::string deflate_bytes(const std::string &in) {
    // n goes in as the worst-case capacity and comes back as the real length, to which the string
    // is then cut.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef *>(out.data()), &n, reinterpret_cast<const Bytef *>(in.data()),
             in.size());
    out.resize(n);
    return out;
}

// A compressed movie of movie with the declared uncompressed size.
inline std::string cmov(const std::string &movie, uint32_t declared) {
    // The declared size is written as given, so it can differ from the real size of movie, which
    // is a complete box.
    return box("cmov", box("dcom", "zlib") + box("cmvd", be32(declared) + deflate_bytes(movie)));
}

// ---- tags

inline std::string data_item(const std::string &type, uint32_t data_type,
                             const std::string &value) {
    return box(type, box("data", be32(data_type) + be32(0) + value));
}

inline std::string ilst(const std::string &items) {
    // "appl" fills the first four of the handler's 12 reserved bytes. The nine zeros are the other
    // eight and the end of an empty name.
    return box("udta", full("meta", 0, 0,
                            full("hdlr", 0, 0, be32(0) + "mdir" + "appl" + std::string(9, '\0')) +
                                box("ilst", items)));
}

// A parse of bytes in memory.
struct parsed {
    // Must stay declared before size, which is initialized from it after b has been moved from.
    std::string bytes;
    uint64_t size;
    pmedia_mp4_info info;
    bool ok;
    explicit parsed(std::string b, bool fast = false, bool cover = false)
        : bytes(std::move(b)), size(bytes.size()) {
        // Comes before the reader is created, so that the destructor has an initialized info to
        // free even when there is no reader and ok is false.
        pmedia_mp4_info_init(&info);
        pmedia_mp4_box_reader *r = pmedia_mp4_box_reader_create_from_memory(bytes.data(), &size);
        ok = r && pmedia_mp4_info_parse(&info, r, fast, cover);
        if (r) r->free(r);
    }
    ~parsed() { pmedia_mp4_info_free(&info); }
    // A copy would free the same info a second time.
    parsed(const parsed &) = delete;
    parsed &operator=(const parsed &) = delete;
};

}  // namespace mp4w
