// The move reservation manager's life cycle and its queries over the (still empty) list.
#include "transfer/tool/move_reservation_manager.h"

#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_time.h"

namespace {

constexpr const char *kTag = "move_reservation_manager";
constexpr const char *kListName = "ResList";

int64_t now_sec() {
    int32_t now = 0;
    pu_time_sec(&now);
    return now;
}

// Items take no time while the list is empty: the check holds without reading them.
bool fits(move_reservation_manager *m) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->list.empty()) return true;
    return static_cast<int64_t>(m->list.front().start) - now_sec() > MOVE_RESERVATION_MARGIN_SEC;
}

}  // namespace

pu_bool move_reservation_manager_init(move_reservation_manager *m, pupnp *upnp,
                                      pupnp_cp_dvcmgr *control_point, void *service,
                                      const char *data_dir) {
    if (data_dir == nullptr) return false;
    m->upnp = upnp;
    m->control_point = control_point;
    m->service = service;
    // The data directory text is followed directly by the name, as the list has always been.
    m->list_path = std::string(data_dir) + kListName;
    return true;
}

void move_reservation_manager_free(move_reservation_manager *m) {
    std::lock_guard<std::mutex> guard(m->lock);
    m->list.clear();
    m->started = false;
}

pu_bool move_reservation_manager_start(move_reservation_manager *m, pcdsrdb *db) {
    std::lock_guard<std::mutex> guard(m->lock);
    m->db = db;
    if (!pu_file_is_file(m->list_path.c_str())) {
        int fd = -1;
        if (!pu_file_open_truncate_private(&fd, m->list_path.c_str())) {
            pu_log_ev(kTag, "cannot create the reservation list %s", m->list_path.c_str());
            return false;
        }
        pu_file_close(fd);
    }
    m->started = true;
    return true;
}

pu_bool move_reservation_manager_stop(move_reservation_manager *) {
    return true;
}

pu_bool move_reservation_manager_get_list(move_reservation_manager *m,
                                          std::vector<move_reservation> *out) {
    std::lock_guard<std::mutex> guard(m->lock);
    try {
        *out = m->list;
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

pu_bool move_reservation_manager_fits_before_next(move_reservation_manager *m, const char *,
                                                  uint32_t) {
    return fits(m);
}

pu_bool move_reservation_manager_fits_before_next_tree(move_reservation_manager *m, const char *,
                                                       uint32_t) {
    return fits(m);
}

pu_bool move_reservation_manager_is_imminent(move_reservation_manager *m) {
    std::lock_guard<std::mutex> guard(m->lock);
    if (m->list.empty()) return false;
    const int64_t ahead = static_cast<int64_t>(m->list.front().start) - now_sec();
    return ahead > 0 && ahead < MOVE_RESERVATION_IMMINENT_SEC;
}
