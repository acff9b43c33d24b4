// move_reservation_manager: the scheduled moves of the TransferTool, one reservation per
// source object laid end to end from a start time and kept in the list file "ResList" of the
// data directory, so that they survive a restart. A reservation's peer is woken
// MOVE_RESERVATION_LEAD_SEC before its start; at the start its transfer is handed to the
// transfer tool and the reservation leaves the list. CATV uploads to recorders with cable
// move reservations also book a schedule on the recorder, deleted with the reservation.
//
// Decisions a reader would not guess:
// - Everything that reaches the network or the content database goes through the hooks the
//   service binds (peer lookup, objects, recorder schedules, wake-up, transfer start, log), so
//   the list and its timing are the manager's alone and can be driven without a network.
// - The two timer stages run on the manager's own thread, which takes the due reservation
//   under the lock and wakes the peer or starts its transfer with the lock released: a peer's
//   wait never holds up the API nor the stack's task thread. Its waits are monotonic and at
//   most MOVE_RESERVATION_RECHECK_SEC long, so a step of the wall clock is seen soon.
// - Any overlap of [start, end) with a stored reservation is refused, an enclosing one too.
// - A due reservation whose transfer does not start leaves a failure in the transfer log and
//   its recorder schedule is deleted, so nothing is left booked for a move that never ran.
// - List titles carry control characters as blanks and at most MOVE_RESERVATION_TITLE_MAX
//   bytes, cut at a character boundary, so a title is always one line; the file is written to
//   a sibling, flushed and renamed over the list, so a crash leaves the old or the new list.
// - Start writes the list only when it is missing or past reservations were dropped, so a
//   list that holds groups this version cannot read keeps them until the list next changes.
// - Times are 64-bit seconds of the wall clock (reservations are calendar times).
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/pu_types.h"

// The peer is woken this long before a reservation's start (seconds).
#define MOVE_RESERVATION_LEAD_SEC 300
// A scheduled move that is this close is about to start (seconds).
#define MOVE_RESERVATION_IMMINENT_SEC 300
// Room a transfer needs before the next scheduled move beyond its items' durations (seconds).
#define MOVE_RESERVATION_MARGIN_SEC 600
// Added to an item's duration for its reservation's end (seconds).
#define MOVE_RESERVATION_END_MARGIN_SEC 180
// After a transfer started, the next reservation's wake-up comes at least this much later.
#define MOVE_RESERVATION_NEXT_MIN_SEC 5
#define MOVE_RESERVATION_MAX 24u
#define MOVE_RESERVATION_TITLE_MAX 1000u
// The longest line of the list file that is read (bytes, without its line end).
#define MOVE_RESERVATION_LINE_MAX 1024u
#define MOVE_RESERVATION_FILE_MAX (1024u * 1024u)
// The manager's thread looks at the wall clock at least this often (seconds).
#define MOVE_RESERVATION_RECHECK_SEC 30

#define MOVE_RESERVATION_INTERNAL_SCHEDULE "XXX_INTERNAL_RESERVATION_XXX"
#define MOVE_RESERVATION_MARKER "PEMRA_TRANSFER_RESERVE"

// Result codes of reserve and update.
enum {
    MOVE_RESERVATION_OK = 0,
    MOVE_RESERVATION_OVERLAP = 1,
    MOVE_RESERVATION_DUPLICATE = 2,
    MOVE_RESERVATION_SCHEDULE_FULL = 3,
    MOVE_RESERVATION_NO_PEER = 4,
    MOVE_RESERVATION_NO_XSRS = 5,
    MOVE_RESERVATION_NO_DESTINATIONS = 6,
    MOVE_RESERVATION_NO_OBJECT = 7,
    MOVE_RESERVATION_TOO_MANY = 8,
    MOVE_RESERVATION_PAST = 9,
    MOVE_RESERVATION_NO_PROFILE = 10,
    MOVE_RESERVATION_FAILED = 11,
};

typedef struct move_reservation {
    std::string id;
    std::string object_id;
    std::string schedule_id;
    std::string title;
    int64_t start = 0;
    int64_t end = 0;
    std::string peer_udn;
    std::string peer_name;
    std::string dst_id;  // empty: absent
    std::string storage_name;
    uint8_t mac[6] = {};
    bool power_off = false;
    bool has_rating = false;
    uint32_t rating = 0;
    bool download = false;
    uint32_t res_criteria = 0;
    bool operator==(const move_reservation &) const = default;
} move_reservation;

// What the manager needs of a joined peer.
typedef struct move_reservation_peer {
    std::string friendly_name;
    std::string cds_control_url;
    std::string xsrs_control_url;  // empty: no xsrs service
    bool sptv_move_res = false;
    bool catv_move_res = false;
    uint8_t mac[6] = {};
} move_reservation_peer;

// What a source object brings to its reservation.
typedef struct move_reservation_item {
    std::string title;
    uint32_t duration_sec = 0;
    bool has_rating = false;
    uint32_t rating = 0;
    bool has_profile = false;
    bool catv = false;
    bool container = false;
} move_reservation_item;

// The service's side. Every hook may be NULL: a missing lookup fails, a missing action is
// skipped.
typedef struct move_reservation_hooks {
    void *context = nullptr;
    // 0 joined, MOVE_RESERVATION_NO_PEER not joined or the visit failed,
    // MOVE_RESERVATION_FAILED a copy failure.
    uint32_t (*peer_info)(void *context, const char *udn, move_reservation_peer *out) = nullptr;
    // The name of the peer's record destination with this id ("" when none has it); false when
    // the destinations cannot be read.
    pu_bool (*storage_name)(void *context, const move_reservation_peer *peer, const char *dst_id,
                            std::string *out) = nullptr;
    // A local object (peer NULL) or one of the peer's (a download); false when it cannot be
    // read.
    pu_bool (*read_item)(void *context, const move_reservation_peer *peer, const char *object_id,
                         uint32_t res_criteria, move_reservation_item *out) = nullptr;
    // The summed durations of the items below a local container; false on a read failure.
    pu_bool (*tree_seconds)(void *context, const char *container_id, uint32_t res_criteria,
                            uint64_t *out) = nullptr;
    // Books a recorder schedule; on a refusal false with the fault's code in error ("" none).
    pu_bool (*create_schedule)(void *context, const char *xsrs_control_url,
                               const move_reservation *reservation, std::string *schedule_id,
                               std::string *error) = nullptr;
    void (*delete_schedule)(void *context, const char *xsrs_control_url,
                            const char *schedule_id) = nullptr;
    // The first timer stage: the magic packet to the MAC and an M-SEARCH.
    void (*wake)(void *context, const move_reservation *reservation) = nullptr;
    // The second: starts the transfer; true when it started.
    pu_bool (*start_transfer)(void *context, const move_reservation *reservation) = nullptr;
    // A due reservation whose transfer did not start.
    void (*log_failure)(void *context, const move_reservation *reservation) = nullptr;
    // Wall-clock seconds (NULL: the system's).
    int64_t (*now)(void *context) = nullptr;
} move_reservation_hooks;

// The service's functions that live elsewhere, bound by the service (NULL: not available): a
// server's wake-up with its wait, the bare magic packet, and the box's current record
// destinations for local copies (path, upload directory, rating-upload directory; the last two
// empty when absent).
typedef pu_bool (*move_reservation_wake_server_function)(void *service, const char *udn);
typedef pu_bool (*move_reservation_magic_packet_function)(const uint8_t mac[6]);
typedef struct move_reservation_destination {
    std::string path;
    std::string upload_dir;
    std::string rating_upload_dir;
} move_reservation_destination;
typedef pu_bool (*move_reservation_destinations_function)(
    void *service, std::vector<move_reservation_destination> *out);

typedef struct move_reservation_manager {
    pupnp *upnp = nullptr;
    pupnp_cp_dvcmgr *control_point = nullptr;
    void *service = nullptr;  // the TransferTool
    pcdsrdb *db = nullptr;
    std::string list_path;
    move_reservation_hooks hooks;
    move_reservation_wake_server_function wake_server = nullptr;
    move_reservation_magic_packet_function magic_packet = nullptr;
    move_reservation_destinations_function record_destinations = nullptr;
    int64_t lead_sec = MOVE_RESERVATION_LEAD_SEC;
    int64_t imminent_sec = MOVE_RESERVATION_IMMINENT_SEC;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<move_reservation> list;  // sorted by start
    // The timer: 0 idle, 1 wake-up pending, 2 transfer pending, due at next_due.
    int stage = 0;
    int64_t next_due = 0;
    std::string armed_id;
    int64_t armed_start = 0;
    bool started = false;
    bool threaded = true;  // false: the owner drives move_reservation_manager_step
    bool quit = false;
    std::thread thread;
} move_reservation_manager;

pu_bool move_reservation_manager_init(move_reservation_manager *m, pupnp *upnp,
                                      pupnp_cp_dvcmgr *control_point, void *service,
                                      const char *data_dir);
void move_reservation_manager_free(move_reservation_manager *m);
// Before start: the service's hooks, and whether the manager runs its own thread.
void move_reservation_manager_set_hooks(move_reservation_manager *m,
                                        const move_reservation_hooks *hooks);
void move_reservation_manager_set_threaded(move_reservation_manager *m, pu_bool threaded);
// The wake-up lead and the imminence window (seconds; tests shorten them).
void move_reservation_manager_set_lead(move_reservation_manager *m, int64_t lead_sec,
                                       int64_t imminent_sec);
// Keeps the content database, loads the list, drops the reservations that are not ahead,
// arms the timer, rewrites the list when it was missing or dropped some, and starts the thread;
// false when the list cannot be written or the thread cannot start.
pu_bool move_reservation_manager_start(move_reservation_manager *m, pcdsrdb *db);
// Ends the thread; the list stays.
pu_bool move_reservation_manager_stop(move_reservation_manager *m);

uint32_t move_reservation_manager_reserve(move_reservation_manager *m, const char *peer_udn,
                                          const char *dst_id, const char *src_ids,
                                          pu_bool power_off, int64_t start, pu_bool download,
                                          uint32_t res_criteria);
pu_bool move_reservation_manager_remove(move_reservation_manager *m, const char *id);
uint32_t move_reservation_manager_update(move_reservation_manager *m, const char *id,
                                         int64_t start);
// Copies of all reservations in start order.
pu_bool move_reservation_manager_get_list(move_reservation_manager *m,
                                          std::vector<move_reservation> *out);
// Whether a transfer of the items ends MOVE_RESERVATION_MARGIN_SEC before the first
// reservation; always true without one. The plain form fails for a container, the tree form
// counts the items below it.
pu_bool move_reservation_manager_fits_before_next(move_reservation_manager *m, const char *src_ids,
                                                  uint32_t res_criteria);
pu_bool move_reservation_manager_fits_before_next_tree(move_reservation_manager *m,
                                                       const char *src_ids, uint32_t res_criteria);
// The first reservation starts after now and less than the imminence window from now.
pu_bool move_reservation_manager_is_imminent(move_reservation_manager *m);

// One turn of the timer at the hooks' now: runs a due stage (its hooks outside the lock).
// Gives the seconds until the next due stage, or -1 when idle.
int64_t move_reservation_manager_step(move_reservation_manager *m);

// The list file's form: 16 CRLF lines per reservation.
pu_bool move_reservation_list_format(const std::vector<move_reservation> &list, std::string *out);
// Reads groups of 16 lines, skipping the groups that do not parse; keeps at most
// MOVE_RESERVATION_MAX reservations, sorted by start.
pu_bool move_reservation_list_parse(const char *data, size_t length,
                                    std::vector<move_reservation> *out);
// A title as a list line: control characters as blanks, at most MOVE_RESERVATION_TITLE_MAX
// bytes ending at a character boundary.
std::string move_reservation_clean_title(const std::string &title);
