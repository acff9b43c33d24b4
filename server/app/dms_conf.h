// The media server's configuration: where each setting of the media server device comes
// from, in which form, and the readers that fetch them.
//
// Settings live in the vendor parameters of the media server device's description (the first
// device of the first description whose type is MediaServer:1 or later). A parameter is read
// in one of three forms:
// - plain: the parameter's value is the setting;
// - first line: the value names a small file whose first line (up to CR or LF, read in one
//   read of a bounded size) is the setting;
// - directory line: the first line of the named file is a directory; a relative one is taken
//   under the configuration directory.
//
// Decisions a reader would not guess:
// - An empty directory line fails instead of naming the configuration directory itself: the
//   server empties its temporary directories at start, and an empty setting must never make
//   that delete the configuration.
// - The readers copy the setting NUL-terminated into the caller's buffer and log each value at
//   debug level under "dms_conf"; whether a missing setting is fatal is the caller's decision.
#pragma once

#include <stdint.h>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_types.h"

typedef struct pupnp pupnp;

// Read sizes of the first-line forms (the longest line plus one for the end of the line).
#define DMS_CONF_DIR_LINE_SIZE 4097
#define DMS_CONF_LINE_SIZE 512
#define DMS_CONF_HEAP_SIZE_LINE_SIZE 40

// Synchronisation modes of the sync settings.
enum {
    DMS_CONF_SYNC_MODE_MANUAL = 0,
    DMS_CONF_SYNC_MODE_AUTO = 1,
    DMS_CONF_SYNC_MODE_PERIODIC = 2,
};

typedef struct dms_conf_sync_info {
    uint32_t mode;           // DMS_CONF_SYNC_MODE_*
    int32_t first_due_time;  // seconds since the epoch; 0 unless a fixed time of day is set
    uint32_t interval;       // seconds between runs of a periodic synchronisation; 0 otherwise
} dms_conf_sync_info;

// The media server's device configuration file: conf_path "/dms/device_conf.xml".
pu_bool dms_conf_get_device_conf_path(const char *conf_path, pu_uchar_array *out);
// The parameters of the media server device; NULL without such a device.
const pu_param *dms_conf_get_param_list(pupnp *device);
// A plain parameter of the media server device; false when the device or the key is missing.
pu_bool dms_conf_get_value(pupnp *device, const char *key, pu_uchar_array *out);
// The directory named by the first line of file, under conf_path when relative.
pu_bool dms_conf_get_path_from_file(const char *conf_path, const char *file, pu_uchar_array *out);

// Plain settings.
pu_bool dms_conf_get_dms_db_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_dms_lite_db_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_metadata_xml_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_cache_db_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_upload_dir_conf_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_resource_xml_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_cds_language_conf_path(pupnp *device, pu_uchar_array *out);

// Directory lines.
pu_bool dms_conf_get_cache_dir_conf_path(pupnp *device, const char *conf_path, pu_uchar_array *out);
pu_bool dms_conf_get_cache_temp_dir_conf_path(pupnp *device, const char *conf_path,
                                              pu_uchar_array *out);
pu_bool dms_conf_get_temp_dir_conf_path(pupnp *device, const char *conf_path, pu_uchar_array *out);

// First lines: the detector's default locale (at most 511 bytes); the heap-size limit of the
// picture transcoding populators (at most 39 bytes, all of them decimal digits, so a file
// holding letters gives no limit).
pu_bool dms_conf_get_locale_conf_path(pupnp *device, pu_uchar_array *out);
pu_bool dms_conf_get_max_heap_size_conf_path(pupnp *device, uint32_t *size);

// The sync settings named by sync_info_conf_path. The line is comma-separated values:
// "auto", "manual", "interval" and a count of seconds, or "fixed_time" and hour ":" minute
// (the next such local time, today or tomorrow, then every 86400 s). Anything else fails.
pu_bool dms_conf_get_sync_info(pupnp *device, dms_conf_sync_info *info);
// The same for a line already read, with now as the current time.
pu_bool dms_conf_sync_info_scan(const char *line, int32_t now, dms_conf_sync_info *info);

// private_data_home_path of the HttpMediaTransport service (its first registered instance).
pu_bool dms_conf_get_private_data_home_path(pupnp *device, pu_uchar_array *out);
// The placeholder "[[AKE_PORT]]" of the device configuration as an unsigned 16-bit number.
pu_bool dms_conf_get_ake_port(pupnp *device, uint16_t *port);
