// The tag store: keeps the tag document of each protected recording. Its home is the "TSHR"
// entry of the container's parameter block (transport/dtcp/dmspu_cipher_file.h). An object
// whose upload is still pending has no content to write into; its document meanwhile lives
// in the side file <container>.tshr, listed (object id, side path) in the list file, and moves
// into the container when the DTCP upload of the content completes (post_upload_handler).
// Created, started and freed by the tag service; log tag "tshr_file_manager".
//
// The list file is one pu_csv line of alternating object ids and side file paths, written to
// ".tmp." plus its name beside it and renamed over it, and removed when the list is empty. A
// start removes the side files an earlier run left listed (their uploads never completed).
//
// Decisions a reader would not guess:
// - Side files and the list file are opened with O_NOFOLLOW: a symbolic link planted at a
//   side path is neither written through nor read, and stays as it is.
// - Start removes only listed paths that end in ".tshr", so a damaged list file never costs
//   a recording.
// - The list is touched only under the store's lock; container and side-file I/O runs
//   outside it. post_upload_handler runs on the upload's thread, the rest on action threads.
#pragma once

#include "av/pav_didl_object.h"
#include "transport/pmsd_file_transporter.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

#define TSHR_FILE_MANAGER_SIDE_SUFFIX ".tshr"
// The largest side file or list file read back.
#define TSHR_FILE_MANAGER_FILE_MAX (4u * 1024u * 1024u)

typedef struct tshr_file_manager tshr_file_manager;

// list_file_path: the ContentDirectory service's temporary_tag_file_path. NULL on failure.
tshr_file_manager *tshr_file_manager_create(const char *list_file_path);
void tshr_file_manager_free(tshr_file_manager *store);
// Registers post_upload_handler with the DTCP transporter and removes the side files left
// listed; once per store (later calls return true at once).
pu_bool tshr_file_manager_start(tshr_file_manager *store);
// The object's document (the container's "TSHR" entry, else its side file) into text,
// emptied first; no NUL is appended.
pu_bool tshr_file_manager_read(tshr_file_manager *store, const pav_didl_object *object,
                               pu_uchar_array *text);
// Into the container when the object's first res has a value, else into its side file.
pu_bool tshr_file_manager_write(tshr_file_manager *store, const pav_didl_object *object,
                                const char *text);
// Drops the object's list entry; false only when the list file cannot be saved.
pu_bool tshr_file_manager_forget(tshr_file_manager *store, const char *object_id);

// The DTCP transporter's post-upload handler, user the store: status 3 moves the side file's
// document into the container, 1 drops it. Always true.
pu_bool post_upload_handler(pmsd_file_transporter_upload_event *event, void *user);
