// The stand-in for the box's DRM library (DTCP-IP key exchange, protected transfers and move
// commitment). The product links the real library in its place; this one has exactly the
// calls the server makes, with the real library's return conventions, and protects nothing:
// content passes unchanged and the key exchange is a visible text hand-shake over plain TCP.
//
// Return conventions the callers rely on: engine and key-exchange calls (pdtcp_) succeed at
// 255 or below; sending and receiving calls (pdrm_) below 0x4000, where 0x4001 from
// pdrm_sink_write_data means that the sink wants no more data; pdrm_global_create returns
// nonzero on success.
//
// The hand-shake, one line each way ending in CRLF, on a connection from the sink to the
// source's AKE port:
//   sink:   "DTCP-STANDIN/1.0 AKE COPY" or "DTCP-STANDIN/1.0 AKE MOVE"
//   source: "DTCP-STANDIN/1.0 OK " and the exchange-key label as two hexadecimal digits, or
//           "DTCP-STANDIN/1.0 ERROR" (also once 16 moves wait for their commitment)
// For a move the connection stays open; the sink's commitment sends "COMMIT" and two
// hexadecimal digits of the label, and the source answers "COMMITTED". Lines are at most
// 64 bytes; anything else ends the exchange with a failure code.
//
// A sink writes what it receives into a container file (platform/drm/pdrm_cipher_file.h) with
// the copy-control of its session: a copy becomes "copy once more" (CCI 2), a move "no more
// copies" with the move flag set (CCI 4), so the recording can be moved on again. A source
// sends the content of a usable container; a move source marks its container moved once the
// whole content has gone out.
//
// Failure injection for tests: pdrm_standin_fail arms a code for the next calls of one named
// function, which then return it without doing anything (container and checker calls return
// 0). Callbacks run on threads of the library, as the real one's do.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/pu_array.h"

// Result codes of the stand-in.
#define PDTCP_OK 0u
#define PDTCP_ERROR_ARGUMENT 0x101u
#define PDTCP_ERROR_STATE 0x102u
#define PDTCP_ERROR_NETWORK 0x103u
#define PDTCP_ERROR_REFUSED 0x104u
#define PDRM_OK 0u
#define PDRM_NO_MORE_DATA 0x4001u
#define PDRM_ERROR_ARGUMENT 0x4002u
#define PDRM_ERROR_STATE 0x4003u
#define PDRM_ERROR_IO 0x4004u
#define PDRM_ERROR_CANCELLED 0x4005u
#define PDRM_ERROR_STOPPED 0x4006u

typedef struct pdtcp_engine pdtcp_engine;
typedef struct pdtcp_listener pdtcp_listener;
typedef struct pdtcp_ake pdtcp_ake;
typedef struct pdrm_source pdrm_source;
typedef struct pdrm_sink pdrm_sink;
typedef struct media_mpeg media_mpeg;

// ---- failure injection

// The next count calls of the function named call return code (0 for count clears it).
void pdrm_standin_fail(const char *call, uint32_t code, uint32_t count);
// Clears every armed failure.
void pdrm_standin_reset(void);

// ---- global state

// Keeps the private data home (it must be an existing directory); nonzero on success.
int pdrm_global_create(const char *private_data_home_path);
void pdrm_global_free(void);

// ---- header names

const char *pdtcp_util_http_header_blkmove_dtcp_com(void);  // "BLKMove.dtcp.com"
const char *pdtcp_util_http_header_range_dtcp_com(void);    // "Range.dtcp.com"
// Empties the buffer and writes "Content-Range.dtcp.com: bytes " (no NUL).
uint32_t pdtcp_util_http_header_content_range_dtcp_com_init(pu_uchar_array *buffer);

// ---- engine

uint32_t pdtcp_create_dtcp(pdtcp_engine **engine);
// Time limit of one hand-shake on the source side.
uint32_t pdtcp_set_source_connection_timeout(pdtcp_engine *engine, uint32_t msec);
uint32_t pdtcp_set_ecc_timing_back(pdtcp_engine *engine);
// Type 1 is the private data directory; other types are refused.
uint32_t pdtcp_set_additional_param(pdtcp_engine *engine, uint32_t type, const char *value);
uint32_t pdtcp_startup(pdtcp_engine *engine);
uint32_t pdtcp_shutdown(pdtcp_engine *engine);
uint32_t pdtcp_destroy_dtcp(pdtcp_engine **engine);

// ---- source side

// Listens on address ("0.0.0.0", "::" or a host address) and port (0 picks one, see
// pdtcp_source_get_port) and answers hand-shakes on its own thread.
uint32_t pdtcp_source_listen_ake(pdtcp_engine *engine, const char *address, uint16_t port,
                                 pdtcp_listener **listener);
uint32_t pdtcp_source_get_port(pdtcp_listener *listener, uint16_t *port);
uint32_t pdtcp_source_close_listen_ake(pdtcp_listener **listener);
// Drops every exchange key: later moves need a new hand-shake.
uint32_t pdtcp_source_expire_kx(pdtcp_listener *listener);

typedef struct pdrm_content_range {
    uint64_t first;   // first byte
    uint64_t length;  // bytes
    uint64_t total;   // bytes of the whole content
} pdrm_content_range;

typedef struct pdrm_time_range {
    uint32_t start_msec;
    uint32_t end_msec;
    uint32_t duration_msec;
} pdrm_time_range;

// write(data, length, user): one packet of at most the payload size, length 0 after the
// last one; 0 stops the transfer. done(user), when given, runs after the last packet and
// decides the result.
typedef int (*pdrm_source_write_callback)(const uint8_t *data, size_t length, void *user);
typedef int (*pdrm_source_done_callback)(void *user);

uint32_t pdrm_source_create(pdtcp_listener *listener, const char *path, uint32_t payload_size,
                            pdrm_source **source);
// A move with the label a MOVE hand-shake of this listener gave.
uint32_t pdrm_source_create_mv(pdtcp_listener *listener, const char *path, uint8_t label,
                               uint32_t payload_size, pdrm_source **source);
// The whole content unless set; the range must lie inside it.
uint32_t pdrm_source_set_content_range(pdrm_source *source, const pdrm_content_range *range);
// The bytes of a time range of a container, in proportion to the duration, on 192-byte packet
// boundaries. mode must be 5 (times in milliseconds); bitrate (bytes per second) is used when
// the duration is 0.
uint32_t pdrm_source_get_content_range(const char *path, const pdrm_time_range *time,
                                       uint32_t bitrate, uint32_t mode, pdrm_content_range *range);
uint32_t pdrm_source_set_unusable_timeout(pdrm_source *source, uint32_t msec);
// Blocks until the range is sent, write or done refused, or pdrm_source_cancel.
uint32_t pdrm_source_send_data(pdrm_source *source, pdrm_source_write_callback write,
                               pdrm_source_done_callback done, void *user);
// From another thread; the send returns PDRM_ERROR_CANCELLED.
uint32_t pdrm_source_cancel(pdrm_source *source);
uint32_t pdrm_source_free(pdrm_source *source);

// ---- sink side

// Called once on a library thread: status 255 or below is success; the second argument is
// the exchange the call belongs to.
typedef void (*pdtcp_sink_callback)(uint32_t status, pdtcp_ake *ake, void *user);

uint32_t pdtcp_sink_do_ake(pdtcp_engine *engine, const char *host, uint16_t port,
                           pdtcp_sink_callback ake_done, void *ake_user, pdtcp_ake **ake);
// move_done runs after pdrm_sink_do_commitment, when the source has confirmed it.
uint32_t pdtcp_sink_mv_do_ake(pdtcp_engine *engine, const char *host, uint16_t port,
                              pdtcp_sink_callback ake_done, void *ake_user,
                              pdtcp_sink_callback move_done, void *move_user, pdtcp_ake **ake);
uint32_t pdtcp_sink_mv_get_kxm_label(pdtcp_ake *ake, uint8_t *label);
uint32_t pdtcp_sink_close_ake(pdtcp_ake **ake);

uint32_t pdrm_sink_create(pdtcp_ake *ake, const char *path, pdrm_sink **sink);
uint32_t pdrm_sink_create_mv(pdtcp_ake *ake, const char *path, pdrm_sink **sink);
uint32_t pdrm_sink_set_buf_size(pdrm_sink *sink, uint32_t size);
// Creates the container (status "being written") at the path.
uint32_t pdrm_sink_open(pdrm_sink *sink);
uint32_t pdrm_sink_set_media_mpeg(pdrm_sink *sink, media_mpeg *checker);
// Appends the data; *consumed tells how much was taken.
uint32_t pdrm_sink_write_data(pdrm_sink *sink, const uint8_t *data, size_t length,
                              size_t *consumed);
uint32_t pdrm_sink_flush_data(pdrm_sink *sink, const uint8_t *data, size_t length,
                              size_t *consumed);
// abort 0 finishes the content, 1 marks the container unusable.
uint32_t pdrm_sink_close(pdrm_sink *sink, int abort);
// The container's path from now on (the caller has moved the file there).
uint32_t pdrm_sink_set_path(pdrm_sink *sink, const char *path);
// Moves: asks the source to commit; the move-done callback follows.
uint32_t pdrm_sink_do_commitment(pdrm_sink *sink);
// Makes the finished container usable; a move only after a confirmed commitment.
uint32_t pdrm_sink_usable(pdrm_sink *sink);
uint32_t pdrm_sink_free(pdrm_sink *sink);
