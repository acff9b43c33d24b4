// The category tree (see server/category/dms_category_tree.h).
//
// Decisions a reader would not guess:
// - The tree is a table: each row names a categorizer kind, its id, parent, title key, id
//   prefix and settings, and rows of nested property categorizers follow the row of the
//   property categorizer they belong to. The ids, prefixes and keys are what clients and the
//   rest of the server see; the recently and most played rankings of all three media kinds
//   share the prefixes "CAT-IRPLAY-" and "CAT-IRPLAYC-".
// - A failed build or start leaves what was made for dms_category_tree_free.
// - A rollback that keeps failing after the nodes could not be made is tried a bounded number
//   of times; the start then fails with an error instead of waiting for the database forever.
#include "server/category/dms_category_tree.h"

#include <string.h>

#include <fstream>
#include <string>
#include <string_view>

#include "server/category/pmsd_cds_date_categorizer.h"
#include "server/category/pmsd_cds_fs_tree_categorizer.h"
#include "server/category/pmsd_cds_playlist_categorizer.h"
#include "server/category/pmsd_cds_property_categorizer.h"
#include "server/category/pmsd_cds_ranking_categorizer.h"
#include "server/category/pmsd_cds_root_categorizer.h"
#include "util/pu_log.h"

namespace {

// Builds the browsable categories for video, music and photos from a table, and keeps ignored
// paths out of them. Building walks the table, registers one categorizer per row below its parent
// and then sets it up through functions looked up by name. Starting creates the container nodes in
// one database transaction and starts the group after the commit. Titles come from the resource
// strings, so those must be loaded before the build. Ignore patterns are read by a filter that the
// group calls for its events.
const char kTag[] = "dms_category_tree";
const char kSourceFs[] = "FS";
const char kContainer[] = "object.container";
// Counts a terminating NUL, so a pattern line may have up to 255 bytes.
constexpr size_t kLineBuffer = 256;
constexpr uint32_t kRollbackAttempts = 5;

// Selects the categorizer interface in qif_of and the settings in configure. NESTED uses the same
// interface as PROPERTY, but is registered below a property categorizer instead of a root.
enum kind { ROOT, PROPERTY, NESTED, DATE, RANKING, FOLDERS, ALL, PLAYLIST };

// One categorizer to register. Fields that a kind does not use are null or 0: NESTED rows have no
// id or key, and ALL and PLAYLIST rows have no class.
struct row {
    kind k;
    const char *id;
    const char *parent;
    const char *key;
    const char *prefix;
    const char *cls;       // target class (root: media item class; folders: container class)
    const char *property;  // property and ranking categorizers
    uint8_t flag;          // property: reference items; date: day categories
};

// The order of the rows decides the nesting. dms_category_tree_build hangs a row below the latest
// ROOT row, and a NESTED row below the latest PROPERTY row; the parent field is passed on as text
// and does not choose the instance. The "CAT-AGARTIST-" row, for example, has to stay between
// "CAT-AUDIO-GENRE" and "CAT-AUDIO-ARTIST": moved below the latter, it would be registered under
// the artists.
const row kRows[] = {
    {ROOT, "CAT-VIDEO", "0", "{{CDS:Video}}", "CAT-VROOT-", "object.item.videoItem", nullptr, 0},
    {PROPERTY, "CAT-VIDEO-ALBUM", "CAT-VIDEO", "{{CDS:Albums}}", "CAT-VALBUM-",
     "object.container.album.videoAlbum", "upnp:album", 1},
    {PROPERTY, "CAT-VIDEO-GENRE", "CAT-VIDEO", "{{CDS:Genres}}", "CAT-VGENRE-",
     "object.container.genre.movieGenre", "upnp:genre", 1},
    {DATE, "VD", "CAT-VIDEO", "{{CDS:Date}}", "VD", "object.container.album.videoAlbum", nullptr,
     1},
    {RANKING, "CAT-VIDEO-RREG", "CAT-VIDEO", "{{CDS:Recently Added Video}}", "CAT-VRREG-",
     "object.item.videoItem", "pemra:objectCreateTime", 0},
    {RANKING, "CAT-VIDEO-RPLAY", "CAT-VIDEO", "{{CDS:Recently Played Video}}", "CAT-IRPLAY-",
     "object.item.videoItem", "pemra:lastPlayTime", 0},
    {RANKING, "CAT-VIDEO-RPLAYC", "CAT-VIDEO", "{{CDS:Most Played Video}}", "CAT-IRPLAYC-",
     "object.item.videoItem", "pemra:playCount", 0},
    {FOLDERS, "CAT-VIDEO-FS", "CAT-VIDEO", "{{CDS:Folders}}", "CAT-VFS-",
     "object.container.album.videoAlbum", nullptr, 0},
    {ALL, "CAT-VIDEO-ALL", "CAT-VIDEO", "{{CDS:All Video}}", "CAT-VALL-", nullptr, nullptr, 0},
    {ROOT, "CAT-AUDIO", "0", "{{CDS:Music}}", "CAT-AROOT-", "object.item.audioItem", nullptr, 0},
    {PROPERTY, "CAT-AUDIO-ALBUM", "CAT-AUDIO", "{{CDS:Albums}}", "CAT-AALBUM-",
     "object.container.album.musicAlbum", "upnp:album", 1},
    {PROPERTY, "CAT-AUDIO-GENRE", "CAT-AUDIO", "{{CDS:Genres/Artists}}", "CAT-AGENRE-",
     "object.container.genre.musicGenre", "upnp:genre", 0},
    {NESTED, nullptr, "CAT-AUDIO-GENRE", nullptr, "CAT-AGARTIST-",
     "object.container.person.musicArtist", "upnp:artist", 0},
    {PROPERTY, "CAT-AUDIO-ARTIST", "CAT-AUDIO", "{{CDS:Artists/Albums}}", "CAT-AARTIST-",
     "object.container.person.musicArtist", "upnp:artist", 0},
    {NESTED, nullptr, "CAT-AUDIO-ARTIST", nullptr, "CAT-AAALBUM-",
     "object.container.album.musicAlbum", "upnp:album", 0},
    {PLAYLIST, "CAT-AUDIO-PLAYLIST", "CAT-AUDIO", "{{CDS:Playlists}}", "CAT-APLAYLIST-", nullptr,
     nullptr, 0},
    {RANKING, "CAT-AUDIO-RREG", "CAT-AUDIO", "{{CDS:Recently Added Music}}", "CAT-ARREG-",
     "object.item.audioItem", "pemra:objectCreateTime", 0},
    {RANKING, "CAT-AUDIO-RPLAY", "CAT-AUDIO", "{{CDS:Recently Played Music}}", "CAT-IRPLAY-",
     "object.item.audioItem", "pemra:lastPlayTime", 0},
    {RANKING, "CAT-AUDIO-RPLAYC", "CAT-AUDIO", "{{CDS:Most Played Music}}", "CAT-IRPLAYC-",
     "object.item.audioItem", "pemra:playCount", 0},
    {FOLDERS, "CAT-AUDIO-FS", "CAT-AUDIO", "{{CDS:Folders}}", "CAT-AFS-",
     "object.container.album.musicAlbum", nullptr, 0},
    {ALL, "CAT-AUDIO-ALL", "CAT-AUDIO", "{{CDS:All Music}}", "CAT-AALL-", nullptr, nullptr, 0},
    {ROOT, "CAT-IMAGE", "0", "{{CDS:Photos}}", "CAT-IROOT-", "object.item.imageItem", nullptr, 0},
    {PROPERTY, "CAT-IMAGE-ALBUM", "CAT-IMAGE", "{{CDS:Albums}}", "CAT-IALBUM-",
     "object.container.album.photoAlbum", "upnp:album", 1},
    {DATE, "ID", "CAT-IMAGE", "{{CDS:Date}}", "ID", "object.container.album.photoAlbum", nullptr,
     1},
    {RANKING, "CAT-IMAGE-RREG", "CAT-IMAGE", "{{CDS:Recently Added Photos}}", "CAT-IRREG-",
     "object.item.imageItem.photo", "pemra:objectCreateTime", 0},
    {RANKING, "CAT-IMAGE-RPLAY", "CAT-IMAGE", "{{CDS:Recently Played Photos}}", "CAT-IRPLAY-",
     "object.item.imageItem.photo", "pemra:lastPlayTime", 0},
    {RANKING, "CAT-IMAGE-RPLAYC", "CAT-IMAGE", "{{CDS:Most Played Photos}}", "CAT-IRPLAYC-",
     "object.item.imageItem.photo", "pemra:playCount", 0},
    {FOLDERS, "CAT-IMAGE-FS", "CAT-IMAGE", "{{CDS:Folders}}", "CAT-IFS-",
     "object.container.album.photoAlbum", nullptr, 0},
    {ALL, "CAT-IMAGE-ALL", "CAT-IMAGE", "{{CDS:All Photos}}", "CAT-IALL-", nullptr, nullptr, 0},
};

// The interface hands out functions by name without their type, and the cast is not checked. F
// must therefore be the exact signature behind that name, or the call through it is undefined.
template <typename F>
F lookup(pupnp_query_interface qif, const char *name) {
    return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
}

// A categorizer that does not offer the function counts as failed, just like one that refuses the
// value. Optional settings must be looked up by the caller first, as configure does.
bool set_text(pupnp_query_interface qif, const char *name, const char *text, void *instance) {
    auto set = lookup<pu_bool (*)(const char *, void *)>(qif, name);
    return set != nullptr && set(text, instance);
}

bool set_byte(pupnp_query_interface qif, const char *name, uint8_t value, void *instance) {
    auto set = lookup<pu_bool (*)(uint8_t, void *)>(qif, name);
    return set != nullptr && set(value, instance);
}

// Without a default label a compiler can warn when a new kind is missing here. ALL rows use the
// base categorizer directly, as they have nothing to configure.
pupnp_query_interface qif_of(kind k) {
    switch (k) {
        case ROOT:
            return pmsd_cds_root_categorizer_get_query_interface();
        case PROPERTY:
        case NESTED:
            return pmsd_cds_property_categorizer_get_query_interface();
        case DATE:
            return pmsd_cds_date_categorizer_get_query_interface();
        case RANKING:
            return pmsd_cds_ranking_categorizer_get_query_interface();
        case FOLDERS:
            return pmsd_cds_fs_tree_categorizer_get_query_interface();
        case ALL:
            return pmsd_cds_base_categorizer_get_query_interface();
        case PLAYLIST:
            return pmsd_cds_playlist_categorizer_get_query_interface();
    }
    return nullptr;
}

// The settings of one child categorizer after its registration.
bool configure(const row &r, pupnp_query_interface qif, void *instance) {
    switch (r.k) {
        case PROPERTY:
        case NESTED: {
            if (!set_text(qif, pmsd_cds_property_categorizer_interface_name_set_target_property(),
                          r.property, instance) ||
                !set_text(qif, pmsd_cds_property_categorizer_interface_name_set_target_class(),
                          r.cls, instance)) {
                return false;
            }
            const char *enable =
                pmsd_cds_property_categorizer_interface_name_enable_ref_item_creation();
            // The switch for reference items is optional: a categorizer that lacks it passes,
            // while the target property and class above are required. For NESTED rows it is left
            // alone, whatever their flag says.
            return r.k == NESTED || pupnp_query_interface_get(qif, enable) == nullptr ||
                   set_byte(qif, enable, r.flag, instance);
        }
        case DATE:
            return set_text(qif, pmsd_cds_date_categorizer_interface_name_set_target_class(), r.cls,
                            instance) &&
                   set_byte(qif, pmsd_cds_date_categorizer_interface_name_enable_day_category(),
                            r.flag, instance);
        case RANKING:
            // This function is looked up but not called; its absence alone makes the row fail.
            return pupnp_query_interface_get(
                       qif,
                       pmsd_cds_ranking_categorizer_interface_name_set_target_container_id()) !=
                       nullptr &&
                   set_text(qif, pmsd_cds_ranking_categorizer_interface_name_set_target_class(),
                            r.cls, instance) &&
                   set_text(qif, pmsd_cds_ranking_categorizer_interface_name_set_target_property(),
                            r.property, instance);
        case FOLDERS:
            return set_text(qif, pmsd_cds_fs_tree_categorizer_interface_name_set_container_class(),
                            r.cls, instance);
        // Roots get their classes in add_root and do not reach this function from the build; the
        // label keeps the switch complete.
        case ROOT:
        case ALL:
        case PLAYLIST:
            return true;
    }
    return false;
}

// Hides crawler additions and changes under an ignored path from every category.
pu_bool event_filter(pmsd_cds_categorizer_group *, pcrawler_fs_cds_context *event, void *user) {
    const auto *tree = static_cast<const dms_category_tree *>(user);
    // The patterns are tried on events from "FS" of type 0 or 1 that carry a path. The others pass
    // unseen, so an event of type 2 goes through even when its path is ignored.
    if (event->source == nullptr || strcmp(event->source, kSourceFs) != 0 || event->type > 1 ||
        event->path == nullptr) {
        return true;
    }
    // The result is inverted because true lets an event pass: a match gives false and hides it.
    return !dms_regex_list_match(&tree->ignore_patterns, event->path);
}

// Registers a root category directly in the group, while the rows below it are registered through
// their parent's interface. On success *root is the instance that the following rows attach to.
bool add_root(dms_category_tree *tree, const row &r, const char *title, void **root) {
    pupnp_query_interface qif = qif_of(ROOT);
    *root =
        pmsd_cds_categorizer_group_add_child(&tree->group, qif, r.id, r.parent, title, r.prefix);
    if (*root == nullptr) return false;
    // Both calls go to the same setter, first with the row's item class and then with the
    // container class. If either fails, the root is undone below.
    if (set_text(qif, pmsd_cds_root_categorizer_interface_name_set_target_class(), r.cls, *root) &&
        set_text(qif, pmsd_cds_root_categorizer_interface_name_set_target_class(), kContainer,
                 *root)) {
        return true;
    }
    // A root that is only half set up is taken out of the group again, and clearing *root keeps
    // the build from holding a pointer to it.
    pmsd_cds_categorizer_group_remove_child(&tree->group, qif, *root);
    *root = nullptr;
    return false;
}

}  // namespace

pu_bool dms_category_tree_init(dms_category_tree *tree, const dms_resource_strings *strings) {
    pmsd_cds_categorizer_group_init(&tree->group);
    // The group keeps the address of the tree as the handler's user data, so the structure must
    // stay where it is and must not be copied to another place while the group is in use.
    if (!pmsd_cds_categorizer_group_add_pre_process_handler(&tree->group, event_filter, tree)) {
        pmsd_cds_categorizer_group_free(&tree->group);
        return false;
    }
    dms_regex_list_init(&tree->ignore_patterns);
    // The strings are borrowed and not freed here; they must outlive each later call that makes a
    // title.
    tree->strings = strings;
    tree->localized_titles = 0;
    return true;
}

// Controls whether dms_category_tree_title appends the middle part of a key. The key in front of
// the text depends on the separate flag in the resource strings, so the two have to be set
// together to get both. Titles are made during the build, so the flag has to be set before it.
void dms_category_tree_set_localized_titles(dms_category_tree *tree, pu_bool flag) {
    tree->localized_titles = flag ? 1 : 0;
}

pu_bool dms_category_tree_load_ignore_patterns(dms_category_tree *tree, const char *path) {
    std::ifstream in(path != nullptr ? path : "");
    // A pattern file that cannot be opened means that there are no patterns, and counts as
    // success.
    if (!in.is_open()) return true;
    std::string line;
    // Empty lines are counted too, so the number in a message is the real line of the file. When a
    // bad line ends the load, the patterns before it stay in the list.
    for (uint32_t number = 1; std::getline(in, line); ++number) {
        // getline removes the '\n' only, so in a file with CRLF line ends the '\r' would stay in
        // the pattern. A line with nothing else becomes empty here and is skipped.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.size() >= kLineBuffer) {
            pu_log_ev(kTag, "%s:%u: ignore pattern longer than %zu bytes", path, number,
                      kLineBuffer - 1);
            return false;
        }
        if (!dms_regex_list_add(&tree->ignore_patterns, line.c_str())) {
            pu_log_ev(kTag, "%s:%u: ignore pattern does not compile: %s", path, number,
                      line.c_str());
            return false;
        }
    }
    return true;
}

// Looks up the part of the key up to and including its first "}}", or the whole key when there is
// none. An unknown key is no error: its text is empty.
pu_bool dms_category_tree_title(const dms_category_tree *tree, const char *key,
                                pu_uchar_array *out) {
    std::string_view k = key != nullptr ? key : "";
    const size_t end = k.find("}}");
    const std::string id(k.substr(0, end == std::string_view::npos ? k.size() : end + 2));
    if (!dms_resource_strings_get(tree->strings, id.c_str(), out)) return false;
    if (tree->localized_titles && end != std::string_view::npos) {
        const size_t second = k.find("}}", end + 2);
        if (second != std::string_view::npos) {
            // For "{{CDS:A}}x}}" the first "}}" is at 7 and the second at 10, so the middle starts
            // at 9 and has 10 - 7 - 2 = 1 character, the "x". Without a second "}}" nothing is
            // appended.
            std::string_view middle = k.substr(end + 2, second - end - 2);
            if (!pu_array_catn(out, middle.data(), static_cast<uint32_t>(middle.size()))) {
                return false;
            }
        }
    }
    return pu_uchar_array_cat0(out);
}

// Goes through kRows once and carries the latest root and property instances from row to row. The
// first failing row ends the loop, and what was registered before it stays in the group.
pu_bool dms_category_tree_build(dms_category_tree *tree) {
    pu_uchar_array title;
    pu_uchar_array_init(&title);
    void *root = nullptr;
    void *last_property = nullptr;
    bool ok = true;
    for (const row &r : kRows) {
        // One buffer serves all rows, so the previous title has to be cleared first. NESTED rows
        // have no key and leave it empty.
        pu_array_truncate(&title);
        if (r.key != nullptr && !dms_category_tree_title(tree, r.key, &title)) {
            ok = false;
        } else if (r.k == ROOT) {
            ok = add_root(tree, r, pu_uchar_array_str(&title), &root);
        } else {
            pupnp_query_interface qif = qif_of(r.k);
            // The register function comes from the parent's interface and receives the child's, so
            // this must be the interface of the object that parent points to.
            pupnp_query_interface parent_qif =
                r.k == NESTED ? qif_of(PROPERTY) : pmsd_cds_root_categorizer_get_query_interface();
            void *parent = r.k == NESTED ? last_property : root;
            auto reg = lookup<pmsd_cds_categorizer_register_child_categorizer_function>(
                parent_qif, pmsd_cds_categorizer_interface_name_register_child_categorizer());
            // A missing parent or register function gives a null instance and so fails like a
            // refused registration. A nested categorizer is given its prefix alone, with null for
            // id, parent and title.
            void *instance =
                parent == nullptr || reg == nullptr
                    ? nullptr
                    : (r.k == NESTED ? reg(qif, nullptr, nullptr, nullptr, r.prefix, parent)
                                     : reg(qif, r.id, r.parent, pu_uchar_array_str(&title),
                                           r.prefix, parent));
            ok = instance != nullptr && configure(r, qif, instance);
            // NESTED rows do not change this, so several of them in a row would all hang below the
            // same property categorizer.
            if (r.k == PROPERTY) last_property = instance;
        }
        if (!ok) {
            // NESTED rows have no id, so the message names them by their prefix.
            pu_log_ev(kTag, "cannot build the category %s below %s", r.id ? r.id : r.prefix,
                      r.parent);
            break;
        }
    }
    pu_array_free(&title);
    return ok;
}

pu_bool dms_category_tree_set_restricted_value(dms_category_tree *tree, uint8_t value) {
    return pmsd_cds_categorizer_group_set_restricted_value(&tree->group, value);
}

// Creates the container nodes on a connection of its own and releases that before the group
// starts. A failure to begin needs no rollback, as no transaction is open.
pu_bool dms_category_tree_start(dms_category_tree *tree, pcdsrdb *db) {
    pcdsrdb_connection *c = pcdsrdb_create_connection(db);
    if (c == nullptr) {
        pu_log_ev(kTag, "no connection for the category containers");
        return false;
    }
    bool ok = false;
    if (!pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE)) {
        pu_log_ev(kTag, "no write transaction for the category containers (error %u)",
                  pcdsrdb_get_error(db, c));
    } else if (pmsd_cds_categorizer_group_create_node(&tree->group, db, c) &&
               pcdsrdb_commit(db, c)) {
        ok = true;
    } else {
        // This branch is reached when the nodes cannot be created and also when the commit fails.
        // The error is read before the rollback, so that it tells of the step that failed.
        pu_log_ev(kTag, "cannot create the category containers (error %u)",
                  pcdsrdb_get_error(db, c));
        bool rolled_back = false;
        // Stops at the first rollback that succeeds and tries at most five times, without a pause
        // in between.
        for (uint32_t attempt = 0; !rolled_back && attempt < kRollbackAttempts; ++attempt) {
            rolled_back = pcdsrdb_rollback(db, c);
        }
        if (!rolled_back) {
            pu_log_ev(kTag, "the rollback failed %u times; giving up", kRollbackAttempts);
        }
    }
    pcdsrdb_free_connection(db, c);
    // The && keeps the group from starting unless its containers have been committed.
    return ok && pmsd_cds_categorizer_group_start(&tree->group);
}

void dms_category_tree_stop(dms_category_tree *tree) {
    pmsd_cds_categorizer_group_stop(&tree->group);
}

// The event filter reads the patterns that are freed first, so the group must be stopped and
// receive no more events before this call.
void dms_category_tree_free(dms_category_tree *tree) {
    dms_regex_list_free(&tree->ignore_patterns);
    pmsd_cds_categorizer_group_free(&tree->group);
}

// The group is part of the tree and not a copy, so the pointer is valid until the tree is freed
// and must not be freed by the caller.
pmsd_cds_categorizer_group *dms_category_tree_get_group(dms_category_tree *tree) {
    return &tree->group;
}
