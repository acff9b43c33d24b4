// The parser factory list, pmedia_parse_file and the default file parser.
#include "media/pmedia_parser.h"

#include <string.h>

#include <string_view>

#include "av/pav_didl_name.h"
#include "media/pmedia_source_private.h"
#include "util/http/pu_mime.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"

namespace {

// Picks a parser for a path and turns the path into metadata, falling back to a parser that works
// from the path text and file status alone. The factory lookups go through find_first, so one rule
// decides order and NULL handling for MIME types and extensions alike. pmedia_parse_file drives a
// parser in a fixed sequence: parameter, source, parse, then the frees. The fallback borrows its
// source, which must therefore live until parse has returned, and it owns its copy of the MIME
// type.
const char kMimeParameter[] = "pmedia_default_file_parser_parameter_name_get_mime_type";

pmedia_parser_factory *factory_at(const pmedia_parser_factory_list *list, uint32_t i) {
    return static_cast<pmedia_parser_factory *>(pu_ptr_array_get_pos(&list->factories, i));
}

// Linear search shared by the four list functions; supports is the yes/no question put to each
// factory. A NULL list acts like an empty one, and NULL entries are skipped.
template <typename Supports>
pmedia_parser_factory *find_first(const pmedia_parser_factory_list *list, Supports supports) {
    if (!list) return nullptr;
    uint32_t n = pu_array_count(&list->factories);
    for (uint32_t i = 0; i < n; ++i) {
        pmedia_parser_factory *f = factory_at(list, i);
        if (f && supports(f)) return f;
    }
    return nullptr;
}

// base has to stay the first member: as_default casts the interface pointer straight back to this
// struct, and default_free releases the whole object through it.
struct default_parser {
    pmedia_parser base;
    pmedia_source *source;  // borrowed file source
    char *mime_type;
};

default_parser *as_default(pmedia_parser *p) {
    return reinterpret_cast<default_parser *>(p);
}

void default_free(pmedia_parser *p) {
    pu_alloc_free(as_default(p)->mime_type);
    pu_alloc_free(p);
}

// The kind check comes first because default_parse hands the pointer to
// pmedia_file_source_get_path. A refused source leaves the earlier one in place.
pu_bool default_set_source(pmedia_parser *p, pmedia_source *source) {
    if (!pmedia_source_is_kind(source, pmedia_file_source_get_type_id())) return false;
    as_default(p)->source = source;
    return true;
}

pu_bool default_set_parameter(pmedia_parser *p, const char *name, const void *value) {
    if (!name || strcmp(name, kMimeParameter) != 0) return false;
    // The copy is made before the old string is freed, so a failed clone keeps the previous MIME
    // type, and value may even be the pointer that default_get_parameter gave out.
    char *copy = nullptr;
    if (!pu_str_clone(static_cast<const char *>(value), &copy)) return false;
    pu_alloc_free(as_default(p)->mime_type);
    as_default(p)->mime_type = copy;
    return true;
}

// Lends the parser's own string, NULL when none was set. It is valid until the next successful
// default_set_parameter or the free of the parser.
pu_bool default_get_parameter(pmedia_parser *p, const char *name, const void **value) {
    if (!name || strcmp(name, kMimeParameter) != 0) return false;
    *value = as_default(p)->mime_type;
    return true;
}

// Looks at the major type alone: "audio/mpeg" gives the music track class, while "application/pdf"
// matches none of the four and gets the plain item class.
const char *class_of_mime(const char *mime) {
    if (pu_mime_type_major_equal(mime, "audio"))
        return pav_didl_class_name_object_item_audio_item_music_track();
    if (pu_mime_type_major_equal(mime, "video"))
        return pav_didl_class_name_object_item_video_item();
    if (pu_mime_type_major_equal(mime, "image"))
        return pav_didl_class_name_object_item_image_item_photo();
    if (pu_mime_type_major_equal(mime, "text")) return pav_didl_class_name_object_item_text_item();
    return pav_didl_class_name_object_item();
}

// A NUL-terminated copy of part; NULL when memory runs out.
char *clone_view(std::string_view part) {
    char *copy = static_cast<char *>(pu_alloc(part.size() + 1));
    if (!copy) return nullptr;
    memcpy(copy, part.data(), part.size());
    copy[part.size()] = '\0';
    return copy;
}

// Title and class of a folder or a file path; false for a file path the parser refuses.
pu_bool make_default_metadata(const char *path_text, const char *mime, pmedia_metadata **out) {
    std::string_view path(path_text);
    pu_file_status status;
    // The file system decides when it knows the path; the trailing "/" counts just for paths whose
    // status cannot be read.
    bool folder = pu_file_get_status(path_text, &status) ? status.is_dir != 0
                                                         : (!path.empty() && path.back() == '/');
    std::string_view title;
    const char *upnp_class = nullptr;
    if (folder) {
        std::string_view p = path;
        // Without this cut the last "/" would be the trailing one and the title would be empty.
        // "/music/Rock/" becomes "/music/Rock", whose last "/" is at 6, so the title is "Rock".
        // For "/" alone the title is empty.
        if (!p.empty() && p.back() == '/') p.remove_suffix(1);
        size_t slash = p.rfind('/');
        title = slash == std::string_view::npos ? p : p.substr(slash + 1);
        upnp_class = pav_didl_class_name_object_container();
    } else {
        size_t slash = path.rfind('/');
        if (slash == std::string_view::npos) return false;
        size_t dot = path.rfind('.');
        if (dot != std::string_view::npos && dot < slash) return false;
        // For "/music/a.b.mp3" slash is 6 and dot is 10, so 10 - 6 - 1 = 3 characters are taken:
        // "a.b". A name without a dot is taken whole.
        title = path.substr(
            slash + 1, dot == std::string_view::npos ? std::string_view::npos : dot - slash - 1);
        upnp_class = mime ? class_of_mime(mime) : pav_didl_class_name_object_item();
    }
    pmedia_metadata *m =
        folder ? pmedia_default_folder_metadata_create() : pmedia_default_item_metadata_create();
    // title is a view into path_text and usually stops before its NUL, so the setter needs a
    // terminated copy. That copy is freed below whatever the outcome, so the metadata must not
    // keep this pointer.
    char *title_copy = clone_view(title);
    // The tests for m and title_copy stand first so that no setter runs on NULL. A folder skips
    // the MIME type here.
    bool ok = m && title_copy && m->set_title(m, title_copy) && m->set_class(m, upnp_class) &&
              (folder || !mime || m->set_mime_type(m, mime));
    pu_alloc_free(title_copy);
    if (!ok) {
        if (m) m->free(m);
        return false;
    }
    *out = m;
    return true;
}

// Needs a source set beforehand. *out is written only at the end, so a failed parse leaves it as
// it was.
pu_bool default_parse(pmedia_parser *p, pmedia_metadata **out) {
    default_parser *d = as_default(p);
    if (!d->source) return false;
    const char *path = pmedia_file_source_get_path(d->source);
    if (!path) return false;
    pmedia_metadata *m = nullptr;
    if (!make_default_metadata(path, d->mime_type, &m)) return false;
    if (!m->set_source(m, d->source)) {
        m->free(m);
        return false;
    }
    *out = m;
    return true;
}

// type_id is stored as a bare pointer, not copied; both callers pass string literals, which live
// as long as the program.
pmedia_metadata *create_plain(const char *type_id) {
    pmedia_metadata *m = pmedia_metadata_create();
    if (m) m->type_id = type_id;
    return m;
}

}  // namespace

pu_bool pmedia_parser_factory_is_mime_type_supported(pmedia_parser_factory *factory,
                                                     const char *mime) {
    return factory && factory->is_mime_type_supported(factory, mime);
}

pu_bool pmedia_parser_factory_is_extension_supported(pmedia_parser_factory *factory,
                                                     const char *extension) {
    return factory && factory->is_extension_supported(factory, extension);
}

// The array is initialised here, so a new list can be searched, filled or freed at once.
pmedia_parser_factory_list *pmedia_parser_factory_list_create(void) {
    pmedia_parser_factory_list *list = static_cast<pmedia_parser_factory_list *>(
        pu_alloc_zero(sizeof(pmedia_parser_factory_list)));
    if (list) pu_ptr_array_init(&list->factories);
    return list;
}

void pmedia_parser_factory_list_free(pmedia_parser_factory_list *list) {
    if (!list) return;
    pu_array_free(&list->factories);
    pu_alloc_free(list);
}

pu_bool pmedia_parser_factory_list_add(pmedia_parser_factory_list *list,
                                       pmedia_parser_factory *factory) {
    return list && factory && pu_ptr_array_cato(&list->factories, factory);
}

pu_bool pmedia_parser_factory_list_is_mime_type_supported(const pmedia_parser_factory_list *list,
                                                          const char *mime) {
    return find_first(list, [mime](pmedia_parser_factory *f) {
               return f->is_mime_type_supported(f, mime);
           }) != nullptr;
}

pu_bool pmedia_parser_factory_list_is_extension_supported(const pmedia_parser_factory_list *list,
                                                          const char *extension) {
    return find_first(list, [extension](pmedia_parser_factory *f) {
               return f->is_extension_supported(f, extension);
           }) != nullptr;
}

// NULL stands for both no match and a failed create_parser. pmedia_parse_file treats the two alike
// and goes on to the default parser.
pmedia_parser *pmedia_parser_factory_list_create_parser_by_mime_type(
    const pmedia_parser_factory_list *list, const char *mime) {
    pmedia_parser_factory *f = find_first(
        list, [mime](pmedia_parser_factory *f) { return f->is_mime_type_supported(f, mime); });
    return f ? f->create_parser(f) : nullptr;
}

pmedia_parser *pmedia_parser_factory_list_create_parser_by_extension(
    const pmedia_parser_factory_list *list, const char *extension) {
    pmedia_parser_factory *f = find_first(list, [extension](pmedia_parser_factory *f) {
        return f->is_extension_supported(f, extension);
    });
    return f ? f->create_parser(f) : nullptr;
}

pu_bool pmedia_parse_file(const pmedia_parser_factory_list *list, const char *path,
                          const char *mime, pmedia_metadata **metadata) {
    // Cleared before the argument checks, so every later failure leaves the caller with NULL.
    if (metadata) *metadata = nullptr;
    if (!path || !metadata) return false;
    // Without a MIME type the list is not consulted, not even by the extension of path.
    pmedia_parser *parser =
        list && mime ? pmedia_parser_factory_list_create_parser_by_mime_type(list, mime) : nullptr;
    if (!parser) {
        parser = pmedia_default_file_parser_create();
        if (!parser) return false;
        // Only the fallback is told the MIME type, which it needs to choose a class; a parser from
        // the list was already picked by it.
        if (mime && !parser->set_parameter(parser, kMimeParameter, mime)) {
            parser->free(parser);
            return false;
        }
    }
    pmedia_source *source = pmedia_file_source_create();
    pmedia_metadata *m = nullptr;
    // Each step depends on the one before, and the last test turns a parse that reports success
    // without an object into a failure.
    bool ok = source && pmedia_file_source_set_path(source, path) &&
              parser->set_source(parser, source) && parser->parse(parser, &m) && m;
    // A type found by the parser wins over the caller's. A folder handled by the default parser
    // gets its MIME type here, since make_default_metadata leaves it unset.
    if (ok && !m->mime_type && mime && !m->set_mime_type(m, mime)) ok = false;
    // Covers a failed set_mime_type as well as an object left behind by a parse that returned
    // false.
    if (!ok && m) m->free(m);
    // The parser goes before the source because the default parser holds a borrowed pointer to it.
    parser->free(parser);
    if (source) source->free(source);
    if (!ok) return false;
    *metadata = m;
    return true;
}

pmedia_parser *pmedia_default_file_parser_create(void) {
    // Zeroed memory gives a NULL source, which default_parse tests for, and a NULL mime_type,
    // which means no type was told.
    default_parser *d = static_cast<default_parser *>(pu_alloc_zero(sizeof(default_parser)));
    if (!d) return nullptr;
    // The values fill the slots by position, so their order must follow the declaration of
    // pmedia_parser.
    d->base = pmedia_parser{default_free, default_set_source, default_parse, default_set_parameter,
                            default_get_parameter};
    return &d->base;
}

const char *pmedia_default_file_parser_parameter_name_get_mime_type(void) {
    return kMimeParameter;
}

const char *pmedia_default_item_metadata_get_type_id(void) {
    return "9a3b0cdc-d31f-473b-a691-c5e6ddd6e07f";
}

const char *pmedia_default_folder_metadata_get_type_id(void) {
    return "fe836220-e964-46ed-b3ea-f0399d4abadf";
}

pmedia_metadata *pmedia_default_item_metadata_create(void) {
    return create_plain(pmedia_default_item_metadata_get_type_id());
}

pmedia_metadata *pmedia_default_folder_metadata_create(void) {
    return create_plain(pmedia_default_folder_metadata_get_type_id());
}
