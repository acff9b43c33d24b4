// The MP4 family behind the media library's interfaces: MP4 metadata holding a pmedia_mp4_info,
// the parser factory and parser for MP4, M4A, M4B, M4V, MOV, 3GP and F4V files, the extractor of
// the cover picture and the MP4 entry of the audio-codec registry, which answers questions
// only (the system has no MP4 audio decoder).
//
// Decisions a reader would not guess:
// - The parser reads any kind of source; a plain file source is read through the buffered file
//   source. Its parameters are flag bytes: fast (off), enable_audio (on) and extract_thumbnail
//   (off, the cover search); the factory hands its enable_audio and extract_thumbnail to each
//   parser it creates.
// - A file is audio when it has no video track, or when its only video is a jpeg entry (cover
//   art) and its suffix is m4a or m4b. Audio files are refused while enable_audio is off.
// - The MIME type follows the brand class: 3GPP brands give video/3gpp or audio/3gpp, an F4V
//   major brand video/x-f4v for video; anything else video/mp4 or audio/mp4.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_mp4_info.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "util/pu_types.h"

// Brand classes of pmedia_mp4_info_get_brand_class.
enum {
    PMEDIA_MP4_BRAND_MP4 = 1,
    PMEDIA_MP4_BRAND_3GPP = 2,
    PMEDIA_MP4_BRAND_F4V = 3,
};

// "1dd11dfd-d1f0-4d28-82de-7ecd89587d2f"
const char *pmedia_mp4_metadata_get_type_id(void);
// MP4 metadata without information; NULL when memory runs out.
pmedia_metadata *pmedia_mp4_metadata_create(void);
void pmedia_mp4_metadata_free(pmedia_metadata *metadata);
// The info stays owned by the metadata; true.
pu_bool pmedia_mp4_metadata_get_info(pmedia_metadata *metadata, pmedia_mp4_info **info);
// Frees the held info and takes info.
void pmedia_mp4_metadata_set_info(pmedia_metadata *metadata, pmedia_mp4_info *info);

// Major type audio or video with subtype mp4 or 3gpp, and video/x-f4v.
pu_bool pmedia_mp4_is_mime_type_supported(const char *mime);
// "mp4", "m4a", "m4b", "m4v", "mov", "3gp" and "f4v" in any case.
pu_bool pmedia_mp4_is_extension_supported(const char *extension);
uint32_t pmedia_mp4_info_get_brand_class(const pmedia_mp4_info *info);

pmedia_parser_factory *pmedia_mp4_parser_factory_create(void);
void pmedia_mp4_parser_factory_set_extract_thumbnail(pmedia_parser_factory *factory, pu_bool on);
void pmedia_mp4_parser_factory_set_enable_audio(pmedia_parser_factory *factory, pu_bool on);
pmedia_parser *pmedia_mp4_parser_create(void);
// The parameter names: "pmedia_mp4_parser_parameter_name_get_fast" and so on.
const char *pmedia_mp4_parser_parameter_name_get_fast(void);
const char *pmedia_mp4_parser_parameter_name_get_enable_audio(void);
const char *pmedia_mp4_parser_parameter_name_get_extract_thumbnail(void);

// "is_mime_type_supported" (pmedia_mp4_is_mime_type_supported) and "extract"
// (pmedia_mp4_extract_cover_from_file).
pmedia_extractor_query pmedia_mp4_extractor_get_query_interface(void);

// Extension "m4a" (exact case), MIME type audio/mp4, no profiles, MP4 MIME types in mode 1; no
// decoder.
pmedia_audio_codec_factory *pmedia_mp4_audio_codec_factory_create(void);
