// move_reservation_manager: the scheduled moves of the TransferTool, one reservation per
// source object laid end to end from a start time and kept in the list file "ResList" of the
// data directory. This is its life cycle with the queries that the service's init and busy
// check use; booking, removing, moving and running reservations come with the reservation
// operations, so until then the list stays empty and every check holds.
//
// Decisions a reader would not guess:
// - Start never rewrites a list file that exists: only a missing one is created empty, so a
//   list written by a later version is not lost by this one.
// - Times are wall-clock seconds (reservations are calendar times); one lock guards the list.
#pragma once

#include <stdint.h>

#include <mutex>
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_cp_dvcmgr.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

// A scheduled move that is this close is about to start (seconds).
#define MOVE_RESERVATION_IMMINENT_SEC 300
// Room a transfer needs before the next scheduled move beyond its items' durations (seconds).
#define MOVE_RESERVATION_MARGIN_SEC 600

typedef struct move_reservation {
    std::string id;
    std::string object_id;
    std::string schedule_id;
    std::string title;
    int32_t start = 0;
    int32_t end = 0;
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
} move_reservation;

typedef struct move_reservation_manager {
    pupnp *upnp = nullptr;
    pupnp_cp_dvcmgr *control_point = nullptr;
    void *service = nullptr;  // the TransferTool
    pcdsrdb *db = nullptr;
    std::string list_path;
    std::mutex lock;
    std::vector<move_reservation> list;  // sorted by start
    bool started = false;
} move_reservation_manager;

pu_bool move_reservation_manager_init(move_reservation_manager *m, pupnp *upnp,
                                      pupnp_cp_dvcmgr *control_point, void *service,
                                      const char *data_dir);
void move_reservation_manager_free(move_reservation_manager *m);
// Keeps the content database and creates the list file when it is missing; false when it
// cannot be created.
pu_bool move_reservation_manager_start(move_reservation_manager *m, pcdsrdb *db);
pu_bool move_reservation_manager_stop(move_reservation_manager *m);
// Copies of all reservations in start order.
pu_bool move_reservation_manager_get_list(move_reservation_manager *m,
                                          std::vector<move_reservation> *out);
// Whether a transfer of the items ends MOVE_RESERVATION_MARGIN_SEC before the first
// reservation; always true without one (the items are read once reservations can exist).
pu_bool move_reservation_manager_fits_before_next(move_reservation_manager *m, const char *src_ids,
                                                  uint32_t res_criteria);
pu_bool move_reservation_manager_fits_before_next_tree(move_reservation_manager *m,
                                                       const char *src_ids, uint32_t res_criteria);
// The first reservation starts after now and less than MOVE_RESERVATION_IMMINENT_SEC from now.
pu_bool move_reservation_manager_is_imminent(move_reservation_manager *m);
