// The pending-upload list of the file-system content component (see server/fs/pmsd_upload_wait.h).
#include "server/fs/pmsd_upload_wait.h"

#include <string.h>

#include "util/pu_alloc.h"

namespace {

// Manages an array of records whose object ids are heap strings owned by the list, so a record's
// string is released before the array drops its slot. Removal by object id takes two calls, find
// and then remove, and freeing the whole list goes through truncate so that the strings go first.
pmsd_upload_wait *at(const pu_array *list, uint32_t i) {
    return static_cast<pmsd_upload_wait *>(pu_array_get_pos(list, i));
}

}  // namespace

void pmsd_upload_wait_list_init(pu_array *list) {
    pu_array_init(list, sizeof(pmsd_upload_wait));
}

// A null id skips the loop and yields the count, an index that remove rejects, so a failed look-up
// can be passed on unchecked.
uint32_t pmsd_upload_wait_list_find(const pu_array *list, const char *object_id) {
    const uint32_t n = pu_array_count(list);
    for (uint32_t i = 0; object_id && i < n; ++i) {
        if (at(list, i)->object_id && strcmp(at(list, i)->object_id, object_id) == 0) return i;
    }
    return n;
}

pu_bool pmsd_upload_wait_list_remove(pu_array *list, uint32_t index) {
    if (index >= pu_array_count(list)) return false;
    pu_alloc_free(at(list, index)->object_id);
    return pu_array_remove(list, index);
}

pu_bool pmsd_upload_wait_list_truncate(pu_array *list, uint32_t first) {
    const uint32_t n = pu_array_count(list);
    if (first > n) return false;
    for (uint32_t i = first; i < n; ++i) pu_alloc_free(at(list, i)->object_id);
    return pu_array_truncate_length(list, first);
}

uint32_t pmsd_upload_wait_list_count_peer(const pu_array *list, const pu_ip *peer) {
    uint32_t count = 0;
    const uint32_t n = pu_array_count(list);
    // Unset addresses are skipped on both sides, so two of them never match.
    for (uint32_t i = 0; peer != nullptr && peer->addrlen != 0 && i < n; ++i) {
        if (at(list, i)->peer.addrlen != 0 && pu_ip_addr_equal(&at(list, i)->peer, peer)) ++count;
    }
    return count;
}

void pmsd_upload_wait_list_free(pu_array *list) {
    pmsd_upload_wait_list_truncate(list, 0);
    pu_array_free(list);
}
