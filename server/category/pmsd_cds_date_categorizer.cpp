// The date categorizer.
//
// Decisions a reader would not guess:
// - Period numbers (Y, Y*100+M, (Y*100+M)*100+D) of containers known to exist are kept in a
//   sorted list so that most items need no database look-up. The list is emptied when a run
//   begins and again when it ends, since the run end may destroy the containers it names.
// - Year containers sit in the container named by the prefix (the tree gives the categorizer
//   its prefix as its id).
// - The calendar date is the item's dc:date in local time.
#include "server/category/pmsd_cds_date_categorizer.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "util/pu_alloc.h"
#include "util/pu_caltime.h"
#include "util/pu_log.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

// Files each item under a year, a month and, if enabled, a day container made from its dc:date,
// and puts a reference to the item in the deepest one. Callers reach the code through the query
// interface at the end, which maps names to the functions here. Added and updated events go from
// the listener to add, which secures the levels from the year down and then writes the reference;
// an update first removes the old references. A begin event resets the run state, and the events
// that close a run sweep out empty containers. The list of known periods is shared by these steps
// and used under the instance's mutex.
const char kTag[] = "pmsd_cds_date_categorizer";
const char kSetTargetClass[] = "pmsd_cds_date_categorizer_set_target_class";
const char kSetCreateClass[] = "pmsd_cds_date_categorizer_set_create_class";
const char kEnableDay[] = "pmsd_cds_date_categorizer_enable_day_category";

// One instance, allocated zeroed by date_init and released by date_free. Of the names only the
// prefix is required; ids, parents and the sweep at the end of a run rely on it.
struct date {
    pmsd_cds_categorizer_names names;  // id, parent id and title may be NULL
    // Class given to the containers of each level; it also decides which item properties are
    // copied into them. Being interned, it is not freed with the instance.
    const char *target_class;          // interned
    pu_str_array create_classes;
    // Stays 0 until date_create_node has asked the database; selects the form of the
    // empty-container question at the end of a run.
    uint8_t feature4;
    uint8_t day;
    // Set by a heavy sync event and cleared by the next begin event; while set, the end of a run
    // skips the empty-container sweep.
    uint8_t heavy;
    pu_mutex lock;
    pu_uint32_array known;  // sorted
};

date *of(void *instance) {
    return static_cast<date *>(instance);
}

#define FAIL_HERE(what) pu_log_wv(kTag, "cannot %s", what)

// The search needs the list sorted by this same comparator. One list serves the three levels
// because their numbers differ in length for four-digit years: 2024, 202403, 20240305.
bool known(const date *d, uint32_t number) {
    pu_bool found = false;
    pu_array_search_position(&d->known, &number, pu_uint32_array_comparator_default, nullptr,
                             &found);
    return found;
}

// One level of the hierarchy: creates the container unless it is known or exists.
bool ensure_level(date *d, pcrawler_fs_cds_context *event, uint32_t number, const char *parent,
                  const std::string &id, const char *title, const pu_caltime &cal) {
    // A hit skips the database look-up as well as the building of the document, so it must only
    // happen for containers that were found or created.
    if (known(d, number)) return true;
    pu_bool exists = false;
    if (!pcdsrdb_exists(event->db, event->connection, id.c_str(), &exists)) {
        pu_log_wv(kTag, "cannot check whether the date container %s exists", id.c_str());
        return false;
    }
    // An existing container is only remembered below; its title, date and copied properties stay
    // as they are.
    if (!exists) {
        char when[PAV_DIDL_DATE_LENGTH + 1];
        // The formatter returns the length written and the terminator is added here, hence the
        // extra byte in the buffer.
        when[pav_didl_date_fmt_caltime(when, &cal)] = '\0';
        const std::string date_element = std::string("<dc:date>") + when + "</dc:date>";
        const char *names[PMSD_CDS_CATEGORIZER_COPIED_MAX];
        uint32_t count = 0;
        // The copied properties come from the item that causes the creation; later items of the
        // same period do not change them. The callee is given no capacity, so the array must have
        // the shared maximum size.
        pmsd_cds_categorizer_copied_names(d->target_class, nullptr, false, names, &count);
        pu_str_array fragments;
        pu_str_array_init(&fragments);
        pu_uchar_array didl;
        pu_uchar_array_init(&didl);
        // The chain stops at the first failure, and both buffers are released below whatever the
        // outcome.
        bool ok = pu_str_array_cato(&fragments, date_element.c_str()) &&
                  pmsd_cds_categorizer_copy_fragments(event->object, names, count, &fragments) &&
                  pmsd_cds_rdb_make_category_didl(
                      &didl, id.c_str(), parent, d->names.restricted != 0, title, "dc:date",
                      nullptr, d->target_class, &d->create_classes, &fragments, 0, 0);
        if (ok) {
            // The view points into didl, so that buffer may be freed only after the object has
            // been created.
            std::string_view text = pmsd_cds_categorizer_text(&didl);
            ok = pcdsrdb_create_object(event->db, event->connection, text.data(), text.size());
        }
        pu_array_free(&didl);
        pu_str_array_free(&fragments);
        if (!ok) {
            pu_log_wv(kTag, "cannot create the date container %s", id.c_str());
            return false;
        }
    }
    // Reached only once the container is in the database. A failed creation returns earlier and
    // leaves the number unknown, so the next item of that period tries again.
    if (!pu_array_inserto_in_sort(&d->known, &number, pu_uint32_array_comparator_default,
                                  nullptr)) {
        FAIL_HERE("remember a date container: out of memory");
        return false;
    }
    return true;
}

// Returns true without adding anything when the item has no usable date, so an undated item does
// not fail its event.
bool add(date *d, pcrawler_fs_cds_context *event) {
    pmsd_cds_categorizer_guard g(&d->lock);
    const char *text = pmsd_cds_categorizer_object_property(event->object, "dc:date");
    int32_t when = 0;
    char normal[PAV_DIDL_DATE_NORMALIZE_SIZE];
    if (text == nullptr || text[0] == '\0' || pav_didl_date_scan(text, &when) == 0 ||
        !pav_didl_date_normalize(text, normal)) {
        pu_log_wv(kTag, "no usable dc:date: %s", text != nullptr ? text : "(none)");
        return true;
    }
    pu_caltime cal;
    // The local zone decides the period: an instant of 2023-12-31 23:30 UTC falls in 2024/01/01
    // where local time is one hour ahead.
    pu_caltime_local_from_time(&cal, when);
    const uint32_t y = static_cast<uint32_t>(cal.year), m = static_cast<uint32_t>(cal.month),
                   dd = static_cast<uint32_t>(cal.day);
    // With prefix "D-" and 5 March 2024 the ids become D-2024, D-202403 and D-20240305, and the
    // titles 2024, 2024/03 and 2024/03/05.
    const std::string prefix = d->names.prefix;
    const std::string year_id = prefix + std::to_string(y);
    const std::string month_id = prefix + std::to_string(y * 100 + m);
    const std::string day_id = prefix + std::to_string((y * 100 + m) * 100 + dd);
    char title[16];
    // Each container is dated at the start of its period. For 5 March 2024 the year gets 1
    // January, the month 1 March and the day 5 March, so month and day are filled in only as the
    // levels descend.
    pu_caltime level = {cal.year, 1, 1, 0, 0, 0, 0};
    snprintf(title, sizeof title, "%04u", y);
    // The year must come first because the month names it as parent, and likewise the month before
    // the day.
    if (!ensure_level(d, event, y, prefix.c_str(), year_id, title, level)) return false;
    level.month = cal.month;
    snprintf(title, sizeof title, "%04u/%02u", y, m);
    if (!ensure_level(d, event, y * 100 + m, year_id.c_str(), month_id, title, level)) {
        return false;
    }
    // Without the day level the reference goes into the month container.
    const std::string *target = &month_id;
    if (d->day) {
        level.day = cal.day;
        snprintf(title, sizeof title, "%04u/%02u/%02u", y, m, dd);
        if (!ensure_level(d, event, (y * 100 + m) * 100 + dd, month_id.c_str(), day_id, title,
                          level)) {
            return false;
        }
        target = &day_id;
    }
    if (!pmsd_cds_categorizer_create_reference(target->c_str(), d->names.prefix,
                                               d->names.restricted, event)) {
        pu_log_wv(kTag, "cannot add a reference to the date container %s", target->c_str());
        return false;
    }
    return true;
}

// Ends a run however it finished. Failures inside the sweep are logged there and do not fail the
// event.
bool end_of_run(date *d, pcrawler_fs_cds_context *event) {
    pmsd_cds_categorizer_guard g(&d->lock);
    if (!d->heavy) {
        pu_elapse watch;
        pu_elapse_start(&watch);
        // The id may be NULL, and the prefix then names the container to sweep, as it does when
        // references are removed for an update.
        const char *own = d->names.id != nullptr ? d->names.id : d->names.prefix;
        pmsd_cds_categorizer_destroy_empty_containers(event->db, event->connection, own,
                                                      d->feature4, kTag);
        pu_log_dv(kTag, "destroy_empty_containers: %u msec", pu_elapse_total(&watch));
    }
    // Done even when the sweep was skipped, so no number is carried into the next run.
    pu_array_truncate(&d->known);
    return true;
}

// Also the clean-up for an instance that date_init has only partly filled, which works because the
// memory starts zeroed. The mutex must already exist, since it is freed here too.
void date_free(void *instance, uintptr_t) {
    date *d = of(instance);
    if (d == nullptr) return;
    pmsd_cds_categorizer_names_free(&d->names);
    pu_str_array_free(&d->create_classes);
    pu_array_free(&d->known);
    pu_mutex_free(&d->lock);
    pu_alloc_free(d);
}
// Returns NULL without a prefix or when a resource cannot be obtained. The defaults are restricted
// containers of class object.container with the day level on.
void *date_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    if (prefix == nullptr) return nullptr;
    auto *d = static_cast<date *>(pu_alloc_zero(sizeof(date)));
    if (d == nullptr) return nullptr;
    pu_str_array_init(&d->create_classes);
    pu_uint32_array_init(&d->known);
    d->names.restricted = 1;
    d->day = 1;
    d->target_class = pav_didl_get_class_name("object.container");
    // date_free cannot be used on this path because it would free a mutex that was never created.
    if (!pu_mutex_create(&d->lock)) {
        pu_alloc_free(d);
        return nullptr;
    }
    if (!pu_str_clone(id, &d->names.id) || !pu_str_clone(parent_id, &d->names.parent_id) ||
        !pu_str_clone(title, &d->names.title) || !pu_str_clone(prefix, &d->names.prefix)) {
        date_free(d, 0);
        return nullptr;
    }
    return d;
}
// There is nothing to start, but true is needed: a child that returns false ends the group's start
// walk.
pu_bool date_start(void *) {
    return true;
}
void date_stop(void *) {}
void *date_register(pupnp_query_interface, const char *, const char *, const char *, const char *,
                    void *) {
    pu_log_wv(kTag, "a date categorizer takes no children");
    return nullptr;
}
pu_bool date_unregister(pupnp_query_interface, void *, void *) {
    return true;
}
// Without an id, parent id or title no container is made here and the call succeeds. Year
// containers still go under the container whose id is the prefix, so that one has to exist by
// other means.
pu_bool date_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    date *d = of(instance);
    if (d->names.id == nullptr || d->names.parent_id == nullptr || d->names.title == nullptr) {
        return true;
    }
    d->feature4 = pmsd_cds_categorizer_feature4(db) ? 1 : 0;
    // The category container itself is created restricted, whatever value was set for the period
    // containers.
    if (!pmsd_cds_categorizer_create_own_container(db, c, &d->names, 1)) {
        pu_log_wv(kTag, "cannot create the date category container %s",
                  (d->names.id ? d->names.id : "(none)"));
        return false;
    }
    return true;
}
// True means handled or deliberately ignored; false fails the event. The parent object is not
// used.
pu_bool date_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *, void *instance) {
    date *d = of(instance);
    switch (event->type) {
        case PCRAWLER_FS_EVENT_ADDED:
        case PCRAWLER_FS_EVENT_UPDATED: {
            if (event->object == nullptr) {
                pu_log_wv(kTag, "an event without an object");
                return true;
            }
            // Only items are filed by date; containers are passed over with success.
            if (pav_didl_object_is_derived_from(event->object, "object.container")) return true;
            if (pmsd_cds_categorizer_object_property(event->object, "upnp:class") == nullptr) {
                pu_log_wv(kTag, "an object without upnp:class");
            }
            // The date may have changed, so the old references go before the item is filed afresh.
            // An item moved from March to April loses its March reference here, and a March
            // container left empty stays until the sweep.
            if (event->type == PCRAWLER_FS_EVENT_UPDATED) {
                const char *object_id = pmsd_cds_categorizer_object_attribute(event->object, "id");
                const char *own = d->names.id != nullptr ? d->names.id : d->names.prefix;
                // This guard ends with the block, so the mutex is released before add takes it
                // again.
                pmsd_cds_categorizer_guard g(&d->lock);
                pu_uchar_array criteria, result;
                pu_array objects;
                pu_uchar_array_init(&criteria);
                pu_uchar_array_init(&result);
                pu_array_init(&objects, sizeof(pav_didl_object));
                const bool removed =
                    object_id != nullptr &&
                    pmsd_cds_rdb_destroy_references(event->db, event->connection, object_id, own,
                                                    &criteria, &result, &objects);
                // The buffers are released before the result is tested, so the failure return
                // leaks nothing.
                pav_didl_object_array_free_object(&objects);
                pu_array_free(&criteria);
                pu_array_free(&result);
                if (!removed) {
                    pu_log_wv(kTag, "cannot remove the date references of object %s", object_id);
                    return false;
                }
            }
            if (!add(d, event)) {
                pu_log_wv(kTag, "the item was not categorised");
                return false;
            }
            return true;
        }
        case PCRAWLER_FS_EVENT_BEGIN: {
            pmsd_cds_categorizer_guard g(&d->lock);
            // Clears the mark of an earlier run; a heavy sync event therefore counts only when it
            // comes after the begin event.
            d->heavy = 0;
            pu_array_truncate(&d->known);
            return true;
        }
        case PCRAWLER_FS_EVENT_END:
        case PCRAWLER_FS_EVENT_CANCELED:
        case PCRAWLER_FS_EVENT_END_WITH_ERRORS:
            return end_of_run(d, event);
        case PCRAWLER_FS_EVENT_HEAVY_SYNC:
            d->heavy = 1;
            return true;
        default:
            return true;
    }
}
// The text still belongs to the instance, and it is NULL if none was given at init; the same holds
// for the parent id and the title.
const char *date_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *date_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *date_get_title(void *instance) {
    return of(instance)->names.title;
}
// Affects only containers and references created afterwards. With 0, a new reference copies the
// item's own restricted attribute.
pu_bool date_set_restricted(uint8_t value, void *instance) {
    of(instance)->names.restricted = value;
    return true;
}
// An unknown or NULL class is refused and the former one stays in force.
pu_bool date_set_target_class(const char *text, void *instance) {
    const char *interned = text != nullptr ? pav_didl_get_class_name(text) : nullptr;
    if (interned == nullptr) {
        pu_log_wv(kTag, "unknown class: %s", text != nullptr ? text : "(null)");
        return false;
    }
    of(instance)->target_class = interned;
    return true;
}
pu_bool date_set_create_class(const char *text, void *instance) {
    date *d = of(instance);
    if (text == nullptr) return false;
    // The search yields the list's count when the text is absent, so a smaller position means a
    // duplicate, which is accepted without being added again.
    if (pu_str_array_find(&d->create_classes, text) < pu_array_count(&d->create_classes.list)) {
        return true;
    }
    if (!pu_str_array_cato(&d->create_classes, text)) {
        pu_log_wv(kTag, "cannot add the create class %s", text);
        return false;
    }
    return true;
}
// Zero makes later items land in their month container; references already placed in day
// containers are not moved.
pu_bool date_enable_day(uint8_t value, void *instance) {
    of(instance)->day = value;
    return true;
}

}  // namespace

const char *pmsd_cds_date_categorizer_interface_name_set_target_class(void) {
    return kSetTargetClass;
}
const char *pmsd_cds_date_categorizer_interface_name_set_create_class(void) {
    return kSetCreateClass;
}
const char *pmsd_cds_date_categorizer_interface_name_enable_day_category(void) {
    return kEnableDay;
}

// The functions are stored under one generic pointer type, so a caller must cast the result back
// to the signature that belongs to the name. An unknown or NULL name gives NULL.
pupnp_function pmsd_cds_date_categorizer_query_interface(const char *name) {
    static const pmsd_cds_categorizer_entry kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, pmsd_cds_categorizer_fn(date_init)},
        {pmsd_cds_categorizer_interface_name_start, pmsd_cds_categorizer_fn(date_start)},
        {pmsd_cds_categorizer_interface_name_stop, pmsd_cds_categorizer_fn(date_stop)},
        {pmsd_cds_categorizer_interface_name_free, pmsd_cds_categorizer_fn(date_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         pmsd_cds_categorizer_fn(date_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         pmsd_cds_categorizer_fn(date_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node,
         pmsd_cds_categorizer_fn(date_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id,
         pmsd_cds_categorizer_fn(date_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id,
         pmsd_cds_categorizer_fn(date_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title, pmsd_cds_categorizer_fn(date_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener,
         pmsd_cds_categorizer_fn(date_event_listener)},
        {pmsd_cds_categorizer_interface_name_set_restricted_value,
         pmsd_cds_categorizer_fn(date_set_restricted)},
        {pmsd_cds_date_categorizer_interface_name_set_target_class,
         pmsd_cds_categorizer_fn(date_set_target_class)},
        {pmsd_cds_date_categorizer_interface_name_set_create_class,
         pmsd_cds_categorizer_fn(date_set_create_class)},
        {pmsd_cds_date_categorizer_interface_name_enable_day_category,
         pmsd_cds_categorizer_fn(date_enable_day)},
    };
    return pmsd_cds_categorizer_find(kTable, name);
}

pupnp_query_interface pmsd_cds_date_categorizer_get_query_interface(void) {
    return pmsd_cds_date_categorizer_query_interface;
}
