// The DIDL-Lite parser over expat's namespace-aware interface, and the packed object block.
//
// While an object is read, its pieces are collected with offsets instead of pointers: the
// string pool (values in document order), the attribute pairs, one attribute count per element
// that has attributes, and the properties. At the object's end they are laid out in one block
// and the offsets turned into pointers into it; copying a block moves every inner pointer by
// the distance between the two blocks.
//
// Depths: the root is 1, objects 2, properties 3, elements inside a property 4 and more. A
// subtree that is dropped is skipped by remembering the depth of the element that started it;
// a depth of -1 means the parse has failed and everything else is ignored.
#include "av/pav_didl_parser.h"

#include <expat.h>
#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_urn.h"
#include "util/pu_file.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_dom.h"
#include "util/pu_xml_expat.h"

namespace {

const char k_tag[] = "pav_didl_parser_packed";
// Memory input is fed in pieces of at most this size, which also keeps the length within the int
// that feed() casts it to.
constexpr size_t k_memory_chunk = 10240;
constexpr size_t k_file_chunk = 1024;
// Blanks are trimmed at the ends of a text. They are a different set from the condensed
// characters, which come from the XML configuration and are folded anywhere in a text.
const char k_blanks[] = "\r\n\t ";
// The words hold the byte lengths of the header, the whole block, the pool, the attribute pairs,
// the attribute arrays, the properties and the property array. pav_didl_object_copy_packed finds
// the regions from them, so the order must match in both places.
constexpr uint32_t k_header_words = 7;

// Pieces of the object being read; value is an offset into the pool.
struct collected_pair {
    // Interned string, compared by pointer elsewhere. The block stores this pointer as it is, so
    // the text is neither copied nor freed with the block.
    const char *name;
    uint32_t value;
};

struct collected_property {
    const char *name;
    uint32_t value;
    // Tells pack_object() whether this property takes the next entry of the attribute arrays. It
    // must agree with the counts recorded, or later properties get the wrong attributes.
    bool has_attributes;
};

// Rounds n up to a multiple of unit: seven 4-byte words are 28 bytes, and with 8-byte pointers (28
// + 7) / 8 * 8 gives 32.
constexpr size_t round_up(size_t n, size_t unit) {
    return (n + unit - 1) / unit * unit;
}

// Region lengths of a block, in the order of its header after the first two words.
constexpr size_t k_header_length = round_up(k_header_words * sizeof(uint32_t), sizeof(void *));

// The NUL test is needed because strchr also finds the terminator of k_blanks and would report NUL
// as a blank.
bool is_blank(char c) {
    return c != '\0' && strchr(k_blanks, c) != nullptr;
}

// State of one parse. expat calls the handlers from inside feed(), and each finished object is
// appended to the caller's array at once, so objects completed before a later error stay there.
class parser_state {
public:
    explicit parser_state(pu_array *objects) : objects_(objects) {
        pu_array_init(&properties_, sizeof(collected_property));
        pu_uint32_array_init(&attribute_counts_);
        pu_array_init(&pairs_, sizeof(collected_pair));
        pu_uchar_array_init(&pool_);
        pu_uchar_array_init(&text_);
        pu_uchar_array_init(&name_);
        pu_uchar_array_init(&raw_);
        pu_uchar_array_init(&path_);
        pu_ptr_array_init(&raw_names_);
        // The table is indexed by the byte as uint8_t, because a plain char may be signed and
        // bytes above 127 would then give a negative index.
        condensed_ = pu_xml_parser_config_get_condensed_characters();
        for (const char *c = condensed_; *c != '\0'; ++c)
            is_condensed_[static_cast<uint8_t>(*c)] = true;
        // With '|' as separator expat reports a name in a namespace as "uri|local", the form that
        // qualify() and accept_desc() split.
        parser_ = pu_xml_expat_create(nullptr, '|');
        if (parser_ != nullptr) {
            XML_SetUserData(parser_, this);
            XML_SetElementHandler(parser_, on_start, on_end);
            XML_SetCharacterDataHandler(parser_, on_text);
        }
    }
    // The object array belongs to the caller and is not freed here.
    ~parser_state() {
        if (parser_ != nullptr) XML_ParserFree(parser_);
        pu_array_free(&properties_);
        pu_array_free(&attribute_counts_);
        pu_array_free(&pairs_);
        pu_array_free(&pool_);
        pu_array_free(&text_);
        pu_array_free(&name_);
        pu_array_free(&raw_);
        pu_array_free(&path_);
        pu_array_free(&raw_names_);
    }
    // expat holds the address of this object as user data and the destructor frees the buffers, so
    // a copy would free them twice.
    parser_state(const parser_state &) = delete;
    parser_state &operator=(const parser_state &) = delete;

    // Must be checked before the first feed(), which passes the parser on without a test of its
    // own.
    bool ready() const { return parser_ != nullptr; }

    // Feeds one chunk; false once the parse has failed.
    bool feed(const char *bytes, size_t length, bool final) {
        if (depth_ < 0) return false;
        if (pu_xml_expat_parse(parser_, bytes, static_cast<int>(length),
                               final ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
            // When fail() stopped the parser, expat reports an error too, but the depth is already
            // -1. Only errors that expat found itself are logged here.
            if (depth_ >= 0)
                pu_log_wv(k_tag, "XML_Parser error: %s",
                          XML_ErrorString(XML_GetErrorCode(parser_)));
            depth_ = -1;
        }
        return depth_ >= 0;
    }

private:
    // expat takes plain functions, so these three get the object back from the user data and pass
    // the call on.
    static void XMLCALL on_start(void *user, const XML_Char *element, const XML_Char **attributes) {
        static_cast<parser_state *>(user)->start(element, attributes);
    }
    static void XMLCALL on_end(void *user, const XML_Char *element) {
        static_cast<parser_state *>(user)->end(element);
    }
    static void XMLCALL on_text(void *user, const XML_Char *text, int length) {
        static_cast<parser_state *>(user)->characters(text, length);
    }

    // The stop is final, not a pause. expat may still deliver a callback after it, which is why
    // the handlers test the depth before they do anything.
    void fail() {
        depth_ = -1;
        XML_StopParser(parser_, XML_FALSE);
    }

    // Fails the parse when any buffer could not grow.
    void check_buffers() {
        // Appends are not checked one by one; a failed one leaves its mark in the array and is
        // found here at the end of a handler. A path that could not be decoded arrives through
        // pool_.failed.
        if (properties_.failed || attribute_counts_.failed || pairs_.failed || pool_.failed ||
            text_.failed || name_.failed || raw_.failed || raw_names_.failed)
            fail();
    }

    // Expects depth_ to count the current element already. For an unknown property this sets 3;
    // its children at 4 and deeper are ignored, and end() clears the mark when depth 3 closes.
    void skip() { skip_depth_ = depth_; }

    // The qualified name ("prefix:local" or "local") of an expat name "uri|local" or "local",
    // in the name buffer; NULL when the buffer failed.
    const char *qualify(const char *raw_name) {
        // The result lives in the one shared name buffer, so the next call, also one made through
        // attribute_name(), overwrites it. Callers use or copy the name before that.
        pu_array_truncate(&name_);
        const char *bar = strchr(raw_name, '|');
        if (bar == nullptr) {
            pu_uchar_array_cats0(&name_, raw_name);
        } else {
            const char *prefix = namespace_prefix(raw_name, static_cast<size_t>(bar - raw_name));
            // An unknown namespace is not an error: "urn:x|title" then becomes plain "title" and
            // is looked up as if it had no namespace.
            if (prefix == nullptr) {
                pu_log_iv(k_tag, "unknown namespace: %.*s", static_cast<int>(bar - raw_name),
                          raw_name);
            } else if (prefix[0] != '\0') {
                pu_uchar_array_cats(&name_, prefix);
                pu_uchar_array_cato(&name_, ':');
            }
            pu_uchar_array_cats0(&name_, bar + 1);
        }
        return name_.failed ? nullptr : pu_uchar_array_str(&name_);
    }

    // The prefix of a namespace URI of length bytes, "" for the default namespace, NULL when
    // the URI is not known.
    static const char *namespace_prefix(const char *uri, size_t length) {
        const struct {
            const char *uri;
            const char *prefix;
        } fixed[] = {
            {pav_urn_upnp_metadata1_didl_lite(), ""},
            {pav_urn_upnp_metadata1_didl_lite_noslash(), ""},
            {pav_urn_upnp_metadata1_upnp(), "upnp"},
            {pav_urn_upnp_metadata1_upnp_noslash(), "upnp"},
            {pav_urn_dc_elements1_1(), "dc"},
            {pav_urn_dlna_metadata1(), "dlna"},
            {pav_urn_arib_elements1(), "arib"},
            {pav_urn_harlok_metadata1_pemra_didl_lite(), "pemra"},
        };
        // The URI is not terminated at length, so the lengths are compared first and then the
        // bytes. The fixed table comes before the configured list and wins when both know a URI.
        for (const auto &f : fixed) {
            if (strlen(f.uri) == length && memcmp(f.uri, uri, length) == 0) return f.prefix;
        }
        // In this list the value of a parameter is the URI and its name is the prefix.
        const pu_param *list = pav_didl_get_namespace_param();
        uint32_t pairs = pu_param_length(list);
        for (uint32_t i = 0; i < pairs; ++i) {
            const char *known = pu_param_get_value(list, static_cast<int32_t>(i));
            if (strlen(known) == length && memcmp(known, uri, length) == 0)
                return pu_param_get_name(list, static_cast<int32_t>(i));
        }
        return nullptr;
    }

    // The interned attribute name for an expat attribute name, or NULL (logged) when it is
    // unknown or may not come from outside.
    const char *attribute_name(const char *raw_name, const char *value, bool warn) {
        const char *q = qualify(raw_name);
        if (q == nullptr) return nullptr;
        const char *name = pav_didl_get_attribute_name(q);
        // The refused name is the mark that end_property() sets on a desc whose value is already
        // markup. Input that carries it must not be able to set it on ordinary text.
        if (name == nullptr || name == pav_didl_attribute_name_pemra_no_need_to_escape()) {
            // The flag changes only the log level; the attribute is dropped either way.
            if (warn)
                pu_log_wv(k_tag, "no attribute map: (%s, %s)", q, value);
            else
                pu_log_iv(k_tag, "no attribute map: (%s, %s)", q, value);
            return nullptr;
        }
        return name;
    }

    // Collects the known attributes of an object or property element; their count.
    uint32_t read_attributes(const XML_Char **attributes) {
        uint32_t count = 0;
        // Start of this element's pairs, so that seen() does not compare with attributes of the
        // object or of earlier properties.
        const uint32_t first = pu_array_count(&pairs_);
        // expat passes names and values in turn, ended by a null name.
        for (size_t i = 0; attributes[i] != nullptr; i += 2) {
            const char *name = attribute_name(attributes[i], attributes[i + 1], false);
            if (name == nullptr || seen(name, first)) continue;
            // The offset is taken before the value is appended and so marks its first byte. In an
            // empty pool the values "12" and "0" get offsets 0 and 3, as each is stored with its
            // terminator.
            collected_pair pair = {name, pu_array_bytes(&pool_)};
            if (name == pav_didl_attribute_name_pemra_file()) {
                // A path comes back to the bytes of the file's name (see pu_path_to_xml_text).
                if (!pu_path_from_xml_text(attributes[i + 1], &path_)) pool_.failed = 1;
                pu_uchar_array_cats0(&pool_, pu_uchar_array_str(&path_));
            } else {
                pu_uchar_array_cats0(&pool_, attributes[i + 1]);
            }
            pu_array_catn(&pairs_, &pair, 1);
            ++count;
        }
        // An element without kept attributes records no count. Callers must remember the returned
        // value, since the counts alone do not show which element they belong to.
        if (count != 0) pu_array_catn(&attribute_counts_, &count, 1);
        return count;
    }

    // Two attributes of different namespaces can map to one name (an unknown namespace falls
    // back to the local name); the first is kept so that no element is written with an
    // attribute twice.
    bool seen(const char *name, uint32_t first) const {
        const auto *pairs = static_cast<const collected_pair *>(pairs_.data);
        for (uint32_t i = first; i < pu_array_count(&pairs_); ++i) {
            // Both names are interned, so comparing the pointers is enough.
            if (pairs[i].name == name) {
                pu_log_iv(k_tag, "repeated attribute: %s", name);
                return true;
            }
        }
        return false;
    }

    void reset_object() {
        pu_array_truncate(&properties_);
        pu_array_truncate(&attribute_counts_);
        pu_array_truncate(&pairs_);
        pu_array_truncate(&pool_);
        // A null name means that no object is being collected; end() then has nothing to pack.
        object_name_ = nullptr;
        object_attribute_count_ = 0;
        in_raw_ = false;
        raw_started_ = false;
    }

    // A desc is kept only with "id" and "nameSpace", and only when its own namespace (if any)
    // without its last character leads the DIDL-Lite URI or the nameSpace value.
    bool accept_desc(const char *element, const XML_Char **attributes) {
        const char *id = nullptr;
        const char *name_space = nullptr;
        for (size_t i = 0; attributes[i] != nullptr; i += 2) {
            // These are raw expat names, so an attribute that is in a namespace has the form
            // "uri|id" and does not match.
            if (strcmp(attributes[i], "id") == 0) id = attributes[i + 1];
            if (strcmp(attributes[i], "nameSpace") == 0) name_space = attributes[i + 1];
        }
        if (id == nullptr || name_space == nullptr) {
            pu_log_d(k_tag, "detected invalid desc");
            return false;
        }
        const char *bar = strchr(element, '|');
        if (bar != nullptr && bar != element) {
            // Dropping the last character lets a namespace match with or without its final slash:
            // for "urn:a/|desc" the bar is at 6, n is 5 and "urn:a" is compared. An element
            // without a namespace skips this test.
            size_t n = static_cast<size_t>(bar - element) - 1;
            if (strncmp(pav_urn_upnp_metadata1_didl_lite(), element, n) != 0 &&
                strncmp(name_space, element, n) != 0) {
                pu_log_w(k_tag,
                         "detected invalid xmlns and nameSpace in desc. desc will be ignored.");
                return false;
            }
        }
        return true;
    }

    void begin_property(const char *name, const XML_Char **attributes) {
        // The value offset stays 0 until end_property() knows where the value starts in the pool.
        // The attribute values go into the pool first.
        current_ = {name, 0, read_attributes(attributes) != 0};
        pu_array_truncate(&text_);
        pending_space_ = false;
    }

    // Appends the collected text, escaped, to the raw desc buffer and empties it.
    void flush_text_to_raw(bool trim) {
        // Trimming is for text that ends at a closing tag. In front of a child, blanks already in
        // the buffer are kept, but a space that is still pending is dropped in both cases.
        if (trim) {
            while (pu_array_bytes(&text_) != 0 && is_blank(pu_uchar_array_get_end(&text_)))
                pu_array_truncate_length(&text_, pu_array_bytes(&text_) - 1);
        }
        if (pu_array_bytes(&text_) != 0) {
            pu_uchar_array_cat0(&text_);
            pu_xml_encode_cat(&raw_, pu_uchar_array_str(&text_));
        }
        pu_array_truncate(&text_);
        pending_space_ = false;
    }

    void start_raw_child(const XML_Char **attributes) {
        // Text that stands before a child element is kept in front of it.
        flush_text_to_raw(false);
        pu_uchar_array_cato(&raw_, '<');
        // The name buffer still holds the qualified name that start() made. It has to be written
        // before the loop below, because attribute_name() reuses the buffer.
        pu_uchar_array_cats(&raw_, pu_uchar_array_str(&name_));
        // The list covers one element only; the same attribute may appear again on the next one.
        pu_array_truncate(&raw_names_);
        for (size_t i = 0; attributes[i] != nullptr; i += 2) {
            const char *name = attribute_name(attributes[i], attributes[i + 1], true);
            // The search gives the array's count when the name is absent, so any other result
            // means a repeated attribute, and the first one is kept.
            if (name == nullptr ||
                pu_ptr_array_find(&raw_names_, name) != pu_array_count(&raw_names_))
                continue;
            pu_ptr_array_cato(&raw_names_, name);
            pu_xml_attribute_cat(&raw_, name, attributes[i + 1]);
        }
        pu_uchar_array_cato(&raw_, '>');
        // From here on end_property() takes the value from the raw buffer and not from the text.
        raw_started_ = true;
    }

    void start(const char *element, const XML_Char **attributes) {
        if (depth_ < 0) return;
        // Counted before the skip test, so that start and end calls stay in step inside a skipped
        // subtree.
        ++depth_;
        if (skip_depth_ != 0) return;
        const char *q = qualify(element);
        if (q == nullptr) return fail();
        // The lookup applies at every depth, so an unknown element inside a desc is dropped with
        // its whole subtree as well.
        const char *name = pav_didl_get_element_name(q);
        if (name == nullptr) {
            pu_log_iv(k_tag, "no element map 2: %s", q);
            return skip();
        }
        const bool is_object =
            name == pav_didl_element_name_item() || name == pav_didl_element_name_container();
        if (depth_ == 1) {
            if (name != pav_didl_element_name_didl_lite()) fail();
            return;
        }
        if (depth_ == 2) {
            reset_object();
            // The object name is still null after the reset, and the subtree is skipped until this
            // element ends.
            if (!is_object) return skip();
            object_name_ = name;
            // The object's attributes are read before those of its properties, so their count
            // comes first. pack_object() relies on that order.
            object_attribute_count_ = read_attributes(attributes);
        } else if (depth_ == 3) {
            // An item or container nested in another object is not collected.
            if (is_object) return skip();
            if (name == pav_didl_element_name_desc()) {
                if (!accept_desc(element, attributes)) return skip();
                in_raw_ = true;
                raw_started_ = false;
                pu_array_truncate(&raw_);
            }
            // A desc passes here too, so its own known attributes are stored as pairs like those
            // of other properties.
            begin_property(name, attributes);
        } else {
            // Only a desc may have child elements; in any other property they are dropped and the
            // text around them is kept.
            if (!in_raw_) return skip();
            start_raw_child(attributes);
        }
        check_buffers();
    }

    void characters(const char *text, int length) {
        // The test also covers a failed parse, whose depth is -1. expat may split one text over
        // several calls, so the text buffer and the pending space carry over between them.
        if (depth_ < 3 || skip_depth_ != 0) return;
        for (int i = 0; i < length;) {
            const char c = text[i];
            // Blanks at the start of a text are dropped, including those that are not condensed
            // characters.
            if (pu_array_bytes(&text_) == 0 && is_blank(c)) {
                ++i;
                continue;
            }
            // A run of condensed characters only notes a space, which is written when another
            // character follows. If space and newline are condensed, "a", space, newline, "b"
            // becomes "a b", and a run at the end of the text leaves nothing.
            if (is_condensed_[static_cast<uint8_t>(c)]) {
                pending_space_ = pu_array_bytes(&text_) != 0;
                ++i;
                continue;
            }
            if (pending_space_) pu_uchar_array_cato(&text_, ' ');
            pending_space_ = false;
            // The run up to the next condensed character goes in at once: the text is no longer
            // empty, so blanks in it are kept.
            int end = i + 1;
            while (end < length && !is_condensed_[static_cast<uint8_t>(text[end])]) ++end;
            pu_array_catn(&text_, text + i, static_cast<uint32_t>(end - i));
            i = end;
        }
        check_buffers();
    }

    void end_property() {
        // Taken before anything is appended, so it is the offset of the value's first byte.
        uint32_t value = pu_array_bytes(&pool_);
        // A desc that had no child element goes the other way and is stored as plain text.
        if (in_raw_ && raw_started_) {
            pu_array_cat(&pool_, &raw_);
            pu_uchar_array_cat0(&pool_);
            // The mark tells later readers that the value is markup with its text already escaped.
            // Its own value "1" follows the terminated markup in the pool.
            collected_pair mark = {pav_didl_attribute_name_pemra_no_need_to_escape(),
                                   pu_array_bytes(&pool_)};
            pu_uchar_array_cats0(&pool_, "1");
            pu_array_catn(&pairs_, &mark, 1);
            // The mark is the newest pair and must be counted with this property. The last count
            // is the property's own, as attributes of children go into the raw buffer: with two
            // kept attributes it rises from 2 to 3. Without any, a new count of 1 is added.
            if (current_.has_attributes) {
                uint32_t *last = static_cast<uint32_t *>(pu_array_get_end(&attribute_counts_));
                if (last != nullptr) ++*last;
            } else {
                uint32_t one = 1;
                pu_array_catn(&attribute_counts_, &one, 1);
                current_.has_attributes = true;
            }
        } else {
            while (pu_array_bytes(&text_) != 0 && is_blank(pu_uchar_array_get_end(&text_)))
                pu_array_truncate_length(&text_, pu_array_bytes(&text_) - 1);
            pu_array_cat(&pool_, &text_);
            pu_uchar_array_cat0(&pool_);
        }
        current_.value = value;
        pu_array_catn(&properties_, &current_, 1);
        in_raw_ = false;
        raw_started_ = false;
    }

    void end_raw_child(const char *element) {
        flush_text_to_raw(true);
        // The name is built again because children and attributes have overwritten the buffer
        // since the start tag.
        const char *q = qualify(element);
        if (q == nullptr) return fail();
        pu_uchar_array_cats(&raw_, "</");
        pu_uchar_array_cats(&raw_, q);
        pu_uchar_array_cato(&raw_, '>');
        pu_uchar_array_cats(&raw_, pu_str_crlf());
    }

    void end(const char *element) {
        if (depth_ < 0) return;
        if (skip_depth_ != 0) {
            // The element that started the skip is closing, so its following siblings are read
            // again.
            if (depth_ == skip_depth_) skip_depth_ = 0;
            --depth_;
            return;
        }
        if (depth_ == 2) {
            if (object_name_ != nullptr) pack_object();
            reset_object();
        } else if (depth_ == 3) {
            end_property();
        } else if (depth_ >= 4 && in_raw_) {
            end_raw_child(element);
        }
        // Packing or closing a child may have failed the parse, and the -1 must not be
        // decremented.
        if (depth_ < 0) return;
        check_buffers();
        if (depth_ >= 0) --depth_;
    }

    // Lays the collected object out in one block and appends it to the object array.
    void pack_object() {
        check_buffers();
        // Nothing is laid out from buffers that are incomplete.
        if (depth_ < 0) return;
        // Pads the pool so that the pointers behind it are aligned. With 8-byte pointers 13 bytes
        // get 3 more, and 16 get a full 8, so the pad is never zero.
        size_t pad = sizeof(void *) - pu_array_bytes(&pool_) % sizeof(void *);
        for (size_t i = 0; i < pad; ++i) pu_uchar_array_cato(&pool_, 0);
        if (pool_.failed) return fail();

        const uint32_t pair_count = pu_array_count(&pairs_);
        const uint32_t array_count = pu_array_count(&attribute_counts_);
        const uint32_t property_count = pu_array_count(&properties_);
        // Same order as the header. The second entry, the total, stays 0 here so that it does not
        // count itself in the sum below.
        const size_t lengths[k_header_words] = {
            k_header_length,
            0,
            pu_array_bytes(&pool_),
            pair_count * sizeof(pav_didl_object_attribute),
            array_count * sizeof(pav_didl_object_attribute_array),
            property_count * sizeof(pav_didl_object_property),
            sizeof(pav_didl_object_property_array),
        };
        size_t total = 0;
        for (size_t length : lengths) total += length;
        // The lengths are stored as 32-bit words, so a larger block could not be described by its
        // header.
        if (total > UINT32_MAX) return fail();
        uint32_t header[k_header_words];
        for (uint32_t i = 0; i < k_header_words; ++i) header[i] = static_cast<uint32_t>(lengths[i]);
        header[1] = static_cast<uint32_t>(total);

        char *block = static_cast<char *>(pu_alloc_zero(total));
        if (block == nullptr) return fail();
        memcpy(block, header, sizeof(header));
        char *pool = block + k_header_length;
        memcpy(pool, pool_.data, lengths[2]);
        // The regions follow each other without gaps, each starting where the one before it ends.
        auto *pairs = reinterpret_cast<pav_didl_object_attribute *>(pool + lengths[2]);
        auto *arrays = reinterpret_cast<pav_didl_object_attribute_array *>(
            reinterpret_cast<char *>(pairs) + lengths[3]);
        auto *properties = reinterpret_cast<pav_didl_object_property *>(
            reinterpret_cast<char *>(arrays) + lengths[4]);
        auto *property_array = reinterpret_cast<pav_didl_object_property_array *>(
            reinterpret_cast<char *>(properties) + lengths[5]);

        // The pool no longer grows, so offsets can now become addresses in the block.
        const auto *cpairs = static_cast<const collected_pair *>(pairs_.data);
        for (uint32_t i = 0; i < pair_count; ++i)
            pairs[i] = {cpairs[i].name, pool + cpairs[i].value};
        uint32_t first_pair = 0;
        // The pairs of one element lie next to each other, so a running sum finds each start:
        // counts 2, 1 and 3 begin at pairs 0, 2 and 3.
        for (uint32_t i = 0; i < array_count; ++i) {
            uint32_t count = pu_uint32_array_get_pos(&attribute_counts_, i);
            arrays[i] = {count, pairs + first_pair};
            first_pair += count;
        }
        // Arrays are handed out in the order the counts were collected: the object first if it has
        // attributes, then each property that has some. Properties without attributes get null and
        // use up no entry.
        uint32_t next_array = 0;
        pav_didl_object_attribute_array *object_attributes = nullptr;
        if (object_attribute_count_ != 0 && next_array < array_count)
            object_attributes = &arrays[next_array++];
        const auto *cprops = static_cast<const collected_property *>(properties_.data);
        for (uint32_t i = 0; i < property_count; ++i) {
            pav_didl_object_attribute_array *a = nullptr;
            if (cprops[i].has_attributes && next_array < array_count) a = &arrays[next_array++];
            properties[i] = {cprops[i].name, pool + cprops[i].value, a};
        }
        property_array->count = property_count;
        property_array->properties = property_count != 0 ? properties : nullptr;

        pav_didl_object object;
        // Comes first because it initialises the whole object; the fields are filled in
        // afterwards.
        pav_didl_object_packed(&object);
        object.name = object_name_;
        object.attributes = object_attributes;
        object.properties = property_array;
        object.storage = block;
        // Once appended, the entry in the array owns the block. If the append fails nobody does,
        // so it is freed here.
        if (!pu_array_catn(objects_, &object, 1)) {
            pu_alloc_free(block);
            fail();
        }
    }

    XML_Parser parser_ = nullptr;
    // The caller's array, which must outlive this object.
    pu_array *objects_;
    pu_array properties_;               // collected_property
    pu_uint32_array attribute_counts_;  // one per element that has attributes
    pu_array pairs_;                    // collected_pair
    // Values of the current object, each ended by a NUL.
    pu_uchar_array pool_;
    const char *object_name_ = nullptr;
    uint32_t object_attribute_count_ = 0;
    // The property being read; it joins properties_ when its element ends.
    collected_property current_ = {nullptr, 0, false};
    pu_uchar_array text_;
    pu_uchar_array name_;
    pu_uchar_array raw_;
    pu_uchar_array path_;       // a decoded pemra:file
    pu_ptr_array raw_names_;    // attribute names of the raw element being written
    bool in_raw_ = false;       // inside a kept desc
    bool raw_started_ = false;  // the desc has had a child element
    int32_t skip_depth_ = 0;    // depth of the element whose subtree is skipped; 0: none
    int32_t depth_ = 0;         // -1 once the parse has failed
    // A condensed run was seen after some text; the space is written only if more text follows.
    bool pending_space_ = false;
    const char *condensed_ = "";
    bool is_condensed_[256] = {};  // the bytes of condensed_ (never NUL)
};

bool valid_array(const pu_array *objects) {
    // pack_object() appends whole pav_didl_object entries, so an array with another element size
    // would be filled wrongly.
    return objects != nullptr && objects->elem_size == sizeof(pav_didl_object);
}

}  // namespace

pu_bool pav_didl_parser_packed_parse(const char *text, size_t length, pu_array *objects) {
    return pav_didl_parser_packed_parse2(text, length, false, objects);
}

pu_bool pav_didl_parser_packed_parse2(const char *text, size_t length, pu_bool clear,
                                      pu_array *objects) {
    if (!valid_array(objects) || (text == nullptr && length != 0)) return false;
    // The old objects go before parsing starts, so they are lost even if the parse then fails.
    if (clear) pav_didl_object_array_truncate_object(objects);
    // Empty input counts as success and adds no objects.
    if (length == 0) return true;
    parser_state state(objects);
    if (!state.ready()) return false;
    // Strictly greater, so that the last call, which tells expat the document is complete, still
    // has bytes: 25000 is fed as 10240, 10240 and 4520, and exactly 10240 in one final call.
    while (length > k_memory_chunk) {
        if (!state.feed(text, k_memory_chunk, false)) return false;
        text += k_memory_chunk;
        length -= k_memory_chunk;
    }
    return state.feed(text, length, true);
}

pu_bool pav_didl_parser_packed_parse_file(const char *path, pu_array *objects) {
    return pav_didl_parser_packed_parse_file2(path, false, objects);
}

pu_bool pav_didl_parser_packed_parse_file2(const char *path, pu_bool clear, pu_array *objects) {
    if (!valid_array(objects) || path == nullptr) return false;
    int fd = -1;
    // Opened before the array is cleared, so a file that cannot be opened leaves the old objects
    // in place.
    if (!pu_file_open_read(&fd, path)) {
        pu_log_wv(k_tag, "cannot open %s", path);
        return false;
    }
    if (clear) pav_didl_object_array_truncate_object(objects);
    bool ok = false;
    {
        parser_state state(objects);
        if (state.ready()) {
            char chunk[k_file_chunk];
            for (;;) {
                size_t n = 0;
                if (!pu_file_read(fd, chunk, sizeof(chunk), &n)) {
                    pu_log_wv(k_tag, "cannot read %s", path);
                    break;
                }
                // A read of 0 bytes is the end of the file and is fed as an empty final chunk.
                // Success is set only after expat has accepted that one too.
                if (!state.feed(chunk, n, n == 0)) break;
                if (n == 0) {
                    ok = true;
                    break;
                }
            }
        }
    }
    pu_file_close(fd);
    return ok;
}

pu_bool pav_didl_parser_packed_parse_file3(const char *path, pu_bool clear, pu_array *objects) {
    return pav_didl_parser_packed_parse_file2(path, clear, objects);
}

pu_bool pav_didl_parser_packed_parse_xml_doc(xmlDoc *doc, pu_array *objects) {
    if (doc == nullptr || !valid_array(objects)) return false;
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The tree is written out as text and parsed again. The array is cleared as part of that
    // parse, so a failed dump leaves it as it was.
    bool ok = pu_xml_dom_doc_dump(doc, &text, false) != nullptr &&
              pav_didl_parser_packed_parse2(static_cast<const char *>(text.data),
                                            pu_array_bytes(&text), true, objects);
    pu_array_free(&text);
    return ok;
}

void pav_didl_object_packed(pav_didl_object *object) {
    pav_didl_object_init(object);
    object->free_op = pav_didl_object_free_packed;
    object->copy_op = pav_didl_object_copy_packed;
}

void pav_didl_object_free_packed(pav_didl_object *object) {
    if (object == nullptr) return;
    // Attributes, properties and values all lie in this one block. The object's other pointers
    // into it are not reset and must not be used afterwards.
    pu_alloc_free(object->storage);
    object->storage = nullptr;
}

pu_bool pav_didl_object_copy_packed(const pav_didl_object *object, pav_didl_object *destination) {
    // An object without a block cannot be copied this way. The destination is overwritten without
    // freeing what it held.
    if (object == nullptr || destination == nullptr || object->storage == nullptr) return false;
    const pav_didl_object source = *object;
    const char *old_block = static_cast<const char *>(source.storage);
    uint32_t header[k_header_words];
    memcpy(header, old_block, sizeof(header));
    const uint32_t total = header[1];
    if (total == 0) return false;
    char *block = static_cast<char *>(pu_alloc(total));
    if (block == nullptr) return false;
    memcpy(block, old_block, total);

    // Keeps the distance from the start of the block: a pointer 40 bytes into the old block
    // becomes one 40 bytes into the new. Valid only for pointers into the old block, so the names,
    // which are interned strings outside it, are left alone.
    auto moved = [&](const void *p) { return block + (static_cast<const char *>(p) - old_block); };
    // The header and the pool contain no pointers and are passed over.
    char *region = block + header[0] + header[2];
    auto *pairs = reinterpret_cast<pav_didl_object_attribute *>(region);
    for (size_t i = 0; i < header[3] / sizeof(pav_didl_object_attribute); ++i)
        pairs[i].value = moved(pairs[i].value);
    region += header[3];
    auto *arrays = reinterpret_cast<pav_didl_object_attribute_array *>(region);
    for (size_t i = 0; i < header[4] / sizeof(pav_didl_object_attribute_array); ++i)
        arrays[i].attributes =
            reinterpret_cast<pav_didl_object_attribute *>(moved(arrays[i].attributes));
    region += header[4];
    auto *properties = reinterpret_cast<pav_didl_object_property *>(region);
    for (size_t i = 0; i < header[5] / sizeof(pav_didl_object_property); ++i) {
        properties[i].value = moved(properties[i].value);
        // A null pointer means no attributes and must stay null; moving it would give an address
        // that points nowhere.
        if (properties[i].attributes != nullptr)
            properties[i].attributes = reinterpret_cast<pav_didl_object_attribute_array *>(
                moved(properties[i].attributes));
    }
    region += header[5];
    auto *property_array = reinterpret_cast<pav_didl_object_property_array *>(region);
    if (property_array->properties != nullptr)
        property_array->properties =
            reinterpret_cast<pav_didl_object_property *>(moved(property_array->properties));

    *destination = source;
    // The name and the operations come from the source as they are; the three pointers into the
    // block are replaced so that the copy does not depend on the old one.
    destination->storage = block;
    destination->properties = property_array;
    destination->attributes =
        source.attributes != nullptr
            ? reinterpret_cast<pav_didl_object_attribute_array *>(moved(source.attributes))
            : nullptr;
    return true;
}
