// The remote device model: what the transfer tool knows of one joined media server, made from
// its device description by a streaming parser (two passes when the description carries a
// URLBase, so that every URL is resolved against it), and the queries on the broadcast
// capability lists (SKY PerfecTV and JLabs tokens) with their process-wide switches.
//
// Decisions a reader would not guess:
// - Parsing never touches the network: the flags that need a request to the server (the
//   X_p9E probe of "DMR-" recorders, the Browse of BDZ recorders) are left to the caller.
// - A service whose SCPD, control or event URL does not name the Location's host is dropped
//   ("invalid service description"), so that a description cannot point the box at a third
//   host; a UDN ending "-UP" or "-DE" (the device-info database's own suffixes), over 256 bytes
//   or with control characters invalidates its device.
// - Bounds: a text of 1024 bytes, a list of 64 items and 16 accepted devices per description;
//   a longer text or list aborts the pass. The upload profile list holds 128.
// - The switch variables are read on the first query of their kind and kept for the life of
//   the process; a variable counts as set when it exists, whatever its value.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "util/net/pu_ip.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_types.h"

#define DVCDSC_TEXT_MAX 1024u
#define DVCDSC_LIST_MAX 64u
// A server's upload profiles are a longer list: as many as the device-info database keeps.
#define DVCDSC_PROFILES_MAX 128u
#define DVCDSC_DEVICE_MAX 16u
#define DVCDSC_UDN_MAX 256u

#define DVCDSC_URN_DEVICE "urn:schemas-upnp-org:device-1-0"
#define DVCDSC_URN_DLNA "urn:schemas-dlna-org:device-1-0"
#define DVCDSC_URN_SPTV "urn:schemas-skyperfectv-co-jp:device-1-0"
#define DVCDSC_URN_JLABS "urn:schemas-jlabs-or-jp:device-1-0"
#define DVCDSC_URN_HDLNK "urn:schemas-hdlnk-org:device-1-0"
#define DVCDSC_URN_MOVE "urn:schemas-toshiba-co-jp:movemetadata-1-0/"
#define DVCDSC_URN_SONY "urn:schemas-sony-com:av"
#define DVCDSC_URN_CAP "urn:schemas-harlok-com:device-1-0"
#define DVCDSC_TYPE_MEDIA_SERVER "urn:schemas-upnp-org:device:MediaServer:1"
#define DVCDSC_TYPE_CDS "urn:schemas-upnp-org:service:ContentDirectory:1"
#define DVCDSC_TYPE_CMS "urn:schemas-upnp-org:service:ConnectionManager:1"

// An icon: both strings in one allocation (block); empty when block is NULL.
typedef struct dvcdsc_icon {
    char *block;
    const char *mimetype;
    uint32_t width;
    uint32_t height;
    const char *url;
} dvcdsc_icon;

// A service: the four strings in one allocation (block); empty when block is NULL.
typedef struct dvcdsc_service {
    char *block;
    const char *service_type;
    const char *scpd_url;
    const char *control_url;
    const char *event_sub_url;
} dvcdsc_service;

typedef struct dvcdsc_device {
    char *device_type;  // NULL when absent
    char *friendly_name;
    char *model_number;  // NULL when absent
    char *udn;
    char *dlnadoc;
    char *model_description;
    char *manufacturer;
    pu_str_array dlnacap;
    pu_str_array sptvcap;
    pu_str_array jlabscap;
    pu_str_array cap;
    char *hdlnkdoc;
    dvcdsc_icon icon;
    dvcdsc_service cds;
    dvcdsc_service cms;
    dvcdsc_service xsrs;
    pu_str_array upload_profiles;
    pu_bool lc_poweroff;
    pu_bool mpeg_tts_upload;
    pu_bool avc_upload;
    pu_bool uploadable;
    pu_bool dn_source;
    pu_bool video_auto_sync;
    pu_ip local_address;  // of the local interface that reaches the server; unset until set
    pu_ip address;        // the server's own address, the sender of its description
    uint8_t mac[6];
} dvcdsc_device;

void dvcdsc_device_init(dvcdsc_device *device);
void dvcdsc_device_free(dvcdsc_device *device);
// A deep copy into *out (initialised here).
pu_bool dvcdsc_device_clone(const dvcdsc_device *device, dvcdsc_device *out);
pu_bool dvcdsc_service_is_empty(const dvcdsc_service *service);
void dvcdsc_device_set_local_address(dvcdsc_device *device, const pu_ip *address);
void dvcdsc_device_set_address(dvcdsc_device *device, const pu_ip *address);
void dvcdsc_device_set_mac(dvcdsc_device *device, const uint8_t *mac);
// Splits the comma list and adds the items not yet in the upload profile list.
pu_bool dvcdsc_device_merge_upload_profiles(dvcdsc_device *device, const char *list);

// Arrays of dvcdsc_device (pu_array of the records).
void dvcdsc_device_array_init(pu_array *array);
// Index of the first record with the udn whose device type is the same URN type with an equal
// or higher version; the count when none.
uint32_t dvcdsc_device_array_find(const pu_array *array, const char *udn, const char *device_type);
pu_bool dvcdsc_device_array_remove(pu_array *array, uint32_t index);
// Frees the records from index count on and shortens the array; false when count is beyond it.
pu_bool dvcdsc_device_array_truncate_length(pu_array *array, uint32_t count);
pu_bool dvcdsc_device_array_truncate(pu_array *array);
void dvcdsc_device_array_free_object(pu_array *array);

// Parses a description fetched from location (its Location URL); appends one validated record
// per accepted MediaServer device element. False on a malformed description, an unexpected
// root, an over-long text or list, or failed memory.
pu_bool dvcdsc_device_parser_parse(pu_array *array, const void *bytes, size_t length,
                                   const char *location);

// True when `type` is the URN type of `wanted` (everything before the last ':') with a version
// equal to or higher than wanted's.
pu_bool dvcdsc_type_matches(const char *type, const char *wanted);

// Broadcast capability queries.
const char *dvcdsc_device_find_sptv_cap(const dvcdsc_device *device, const char *prefix);
const char *dvcdsc_device_find_jlabs_cap(const dvcdsc_device *device, const char *prefix);
pu_bool dvcdsc_device_is_sptv_rec_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_is_sptv_move_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_is_sptv_dlmv_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_is_sptv_move_res_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_get_sptv_next_move_copy(const dvcdsc_device *device, uint32_t *count);
pu_bool dvcdsc_device_is_catv_move_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_is_catv_move_res_supported(const dvcdsc_device *device);
pu_bool dvcdsc_device_get_catv_margin_move(const dvcdsc_device *device, uint32_t *count);
// The browse-header switches of the remote browse requests.
pu_bool dvcdsc_dnbrowse_sptv_disabled(void);
pu_bool dvcdsc_dnbrowse_catv_disabled(void);

// BDZ rules. The download rule needs a Browse of "AllVideoTakes" unless video_auto_sync is
// set; the caller passes its outcome (the number of objects returned, or -1 when it did not
// run), since parsing never touches the network.
pu_bool dvcdsc_device_is_bdz_model_year_ok(const dvcdsc_device *device);
pu_bool dvcdsc_device_is_bdz_dn_supported(const dvcdsc_device *device, int all_video_takes);
pu_bool dvcdsc_device_is_bdz_sptv_move_supported(const dvcdsc_device *device);
// A "DMR-" recorder (friendly name or model number) that may answer X_p9E_GetContainerIDs.
pu_bool dvcdsc_device_is_dmr(const dvcdsc_device *device);
