// The downloader's pure steps, for its tests and fuzz target, and the hooks tests use to
// shorten its waits and fake the free space of a file system.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

// The size of the item's res whose text is url: dlna:cleartextSize, else dlna:estimatedSize,
// else bitrate (bytes per second) x whole seconds of duration, in 64 bits. False, *size
// unchanged, when the text is not one object with a class, it has no such res, or the res
// gives no size.
bool downloader_estimate_size(const char *didl_lite, const char *url, uint64_t *size);
// The transfer mode of the request for url (PAV_TRANSFER_MODE_*): Background when the res's
// DLNA.ORG_FLAGS has bits 20 and 22, else Streaming for audio and video items, else
// Interactive. False when the text is not one object with a class, or the res is missing or
// its protocolInfo or DLNA parameters do not parse.
bool downloader_transfer_mode(const char *didl_lite, const char *url, int32_t *mode);
// The DIDL-Lite text stored in the container: only the res elements whose text is url stay,
// and when the unconverted original res is an ARIB TTS one, the first kept res of profile
// DTCP_MPEG_TS_JP_T gets ";ARIB.OR.JP_PN=MPEG_TTS_CP". False for a text without an item or
// when a step fails.
bool downloader_rewrite_didl(const char *didl_lite, const char *url, std::string *out);

// Hooks; NULL / 0 restore the defaults.
typedef bool (*downloader_free_space_hook)(const char *path, uint64_t *free_bytes);
void downloader_set_free_space_hook(downloader_free_space_hook hook);
void downloader_set_ake_timeout_msec(uint32_t msec);       // 60000
void downloader_set_move_end_timeout_msec(uint32_t msec);  // 10000

// The band limiter's state.
uint32_t downloader_get_byterate(void);
uint32_t downloader_get_other_transfer_count(void);
// Whether the parental-lock header goes with a move (decided once per process).
bool downloader_parental_lock_enabled(void);
// Decides again at the next move.
void downloader_reset_parental_lock(void);
// The singleton (the user value of impl::on_event), NULL before init; its handler count.
void *downloader_get_singleton(void);
size_t downloader_handler_count(void);
// Payload bytes the downloader has copied in user space (into and out of the ring buffers of
// every download so far); the HTTP client reads a body straight into the read buffer.
uint64_t downloader_get_copied_bytes(void);
