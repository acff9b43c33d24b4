// The parse step that the tagged audio files (FLAC, Ogg Vorbis, AIFF, WAV) share: a new
// music-track metadata of the format's MIME type on the source, holding the format's own
// information as the format's parse of the source fills it.
//
// Decisions a reader would not guess:
// - The information is handed to the metadata before it is parsed, so the metadata frees it on
//   every failure; out is written only on success.
// - A format whose title member is set gives the metadata that title when the file has one.
#pragma once

#include "av/pav_didl_name.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "util/pu_types.h"

template <typename Info>
struct pmedia_audio_parse_format {
    pmedia_metadata *(*metadata_create)(void);
    const char *mime_type;
    Info *(*info_create)(void);
    pu_bool (*set_info)(pmedia_metadata *metadata, Info *info);
    pu_bool (*info_parse)(Info *info, pmedia_source *source);
    char *Info::*title;  // NULL: the metadata keeps no title
};

template <typename Info>
pu_bool pmedia_audio_parse(pmedia_source *source, const pmedia_audio_parse_format<Info> &format,
                           pmedia_metadata **out) {
    pmedia_metadata *md = format.metadata_create();
    if (!md) return false;
    Info *info = nullptr;
    bool ok = md->set_source(md, source) &&
              md->set_class(md, pav_didl_class_name_object_item_audio_item_music_track()) &&
              md->set_mime_type(md, format.mime_type) && (info = format.info_create()) != nullptr;
    if (info) format.set_info(md, info);
    ok = ok && format.info_parse(info, source);
    if (ok && format.title && info->*format.title) ok = md->set_title(md, info->*format.title);
    if (!ok) {
        md->free(md);
        return false;
    }
    *out = md;
    return true;
}
