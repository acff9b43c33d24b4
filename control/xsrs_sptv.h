// X_ScheduledRecordingExt: the service component that books recordings for TVs. It keeps the
// schedules in the schedule store (control/xsrs_store.h), refuses a schedule that would need
// more simultaneous recordings than `max_same_time_reservation`, tells the caller whether the
// record destination runs out of room, fills in the default record destination from the
// recorder-link entity, and deletes a schedule once the recording it reserved was uploaded.
// The SOAP stub (control/pxsrs_stub.h) hands it the five actions, one at a time.
//
// Decisions a reader would not guess:
// - The conflict rule counts, over the candidate's window, how many schedules record at each
//   moment (the candidate included; touching ends do not overlap) and refuses only when that
//   peak is above the limit.
// - The space check sums durations and their product with the rate in 64 bits, so a large
//   rate or many schedules cannot wrap into "enough room".
// - The post-upload hook deletes the schedule only when the upload completed; a failed one
//   keeps it, so the TV can retry.
// - Elements texts are logged cut at 512 bytes with control characters escaped.
#pragma once

#include <stdint.h>

#include "control/xsrs_schedule.h"
#include "upnp/pupnp_dvc_service.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct digital_media_server digital_media_server;

#define XSRS_SPTV_SERVICE_ID "urn:xsrs-org:serviceId:X_ScheduledRecordingExt"
#define XSRS_SPTV_LOG_TEXT_MAX 512u

// Registers the service with the stack's adapter and adds this component and the stub.
pu_bool xsrs_sptv_register_service(digital_media_server *server);
pupnp_function xsrs_sptv_query_interface(const char *name);

// The conflict rule over the schedules that overlap the candidate (own row excluded by id):
// true when at no moment of the candidate's window more than max schedules record.
pu_bool xsrs_sptv_conflict_accepts(const pu_array *overlapping, const xsrs_schedule *candidate,
                                   uint32_t max_same_time);
// The media-remain value from the available bytes, the rate parameter, the sum of all
// scheduled durations (seconds) and the alert capacity (MB): "1" running out, "0" room.
const char *xsrs_sptv_media_remain_value(uint64_t available_bytes, uint32_t bitrate,
                                         uint64_t total_duration, uint32_t capacity_mb);
// Client text as it may appear in a log line: at most max bytes, controls as \xNN.
void xsrs_sptv_log_text(const char *text, size_t max, pu_uchar_array *out);
