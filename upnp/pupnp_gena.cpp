// The property set of GENA events: writer and parser (see the header).
//
// The parser is expat with namespace processing, fed in pieces like the stack's other readers,
// and it collects variable texts with the same condensing rules as the SCPD reader. Elements
// nested inside a variable, and foreign elements anywhere, are skipped with all they contain.
#include "upnp/pupnp_gena.h"

#include <expat.h>

#include "upnp/pupnp_scpd_xml_private.h"
#include "util/pu_str.h"
#include "util/pu_xml.h"
#include "util/pu_xml_expat.h"

namespace {

constexpr const char *kPropertySet = "propertyset";
constexpr const char *kProperty = "property";

// Depth steers the reader: 1 is the property set, 2 a property, 3 a variable. A variable's name is
// appended at its start and its text at its end, so names and values alternate in pairs; a
// variable Volume with the text 5 adds the entries Volume and 5. The flags are not reset between
// bodies, so one reader serves one body.
class property_set_reader {
public:
    explicit property_set_reader(pu_str_array *pairs) : pairs_(pairs) {
        parser_ = pu_xml_expat_create(nullptr, kPupnpScpdXmlNsSeparator);
        // A constructor cannot return a failure, so the null parser is left for read to report.
        if (parser_ == nullptr) return;
        XML_SetUserData(parser_, this);
        XML_SetElementHandler(parser_, on_start, on_end);
        XML_SetCharacterDataHandler(parser_, on_text);
    }
    ~property_set_reader() {
        if (parser_ != nullptr) XML_ParserFree(parser_);
    }
    // Expat holds this object's address as user data and the destructor frees the parser, so a
    // copy would lead to freeing the same parser twice.
    property_set_reader(const property_set_reader &) = delete;
    property_set_reader &operator=(const property_set_reader &) = delete;

    bool read(const char *text, size_t length) {
        // The feed has to come first, since the handlers set ok_ and seen_root_ while it runs.
        // Well-formed XML is not enough: a wrong root or a failed append clears ok_.
        return parser_ != nullptr && pupnp_scpd_xml_feed(parser_, text, length) && ok_ &&
               seen_root_;
    }

private:
    void fail() {
        ok_ = false;
        // XML_FALSE makes the stop final. Expat may still deliver an end tag after it, so the
        // failure is also kept in ok_.
        XML_StopParser(parser_, XML_FALSE);
    }

    static void on_start(void *user, const char *name, const char ** /*attributes*/) {
        auto *r = static_cast<property_set_reader *>(user);
        // Depth is counted inside skipped elements too, otherwise on_end could not tell which end
        // tag closes the skip.
        ++r->depth_;
        if (r->skip_from_ != 0) return;
        switch (r->depth_) {
            case 1:
                if (!pupnp_scpd_xml_name_is(name, PUPNP_GENA_EVENT_NAMESPACE, kPropertySet)) {
                    r->fail();
                    return;
                }
                r->seen_root_ = true;
                return;
            case 2:
                // Skipping from depth 2 keeps the children of a foreign element from being taken
                // for variables at depth 3.
                if (!pupnp_scpd_xml_name_is(name, PUPNP_GENA_EVENT_NAMESPACE, kProperty))
                    r->skip_from_ = r->depth_;
                return;
            case 3:
                if (!pu_str_array_cato(r->pairs_, pupnp_scpd_xml_local_name(name))) {
                    r->fail();
                    return;
                }
                // Each variable starts with an empty text, so nothing of the one before it carries
                // over.
                r->text_.reset();
                return;
            default:  // inside a variable
                r->skip_from_ = r->depth_;
                return;
        }
    }

    static void on_end(void *user, const char * /*name*/) {
        auto *r = static_cast<property_set_reader *>(user);
        // The local depth is that of the element now ending, while depth_ already moves back to
        // its parent.
        int depth = r->depth_--;
        if (r->skip_from_ != 0) {
            // If a variable at depth 3 has a child at 4 with its own child at 5, skip_from_ is 4.
            // The end at 5 leaves it set, the end at 4 clears it, and the variable's text is
            // collected again from there.
            if (depth == r->skip_from_) r->skip_from_ = 0;
            return;
        }
        if (depth != 3) return;
        uint32_t length = 0;
        const char *value = r->text_.finish(&length);
        // A missing text fails the whole read, because a name without its value would break the
        // pairing.
        if (value == nullptr || !pu_str_array_caton(r->pairs_, value, length)) r->fail();
    }

    static void on_text(void *user, const char *chars, int length) {
        auto *r = static_cast<property_set_reader *>(user);
        // Expat may hand over one text in several pieces, so they are added up. White space
        // between the outer elements is dropped by the depth test.
        if (r->skip_from_ == 0 && r->depth_ == 3) r->text_.add(chars, length);
    }

    XML_Parser parser_ = nullptr;
    pu_str_array *pairs_;
    pupnp_scpd_xml_text text_;
    int depth_ = 0;
    int skip_from_ = 0;  // depth of the element being skipped; 0: none
    bool seen_root_ = false;
    bool ok_ = true;
};

}  // namespace

// Writing goes in order: this start, one pupnp_gena_add_property per variable, then the end. Only
// the start empties the buffer; the others append.
pu_bool pupnp_gena_property_set_start(pu_uchar_array *buffer) {
    pu_array_truncate(buffer);
    return pu_uchar_array_cats(buffer,
                               "<e:propertyset xmlns:e=\"" PUPNP_GENA_EVENT_NAMESPACE "\">\n");
}

pu_bool pupnp_gena_add_property(pu_uchar_array *buffer, const char *name, const char *value) {
    // A failed step can leave part of a property in the buffer, so after false the text must not
    // be sent.
    return pu_uchar_array_cats(buffer, "<e:property>\n") &&
           pu_xml_element_cat(buffer, name, value) &&
           pu_uchar_array_cats(buffer, "</e:property>\n");
}

pu_bool pupnp_gena_property_set_end(pu_uchar_array *buffer) {
    return pu_uchar_array_cats(buffer, "</e:propertyset>\n");
}

pu_bool pupnp_gena_property_set_parse(pu_str_array *pairs, const void *body, uint32_t length) {
    pu_str_array_truncate(pairs);
    const char *text = static_cast<const char *>(body);
    if (text == nullptr) return false;
    // The length test keeps an empty body from being read at the index before its first byte.
    if (length > 0 && text[length - 1] == '\0') --length;
    property_set_reader reader(pairs);
    bool ok = reader.read(text, length);
    // Pairs read before the failure are dropped, so the caller never sees part of a set.
    if (!ok) pu_str_array_truncate(pairs);
    return ok;
}

const char *pupnp_gena_prop_array_get_value(const pu_str_array *pairs, const char *name) {
    uint32_t count = pu_array_count(&pairs->list);
    // Only even positions hold names. In the list A, B, B, 1 a search for B passes over the value
    // at 1, matches at 2 and returns the 1. Writing i + 1 < count avoids subtracting from an
    // unsigned count of zero.
    for (uint32_t i = 0; i + 1 < count; i += 2) {
        if (pu_str_diff(pu_str_array_get_pos(pairs, i), name) == 0)
            return pu_str_array_get_pos(pairs, i + 1);
    }
    return nullptr;
}
