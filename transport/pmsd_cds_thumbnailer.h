// The external thumbnailer: pictures of video files made by an outside program that the
// administrator configures (a frame grabber). Files whose objects were created or changed are
// queued; a worker thread of its own runs the configured command line for each, with a time
// limit, and moves the JPEG picture it wrote into the transcoding cache as the variant
// "H0.jpg" of the file's path, where the thumbnail populator and transporter find it. Without
// a command line the thumbnailer does nothing.
//
// Decisions a reader would not guess:
// - The program is executed directly, with the words of the command line as its arguments
//   and an empty environment; no shell ever sees a file name. "[[IN]]" in a word becomes the
//   video's path and "[[OUT]]" the path of the picture to write, wherever they occur.
// - A picture counts only when the program ended by itself with status 0 and left a
//   non-empty file. After any other outcome (an error status, a kill at the time limit, no
//   picture) the cache gets an empty picture with the video's modification time instead: it
//   records that the file was tried, so the file is not tried again until it changes, and an
//   empty picture is never published. The listeners hear only of real pictures.
// - The queue is worked from its newest request, so the file just added is served first.
// - The command file is read only when it is a regular file owned by root (or by the user the
//   server runs as) that neither group nor others may write: whoever may change it chooses
//   the programs the server runs. The checks run on the opened file.
#pragma once

#include <stddef.h>

#include "transport/pmsd_cacher.h"
#include "util/pu_array.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"
#include "util/pu_thread.h"
#include "util/pu_types.h"

#define PMSD_CDS_THUMBNAILER_CACHE_SUFFIX "H0.jpg"
#define PMSD_CDS_THUMBNAILER_TIMEOUT_MSEC 30000u
#define PMSD_CDS_THUMBNAILER_POLL_MSEC 100u
// The command file: lines of at most this many bytes (one word each), this many words, and
// this many bytes in all.
#define PMSD_CDS_THUMBNAILER_MAX_LINE 255u
#define PMSD_CDS_THUMBNAILER_MAX_WORDS 256u
#define PMSD_CDS_THUMBNAILER_MAX_FILE_SIZE 65536u

typedef struct pmsd_cds_thumbnailer pmsd_cds_thumbnailer;

// Called on the worker thread once a picture of path was stored in the cache.
typedef void (*pmsd_cds_thumbnailer_listener)(pmsd_cds_thumbnailer *thumbnailer, const char *path,
                                              void *user);

typedef struct pmsd_cds_thumbnailer_listener_entry {
    pmsd_cds_thumbnailer_listener listener;
    void *user;
} pmsd_cds_thumbnailer_listener_entry;

struct pmsd_cds_thumbnailer {
    pmsd_cacher *cacher;  // not owned
    void *owner;          // not used by the thumbnailer
    pu_thread thread;
    pu_mutex lifecycle_lock;  // start and stop
    pu_mutex queue_lock;      // pending, command
    uint8_t started;
    uint8_t stop_requested;  // read by the worker without the lock
    uint8_t running;         // the worker thread was started and not yet joined
    pu_param pending;        // file path -> object id, no path twice, newest last
    pu_array listeners;      // pmsd_cds_thumbnailer_listener_entry, fixed before start
    pu_str_array command;    // the words; the first is the program's path
    pu_str_array current;    // the worker's (path, object id) being worked on
};

// Zeroes the fields and keeps both pointers; false when a lock cannot be made.
pu_bool pmsd_cds_thumbnailer_init(pmsd_cds_thumbnailer *thumbnailer, void *owner,
                                  pmsd_cacher *cacher);
// Stops the worker if it runs, then frees the lists and the locks.
void pmsd_cds_thumbnailer_free(pmsd_cds_thumbnailer *thumbnailer);
// Replaces the command line by a copy of words; false (command line unchanged) when the copy
// fails.
pu_bool pmsd_cds_thumbnailer_add_command(pmsd_cds_thumbnailer *thumbnailer,
                                         const pu_str_array *words);
// Only while not started: a listener already present gets the new user, else it is appended.
pu_bool pmsd_cds_thumbnailer_add_event_listener(pmsd_cds_thumbnailer *thumbnailer,
                                                pmsd_cds_thumbnailer_listener listener, void *user);
// False when already started or the worker cannot start; the worker starts only when there is
// a command line.
pu_bool pmsd_cds_thumbnailer_start(pmsd_cds_thumbnailer *thumbnailer);
// Asks the worker to stop and waits for it (at most one run of the program and one pause);
// nothing before start.
void pmsd_cds_thumbnailer_stop(pmsd_cds_thumbnailer *thumbnailer);
// The worker's handle, while it runs.
pu_bool pmsd_cds_thumbnailer_get_thread(pmsd_cds_thumbnailer *thumbnailer, pu_thread *out);
// Queues path unless it is queued already; true without queuing when there is no command line.
pu_bool pmsd_cds_thumbnailer_request(pmsd_cds_thumbnailer *thumbnailer, const char *path,
                                     const char *object_id);

// The words of a command file's text into words (emptied first): one word per line, a
// carriage return before the line feed removed, empty lines skipped. False, with a warning,
// for a line longer than PMSD_CDS_THUMBNAILER_MAX_LINE bytes, a NUL byte, more than
// PMSD_CDS_THUMBNAILER_MAX_WORDS words or a list that cannot grow.
pu_bool pmsd_cds_thumbnailer_parse_command(const char *data, size_t length, pu_str_array *words);
// Reads the command file at path and makes its words the command line. A missing file, and a
// file that is not trusted (see above, logged as an error), leave the command line as it is
// (no thumbnails unless one was set) and are true: the server works on without thumbnails.
// False, with the command line unchanged, for a file that cannot be read, is larger than
// PMSD_CDS_THUMBNAILER_MAX_FILE_SIZE or does not parse.
pu_bool pmsd_cds_thumbnailer_load_command_file(pmsd_cds_thumbnailer *thumbnailer, const char *path);
