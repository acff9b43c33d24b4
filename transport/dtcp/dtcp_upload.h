// The DTCP upload receiver: a POST to a protected recording's importUri. It checks the
// request and the free space, registers an upload task, runs the key exchange as sink with
// the sender the Content-Type names, answers 100 Continue (with the exchange label of a
// move), decrypts the body into a container through a sink of the DRM library, stores the
// item's DIDL-Lite in the container, describes the new file through the populators, lets the
// upload handlers register it and answers 201 Created; a move is then committed.
//
// Decisions a reader would not guess:
// - The request path is checked against the importUri before anything else happens: a POST
//   to a stored recording never reaches the handlers (whose failure path deletes the target)
//   and publishes nothing.
// - A failure removes only a container this request opened a sink on, and never one that was
//   made usable. Once the post-upload handlers registered the new object, a later failure
//   (the commitment of a move) hands that object to the handlers as failed, so no listed
//   object is left pointing at a removed file.
// - The body is read without blocking and waited for in poll in short steps (the read
//   time-out in all), so a stop of the transporter or a cancel of the task ends the upload
//   within a fraction of a second and the loop never spins.
// - A copy keeps what arrived when the body broke off after at least 512000 bytes were
//   written; its stored item then has no duration.
#pragma once

#include <stdint.h>

#include "upnp/pupnp_dvc_context.h"

// Fixed values of the receiver.
#define DTCP_UPLOAD_BUFFER_SIZE 1048576u
#define DTCP_UPLOAD_READ_TIMEOUT_MSEC 30000u
#define DTCP_UPLOAD_AKE_TIMEOUT_MSEC 25000u
#define DTCP_UPLOAD_COMMIT_TIMEOUT_MSEC 10000u
#define DTCP_UPLOAD_KEEP_CUT_COPY_BYTES 512000u
#define DTCP_UPLOAD_DATE_DELAY_SEC 10

// Receives the POST of the upload target described by didl. True when the upload was stored
// and answered; on false *status is the status to answer with, or NULL when no answer can be
// written. *written receives the bytes the sink took.
bool dtcp_upload_receive(pupnp_dvc_context *context, pupnp_dvc_service_http_request *request,
                         const char *didl, const char **status, uint64_t *written);
