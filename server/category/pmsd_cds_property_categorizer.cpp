// The property categorizer.
//
// Decisions a reader would not guess:
// - Value containers are found by title below their parent and kept in a cache keyed by
//   (parent id, title); a container the run end destroys leaves the cache with it, so a later
//   event never references into a destroyed container. Each run starts with an empty cache,
//   and a reference that a cached container refuses (a failed batch rolled it back) drops the
//   cache and looks the container up again.
// - At the end of a run the children of the parent that hold nothing are destroyed, and
//   music album containers take their album art, creators, artists and genres from their
//   items again; a heavy synchronisation skips this pass. The album pass runs only when an item
//   was added, updated or destroyed here since the last one: each added item is merged into its
//   container as it comes and the merge never drops a value, so after a run of unchanged files
//   (the first after a start included: what earlier runs added was merged as it was stored)
//   the pass would read every album's children to write nothing.
// - The properties copied into a value container follow its class: music albums take
//   dc:creator, upnp:artist, upnp:genre and upnp:albumArtURI, music artists dc:creator, and
//   video albums by album or movie genres by genre take pemra:upperTransferableTag. An existing
//   container gains a value it lacks; a differing value is replaced only by a first track
//   (upnp:originalTrackNumber "1"). An item without tags clears the container's tags.
// - With an intermediate-container text, each value container sits inside an intermediate
//   container (pemra:info bit 0 set) titled by the text with the placeholder replaced by the
//   value; value containers have the bit clear.
#include "server/category/pmsd_cds_property_categorizer.h"

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "util/charset/pcu_regex.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

// Groups items by the value of one property into value containers and can offer those containers
// as parents to child categorizers. prop_event_listener picks the parent, which is the event's
// parent object or the own container; add then finds or makes the value container and references
// the item, and notify_children passes the event to the group. end_of_run removes what is empty
// and refreshes albums. The cache and items_changed are shared under the lock, which is released
// before events go to the children. The setters take no lock, so they belong before the first
// event.
const char kTag[] = "pmsd_cds_property_categorizer";
const char kSetDefaultValue[] = "pmsd_cds_property_categorizer_set_default_property_value";
const char kSetTargetProperty[] = "pmsd_cds_property_categorizer_set_target_property";
const char kSetTargetClass[] = "pmsd_cds_property_categorizer_set_target_class";
const char kSetCreateClass[] = "pmsd_cds_property_categorizer_set_create_class";
const char kEnableIntermediate[] =
    "pmsd_cds_property_categorizer_enable_intermediate_container_creation";
const char kSetTitleHandler[] = "pmsd_cds_property_categorizer_set_title_generate_handler";
const char kSetIdHandler[] = "pmsd_cds_property_categorizer_set_id_generate_handler";
const char kEnableRefItems[] = "pmsd_cds_property_categorizer_enable_ref_item_creation";
// A regular expression with its brackets escaped, so it matches the literal text
// [[PARENT_CONTAINER_TITLE]].
const char kPlaceholder[] = "\\[\\[PARENT_CONTAINER_TITLE\\]\\]";
const char kMusicAlbum[] = "object.container.album.musicAlbum";
const char kAlbumArt[] = "upnp:albumArtURI";
const char kTags[] = "pemra:upperTransferableTag";
// Keeps the two parts of a cache key apart: without it, parent "1" with title "23" and parent "12"
// with title "3" would share one key.
constexpr char kKeySeparator = '\x1f';

// Allocated zeroed without a constructor, so the members have to stay plain data and unset
// pointers are null. prop_free relies on this when prop_init fails halfway.
struct prop {
    pmsd_cds_categorizer_names names;  // id, parent id and title are NULL when nested
    // Null means that value containers sit directly below the parent.
    char *intermediate;
    char *default_value;
    // Not owned, so prop_free leaves it alone.
    const char *target_property;  // interned
    char *target_class;
    pu_str_array create_classes;
    pu_mutex lock;
    pu_param cache;  // parent id, separator, title -> container id
    pmsd_cds_categorizer_group group;
    pmsd_cds_categorizer_group_event_listener group_listener;
    // Not null after prop_init, so title_of calls it without a test.
    pmsd_cds_property_categorizer_title_generate_handler title_handler;
    void *title_user;
    // Null selects ids made from the prefix.
    pmsd_cds_property_categorizer_id_generate_handler id_handler;
    void *id_user;
    // Null means that documents are stored as built.
    pmsd_cds_categorizer_pre_create_container_handler pre_create;
    void *pre_create_user;
    pcu_regex *placeholder;
    // With 0 the level provides containers but puts no references into them.
    uint8_t ref_items;
    // Set by a heavy-synchronisation event and cleared at the next start of run.
    uint8_t heavy;
    uint8_t items_changed;  // an item event came since the last album pass
    uint32_t runs;
};

prop *of(void *instance) {
    return static_cast<prop *>(instance);
}

// One missing name is enough to count as nested. Such an instance has no container of its own, so
// its parent has to come with the event.
bool nested(const prop *p) {
    return p->names.id == nullptr || p->names.parent_id == nullptr || p->names.title == nullptr;
}

// Null equals nothing, not even another null, so two missing texts do not count as a match.
bool is(const char *a, const char *b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

// The properties that follow the items into this categorizer's value containers.
std::vector<const char *> copied_names(const prop *p) {
    // Worked out at each call, so a change of target class or property takes effect at once. An
    // empty list tells add that there is nothing to refresh.
    const char *names[PMSD_CDS_CATEGORIZER_COPIED_MAX];
    uint32_t count = 0;
    pmsd_cds_categorizer_copied_names(p->target_class, p->target_property, true, names, &count);
    return std::vector<const char *>(names, names + count);
}

// The pointers belong to o, which has to outlive the result. A null object or an absent property
// gives an empty list.
std::vector<const pav_didl_object_property *> values_of(const pav_didl_object *o,
                                                        const char *name) {
    std::vector<const pav_didl_object_property *> out;
    // The property array is searched by interned name, so the plain text is exchanged for it
    // first.
    const char *interned = pav_didl_get_element_name(name);
    const uint32_t n = o ? pav_didl_object_property_array_count(o->properties, interned) : 0;
    for (uint32_t i = 0; i < n; ++i) {
        out.push_back(pav_didl_object_property_array_find(o->properties, interned, i));
    }
    return out;
}

// Compares position by position: the lists A, B and B, A count as different.
bool same_texts(const std::vector<const pav_didl_object_property *> &a,
                const std::vector<const pav_didl_object_property *> &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (!is(a[i]->value, b[i]->value)) return false;
    }
    return true;
}

bool has_text(const std::vector<const pav_didl_object_property *> &list, const char *text) {
    for (const auto *p : list) {
        if (is(p->value, text)) return true;
    }
    return false;
}

// The copied properties of one container while items are merged into it.
struct merge_state {
    // names, values and stored run in parallel by index. The values point into the parsed
    // container and, after a merge, into the items, so these have to stay alive until write is
    // done.
    std::vector<const char *> names;
    std::vector<std::vector<const pav_didl_object_property *>> values;
    std::vector<size_t> stored;  // how many elements of each name the container holds
    bool changed = false;

    merge_state(const prop *p, const pav_didl_object *container) : names(copied_names(p)) {
        for (const char *n : names) {
            values.push_back(values_of(container, n));
            // Counted before merging, because values may grow or shrink while the document still
            // holds the original elements.
            stored.push_back(values.back().size());
        }
    }
    // The order of items matters. With the stored creator A, an item of track 2 by B leaves A in
    // place, while an item of track 1 by B replaces it with B.
    void merge(const pav_didl_object *item) {
        const char *track = pmsd_cds_categorizer_object_property(item, "upnp:originalTrackNumber");
        // A text comparison: "1" qualifies, "01" does not.
        const bool first_track = is(track, "1");
        for (size_t i = 0; i < names.size(); ++i) {
            auto from_item = values_of(item, names[i]);
            auto &current = values[i];
            if (strcmp(names[i], kTags) == 0) {
                if (from_item.empty()) {
                    // Clearing a list that is already empty is no change and so causes no database
                    // write.
                    changed = changed || !current.empty();
                    current.clear();
                    continue;
                }
                // Tags form a union: stored x merged with x and y becomes x and y.
                for (const auto *t : from_item) {
                    if (!has_text(current, t->value)) {
                        current.push_back(t);
                        changed = true;
                    }
                }
            } else if (from_item.empty()) {
                continue;
            } else if (current.empty()) {
                // An empty list takes over the item's values whatever its track number. For album
                // art this is the one way in, since the replacement below leaves art out.
                current = from_item;
                changed = true;
            } else if (strcmp(names[i], kAlbumArt) != 0 && first_track &&
                       !same_texts(current, from_item)) {
                current = from_item;
                changed = true;
            }
        }
    }
    // Rewrites the container's document (didl) with the merged values and stores it.
    bool write(pcdsrdb *db, pcdsrdb_connection *c, pu_uchar_array *didl) const {
        // Spares the database write when merging altered nothing, for instance for a second track
        // with the same artist and genre.
        if (!changed) return true;
        // Takes out as many elements of a name as the stored document holds. This has to come
        // before the appending, which uses the same names and could otherwise lose its new
        // elements to the removal.
        for (size_t i = 0; i < names.size(); ++i) {
            for (size_t k = 0; k < stored[i]; ++k) {
                if (!pmsd_cds_rdb_remove_element(didl, names[i])) return false;
            }
        }
        // Unchanged lists are appended too, since the loop above removed them together with the
        // changed ones.
        for (const auto &list : values) {
            for (const auto *v : list) {
                if (!pmsd_cds_rdb_append_property(didl, v, nullptr, 0)) return false;
            }
        }
        std::string_view text = pmsd_cds_categorizer_text(didl);
        return pcdsrdb_update_object(db, c, text.data(), text.size());
    }
};

// Brings an existing container up to date from one item or from all its children.
bool refresh_container(prop *p, pcdsrdb *db, pcdsrdb_connection *c, const char *container_id,
                       const pav_didl_object *item) {
    pmsd_cds_categorizer_bytes didl;
    pmsd_cds_categorizer_objects container;
    // The container is fetched both parsed, for comparing values, and as text, for rewriting. An
    // id that does not yield exactly one object is an error.
    if (!pmsd_cds_rdb_get_metadata(db, c, container_id, nullptr, &container.a, &didl.a) ||
        container.count() != 1) {
        pu_log_wv(kTag, "cannot read the category container %s", container_id);
        return false;
    }
    merge_state state(p, container.at(0));
    // The short way for a single event: the other children are not read.
    if (item != nullptr) {
        state.merge(item);
        return state.write(db, c, &didl.a);
    }
    pmsd_cds_categorizer_bytes result;
    pmsd_cds_categorizer_objects children;
    if (!pmsd_cds_rdb_browse_children(db, c, container_id, 0, 0, "*", nullptr, nullptr, &children.a,
                                      &result.a)) {
        pu_log_wv(kTag, "cannot read the children of the category container %s", container_id);
        return false;
    }
    // Merging begins with the stored values and not from nothing; the children add to them or
    // replace them in the order in which they are listed.
    for (uint32_t i = 0; i < children.count(); ++i) state.merge(children.at(i));
    return state.write(db, c, &didl.a);
}

// Without an object the title is the categorizer's own, or empty when it has none.
bool title_of(prop *p, const pav_didl_object *object, std::string *title) {
    pmsd_cds_categorizer_bytes out;
    if (object == nullptr) {
        *title = p->names.title != nullptr ? p->names.title : "";
        return true;
    }
    if (!p->title_handler(object, &out.a, p->title_user)) return false;
    *title = pu_uchar_array_str(&out.a);
    return true;
}

// The text "[[PARENT_CONTAINER_TITLE]] (all)" with the title "Blue" gives "Blue (all)".
bool intermediate_title(prop *p, const std::string &title, std::string *out) {
    pmsd_cds_categorizer_bytes replaced;
    if (!pcu_regex_replace(p->placeholder, p->intermediate, title.c_str(), 0, nullptr,
                           &replaced.a)) {
        return false;
    }
    *out = pu_uchar_array_str(&replaced.a);
    return true;
}

// A missing id becomes an empty string, since a std::string must not be built from null; callers
// test for empty.
std::string id_of(const pav_didl_object *o) {
    const char *id = pmsd_cds_categorizer_object_attribute(o, "id");
    return id != nullptr ? id : "";
}

std::string title_property(const pav_didl_object *o) {
    const char *t = pmsd_cds_categorizer_object_property(o, "dc:title");
    return t != nullptr ? t : "";
}

// Looks for an element first and then for an attribute. A missing or non-numeric text counts as 0,
// which value_containers reads as a value container.
uint32_t info_of(const pav_didl_object *o) {
    const char *text = pmsd_cds_categorizer_object_property(o, "pemra:info");
    if (text == nullptr) text = pmsd_cds_categorizer_object_attribute(o, "pemra:info");
    return text != nullptr ? static_cast<uint32_t>(strtoul(text, nullptr, 10)) : 0;
}

// The id of the child of parent titled title, or "" when there is none.
bool find_by_title(pcdsrdb *db, pcdsrdb_connection *c, const char *parent, const std::string &title,
                   std::string *id) {
    pmsd_cds_categorizer_bytes result, criteria;
    id->clear();
    // A lookup without a result reports success with an empty id, so the caller goes on to create
    // the container.
    if (!pmsd_cds_rdb_find_child_by_title(db, c, parent, title.c_str(), &result.a, &criteria.a)) {
        return true;
    }
    pmsd_cds_categorizer_objects found;
    std::string_view text = pmsd_cds_categorizer_text(&result.a);
    // An unreadable result is an error and not an absence, since creating on that basis could
    // double the container.
    if (!pav_didl_parser_packed_parse2(text.data(), text.size(), true, &found.a)) return false;
    // Of several children with this title the first is used.
    if (found.count() > 0) *id = id_of(found.at(0));
    return true;
}

// The intermediate container of parent titled title (pemra:info bit 0 set), or "".
bool find_intermediate(pcdsrdb *db, pcdsrdb_connection *c, const char *parent,
                       const std::string &title, std::string *id) {
    pmsd_cds_categorizer_bytes result, criteria;
    id->clear();
    // Searching by info keeps a value container of the same title from being taken for an
    // intermediate one, which could happen when the text is nothing but the placeholder.
    if (!pmsd_cds_rdb_find_children_by_info(db, c, parent, 1, &result.a, &criteria.a)) return true;
    pmsd_cds_categorizer_objects found;
    std::string_view text = pmsd_cds_categorizer_text(&result.a);
    if (!pav_didl_parser_packed_parse2(text.data(), text.size(), true, &found.a)) return false;
    for (uint32_t i = 0; i < found.count(); ++i) {
        // The query is not given the title, so it is compared here, exactly.
        if (title_property(found.at(i)) == title) {
            *id = id_of(found.at(i));
            break;
        }
    }
    return true;
}

bool create_container(prop *p, pcrawler_fs_cds_context *event, const char *parent,
                      const std::string &title, int32_t info, const pu_str_array *fragments,
                      std::string *id) {
    pmsd_cds_categorizer_bytes new_id, didl;
    // A handler set through prop_set_id_handler decides the id; without one it is made from the
    // prefix.
    const bool made =
        p->id_handler != nullptr
            ? p->id_handler(event, parent, title.c_str(), &new_id.a, p->id_user)
            : pmsd_cds_rdb_make_object_id(event->db, event->connection, p->names.prefix, &new_id.a);
    if (!made) return false;
    *id = pu_uchar_array_str(&new_id.a);
    // title goes in twice, as the title of the container and as the value of its target property.
    if (!pmsd_cds_rdb_make_category_didl(&didl.a, id->c_str(), parent, p->names.restricted != 0,
                                         title.c_str(), p->target_property, title.c_str(),
                                         p->target_class, &p->create_classes, fragments, 0, info)) {
        // id is already filled at this point although no container exists, so callers have to go
        // by the return value.
        return false;
    }
    // Runs when the document is complete and not yet stored, so the handler can still alter it or
    // refuse the container by returning false.
    if (p->pre_create != nullptr && !p->pre_create(event, &didl.a, p->pre_create_user)) {
        return false;
    }
    std::string_view text = pmsd_cds_categorizer_text(&didl.a);
    return pcdsrdb_create_object(event->db, event->connection, text.data(), text.size());
}

// Finds or makes the value container for title below parent.
bool value_container(prop *p, pcrawler_fs_cds_context *event, const char *parent,
                     const std::string &title, std::string *id, bool *existed) {
    // Keyed by the parent passed in and not by the intermediate container, so a hit skips both
    // lookups.
    const std::string key = std::string(parent) + kKeySeparator + title;
    if (const char *cached = pu_param_get_value_by_name(&p->cache, key.c_str())) {
        *id = cached;
        *existed = true;
        return true;
    }
    std::string holder = parent;  // the container that holds the value container
    // For the parent 12, the title "Blue" and the text "[[PARENT_CONTAINER_TITLE]] (all)", the
    // container "Blue (all)" is found or made below 12, and its id takes the place of 12 as the
    // holder of "Blue".
    if (p->intermediate != nullptr) {
        std::string inter_title;
        if (!intermediate_title(p, title, &inter_title) ||
            !find_intermediate(event->db, event->connection, parent, inter_title, &holder)) {
            return false;
        }
        // find_intermediate empties holder before it searches, so an empty holder means that there
        // is none yet.
        if (holder.empty() &&
            !create_container(p, event, parent, inter_title, 1, nullptr, &holder)) {
            pu_log_wv(kTag, "cannot create the intermediate container %s below %s",
                      inter_title.c_str(), parent);
            return false;
        }
    }
    if (!find_by_title(event->db, event->connection, holder.c_str(), title, id)) return false;
    *existed = !id->empty();
    // A new container receives the properties of the item that caused it at creation, as fragments
    // of its first document.
    if (id->empty()) {
        pu_str_array fragments;
        pu_str_array_init(&fragments);
        const auto names = copied_names(p);
        const bool made =
            pmsd_cds_categorizer_copy_fragments(event->object, names.data(),
                                                static_cast<uint32_t>(names.size()), &fragments) &&
            create_container(p, event, holder.c_str(), title, 0, &fragments, id);
        pu_str_array_free(&fragments);
        if (!made) {
            pu_log_wv(kTag, "cannot create the category container %s below %s", title.c_str(),
                      parent);
            return false;
        }
    }
    // Found and new containers are cached alike; a failure before this point leaves no entry
    // behind.
    return pu_param_set(&p->cache, key.c_str(), id->c_str());
}

bool add(prop *p, pcrawler_fs_cds_context *event, const char *parent) {
    // Held over lookup, creation and reference, so two events with the same new value cannot both
    // create its container.
    pmsd_cds_categorizer_guard g(&p->lock);
    std::string title;
    // An empty title fails the event. It can come from a title handler or from a default value set
    // to an empty text.
    if (!title_of(p, event->object, &title) || title.empty()) {
        pu_log_wv(kTag, "no title for %s", id_of(event->object).c_str());
        return false;
    }
    std::string id;
    bool existed = false;
    if (!value_container(p, event, parent, title, &id, &existed)) return false;
    if (p->ref_items && !pmsd_cds_categorizer_create_reference(id.c_str(), p->names.prefix,
                                                               p->names.restricted, event)) {
        // A cached container may be gone with a rolled-back batch (its id even given again):
        // the cache is dropped and the container found or made once more.
        const bool retried = existed && pu_str_array_truncate(&p->cache) &&
                             value_container(p, event, parent, title, &id, &existed) &&
                             pmsd_cds_categorizer_create_reference(id.c_str(), p->names.prefix,
                                                                   p->names.restricted, event);
        // For a container made in this call existed is false, so the failure is reported without a
        // second try. After a retry existed describes the second lookup, which decides about the
        // refresh below.
        if (!retried) {
            pu_log_wv(kTag, "cannot add a reference to the category container %s", id.c_str());
            return false;
        }
    }
    // A container made in this call already has its properties from this very item, so merging is
    // left to containers that were found. Classes with nothing to copy skip the database read
    // altogether.
    if (existed && !copied_names(p).empty() &&
        !refresh_container(p, event->db, event->connection, id.c_str(), event->object)) {
        return false;
    }
    return true;
}

// The value containers below parent (inside intermediate containers when there are some).
bool value_containers(prop *p, pcdsrdb *db, pcdsrdb_connection *c, const char *parent,
                      pmsd_cds_categorizer_objects *out, std::vector<pav_didl_object *> *list,
                      std::vector<std::unique_ptr<pmsd_cds_categorizer_objects>> *inner) {
    // list will point into out and inner, so the caller has to keep both alive as long as it uses
    // list.
    pmsd_cds_categorizer_bytes result;
    if (!pmsd_cds_rdb_browse_children(db, c, parent, 0, 0, "*", nullptr, nullptr, &out->a,
                                      &result.a)) {
        return false;
    }
    for (uint32_t i = 0; i < out->count(); ++i) {
        pav_didl_object *o = out->at(i);
        // Items and objects without an id cannot serve as parents and are left out.
        if (!pmsd_cds_categorizer_is_container_element(o) || id_of(o).empty()) continue;
        // Without an intermediate text pemra:info is not looked at and the containers are taken as
        // they come.
        if (p->intermediate == nullptr) {
            list->push_back(o);
        } else if ((info_of(o) & 1u) == 0) {
            list->push_back(o);
        } else if (inner != nullptr) {
            // The children of an intermediate container need a holder of their own. Holding it by
            // pointer keeps its address when inner grows.
            inner->push_back(std::make_unique<pmsd_cds_categorizer_objects>());
            // Passing no inner limits the descent to one level: an intermediate container inside
            // another is skipped.
            if (!value_containers(p, db, c, id_of(o).c_str(), inner->back().get(), list, nullptr)) {
                return false;
            }
        }
    }
    return true;
}

// The value container of parent titled title when the cache knows it, read by its id (the
// common case of an item event, whose add has just looked the container up).
bool cached_container(prop *p, pcdsrdb *db, pcdsrdb_connection *c, const char *parent,
                      const std::string &title, pmsd_cds_categorizer_objects *out,
                      std::vector<pav_didl_object *> *list) {
    // Taken anew here, because add has released the lock by the time the children are notified.
    pmsd_cds_categorizer_guard g(&p->lock);
    const std::string key = std::string(parent) + kKeySeparator + title;
    const char *id = pu_param_get_value_by_name(&p->cache, key.c_str());
    pmsd_cds_categorizer_bytes result;
    // A missing cache entry, or an id that does not yield one object, is no error: notify_children
    // then lists the containers below the parent instead.
    if (id == nullptr || !pmsd_cds_rdb_get_metadata(db, c, id, nullptr, &out->a, &result.a) ||
        out->count() != 1) {
        return false;
    }
    list->push_back(out->at(0));
    return true;
}

bool notify_children(prop *p, pcrawler_fs_cds_context *event, const char *parent) {
    // Without child categorizers the reading below would be wasted work.
    if (pmsd_cds_categorizer_group_count(&p->group) == 0) return true;
    std::string title;
    // title stays empty for an event without an object, which goes to all value containers below
    // the parent.
    if (event->object != nullptr && !title_of(p, event->object, &title)) return false;
    pmsd_cds_categorizer_objects children;
    std::vector<pav_didl_object *> list;
    std::vector<std::unique_ptr<pmsd_cds_categorizer_objects>> inner;
    // An item event without intermediate containers first tries the single cached container. The
    // full listing is the fallback, and the way taken by events without an object.
    const bool listed =
        (event->object != nullptr && p->intermediate == nullptr &&
         cached_container(p, event->db, event->connection, parent, title, &children, &list)) ||
        value_containers(p, event->db, event->connection, parent, &children, &list, &inner);
    if (!listed) {
        pu_log_wv(kTag, "cannot list the category containers below %s", parent);
        return false;
    }
    for (pav_didl_object *container : list) {
        // An item event concerns the container of its own value: a track by A reaches the children
        // below A and not those below B.
        if (event->object != nullptr && title_property(container) != title) continue;
        // The container becomes the parent object in the child's listener, which takes its parent
        // id from there. The first failure ends the round.
        if (!p->group_listener(event, container, &p->group)) return false;
    }
    return true;
}

// Called before the event is worked on, so the mark stays even when filing the item fails.
void mark_changed(prop *p) {
    pmsd_cds_categorizer_guard g(&p->lock);
    p->items_changed = 1;
}

// The end-of-run pass over the parent's children.
bool end_of_run(prop *p, pcrawler_fs_cds_context *event, const char *parent) {
    pmsd_cds_categorizer_guard g(&p->lock);
    // items_changed keeps its value when the pass is skipped, so changes made during a heavy
    // synchronisation are still there for a later pass.
    if (p->heavy) {
        pu_log_dv(kTag, "skipped high-loaded sync process");
        return true;
    }
    pu_elapse watch;
    pu_elapse_start(&watch);
    pu_log_dv(kTag, "+++ started  high-loaded sync process");
    pmsd_cds_categorizer_bytes result;
    pmsd_cds_categorizer_objects children;
    bool ok = pmsd_cds_rdb_browse_children(event->db, event->connection, parent, 0, 0, "*", nullptr,
                                           nullptr, &children.a, &result.a);
    const bool album = is(p->target_class, kMusicAlbum);
    bool destroyed = false;
    if (album && !p->items_changed) pu_log_dv(kTag, "no item changed: the albums stay as they are");
    for (uint32_t i = 0; ok && i < children.count(); ++i) {
        const pav_didl_object *child = children.at(i);
        const std::string id = id_of(child);
        if (id.empty()) continue;
        const char *count_text = pmsd_cds_categorizer_object_attribute(child, "childCount");
        const bool container = pmsd_cds_categorizer_is_container_element(child);
        // A container without a childCount is not known to be empty and stays. A child that is not
        // a container element is removed as well.
        if (!container || (count_text != nullptr && strcmp(count_text, "0") == 0)) {
            if (pcdsrdb_destroy_object(event->db, event->connection, id.c_str())) {
                destroyed = true;
            } else {
                // Failed removals and refreshes are logged and the loop goes on; the pass fails
                // only when the children could not be listed.
                pu_log_wv(kTag, "cannot remove the empty category container %s", id.c_str());
            }
        } else if (album && p->items_changed &&
                   !refresh_container(p, event->db, event->connection, id.c_str(), nullptr)) {
            pu_log_wv(kTag, "cannot refresh the album container %s", id.c_str());
        }
    }
    // Dropped as a whole, because the entries are keyed by parent and title and cannot be looked
    // up by the destroyed id.
    if (destroyed) pu_str_array_truncate(&p->cache);
    // Stays set after a failed listing, so the next pass tries again.
    if (ok) p->items_changed = 0;
    pu_log_dv(kTag, "--- finished high-loaded sync process [%ums]", pu_elapse_total(&watch));
    return ok;
}

// ---- interface

void prop_free(void *instance, uintptr_t) {
    prop *p = of(instance);
    if (p == nullptr) return;
    pmsd_cds_categorizer_group_free(&p->group);
    pmsd_cds_categorizer_names_free(&p->names);
    pu_alloc_free(p->intermediate);
    pu_alloc_free(p->default_value);
    pu_alloc_free(p->target_class);
    pu_str_array_free(&p->create_classes);
    pu_str_array_free(&p->cache);
    pcu_regex_free(p->placeholder);
    pu_mutex_free(&p->lock);
    pu_alloc_free(p);
}

void *prop_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    // Container and reference ids are built from the prefix, so unlike the other names it is
    // required.
    if (prefix == nullptr) return nullptr;
    auto *p = static_cast<prop *>(pu_alloc_zero(sizeof(prop)));
    if (p == nullptr) return nullptr;
    pu_str_array_init(&p->create_classes);
    pu_str_array_init(&p->cache);
    pmsd_cds_categorizer_group_init(&p->group);
    p->group_listener = pmsd_cds_categorizer_group_get_event_listener();
    p->title_handler = pmsd_cds_property_categorizer_default_title;
    // The default title handler finds the target property and default value in the instance it
    // gets as user data; a handler set later brings its own user data.
    p->title_user = p;
    p->names.restricted = 1;
    p->ref_items = 1;
    // Created before the strings are cloned, because prop_free cleans up after later failures and
    // also frees the mutex. A failure here is therefore handled by hand.
    if (!pu_mutex_create(&p->lock)) {
        pu_alloc_free(p);
        return nullptr;
    }
    // With these defaults a fresh instance has no target property, so the default title handler
    // files items under "Unknown" in a plain object.container.
    if (!pu_str_clone(id, &p->names.id) || !pu_str_clone(parent_id, &p->names.parent_id) ||
        !pu_str_clone(title, &p->names.title) || !pu_str_clone(prefix, &p->names.prefix) ||
        !pu_str_clone("Unknown", &p->default_value) ||
        !pu_str_clone("object.container", &p->target_class) ||
        !pcu_regex_create(&p->placeholder, kPlaceholder, 0)) {
        prop_free(p, 0);
        return nullptr;
    }
    return p;
}
pu_bool prop_start(void *instance) {
    return pmsd_cds_categorizer_group_start(&of(instance)->group);
}
void prop_stop(void *instance) {
    pmsd_cds_categorizer_group_stop(&of(instance)->group);
}
void *prop_register(pupnp_query_interface child, const char *id, const char *parent_id,
                    const char *title, const char *prefix, void *instance) {
    return pmsd_cds_categorizer_group_add_child(&of(instance)->group, child, id, parent_id, title,
                                                prefix);
}
pu_bool prop_unregister(pupnp_query_interface child, void *child_instance, void *instance) {
    return pmsd_cds_categorizer_group_remove_child(&of(instance)->group, child, child_instance);
}
pu_bool prop_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    prop *p = of(instance);
    // A nested instance has no container to make; it works below the containers that its events
    // name.
    if (nested(p)) return true;
    // The own container is made before the nodes of the children, and its failure keeps them from
    // being made.
    return pmsd_cds_categorizer_create_own_container(db, c, &p->names, 1) &&
           pmsd_cds_categorizer_group_create_node(&p->group, db, c);
}
pu_bool prop_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *parent_object,
                            void *instance) {
    prop *p = of(instance);
    if (pmsd_cds_categorizer_object_attribute(event->object, "pemra:playlist") != nullptr) {
        return true;
    }
    // A parent object is given when another categorizer's group passes the event on; its id then
    // takes precedence over the own container.
    const char *parent = parent_object != nullptr
                             ? pmsd_cds_categorizer_object_attribute(parent_object, "id")
                             : p->names.id;
    // A nested instance called without a parent object has nowhere to file the item.
    if (parent == nullptr) return false;
    // Containers and events without an object are not filed, which also keeps a null object away
    // from add.
    const bool item = event->object != nullptr &&
                      !pav_didl_object_is_derived_from(event->object, "object.container");
    switch (event->type) {
        case PCRAWLER_FS_EVENT_QUEUED:
        case PCRAWLER_FS_EVENT_IDLE:
            return true;
        case PCRAWLER_FS_EVENT_ADDED:
            if (!item) return true;
            mark_changed(p);
            // The value container has to exist before the children hear of the item, because it is
            // their parent.
            return add(p, event, parent) && notify_children(p, event, parent);
        case PCRAWLER_FS_EVENT_UPDATED: {
            if (!item) return true;
            mark_changed(p);
            const char *object_id = pmsd_cds_categorizer_object_attribute(event->object, "id");
            if (object_id == nullptr) return false;
            {
                // The block ends the lock before add, which takes it for itself.
                pmsd_cds_categorizer_guard g(&p->lock);
                pmsd_cds_categorizer_bytes criteria, result;
                pmsd_cds_categorizer_objects objects;
                // An update is treated as removal and new filing, because the value may have
                // changed. A genre going from Rock to Jazz loses its reference below Rock and gets
                // one below Jazz; a Rock container left empty is removed by an end-of-run pass.
                if (!pmsd_cds_rdb_destroy_references(event->db, event->connection, object_id,
                                                     parent, &criteria.a, &result.a, &objects.a)) {
                    pu_log_wv(kTag, "cannot remove the category references of object %s",
                              object_id);
                    return false;
                }
            }
            return add(p, event, parent) && notify_children(p, event, parent);
        }
        case PCRAWLER_FS_EVENT_DESTROYED:
        case PCRAWLER_FS_EVENT_CHANGED_BY_CRAWLER:
            // References are not touched here: the event marks the albums as due for a refresh and
            // is passed on to the children.
            mark_changed(p);
            return notify_children(p, event, parent);
        case PCRAWLER_FS_EVENT_BEGIN: {
            pmsd_cds_categorizer_guard g(&p->lock);
            pu_str_array_truncate(&p->cache);
        }
            // Reset here, so a heavy-synchronisation event has to come after the start of its run
            // to have an effect.
            p->heavy = 0;
            ++p->runs;
            return notify_children(p, event, parent);
        case PCRAWLER_FS_EVENT_HEAVY_SYNC:
            p->heavy = 1;
            return notify_children(p, event, parent);
        case PCRAWLER_FS_EVENT_END:
        case PCRAWLER_FS_EVENT_CANCELED:
        case PCRAWLER_FS_EVENT_END_WITH_ERRORS: {
            // The children go first. When a nested categorizer removes the last album below an
            // artist, the listing made by end_of_run can already show that artist as empty and
            // remove it in the same run. end_of_run is called even if the children failed; the
            // failure is reported afterwards.
            const bool children_ok = notify_children(p, event, parent);
            return end_of_run(p, event, parent) && children_ok;
        }
        default:
            return true;
    }
}
const char *prop_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *prop_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *prop_get_title(void *instance) {
    return of(instance)->names.title;
}
// Passed on to the group, so nested levels follow the same setting. Containers already stored are
// not rewritten.
pu_bool prop_set_restricted(uint8_t value, void *instance) {
    of(instance)->names.restricted = value;
    return pmsd_cds_categorizer_group_set_restricted_value(&of(instance)->group, value);
}
// Null is accepted and takes the handler away again.
pu_bool prop_set_pre_create(pmsd_cds_categorizer_pre_create_container_handler handler, void *user,
                            void *instance) {
    of(instance)->pre_create = handler;
    of(instance)->pre_create_user = user;
    return true;
}
// Clones before freeing, so a failed clone leaves the old text in place.
bool replace_text(char **field, const char *text) {
    char *copy = nullptr;
    if (!pu_str_clone(text, &copy)) return false;
    pu_alloc_free(*field);
    *field = copy;
    return true;
}
pu_bool prop_set_default_value(const char *text, void *instance) {
    return replace_text(&of(instance)->default_value, text);
}
// Stores the interned name in place of the caller's text, so the caller may release its own. An
// unknown name is refused and the previous property stays in force.
pu_bool prop_set_target_property(const char *text, void *instance) {
    const char *interned = text != nullptr ? pav_didl_get_element_name(text) : nullptr;
    if (interned == nullptr) {
        pu_log_wv(kTag, "unknown property: %s", text != nullptr ? text : "(null)");
        return false;
    }
    of(instance)->target_property = interned;
    return true;
}
// Besides being written into new containers, the class decides which properties are copied from
// items and whether the album pass runs.
pu_bool prop_set_target_class(const char *text, void *instance) {
    return text != nullptr && replace_text(&of(instance)->target_class, text);
}
pu_bool prop_set_create_class(const char *text, void *instance) {
    prop *p = of(instance);
    if (text == nullptr) return false;
    // A class already listed is accepted without a second entry.
    if (pu_str_array_find(&p->create_classes, text) < pu_array_count(&p->create_classes.list)) {
        return true;
    }
    return pu_str_array_cato(&p->create_classes, text);
}
// Setting a text switches intermediate containers on; as null is refused, this function cannot
// switch them off.
pu_bool prop_enable_intermediate(const char *text, void *instance) {
    return text != nullptr && replace_text(&of(instance)->intermediate, text);
}
pu_bool prop_set_title_handler(pmsd_cds_property_categorizer_title_generate_handler handler,
                               void *user, void *instance) {
    if (handler == nullptr) return false;
    of(instance)->title_handler = handler;
    of(instance)->title_user = user;
    return true;
}
// Null is accepted, unlike for the title handler, and returns to ids made from the prefix.
pu_bool prop_set_id_handler(pmsd_cds_property_categorizer_id_generate_handler handler, void *user,
                            void *instance) {
    of(instance)->id_handler = handler;
    of(instance)->id_user = user;
    return true;
}
pu_bool prop_enable_ref_items(uint8_t value, void *instance) {
    of(instance)->ref_items = value;
    return true;
}

}  // namespace

pu_bool pmsd_cds_property_categorizer_default_title(const pav_didl_object *object,
                                                    pu_uchar_array *out, void *instance) {
    // instance has to be a property categorizer and object must not be null; title_of deals with a
    // missing object before it calls the handler.
    const prop *p = of(instance);
    const char *value = nullptr;
    if (p->target_property != nullptr) {
        // The first value decides: an item with the genres Rock and Jazz is filed under Rock. A
        // missing or empty first value falls through to the default.
        const pav_didl_object_property *v =
            pav_didl_object_property_array_find(object->properties, p->target_property, 0);
        if (v != nullptr && v->value != nullptr && v->value[0] != '\0') value = v->value;
    }
    if (value == nullptr) value = p->default_value != nullptr ? p->default_value : "";
    return pu_uchar_array_copys0(out, value);
}

const char *pmsd_cds_property_categorizer_interface_name_set_default_property_value(void) {
    return kSetDefaultValue;
}
const char *pmsd_cds_property_categorizer_interface_name_set_target_property(void) {
    return kSetTargetProperty;
}
const char *pmsd_cds_property_categorizer_interface_name_set_target_class(void) {
    return kSetTargetClass;
}
const char *pmsd_cds_property_categorizer_interface_name_set_create_class(void) {
    return kSetCreateClass;
}
const char *pmsd_cds_property_categorizer_interface_name_enable_intermediate_container_creation(
    void) {
    return kEnableIntermediate;
}
const char *pmsd_cds_property_categorizer_interface_name_set_title_generate_handler(void) {
    return kSetTitleHandler;
}
const char *pmsd_cds_property_categorizer_interface_name_set_id_generate_handler(void) {
    return kSetIdHandler;
}
const char *pmsd_cds_property_categorizer_interface_name_enable_ref_item_creation(void) {
    return kEnableRefItems;
}

// The table pairs name functions with handlers whose types are erased, so a caller has to cast a
// handler back to its exact type. A new setter cannot be reached through this lookup until it has
// an entry here.
pupnp_function pmsd_cds_property_categorizer_query_interface(const char *name) {
    static const pmsd_cds_categorizer_entry kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, pmsd_cds_categorizer_fn(prop_init)},
        {pmsd_cds_categorizer_interface_name_start, pmsd_cds_categorizer_fn(prop_start)},
        {pmsd_cds_categorizer_interface_name_stop, pmsd_cds_categorizer_fn(prop_stop)},
        {pmsd_cds_categorizer_interface_name_free, pmsd_cds_categorizer_fn(prop_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         pmsd_cds_categorizer_fn(prop_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         pmsd_cds_categorizer_fn(prop_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node,
         pmsd_cds_categorizer_fn(prop_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id,
         pmsd_cds_categorizer_fn(prop_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id,
         pmsd_cds_categorizer_fn(prop_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title, pmsd_cds_categorizer_fn(prop_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener,
         pmsd_cds_categorizer_fn(prop_event_listener)},
        {pmsd_cds_categorizer_interface_name_set_restricted_value,
         pmsd_cds_categorizer_fn(prop_set_restricted)},
        {pmsd_cds_categorizer_interface_name_set_pre_create_container_handler,
         pmsd_cds_categorizer_fn(prop_set_pre_create)},
        {pmsd_cds_property_categorizer_interface_name_set_default_property_value,
         pmsd_cds_categorizer_fn(prop_set_default_value)},
        {pmsd_cds_property_categorizer_interface_name_set_target_property,
         pmsd_cds_categorizer_fn(prop_set_target_property)},
        {pmsd_cds_property_categorizer_interface_name_set_target_class,
         pmsd_cds_categorizer_fn(prop_set_target_class)},
        {pmsd_cds_property_categorizer_interface_name_set_create_class,
         pmsd_cds_categorizer_fn(prop_set_create_class)},
        {pmsd_cds_property_categorizer_interface_name_enable_intermediate_container_creation,
         pmsd_cds_categorizer_fn(prop_enable_intermediate)},
        {pmsd_cds_property_categorizer_interface_name_set_title_generate_handler,
         pmsd_cds_categorizer_fn(prop_set_title_handler)},
        {pmsd_cds_property_categorizer_interface_name_set_id_generate_handler,
         pmsd_cds_categorizer_fn(prop_set_id_handler)},
        {pmsd_cds_property_categorizer_interface_name_enable_ref_item_creation,
         pmsd_cds_categorizer_fn(prop_enable_ref_items)},
    };
    return pmsd_cds_categorizer_find(kTable, name);
}

pupnp_query_interface pmsd_cds_property_categorizer_get_query_interface(void) {
    return pmsd_cds_property_categorizer_query_interface;
}
