// The folder-tree categorizer.
//
// Decisions a reader would not guess:
// - The directory cache maps a directory path to its container id in 100 buckets chosen from
//   the path's last five characters; it is emptied at the start of every run, since the
//   run may remove containers.
// - A directory is looked up in the database below the own container before it is created,
//   so a restart finds the containers made before.
#include "server/category/pmsd_cds_fs_tree_categorizer.h"

#include <string.h>

#include <string>
#include <vector>

#include "server/category/pmsd_cds_categorizer_private.h"
#include "server/category/pmsd_cds_rdb.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_mutex.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_str_array.h"

namespace {

// Turns crawler events into a tree of directory containers with item references in them.
// tree_event_listener takes the lock and passes a start of run to on_run_begins, an added item to
// on_added and an end of run to sweep. on_added splits the item's path into directories, resolves
// them from the root down through container_of and puts a reference into the deepest one. The
// roots and the cache are shared by these steps, so a start of run has to announce a root before
// items below it can be filed.
const char kTag[] = "pmsd_cds_fs_tree_categorizer";
const char kSetContainerClass[] = "pmsd_cds_fs_tree_categorizer_set_container_class";
const char kSourceFs[] = "FS";
constexpr uint32_t kBuckets = 100;

// Allocated zeroed by tree_init without running a constructor, so the members have to stay plain C
// structures that are set up by their own init calls.
struct tree {
    pmsd_cds_categorizer_names names;
    // Read from the database by tree_create_node and handed to sweep; until then it holds 0.
    uint8_t feature4;
    char *container_class;
    pu_str_array roots;  // directory paths ending with "/"
    pu_param cache[kBuckets];
    pu_mutex lock;
};

tree *of(void *instance) {
    return static_cast<tree *>(instance);
}

using guard = pmsd_cds_categorizer_guard;

void clear_cache(tree *t) {
    for (auto &bucket : t->cache) pu_str_array_truncate(&bucket);
}

// With a prefix ending in "/" this tests for lying below a directory: "/music/" is a prefix of
// "/music/a/" but not of "/music2/".
bool starts_with(const char *text, const char *prefix) {
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

void *tree_init(const char *id, const char *parent_id, const char *title, const char *prefix) {
    auto *t = static_cast<tree *>(pu_alloc_zero(sizeof(tree)));
    if (t == nullptr) return nullptr;
    if (!pmsd_cds_categorizer_names_init(&t->names, id, parent_id, title, prefix, true)) {
        pu_alloc_free(t);
        return nullptr;
    }
    if (!pu_str_clone("object.container", &t->container_class) || !pu_mutex_create(&t->lock)) {
        pmsd_cds_categorizer_names_free(&t->names);
        pu_alloc_free(t->container_class);
        pu_alloc_free(t);
        return nullptr;
    }
    t->names.restricted = 1;
    pu_str_array_init(&t->roots);
    for (auto &bucket : t->cache) pu_str_array_init(&bucket);
    return t;
}
pu_bool tree_start(void *) {
    return true;
}
void tree_stop(void *) {}
// Takes no lock, so no event or setter may still be running on the instance.
void tree_free(void *instance, uintptr_t) {
    tree *t = of(instance);
    if (t == nullptr) return;
    for (auto &bucket : t->cache) pu_str_array_free(&bucket);
    pu_str_array_free(&t->roots);
    pu_alloc_free(t->container_class);
    pmsd_cds_categorizer_names_free(&t->names);
    pu_mutex_free(&t->lock);
    pu_alloc_free(t);
}
void *tree_register(pupnp_query_interface, const char *, const char *, const char *, const char *,
                    void *) {
    return nullptr;
}
pu_bool tree_unregister(pupnp_query_interface, void *, void *) {
    return false;
}
// names.restricted is read here, so tree_set_restricted has to come first for its value to reach
// the own container.
pu_bool tree_create_node(pcdsrdb *db, pcdsrdb_connection *c, void *instance) {
    tree *t = of(instance);
    t->feature4 = pmsd_cds_categorizer_feature4(db) ? 1 : 0;
    return pmsd_cds_categorizer_create_own_container(db, c, &t->names, t->names.restricted);
}

// The directory's name: its last component without the trailing separator.
std::string directory_title(const std::string &dir) {
    // "/media/photos/" gives "photos". The loop stops at one character, so "/" is not stripped to
    // nothing.
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    size_t slash = d.rfind('/');
    return slash == std::string::npos ? d : d.substr(slash + 1);
}

// The directories from a root folder down to the one holding path, root first; false when
// the path lies outside every root.
bool directories_of(const tree *t, const char *path, std::vector<std::string> *dirs) {
    // For the root "/m/" and the path "/m/a/b.jpg" the first pass yields "/m/a/", which is no
    // root, and the second yields "/m/", which is. Inserting at the front leaves dirs as "/m/",
    // "/m/a/".
    std::string current = path;
    for (;;) {
        // Cut the last component (a directory path loses its trailing "/" first).
        if (!current.empty() && current.back() == '/') current.pop_back();
        size_t slash = current.rfind('/');
        if (slash == std::string::npos) return false;
        current.resize(slash + 1);
        dirs->insert(dirs->begin(), current);
        // pu_str_array_find answers with an index below the count for a hit, so this comparison
        // means found. It matches whole strings, which is why current keeps its trailing slash.
        if (pu_str_array_find(&t->roots, current.c_str()) < pu_array_count(&t->roots.list)) {
            return true;
        }
        if (current == "/") return false;
    }
}

// The container of a directory: from the cache, the database, or newly made.
bool container_of(tree *t, pcrawler_fs_cds_context *event, const std::string &dir,
                  const std::string &parent, std::string *id) {
    pu_param *bucket = &t->cache[pmsd_cds_fs_tree_categorizer_bucket(dir.c_str())];
    if (const char *cached = pu_param_get_value_by_name(bucket, dir.c_str())) {
        *id = cached;
        return true;
    }
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    bool ok = pcdsrdb_get_object_id_by_path(event->db, event->connection, t->names.id, dir.c_str(),
                                            &buffer) &&
              pu_array_bytes(&buffer) > 0;
    if (ok) {
        // Trailing NUL bytes are cut off, because std::string would otherwise count them as part
        // of the id.
        id->assign(static_cast<const char *>(buffer.data), pu_array_bytes(&buffer));
        while (!id->empty() && id->back() == '\0') id->pop_back();
    } else {
        // The id comes first because the container's document has to carry it. The later steps are
        // chained on ok, so a failure skips them and still reaches the frees.
        ok = pmsd_cds_rdb_make_object_id(event->db, event->connection, t->names.prefix, &buffer);
        if (ok) *id = pu_uchar_array_str(&buffer);
        pu_uchar_array didl;
        pu_uchar_array_init(&didl);
        const std::string title = directory_title(dir);
        ok = ok &&
             pmsd_cds_rdb_make_container_didl(&didl, id->c_str(), parent.c_str(),
                                              t->names.restricted != 0, title.c_str(),
                                              t->container_class, dir.c_str()) &&
             pcdsrdb_create_object(event->db, event->connection,
                                   static_cast<const char *>(didl.data), pu_array_bytes(&didl));
        pu_array_free(&didl);
    }
    pu_array_free(&buffer);
    // Cached after the container was found or stored, so a failed creation is tried again for the
    // next item.
    return ok && pu_param_set(bucket, dir.c_str(), id->c_str());
}

bool on_added(tree *t, pcrawler_fs_cds_context *event) {
    if (event->object == nullptr || event->path == nullptr ||
        !pav_didl_object_is_derived_from(event->object, "object.item")) {
        return true;
    }
    std::vector<std::string> dirs;
    if (!directories_of(t, event->path, &dirs)) {
        pu_log_wv(kTag, "outside every shared folder: %s", event->path);
        return false;
    }
    // Walks down from the own container, the id of one directory becoming the parent of the next.
    // Stopping at the first failure keeps a directory from being created below a missing parent.
    std::string parent = t->names.id;
    for (const auto &dir : dirs) {
        std::string id;
        if (!container_of(t, event, dir, parent, &id)) return false;
        parent = id;
    }
    return pmsd_cds_categorizer_create_reference(parent.c_str(), t->names.prefix,
                                                 t->names.restricted, event);
}

// Keeps the roots free of overlaps. With "/m/a/" and "/m/b/" stored, a run for "/m/" removes both
// and adds "/m/"; a later run for "/m/a/" adds nothing. A root inside another would end the upward
// walk of directories_of too early and cut the chain of containers short.
bool on_run_begins(tree *t, const char *path) {
    clear_cache(t);
    if (path == nullptr || !pu_str_end(path, "/")) return true;
    for (uint32_t i = 0; i < pu_array_count(&t->roots.list); ++i) {
        if (starts_with(path, pu_str_array_get_pos(&t->roots, i))) return true;
    }
    // Runs from the end, so a removal does not shift the entries still to be visited.
    for (uint32_t i = pu_array_count(&t->roots.list); i-- > 0;) {
        if (starts_with(pu_str_array_get_pos(&t->roots, i), path)) {
            pu_str_array_remove(&t->roots, i);
        }
    }
    return pu_str_array_cato(&t->roots, path);
}

bool sweep(tree *t, pcrawler_fs_cds_context *event) {
    pmsd_cds_categorizer_destroy_empty_containers(event->db, event->connection, t->names.id,
                                                  t->feature4, kTag);
    clear_cache(t);
    return true;
}

pu_bool tree_event_listener(pcrawler_fs_cds_context *event, pav_didl_object *, void *instance) {
    tree *t = of(instance);
    if (event->source == nullptr || strcmp(event->source, kSourceFs) != 0) return true;
    if (pmsd_cds_categorizer_object_attribute(event->object, "pemra:playlist") != nullptr) {
        return true;
    }
    // Held for the whole event, so two events cannot both miss the same directory and create its
    // container twice.
    guard g(&t->lock);
    switch (event->type) {
        case PCRAWLER_FS_EVENT_ADDED:
            return on_added(t, event);
        case PCRAWLER_FS_EVENT_BEGIN:
            return on_run_begins(t, event->path);
        case PCRAWLER_FS_EVENT_END:
        case PCRAWLER_FS_EVENT_CANCELED:
        case PCRAWLER_FS_EVENT_END_WITH_ERRORS:
            return sweep(t, event);
        default:
            return true;
    }
}
const char *tree_get_object_id(void *instance) {
    return of(instance)->names.id;
}
const char *tree_get_parent_id(void *instance) {
    return of(instance)->names.parent_id;
}
const char *tree_get_title(void *instance) {
    return of(instance)->names.title;
}
pu_bool tree_set_restricted(uint8_t value, void *instance) {
    of(instance)->names.restricted = value;
    return true;
}
// The copy is made before the old text is freed, so a failed clone leaves the previous class in
// force. The lock is needed because container_of reads the string while an event is handled.
pu_bool tree_set_container_class(const char *class_name, void *instance) {
    tree *t = of(instance);
    char *copy = nullptr;
    if (class_name == nullptr || !pu_str_clone(class_name, &copy)) return false;
    guard g(&t->lock);
    pu_alloc_free(t->container_class);
    t->container_class = copy;
    return true;
}

// The cast erases the signature, so a caller has to convert the pointer back to the function's
// exact type before calling it.
template <typename F>
pupnp_function as_function(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

}  // namespace

// Hashes from the last byte backwards. "/a/" runs 47, then 97 + 47 * 37 = 1836, then 47 + 1836 *
// 37 = 67979, which gives bucket 79. Paths with the same ending share a bucket and are told apart
// by the full path stored as the key. path must not be null.
uint32_t pmsd_cds_fs_tree_categorizer_bucket(const char *path) {
    const size_t length = strlen(path);
    const size_t first = length > 5 ? length - 5 : 0;
    uint32_t h = 0;
    for (size_t i = length; i-- > first;) {
        h = static_cast<uint8_t>(path[i]) + h * 37u;
    }
    return h % kBuckets;
}

const char *pmsd_cds_fs_tree_categorizer_interface_name_set_container_class(void) {
    return kSetContainerClass;
}

// Compares by text and not by address, so a caller may pass its own copy of a name. A null or
// unknown name yields null.
pupnp_function pmsd_cds_fs_tree_categorizer_query_interface(const char *name) {
    static const struct {
        const char *(*name)(void);
        pupnp_function fn;
    } kTable[] = {
        {pmsd_cds_categorizer_interface_name_init, as_function(tree_init)},
        {pmsd_cds_categorizer_interface_name_start, as_function(tree_start)},
        {pmsd_cds_categorizer_interface_name_stop, as_function(tree_stop)},
        {pmsd_cds_categorizer_interface_name_free, as_function(tree_free)},
        {pmsd_cds_categorizer_interface_name_register_child_categorizer,
         as_function(tree_register)},
        {pmsd_cds_categorizer_interface_name_unregister_child_categorizer,
         as_function(tree_unregister)},
        {pmsd_cds_categorizer_interface_name_create_node, as_function(tree_create_node)},
        {pmsd_cds_categorizer_interface_name_get_object_id, as_function(tree_get_object_id)},
        {pmsd_cds_categorizer_interface_name_get_parent_id, as_function(tree_get_parent_id)},
        {pmsd_cds_categorizer_interface_name_get_title, as_function(tree_get_title)},
        {pmsd_cds_categorizer_interface_name_event_listener, as_function(tree_event_listener)},
        {pmsd_cds_categorizer_interface_name_set_restricted_value,
         as_function(tree_set_restricted)},
        {pmsd_cds_fs_tree_categorizer_interface_name_set_container_class,
         as_function(tree_set_container_class)},
    };
    if (name == nullptr) return nullptr;
    for (const auto &e : kTable) {
        if (strcmp(e.name(), name) == 0) return e.fn;
    }
    return nullptr;
}

pupnp_query_interface pmsd_cds_fs_tree_categorizer_get_query_interface(void) {
    return pmsd_cds_fs_tree_categorizer_query_interface;
}
