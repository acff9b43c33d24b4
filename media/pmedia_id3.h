// ID3 tags: the song information of MP3 files and of the "ID3 " chunks of WAV and AIFF files.
// One reader fills pmedia_id3_tag from an ID3v2.2, v2.3 or v2.4 tag at a file offset and
// completes it from an ID3v1 tag at the end of the file; a separate search copies the first
// embedded picture (APIC, v2.2 PIC) into a pmedia_picture, sized by the picture readers.
//
// Decisions a reader would not guess:
// - Every field keeps the first value found: later frames and the ID3v1 tag only fill fields
//   that are still empty. A frame that cannot be converted is dropped on its own.
// - Text declared UTF-16 is read by its byte-order mark; text declared ISO-8859-1 goes through
//   the character-set detector, because taggers store Shift_JIS, EUC-JP and other legacy text
//   there. Every string that comes out is valid UTF-8.
// - Unsynchronisation is undone: a v2.2/v2.3 tag with the flag is read whole into memory (at
//   most PMEDIA_ID3_MAX_UNSYNCHRONISED_TAG bytes; a larger one is skipped unread) and restored
//   before its frames are walked; in v2.4 each wanted frame flagged unsynchronised (or every
//   frame of a tag with the flag) is restored on its own, its data length indicator dropped.
//   Other frame flags and the v2.4 footer are not interpreted.
// - ID3v2.4 has no year frame: year (YYYY) and date (DDMM) both come from TDRC.
// - Every length read from the file is checked against its frame, the tag and the file before
//   it is subtracted or allocated; text frames above PMEDIA_ID3_MAX_TEXT_FRAME are skipped,
//   pictures above PMEDIA_ID3_MAX_PICTURE are not extracted.
// - Reading a tag leaves the file position as it found it. Nothing is logged.
#pragma once

#include "media/pmedia_metadata.h"
#include "util/pu_file.h"
#include "util/pu_types.h"

// Entries of the extended ID3v1 genre list (indices 0 to 147).
#define PMEDIA_ID3_GENRE_COUNT 148u
// Largest unsynchronised v2.2/v2.3 tag read into memory to be restored.
#define PMEDIA_ID3_MAX_UNSYNCHRONISED_TAG (16u << 20)
// Largest text frame body that is read.
#define PMEDIA_ID3_MAX_TEXT_FRAME (1u << 20)
// Largest picture that is extracted.
#define PMEDIA_ID3_MAX_PICTURE (16u << 20)
// Longest APIC MIME type, its NUL included.
#define PMEDIA_ID3_MAX_MIME 128u

typedef struct pmedia_id3_tag {
    char *title;  // every string is an owned UTF-8 copy or NULL
    char *artist;
    char *genre;
    char *album;
    char *comment;
    uint32_t track;  // 0 when absent
    char *copyright;
    char *year;  // TYER/TYE text; v2.4: the first four characters of TDRC
    char *date;  // DDMM: TDAT/TDA text; v2.4: from TDRC when it has month and day
    char *album_artist;
    uint8_t unsynchronised;  // the ID3v2 header has the unsynchronisation flag (frames restored)
    uint8_t heap_owned;
    uint64_t offset;  // where the ID3v2 tag starts
} pmedia_id3_tag;

// Zeroed and heap-owned, offset 0; NULL when memory runs out.
pmedia_id3_tag *pmedia_id3_tag_create(void);
// Zeroes a caller-held tag (not heap-owned).
void pmedia_id3_tag_init(pmedia_id3_tag *tag);
// Frees the strings and, when heap-owned, the record; NULL is ignored.
void pmedia_id3_tag_free(pmedia_id3_tag *tag);
void pmedia_id3_tag_set_offset(pmedia_id3_tag *tag, uint64_t offset);
// Opens path, reads the tag at the set offset and the ID3v1 tag, closes the file.
pu_bool pmedia_id3_tag_parse_file(pmedia_id3_tag *tag, const char *path);
// The same over an open descriptor whose size status gives; the position is restored. A file
// under 128 bytes has no ID3v1 tag. False when the ID3v2 tag is malformed (what was read
// stays in tag).
pu_bool pmedia_id3_tag_parse(pmedia_id3_tag *tag, int fd, const pu_file_status *status);

// The first APIC (v2.2 PIC) picture of the ID3v2 tag at offset of the file at path, of type
// image/jpeg, image/png, image/bmp or image/gif, whose header its reader accepts: picture
// gets the type, size, depth, DLNA profile (JPEG) and an owned copy of the bytes.
pu_bool pmedia_id3_extract_picture(pmedia_picture *picture, const char *path, uint64_t offset);

// Text conversion, also used for the RIFF INFO texts of WAV files. Each stores a new
// NUL-terminated UTF-8 string in *utf8 (pu_alloc) or leaves it NULL.
//
// length bytes in charset, converted by a plain converter.
pu_bool pmedia_id3_convert_charset(const void *text, size_t length, const char *charset,
                                   char **utf8);
// UTF-16 of at most length bytes, by its byte-order mark (FE FF big-endian, FF FE or none
// little-endian), up to the first zero unit.
pu_bool pmedia_id3_convert_utf16(const void *text, size_t length, char **utf8);
// UTF-16 big-endian without mark, up to the first zero unit.
pu_bool pmedia_id3_convert_utf16be(const void *text, size_t length, char **utf8);
// Through the character-set detector, up to the first NUL; false when nothing valid results.
pu_bool pmedia_id3_convert_detected(const void *text, size_t length, char **utf8);
// By an ID3v2.4 encoding byte: 0 detected, 1 UTF-16 with mark, 2 UTF-16BE, 3 (and higher)
// UTF-8 when valid, else detected. Always true; *utf8 stays NULL when nothing came out.
pu_bool pmedia_id3_convert_text(const void *text, size_t length, char **utf8, uint32_t encoding);
// Bytes that a NUL-terminated description takes at the start of length bytes, terminator
// included: in UTF-16 encodings (1 and 2) up to the first zero 16-bit unit, else up to the
// first zero byte. length when no terminator lies within it.
size_t pmedia_id3_description_length(const void *text, size_t length, uint32_t encoding);

// Genre resolution of a TCON text ("(17)Rock" gives "Rock", "(RX)" "Remix") into out of
// capacity bytes; false when the text is malformed or the result does not fit.
pu_bool pmedia_id3_parse_genre(char *out, const char *text, size_t capacity);
// The genre name of index 0-147, else NULL.
const char *pmedia_id3_genre_name(uint32_t index);
