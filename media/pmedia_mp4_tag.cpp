// MP4 tags (udta text items and the meta/ilst item list) and the cover search.
#include "media/pmedia_mp4_tag.h"

#include <stddef.h>
#include <string.h>

#include "media/container/pmedia_container_private.h"
#include "media/pmedia_id3.h"
#include "media/pmedia_jpeg_info.h"
#include "media/pmedia_mp4_private.h"
#include "media/pmedia_png.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

using namespace pmedia_mp4;

namespace {

// Two separate walks over nested boxes share one reader. Starting from a udta box, the tag walk
// reads direct text items and the meta/ilst list, turns each value into UTF-8 and stores it in a
// pmedia_mp4_info. The cover walk goes through the top-level boxes to a udta directly inside moov,
// and hands the bytes of the first covr it meets to a pmedia_picture. The reader's position is the
// state that ties the helpers together: a helper that succeeds in a tag loop must leave it at the
// end of its box, because the next sibling header is read from there.
const char kTag[] = "pmedia_mp4_tag";

// gnre values past the ID3v1 list: Winamp's later extensions.
const char *const kLaterGenres[] = {"Abstract",      "Art Rock",
                                    "Baroque",       "Bhangra",
                                    "Big Beat",      "Breakbeat",
                                    "Chillout",      "Downtempo",
                                    "Dub",           "EBM",
                                    "Eclectic",      "Electro",
                                    "Electroclash",  "Emo",
                                    "Experimental",  "Garage",
                                    "Global",        "IDM",
                                    "Illbient",      "Industro-Goth",
                                    "Jam Band",      "Krautrock",
                                    "Leftfield",     "Lounge",
                                    "Math Rock",     "New Romantic",
                                    "Nu-Breakz",     "Post-Punk",
                                    "Post-Rock",     "Psytrance",
                                    "Shoegaze",      "Space Rock",
                                    "Trop Rock",     "World Music",
                                    "Neoclassical",  "Audiobook",
                                    "Audio Theatre", "Neue Deutsche Welle",
                                    "Podcast",       "Indie Rock",
                                    "G-Funk",        "Dubstep",
                                    "Garage Rock",   "Psybient"};
// pmedia_mp4_genre_name checks a value against PMEDIA_MP4_GENRE_COUNT alone before it indexes
// kLaterGenres, so a table that is too short would be read past its end.
static_assert(PMEDIA_ID3_GENRE_COUNT + sizeof kLaterGenres / sizeof *kLaterGenres ==
              PMEDIA_MP4_GENRE_COUNT);

// The text items and the field each fills; in_udta: also read directly in udta.
struct text_item {
    // Four type bytes and the literal's terminator; is() compares the four bytes only.
    const char type[5];
    // Must be the offset of a char * member, since field_of casts the address to char ** and
    // set_text frees what it points at.
    size_t field;  // offset of the char * in pmedia_mp4_info
    bool in_udta;
};

// Some literals are split after \xA9 because a hex escape takes in every hex digit that follows:
// in "\xA9" "ART" the A would otherwise become part of the escape. The n of "\xA9nam" is no hex
// digit, so that one can stay whole.
const text_item kTextItems[] = {
    {"\xA9nam", offsetof(pmedia_mp4_info, title), true},
    {"\xA9"
     "ART",
     offsetof(pmedia_mp4_info, artist), true},
    {"aART", offsetof(pmedia_mp4_info, album_artist), false},
    {"\xA9wrt", offsetof(pmedia_mp4_info, composer), true},
    {"\xA9"
     "cmt",
     offsetof(pmedia_mp4_info, comment), true},
    {"\xA9"
     "alb",
     offsetof(pmedia_mp4_info, album), true},
    {"\xA9gen", offsetof(pmedia_mp4_info, genre), true},
    {"\xA9"
     "cpy",
     offsetof(pmedia_mp4_info, copyright), true},
    {"\xA9"
     "day",
     offsetof(pmedia_mp4_info, date), true},
};

const text_item *text_item_of(const pmedia_mp4_box *box) {
    for (const text_item &t : kTextItems)
        if (is(box, t.type)) return &t;
    return nullptr;
}

char **field_of(pmedia_mp4_info *info, const text_item *item) {
    return reinterpret_cast<char **>(reinterpret_cast<uint8_t *>(info) + item->field);
}

// The text as valid UTF-8 replacing *field; a text that cannot be made valid is dropped.
void set_text(char **field, const uint8_t *bytes, uint32_t length) {
    const void *nul = memchr(bytes, 0, length);
    // The text ends at its first zero byte, so padding or a stored terminator does not count as
    // characters.
    if (nul) length = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - bytes);
    char *text = nullptr;
    size_t characters = 0;
    if (pu_utf8_get_length(bytes, length, &characters)) {
        text = static_cast<char *>(pu_alloc(size_t{length} + 1));
        if (text) {
            memcpy(text, bytes, length);
            text[length] = '\0';
        }
    } else {
        text = pmedia_container_text_to_utf8(bytes, length);
    }
    // The old value has not been touched yet, so a text that is dropped leaves an earlier value of
    // the same field in place.
    if (!text) {
        pu_log_w(kTag, "a tag text is dropped");
        return;
    }
    // When an item occurs twice, or both in udta and in ilst, the one read last wins.
    pu_alloc_free(*field);
    *field = text;
}

// length bytes at the reader, of which at most PMEDIA_MP4_TAG_TEXT_MAX are kept, into a new
// buffer; *kept gets how many.
uint8_t *read_value(pmedia_mp4_box_reader *r, uint64_t length, uint32_t *kept) {
    *kept =
        length < PMEDIA_MP4_TAG_TEXT_MAX ? static_cast<uint32_t>(length) : PMEDIA_MP4_TAG_TEXT_MAX;
    // At least one byte is requested, so a null result means that memory ran out and not that the
    // value was empty.
    auto *bytes = static_cast<uint8_t *>(pu_alloc(*kept ? *kept : 1));
    if (!bytes) return nullptr;
    // The part beyond the kept bytes is skipped, so the reader ends length bytes further on
    // whether or not the value was cut.
    if (!r->read(r, bytes, *kept) || !r->skip(r, length - *kept)) {
        pu_alloc_free(bytes);
        return nullptr;
    }
    return bytes;
}

// A text item directly in udta: a 16-bit length, 2 bytes of language, the text.
bool read_udta_text(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const text_item *item,
                    const pmedia_mp4_box *box) {
    uint16_t length = 0;
    if (room(r, box) < 4 || !u16(r, &length) || !r->skip(r, 2)) return false;
    if (length != 0) {
        const uint64_t left = room(r, box);
        // The stored length is held to what the box still has. In a box with 12 content bytes, 8
        // remain after the length and language, so a stored length of 50 reads 8.
        const uint64_t n = length < left ? length : left;
        uint32_t kept = 0;
        uint8_t *bytes = read_value(r, n, &kept);
        if (!bytes) return false;
        set_text(field_of(info, item), bytes, kept);
        pu_alloc_free(bytes);
    }
    // Only the first text is used; whatever follows it in the box is passed over.
    return pmedia_mp4_box_skip(r, box);
}

// The value of an ilst item: its first child must be a data box of at least 8 content bytes.
bool read_item(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *item) {
    pmedia_mp4_box data;
    // The subtraction of sizes is done only after the header was read and the type matched. The 8
    // bytes skipped are the value's type and locale; the type is not looked at, so the item's own
    // name decides how the value is read.
    if (!pmedia_mp4_box_read_header(r, &data, nullptr, room(r, item)) || !is(&data, "data") ||
        data.size - data.header_length < 8 || !r->skip(r, 8)) {
        pu_log_w(kTag, "an ilst item without a proper data box");
        return false;
    }
    uint32_t length = 0;
    uint8_t *value = read_value(r, room(r, &data), &length);
    if (!value) return false;
    const text_item *text = text_item_of(item);
    if (is(item, "gnre")) {
        // One or two bytes are a big-endian genre number: 00 12 gives 18, which is looked up at
        // index 17. A number without a name leaves genre as it was, and a longer value is taken as
        // text.
        if (length == 1 || length == 2) {
            const uint32_t v = length == 1 ? value[0] : uint32_t{value[0]} << 8 | value[1];
            const char *name = pmedia_mp4_genre_name(v);
            if (name)
                set_text(&info->genre, reinterpret_cast<const uint8_t *>(name),
                         static_cast<uint32_t>(strlen(name)));
        } else if (length > 2) {
            set_text(&info->genre, value, length);
        }
    } else if (is(item, "trkn")) {
        // The first four bytes are read as one number, so 00 00 00 05 00 0C 00 00 gives track 5
        // and the total of 12 is ignored. A value of another length leaves track_number unchanged.
        if (length == 8) pu_uint32_unpack_big(value, &info->track_number);
    } else if (text) {
        set_text(field_of(info, text), value, length);
    }
    pu_alloc_free(value);
    // The second skip goes to the end of the item, past any further data boxes.
    return pmedia_mp4_box_skip(r, &data) && pmedia_mp4_box_skip(r, item);
}

bool read_ilst(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *ilst) {
    pmedia_mp4_box item;
    // A header that cannot be read ends the list without failing it, and the skip below then moves
    // on to the end of ilst. An item that was recognised but cannot be read does fail, and that
    // failure passes up through read_meta to the udta walk.
    while (pmedia_mp4_box_read_header(r, &item, nullptr, room(r, ilst))) {
        const bool known = text_item_of(&item) || is(&item, "gnre") || is(&item, "trkn");
        if (!(known ? read_item(r, info, &item) : pmedia_mp4_box_skip(r, &item))) return false;
    }
    return pmedia_mp4_box_skip(r, ilst);
}

bool read_meta(pmedia_mp4_box_reader *r, pmedia_mp4_info *info, const pmedia_mp4_box *meta) {
    // The 4 bytes of version and flags come before the child boxes; without this skip they would
    // be taken for the start of a header.
    if (room(r, meta) < 4 || !r->skip(r, 4)) return false;
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, nullptr, room(r, meta))) {
        if (!(is(&box, "ilst") ? read_ilst(r, info, &box) : pmedia_mp4_box_skip(r, &box)))
            return false;
    }
    return pmedia_mp4_box_skip(r, meta);
}

// ---- cover

// Fills picture from bytes taken as JPEG (jpeg) or PNG; bytes become the picture's on success.
bool picture_as(pmedia_picture *picture, uint8_t *bytes, uint32_t size, bool jpeg) {
    // Everything is gathered in a local record, so a failed attempt leaves the caller's picture
    // untouched and the same bytes can be tried as the other type.
    pmedia_picture result;
    pmedia_picture_init(&result);
    if (jpeg) {
        pmedia_source *source = pmedia_memory_source_create();
        if (!source) return false;
        pmedia_jpeg_info info;
        pmedia_jpeg_info_init(&info);
        const bool ok = pmedia_memory_source_set_buffer(source, bytes, size) &&
                        pmedia_jpeg_info_parse(&info, source, false) &&
                        pmedia_jpeg_info_to_picture(&info, nullptr, 0, &result);
        pmedia_jpeg_info_free(&info);
        source->free(source);
        if (!ok) return false;
    } else {
        pmedia_png_info info;
        pmedia_png_info_init(&info);
        const bool ok = pmedia_png_info_parse_memory(&info, bytes, size);
        result.image_type = PMEDIA_IMAGE_TYPE_PNG;
        result.width = info.width;
        result.height = info.height;
        result.depth = info.depth;
        pmedia_png_info_free(&info);
        if (!ok) return false;
    }
    pu_alloc_free(picture->data);
    // The flag describes how the caller's record was allocated, which the local result cannot
    // know, so it is carried across the assignment.
    const uint8_t heap_owned = picture->heap_owned;
    *picture = result;
    picture->heap_owned = heap_owned;
    // The bytes must come from pu_alloc, because the next successful call releases picture->data
    // with pu_alloc_free.
    picture->data = bytes;
    picture->size = size;
    return true;
}

// none lets the search go on to the next box, while failed ends it: a cover that is present but
// unusable is not replaced by a later one.
enum class cover { none, found, failed };

// size bytes of picture at the reader, tried as the flagged type first.
cover read_picture(pmedia_mp4_box_reader *r, pmedia_picture *picture, uint64_t size,
                   bool jpeg_first) {
    // Checked before the size is used for the allocation and narrowed to 32 bits.
    if (size > PMEDIA_MP4_COVER_MAX) {
        pu_log_wv(kTag, "a cover of %llu bytes is over the limit",
                  static_cast<unsigned long long>(size));
        return cover::failed;
    }
    auto *bytes = static_cast<uint8_t *>(pu_alloc(size ? size : 1));
    if (!bytes) return cover::failed;
    const auto n = static_cast<uint32_t>(size);
    // The second type is tried only when the first failed, so the buffer still belongs to this
    // function then. A PNG flagged as JPEG is therefore still found. After a success the picture
    // owns the bytes and they must not be freed here.
    if (r->read(r, bytes, n) &&
        (picture_as(picture, bytes, n, jpeg_first) || picture_as(picture, bytes, n, !jpeg_first)))
        return cover::found;
    pu_alloc_free(bytes);
    return cover::failed;
}

// covr in ilst: the data box with its type (13 JPEG, 14 PNG) and locale, then the bytes.
cover read_ilst_cover(pmedia_mp4_box_reader *r, pmedia_picture *picture,
                      const pmedia_mp4_box *covr) {
    pmedia_mp4_box data;
    uint8_t head[8];
    if (!pmedia_mp4_box_read_header(r, &data, nullptr, room(r, covr)) || !is(&data, "data") ||
        room(r, &data) < 8 || !r->read(r, head, 8))
        return cover::failed;
    // The type is a big-endian field, so its lowest byte is head[3]; other values are refused
    // without trying to parse the bytes.
    if (head[3] != 13 && head[3] != 14) return cover::failed;
    return read_picture(r, picture, room(r, &data), head[3] == 13);
}

// Walks box's children for the first child of type; false when there is none.
bool find_child(pmedia_mp4_box_reader *r, const pmedia_mp4_box *parent, const char type[5],
                pmedia_mp4_box *child) {
    while (pmedia_mp4_box_read_header(r, child, nullptr, room(r, parent))) {
        // The reader is left just behind the child's header, ready for its content or for a search
        // among its own children.
        if (is(child, type)) return true;
        if (!pmedia_mp4_box_skip(r, child)) return false;
    }
    return false;
}

cover udta_cover(pmedia_mp4_box_reader *r, pmedia_picture *picture, const pmedia_mp4_box *udta) {
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, nullptr, room(r, udta))) {
        if (is(&box, "covr")) {
            uint16_t length = 0;
            // Unlike a udta text, whose length is cut to fit, the cover's length must match the
            // rest of the box exactly: with 1004 content bytes it has to be 1000.
            if (room(r, &box) < 4 || !u16(r, &length) || !r->skip(r, 2) || room(r, &box) != length)
                return cover::failed;
            return read_picture(r, picture, length, true);
        }
        if (is(&box, "meta")) {
            pmedia_mp4_box ilst, covr;
            if (room(r, &box) >= 4 && r->skip(r, 4) && find_child(r, &box, "ilst", &ilst) &&
                find_child(r, &ilst, "covr", &covr))
                return read_ilst_cover(r, picture, &covr);
        }
        // Also reached when meta holds no ilst or no covr. The searches may have stopped inside a
        // nested box, so the reader is moved to the end of this one before the next sibling is
        // read.
        if (!pmedia_mp4_box_skip(r, &box)) return cover::failed;
    }
    return cover::none;
}

}  // namespace

const char *pmedia_mp4_genre_name(uint32_t value) {
    // Values count from 1. Refusing 0 here keeps the subtraction below from wrapping to a huge
    // index.
    if (value < 1 || value > PMEDIA_MP4_GENRE_COUNT) return nullptr;
    const uint32_t index = value - 1;
    // The first value past the ID3 list, PMEDIA_ID3_GENRE_COUNT + 1, gives index 0 of
    // kLaterGenres, "Abstract".
    return index < PMEDIA_ID3_GENRE_COUNT ? pmedia_id3_genre_name(index)
                                          : kLaterGenres[index - PMEDIA_ID3_GENRE_COUNT];
}

pu_bool pmedia_mp4_info_box_udta(pmedia_mp4_box_reader *r, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *udta) {
    pmedia_mp4_box box;
    while (pmedia_mp4_box_read_header(r, &box, nullptr, room(r, udta))) {
        const text_item *text = text_item_of(&box);
        bool ok = true;
        // An item known only from ilst, such as aART, is skipped when it stands directly in udta,
        // as is a box of unknown type.
        if (text && text->in_udta)
            ok = read_udta_text(r, info, text, &box);
        else if (is(&box, "meta"))
            ok = read_meta(r, info, &box);
        else
            ok = pmedia_mp4_box_skip(r, &box);
        // Fields filled before the failure keep their values.
        if (!ok) {
            pu_log_w(kTag, "the user data box cannot be read");
            return false;
        }
    }
    return pmedia_mp4_box_skip(r, udta);
}

// The search starts at the reader's current position, which must be the start of a top-level box.
// On false the picture is unchanged.
pu_bool pmedia_mp4_find_cover(pmedia_picture *picture, pmedia_mp4_box_reader *r) {
    uint64_t size = 0;
    if (!r->get_size(r, &size)) return false;
    pmedia_mp4_box box;
    for (;;) {
        uint64_t position = 0;
        // Testing position against size first keeps the unsigned difference from wrapping. This is
        // also the normal way out of the loop when no cover exists: no further header can be read
        // at the end of the file.
        if (!r->get_position(r, &position) || position > size ||
            !pmedia_mp4_box_read_header(r, &box, nullptr, size - position))
            return false;
        if (is(&box, "moov")) {
            pmedia_mp4_box child;
            while (pmedia_mp4_box_read_header(r, &child, nullptr, room(r, &box))) {
                if (is(&child, "udta")) {
                    const cover c = udta_cover(r, picture, &child);
                    // A udta without a cover lets the walk continue with the other children of
                    // moov; anything else settles the result.
                    if (c != cover::none) return c == cover::found;
                }
                if (!pmedia_mp4_box_skip(r, &child)) return false;
            }
        }
        // Large boxes such as mdat are passed over here without reading their content.
        if (!pmedia_mp4_box_seek_end(r, &box)) return false;
    }
}

pu_bool pmedia_mp4_extract_cover_from_file(pmedia_picture *picture, const char *path) {
    // A null path takes the same way out as a file that cannot be opened.
    pmedia_mp4_box_reader *r = path ? pmedia_mp4_box_reader_create_from_file(path) : nullptr;
    if (!r) return false;
    const pu_bool ok = pmedia_mp4_find_cover(picture, r);
    r->free(r);
    return ok;
}
