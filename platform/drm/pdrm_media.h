// The DRM stand-in's media calls: the checker of protected MPEG streams that a sink is given,
// and the media parser factory for protected recordings. The factory sits before MP4 and JPEG
// in the parser lookup order, so it must decline every ordinary MIME type: it answers only
// for "application/x-dtcp1" (with or without parameters) and for no extension.
//
// The parser reads a container file (platform/drm/pdrm_cipher_file.h) and gives metadata of
// the type id of pdrm_media_metadata_get_type_id, whose information is a
// pdrm_media_recording_info; the title comes from the file name. Unless
// media_dtcp_parser_enable_no_check_open is set, only usable containers parse.
#pragma once

#include <stdint.h>

#include "media/pmedia_parser.h"
#include "platform/drm/pdrm_cipher_file.h"

// The checker record belongs to its caller, who clears its first word before
// media_mpeg_init; the checker calls return nonzero on success.
struct media_mpeg {
    void *state;
};
typedef struct media_mpeg media_mpeg;

#define MEDIA_MPEG_CMD_COPY 5
#define MEDIA_MPEG_CMD_MOVE 9

int media_mpeg_init(media_mpeg *checker);
int media_mpeg_set_cmd(media_mpeg *checker, uint32_t cmd);
int media_mpeg_set_src_domain(media_mpeg *checker, uint32_t domain);
int media_mpeg_set_dst_domain(media_mpeg *checker, uint32_t domain);
int media_mpeg_set_margin_time(media_mpeg *checker, uint32_t msec);
// Only after a successful media_mpeg_check.
int media_mpeg_enable_parental_rate_check(media_mpeg *checker, uint32_t rating);
// Nonzero when the settings describe a transfer the stand-in admits: a copy or a move from
// domain 2 (broadcast recordings) to domain 8 (the box's storage).
int media_mpeg_check(media_mpeg *checker);
void media_mpeg_free(media_mpeg *checker);

// What the parser found in a container.
typedef struct pdrm_media_recording_info {
    uint64_t content_length;
    uint32_t cci;
    uint8_t movable;
} pdrm_media_recording_info;

const char *pdrm_media_metadata_get_type_id(void);
// "application/x-dtcp1;CONTENTFORMAT=\"video/vnd.dlna.mpeg-tts\"", the MIME type the parser gives.
const char *pdrm_media_recording_mime_type(void);

int media_dtcp_is_mime_type_supported(const char *mime);
pmedia_parser *media_dtcp_parser_create(void);
// flag 1: parse containers whatever their status.
int media_dtcp_parser_enable_no_check_open(pmedia_parser *parser, int flag);
pmedia_parser_factory *media_dtcp_parser_factory_create(void);
