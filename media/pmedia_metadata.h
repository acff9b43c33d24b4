// Results of the media library: pmedia_metadata, the record every parser returns, the format
// metadata record through which each format adds its own information, and pmedia_picture,
// the embedded or extracted picture that extractors and Exif readers fill.
//
// Decisions a reader would not guess:
// - A metadata record begins with its fields and carries its operations as members, so a
//   format replaces free without the caller knowing which format it holds; the type id (a
//   constant GUID text, NULL for the plain record) says which one it is.
// - A format metadata record holds two base records: the first is what callers see (its free
//   is the format's), the second keeps the base implementation, whose free releases the
//   strings and the source of either record. Neither is heap-owned: the format's free
//   releases the format information, both bases and then the record, each once.
// - The metadata owns the clone of a source that set_source makes, never the source given.
#pragma once

#include "media/pmedia_source.h"
#include "util/pu_types.h"

typedef struct pmedia_metadata pmedia_metadata;

struct pmedia_metadata {
    pmedia_source *source;  // owned clone, may be NULL
    char *title;            // owned, may be NULL
    char *mime_type;        // owned, may be NULL
    char *upnp_class;       // owned, may be NULL: a DIDL-Lite class name
    const char *type_id;    // constant, not owned
    void (*free)(pmedia_metadata *metadata);
    // Each frees the old text and stores a copy; NULL clears the field and succeeds.
    pu_bool (*set_title)(pmedia_metadata *metadata, const char *text);
    pu_bool (*set_mime_type)(pmedia_metadata *metadata, const char *text);
    pu_bool (*set_class)(pmedia_metadata *metadata, const char *text);
    // Frees the held source, then holds source's clone (none for NULL); the clone's result.
    pu_bool (*set_source)(pmedia_metadata *metadata, pmedia_source *source);
    uint8_t heap_owned;  // free releases the record itself only when set
};

// Fills a record in place: zeroed, the base operations installed, not heap-owned, no type id.
void pmedia_metadata_init(pmedia_metadata *metadata);
// A heap-owned record made by pmedia_metadata_init; NULL when memory runs out.
pmedia_metadata *pmedia_metadata_create(void);

// Releases a format's information.
typedef void (*pmedia_format_info_free)(void *info);

typedef struct pmedia_format_metadata {
    pmedia_metadata base;       // what callers see; free and type_id are the format's
    pmedia_metadata base_impl;  // the untouched base implementation
    void *info;                 // the format information, owned
    pmedia_format_info_free info_free;
} pmedia_format_metadata;

// A zeroed format record with both bases initialised, base.type_id set to type_id and
// base.free releasing the information (through info_free), both bases and the record. Its
// base member is what parsers hand out as pmedia_metadata.
pmedia_format_metadata *pmedia_format_metadata_create(const char *type_id,
                                                      pmedia_format_info_free info_free);
// Stores new information, freeing the old.
void pmedia_format_metadata_set_info(pmedia_format_metadata *metadata, void *info);
// The information of a metadata object made by pmedia_format_metadata_create whose type id
// the caller has tested; NULL for NULL.
void *pmedia_format_metadata_get_info(const pmedia_metadata *metadata);

// Image types of pmedia_picture.
enum {
    PMEDIA_IMAGE_TYPE_NONE = 0,
    PMEDIA_IMAGE_TYPE_JPEG = 1,
    PMEDIA_IMAGE_TYPE_PNG = 2,
    PMEDIA_IMAGE_TYPE_BMP = 3,
    PMEDIA_IMAGE_TYPE_GIF = 4,
};

typedef struct pmedia_picture {
    uint32_t image_type;       // PMEDIA_IMAGE_TYPE_*
    const char *dlna_profile;  // constant, or NULL
    uint32_t width;            // pixels
    uint32_t height;
    uint32_t depth;  // colour depth as the format's header gives it
    uint8_t *data;   // owned bytes of the encoded picture; NULL when not copied
    uint32_t size;   // bytes of data
    uintptr_t reserved[3];
    uint8_t heap_owned;
} pmedia_picture;

void pmedia_picture_init(pmedia_picture *picture);
// Zeroed and heap-owned; NULL when memory runs out.
pmedia_picture *pmedia_picture_create(void);
// Frees the data and, when heap-owned, the record; NULL is ignored.
void pmedia_picture_free(pmedia_picture *picture);
// Frees dst's data, copies every field of src but heap_owned, then duplicates the data
// (copy_data; false when that allocation fails, leaving dst without data) or leaves dst
// without data.
pu_bool pmedia_picture_copy(pmedia_picture *dst, const pmedia_picture *src, pu_bool copy_data);
