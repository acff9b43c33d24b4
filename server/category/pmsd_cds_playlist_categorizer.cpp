// The playlist categorizer.
//
// Decisions a reader would not guess:
// - Playlist containers are found by title below the own container and cached by name for
//   the length of a run; the cache is emptied at every run end, when containers may go.
// - A playlist container takes the album art of the playlist object itself (a container
//   carrying "pemra:playlist"), at creation and whenever that object changes.
#include "server/category/pmsd_cds_playlist_categorizer.h"

#include <string.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"
#include "util/pu_time.h"

namespace {

// Gathers objects that name a playlist into one container per name. playlist_event_listener reads
// the name from the event's object; on_added finds or makes the container, then references an item
// in it or, for the playlist object itself, rewrites the container, and on_changed handles later
// changes of that object. Deletion events set removed, a start of run clears it and counts up
// runs, and end_of_run reads both to decide whether to look for empty containers. The lock covers
// adding, changing and ending.
const char kTag[] = "pmsd_cds_playlist_categorizer";
const char kSetCreateClass[] = "pmsd_cds_playlist_categorizer_set_create_class";
const char kPlaylistClass[] = "object.container.playlistContainer";

// Allocated zeroed and without a constructor, so the members have to stay plain data; removed and
// runs start at 0.
struct playlist {
    pmsd_cds_categorizer_names names;
    pu_str_array create_classes;
    pu_mutex lock;
    pu_param cache;  // playlist name -> container id
    uint8_t removed;
    uint32_t runs;
};

playlist *of(void *instance) {
    return static_cast<playlist *>(instance);
}

#define FAIL_HERE(what) pu_log_wv(kTag, "cannot %s", what)

bool is_container(const pav_didl_object *o) {
    return pav_didl_object_is_derived_from(o, "object.container");
}

// The container's DIDL-Lite with the album art of object (when it is a container).
bool container_didl(playlist *l, const char *id, const char *name, const pav_didl_object *object,
                    pu_uchar_array *didl) {
    // Stays empty for an item: its own album art does not become the playlist's.
    pu_str_array art;
    pu_str_array_init(&art);
    const char *names[] = {"upnp:albumArtURI"};
    bool ok = !is_container(object) || pmsd_cds_categorizer_copy_fragments(object, names, 1, &art);
    ok = ok && pmsd_cds_rdb_make_category_didl(didl, id, l->names.id, true, name, nullptr, nullptr,
                                               kPlaylistClass, &l->create_classes, &art, 0, 0);
    pu_str_array_free(&art);
    return ok;
}

// The id of the own container's child titled name, or "" when there is none.
bool find_by_title(playlist *l, pcrawler_fs_cds_context *event, const char *name, std::string *id) {
    pmsd_cds_categorizer_bytes result, criteria;
    id->clear();
    // A lookup without a result is not an error: id stays empty and on_added goes on to create the
    // container.
    if (!pmsd_cds_rdb_find_child_by_title(event->db, event->connection, l->names.id, name,
                                          &result.a, &criteria.a)) {
        return true;
    }
    pmsd_cds_categorizer_objects found;
    std::string_view text = pmsd_cds_categorizer_text(&result.a);
    // A result that cannot be parsed is an error, since taking it for absence would create a
    // second container of the same name.
    if (!pav_didl_parser_packed_parse2(text.data(), text.size(), true, &found.a)) return false;
    // The id is taken from a single match; otherwise it stays empty.
    if (found.count() == 1) {
        const char *v = pmsd_cds_categorizer_object_attribute(found.at(0), "id");
        if (v != nullptr) *id = v;
    }
    return true;
}

// Replaces the whole document, built anew from the name and the event's object, rather than
// patching the stored one. Both callers come here with a container object, so the art written is
// the one that object carries now.
bool update_container(playlist *l, pcrawler_fs_cds_context *event, const std::string &id,
                      const char *name) {
    pmsd_cds_categorizer_bytes didl;
    if (!container_didl(l, id.c_str(), name, event->object, &didl.a)) return false;
    std::string_view text = pmsd_cds_categorizer_text(&didl.a);
    return pcdsrdb_update_object(event->db, event->connection, text.data(), text.size());
}

bool on_added(playlist *l, pcrawler_fs_cds_context *event, const char *name) {
    // Held from the lookup to the end, so two entries of a new playlist cannot both miss it and
    // create two containers.
    pmsd_cds_categorizer_guard g(&l->lock);
    std::string id;
    if (const char *cached = pu_param_get_value_by_name(&l->cache, name)) {
        id = cached;
    } else {
        if (!find_by_title(l, event, name, &id)) {
            pu_log_wv(kTag, "cannot look up the playlist container %s", name);
            return false;
        }
        if (id.empty()) {
            // The id has to exist before the document, and the document before the object is
            // stored. A failure in one of these steps leaves no cache entry behind.
            pmsd_cds_categorizer_bytes new_id, didl;
            if (!pmsd_cds_rdb_make_object_id(event->db, event->connection, l->names.prefix,
                                             &new_id.a)) {
                pu_log_wv(kTag, "cannot make an object id for the playlist container %s", name);
                return false;
            }
            id = pu_uchar_array_str(&new_id.a);
            if (!container_didl(l, id.c_str(), name, event->object, &didl.a)) {
                pu_log_wv(kTag, "cannot build the DIDL-Lite of the playlist container %s", name);
                return false;
            }
            std::string_view text = pmsd_cds_categorizer_text(&didl.a);
            if (!pcdsrdb_create_object(event->db, event->connection, text.data(), text.size())) {
                pu_log_wv(kTag, "cannot create the playlist container %s", name);
                return false;
            }
        }
        // Set before the reference is made, so the next entry of the playlist skips the database
        // lookup.
        if (!pu_param_set(&l->cache, name, id.c_str())) return false;
    }
    // Entries and playlist object may come in either order. If the entries of "Mix" come first,
    // the container is made without art and the playlist object arriving later fills it in through
    // update_container; if the object comes first, the entries are referenced in the container it
    // made.
    if (!is_container(event->object)) {
        return pmsd_cds_categorizer_create_reference(id.c_str(), l->names.prefix, 1, event);
    }
    return update_container(l, event, id, name);
}

bool on_changed(playlist *l, pcrawler_fs_cds_context *event, const char *name) {
    // A changed item needs no work, as the container shows nothing of it. Further down, a playlist
    // without a container leaves nothing to update and the event still succeeds.
    if (!is_container(event->object)) return true;
    pmsd_cds_categorizer_guard g(&l->lock);
    std::string id;
    if (!find_by_title(l, event, name, &id)) return false;
    return id.empty() || update_container(l, event, id, name);
}

bool end_of_run(playlist *l, pcrawler_fs_cds_context *event) {
    pmsd_cds_categorizer_guard g(&l->lock);
    // runs is counted at the start of a run, so it is 1 here in the first one, which therefore
    // also looks at containers stored earlier. Later runs pay for the pass only after a deletion
    // event.
    if (l->removed || l->runs <= 1) {
        pu_elapse watch;
        pu_elapse_start(&watch);
        pu_log_iv(kTag, "sync category started.");
        pmsd_cds_categorizer_bytes result;
        pmsd_cds_categorizer_objects children;
        // The list is fetched in full before the loop, so destroying containers does not disturb
        // the iteration.
        bool ok =
            pmsd_cds_rdb_browse_children(event->db, event->connection, l->names.id, 0, 0,
                                         "@childCount", nullptr, nullptr, &children.a, &result.a);
        for (uint32_t i = 0; ok && i < children.count(); ++i) {
            const char *id = pmsd_cds_categorizer_object_attribute(children.at(i), "id");
            uint32_t count = 0;
            if (id == nullptr) continue;
            // A container whose count cannot be read is kept and ends the pass, because treating
            // it as empty could remove a filled one.
            if (!pmsd_cds_rdb_get_child_count(event->db, event->connection, id, &count)) {
                ok = false;
            } else if (count == 0 && !pcdsrdb_destroy_object(event->db, event->connection, id)) {
                ok = false;
            }
        }
        if (ok) {
            pu_log_iv(kTag, "sync category finished in %u msec.", pu_elapse_total(&watch));
        } else {
            pu_log_iv(kTag, "sync category finished (error) in %u msec.", pu_elapse_total(&watch));
        }
    }
    // Done whether or not the pass ran or succeeded, since a failed pass may already have
    // destroyed some containers. The failure itself is logged and does not fail the event.
    pu_str_array_truncate(&l->cache);
    return true;
}

// Takes no lock, so the listener has to be finished with the instance.
void playlist_free(void *instance, uintptr_t) {
    playlist *l = of(instance);
    if (l == nullptr) return;
    pmsd_cds_categorizer_names_free(&l->names);
    pu_str_array_free(&l->create_classes);
    pu_str_array_free(&l->cache);
    pu_mutex_free(&l->lock);
    pu_alloc_free(l);
}
void *playlist_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    auto *l = static_cast<playlist *>(pu_alloc_zero(sizeof(playlist)));
    if (l == nullptr) return nullptr;
    if (!pmsd_cds_categorizer_names_init(&l->names, id, parent_id, title, prefix, true)) {
        pu_alloc_free(l);
        return nullptr;
    }
    // The names already own their strings here and are released by hand; playlist_free would also
    // free a mutex that was not created.
    if (!pu_mutex_create(&l->lock)) {
        pmsd_cds_categorizer_names_free(&l->names);
        pu_alloc_free(l);
        return nullptr;
    }
    pu_str_array_init(&l->create_classes);
    pu_str_array_init(&l->cache);
    // Fixed at 1: the table below offers no setter for it, and the containers and references are
    // written as restricted by constants.
    l->names.restricted = 1;
    return l;
}
pu_bool playlist_start(void *) {
    return true;
}
void playlist_stop(void *) {}
void *playlist_register(pupnp_query_interface, const char *, const char *, const char *,
                        const char *, void *) {
    return nullptr;
}
pu_bool playlist_unregister(pupnp_query_interface, void *, void *) {
    return false;
}
pu_bool playlist_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    return pmsd_cds_categorizer_create_own_container(db, c, &of(instance)->names, 1);
}
// The event's source is not checked, so playlist objects from different crawlers are gathered
// alike.
pu_bool playlist_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *, void *instance) {
    playlist *l = of(instance);
    const char *name = pmsd_cds_categorizer_object_attribute(event->object, "pemra:playlist");
    switch (event->type) {
        case PCRAWLER_FS_EVENT_ADDED:
            return name == nullptr || on_added(l, event, name);
        case PCRAWLER_FS_EVENT_UPDATED:
            return name == nullptr || on_changed(l, event, name);
        // The name is not looked at, because the object that went may have been the last entry of
        // a playlist.
        case PCRAWLER_FS_EVENT_DESTROYED:
        case PCRAWLER_FS_EVENT_CHANGED_BY_CRAWLER:
            l->removed = 1;
            return true;
        case PCRAWLER_FS_EVENT_BEGIN: {
            pmsd_cds_categorizer_guard g(&l->lock);
            l->removed = 0;
            ++l->runs;
            return true;
        }
        case PCRAWLER_FS_EVENT_END:
        case PCRAWLER_FS_EVENT_CANCELED:
        case PCRAWLER_FS_EVENT_END_WITH_ERRORS:
            return end_of_run(l, event);
        default:
            return true;
    }
}
const char *playlist_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *playlist_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *playlist_get_title(void *instance) {
    return of(instance)->names.title;
}
// A class already listed is accepted without a second entry; a find result equal to the count
// means absent.
pu_bool playlist_set_create_class(const char *text, void *instance) {
    playlist *l = of(instance);
    if (text == nullptr) return false;
    if (pu_str_array_find(&l->create_classes, text) < pu_array_count(&l->create_classes.list)) {
        return true;
    }
    return pu_str_array_cato(&l->create_classes, text);
}

}  // namespace

const char *pmsd_cds_playlist_categorizer_interface_name_set_create_class(void) {
    return kSetCreateClass;
}

pupnp_function pmsd_cds_playlist_categorizer_query_interface(const char *name) {
    static const pmsd_cds_categorizer_entry kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, pmsd_cds_categorizer_fn(playlist_init)},
        {pmsd_cds_categorizer_interface_name_start, pmsd_cds_categorizer_fn(playlist_start)},
        {pmsd_cds_categorizer_interface_name_stop, pmsd_cds_categorizer_fn(playlist_stop)},
        {pmsd_cds_categorizer_interface_name_free, pmsd_cds_categorizer_fn(playlist_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         pmsd_cds_categorizer_fn(playlist_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         pmsd_cds_categorizer_fn(playlist_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node,
         pmsd_cds_categorizer_fn(playlist_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id,
         pmsd_cds_categorizer_fn(playlist_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id,
         pmsd_cds_categorizer_fn(playlist_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title,
         pmsd_cds_categorizer_fn(playlist_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener,
         pmsd_cds_categorizer_fn(playlist_event_listener)},
        {pmsd_cds_playlist_categorizer_interface_name_set_create_class,
         pmsd_cds_categorizer_fn(playlist_set_create_class)},
    };
    return pmsd_cds_categorizer_find(kTable, name);
}

pupnp_query_interface pmsd_cds_playlist_categorizer_get_query_interface(void) {
    return pmsd_cds_playlist_categorizer_query_interface;
}
