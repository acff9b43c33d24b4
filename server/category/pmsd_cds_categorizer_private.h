// What the categorizer kinds share inside the server: the four names every instance copies,
// typed look-ups through a query interface, attribute access by text, and the creation of an
// instance's own container when it is missing.
#pragma once

#include <string_view>

#include "server/category/pmsd_cds_categorizer.h"
#include "util/pu_mutex.h"
#include "util/pu_str.h"

typedef struct pmsd_cds_categorizer_names {
    char *id;
    char *parent_id;
    char *title;
    char *prefix;  // may be NULL where the kind allows it
    uint8_t restricted;
} pmsd_cds_categorizer_names;

// id, parent id and title are required, and the prefix too when prefix_required is set.
pu_bool pmsd_cds_categorizer_names_init(pmsd_cds_categorizer_names *names, const char *id,
                                        const char *parent_id, const char *title,
                                        const char *prefix, pu_bool prefix_required);
void pmsd_cds_categorizer_names_free(pmsd_cds_categorizer_names *names);

template <typename F>
F pmsd_cds_categorizer_lookup(pupnp_query_interface qif, const char *name) {
    return reinterpret_cast<F>(pupnp_query_interface_get(qif, name));
}

// The attribute's value, or NULL when the object lacks it (or the name is unknown).
const char *pmsd_cds_categorizer_object_attribute(const pav_didl_object *object, const char *name);
// Creates the "object.container" with the instance's id, parent and title unless an object
// with that id exists.
pu_bool pmsd_cds_categorizer_create_own_container(pcdsrdb *db, pcdsrdb_connection *c,
                                                  const pmsd_cds_categorizer_names *names,
                                                  uint8_t restricted);

// The first value of the property, or NULL when the object lacks it.
const char *pmsd_cds_categorizer_object_property(const pav_didl_object *object, const char *name);
// Destroys the empty containers below container_id. With the second form of the question
// (feature 4) the database is asked again until it finds none, for at most a bounded number of
// rounds; failures are logged with tag and the walk goes on. Returns the number destroyed.
uint32_t pmsd_cds_categorizer_destroy_empty_containers(pcdsrdb *db, pcdsrdb_connection *c,
                                                       const char *container_id, pu_bool feature4,
                                                       const char *tag);
// Whether the database answers the second empty-container question (feature 4).
pu_bool pmsd_cds_categorizer_feature4(pcdsrdb *db);

// Holds a recursive pu_mutex for a scope.
class pmsd_cds_categorizer_guard {
public:
    explicit pmsd_cds_categorizer_guard(pu_mutex *m) : m_(m) { pu_mutex_lock(m_); }
    ~pmsd_cds_categorizer_guard() { pu_mutex_unlock(m_); }
    pmsd_cds_categorizer_guard(const pmsd_cds_categorizer_guard &) = delete;
    pmsd_cds_categorizer_guard &operator=(const pmsd_cds_categorizer_guard &) = delete;

private:
    pu_mutex *m_;
};

// A query interface's table: interface-name getters with the functions behind them.
struct pmsd_cds_categorizer_entry {
    const char *(*name)(void);
    pupnp_function fn;
};
template <typename F>
pupnp_function pmsd_cds_categorizer_fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}
template <size_t N>
pupnp_function pmsd_cds_categorizer_find(const pmsd_cds_categorizer_entry (&table)[N],
                                         const char *name) {
    if (name == nullptr) return nullptr;
    for (const auto &e : table) {
        if (pu_str_diff(e.name(), name) == 0) return e.fn;
    }
    return nullptr;
}

// Scoped buffers for database results.
struct pmsd_cds_categorizer_bytes {
    pu_uchar_array a;
    pmsd_cds_categorizer_bytes() { pu_uchar_array_init(&a); }
    ~pmsd_cds_categorizer_bytes() { pu_array_free(&a); }
    pmsd_cds_categorizer_bytes(const pmsd_cds_categorizer_bytes &) = delete;
    pmsd_cds_categorizer_bytes &operator=(const pmsd_cds_categorizer_bytes &) = delete;
};
struct pmsd_cds_categorizer_objects {
    pu_array a;
    pmsd_cds_categorizer_objects() { pu_array_init(&a, sizeof(pav_didl_object)); }
    ~pmsd_cds_categorizer_objects() { pav_didl_object_array_free_object(&a); }
    pmsd_cds_categorizer_objects(const pmsd_cds_categorizer_objects &) = delete;
    pmsd_cds_categorizer_objects &operator=(const pmsd_cds_categorizer_objects &) = delete;
    uint32_t count() const { return pu_array_count(&a); }
    pav_didl_object *at(uint32_t i) const {
        return static_cast<pav_didl_object *>(pu_array_get_pos(&a, i));
    }
};
// A result's DIDL-Lite text without the NUL that the database may append.
std::string_view pmsd_cds_categorizer_text(const pu_uchar_array *buffer);
// Whether a parsed result object is a container element.
pu_bool pmsd_cds_categorizer_is_container_element(const pav_didl_object *object);

// The properties that follow an item into a generated container of target_class, in the order
// they are written: dc:creator for music albums and artists; upnp:artist, upnp:genre and
// upnp:albumArtURI for music albums; pemra:upperTransferableTag (only with tags set) for video
// albums by upnp:album and movie genres by upnp:genre.
void pmsd_cds_categorizer_copied_names(const char *target_class, const char *target_property,
                                       pu_bool tags, const char **names, uint32_t *count);
#define PMSD_CDS_CATEGORIZER_COPIED_MAX 5
// Appends every value of the named properties of item as a DIDL-Lite element to fragments.
pu_bool pmsd_cds_categorizer_copy_fragments(const pav_didl_object *item, const char *const *names,
                                            uint32_t count, pu_str_array *fragments);
