// Internals of the media registries that the format modules share: an audio-codec factory
// made from a format's checks, so that each format supplies its answers and not a copy of the
// factory's plumbing.
#pragma once

#include <string.h>

#include "media/pmedia_registry.h"

// The factory answers is_extension_supported and is_mime_type_supported with the format's
// checks, is_profile_supported with is_profile (always false when NULL), is_mime_type_supported
// in mode 1 only with the MIME check, and create_decoder with create (NULL when NULL). NULL
// when memory runs out.
pmedia_audio_codec_factory *pmedia_audio_codec_factory_make(
    pu_bool (*is_extension)(const char *extension), pu_bool (*is_mime)(const char *mime),
    pu_bool (*is_profile)(const char *profile), pmedia_audio_decoder *(*create)(void));

// The query function of an extractor made of a format's two functions:
// pmedia_extractor_query q = pmedia_extractor_query_of<is_mime, extract>;
template <pmedia_extractor_is_mime_type_supported IsMime, pmedia_extractor_extract Extract>
pmedia_extractor_function pmedia_extractor_query_of(const char *name) {
    if (!name) return nullptr;
    if (strcmp(name, pmedia_extractor_interface_name_get_is_mime_type_supported()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(IsMime);
    if (strcmp(name, pmedia_extractor_interface_name_get_extract()) == 0)
        return reinterpret_cast<pmedia_extractor_function>(Extract);
    return nullptr;
}
