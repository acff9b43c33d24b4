// Parsers of the media library: the per-format parser factory and parser interfaces, the
// parser factory list that picks a parser by MIME type or extension, pmedia_parse_file (the
// whole-file parse with its fallback) and the default file parser that handles folders and
// the files that no format parser claims.
//
// Decisions a reader would not guess:
// - Every lookup takes the first factory in list order that answers yes; when that factory
//   then fails to create, later factories are not tried. The order of the built-in table
//   (media/pmedia_registry.h) therefore decides which code reads a type.
// - Lists do not own their factories: whoever fills them keeps and frees the factories.
// - Lists are filled before the threads that read them start and are read without locks.
#pragma once

#include "media/pmedia_metadata.h"
#include "media/pmedia_source.h"
#include "util/pu_array.h"
#include "util/pu_types.h"

typedef struct pmedia_parser pmedia_parser;
typedef struct pmedia_parser_factory pmedia_parser_factory;

struct pmedia_parser_factory {
    void (*free)(pmedia_parser_factory *factory);
    pu_bool (*is_mime_type_supported)(pmedia_parser_factory *factory, const char *mime);
    // The extension comes without its dot; each format fixes how it compares.
    pu_bool (*is_extension_supported)(pmedia_parser_factory *factory, const char *extension);
    pmedia_parser *(*create_parser)(pmedia_parser_factory *factory);
};

struct pmedia_parser {
    // Frees the parser; format parsers also free the source clone they hold.
    void (*free)(pmedia_parser *parser);
    // Format parsers keep a clone; the default file parser keeps the pointer.
    pu_bool (*set_source)(pmedia_parser *parser, pmedia_source *source);
    // On success *metadata is a new object owned by the caller.
    pu_bool (*parse)(pmedia_parser *parser, pmedia_metadata **metadata);
    // value points to what the named parameter fixes (a string, a flag byte); an unknown name
    // gives false.
    pu_bool (*set_parameter)(pmedia_parser *parser, const char *name, const void *value);
    pu_bool (*get_parameter)(pmedia_parser *parser, const char *name, const void **value);
};

// Call wrappers of the factory slots; false for a NULL factory.
pu_bool pmedia_parser_factory_is_mime_type_supported(pmedia_parser_factory *factory,
                                                     const char *mime);
pu_bool pmedia_parser_factory_is_extension_supported(pmedia_parser_factory *factory,
                                                     const char *extension);

typedef struct pmedia_parser_factory_list {
    pu_ptr_array factories;  // pmedia_parser_factory *, not owned
} pmedia_parser_factory_list;

pmedia_parser_factory_list *pmedia_parser_factory_list_create(void);
// Frees the array and the list, not the factories; NULL is ignored.
void pmedia_parser_factory_list_free(pmedia_parser_factory_list *list);
pu_bool pmedia_parser_factory_list_add(pmedia_parser_factory_list *list,
                                       pmedia_parser_factory *factory);
pu_bool pmedia_parser_factory_list_is_mime_type_supported(const pmedia_parser_factory_list *list,
                                                          const char *mime);
pu_bool pmedia_parser_factory_list_is_extension_supported(const pmedia_parser_factory_list *list,
                                                          const char *extension);
// create_parser of the first factory that supports the key; NULL when none does or it fails.
pmedia_parser *pmedia_parser_factory_list_create_parser_by_mime_type(
    const pmedia_parser_factory_list *list, const char *mime);
pmedia_parser *pmedia_parser_factory_list_create_parser_by_extension(
    const pmedia_parser_factory_list *list, const char *extension);

// Parses the file or folder at path: with list and mime the first parser for mime, otherwise
// (or when there is none) the default file parser told mime. A result without a MIME type gets
// mime. On failure everything made is freed and *metadata holds nothing usable.
pu_bool pmedia_parse_file(const pmedia_parser_factory_list *list, const char *path,
                          const char *mime, pmedia_metadata **metadata);

// The default file parser. It takes only file sources and reads nothing but their path: a
// folder (by its status, or by a trailing "/" when it has none) becomes default folder
// metadata titled with its last component and classed "object.container"; a file becomes
// default item metadata titled with its name up to the last "." and classed by the major type
// of the MIME type it was told.
pmedia_parser *pmedia_default_file_parser_create(void);
// The name of its one parameter: the MIME type, a string (NULL clears it).
const char *pmedia_default_file_parser_parameter_name_get_mime_type(void);

// Heap-owned plain metadata with the type ids of default items and folders.
const char *pmedia_default_item_metadata_get_type_id(void);
const char *pmedia_default_folder_metadata_get_type_id(void);
pmedia_metadata *pmedia_default_item_metadata_create(void);
pmedia_metadata *pmedia_default_folder_metadata_create(void);
