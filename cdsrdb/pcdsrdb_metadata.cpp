// Metadata definitions: the reader of the definition file (expat, fed in blocks of 1024 bytes
// with a depth counter and a skip depth, so unknown elements are passed over with all they
// hold), the sort orders and lookups of definition lists, and the property digest.
//
// Design decisions a reader would not guess:
// - The reader reports every failure by setting its depth to -1, which every later callback
//   honours, so expat's own state never needs to be stopped from inside a handler.
// - Name comparisons are byte-wise (unsigned), so a list sorted by name is searched with the
//   same order that sorted it.
#include "cdsrdb/pcdsrdb_metadata.h"

#include <expat.h>

#include <cstring>

#include "av/pav_didl_name.h"
#include "util/pu_alloc.h"
#include "util/pu_file.h"
#include "util/pu_md5.h"
#include "util/pu_str.h"

namespace {

constexpr size_t read_block = 1024;

// Tells which list is open below the root. An element at depth 2 sets it, and it decides how the
// elements at depth 3 are read.
enum class handler { none, namespaces, definitions };

// Shared by the callbacks through expat's user pointer; both lists belong to the caller. The depth
// is 0 outside the root, 1 inside it and -1 after a failure. The skip depth is that of the element
// being passed over.
struct load_state {
    pu_str_array *namespaces;
    pu_ptr_array *definitions;
    int depth;
    int skip_depth;  // 0 when not skipping
    handler selected;
};

// Expat passes names and values in turn, ended by a null name, hence the step of 2. The result
// points into expat's memory and must not be kept after the callback.
const char *attribute_value(const XML_Char **attributes, const char *name) {
    const char *value = nullptr;
    for (const XML_Char **a = attributes; a && a[0]; a += 2) {
        if (std::strcmp(a[0], name) == 0) value = a[1];  // the last one wins
    }
    return value;
}

// The number is the place in the table counted from 1, so "INTEGER" gives 1, "STRING" 6 and "URI"
// 7; the table must keep the order of the PAV_DIDL_VALUE_TYPE_ numbers. Zero means missing or
// unknown and makes on_definition refuse the element.
int32_t type_number(const char *text) {
    static const char *const names[] = {"INTEGER", "UNSIGNED_INTEGER", "LONG", "UNSIGNED_LONG",
                                        "BOOLEAN", "STRING",           "URI"};
    if (!text) return 0;
    for (int32_t i = 0; i < 7; ++i) {
        if (std::strcmp(text, names[i]) == 0) return i + 1;
    }
    return 0;
}

void on_namespace(load_state *s, const char *name, const XML_Char **attributes) {
    if (std::strcmp(name, "namespace") != 0) {
        // An unknown element is no failure: its own depth becomes the skip depth, and end_element
        // lifts the skip when it closes.
        s->skip_depth = s->depth;
        return;
    }
    const char *prefix = attribute_value(attributes, "prefix");
    const char *uri = attribute_value(attributes, "uri");
    // Prefix and URI are appended one after the other, which gives the flat list that
    // load_definitions reads in pairs. If the second append fails, a lone prefix remains, but the
    // whole load is then reported as failed.
    if (!prefix || !uri || !pu_str_array_cato(s->namespaces, prefix) ||
        !pu_str_array_cato(s->namespaces, uri)) {
        s->depth = -1;
    }
}

// The whole text as an unsigned 32-bit decimal number.
pu_bool scan_id(const char *text, uint32_t *id) {
    if (!text) return false;
    size_t n = pu_str_scan_uint32(text, id);
    // The scan must have used the whole text: "120" gives 3 and ends at the terminator, while
    // "12a" gives 2 and stops at a letter, so it is refused. Empty text gives 0 and is refused
    // too.
    return n > 0 && text[n] == '\0';
}

void on_definition(load_state *s, const char *name, const XML_Char **attributes) {
    if (std::strcmp(name, "metadata") != 0) {
        s->skip_depth = s->depth;
        return;
    }
    // Zeroed memory keeps the name null until it is cloned, so a definition refused by an earlier
    // check can go through the ordinary free.
    auto *definition = static_cast<pcdsrdb_metadata *>(pu_alloc_zero(sizeof(pcdsrdb_metadata)));
    pu_bool ok = definition != nullptr;
    if (ok) {
        const char *id = attribute_value(attributes, "id");
        const char *text = attribute_value(attributes, "name");
        definition->type = type_number(attribute_value(attributes, "type"));
        // Appending to the list comes last on purpose. Once the list holds the definition nothing
        // can fail any more, so the clean-up below never frees a record the list still points to.
        ok = scan_id(id, &definition->id) && definition->id != 0 && text &&
             pu_str_clone(text, &definition->name) && definition->type != 0 &&
             pu_ptr_array_cato(s->definitions, definition);
    }
    if (!ok) {
        pcdsrdb_metadata_free(definition);
        s->depth = -1;
    }
}

void XMLCALL start_element(void *user, const XML_Char *name, const XML_Char **attributes) {
    auto *s = static_cast<load_state *>(user);
    // Without this test the increment would turn a recorded failure of -1 back into 0 and the load
    // would seem to go well.
    if (s->depth < 0) return;
    // Counted while skipping as well, so that end_element can tell the end of the skipped element
    // from the ends of those inside it.
    ++s->depth;
    if (s->skip_depth != 0) return;
    // For a usual file, metadataDef arrives at depth 1, metadataList at 2 and each metadata
    // element at 3. Another root fails the load, while an unknown element at depth 2 or 3 is only
    // skipped.
    switch (s->depth) {
        case 1:
            if (std::strcmp(name, "metadataDef") != 0) s->depth = -1;
            break;
        case 2:
            if (std::strcmp(name, "namespaceList") == 0) {
                s->selected = handler::namespaces;
            } else if (std::strcmp(name, "metadataList") == 0) {
                s->selected = handler::definitions;
            } else {
                s->selected = handler::none;
                s->skip_depth = s->depth;
            }
            break;
        case 3:
            if (s->selected == handler::namespaces) {
                on_namespace(s, name, attributes);
            } else if (s->selected == handler::definitions) {
                on_definition(s, name, attributes);
            }
            break;
        default:
            // Only an element nested in a namespace or metadata element gets here, since the
            // content of skipped elements returned earlier.
            s->depth = -1;
            break;
    }
}

void XMLCALL end_element(void *user, const XML_Char *) {
    auto *s = static_cast<load_state *>(user);
    if (s->depth < 0) return;
    // Compared before the depth goes down: an element skipped at depth 2 ends while the depth is
    // still 2, and those inside it, ending at 3 or more, leave the skip on.
    if (s->skip_depth != 0 && s->depth == s->skip_depth) s->skip_depth = 0;
    --s->depth;
}

// Every value is read from attributes, so text between the elements is dropped.
void XMLCALL character_data(void *, const XML_Char *, int) {}

const pcdsrdb_metadata *as_definition(const void *p) {
    return static_cast<const pcdsrdb_metadata *>(p);
}

int compare_bytes(const char *a, const char *b) {
    return std::strcmp(a, b);  // strcmp compares as unsigned char
}

// The key is the address of a plain number, not a definition. The ids are compared rather than
// subtracted because a difference such as 4000000000 - 1 does not fit an int.
int id_key_comparator(const void *key, const void *definition, void *) {
    uint32_t id = *static_cast<const uint32_t *>(key);
    uint32_t other = as_definition(definition)->id;
    return id < other ? -1 : (id > other ? 1 : 0);
}

int name_key_comparator(const void *key, const void *definition, void *) {
    return compare_bytes(static_cast<const char *>(key), as_definition(definition)->name);
}

pcdsrdb_metadata *at(const pu_ptr_array *list, uint32_t index) {
    return static_cast<pcdsrdb_metadata *>(pu_ptr_array_get_pos(list, index));
}

// The hash is mixed into what the digest already holds, so the caller must zero it before the
// first call. A null value adds nothing and therefore gives the same result as an empty one.
void md5_xor(uint8_t digest[16], const char *name, const char *value) {
    pu_md5 md5;
    pu_md5_init(&md5);
    pu_md5_write(&md5, name, std::strlen(name));
    if (value) pu_md5_write(&md5, value, std::strlen(value));
    uint8_t part[16];
    pu_md5_final(&md5, part);
    for (int i = 0; i < 16; ++i) digest[i] ^= part[i];
}

pu_bool is_pemra(const char *name) {
    return std::strncmp(name, "pemra:", 6) == 0;
}

}  // namespace

pu_bool pcdsrdb_metadata_def_load(pu_str_array *namespaces, pu_ptr_array *definitions,
                                  const char *path) {
    int fd = -1;
    // The file is opened last in the chain, so a null argument returns with no descriptor to
    // close.
    if (!namespaces || !definitions || !path || !pu_file_open_read(&fd, path)) return false;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        pu_file_close(fd);
        return false;
    }
    load_state state{namespaces, definitions, 0, 0, handler::none};
    XML_SetUserData(parser, &state);
    XML_SetElementHandler(parser, start_element, end_element);
    XML_SetCharacterDataHandler(parser, character_data);
    pu_bool ok = true;
    char block[read_block];
    for (;;) {
        size_t got = 0;
        if (!pu_file_read(fd, block, sizeof block, &got)) {
            ok = false;
            break;
        }
        // The empty read at the end is still passed to expat as the final block, which is when it
        // reports a document that was cut short. A file of 2500 bytes can arrive as 1024, 1024,
        // 452 and 0 bytes.
        const pu_bool last = got == 0;
        // A refusal by one of the callbacks does not make XML_Parse fail, so the depth has to be
        // tested after each block.
        if (XML_Parse(parser, block, static_cast<int>(got), last) == XML_STATUS_ERROR ||
            state.depth < 0) {
            ok = false;
            break;
        }
        if (last) break;
    }
    XML_ParserFree(parser);
    pu_file_close(fd);
    if (!ok) return false;
    // The sort covers the whole list, including definitions it held before the call. The binary
    // searches by id depend on it.
    return pu_ptr_array_sort2(definitions, pcdsrdb_metadata_sort_comparator_by_id, nullptr);
}

void pcdsrdb_metadata_free(pcdsrdb_metadata *definition) {
    if (!definition) return;
    pu_alloc_free(definition->name);
    pu_alloc_free(definition);
}

// This frees the records themselves, so a second list holding the same pointers, such as
// definitions_by_name, must be released with pu_array_free alone.
void pcdsrdb_metadata_array_free(pu_ptr_array *definitions) {
    if (!definitions) return;
    uint32_t count = pu_array_count(definitions);
    for (uint32_t i = 0; i < count; ++i) pcdsrdb_metadata_free(at(definitions, i));
    pu_array_free(definitions);
}

int pcdsrdb_metadata_sort_comparator_by_name(const void *a, const void *b, void *) {
    return compare_bytes(as_definition(a)->name, as_definition(b)->name);
}

int pcdsrdb_metadata_sort_comparator_by_id(const void *a, const void *b, void *) {
    const pcdsrdb_metadata *x = as_definition(a);
    const pcdsrdb_metadata *y = as_definition(b);
    if (x->id != y->id) return x->id < y->id ? -1 : 1;
    // Within one id an attribute of the object ("@...") comes first, then an "item@..." name,
    // then the rest; names of one rank in byte order, so that the order is strict and total
    // (two "@" names once each sorted before the other, which corrupts a sort or a search).
    auto rank = [](const char *name) { return name[0] == '@' ? 0 : name[0] == 'i' ? 1 : 2; };
    // Only the first character sets the rank. With one shared id, "@a" precedes "item@b" (0
    // against 1), and "dc:title" precedes "res" (both 2, so the bytes decide).
    const int rx = rank(x->name), ry = rank(y->name);
    if (rx != ry) return rx < ry ? -1 : 1;
    const int order = std::strcmp(x->name, y->name);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

pcdsrdb_metadata *pcdsrdb_metadata_array_find_by_name(const pu_ptr_array *by_name,
                                                      const char *name) {
    if (!by_name || !name) return nullptr;
    uint32_t count = pu_array_count(by_name);
    uint32_t index = pu_ptr_array_find_in_sort2(by_name, name, name_key_comparator, nullptr);
    // An index that is not below the count means that no definition has this name.
    return index < count ? at(by_name, index) : nullptr;
}

// When several definitions share the id, the result may be any of them;
// pcdsrdb_metadata_array_find_first_by_id steps back to the first. The list itself must not be
// null here.
uint32_t pcdsrdb_metadata_array_index_by_id(const pu_ptr_array *by_id, uint32_t id) {
    uint32_t count = pu_array_count(by_id);
    uint32_t index = pu_ptr_array_find_in_sort2(by_id, &id, id_key_comparator, nullptr);
    return index < count ? index : count;
}

pcdsrdb_metadata *pcdsrdb_metadata_array_find_first_by_id(const pu_ptr_array *by_id, uint32_t id) {
    if (!by_id) return nullptr;
    uint32_t index = pcdsrdb_metadata_array_index_by_id(by_id, id);
    // The loop below walks back from the hit to the start of its group. With ids 100, 200, 200,
    // 200 and a hit at index 3 it stops at 1. Testing for 0 first keeps the unsigned index from
    // wrapping.
    if (index >= pu_array_count(by_id)) return nullptr;
    while (index > 0 && at(by_id, index - 1)->id == id) --index;
    return at(by_id, index);
}

uint32_t pcdsrdb_metadata_array_index_of_id(const pu_ptr_array *definitions, uint32_t id) {
    uint32_t count = pu_array_count(definitions);
    for (uint32_t i = 0; i < count; ++i) {
        if (at(definitions, i)->id == id) return i;
    }
    return count;
}

pcdsrdb_metadata *pcdsrdb_metadata_array_get_by_id(const pu_ptr_array *definitions, uint32_t id) {
    if (!definitions) return nullptr;
    uint32_t index = pcdsrdb_metadata_array_index_of_id(definitions, id);
    return index < pu_array_count(definitions) ? at(definitions, index) : nullptr;
}

pcdsrdb_metadata *pcdsrdb_metadata_array_find_by_name_linear(const pu_ptr_array *definitions,
                                                             const char *name) {
    if (!definitions || !name) return nullptr;
    uint32_t count = pu_array_count(definitions);
    for (uint32_t i = 0; i < count; ++i) {
        if (std::strcmp(at(definitions, i)->name, name) == 0) return at(definitions, i);
    }
    return nullptr;
}

pu_bool pcdsrdb_didl_property_digest(const pav_didl_object_property *property, uint8_t digest[16]) {
    // The zeros are the starting value for the XOR, and they give the caller defined bytes even
    // when the result is false.
    std::memset(digest, 0, 16);
    if (!property || !property->name || is_pemra(property->name)) return false;
    md5_xor(digest, property->name, property->value);
    const pav_didl_object_attribute_array *attributes = property->attributes;
    const char *update_count = pav_didl_attribute_name_update_count();
    const char *child_count = pav_didl_attribute_name_child_count();
    for (uint32_t i = 0; attributes && i < attributes->count; ++i) {
        const pav_didl_object_attribute &a = attributes->attributes[i];
        // The pointer tests catch names that come from the DIDL-Lite name functions, the text
        // comparisons equal names stored elsewhere. Leaving the counters out means that a new
        // count alone does not make a resource look changed.
        if (!a.name || is_pemra(a.name) || a.name == update_count || a.name == child_count ||
            std::strcmp(a.name, "updateCount") == 0 || std::strcmp(a.name, "childCount") == 0) {
            continue;
        }
        md5_xor(digest, a.name, a.value);
    }
    return true;
}

pu_bool pcdsrdb_sqlite_res_digests(const pav_didl_object *object, pu_param *digests) {
    if (!object || !digests) return false;
    const pav_didl_object_property_array *properties = object->properties;
    const char *res = pav_didl_get_element_name("res");
    static const char hex[] = "0123456789abcdef";
    for (uint32_t i = 0; properties && i < properties->count; ++i) {
        const pav_didl_object_property &p = properties->properties[i];
        // The null test stands before strcmp, which must not be given a null name.
        if (p.name != res && (!p.name || std::strcmp(p.name, "res") != 0)) continue;
        uint8_t digest[16];
        pcdsrdb_didl_property_digest(&p, digest);
        char text[33];
        // Each byte gives two digits, high half first: a second byte of 0xa7 puts 'a' in text[2]
        // and '7' in text[3]. The 16 bytes fill 32 places, and the terminator takes the last.
        for (int k = 0; k < 16; ++k) {
            text[2 * k] = hex[digest[k] >> 4];
            text[2 * k + 1] = hex[digest[k] & 15];
        }
        text[32] = '\0';
        if (!pu_param_set(digests, p.value ? p.value : "", text)) return false;
    }
    return true;
}
