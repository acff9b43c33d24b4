// Tags and the cover picture of MP4-family files: the user-data box (udta) with its text items
// and its iTunes-style item list (meta/ilst: text items, gnre, trkn), and the cover search over
// a whole file (covr directly in udta or in meta/ilst, as JPEG or PNG).
//
// Decisions a reader would not guess:
// - Texts become valid UTF-8: a text that already is one is kept; otherwise the character-set
//   detector names its encoding and the converter turns it into UTF-8; what cannot be made
//   valid is dropped. Texts are cut at their first NUL and at PMEDIA_MP4_TAG_TEXT_MAX bytes.
// - A cover's bytes are tried as the type it is flagged with first and then as the other one; a
//   covr directly in udta tries JPEG first. The first covr met decides. Its bytes are bounded
//   by its box and PMEDIA_MP4_COVER_MAX.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_mp4_box.h"
#include "media/pmedia_mp4_info.h"
#include "util/pu_types.h"

// The most bytes of one tag text.
#define PMEDIA_MP4_TAG_TEXT_MAX 65536u
// The largest cover picture.
#define PMEDIA_MP4_COVER_MAX (16u * 1024u * 1024u)
// Names of the gnre values 1 to 192.
#define PMEDIA_MP4_GENRE_COUNT 192u

// The genre name of gnre value v (1 to 192); NULL outside.
const char *pmedia_mp4_genre_name(uint32_t value);

// The tag reader of a udta box whose header was read; false when a box does not fit or an ilst
// item lacks its data box. Leaves the reader at the box's end.
pu_bool pmedia_mp4_info_box_udta(pmedia_mp4_box_reader *reader, pmedia_mp4_info *info,
                                 const pmedia_mp4_box *box);

// The cover search over the top-level boxes from the reader's position; true when the first
// covr gave a JPEG or PNG picture (its bytes then belong to picture).
pu_bool pmedia_mp4_find_cover(pmedia_picture *picture, pmedia_mp4_box_reader *reader);
pu_bool pmedia_mp4_extract_cover_from_file(pmedia_picture *picture, const char *path);
