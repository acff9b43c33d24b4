// The server's media registries: every built-in factory in table order, then the MP4 and the
// JPEG parsers with their thumbnail extraction, and a clean free.
#include <gtest/gtest.h>

#include "server/app/dms_registries.h"

namespace {

TEST(DmsRegistries, BuiltInFactoriesInTableOrder) {
    dms_audio_codecs codecs;
    ASSERT_TRUE(dms_audio_codecs_init(&codecs));
    const pmedia_audio_codec_factory_creator *audio = nullptr;
    EXPECT_EQ(pmedia_builtin_audio_codec_factories(&audio), codecs.count);
    EXPECT_EQ(codecs.count, pu_array_count(&codecs.list->factories));
    for (uint32_t i = 0; i < codecs.count; ++i) {
        EXPECT_EQ(codecs.factories[i], pu_ptr_array_get_pos(&codecs.list->factories, i));
    }
    dms_audio_codecs_free(&codecs);
    EXPECT_EQ(nullptr, codecs.list);

    dms_image_decoders decoders;
    ASSERT_TRUE(dms_image_decoders_init(&decoders));
    const pmedia_image_decoder_factory_creator *image = nullptr;
    EXPECT_EQ(pmedia_builtin_image_decoder_factories(&image), decoders.count);
    EXPECT_TRUE(
        pmedia_image_decoder_factory_list_is_mime_type_supported(decoders.list, "image/jpeg"));
    dms_image_decoders_free(&decoders);

    dms_parser_factories parsers;
    ASSERT_TRUE(dms_parser_factories_init(&parsers));
    const pmedia_parser_factory_creator *table = nullptr;
    // The built-in parsers, the DRM library's and the MP4 and JPEG parsers with thumbnails.
    EXPECT_EQ(pmedia_builtin_parser_factories(&table) + 3, pu_array_count(&parsers.factories));
    for (const char *type : {"image/jpeg", "video/mp4", "audio/mp4", "video/3gpp",
                             "application/x-dtcp1",
                             "application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\""}) {
        EXPECT_TRUE(pmedia_parser_factory_list_is_mime_type_supported(parsers.list, type)) << type;
    }
    dms_parser_factories_free(&parsers);
}

}  // namespace
