// The record that producers of content events hand to every event listener (categorizers,
// content components): who produced it, what happened, the object, the database with the
// connection whose write transaction the listener runs in, and the file path. The record and
// what it points to live only for the duration of the call.
#pragma once

#include "av/pav_didl_object.h"
#include "cdsrdb/pcdsrdb.h"

// The source name of the file-system crawler's events.
#define PCRAWLER_FS_EVENT_SOURCE "FS"

// Event types.
enum {
    PCRAWLER_FS_EVENT_ADDED = 0,
    PCRAWLER_FS_EVENT_UPDATED = 1,
    PCRAWLER_FS_EVENT_DESTROYED = 2,
    PCRAWLER_FS_EVENT_UNCHANGED = 3,
    PCRAWLER_FS_EVENT_QUEUED = 4,
    PCRAWLER_FS_EVENT_BEGIN = 5,
    PCRAWLER_FS_EVENT_END = 6,
    PCRAWLER_FS_EVENT_CANCELED = 7,
    PCRAWLER_FS_EVENT_END_WITH_ERRORS = 8,
    PCRAWLER_FS_EVENT_CHANGED_BY_CRAWLER = 9,
    PCRAWLER_FS_EVENT_IDLE = 10,
    PCRAWLER_FS_EVENT_HEAVY_SYNC = 11,
};

typedef struct pcrawler_fs_cds_context {
    const char *source;  // "FS" for the file-system crawler, "NET" for ContentDirectory actions
    int type;
    pav_didl_object *object;  // or NULL
    pcdsrdb *db;
    pcdsrdb_connection *connection;
    const char *path;  // or NULL
} pcrawler_fs_cds_context;

static inline void pcrawler_fs_cds_context_init(pcrawler_fs_cds_context *context,
                                                const char *source, int type,
                                                pav_didl_object *object, pcdsrdb *db,
                                                pcdsrdb_connection *connection, const char *path) {
    context->source = source;
    context->type = type;
    context->object = object;
    context->db = db;
    context->connection = connection;
    context->path = path;
}
