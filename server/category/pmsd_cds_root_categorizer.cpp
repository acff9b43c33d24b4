// The root categorizer.
#include "server/category/pmsd_cds_root_categorizer.h"

#include <string.h>

#include "av/pav_didl_name.h"
#include "server/category/pmsd_cds_categorizer_private.h"
#include "util/pu_alloc.h"
#include "util/pu_str_array.h"

namespace {

// Builds one container node of the category tree and decides which crawler events go on to the
// child categorizers below it. Callers reach the functions by name through the query function at
// the end: init returns an opaque instance, and the other operations take that instance back as
// their last argument or, for free, as their first. An event runs through the optional pre-process
// handler, then the target class filter, then the group's listener, which serves the registered
// children. Handler, class list and group all live in the instance, so settings made on it take
// effect from the next event.
const char kSetTargetClass[] = "pmsd_cds_root_categorizer_set_target_class";

// Owns its names, class list and group, which root_free releases. The listener is a plain function
// pointer, and pre_process_user is just stored and handed back, so its lifetime stays with whoever
// set it.
struct root {
    pmsd_cds_categorizer_names names;
    // An empty list means no filtering: events of all classes pass.
    pu_str_array target_classes;
    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_event_listener group_listener;
    pmsd_cds_categorizer_pre_process_event_handler pre_process;
    void *pre_process_user;
};

root *of(void *instance) {
    return static_cast<root *>(instance);
}

void *root_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    auto *r = static_cast<root *>(pu_alloc_zero(sizeof(root)));
    if (r == nullptr) return nullptr;
    // If the names fail, the block alone is freed, because the class list and the group are not
    // initialised until after this step.
    if (!pmsd_cds_categorizer_names_init(&r->names, id, parent_id, title, prefix, false)) {
        pu_alloc_free(r);
        return nullptr;
    }
    pu_str_array_init(&r->target_classes);
    pmsd_cds_categorizer_group_init(&r->group);
    r->group_listener = pmsd_cds_categorizer_group_get_event_listener();
    return r;
}
pu_bool root_start(void *instance) {
    return pmsd_cds_categorizer_group_start(&of(instance)->group);
}
void root_stop(void *instance) {
    pmsd_cds_categorizer_group_stop(&of(instance)->group);
}
// Accepts null, unlike the other operations, which dereference the instance at once. The block
// goes last because the members are released through it.
void root_free(void *instance, uintptr_t) {
    root *r = of(instance);
    if (r == nullptr) return;
    pmsd_cds_categorizer_group_free(&r->group);
    pmsd_cds_categorizer_names_free(&r->names);
    pu_str_array_free(&r->target_classes);
    pu_alloc_free(r);
}
void *root_register(pupnp_query_interface child, const char *id, const char *parent_id,
                    const char *title, const char *prefix, void *instance) {
    return pmsd_cds_categorizer_group_add_child(&of(instance)->group, child, id, parent_id, title,
                                                prefix);
}
pu_bool root_unregister(pupnp_query_interface child, void *child_instance, void *instance) {
    return pmsd_cds_categorizer_group_remove_child(&of(instance)->group, child, child_instance);
}
// The own container is created first, and a failure there stops the children's nodes from being
// created.
pu_bool root_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    root *r = of(instance);
    return pmsd_cds_categorizer_create_own_container(db, c, &r->names, 1) &&
           pmsd_cds_categorizer_group_create_node(&r->group, db, c);
}
// Returns true for an event that is dropped on purpose, so false is left to mean that the handler
// or the group's listener failed.
pu_bool root_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *parent,
                            void *instance) {
    root *r = of(instance);
    if (r->pre_process != nullptr) {
        // Starts false, so a handler that leaves it untouched lets the event continue.
        pu_bool skip = false;
        if (!r->pre_process(event, parent, &skip, r->pre_process_user)) return false;
        if (skip) return true;
    }
    // An event without an object skips the filter just as a removal does, since there is no class
    // to test.
    if (event->type != PCRAWLER_FS_EVENT_DESTROYED && event->object != nullptr &&
        pu_array_count(&r->target_classes.list) > 0) {
        const pav_didl_object_property *cls = pav_didl_object_property_array_find(
            event->object->properties, pav_didl_get_element_name("upnp:class"), 0);
        // With a filter set, an object without a class cannot match and is dropped without an
        // error.
        if (cls == nullptr || cls->value == nullptr) return true;
        bool wanted = false;
        // One match is enough. With the target "object.item.videoItem", an object of class
        // "object.item.videoItem.movie" passes and one of class "object.item.audioItem" does not.
        for (uint32_t i = 0; !wanted && i < pu_array_count(&r->target_classes.list); ++i) {
            wanted = pav_didl_class_is_derived_from(cls->value,
                                                    pu_str_array_get_pos(&r->target_classes, i));
        }
        if (!wanted) return true;
    }
    return r->group_listener(event, parent, &r->group);
}
// The text belongs to the instance and is gone after root_free.
const char *root_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *root_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *root_get_title(void *instance) {
    return of(instance)->names.title;
}
pu_bool root_set_restricted(uint8_t value, void *instance) {
    return pmsd_cds_categorizer_group_set_restricted_value(&of(instance)->group, value);
}
// Replaces any earlier handler together with its user pointer; a null handler turns pre-processing
// off.
pu_bool root_set_pre_process(pmsd_cds_categorizer_pre_process_event_handler handler, void *user,
                             void *instance) {
    of(instance)->pre_process = handler;
    of(instance)->pre_process_user = user;
    return true;
}
pu_bool root_set_target_class(const char *class_name, void *instance) {
    root *r = of(instance);
    if (class_name == nullptr) return false;
    // The search yields the list's count when nothing matches, so a smaller position means the
    // class is already there; adding it again succeeds without a second entry.
    if (pu_str_array_find(&r->target_classes, class_name) <
        pu_array_count(&r->target_classes.list)) {
        return true;
    }
    return pu_str_array_cato(&r->target_classes, class_name);
}

// Erases the signature so that functions of different types fit one table. A caller must cast the
// result back to the exact type before calling it, as a call through another type is undefined.
template <typename F>
pupnp_function as_function(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

}  // namespace

const char *pmsd_cds_root_categorizer_interface_name_set_target_class(void) {
    return kSetTargetClass;
}

// Returns null for a null or unknown name, which is how a caller learns that an operation is not
// offered. The table holds name functions rather than strings, and names are compared by text, so
// an equal string from elsewhere also matches.
pupnp_function pmsd_cds_root_categorizer_query_interface(const char *name) {
    static const struct {
        const char *(*name)(void);
        pupnp_function fn;
    } kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, as_function(root_init)},
        {pmsd_cds_categorizer_interface_name_start, as_function(root_start)},
        {pmsd_cds_categorizer_interface_name_stop, as_function(root_stop)},
        {pmsd_cds_categorizer_interface_name_free, as_function(root_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         as_function(root_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         as_function(root_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node, as_function(root_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id, as_function(root_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id, as_function(root_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title, as_function(root_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener, as_function(root_event_listener)},
        {pmsd_cds_categorizer_interface_name_set_restricted_value,
         as_function(root_set_restricted)},
        {pmsd_cds_categorizer_interface_name_set_pre_process_event_handler,
         as_function(root_set_pre_process)},
        {pmsd_cds_root_categorizer_interface_name_set_target_class,
         as_function(root_set_target_class)},
    };
    if (name == nullptr) return nullptr;
    for (const auto &e : kTable) {
        if (strcmp(e.name(), name) == 0) return e.fn;
    }
    return nullptr;
}

pupnp_query_interface pmsd_cds_root_categorizer_get_query_interface(void) {
    return pmsd_cds_root_categorizer_query_interface;
}
