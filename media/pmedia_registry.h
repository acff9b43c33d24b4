// The media registries besides the parser list: extractors (MIME type -> a function that pulls
// an embedded picture out of a file), audio-codec factories and image-decoder factories (MIME
// type, extension, DLNA profile or a DIDL-Lite res element -> a decoder), the two audio-codec
// placeholders, and the built-in tables in the fixed order in which the server fills all four
// registries.
//
// Decisions a reader would not guess:
// - Every lookup takes the first entry in list order that answers yes; a create that fails at
//   that entry gives NULL without trying later entries.
// - A res element is matched by its DLNA.ORG_PN first and, when no factory claims the profile
//   (or there is none), by the MIME type of its protocolInfo.
// - The lists own neither their entries nor, for the extractor list, its holder; they are
//   filled before the threads that read them start and are read without locks.
#pragma once

#include "av/pav_didl_object.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_parser.h"
#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

// Decoders made by the factories; defined with the audio transcoder and the image decoding.
typedef struct pmedia_audio_decoder pmedia_audio_decoder;
typedef struct pmedia_image_decoder pmedia_image_decoder;

// ---- extractors

// What a query function answers; cast to the function type the name stands for.
typedef void (*pmedia_extractor_function)(void);
// One per format: the function for an interface name, or NULL.
typedef pmedia_extractor_function (*pmedia_extractor_query)(const char *name);
// The functions behind the two names.
typedef pu_bool (*pmedia_extractor_is_mime_type_supported)(const char *mime);
// Fills picture with a copy of the picture embedded in the file at path.
typedef pu_bool (*pmedia_extractor_extract)(pmedia_picture *picture, const char *path);

// "is_mime_type_supported" and "extract".
const char *pmedia_extractor_interface_name_get_is_mime_type_supported(void);
const char *pmedia_extractor_interface_name_get_extract(void);

typedef struct pmedia_extractor_list {
    pu_array queries;  // pmedia_extractor_query entries
} pmedia_extractor_list;

// Initialised in place inside its holder.
void pmedia_extractor_list_init(pmedia_extractor_list *list);
void pmedia_extractor_list_clear(pmedia_extractor_list *list);
pu_bool pmedia_extractor_list_add(pmedia_extractor_list *list, pmedia_extractor_query query);
pu_bool pmedia_extractor_list_is_mime_type_supported(const pmedia_extractor_list *list,
                                                     const char *mime);
// Runs extract of the first entry that supports mime; false when none does or it has none.
pu_bool pmedia_extractor_list_extract(const pmedia_extractor_list *list, pmedia_picture *picture,
                                      const char *mime, const char *path);

// ---- audio-codec factories

typedef struct pmedia_audio_codec_factory pmedia_audio_codec_factory;

struct pmedia_audio_codec_factory {
    void (*free)(pmedia_audio_codec_factory *factory);
    pu_bool (*is_extension_supported)(pmedia_audio_codec_factory *factory, const char *extension);
    pu_bool (*is_mime_type_supported)(pmedia_audio_codec_factory *factory, const char *mime);
    // profile: a DLNA.ORG_PN value.
    pu_bool (*is_profile_supported)(pmedia_audio_codec_factory *factory, const char *profile);
    // mode: the audio transcoder's mode.
    pu_bool (*is_mime_type_supported_in_mode)(pmedia_audio_codec_factory *factory, const char *mime,
                                              int32_t mode);
    pmedia_audio_decoder *(*create_decoder)(pmedia_audio_codec_factory *factory);
};

// Call wrappers; false for a NULL factory.
pu_bool pmedia_audio_codec_factory_is_mime_type_supported(pmedia_audio_codec_factory *factory,
                                                          const char *mime);
pu_bool pmedia_audio_codec_factory_is_extension_supported(pmedia_audio_codec_factory *factory,
                                                          const char *extension);
pu_bool pmedia_audio_codec_factory_is_profile_supported(pmedia_audio_codec_factory *factory,
                                                        const char *profile);
pu_bool pmedia_audio_codec_factory_is_mime_type_supported_in_mode(
    pmedia_audio_codec_factory *factory, const char *mime, int32_t mode);

// The two placeholders at the head of the built-in table: they answer false to every
// question and create nothing.
pmedia_audio_codec_factory *pmedia_wav_audio_codec_placeholder_create(void);
pmedia_audio_codec_factory *pmedia_mp3_audio_codec_placeholder_create(void);

typedef struct pmedia_audio_codec_factory_list {
    pu_ptr_array factories;  // pmedia_audio_codec_factory *, not owned
} pmedia_audio_codec_factory_list;

pmedia_audio_codec_factory_list *pmedia_audio_codec_factory_list_create(void);
void pmedia_audio_codec_factory_list_free(pmedia_audio_codec_factory_list *list);
pu_bool pmedia_audio_codec_factory_list_add(pmedia_audio_codec_factory_list *list,
                                            pmedia_audio_codec_factory *factory);
pu_bool pmedia_audio_codec_factory_list_is_mime_type_supported(
    const pmedia_audio_codec_factory_list *list, const char *mime);
pu_bool pmedia_audio_codec_factory_list_is_extension_supported(
    const pmedia_audio_codec_factory_list *list, const char *extension);
pu_bool pmedia_audio_codec_factory_list_is_mime_type_supported_in_mode(
    const pmedia_audio_codec_factory_list *list, const char *mime, int32_t mode);
// element_name: an interned DIDL-Lite element name; attributes may be NULL.
pu_bool pmedia_audio_codec_factory_list_is_res_supported(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
pmedia_audio_codec_factory *pmedia_audio_codec_factory_list_find_by_res(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder(
    const pmedia_audio_codec_factory_list *list, const char *mime);
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_by_extension(
    const pmedia_audio_codec_factory_list *list, const char *extension);
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_by_res(
    const pmedia_audio_codec_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
pmedia_audio_decoder *pmedia_audio_codec_factory_list_create_decoder_in_mode(
    const pmedia_audio_codec_factory_list *list, const char *mime, int32_t mode);

// ---- image-decoder factories

typedef struct pmedia_image_decoder_factory pmedia_image_decoder_factory;

struct pmedia_image_decoder_factory {
    void (*free)(pmedia_image_decoder_factory *factory);
    pu_bool (*is_extension_supported)(pmedia_image_decoder_factory *factory, const char *extension);
    pu_bool (*is_mime_type_supported)(pmedia_image_decoder_factory *factory, const char *mime);
    pu_bool (*is_profile_supported)(pmedia_image_decoder_factory *factory, const char *profile);
    pmedia_image_decoder *(*create_decoder)(pmedia_image_decoder_factory *factory);
};

pu_bool pmedia_image_decoder_factory_is_mime_type_supported(pmedia_image_decoder_factory *factory,
                                                            const char *mime);
pu_bool pmedia_image_decoder_factory_is_extension_supported(pmedia_image_decoder_factory *factory,
                                                            const char *extension);
pu_bool pmedia_image_decoder_factory_is_profile_supported(pmedia_image_decoder_factory *factory,
                                                          const char *profile);

typedef struct pmedia_image_decoder_factory_list {
    pu_ptr_array factories;  // pmedia_image_decoder_factory *, not owned
} pmedia_image_decoder_factory_list;

pmedia_image_decoder_factory_list *pmedia_image_decoder_factory_list_create(void);
void pmedia_image_decoder_factory_list_free(pmedia_image_decoder_factory_list *list);
pu_bool pmedia_image_decoder_factory_list_add(pmedia_image_decoder_factory_list *list,
                                              pmedia_image_decoder_factory *factory);
pu_bool pmedia_image_decoder_factory_list_is_mime_type_supported(
    const pmedia_image_decoder_factory_list *list, const char *mime);
pu_bool pmedia_image_decoder_factory_list_is_extension_supported(
    const pmedia_image_decoder_factory_list *list, const char *extension);
pu_bool pmedia_image_decoder_factory_list_is_res_supported(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
pmedia_image_decoder_factory *pmedia_image_decoder_factory_list_find_by_res(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder(
    const pmedia_image_decoder_factory_list *list, const char *mime);
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder_by_extension(
    const pmedia_image_decoder_factory_list *list, const char *extension);
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_decoder_by_res(
    const pmedia_image_decoder_factory_list *list, const char *element_name,
    const pav_didl_object_attribute_array *attributes);
// A decoder for the picture format that the request parameter "thumbnail" names ("jpg",
// "png", "bmp" or "gif"); NULL when it is missing or names another extension.
pmedia_image_decoder *pmedia_image_decoder_factory_list_create_for_thumbnail(
    const pmedia_image_decoder_factory_list *list, const pu_param *parameters);

// ---- built-in tables

typedef pmedia_parser_factory *(*pmedia_parser_factory_creator)(void);
typedef pmedia_audio_codec_factory *(*pmedia_audio_codec_factory_creator)(void);
typedef pmedia_image_decoder_factory *(*pmedia_image_decoder_factory_creator)(void);

// Each stores the table in *table and returns its entry count. The fixed orders, as formats
// join the library: parsers AVI, BMP, GIF, LPCM, MP3, AIFF, Matroska, FLV, MPEG, Ogg, PNG,
// TIFF, WAV, WM, FLAC, AAC, AC-3, protected content (the server then adds MP4 and JPEG with
// their thumbnail extraction on); extractors JPEG, MP3, AIFF, WAV, MP4, WM, FLAC, Ogg; audio
// codecs the WAV and MP3 placeholders, WAV, MP3, AIFF, MP4, WM, Ogg, FLAC; image decoders BMP,
// GIF, JPEG, PNG, TIFF.
uint32_t pmedia_builtin_parser_factories(const pmedia_parser_factory_creator **table);
uint32_t pmedia_builtin_extractors(const pmedia_extractor_query **table);
uint32_t pmedia_builtin_audio_codec_factories(const pmedia_audio_codec_factory_creator **table);
uint32_t pmedia_builtin_image_decoder_factories(const pmedia_image_decoder_factory_creator **table);
