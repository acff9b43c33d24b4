// Record destinations and their arrays (see control/hdrl_record_destination.h).
#include "control/hdrl_record_destination.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "util/pu_alloc.h"
#include "util/pu_md5.h"
#include "util/pu_str.h"

namespace {

// Builds, copies and releases record destinations as plain structs whose string fields are
// separate heap copies, and keeps arrays that own such structs. Initialisation turns configured
// paths into absolute ones and derives the identifier and container name from them; re-rooting
// cuts paths back to relative form and sends them through initialisation again. Ownership rests on
// zeroing: a record is cleared after its strings are freed or handed to an array, so a later free
// finds only NULL fields. Nothing here locks, so callers sharing a record or array must serialise
// changes themselves.
constexpr const char kContainerPrefix[] = "RD-";

// NULL is a valid value meaning "absent" and copies successfully as NULL; a false return therefore
// always means the clone failed.
bool copy(const char *text, char **out) {
    if (text == nullptr) {
        *out = nullptr;
        return true;
    }
    return pu_str_clone(text, out) && *out != nullptr;
}

// The copy is made before the old string is freed, so a failure leaves the field unchanged and
// text may even point into the old string.
bool replace(char **field, const char *text) {
    char *fresh = nullptr;
    if (!copy(text, &fresh)) return false;
    pu_alloc_free(*field);
    *field = fresh;
    return true;
}

// 32 lower-case hexadecimal digits of MD5(name || dir).
bool derive_id(const char *name, const char *dir, char **out) {
    pu_md5 md5;
    pu_md5_init(&md5);
    pu_md5_write(&md5, name, strlen(name));
    pu_md5_write(&md5, dir, strlen(dir));
    uint8_t digest[16];
    pu_md5_final(&md5, digest);
    char text[33];
    // Byte i lands at offset 2*i; the size 3 covers two digits and a NUL that the next round
    // overwrites. The last round writes offsets 30 to 32, which fills text exactly.
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
    return copy(text, out);
}

// The directory relative to the template root when it lies below it, else as configured.
const char *below_template(const char *dir, const char *template_root) {
    // NULL must stay NULL, because an empty string would mean the root itself to the initialiser.
    if (dir == nullptr) return nullptr;
    const size_t n = strlen(template_root);
    if (strncmp(dir, template_root, n) != 0) return dir;
    // With root "/mnt/[ID]" and dir "/mnt/[ID]/rec" the rest is "/rec"; without dropping the slash
    // it would count as absolute and ignore the resolved root. A dir equal to the root gives "",
    // the root itself.
    const char *rest = dir + n;
    while (*rest == '/') ++rest;
    return rest;
}

}  // namespace

pu_bool hdrl_record_destination_reroot(const hdrl_record_destination *configured,
                                       const char *resolved_root, hdrl_record_destination *out) {
    if (configured == nullptr || configured->root == nullptr || resolved_root == nullptr) {
        return false;
    }
    // Passing the configured id keeps it stable; a fresh one would be derived from the resolved
    // path and differ. The container id is not carried over but rebuilt from the name.
    return hdrl_record_destination_init(
        out, configured->dest_id, configured->name, resolved_root,
        below_template(configured->upload_dir, configured->root),
        below_template(configured->rating_upload_dir, configured->root), configured->allowed_types,
        1);
}

pu_bool hdrl_record_destination_absolute_dir(const char *root, const char *path,
                                             pu_uchar_array *out) {
    pu_array_truncate(out);
    if (root == nullptr || path == nullptr) return false;
    // An empty path yields the root exactly as written, including any final separator.
    if (path[0] == '/' || path[0] == '\0') {
        return pu_uchar_array_cats0(out, path[0] == '/' ? path : root);
    }
    const size_t n = strlen(root);
    // Roots "/mnt/disk1" and "/mnt/disk1/" with path "rec" both give "/mnt/disk1/rec".
    const bool separated = n > 0 && root[n - 1] == '/';
    return pu_uchar_array_cats(out, root) && (separated || pu_uchar_array_cats(out, "/")) &&
           pu_uchar_array_cats0(out, path);
}

// Without upload_dir, a given dest_id is ignored and both ids stay NULL, though a rating directory
// is still stored. Strings already in the record are overwritten, not freed.
pu_bool hdrl_record_destination_init(hdrl_record_destination *r, const char *dest_id,
                                     const char *name, const char *root, const char *upload_dir,
                                     const char *rating_upload_dir, const char *allowed_types,
                                     uint32_t present) {
    if (r == nullptr) return false;
    memset(r, 0, sizeof(*r));
    pu_uchar_array dir;
    pu_uchar_array_init(&dir);
    bool ok = name != nullptr && root != nullptr && copy(name, &r->name) && copy(root, &r->root) &&
              copy(allowed_types, &r->allowed_types);
    if (ok && rating_upload_dir != nullptr) {
        ok = hdrl_record_destination_absolute_dir(root, rating_upload_dir, &dir) &&
             copy(pu_uchar_array_str(&dir), &r->rating_upload_dir);
    }
    if (ok && upload_dir != nullptr) {
        ok = hdrl_record_destination_absolute_dir(root, upload_dir, &dir) &&
             copy(pu_uchar_array_str(&dir), &r->upload_dir);
        // The buffer is reused for the container id, which is possible only because the upload
        // directory has already been copied out of it.
        ok = ok && pu_uchar_array_copys(&dir, kContainerPrefix) &&
             pu_uchar_array_cats0(&dir, name) && copy(pu_uchar_array_str(&dir), &r->container_id);
        // The derived id hashes the absolute directory, so "rec" and "/mnt/disk1/rec" under root
        // "/mnt/disk1" give the same id.
        ok = ok && (dest_id != nullptr ? copy(dest_id, &r->dest_id)
                                       : derive_id(name, r->upload_dir, &r->dest_id));
        // Parental-rated uploads share the normal directory unless one was configured, as a
        // separate copy because each field is freed on its own.
        if (ok && r->rating_upload_dir == nullptr) ok = copy(r->upload_dir, &r->rating_upload_dir);
    }
    pu_array_free(&dir);
    r->present = present;
    if (!ok) hdrl_record_destination_free(r);
    return ok;
}

void hdrl_record_destination_free(hdrl_record_destination *r) {
    if (r == nullptr) return;
    for (char *s : {r->dest_id, r->container_id, r->name, r->root, r->upload_dir,
                    r->rating_upload_dir, r->allowed_types}) {
        pu_alloc_free(s);
    }
    memset(r, 0, sizeof(*r));
}

pu_bool hdrl_record_destination_clone(const hdrl_record_destination *r,
                                      hdrl_record_destination *out) {
    if (r == nullptr || out == nullptr) return false;
    // Clearing out first lets a failed copy be undone by the ordinary free. It also means out must
    // not be the source record.
    memset(out, 0, sizeof(*out));
    const bool ok = copy(r->dest_id, &out->dest_id) && copy(r->container_id, &out->container_id) &&
                    copy(r->name, &out->name) && copy(r->root, &out->root) &&
                    copy(r->upload_dir, &out->upload_dir) &&
                    copy(r->rating_upload_dir, &out->rating_upload_dir) &&
                    copy(r->allowed_types, &out->allowed_types);
    out->present = r->present;
    if (!ok) hdrl_record_destination_free(out);
    return ok;
}

// Unlike the path setter, NULL here clears the field.
pu_bool hdrl_record_destination_set_container_id(hdrl_record_destination *r,
                                                 const char *container_id) {
    return r != nullptr && replace(&r->container_id, container_id);
}

// Fields are replaced in order, so a failure can leave earlier ones changed. The identifier is not
// recomputed from the new paths.
pu_bool hdrl_record_destination_set_paths(hdrl_record_destination *r, const char *root,
                                          const char *upload_dir, const char *rating_upload_dir) {
    if (r == nullptr) return false;
    return (root == nullptr || replace(&r->root, root)) &&
           (upload_dir == nullptr || replace(&r->upload_dir, upload_dir)) &&
           (rating_upload_dir == nullptr || replace(&r->rating_upload_dir, rating_upload_dir));
}

void hdrl_record_destination_array_init(pu_array *array) {
    pu_array_init(array, sizeof(hdrl_record_destination));
}

pu_bool hdrl_record_destination_array_add(pu_array *array, hdrl_record_destination *record) {
    if (array == nullptr || record == nullptr) return false;
    if (!pu_array_catn(array, record, 1)) {
        hdrl_record_destination_free(record);
        return false;
    }
    // The array now holds the same string pointers; clearing the caller's record prevents a second
    // free.
    memset(record, 0, sizeof(*record));
    return true;
}

pu_bool hdrl_record_destination_array_truncate_length_object(pu_array *array, uint32_t n) {
    if (array == nullptr) return false;
    const uint32_t count = pu_array_count(array);
    // A length beyond the count is refused; one equal to it frees nothing.
    if (n > count) return false;
    for (uint32_t i = n; i < count; ++i) {
        hdrl_record_destination_free(
            static_cast<hdrl_record_destination *>(pu_array_get_pos(array, i)));
    }
    return pu_array_truncate_length(array, n);
}

pu_bool hdrl_record_destination_array_truncate_object(pu_array *array) {
    return hdrl_record_destination_array_truncate_length_object(array, 0);
}

// Strings must go first, since freeing the array's storage loses the pointers to them.
void hdrl_record_destination_array_free_object(pu_array *array) {
    if (array == nullptr) return;
    hdrl_record_destination_array_truncate_object(array);
    pu_array_free(array);
}

pu_bool hdrl_record_destination_array_remove_object(pu_array *array, uint32_t n) {
    if (array == nullptr || n >= pu_array_count(array)) return false;
    // The strings are freed while the record is still in its slot; afterwards position n no longer
    // refers to it.
    hdrl_record_destination_free(
        static_cast<hdrl_record_destination *>(pu_array_get_pos(array, n)));
    return pu_array_remove(array, n);
}

// The result points into the array, which still owns it, so the caller must not free it.
hdrl_record_destination *hdrl_record_destination_array_get_by_dest_id(const pu_array *array,
                                                                      const char *dest_id) {
    if (array == nullptr || dest_id == nullptr) return nullptr;
    const uint32_t n = pu_array_count(array);
    for (uint32_t i = 0; i < n; ++i) {
        auto *r = static_cast<hdrl_record_destination *>(pu_array_get_pos(array, i));
        if (r->dest_id != nullptr && strcmp(r->dest_id, dest_id) == 0) return r;
    }
    return nullptr;
}
