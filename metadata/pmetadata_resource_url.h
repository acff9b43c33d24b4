// Resource URLs: the base from which populators build the HTTP address of every resource they
// publish, the URL writer, and the readers that take the object id and the resource suffix
// back out of a requested URL.
//
// Decisions a reader would not guess:
// - The server sets the base to "http", "[[IP]]:[[PORT]]" and the media transport's base path;
//   the placeholders stay in stored documents and are filled when results are built.
// - A URL's last path segment is the object id, then "_" and a suffix naming the resource
//   ("C0", "A1", ...), then "." and the file's extension. Object ids may themselves hold "_":
//   the id ends at the segment's first "_", the suffix starts after its last one.
// - Outputs are NUL-terminated strings (pu_uchar_array_str); a failed call leaves a partial
//   output that callers discard.
#pragma once

#include "util/pu_array.h"
#include "util/pu_types.h"

struct pmetadata_resource_url_base {
    char *scheme;     // owned, NULL until set
    char *host_port;  // owned, NULL until set
    char *path;       // owned, NULL until set
};

pu_bool pmetadata_resource_url_base_init(pmetadata_resource_url_base *base);
void pmetadata_resource_url_base_free(pmetadata_resource_url_base *base);
// Free the old string and store a copy; false when the copy fails.
pu_bool pmetadata_resource_url_base_set_scheme(pmetadata_resource_url_base *base, const char *text);
pu_bool pmetadata_resource_url_base_set_host_port(pmetadata_resource_url_base *base,
                                                  const char *text);
pu_bool pmetadata_resource_url_base_set_path(pmetadata_resource_url_base *base, const char *text);

// scheme "://" [host_port] [path] object_id ["_" suffix] ["." extension]; the extensions DSF
// and DFF (any case) are written in lower case. False without a base, a scheme or an object id.
pu_bool pmetadata_make_resource_url(const pmetadata_resource_url_base *base, const char *object_id,
                                    const char *suffix, const char *extension, pu_uchar_array *out);
// The last path segment (before any "?") up to its first "_", or without one up to its first
// "."; false when the URL has no "/", ends with "/" or the id is empty.
pu_bool pmetadata_get_object_id_from_resource_url(const char *url, pu_uchar_array *out);
// The text after the last segment's last "_" up to the next "."; empty (and true) when the
// segment has no "_". False for an empty URL or one without a last segment.
pu_bool pmetadata_get_resource_suffix_from_url(const char *url, pu_uchar_array *out);
