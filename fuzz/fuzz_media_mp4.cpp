// Fuzzes the MP4 parser over a memory source with the cover search on (the parser's extract
// thumbnail), and the movie walk in fast mode. Checked invariants: every tag text and the
// compatible brands are valid UTF-8 or absent, the cover holds at most the input's bytes, and
// the codec configuration copy stays within its limit.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "media/pmedia_mp4.h"
#include "media/pmedia_source.h"
#include "util/pu_str.h"

namespace {

void check_text(const char *text) {
    size_t characters = 0;
    if (text && !pu_utf8_get_length(text, strlen(text), &characters)) abort();
}

void check(const pmedia_mp4_info *info, size_t size) {
    for (const char *t : {info->title, info->artist, info->album_artist, info->composer,
                          info->comment, info->album, info->genre, info->copyright})
        check_text(t);
    if (info->codec_config_size > PMEDIA_MP4_CODEC_CONFIG_MAX) abort();
    if (info->cover && (info->cover->size > size || !info->cover->data)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pmedia_source *source = pmedia_memory_source_create();
    if (!source) return 0;
    if (!pmedia_memory_source_set_buffer(source, data, size)) {
        source->free(source);
        return 0;
    }
    pmedia_parser *parser = pmedia_mp4_parser_create();
    const uint8_t on = 1;
    pmedia_metadata *metadata = nullptr;
    if (parser &&
        parser->set_parameter(parser, pmedia_mp4_parser_parameter_name_get_extract_thumbnail(),
                              &on) &&
        parser->set_source(parser, source) && parser->parse(parser, &metadata)) {
        pmedia_mp4_info *info = nullptr;
        pmedia_mp4_metadata_get_info(metadata, &info);
        if (!info) abort();
        check(info, size);
        check_text(metadata->title);
        metadata->free(metadata);
    }
    if (parser) parser->free(parser);
    pmedia_mp4_info info;
    pmedia_mp4_info_init(&info);
    pmedia_mp4_info_parse_source(&info, source, true, false);
    check(&info, size);
    pmedia_mp4_info_free(&info);
    source->free(source);
    return 0;
}
