// The populator head's shared entry points and the hook lists.
#include "metadata/pmetadata_populator.h"

#include "util/pu_alloc.h"
#include "util/pu_log.h"

namespace {

// Sets up the part of a populator record that modules share, and keeps ordered, locked lists of
// hooks. A module calls pmetadata_populator_head_init first and fills in its own entry points
// afterwards. A hook list comes from create, which binds its function pointers to the exported
// functions here; add, remove and invoke then work under the list's lock until destroy. find_pair
// lets add and remove be repeated without a second entry or an error.
const char kTag[] = "pmetadata_populator";

// The pair is the identity of an entry: one function added with user A and with user B makes two
// entries and runs twice. The list never frees the user pointer.
struct pmetadata_populator_hook_pair {
    pmetadata_populator_hook hook;
    void *user;
};

// Holds the lock for a scope, so the early returns of add, remove and invoke release it too. A
// copy would unlock a second time, hence the deleted copy operations.
class list_lock {
public:
    explicit list_lock(pmetadata_populator_hook_list *list) : m_(&list->lock) { pu_mutex_lock(m_); }
    ~list_lock() { pu_mutex_unlock(m_); }
    list_lock(const list_lock &) = delete;
    list_lock &operator=(const list_lock &) = delete;

private:
    pu_mutex *m_;
};

pmetadata_populator_hook_pair *pair_at(pmetadata_populator_hook_list *list, uint32_t i) {
    return static_cast<pmetadata_populator_hook_pair *>(pu_array_get_pos(&list->pairs, i));
}

// Callers hold the list's lock, so the index stays valid until they use it.
uint32_t find_pair(pmetadata_populator_hook_list *list, pmetadata_populator_hook hook, void *user) {
    const uint32_t count = pu_array_count(&list->pairs);
    for (uint32_t i = 0; i < count; ++i) {
        const pmetadata_populator_hook_pair *p = pair_at(list, i);
        if (p->hook == hook && p->user == user) return i;
    }
    return PU_ARRAY_INDEX_NONE;
}

void set_resource_url_base(pmetadata_populator *populator,
                           const pmetadata_resource_url_base *url_base) {
    populator->resource_url_base = url_base;
}

}  // namespace

// Stores the id pointer without a copy, so the string must outlive the populator.
// check_stored_object becomes null here, so a module that has one assigns it after this call.
// Entry points not set here, such as destroy and populate, keep whatever the record held.
void pmetadata_populator_head_init(pmetadata_populator *populator, const char *id) {
    populator->id = id;
    populator->set_resource_url_base = set_resource_url_base;
    populator->set_internal_resource_enabled = pmetadata_populator_set_internal_resource_enabled;
    populator->is_internal_resource_enabled = pmetadata_populator_is_internal_resource_enabled;
    populator->set_external_resource_enabled = pmetadata_populator_set_external_resource_enabled;
    populator->is_external_resource_enabled = pmetadata_populator_is_external_resource_enabled;
    populator->external_resource_enabled = 1;
    populator->internal_resource_enabled = 1;
    populator->resource_url_base = nullptr;
    populator->check_stored_object = nullptr;
}

// With this in the head, the manager's stored-object check gets its answer without building a
// document for this populator.
int32_t pmetadata_check_stored_object_none(pmetadata_populator *, pmedia_source *, const char *,
                                           const pav_didl_object *) {
    return pmetadata_check_update_none;
}

pmetadata_populator *pmetadata_populator_set_external_resource_enabled(
    pmetadata_populator *populator, pu_bool enabled) {
    populator->external_resource_enabled = enabled ? 1 : 0;
    return populator;
}

pmetadata_populator *pmetadata_populator_set_internal_resource_enabled(
    pmetadata_populator *populator, pu_bool enabled) {
    populator->internal_resource_enabled = enabled ? 1 : 0;
    return populator;
}

pu_bool pmetadata_populator_is_external_resource_enabled(const pmetadata_populator *populator) {
    return populator->external_resource_enabled != 0;
}

pu_bool pmetadata_populator_is_internal_resource_enabled(const pmetadata_populator *populator) {
    return populator->internal_resource_enabled != 0;
}

const char *pmetadata_populator_hook_type_post_populate(void) {
    return "post_populate";
}

pmetadata_populator_hook_list *pmetadata_populator_hook_list_create(void) {
    auto *list = static_cast<pmetadata_populator_hook_list *>(
        pu_alloc_zero(sizeof(pmetadata_populator_hook_list)));
    if (list == nullptr) {
        pu_log_e(kTag, "out of memory for a hook list");
        return nullptr;
    }
    // The lock comes before the array, so a failure here has only the zeroed block to give back.
    if (!pu_mutex_create(&list->lock)) {
        pu_log_e(kTag, "cannot create the lock of a hook list");
        pu_alloc_free(list);
        return nullptr;
    }
    pu_array_init(&list->pairs, sizeof(pmetadata_populator_hook_pair));
    list->destroy = pmetadata_populator_hook_list_destroy;
    list->add = pmetadata_populator_hook_list_add;
    list->remove = pmetadata_populator_hook_list_remove;
    list->invoke = pmetadata_populator_hook_list_invoke;
    return list;
}

// Takes no lock, so no other thread may still use the list and none of its hooks may be running.
void pmetadata_populator_hook_list_destroy(pmetadata_populator_hook_list *list) {
    if (list == nullptr) return;
    pu_array_free(&list->pairs);
    pu_mutex_free(&list->lock);
    pu_alloc_free(list);
}

pu_bool pmetadata_populator_hook_list_add(pmetadata_populator_hook_list *list,
                                          pmetadata_populator_hook hook, void *user) {
    if (list == nullptr || hook == nullptr) return false;
    list_lock guard(list);
    if (find_pair(list, hook, user) != PU_ARRAY_INDEX_NONE) return true;
    const pmetadata_populator_hook_pair pair = {hook, user};
    if (!pu_array_catn(&list->pairs, &pair, 1)) {
        pu_log_e(kTag, "cannot add a hook");
        return false;
    }
    return true;
}

pu_bool pmetadata_populator_hook_list_remove(pmetadata_populator_hook_list *list,
                                             pmetadata_populator_hook hook, void *user) {
    if (list == nullptr) return false;
    list_lock guard(list);
    const uint32_t i = find_pair(list, hook, user);
    if (i == PU_ARRAY_INDEX_NONE) return true;
    return pu_array_remove(&list->pairs, i);
}

pu_bool pmetadata_populator_hook_list_invoke(pmetadata_populator_hook_list *list,
                                             pmetadata_populator *populator,
                                             pmedia_metadata *metadata, xmlDoc *doc,
                                             void *argument) {
    if (list == nullptr) return true;
    list_lock guard(list);
    for (uint32_t i = 0; i < pu_array_count(&list->pairs); ++i) {
        // Copied before the call because the hook may itself add or remove entries, which can move
        // the array's elements under a pointer.
        const pmetadata_populator_hook_pair pair = *pair_at(list, i);
        if (!pair.hook(populator, metadata, doc, argument, pair.user)) return false;
    }
    return true;
}
