// The ID3 tag reader: the ID3v2 frame walk with its text conversions and genre resolution,
// the ID3v1 fill-in, and the picture search of APIC and PIC frames.
//
// Both walks read through an 8192-byte file input buffer and skip every frame they do not
// want by seeking, so a tag with a large picture costs the picture's bytes only to the walk
// that wants it. Frame bodies are read into buffers with two zero bytes after them, so that
// every scan for a terminator (one byte or one UTF-16 unit) ends inside the buffer.
#include "media/pmedia_id3.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "media/pmedia_bmp.h"
#include "media/pmedia_gif.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_picture_private.h"
#include "media/pmedia_png.h"
#include "util/charset/pcu_converter.h"
#include "util/charset/pcu_detector.h"
#include "util/pu_alloc.h"
#include "util/pu_pack.h"
#include "util/pu_str.h"
#include "util/pu_stream.h"

namespace {

// Size of the read buffer that reader::start allocates once and reuses. It limits one refill and
// not a frame, because reader::read is asked for whole frame bodies and tags that can be longer.
constexpr uint32_t kBufferSize = 8192;
// Ten bytes is both the ID3v2 tag header and the v2.3/v2.4 frame header, so the constant sizes
// both local arrays. The six-byte v2.2 frame header fits in the same array.
constexpr uint32_t kHeaderSize = 10;
constexpr uint32_t kV1Size = 128;

// The position in the table is the genre number stored in files: the last byte of an ID3v1 tag and
// the "(n)" references of a genre frame both index it. Entries must therefore keep their order;
// inserting or sorting would rename the genres of existing files.
const char *const kGenres[PMEDIA_ID3_GENRE_COUNT] = {"Blues",
                                                     "Classic Rock",
                                                     "Country",
                                                     "Dance",
                                                     "Disco",
                                                     "Funk",
                                                     "Grunge",
                                                     "Hip-Hop",
                                                     "Jazz",
                                                     "Metal",
                                                     "New Age",
                                                     "Oldies",
                                                     "Other",
                                                     "Pop",
                                                     "R&B",
                                                     "Rap",
                                                     "Reggae",
                                                     "Rock",
                                                     "Techno",
                                                     "Industrial",
                                                     "Alternative",
                                                     "Ska",
                                                     "Death Metal",
                                                     "Pranks",
                                                     "Soundtrack",
                                                     "Euro-Techno",
                                                     "Ambient",
                                                     "Trip-Hop",
                                                     "Vocal",
                                                     "Jazz+Funk",
                                                     "Fusion",
                                                     "Trance",
                                                     "Classical",
                                                     "Instrumental",
                                                     "Acid",
                                                     "House",
                                                     "Game",
                                                     "Sound Clip",
                                                     "Gospel",
                                                     "Noise",
                                                     "AlternRock",
                                                     "Bass",
                                                     "Soul",
                                                     "Punk",
                                                     "Space",
                                                     "Meditative",
                                                     "Instrumental Pop",
                                                     "Instrumental Rock",
                                                     "Ethnic",
                                                     "Gothic",
                                                     "Darkwave",
                                                     "Techno-Industrial",
                                                     "Electronic",
                                                     "Pop-Folk",
                                                     "Eurodance",
                                                     "Dream",
                                                     "Southern Rock",
                                                     "Comedy",
                                                     "Cult",
                                                     "Gangsta",
                                                     "Top 40",
                                                     "Christian Rap",
                                                     "Pop/Funk",
                                                     "Jungle",
                                                     "Native American",
                                                     "Cabaret",
                                                     "New Wave",
                                                     "Psychadelic",
                                                     "Rave",
                                                     "Showtunes",
                                                     "Trailer",
                                                     "Lo-Fi",
                                                     "Tribal",
                                                     "Acid Punk",
                                                     "Acid Jazz",
                                                     "Polka",
                                                     "Retro",
                                                     "Musical",
                                                     "Rock & Roll",
                                                     "Hard Rock",
                                                     "Folk",
                                                     "Folk-Rock",
                                                     "National Folk",
                                                     "Swing",
                                                     "Fast Fusion",
                                                     "Bebob",
                                                     "Latin",
                                                     "Revival",
                                                     "Celtic",
                                                     "Bluegrass",
                                                     "Avantgarde",
                                                     "Gothic Rock",
                                                     "Progressive Rock",
                                                     "Psychedelic Rock",
                                                     "Symphonic Rock",
                                                     "Slow Rock",
                                                     "Big Band",
                                                     "Chorus",
                                                     "Easy Listening",
                                                     "Acoustic",
                                                     "Humour",
                                                     "Speech",
                                                     "Chanson",
                                                     "Opera",
                                                     "Chamber Music",
                                                     "Sonata",
                                                     "Symphony",
                                                     "Booty Bass",
                                                     "Primus",
                                                     "Porn Groove",
                                                     "Satire",
                                                     "Slow Jam",
                                                     "Club",
                                                     "Tango",
                                                     "Samba",
                                                     "Folklore",
                                                     "Ballad",
                                                     "Power Ballad",
                                                     "Rhythmic Soul",
                                                     "Freestyle",
                                                     "Duet",
                                                     "Punk Rock",
                                                     "Drum Solo",
                                                     "A capella",
                                                     "Euro-House",
                                                     "Dance Hall",
                                                     "Goa",
                                                     "Drum & Bass",
                                                     "Club-House",
                                                     "Hardcore",
                                                     "Terror",
                                                     "Indie",
                                                     "BritPop",
                                                     "Negerpunk",
                                                     "Polsk Punk",
                                                     "Beat",
                                                     "Christian Gangsta Rap",
                                                     "Heavy Metal",
                                                     "Black Metal",
                                                     "Crossover",
                                                     "Contemporary Christian",
                                                     "Christian Rock",
                                                     "Merengue",
                                                     "Salsa",
                                                     "Thrash Metal",
                                                     "Anime",
                                                     "JPop",
                                                     "Synthpop"};

// Closes the descriptor it holds.
struct fd_guard {
    // A guard must not be copied, since both copies would close the same descriptor. Where a
    // position_guard works on the same descriptor, declare this one first: destruction runs in
    // reverse, so the position is restored while the descriptor is still open.
    int fd = -1;
    ~fd_guard() { pu_file_close(fd); }
};

// Restores a descriptor's position on every path.
struct position_guard {
    int fd;
    uint64_t position = 0;
    bool known = false;
    // When the position cannot be read, known stays false and the destructor leaves the descriptor
    // alone. Both users of the guard check known and give up before they move the descriptor.
    explicit position_guard(int f) : fd(f) { known = pu_file_seek_pos(fd, &position); }
    ~position_guard() {
        if (known) pu_file_seek_set(fd, position, nullptr);
    }
};

// A file input buffer that counts the bytes it consumed since it started.
struct reader {
    pu_file_input_buffer fb;
    std::unique_ptr<uint8_t[]> memory;
    uint64_t consumed = 0;

    // Can be called again on the same reader, as read_v1 does to jump to the end of the file. The
    // seek comes before the buffer is initialised, so buffered bytes of the old position are
    // dropped and the next fill starts at offset. The count restarts as well, so offset + consumed
    // is the file position of the next byte.
    bool start(int fd, uint64_t offset) {
        if (!memory) memory.reset(new (std::nothrow) uint8_t[kBufferSize]);
        if (!memory || !pu_file_seek_set(fd, offset, nullptr)) return false;
        pu_file_input_buffer_init(&fb, memory.get(), kBufferSize, fd);
        consumed = 0;
        return true;
    }
    // The count moves after a complete read and stays put on failure. Callers treat a failure as
    // the end of the walk and do not go on from there.
    bool read(void *to, uint32_t n) {
        if (!pu_input_buffer_fill(&fb.input, to, n)) return false;
        consumed += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (!pu_file_input_buffer_skip(&fb, n)) return false;
        consumed += n;
        return true;
    }
};

// Bytes of a tag held in memory (a de-unsynchronised v2.2/v2.3 tag) read like a file.
struct memory_reader {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    uint64_t consumed = 0;

    // consumed never exceeds size, because both methods test the rest before they advance; the
    // subtraction therefore cannot wrap. Comparing consumed + n with size instead would bring an
    // overflow into question.
    bool read(void *to, uint32_t n) {
        if (size - consumed < n) return false;
        memcpy(to, data + consumed, n);
        consumed += n;
        return true;
    }
    bool skip(uint64_t n) {
        if (size - consumed < n) return false;
        consumed += n;
        return true;
    }
};

// Undoes unsynchronisation in place: every 0xFF 0x00 becomes 0xFF; the new length.
size_t undo_unsynchronisation(uint8_t *bytes, size_t length) {
    // The write index never passes the read index, so the copy can run over its own input. The
    // bytes FF 00 E0 become FF E0, and FF 00 00 becomes FF 00, because one zero is dropped for
    // each FF. An FF at the very end is kept as it is.
    size_t out = 0;
    for (size_t i = 0; i < length; ++i) {
        bytes[out++] = bytes[i];
        if (bytes[i] == 0xFF && i + 1 < length && bytes[i + 1] == 0x00) ++i;
    }
    return out;
}

// Four groups of seven bits, highest first, with the top bit of each byte masked away. The bytes
// 00 00 02 01 give 2 * 128 + 1 = 257, and the largest result is 2^28 - 1, so header sizes read
// this way stay far below the 32-bit limit.
uint32_t syncsafe(const uint8_t *b) {
    return (uint32_t{b[0]} & 0x7F) << 21 | (uint32_t{b[1]} & 0x7F) << 14 |
           (uint32_t{b[2]} & 0x7F) << 7 | (uint32_t{b[3]} & 0x7F);
}

uint32_t be32(const uint8_t *b) {
    uint32_t v = 0;
    pu_uint32_unpack_big(b, &v);
    return v;
}

// The ID3v2 header at the reader: version (2, 3 or 4), flags and tag size.
struct v2_header {
    uint8_t version = 0;
    uint8_t flags = 0;
    uint32_t size = 0;
};

// The two unsuccessful results differ in what follows: after none, parsing goes on to the ID3v1
// tag, while failed means a tag began but was cut short, and the whole parse fails.
enum class header_result { none, ok, failed };

header_result read_header(reader &r, v2_header *h) {
    uint8_t b[kHeaderSize];
    // Four bytes are read first, enough for the mark and the version. A file that ends here, or an
    // unknown version, counts as having no ID3v2 tag rather than as an error.
    if (!r.read(b, 4)) return header_result::none;
    if (memcmp(b, "ID3", 3) != 0 || (b[3] != 2 && b[3] != 3 && b[3] != 4))
        return header_result::none;
    if (!r.read(b + 4, 6)) return header_result::failed;
    // Byte 4, the revision, is read but not used. After success the reader stands 10 bytes past
    // the tag's start, and size counts the bytes that follow this header.
    h->version = b[3];
    h->flags = b[5];
    h->size = syncsafe(b + 6);
    return header_result::ok;
}

// Flag bits that make a tag unreadable: undefined bits, and v2.2's compression.
bool flags_acceptable(const v2_header &h) {
    // The masks name the bits that must be clear. Version 2.3 may use the top three bits and 2.4
    // the top four, while 2.2 may use just 0x80; its 0x40 is the compression bit, which is why
    // later code tests 0x40 as an extended header for other versions only.
    switch (h.version) {
        case 3:
            return (h.flags & 0x1F) == 0;
        case 4:
            return (h.flags & 0x0F) == 0;
        default:
            return (h.flags & 0x7F) == 0;
    }
}

// Skips an extended header of 6 or 10 bytes after its size; other sizes fail.
bool skip_extended_header(reader &r, const v2_header &h) {
    // In v2.2 the bit 0x40 has another meaning, so the version is tested first. Without the flag
    // nothing is consumed and the reader already stands at the first frame.
    if (h.version == 2 || !(h.flags & 0x40)) return true;
    uint8_t b[4];
    if (!r.read(b, 4)) return false;
    const uint32_t size = syncsafe(b);
    return (size == 6 || size == 10) && r.skip(size);
}

struct frame_header {
    // Five bytes, so that a four-character id is still terminated. read_frame_header leaves the
    // last byte untouched and relies on this initial zero, as the strcmp calls on the id do.
    char id[5] = {0, 0, 0, 0, 0};
    uint32_t size = 0;
    uint8_t format_flags = 0;  // v2.4: 0x02 unsynchronised, 0x01 data length indicator
};

// Works on a file reader or a memory_reader, which share read and skip. A short read gives false
// and leaves the frame header unfilled.
template <typename Reader>
bool read_frame_header(Reader &r, uint8_t version, frame_header *f) {
    uint8_t b[kHeaderSize];
    if (version == 2) {
        // The v2.2 header is a three-character id and a 24-bit big-endian size without flags, so
        // format_flags keeps its zero.
        if (!r.read(b, 6)) return false;
        memcpy(f->id, b, 3);
        f->id[3] = '\0';
        f->size = uint32_t{b[3]} << 16 | uint32_t{b[4]} << 8 | b[5];
        return true;
    }
    if (!r.read(b, kHeaderSize)) return false;
    memcpy(f->id, b, 4);
    // The same four bytes mean different sizes: 00 00 01 00 is 256 in v2.3 but 128 in v2.4. Using
    // the wrong reading would put the walk out of step with the frames after the first large one.
    f->size = version == 4 ? syncsafe(b + 4) : be32(b + 4);
    // Byte 9 is the second flag byte, which holds the format bits; the first, byte 8, is ignored.
    // walk_frames looks at this value for v2.4 alone.
    f->format_flags = b[9];
    return true;
}

// How many of a tag's size bytes from frames_start on the file holds.
uint64_t tag_bytes_in_file(uint64_t frames_start, uint32_t size, uint64_t file_size) {
    // The test keeps the subtraction below from wrapping when the frames would begin at or past
    // the end. With frames from byte 10, a size of 500 and a file of 300 bytes, the result is 290.
    if (frames_start >= file_size) return 0;
    return std::min<uint64_t>(size, file_size - frames_start);
}

// Must agree with the number of bytes read_frame_header consumes, because the walks add this value
// to their position instead of asking the reader.
uint32_t frame_header_size(uint8_t version) {
    return version == 2 ? 6 : kHeaderSize;
}

// Text of a frame body, by the tag's version and the body's encoding byte.
char *frame_text(uint8_t version, uint8_t encoding, const uint8_t *text, size_t length) {
    // The converters' results are not checked, since out stays null when no text could be made and
    // store_text accepts null. The caller owns the returned string. Before v2.4 only encoding 1 is
    // taken at its word; text under any other encoding byte goes through charset detection.
    char *out = nullptr;
    if (version == 4) {
        pmedia_id3_convert_text(text, length, &out, encoding);
    } else if (encoding == 1) {
        pmedia_id3_convert_utf16(text, length, &out);
    } else {
        pmedia_id3_convert_detected(text, length, &out);
    }
    return out;
}

// The fields a frame id fills, by version.
enum class field {
    none,
    title,
    artist,
    album_artist,
    album,
    genre,
    comment,
    track,
    copyright,
    year,
    date,
    recording_time
};

// Gives field::none for frames the reader does not want, and the walk then skips their bodies
// unread. The id must be terminated, which for v2.2 means after three characters.
field field_of(uint8_t version, const char *id) {
    struct row {
        const char *v22;
        const char *v23;
        field f;
    };
    static const row rows[] = {
        {"TT2", "TIT2", field::title},        {"TP1", "TPE1", field::artist},
        {"TP2", "TPE2", field::album_artist}, {"TAL", "TALB", field::album},
        {"TCO", "TCON", field::genre},        {"COM", "COMM", field::comment},
        {"TRK", "TRCK", field::track},        {"TCR", "TCOP", field::copyright},
        {"TYE", "TYER", field::year},         {"TDA", "TDAT", field::date},
    };
    // In v2.4 one recording time replaces the separate year and date frames, so the old ids are
    // refused there, although the table below would match them. In the other versions TDRC falls
    // through to none.
    if (version == 4) {
        if (strcmp(id, "TDRC") == 0) return field::recording_time;
        if (strcmp(id, "TYER") == 0 || strcmp(id, "TDAT") == 0) return field::none;
    }
    for (const row &r : rows)
        if (strcmp(id, version == 2 ? r.v22 : r.v23) == 0) return r.f;
    return field::none;
}

// Lets the walk skip a frame whose field is already filled, so the first usable frame of a kind
// wins and a later one cannot leak the stored string by overwriting it.
bool field_is_set(const pmedia_id3_tag *t, field f) {
    switch (f) {
        case field::title:
            return t->title;
        case field::artist:
            return t->artist;
        case field::album_artist:
            return t->album_artist;
        case field::album:
            return t->album;
        case field::genre:
            return t->genre;
        case field::comment:
            return t->comment;
        case field::track:
            // Track 0 stands for "not set", so a frame that yields 0 leaves the way open for a
            // later frame or for the ID3v1 track.
            return t->track != 0;
        case field::copyright:
            return t->copyright;
        case field::year:
            return t->year;
        case field::date:
            return t->date;
        case field::recording_time:
            // Both parts must be present before the frame is skipped. When just one is set, the
            // frame is still read and fill_from_recording_time adds the missing part.
            return t->year && t->date;
        case field::none:
            return true;
    }
    return true;
}

// Gives the string slot of a field. Track, recording time and none have no single string and yield
// null, so store_text must deal with them before it dereferences the result.
char **slot_of(pmedia_id3_tag *t, field f) {
    switch (f) {
        case field::title:
            return &t->title;
        case field::artist:
            return &t->artist;
        case field::album_artist:
            return &t->album_artist;
        case field::album:
            return &t->album;
        case field::genre:
            return &t->genre;
        case field::comment:
            return &t->comment;
        case field::copyright:
            return &t->copyright;
        case field::year:
            return &t->year;
        case field::date:
            return &t->date;
        default:
            return nullptr;
    }
}

// An empty view also counts as digits. The calls here are made after a size check, so their views
// have their full two or four characters.
bool is_digits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// YYYY and, with month and day, DDMM from an ISO 8601 recording time.
void fill_from_recording_time(pmedia_id3_tag *t, const char *text) {
    const std::string_view s(text);
    // Without four leading digits nothing is taken, not even a date. A bare "2004" is enough for
    // the year, while the date needs the full ten characters.
    if (s.size() < 4 || !is_digits(s.substr(0, 4))) return;
    if (!t->year) {
        char year[5];
        memcpy(year, text, 4);
        year[4] = '\0';
        pu_str_clone(year, &t->year);
    }
    if (!t->date && s.size() >= 10 && s[4] == '-' && s[7] == '-' && is_digits(s.substr(5, 2)) &&
        is_digits(s.substr(8, 2))) {
        // Day first, then month: "2004-07-19T12:30" gives the year "2004" and the date "1907".
        // This is the DDMM form, so recording times and TDAT frames fill the date field alike.
        const char date[5] = {text[8], text[9], text[5], text[6], '\0'};
        pu_str_clone(date, &t->date);
    }
}

// Takes over text in every case: it is either freed here or becomes the field's value. Null and
// empty strings store nothing, so the field stays open for a later frame or the ID3v1 tag. The
// field must not be none, and its slot should be empty, because an old string is not freed.
void store_text(pmedia_id3_tag *t, field f, char *text) {
    if (!text) return;
    if (!*text) {
        pu_alloc_free(text);
        return;
    }
    switch (f) {
        case field::track: {
            unsigned int n = 0;
            // The text is a number to be scanned, not kept. When the scan finds none, the track
            // keeps its earlier value.
            if (pu_str_scan_uint(text, &n) > 0) t->track = n;
            pu_alloc_free(text);
            return;
        }
        case field::genre: {
            // Resolving "(n)" can lengthen the text, as "(17)" becomes "Rock" and other numbers
            // give longer names; the 1024 extra bytes leave room for that. If the buffer still
            // proves too small, pmedia_id3_parse_genre fails and the genre stays unset.
            const size_t capacity = strlen(text) + 1024;
            char *genre = static_cast<char *>(pu_alloc_zero(capacity));
            if (genre && pmedia_id3_parse_genre(genre, text, capacity) && *genre) {
                t->genre = genre;
            } else {
                pu_alloc_free(genre);
            }
            pu_alloc_free(text);
            return;
        }
        case field::recording_time:
            fill_from_recording_time(t, text);
            pu_alloc_free(text);
            return;
        default:
            *slot_of(t, f) = text;
    }
}

// One wanted frame's body (size bytes, two zero bytes after it) into its field.
void read_frame_field(pmedia_id3_tag *t, uint8_t version, field f, const uint8_t *body,
                      uint32_t size) {
    // The body must hold at least one byte, or size - 1 below would wrap. walk_frames ensures this
    // by testing size after it has undone unsynchronisation.
    const uint8_t encoding = body[0];
    const uint8_t *text = body + 1;
    size_t length = size - 1;
    if (f == field::comment) {
        // A comment begins with the encoding byte and three language bytes, then a description and
        // its terminator, then the text. For a 7-byte body of 0, "eng", an empty description's
        // zero byte and "Hi", text starts at body + 4 with length 3; the description takes 1,
        // leaving "Hi" with length 2.
        if (size < 4) return;
        text = body + 4;
        length = size - 4;
        const size_t d = pmedia_id3_description_length(text, length, encoding);
        text += d;
        length -= d;
    }
    // Track numbers of v2.2 and v2.3 that are not UTF-16 are copied directly, without asking the
    // charset detector about a few digits. The extra zero byte terminates the copy, and store_text
    // ignores a null copy when memory runs out.
    if (f == field::track && version != 4 && encoding != 1) {
        char *copy = static_cast<char *>(pu_alloc_zero(length + 1));
        if (copy) memcpy(copy, text, length);
        store_text(t, f, copy);
        return;
    }
    store_text(t, f, frame_text(version, encoding, text, length));
}

// The frame walk of one tag; false when a frame header cannot be read or the rest of the tag
// cannot be skipped.
template <typename Reader>
bool walk_frames(Reader &r, pmedia_id3_tag *t, const v2_header &h, uint64_t available) {
    const uint32_t hs = frame_header_size(h.version);
    uint64_t walked = 0;
    // walked counts bytes from the first frame on and must match what the reader consumed. It is
    // 64 bits wide, so adding a header size or a frame size cannot overflow. Fewer remaining bytes
    // than one header end the loop as padding.
    while (walked + hs <= h.size) {
        frame_header f;
        if (!read_frame_header(r, h.version, &f)) return false;
        walked += hs;
        // A zero id marks padding. The loop condition keeps walked at or below h.size, so the
        // subtraction cannot wrap, and the last test stops at frames the file does not fully hold.
        // Breaking here is not an error: the fields found so far are kept and the rest is skipped
        // below.
        if (f.id[0] == '\0' || f.size > h.size - walked || walked + f.size > available) break;
        // The header is already counted and there is no body, so going on keeps reader and count
        // in step.
        if (f.size == 0) continue;
        const field which = field_of(h.version, f.id);
        if (which != field::none && !field_is_set(t, which) &&
            f.size <= PMEDIA_ID3_MAX_TEXT_FRAME) {
            // A body that cannot be allocated drops its frame.
            std::unique_ptr<uint8_t[]> body(new (std::nothrow) uint8_t[f.size + 2]);
            if (body) {
                if (!r.read(body.get(), f.size)) return false;
                uint8_t *start = body.get();
                uint32_t size = f.size;
                // v2.4 unsynchronises frame by frame; the size is the stored one.
                if (h.version == 4 && ((f.format_flags & 0x02) || (h.flags & 0x80))) {
                    // Undoing can only shorten the body, so the terminators written below still
                    // lie inside the f.size + 2 bytes.
                    size = static_cast<uint32_t>(undo_unsynchronisation(start, size));
                    if ((f.format_flags & 0x01) && size >= 4) {
                        // The data length indicator is four bytes in front of the content. Start
                        // moves forward by as much as size shrinks, so the end of the content
                        // stays where it was; body still owns the original pointer.
                        start += 4;
                        size -= 4;
                    }
                }
                // The zeros go after the restored content, not after the stored size, because
                // leftover bytes from the in-place undo may follow it. Two of them are needed to
                // terminate UTF-16 text.
                start[size] = start[size + 1] = 0;
                if (size > 0) read_frame_field(t, h.version, which, start, size);
            } else if (!r.skip(f.size)) {
                return false;
            }
        } else if (!r.skip(f.size)) {
            return false;
        }
        // Adds the stored size, not the shortened one: the file position moved by f.size, whether
        // the body was read or skipped.
        walked += f.size;
    }
    return r.skip(h.size - walked);
}

// A v2.2 or v2.3 tag unsynchronised as a whole: read into memory (at most
// PMEDIA_ID3_MAX_UNSYNCHRONISED_TAG bytes, else skipped unread), restored, then walked; the
// extended header lies inside the restored bytes.
bool walk_unsynchronised(reader &r, pmedia_id3_tag *t, const v2_header &h, uint64_t file_size) {
    // The tag's offset plus the consumed bytes is the file position just after the tag header,
    // where the unsynchronised data begins.
    const uint64_t available = tag_bytes_in_file(t->offset + r.consumed, h.size, file_size);
    // Such a tag is not walked in part: if the file does not hold all of it, or it is over the
    // limit, no field is taken from it. The result is then that of the skip.
    if (available < h.size || h.size > PMEDIA_ID3_MAX_UNSYNCHRONISED_TAG) return r.skip(h.size);
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[h.size > 0 ? h.size : 1]);
    if (!bytes) return r.skip(h.size);
    if (!r.read(bytes.get(), h.size)) return false;
    memory_reader m;
    m.data = bytes.get();
    m.size = undo_unsynchronisation(bytes.get(), h.size);
    v2_header restored = h;
    restored.size = static_cast<uint32_t>(m.size);
    // The extended header can be read only after the bytes are restored, because its own bytes may
    // have been stuffed. The version test matters, since v2.2 has no extended header.
    if (h.version == 3 && (h.flags & 0x40)) {
        uint8_t b[4];
        // From here on a damaged extended header drops the tag's frames but still returns true.
        // The file reader has passed the tag, and parsing can go on to ID3v1.
        if (!m.read(b, 4)) return true;
        const uint32_t extended = be32(b);  // v2.3: a plain size, 6 or 10
        if ((extended != 6 && extended != 10) || !m.skip(extended)) return true;
        // The size now covers the frames alone: for 1000 restored bytes and an extended header of
        // 6, that is 1000 - 4 - 6 = 990.
        restored.size = static_cast<uint32_t>(m.size - m.consumed);
    }
    // A second view that starts at the first frame, with its count at zero. Its size equals
    // restored.size on both paths, so the walk cannot run past the memory. The bytes stay owned by
    // this method until the walk is over.
    memory_reader frames = m;
    frames.data = m.data + m.consumed;
    frames.size = m.size - m.consumed;
    frames.consumed = 0;
    // The walk only reads memory; a frame that does not fit ends it.
    walk_frames(frames, t, restored, frames.size);
    return true;
}

// Copies length bytes of an ID3v1 field, converted, into an empty slot.
void fill_v1(char **slot, const uint8_t *bytes, size_t length) {
    // An occupied slot is left alone, which gives ID3v2 values precedence, and a field starting
    // with a zero byte is empty. The length may be at most 30, one less than the buffer below.
    if (*slot || bytes[0] == 0) return;
    char buffer[31];
    memcpy(buffer, bytes, length);
    buffer[length] = '\0';
    // ID3v1 fields fill their width and may lack a terminator, hence the terminated copy. strlen
    // cuts at the first zero byte, so bytes after it are not converted. If conversion fails, the
    // slot simply stays empty.
    pmedia_id3_convert_detected(buffer, strlen(buffer), slot);
}

bool read_v1(reader &r, int fd, pmedia_id3_tag *t, uint64_t file_size) {
    // A file too short for an ID3v1 tag is no error, and neither is one without the "TAG" mark. A
    // failed seek or read is, and it makes the whole parse fail even when ID3v2 fields were found.
    if (file_size < kV1Size) return true;
    uint8_t b[kV1Size];
    if (!r.start(fd, file_size - kV1Size) || !r.read(b, kV1Size)) return false;
    if (memcmp(b, "TAG", 3) != 0) return true;
    fill_v1(&t->title, b + 3, 30);
    fill_v1(&t->artist, b + 33, 30);
    fill_v1(&t->album, b + 63, 30);
    // Only 28 of the comment's 30 bytes are taken, because in ID3v1.1 the last two hold a zero
    // byte and the track number.
    fill_v1(&t->comment, b + 97, 28);
    // The zero at 125 is the sign that byte 126 is a track number and not comment text. Values of
    // 100 and more are ignored.
    if (t->track == 0 && b[125] == 0 && b[126] < 100) t->track = b[126];
    // The range test comes before the lookup, so a genre byte outside the table, such as 255,
    // leaves the genre unset. Running out of memory for the name is the one field failure reported
    // here.
    if (!t->genre && b[127] < PMEDIA_ID3_GENRE_COUNT && !pu_str_clone(kGenres[b[127]], &t->genre))
        return false;
    return true;
}

bool is_utf16(uint32_t encoding) {
    return encoding == 1 || encoding == 2;
}

// Length of text up to (not including) the first zero 16-bit unit within length bytes.
size_t utf16_length(const uint8_t *text, size_t length) {
    // Steps by whole units, so two zero bytes that belong to different characters do not end the
    // text: in little-endian 41 00 00 01 the middle zeros are skipped over and the result is 4. An
    // odd last byte is not counted.
    size_t n = 0;
    while (n + 1 < length && (text[n] || text[n + 1])) n += 2;
    return n;
}

// The count of characters is required by the call but not used; the result alone tells whether the
// bytes are valid.
bool utf8_valid(const char *text, size_t length) {
    size_t characters = 0;
    return pu_utf8_get_length(text, length, &characters);
}

}  // namespace

// Zeroed memory is a valid empty tag: null strings, track 0 and offset 0. heap_owned tells
// pmedia_id3_tag_free to release the record itself too.
pmedia_id3_tag *pmedia_id3_tag_create(void) {
    auto *t = static_cast<pmedia_id3_tag *>(pu_alloc_zero(sizeof(pmedia_id3_tag)));
    if (t) t->heap_owned = 1;
    return t;
}

void pmedia_id3_tag_init(pmedia_id3_tag *tag) {
    // Clears without freeing, so it is meant for a fresh record or one whose strings were
    // released. On a record from pmedia_id3_tag_create it would also erase heap_owned, and the
    // record itself would no longer be freed.
    memset(tag, 0, sizeof *tag);
}

void pmedia_id3_tag_free(pmedia_id3_tag *tag) {
    if (!tag) return;
    // The list must name every string field of the tag, since a new one left out would leak. The
    // strings are freed with pu_alloc_free, so anything stored in these fields must come from the
    // matching allocator.
    for (char *s : {tag->title, tag->artist, tag->genre, tag->album, tag->comment, tag->copyright,
                    tag->year, tag->date, tag->album_artist})
        pu_alloc_free(s);
    if (tag->heap_owned) {
        pu_alloc_free(tag);
    } else {
        // A record that is not heap-owned is emptied and can be used again. This also resets its
        // offset, so an offset must be set anew before the next parse.
        pmedia_id3_tag_init(tag);
    }
}

void pmedia_id3_tag_set_offset(pmedia_id3_tag *tag, uint64_t offset) {
    // Where the ID3v2 header is expected, counted from the start of the file. It must be set
    // before parsing and has no effect on ID3v1, which is looked for at the end of the file.
    tag->offset = offset;
}

pu_bool pmedia_id3_tag_parse_file(pmedia_id3_tag *tag, const char *path) {
    fd_guard f;
    pu_file_status status;
    if (!pu_file_open_read(&f.fd, path) || !pu_file_get_fstatus(f.fd, &status)) return false;
    return pmedia_id3_tag_parse(tag, f.fd, &status);
}

pu_bool pmedia_id3_tag_parse(pmedia_id3_tag *tag, int fd, const pu_file_status *status) {
    // The caller's descriptor is returned to its old position on every exit, so a caller can probe
    // for tags in the middle of its own reading.
    position_guard keep(fd);
    if (!keep.known) return false;
    reader r;
    if (!r.start(fd, tag->offset)) return false;
    v2_header h;
    // ID3v2 goes first and ID3v1 fills what is still empty afterwards; the order decides which
    // value wins. Existing fields are not cleared, so values already in the tag win over both. On
    // false, fields found before the failure remain in the tag.
    switch (read_header(r, &h)) {
        case header_result::failed:
            return false;
        case header_result::none:
            break;
        case header_result::ok: {
            if (!flags_acceptable(h)) return false;
            if (h.flags & 0x80) tag->unsynchronised = 1;
            // In v2.2 and v2.3 the flag covers the whole tag, frame headers included, so the bytes
            // must be restored before any header is read. In v2.4 headers are stored plainly and
            // the flag is handled for each frame inside walk_frames.
            if (h.version != 4 && (h.flags & 0x80)) {
                if (!walk_unsynchronised(r, tag, h, status->size)) return false;
                break;
            }
            if (!skip_extended_header(r, h)) return false;
            // Computed after the extended header is passed, because r.consumed then leads to the
            // first frame.
            const uint64_t available =
                tag_bytes_in_file(tag->offset + r.consumed, h.size, status->size);
            if (!walk_frames(r, tag, h, available)) return false;
            break;
        }
    }
    return read_v1(r, fd, tag, status->size);
}

pu_bool pmedia_id3_convert_charset(const void *text, size_t length, const char *charset,
                                   char **utf8) {
    *utf8 = nullptr;
    pcu_converter *c = nullptr;
    if (!pcu_converter_open(&c, pcu_charset_utf8(), charset, PCU_CONVERTER_MODE_PLAIN))
        return false;
    size_t out_length = 0;
    char *out = nullptr;
    // The first pass measures the result and the second writes it, so the buffer fits exactly,
    // plus one byte for the terminator. The buffer is not allocated when measuring fails, and out
    // is then still null for the cleanup below.
    bool ok = pcu_converter_get_length(c, text, length, &out_length) &&
              (out = static_cast<char *>(pu_alloc_zero(out_length + 1))) != nullptr;
    if (ok) {
        const char *in = static_cast<const char *>(text);
        size_t in_left = length;
        char *o = out;
        // The terminator's byte is not offered to the converter. The conversion moves o forward,
        // so the zero is written right after the last byte produced.
        size_t out_left = out_length;
        ok = pcu_converter_convert(c, &in, &in_left, &o, &out_left);
        *o = '\0';
    }
    pcu_converter_close(c);
    if (!ok) {
        // Text that was converted in part is dropped, and the caller sees the null set at the
        // start. The converter is closed before this point, on both paths.
        pu_alloc_free(out);
        return false;
    }
    *utf8 = out;
    return true;
}

pu_bool pmedia_id3_convert_utf16(const void *text, size_t length, char **utf8) {
    *utf8 = nullptr;
    const auto *b = static_cast<const uint8_t *>(text);
    // Little-endian is assumed when there is no byte order mark. A mark selects the order and is
    // stepped over, so it does not become part of the text: FE FF 00 41 is read as big-endian "A".
    const char *charset = pcu_charset_ucs2le();
    if (length >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        charset = pcu_charset_ucs2be();
        b += 2;
        length -= 2;
    } else if (length >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        b += 2;
        length -= 2;
    }
    return pmedia_id3_convert_charset(b, utf16_length(b, length), charset, utf8);
}

// The byte order is fixed, so no mark is looked for. The text ends at the first zero unit or at
// length.
pu_bool pmedia_id3_convert_utf16be(const void *text, size_t length, char **utf8) {
    const auto *b = static_cast<const uint8_t *>(text);
    return pmedia_id3_convert_charset(b, utf16_length(b, length), pcu_charset_ucs2be(), utf8);
}

pu_bool pmedia_id3_convert_detected(const void *text, size_t length, char **utf8) {
    *utf8 = nullptr;
    // The text may lack a terminator, so the search is bounded. Bytes after the first zero are
    // kept from the detector, where they could distort its verdict.
    length = strnlen(static_cast<const char *>(text), length);
    char charset[PCU_DETECTOR_CHARSET_SIZE] = {0};
    if (!pcu_detector_detect(text, length, charset)) return false;
    char *out = nullptr;
    // ASCII is already valid UTF-8, so both charsets are copied as they are; other charsets go
    // through the converter.
    if (strcmp(charset, pcu_charset_utf8()) != 0 && strcmp(charset, pcu_charset_ascii()) != 0) {
        if (!pmedia_id3_convert_charset(text, length, charset, &out)) return false;
    } else {
        out = static_cast<char *>(pu_alloc_zero(length + 1));
        if (!out) return false;
        memcpy(out, text, length);
    }
    // The detector's answer is a guess, so the result is checked whether it was copied or
    // converted. Text that fails the check is freed and reported as false, with the output left
    // null.
    if (!utf8_valid(out, strlen(out))) {
        pu_alloc_free(out);
        return false;
    }
    *utf8 = out;
    return true;
}

// Reports true even when no text could be made, so callers must look at the output pointer and not
// at the result. Ownership of a non-null string passes to the caller.
pu_bool pmedia_id3_convert_text(const void *text, size_t length, char **utf8, uint32_t encoding) {
    *utf8 = nullptr;
    switch (encoding) {
        case 0:
            pmedia_id3_convert_detected(text, length, utf8);
            break;
        case 1:
            pmedia_id3_convert_utf16(text, length, utf8);
            break;
        case 2:
            pmedia_id3_convert_utf16be(text, length, utf8);
            break;
        default: {
            // Covers encoding 3, which is UTF-8, and any undefined value. Bytes that are not valid
            // UTF-8 are given to charset detection instead of being lost.
            const size_t n = strnlen(static_cast<const char *>(text), length);
            if (!utf8_valid(static_cast<const char *>(text), n)) {
                pmedia_id3_convert_detected(text, n, utf8);
                break;
            }
            char *out = static_cast<char *>(pu_alloc_zero(n + 1));
            if (out) memcpy(out, text, n);
            *utf8 = out;
        }
    }
    return true;
}

size_t pmedia_id3_description_length(const void *text, size_t length, uint32_t encoding) {
    const auto *b = static_cast<const uint8_t *>(text);
    if (is_utf16(encoding)) {
        const size_t n = utf16_length(b, length);
        // The terminator is counted as part of the description, so adding the result leads
        // straight to the text. In UTF-16 it is two bytes; when it is missing, the result is the
        // full length and no text remains.
        return n + 2 <= length ? n + 2 : length;
    }
    const size_t n = strnlen(static_cast<const char *>(text), length);
    // For the bytes 'a', 0, 'b' the result is 2, which points at 'b'. Capping at length keeps the
    // caller's subtraction from wrapping.
    return n < length ? n + 1 : length;
}

const char *pmedia_id3_genre_name(uint32_t index) {
    return index < PMEDIA_ID3_GENRE_COUNT ? kGenres[index] : nullptr;
}

// Copies text to out and resolves references in parentheses. On false, when out is too small or a
// reference is malformed, out may hold partial text without a terminator and must be discarded, as
// store_text does.
pu_bool pmedia_id3_parse_genre(char *out, const char *text, size_t capacity) {
    size_t o = 0;
    auto put = [&](const char *s, size_t n) {
        // Demanding strictly more room than n keeps one byte free for the terminator, so the
        // writes of '\0' below need no test. o stays below capacity for the same reason, and the
        // subtraction cannot wrap.
        if (n >= capacity - o) return false;
        memcpy(out + o, s, n);
        o += n;
        return true;
    };
    if (capacity == 0) return false;
    size_t i = 0;
    while (text[i]) {
        if (text[i] != '(') {
            if (!put(text + i, 1)) return false;
            ++i;
            continue;
        }
        const char next = text[i + 1];
        // A doubled parenthesis stands for a literal one: "((Live)" becomes "(Live)".
        if (next == '(') {
            if (!put("(", 1)) return false;
            i += 2;
        } else if (next >= '0' && next <= '9') {
            size_t j = i + 1;
            uint32_t number = 0;
            // The number stops growing once it has passed the table's size, so a long run of
            // digits cannot overflow into a valid index. The scan itself still goes on to the end
            // of the digits.
            for (; text[j] >= '0' && text[j] <= '9'; ++j)
                if (number <= PMEDIA_ID3_GENRE_COUNT) number = number * 10 + (text[j] - '0');
            if (text[j] == ')') {
                // j is the index of the closing parenthesis in the whole text. "(17)" has j = 3
                // and number 17, which gives "Rock". The first resolved number ends the work, so
                // "(4)Eurodisco" yields just "Disco".
                if (j >= 2 && j <= 5 && number < PMEDIA_ID3_GENRE_COUNT) {
                    const char *name = kGenres[number];
                    if (!put(name, strlen(name))) return false;
                    out[o] = '\0';
                    return true;
                }
                // A number that cannot be resolved is dropped together with its parentheses, and
                // the text after it is still copied.
                i = j + 1;
            } else {
                // "(" and the character after the digits; the digits are dropped.
                if (!put("(", 1) || (text[j] && !put(text + j, 1))) return false;
                i = text[j] ? j + 1 : j;
            }
        } else if (next == 'R' || next == 'C') {
            const char want = next == 'R' ? 'X' : 'R';
            // "(RX)" becomes "Remix" and "(CR)" becomes "Cover"; any other text after "(R" or "(C"
            // fails the whole genre. The tests run from left to right and stop at a mismatch, so
            // the terminator of a short text is not passed.
            if (text[i + 2] != want || text[i + 3] != ')') return false;
            const char *word = next == 'R' ? "Remix" : "Cover";
            if (!put(word, 5)) return false;
            i += 4;
        } else {
            // An ordinary parenthesis is kept with the character after it. When it is the last
            // character, next is the terminator, and i moves by one so that the loop sees the end.
            if (!put("(", 1) || (next && !put(&next, 1))) return false;
            i += next ? 2 : 1;
        }
    }
    out[o] = '\0';
    return true;
}

// Reads dimensions and depth from the encoded image, then hands data to the picture. Ownership
// passes on true alone; on false the caller still owns data and must free it, while the picture
// may already hold a type and dimensions.
pu_bool pmedia_picture_read_header(pmedia_picture *picture, uint32_t type, uint8_t *data,
                                   uint32_t size) {
    picture->image_type = type;
    switch (type) {
        case PMEDIA_IMAGE_TYPE_JPEG: {
            pmedia_source *s = pmedia_memory_source_create();
            if (!s) return false;
            pmedia_jpeg_info info;
            pmedia_jpeg_info_init(&info);
            // The source merely reads from data, which is stored in the picture further down, so
            // it must not take the buffer over. The steps stop at the first failure, and info and
            // source are released either way.
            bool ok = pmedia_memory_source_set_buffer(s, data, size) &&
                      pmedia_jpeg_info_parse(&info, s, 0) &&
                      pmedia_jpeg_info_to_picture(&info, nullptr, 0, picture);
            pmedia_jpeg_info_free(&info);
            s->free(s);
            if (!ok) return false;
            break;
        }
        case PMEDIA_IMAGE_TYPE_PNG: {
            pmedia_png_info info;
            pmedia_png_info_init(&info);
            const bool ok = pmedia_png_info_parse_memory(&info, data, size);
            picture->width = info.width;
            picture->height = info.height;
            picture->depth = info.depth;
            pmedia_png_info_free(&info);
            if (!ok) return false;
            break;
        }
        case PMEDIA_IMAGE_TYPE_BMP: {
            pmedia_bmp_info info;
            pmedia_bmp_info_init(&info);
            const bool ok = pmedia_bmp_info_parse_memory(&info, data, size);
            picture->width = info.width;
            picture->height = info.height;
            picture->depth = info.bit_count;
            pmedia_bmp_info_free(&info);
            if (!ok) return false;
            break;
        }
        // Takes GIF and any type not named above, so an unknown type is judged by the GIF parser.
        // A new picture type needs its own case as well as a row in kPictureKinds.
        default: {
            pmedia_gif_info info;
            pmedia_gif_info_init(&info);
            const bool ok = pmedia_gif_info_parse_memory(&info, data, size);
            picture->width = info.width;
            picture->height = info.height;
            picture->depth = info.color_resolution;
            pmedia_gif_info_free(&info);
            if (!ok) return false;
        }
    }
    picture->image_type = type;
    // Set after the header was read successfully, so a failed call does not leave the picture
    // pointing at memory the caller is about to free.
    picture->data = data;
    picture->size = size;
    return true;
}

// ---- picture search

namespace {

struct picture_kind {
    // Compared exactly, including case, up to the terminator. The PIC format below is three
    // characters without a terminator in the frame, and so is compared by length.
    const char *mime;    // APIC
    const char *format;  // PIC
    uint32_t type;
};

constexpr picture_kind kPictureKinds[] = {
    {"image/jpeg", "JPG", PMEDIA_IMAGE_TYPE_JPEG},
    {"image/png", "PNG", PMEDIA_IMAGE_TYPE_PNG},
    {"image/bmp", "BMP", PMEDIA_IMAGE_TYPE_BMP},
    {"image/gif", "GIF", PMEDIA_IMAGE_TYPE_GIF},
};

// The picture frame's body after its header: false when it is no picture of ours.
bool read_picture_frame(reader &r, uint8_t version, uint32_t frame_size, pmedia_picture *picture) {
    uint8_t encoding = 0;
    if (frame_size < 1 || !r.read(&encoding, 1)) return false;
    // Counts the frame's bytes as they are read. Each step tests it against frame_size first, so a
    // damaged frame cannot make the reader run into the next one, and the rest is the picture's
    // size.
    uint64_t used = 1;
    uint32_t type = PMEDIA_IMAGE_TYPE_NONE;
    if (version == 2) {
        char format[3];
        // Five is the least that holds the encoding, the three format characters and the picture
        // type.
        if (frame_size < 5 || !r.read(format, 3)) return false;
        used += 3;
        for (const picture_kind &k : kPictureKinds)
            if (memcmp(format, k.format, 3) == 0) type = k.type;
    } else {
        char mime[PMEDIA_ID3_MAX_MIME];
        uint32_t n = 0;
        for (;; ++n) {
            // The limit is tested before the read, so the loop cannot write past mime. A type that
            // has no terminator within the limit or within the frame is refused.
            if (n == PMEDIA_ID3_MAX_MIME || used >= frame_size || !r.read(mime + n, 1))
                return false;
            ++used;
            if (mime[n] == '\0') break;
        }
        for (const picture_kind &k : kPictureKinds)
            if (strcmp(mime, k.mime) == 0) type = k.type;
    }
    if (type == PMEDIA_IMAGE_TYPE_NONE) return false;
    uint8_t picture_type = 0;
    // The picture type, such as front cover, is read to get past it but does not affect the
    // choice.
    if (used >= frame_size || !r.read(&picture_type, 1)) return false;
    ++used;
    // The description, up to its terminator: one zero byte, or a zero unit in UTF-16.
    const uint32_t unit = encoding == 1 ? 2 : 1;
    for (;;) {
        // Both bytes start as zero. With one-byte units c[1] keeps its zero, so the same test
        // serves both widths.
        uint8_t c[2] = {0, 0};
        if (used + unit > frame_size || !r.read(c, unit)) return false;
        used += unit;
        if (c[0] == 0 && c[1] == 0) break;
    }
    // A PNG frame of 1013 bytes with an empty one-byte description spends 1 on the encoding, 10 on
    // "image/png" with its terminator, 1 on the picture type and 1 on the description, which
    // leaves 1000 for the picture.
    const uint64_t size = frame_size - used;
    if (size == 0 || size > PMEDIA_ID3_MAX_PICTURE) return false;
    uint8_t *data = static_cast<uint8_t *>(pu_alloc(size));
    if (!data) return false;
    if (!r.read(data, static_cast<uint32_t>(size)) ||
        !pmedia_picture_read_header(picture, type, data, static_cast<uint32_t>(size))) {
        // On failure the picture has not taken the buffer over, so it is freed here. On success it
        // belongs to the picture and must not be touched.
        pu_alloc_free(data);
        return false;
    }
    return true;
}

}  // namespace

pu_bool pmedia_id3_extract_picture(pmedia_picture *picture, const char *path, uint64_t offset) {
    fd_guard f;
    pu_file_status status;
    if (!pu_file_open_read(&f.fd, path) || !pu_file_get_fstatus(f.fd, &status) || status.size < 4)
        return false;
    position_guard keep(f.fd);
    reader r;
    v2_header h;
    if (!keep.known || !r.start(f.fd, offset) || read_header(r, &h) != header_result::ok)
        return false;
    // An unsynchronised tag is refused as a whole, since this search reads the file directly and
    // does not restore bytes. The reader is past any extended header once this line succeeds.
    if (!flags_acceptable(h) || (h.flags & 0x80) || !skip_extended_header(r, h)) return false;
    const uint64_t available = tag_bytes_in_file(offset + r.consumed, h.size, status.size);
    const char *wanted = h.version == 2 ? "PIC" : "APIC";
    const uint32_t hs = frame_header_size(h.version);
    uint64_t walked = 0;
    while (walked + hs <= h.size) {
        frame_header fh;
        if (!read_frame_header(r, h.version, &fh)) return false;
        walked += hs;
        // Unlike in walk_frames, padding or a frame that does not fit means failure at once,
        // because there is nothing further to read after the tag.
        if (fh.id[0] == '\0' || fh.size > h.size - walked || walked + fh.size > available)
            return false;
        if (fh.size == 0) continue;
        if (strcmp(fh.id, wanted) == 0) {
            // The first picture frame decides: if it cannot be used, later ones are not tried. The
            // guards restore and close the descriptor on return, and the picture data lives on in
            // its own buffer.
            return read_picture_frame(r, h.version, fh.size, picture);
        }
        if (!r.skip(fh.size)) return false;
        walked += fh.size;
    }
    return false;
}
