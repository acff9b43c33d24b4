// Header parsers of the audio elementary streams.
#include "media/mpeg/pmedia_mpeg_es_private.h"

const pmedia_mpeg_es_parser parse_es_audio_table[] = {
    {0, nullptr, nullptr},
};
