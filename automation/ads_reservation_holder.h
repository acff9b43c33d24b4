// Reservation holders: the two services of the box that plan activities the automatic
// downloader must not overlap (the TransferTool's reserved transfers and the scheduled
// recordings). Asked for their reservations, each appends the periods {start, end} it knows.
// Both talk to the box's own services over loopback; the service's start fills their URLs
// and flags, and a holder whose service was not found contributes nothing.
//
// Decisions a reader would not guess:
// - Periods are 64-bit seconds, so that the manager's widening (start - 300) and a schedule's
//   start + duration cannot wrap.
// - Both replies come from a peer we talk to over HTTP: a TransferTool body over
//   max_reply_bytes fails the call, a root that is not an object fails it, and elements that
//   are not objects or whose times do not read are skipped one by one.
// - util::transfertool is the TransferTool's small JSON-API client; the automatic remover
//   uses it on its own object.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace pemra::dmsp::ads {

// A time in which another activity is reserved, in seconds since the epoch.
struct reserved_period {
    int64_t start = 0;
    int64_t end = 0;
    bool operator==(const reserved_period &o) const { return start == o.start && end == o.end; }
};

// The largest reply body a holder accepts.
constexpr size_t max_reply_bytes = 4u * 1024u * 1024u;

}  // namespace pemra::dmsp::ads

namespace pemra::dmsp::util {

// GETs of the TransferTool's JSON API on the box itself.
class transfertool {
public:
    static constexpr int32_t CONNECT_TIMEOUT_MS = 10000;
    static constexpr int32_t WRITE_TIMEOUT_MS = 10000;
    static constexpr int32_t READ_TIMEOUT_MS = 30000;
    static constexpr uint32_t INPUT_BUFFER_SIZE = 8192;
    static constexpr int32_t OUTPUT_BUFFER_SIZE = 256;

    virtual ~transfertool() = default;

    // GET of base_url + path; true on a 2xx status, with the body appended to *out. A body
    // beyond ads::max_reply_bytes fails.
    bool get(const std::string &path, std::string *out) const;

    // Written by the service's start and stop only, while no caller runs.
    std::string base_url;
    bool searched = false;
    bool found = false;
};

}  // namespace pemra::dmsp::util

namespace pemra::dmsp::ads {

class ireservationholder {
public:
    // Appends the holder's periods to *out; true on success.
    virtual bool get_reservations(std::vector<reserved_period> *out) = 0;
    virtual ~ireservationholder() = default;
};

// The TransferTool's reserved transfers ("api/reservation_list").
class transfertool : public ireservationholder, public util::transfertool {
public:
    bool get_reservations(std::vector<reserved_period> *out) override;
};

// The scheduled recordings of the box's own X_ScheduledRecordingExt service.
class xsrs : public ireservationholder {
public:
    bool get_reservations(std::vector<reserved_period> *out) override;

    std::string control_url;
    bool searched = false;
    bool found = false;
};

// The periods of a reservation_list body ({"results": [{"startTime", "endTime"}, ...]});
// false when it is not JSON, its root is not an object or "results" is not an array.
bool parse_reservation_list(const char *body, size_t length, std::vector<reserved_period> *out);
// The periods of an X_GetRecordScheduleList Result (scheduledStartDateTime +
// scheduledDuration of each schedule); false when the document does not parse.
bool parse_record_schedule_list(const char *result, size_t length,
                                std::vector<reserved_period> *out);

}  // namespace pemra::dmsp::ads
