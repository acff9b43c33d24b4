// The categorizer group, the shared reference helper and the base categorizer.
#include "server/category/pmsd_cds_categorizer.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "upnp/pupnp_boolean.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

const char kTag[] = "pmsd_cds_categorizer";
// Empty-container sweeps stop after this many rounds even if the database keeps answering.
constexpr uint32_t kSweepRounds = 4096;

// These names are the keys of the query interface. The group passes one to a categorizer's
// pupnp_query_interface and casts the returned pointer to the function type that goes with that
// name, so name and signature must change together. A name that finds nothing makes add_child
// refuse the categorizer if the function is required, otherwise the group skips that step for it.
const char kInit[] = "pmsd_cds_categorizer_init";
const char kStart[] = "pmsd_cds_categorizer_start";
const char kStop[] = "pmsd_cds_categorizer_stop";
const char kFree[] = "pmsd_cds_categorizer_free";
const char kRegister[] = "pmsd_cds_categorizer_register_child_categorizer";
const char kUnregister[] = "pmsd_cds_categorizer_unregister_child_categorizer";
const char kCreateNode[] = "pmsd_cds_categorizer_create_node";
const char kGetObjectId[] = "pmsd_cds_categorizer_get_object_id";
const char kGetParentId[] = "pmsd_cds_categorizer_get_parent_id";
const char kGetTitle[] = "pmsd_cds_categorizer_get_title";
const char kEventListener[] = "pmsd_cds_categorizer_event_listener";
const char kSetRestricted[] = "pmsd_cds_categorizer_set_restricted_value";
const char kSetPreCreate[] = "pmsd_cds_categorizer_set_pre_create_container_handler";
const char kSetPreProcess[] = "pmsd_cds_categorizer_set_pre_process_event_handler";

// The group's arrays are flat lists of pairs, so two entries count as one: 6 entries are 3 pairs.
// An odd length would drop the last entry from the count, which is why the code that appends a
// pair undoes a half-finished one.
uint32_t count_of(const pu_ptr_array *pairs) {
    return pu_array_count(pairs) / 2;
}
// Pair i keeps its query function in slot 2 * i and its instance in slot 2 * i + 1; for i = 1
// these are slots 2 and 3. The index is not checked here, so callers stay below count_of.
pupnp_query_interface qif_at(const pmsd_cds_categorizer_group *g, uint32_t i) {
    return reinterpret_cast<pupnp_query_interface>(pu_ptr_array_get_pos(&g->children, 2 * i));
}
void *instance_at(const pmsd_cds_categorizer_group *g, uint32_t i) {
    return pu_ptr_array_get_pos(&g->children, 2 * i + 1);
}

// Pre-process handlers run first, in the order they were added, and can drop the event before a
// categorizer sees it. The categorizers then get it in registration order.
pu_bool group_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *parent,
                             pmsd_cds_categorizer_group *group) {
    for (uint32_t i = 0; i < count_of(&group->handlers); ++i) {
        auto handler = reinterpret_cast<pmsd_cds_categorizer_group_pre_process_handler>(
            pu_ptr_array_get_pos(&group->handlers, 2 * i));
        // A handler that returns false filters the event out. That is reported as success, so the
        // producer does not take an ignored file for a failure.
        if (!handler(group, event, pu_ptr_array_get_pos(&group->handlers, 2 * i + 1))) {
            return true;
        }
    }
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        // The result needs no null test because add_child accepts only categorizers that have an
        // event listener.
        auto listen = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_event_listener_function>(
            qif_at(group, i), kEventListener);
        // The first failing categorizer ends the round: those after it do not get the event, while
        // the work of those before it is not undone here.
        if (!listen(event, parent, instance_at(group, i))) return false;
    }
    return true;
}

// ---- base categorizer

void *base_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    auto *b = static_cast<pmsd_cds_categorizer_names *>(
        pu_alloc_zero(sizeof(pmsd_cds_categorizer_names)));
    if (b == nullptr) return nullptr;
    // On failure names_init has already released whatever strings it cloned, so only the struct
    // itself is left to free.
    if (!pmsd_cds_categorizer_names_init(b, id, parent_id, title, prefix, true)) {
        pu_alloc_free(b);
        return nullptr;
    }
    // Containers and references are restricted by default until base_set_restricted stores another
    // value.
    b->restricted = 1;
    return b;
}
pu_bool base_start(void *) {
    return true;
}
void base_stop(void *) {}
// Accepts a null instance. The second argument is unused here; the group passes 0 for it.
void base_free(void *instance, uintptr_t) {
    auto *b = static_cast<pmsd_cds_categorizer_names *>(instance);
    if (b == nullptr) return;
    pmsd_cds_categorizer_names_free(b);
    pu_alloc_free(b);
}
// The base categorizer takes no children, so registering gives null and unregistering gives false.
// Both functions must still exist, because add_child rejects a categorizer without them.
void *base_register(pupnp_query_interface, const char *, const char *, const char *, const char *,
                    void *) {
    return nullptr;
}
pu_bool base_unregister(pupnp_query_interface, void *, void *) {
    return false;
}
pu_bool base_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    auto *b = static_cast<pmsd_cds_categorizer_names *>(instance);
    return pmsd_cds_categorizer_create_own_container(db, c, b, b->restricted);
}
pu_bool base_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *, void *instance) {
    auto *b = static_cast<pmsd_cds_categorizer_names *>(instance);
    // Only added objects are handled. Other events return true, since false would stop the group
    // from passing the event on to the remaining categorizers.
    if (event->type != PCRAWLER_FS_EVENT_ADDED || event->object == nullptr) return true;
    // Containers and objects that carry the playlist attribute, whatever its value, get no
    // reference here. Skipping them counts as success too.
    if (pmsd_cds_categorizer_object_attribute(event->object, "pemra:playlist") != nullptr ||
        pav_didl_object_is_derived_from(event->object, "object.container")) {
        return true;
    }
    // The reference goes directly below this categorizer's own container, with a new object id
    // made from its prefix.
    return pmsd_cds_categorizer_create_reference(b->id, b->prefix, b->restricted, event);
}
const char *base_get_object_id(void *instance) {
    return static_cast<pmsd_cds_categorizer_names *>(instance)->id;
}
const char *base_get_parent_id(void *instance) {
    return static_cast<pmsd_cds_categorizer_names *>(instance)->parent_id;
}
const char *base_get_title(void *instance) {
    return static_cast<pmsd_cds_categorizer_names *>(instance)->title;
}
pu_bool base_set_restricted(uint8_t value, void *instance) {
    // The value is read when a container or reference is created, so it has to be set before
    // create_node to affect the container. Objects already stored are not touched.
    static_cast<pmsd_cds_categorizer_names *>(instance)->restricted = value;
    return true;
}

template <typename F>
pupnp_function as_function(F f) {
    // Gives functions of different signatures one common pointer type so they fit in one table.
    // The pointer must be cast back to its exact type before the call; calling through another
    // type is undefined behaviour.
    return reinterpret_cast<pupnp_function>(f);
}

}  // namespace

// ---- helpers shared by the kinds

pu_bool pmsd_cds_categorizer_names_init(pmsd_cds_categorizer_names *names, const char *id,
                                        const char *parent_id, const char *title,
                                        const char *prefix, pu_bool prefix_required) {
    // Clears the struct before the first check, so a failed init leaves null pointers and not
    // garbage. Old contents are overwritten without being freed, so a struct in use must go
    // through names_free first.
    pu_byte_zero(names, sizeof(*names));
    if (id == nullptr || parent_id == nullptr || title == nullptr ||
        (prefix_required && prefix == nullptr)) {
        return false;
    }
    // The clones run left to right and stop at the first failure. The strings not reached are
    // still null from the clearing above, so names_free can clean up a half-filled struct.
    if (pu_str_clone(id, &names->id) && pu_str_clone(parent_id, &names->parent_id) &&
        pu_str_clone(title, &names->title) && pu_str_clone(prefix, &names->prefix)) {
        return true;
    }
    pmsd_cds_categorizer_names_free(names);
    return false;
}

void pmsd_cds_categorizer_names_free(pmsd_cds_categorizer_names *names) {
    pu_alloc_free(names->id);
    pu_alloc_free(names->parent_id);
    pu_alloc_free(names->title);
    pu_alloc_free(names->prefix);
    // Clearing the pointers keeps a second call from freeing the same strings again.
    pu_byte_zero(names, sizeof(*names));
}

const char *pmsd_cds_categorizer_object_attribute(const pav_didl_object *object, const char *name) {
    // The array is searched with the name table's own pointer and not with the caller's string. A
    // name the table does not know gives null, just as a null object does.
    const char *interned = pav_didl_get_attribute_name(name);
    if (object == nullptr || interned == nullptr) return nullptr;
    return pav_didl_object_attribute_array_get_value(object->attributes, interned);
}

pu_bool pmsd_cds_categorizer_create_own_container(pcdsrdb *db, pcdsrdb_connection *c,
                                                  const pmsd_cds_categorizer_names *names,
                                                  uint8_t restricted) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    // An id that already exists counts as success, which lets this run again at each server start.
    // The stored container stays as it is, so a new title or restricted value is not written to
    // it.
    bool ok = pmsd_cds_rdb_object_exists(db, c, names->id, &buffer);
    if (!ok) {
        ok = pmsd_cds_rdb_make_container_didl(&buffer, names->id, names->parent_id, restricted != 0,
                                              names->title, "object.container", nullptr) &&
             pcdsrdb_create_object(db, c, static_cast<const char *>(buffer.data),
                                   pu_array_bytes(&buffer));
    }
    pu_array_free(&buffer);
    return ok;
}

const char *pmsd_cds_categorizer_object_property(const pav_didl_object *object, const char *name) {
    const char *interned = pav_didl_get_element_name(name);
    if (object == nullptr || interned == nullptr) return nullptr;
    // Index 0 asks for the first occurrence, so a property with several values, such as two
    // artists, yields only the first one.
    const pav_didl_object_property *p =
        pav_didl_object_property_array_find(object->properties, interned, 0);
    return p != nullptr ? p->value : nullptr;
}

std::string_view pmsd_cds_categorizer_text(const pu_uchar_array *buffer) {
    std::string_view text =
        buffer->data != nullptr
            ? std::string_view(static_cast<const char *>(buffer->data), pu_array_bytes(buffer))
            : std::string_view();
    // Removes one closing zero byte if the buffer has it, so both forms give the same text: the
    // three bytes 'a', 'b', 0 and the two bytes 'a', 'b' each become "ab". The view points into
    // the buffer and is valid only until the buffer is changed or freed.
    if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    return text;
}

pu_bool pmsd_cds_categorizer_is_container_element(const pav_didl_object *object) {
    // Compares pointers, not characters, which works because element names come from the shared
    // name table. A plain string literal on the right-hand side would not match reliably.
    return object != nullptr && object->name == pav_didl_get_element_name("container");
}

// Chooses which properties of an item are copied to a container made from it. The names array
// needs room for four entries, the most one class can give: a music album takes dc:creator and the
// three album names. A music artist takes one, and a null or other class normally takes none.
void pmsd_cds_categorizer_copied_names(const char *target_class, const char *target_property,
                                       pu_bool tags, const char **names, uint32_t *count) {
    auto is = [](const char *a, const char *b) { return a != nullptr && strcmp(a, b) == 0; };
    const bool album = is(target_class, "object.container.album.musicAlbum");
    *count = 0;
    if (album || is(target_class, "object.container.person.musicArtist")) {
        names[(*count)++] = "dc:creator";
    }
    if (album) {
        names[(*count)++] = "upnp:artist";
        names[(*count)++] = "upnp:genre";
        names[(*count)++] = "upnp:albumArtURI";
    }
    // The tag is copied only if the caller asks for it and the class and property belong together.
    // A videoAlbum grouped by upnp:album gets it, but the same class grouped by upnp:genre does
    // not.
    if (tags && ((is(target_class, "object.container.album.videoAlbum") &&
                  is(target_property, "upnp:album")) ||
                 (is(target_class, "object.container.genre.movieGenre") &&
                  is(target_property, "upnp:genre")))) {
        names[(*count)++] = "pemra:upperTransferableTag";
    }
}

// Appends one XML fragment for each occurrence of each name, in the order of names. With
// upnp:artist and upnp:genre requested, an item with two artists and one genre adds three
// fragments. A null item adds nothing and succeeds; after a failure the fragments added so far
// stay in the array.
pu_bool pmsd_cds_categorizer_copy_fragments(const pav_didl_object *item, const char *const *names,
                                            uint32_t count, pu_str_array *fragments) {
    pu_uchar_array xml;
    pu_uchar_array_init(&xml);
    bool ok = true;
    for (uint32_t k = 0; ok && item != nullptr && k < count; ++k) {
        const char *name = pav_didl_get_element_name(names[k]);
        const uint32_t n = pav_didl_object_property_array_count(item->properties, name);
        for (uint32_t i = 0; ok && i < n; ++i) {
            // One buffer serves all the elements, so it is emptied first to keep the previous
            // element's XML out of the next fragment.
            pu_array_truncate(&xml);
            ok = pmsd_cds_rdb_make_element_xml(
                     &xml, pav_didl_object_property_array_find(item->properties, name, i)) &&
                 pu_str_array_caton(fragments, xml.data, pu_array_bytes(&xml));
        }
    }
    pu_array_free(&xml);
    return ok;
}

pu_bool pmsd_cds_categorizer_feature4(pcdsrdb *db) {
    pu_bool supported = false;
    // A failed query is treated like a missing feature, so the caller falls back to the older
    // listing.
    if (!pcdsrdb_is_supported(db, PCDSRDB_FEATURE_EMPTY_CONTAINERS2, &supported)) return false;
    return supported;
}

// With feature4 the database is asked again after each round of removals until it lists nothing,
// which also catches containers that only show up as empty once others are gone. Lists of 3, 1 and
// 0 ids take three rounds and return 4 if every removal works. Without feature4 there is a single
// pass.
uint32_t pmsd_cds_categorizer_destroy_empty_containers(pcdsrdb *db, pcdsrdb_connection *c,
                                                       const char *container_id, pu_bool feature4,
                                                       const char *tag) {
    uint32_t destroyed = 0;
    pu_str_array ids;
    pu_str_array_init(&ids);
    for (uint32_t round = 0; round < kSweepRounds; ++round) {
        pu_str_array_truncate(&ids);
        const bool listed = feature4 ? pcdsrdb_get_empty_containers2(db, c, container_id, 0, &ids)
                                     : pcdsrdb_get_empty_containers(db, c, container_id, &ids);
        if (!listed) {
            // A failed listing ends the sweep but not the caller's work: the removals made so far
            // are still counted and returned.
            pu_log_wv(tag, "cannot list the empty containers below %s", container_id);
            break;
        }
        const uint32_t n = pu_array_count(&ids.list);
        for (uint32_t i = 0; i < n; ++i) {
            if (pcdsrdb_destroy_object(db, c, pu_str_array_get_pos(&ids, i))) {
                ++destroyed;
            } else {
                // A container that cannot be removed is logged and left out of the count. It may
                // be listed again in the next round, and kSweepRounds keeps that from going on
                // forever.
                pu_log_wv(tag, "cannot remove the empty container %s",
                          pu_str_array_get_pos(&ids, i));
            }
        }
        if (n == 0 || !feature4) break;
    }
    pu_str_array_free(&ids);
    return destroyed;
}

// ---- interface names

const char *pmsd_cds_categorizer_interface_name_init(void) {
    return kInit;
}
const char *pmsd_cds_categorizer_interface_name_start(void) {
    return kStart;
}
const char *pmsd_cds_categorizer_interface_name_stop(void) {
    return kStop;
}
const char *pmsd_cds_categorizer_interface_name_free(void) {
    return kFree;
}
const char *pmsd_cds_categorizer_interface_name_register_child_categorizer(void) {
    return kRegister;
}
const char *pmsd_cds_categorizer_interface_name_unregister_child_categorizer(void) {
    return kUnregister;
}
const char *pmsd_cds_categorizer_interface_name_create_node(void) {
    return kCreateNode;
}
const char *pmsd_cds_categorizer_interface_name_get_object_id(void) {
    return kGetObjectId;
}
const char *pmsd_cds_categorizer_interface_name_get_parent_id(void) {
    return kGetParentId;
}
const char *pmsd_cds_categorizer_interface_name_get_title(void) {
    return kGetTitle;
}
const char *pmsd_cds_categorizer_interface_name_event_listener(void) {
    return kEventListener;
}
const char *pmsd_cds_categorizer_interface_name_set_restricted_value(void) {
    return kSetRestricted;
}
const char *pmsd_cds_categorizer_interface_name_set_pre_create_container_handler(void) {
    // The base categorizer's table has no entry for this name or the next one, and the group does
    // not look them up. Asking the base query interface for either gives null.
    return kSetPreCreate;
}
const char *pmsd_cds_categorizer_interface_name_set_pre_process_event_handler(void) {
    return kSetPreProcess;
}

// ---- group

pu_bool pmsd_cds_categorizer_group_init(pmsd_cds_categorizer_group *group) {
    // Both arrays must be initialised before any other group function is used, since even counting
    // the children reads them.
    pu_ptr_array_init(&group->children);
    pu_ptr_array_init(&group->handlers);
    return true;
}

// Frees each instance through its own categorizer's free function. It does not stop them, so a
// started group goes through group_stop first. The user pointers of the handlers are not freed and
// stay with whoever added them.
void pmsd_cds_categorizer_group_free(pmsd_cds_categorizer_group *group) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_free_function>(qif_at(group, i), kFree)(
            instance_at(group, i), 0);
    }
    pu_array_free(&group->children);
    pu_array_free(&group->handlers);
}

pu_bool pmsd_cds_categorizer_group_start(pmsd_cds_categorizer_group *group) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        auto start = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_start_function>(
            qif_at(group, i), kStart);
        // Start is optional for a categorizer. A failure returns at once and leaves the earlier
        // ones running, so the caller has to call group_stop to end them.
        if (start != nullptr && !start(instance_at(group, i))) return false;
    }
    return true;
}

void pmsd_cds_categorizer_group_stop(pmsd_cds_categorizer_group *group) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        auto stop = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_stop_function>(
            qif_at(group, i), kStop);
        // Reaches all children whether or not they were started. After a start that failed
        // halfway, a stop function can therefore be called on an instance that never ran.
        if (stop != nullptr) stop(instance_at(group, i));
    }
}

void *pmsd_cds_categorizer_group_add_child(pmsd_cds_categorizer_group *group,
                                           pupnp_query_interface qif, const char *id,
                                           const char *parent_id, const char *title,
                                           const char *prefix) {
    // These functions are required up front so that the event listener and the free calls can use
    // their lookups without a null test. Start, stop, create_node and set_restricted_value are
    // optional and are tested at each use.
    for (const char *name : {kInit, kFree, kRegister, kUnregister, kEventListener, kGetObjectId,
                             kGetParentId, kGetTitle}) {
        if (pupnp_query_interface_get(qif, name) == nullptr) {
            pu_log_ev(kTag, "categorizer without %s", name);
            return nullptr;
        }
    }
    // On success the group owns the instance, and the returned pointer serves to identify it in
    // remove_child. Adding neither creates its container nor starts it; those are separate group
    // calls.
    void *instance = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_init_function>(qif, kInit)(
        id, parent_id, title, prefix);
    if (instance == nullptr) return nullptr;
    if (!pu_ptr_array_cato(&group->children, reinterpret_cast<void *>(qif))) {
        pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_free_function>(qif, kFree)(instance, 0);
        return nullptr;
    }
    if (!pu_ptr_array_cato(&group->children, instance)) {
        // Takes back the query function stored just before. Left alone, it would shift the pairs
        // added later by one slot, and instances would be read as functions.
        pu_array_remove_end(&group->children);
        pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_free_function>(qif, kFree)(instance, 0);
        return nullptr;
    }
    return instance;
}

pu_bool pmsd_cds_categorizer_group_remove_child(pmsd_cds_categorizer_group *group,
                                                pupnp_query_interface qif, void *instance) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        // Both halves must match, because the query function alone is shared by all instances of
        // the same kind.
        if (qif_at(group, i) != qif || instance_at(group, i) != instance) continue;
        pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_free_function>(qif, kFree)(instance, 0);
        // The higher slot goes first. For i = 1 this removes slot 3 and then slot 2; in the
        // opposite order the instance would move down to slot 2, and slot 3 would already hold the
        // next pair's query function.
        pu_array_remove(&group->children, 2 * i + 1);
        pu_array_remove(&group->children, 2 * i);
        return true;
    }
    // An unknown pair also returns true, so the result does not tell whether something was
    // removed.
    return true;
}

pu_bool pmsd_cds_categorizer_group_create_node(pmsd_cds_categorizer_group *group, pcdsrdb *db,
                                               pcdsrdb_connection *c) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        auto create = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_create_node_function>(
            qif_at(group, i), kCreateNode);
        // Containers are created in registration order on the caller's connection. The first
        // failure ends the loop without a rollback, which is left to whoever opened the
        // transaction.
        if (create != nullptr && !create(db, c, instance_at(group, i))) return false;
    }
    return true;
}

pu_bool pmsd_cds_categorizer_group_set_restricted_value(pmsd_cds_categorizer_group *group,
                                                        uint8_t value) {
    for (uint32_t i = 0; i < count_of(&group->children); ++i) {
        auto set = pmsd_cds_categorizer_lookup<pmsd_cds_categorizer_set_restricted_value_function>(
            qif_at(group, i), kSetRestricted);
        // If one categorizer refuses the value, those before it keep the new value and those after
        // it keep the old one.
        if (set != nullptr && !set(value, instance_at(group, i))) return false;
    }
    return true;
}

pu_bool pmsd_cds_categorizer_group_add_pre_process_handler(
    pmsd_cds_categorizer_group *group, pmsd_cds_categorizer_group_pre_process_handler handler,
    void *user) {
    if (handler == nullptr) return false;
    if (!pu_ptr_array_cato(&group->handlers, reinterpret_cast<void *>(handler))) return false;
    if (!pu_ptr_array_cato(&group->handlers, user)) {
        // Removes the handler just stored so the array keeps whole pairs; otherwise the next
        // handler added would be read as this one's user pointer.
        pu_array_remove_end(&group->handlers);
        return false;
    }
    return true;
}

uint32_t pmsd_cds_categorizer_group_count(const pmsd_cds_categorizer_group *group) {
    return count_of(&group->children);
}

pmsd_cds_categorizer_group_event_listener pmsd_cds_categorizer_group_get_event_listener(void) {
    // The function carries no state of its own, so producers must pass the group as its third
    // argument.
    return group_event_listener;
}

// ---- references

pu_bool pmsd_cds_categorizer_create_reference(const char *parent_id, const char *prefix,
                                              uint8_t restricted_value,
                                              pcrawler_fs_cds_context *event) {
    // The event's object must already have an id, as the reference points to it. A missing id,
    // parent or prefix fails the call before the database is used.
    const char *object_id = pmsd_cds_categorizer_object_attribute(event->object, "id");
    if (object_id == nullptr || parent_id == nullptr || prefix == nullptr) return false;
    pu_uchar_array new_id;
    pu_uchar_array_init(&new_id);
    // The id and the reference are both made on the event's own connection, so they belong to the
    // same unit of work as the event.
    bool ok = pmsd_cds_rdb_make_object_id(event->db, event->connection, prefix, &new_id);
    if (ok) {
        pu_bool restricted = true;
        // A nonzero value forces a restricted reference. With zero the reference follows the
        // object: its own "restricted" attribute is used, and a missing or unreadable one means
        // not restricted.
        if (restricted_value == 0) {
            const char *text = pmsd_cds_categorizer_object_attribute(event->object, "restricted");
            if (text == nullptr || !pupnp_boolean_scan(text, &restricted)) restricted = false;
        }
        pu_param attributes;
        pu_str_array_init(&attributes);
        ok = pcdsrdb_create_reference2(event->db, event->connection, parent_id, object_id,
                                       pu_uchar_array_str(&new_id), restricted, &attributes, true);
        pu_str_array_free(&attributes);
    }
    pu_array_free(&new_id);
    return ok;
}

// ---- base categorizer

pupnp_function pmsd_cds_base_categorizer_query_interface(const char *name) {
    static const struct {
        const char *name;
        pupnp_function fn;
    } kTable[] = {
        {kInit, as_function(base_init)},
        {kStart, as_function(base_start)},
        {kStop, as_function(base_stop)},
        {kFree, as_function(base_free)},
        {kRegister, as_function(base_register)},
        {kUnregister, as_function(base_unregister)},
        {kCreateNode, as_function(base_create_node)},
        {kGetObjectId, as_function(base_get_object_id)},
        {kGetParentId, as_function(base_get_parent_id)},
        {kGetTitle, as_function(base_get_title)},
        {kEventListener, as_function(base_event_listener)},
        {kSetRestricted, as_function(base_set_restricted)},
    };
    if (name == nullptr) return nullptr;
    for (const auto &e : kTable) {
        // Names are compared by content, so a caller may pass its own copy of the string. A null
        // or unknown name returns null, which the group reads as "not implemented".
        if (strcmp(e.name, name) == 0) return e.fn;
    }
    return nullptr;
}

pupnp_query_interface pmsd_cds_base_categorizer_get_query_interface(void) {
    return pmsd_cds_base_categorizer_query_interface;
}
