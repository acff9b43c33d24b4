// The ranking categorizer.
//
// Decisions a reader would not guess:
// - At a run end the current references are compared with a fresh search: references to items
//   that dropped out are destroyed, items that came in get a reference after the existing
//   ones. The references are not reordered; clients see them in the database's order.
// - Items whose ranking property is "0" (never played) never rank.
#include "server/category/pmsd_cds_ranking_categorizer.h"

#include <string.h>

#include <set>
#include <string>

#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Implements one categorizer as free functions over a heap-allocated state block, handed out by
// name through a query function. ranking_init builds the block with its defaults, the setters
// change it, and ranking_create_node writes the container to the database. When a run ends, is
// canceled or ends with errors, refresh reads the container's children, searches the current top
// items and brings the first list in line with the second; other events are accepted without work.
// The setters do not touch the database, so a new value shows at the next refresh.
const char kTag[] = "pmsd_cds_ranking_categorizer";
const char kSetItemCount[] = "pmsd_cds_ranking_categorizer_set_item_count";
const char kSetTargetClass[] = "pmsd_cds_ranking_categorizer_set_target_class";
const char kSetTargetProperty[] = "pmsd_cds_ranking_categorizer_set_target_property";
const char kSetTargetContainer[] = "pmsd_cds_ranking_categorizer_set_target_container_id";
const char kSetSearchHandler[] = "pmsd_cds_ranking_categorizer_set_search_criteria_make_handler";
const char kSetSortHandler[] = "pmsd_cds_ranking_categorizer_set_sort_criteria_make_handler";
const char kResultFilter[] = "@refID,@dlna:dlnaManaged";

// Allocated zeroed by ranking_init and passed around as the void pointer instance. The three
// target texts are owned heap copies and are non-null once init has succeeded; refresh relies on
// that when it builds a std::string from target_property. The two user pointers are borrowed:
// ranking_free does not release them.
struct ranking {
    pmsd_cds_categorizer_names names;
    uint32_t count;
    char *target_class;
    char *target_property;
    char *target_container;
    pmsd_cds_ranking_categorizer_criteria_make_handler search_handler;
    void *search_user;
    pmsd_cds_ranking_categorizer_criteria_make_handler sort_handler;
    void *sort_user;
};

ranking *of(void *instance) {
    return static_cast<ranking *>(instance);
}

#define FAIL_HERE(what) pu_log_wv(kTag, "cannot %s", what)

// Both lists are read before anything is destroyed, so a failed search leaves the container as it
// was. Example with count 3: the children refer to A, B and C and the search gives D, A and B. C's
// reference is destroyed, A and B keep theirs, and D gets a new one.
bool refresh(ranking *r, pcrawler_fs_cds_context *event) {
    pmsd_cds_categorizer_bytes result, search, sort;
    pmsd_cds_categorizer_objects current, top;
    // A container that the database reports as a missing object yields true and an empty list
    // here, so the refresh goes on as if it had no children.
    if (!pmsd_cds_rdb_browse_children(event->db, event->connection, r->names.id, 0, 0, "@refID",
                                      nullptr, "+@id", &current.a, &result.a)) {
        pu_log_wv(kTag, "cannot read the ranking container %s",
                  (r->names.id ? r->names.id : "(none)"));
        return false;
    }
    // A handler replaces the default text completely, including its condition that leaves
    // references out of the search. Returning false abandons the refresh before the database is
    // changed.
    const bool criteria_made = r->search_handler != nullptr
                                   ? r->search_handler(&search.a, r->search_user)
                                   : pmsd_cds_ranking_categorizer_default_search_criteria(
                                         r->target_class, r->target_property, &search.a);
    // The minus sign asks for descending order, so the largest values come first and the count
    // cuts off the rest. With the initial property the text is "-@id".
    const bool sort_made =
        r->sort_handler != nullptr
            ? r->sort_handler(&sort.a, r->sort_user)
            : pu_uchar_array_copys0(&sort.a, (std::string("-") + r->target_property).c_str());
    if (!criteria_made || !sort_made) {
        FAIL_HERE("build the search or sort of the ranking");
        return false;
    }
    // An empty answer is a valid one: if the target container is reported as a missing object,
    // this returns true with no objects, and the loop over current then destroys the children that
    // have an id.
    if (!pmsd_cds_rdb_search_objects(event->db, event->connection, r->target_container,
                                     pu_uchar_array_str(&search.a), kResultFilter, nullptr, 0,
                                     r->count, pu_uchar_array_str(&sort.a), &top.a, &result.a)) {
        pu_log_wv(kTag, "cannot search the top objects of the ranking container %s",
                  (r->names.id ? r->names.id : "(none)"));
        return false;
    }
    // wanted holds ids of top items and referenced holds the refIDs of the present children. The
    // two can be compared because a reference's refID is the id of the item it stands for.
    std::set<std::string> wanted, referenced;
    for (uint32_t i = 0; i < top.count(); ++i) {
        const char *id = pmsd_cds_categorizer_object_attribute(top.at(i), "id");
        if (id != nullptr) wanted.insert(id);
    }
    for (uint32_t i = 0; i < current.count(); ++i) {
        const char *ref = pmsd_cds_categorizer_object_attribute(current.at(i), "refID");
        const char *id = pmsd_cds_categorizer_object_attribute(current.at(i), "id");
        if (ref != nullptr) referenced.insert(ref);
        // A child without an id cannot be addressed and is passed over. A child without a refID
        // stands for no wanted item and is destroyed.
        if (id == nullptr || (ref != nullptr && wanted.count(ref) > 0)) continue;
        // A failed destroy is logged and does not change the return value; the child is looked at
        // again at the next refresh.
        if (!pcdsrdb_destroy_object(event->db, event->connection, id))
            pu_log_wv(kTag, "cannot remove %s from the ranking container %s", id,
                      (r->names.id ? r->names.id : "(none)"));
    }
    bool ok = true;
    for (uint32_t i = 0; i < top.count(); ++i) {
        const char *id = pmsd_cds_categorizer_object_attribute(top.at(i), "id");
        // referenced also holds the refIDs of children destroyed above, but those are not in
        // wanted, so no top item is skipped because of them.
        if (id == nullptr || referenced.count(id) > 0) continue;
        // The reference is made from an event, so a copy carries the database and connection along
        // while its object is swapped for the top item. The caller's event keeps its own object.
        pcrawler_fs_cds_context one = *event;
        one.object = top.at(i);
        if (!pmsd_cds_categorizer_create_reference(r->names.id, r->names.prefix,
                                                   r->names.restricted, &one)) {
            pu_log_wv(kTag, "cannot add a reference to the ranking container %s",
                      (r->names.id ? r->names.id : "(none)"));
            // One failure does not stop the remaining references from being created, but the
            // refresh then reports false.
            ok = false;
        }
    }
    return ok;
}

// Also serves the failure path of ranking_init, where target texts not yet cloned are still null
// from the zeroed allocation. The second parameter is ignored.
void ranking_free(void *instance, uintptr_t) {
    ranking *r = of(instance);
    if (r == nullptr) return;
    pmsd_cds_categorizer_names_free(&r->names);
    pu_alloc_free(r->target_class);
    pu_alloc_free(r->target_property);
    pu_alloc_free(r->target_container);
    pu_alloc_free(r);
}
void *ranking_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    auto *r = static_cast<ranking *>(pu_alloc_zero(sizeof(ranking)));
    if (r == nullptr) return nullptr;
    // When the names cannot be set up, the block itself is all that is released here; the later
    // failure path goes through ranking_free because names then hold data.
    if (!pmsd_cds_categorizer_names_init(&r->names, id, parent_id, title, prefix, true)) {
        pu_alloc_free(r);
        return nullptr;
    }
    r->names.restricted = 1;
    r->count = 10;
    if (!pu_str_clone("object.item", &r->target_class) ||
        !pu_str_clone("@id", &r->target_property) || !pu_str_clone("0", &r->target_container)) {
        ranking_free(r, 0);
        return nullptr;
    }
    return r;
}
pu_bool ranking_start(void *) {
    return true;
}
void ranking_stop(void *) {}
// This categorizer takes no children: registering gives a null handle, and ranking_unregister
// accordingly reports false.
void *ranking_register(pupnp_query_interface, const char *, const char *, const char *,
                       const char *, void *) {
    return nullptr;
}
pu_bool ranking_unregister(pupnp_query_interface, void *, void *) {
    return false;
}
// Uses the restricted value of the moment, so ranking_set_restricted has to come first to affect
// the container itself. References created by refresh read the same field later.
pu_bool ranking_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    return pmsd_cds_categorizer_create_own_container(db, c, &of(instance)->names,
                                                     of(instance)->names.restricted);
}
pu_bool ranking_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *, void *instance) {
    switch (event->type) {
        // A canceled or faulty run may already have changed items, so it refreshes the ranking
        // just like a clean end.
        case PCRAWLER_FS_EVENT_END:
        case PCRAWLER_FS_EVENT_CANCELED:
        case PCRAWLER_FS_EVENT_END_WITH_ERRORS:
            return refresh(of(instance), event);
        default:
            return true;
    }
}
const char *ranking_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *ranking_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *ranking_get_title(void *instance) {
    return of(instance)->names.title;
}
pu_bool ranking_set_restricted(uint8_t value, void *instance) {
    of(instance)->names.restricted = value;
    return true;
}
// Lowering the count, say from 10 to 5, makes the next refresh destroy the references to items
// outside the first five.
pu_bool ranking_set_item_count(uint32_t count, void *instance) {
    of(instance)->count = count;
    return true;
}
// The copy is made before the old text is freed, so a failed clone leaves the field unchanged, and
// text may even be the field's present value. Null is refused, which keeps the target texts
// non-null.
bool replace_text(char **field, const char *text) {
    char *copy = nullptr;
    if (text == nullptr || !pu_str_clone(text, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}
pu_bool ranking_set_target_class(const char *text, void *instance) {
    return replace_text(&of(instance)->target_class, text);
}
pu_bool ranking_set_target_property(const char *text, void *instance) {
    return replace_text(&of(instance)->target_property, text);
}
pu_bool ranking_set_target_container(const char *text, void *instance) {
    return replace_text(&of(instance)->target_container, text);
}
// A null handler brings back the default criteria. user is stored as given and must stay valid for
// as long as the handler can be called by a refresh.
pu_bool ranking_set_search_handler(pmsd_cds_ranking_categorizer_criteria_make_handler handler,
                                   void *user, void *instance) {
    of(instance)->search_handler = handler;
    of(instance)->search_user = user;
    return true;
}
pu_bool ranking_set_sort_handler(pmsd_cds_ranking_categorizer_criteria_make_handler handler,
                                 void *user, void *instance) {
    of(instance)->sort_handler = handler;
    of(instance)->sort_user = user;
    return true;
}

}  // namespace

// Replaces the content of out. The class sits inside a quoted literal and is escaped; the property
// is a bare name and goes in as it stands. The refID condition keeps references, such as those
// this categorizer creates, from being ranked beside their originals.
pu_bool pmsd_cds_ranking_categorizer_default_search_criteria(const char *target_class,
                                                             const char *target_property,
                                                             pu_uchar_array *out) {
    pu_array_truncate(out);
    return pu_uchar_array_cats(out, "upnp:class derivedfrom \"") &&
           pmsd_cds_rdb_escape_string(out, target_class) &&
           pu_uchar_array_cats(out, "\" and @refID exists false and ") &&
           pu_uchar_array_cats(out, target_property) && pu_uchar_array_cats0(out, " != \"0\"");
}

const char *pmsd_cds_ranking_categorizer_interface_name_set_item_count(void) {
    return kSetItemCount;
}
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_class(void) {
    return kSetTargetClass;
}
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_property(void) {
    return kSetTargetProperty;
}
const char *pmsd_cds_ranking_categorizer_interface_name_set_target_container_id(void) {
    return kSetTargetContainer;
}
const char *pmsd_cds_ranking_categorizer_interface_name_set_search_criteria_make_handler(void) {
    return kSetSearchHandler;
}
const char *pmsd_cds_ranking_categorizer_interface_name_set_sort_criteria_make_handler(void) {
    return kSetSortHandler;
}

pupnp_function pmsd_cds_ranking_categorizer_query_interface(const char *name) {
    // Pairs the function that yields an interface name with its implementation. The entries share
    // one general function type, so a caller must convert the result back to the exact signature
    // of that interface before calling it, and a changed signature here has to be matched there.
    static const pmsd_cds_categorizer_entry kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, pmsd_cds_categorizer_fn(ranking_init)},
        {pmsd_cds_categorizer_interface_name_start, pmsd_cds_categorizer_fn(ranking_start)},
        {pmsd_cds_categorizer_interface_name_stop, pmsd_cds_categorizer_fn(ranking_stop)},
        {pmsd_cds_categorizer_interface_name_free, pmsd_cds_categorizer_fn(ranking_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         pmsd_cds_categorizer_fn(ranking_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         pmsd_cds_categorizer_fn(ranking_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node,
         pmsd_cds_categorizer_fn(ranking_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id,
         pmsd_cds_categorizer_fn(ranking_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id,
         pmsd_cds_categorizer_fn(ranking_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title, pmsd_cds_categorizer_fn(ranking_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener,
         pmsd_cds_categorizer_fn(ranking_event_listener)},
        {pmsd_cds_categorizer_interface_name_set_restricted_value,
         pmsd_cds_categorizer_fn(ranking_set_restricted)},
        {pmsd_cds_ranking_categorizer_interface_name_set_item_count,
         pmsd_cds_categorizer_fn(ranking_set_item_count)},
        {pmsd_cds_ranking_categorizer_interface_name_set_target_class,
         pmsd_cds_categorizer_fn(ranking_set_target_class)},
        {pmsd_cds_ranking_categorizer_interface_name_set_target_property,
         pmsd_cds_categorizer_fn(ranking_set_target_property)},
        {pmsd_cds_ranking_categorizer_interface_name_set_target_container_id,
         pmsd_cds_categorizer_fn(ranking_set_target_container)},
        {pmsd_cds_ranking_categorizer_interface_name_set_search_criteria_make_handler,
         pmsd_cds_categorizer_fn(ranking_set_search_handler)},
        {pmsd_cds_ranking_categorizer_interface_name_set_sort_criteria_make_handler,
         pmsd_cds_categorizer_fn(ranking_set_sort_handler)},
    };
    return pmsd_cds_categorizer_find(kTable, name);
}

pupnp_query_interface pmsd_cds_ranking_categorizer_get_query_interface(void) {
    return pmsd_cds_ranking_categorizer_query_interface;
}
