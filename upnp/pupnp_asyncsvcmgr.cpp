// The asynchronous-request manager (see the header). An info is taken out of the list under the
// mutex and freed after the mutex is released, so a release function may itself call the
// manager.
#include "upnp/pupnp_asyncsvcmgr.h"

#include "upnp/pupnp_dvc_context.h"

namespace {

pupnp_asyncsvcmgr_info *info_at(const pu_array *infos, uint32_t index) {
    return static_cast<pupnp_asyncsvcmgr_info *>(pu_array_get_pos(infos, index));
}

}  // namespace

pu_bool pupnp_asyncsvcmgr_init(pupnp_asyncsvcmgr *manager, pupnp_svcmgr *svcmgr) {
    pu_byte_zero(manager, sizeof(*manager));
    manager->svcmgr = svcmgr;
    // The list holds the info structs themselves, not pointers, so positions handed out by info_at
    // change meaning once an earlier record is removed.
    pu_array_init(&manager->pending, sizeof(pupnp_asyncsvcmgr_info));
    return pu_mutex_create(&manager->mutex);
}

void pupnp_asyncsvcmgr_free(pupnp_asyncsvcmgr *manager) {
    // The infos are freed without taking the mutex, so other threads must have finished with the
    // manager by now.
    pupnp_asyncsvcmgr_info_array_free_object(&manager->pending);
    pu_mutex_free(&manager->mutex);
}

pu_bool pupnp_asyncsvcmgr_generate_id(pupnp_asyncsvcmgr *manager, uint32_t *id) {
    if (id == nullptr) return false;
    pu_mutex_guard guard(&manager->mutex);
    uint32_t count = pu_array_count(&manager->pending);
    // At most count ids can be taken, so count + 1 tries always find a free one.
    for (uint32_t tries = 0; tries <= count; ++tries) {
        uint32_t next = manager->last_id + 1;
        // After 4294967295 the sum wraps to 0, which is skipped, so the next id tried is 1.
        if (next == 0) next = 1;
        // Stored even when the id proves to be taken, so the next try moves on. Nothing is
        // reserved in the list: two callers get different ids because the counter has moved.
        manager->last_id = next;
        if (pupnp_asyncsvcmgr_info_array_find_id(&manager->pending, next) == count) {
            *id = next;
            return true;
        }
    }
    return false;
}

pu_bool pupnp_asyncsvcmgr_set(pupnp_asyncsvcmgr *manager, pupnp_asyncsvcmgr_info *info) {
    if (info == nullptr || info->context == nullptr) return false;
    // The id is written into the caller's struct even if the append below fails.
    info->id = info->context->request_id;
    pu_mutex_guard guard(&manager->mutex);
    uint32_t count = pu_array_count(&manager->pending);
    // Room first: a failed append would mark the list failed for good.
    if (pu_array_allocate(&manager->pending, count + 1) == nullptr) return false;
    // The list takes a plain copy of the struct, so after success the context and the request
    // record belong to the list. On false they are still the caller's to free.
    return pu_array_catn(&manager->pending, info, 1);
}

pu_bool pupnp_asyncsvcmgr_remove(pupnp_asyncsvcmgr *manager, uint32_t id) {
    pupnp_asyncsvcmgr_info info;
    {
        pu_mutex_guard guard(&manager->mutex);
        uint32_t at = pupnp_asyncsvcmgr_info_array_find_id(&manager->pending, id);
        if (at >= pu_array_count(&manager->pending)) return false;
        // The copy keeps the two pointers once the slot is gone, so they can be freed outside the
        // lock.
        info = *info_at(&manager->pending, at);
        pu_array_remove(&manager->pending, at);
    }
    pupnp_asyncsvcmgr_info_free(&info);
    return true;
}

pu_bool pupnp_asyncsvcmgr_contains(pupnp_asyncsvcmgr *manager, uint32_t id) {
    pu_mutex_guard guard(&manager->mutex);
    return pupnp_asyncsvcmgr_info_array_find_id(&manager->pending, id) <
           pu_array_count(&manager->pending);
}

void pupnp_asyncsvcmgr_info_init(pupnp_asyncsvcmgr_info *info, pupnp_asyncsvcmgr_release release) {
    // With request left null, freeing an info that was never filled does not call the release
    // function.
    pu_byte_zero(info, sizeof(*info));
    info->release = release;
}

void pupnp_asyncsvcmgr_info_free(pupnp_asyncsvcmgr_info *info) {
    pupnp_dvc_context_free(info->context);
    info->context = nullptr;
    if (info->release != nullptr && info->request != nullptr) info->release(info->request);
    // Both pointers are cleared so that a second free does not release the request record twice.
    info->request = nullptr;
}

uint32_t pupnp_asyncsvcmgr_info_array_find_id(const pu_array *infos, uint32_t id) {
    uint32_t count = pu_array_count(infos);
    for (uint32_t i = 0; i < count; ++i) {
        if (info_at(infos, i)->id == id) return i;
    }
    return count;
}

pu_bool pupnp_asyncsvcmgr_info_array_truncate_length_object(pu_array *infos, uint32_t count) {
    uint32_t n = pu_array_count(infos);
    if (count > n) return false;
    // The records' contents are freed first, because truncating afterwards makes them unreachable.
    for (uint32_t i = count; i < n; ++i) pupnp_asyncsvcmgr_info_free(info_at(infos, i));
    return pu_array_truncate_length(infos, count);
}

pu_bool pupnp_asyncsvcmgr_info_array_truncate_object(pu_array *infos) {
    return pupnp_asyncsvcmgr_info_array_truncate_length_object(infos, 0);
}

void pupnp_asyncsvcmgr_info_array_free_object(pu_array *infos) {
    pupnp_asyncsvcmgr_info_array_truncate_object(infos);
    pu_array_free(infos);
}

pu_bool pupnp_asyncsvcmgr_info_array_remove_object(pu_array *infos, uint32_t index) {
    pupnp_asyncsvcmgr_info *info = info_at(infos, index);
    if (info == nullptr) return false;
    pupnp_asyncsvcmgr_info_free(info);
    return pu_array_remove(infos, index);
}
