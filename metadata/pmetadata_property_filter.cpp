// The property filter of stored objects.
#include "metadata/pmetadata_property_filter.h"

#include <string>
#include <string_view>
#include <vector>

#include "av/pav_xml.h"
#include "util/pu_alloc.h"
#include "util/pu_log.h"
#include "util/pu_str.h"

namespace {

// Trims a DIDL-Lite document to the properties an object is to keep. set_filter turns a
// comma-separated text into the name list and the all flag; apply finds the item or container
// under the root and gives it to filter_walk, which edits the tree in place. The walk tests every
// attribute and child element against a fixed set first and then against the list, going depth
// first so that a parent is judged by what survived below it. With the all flag set, apply returns
// before it touches the document.
const char kTag[] = "pmetadata_property_filter";

// prefix ":" local as the document spells it; the local name alone without a prefix.
std::string qualified(const xmlNs *ns, const xmlChar *local) {
    std::string name;
    if (ns != nullptr && ns->prefix != nullptr) {
        name = reinterpret_cast<const char *>(ns->prefix);
        name += ':';
    }
    name += reinterpret_cast<const char *>(local);
    return name;
}

bool starts_with(std::string_view text, std::string_view start) {
    return text.substr(0, start.size()) == start;
}

// Borrows the filter for one walk; the names must not change while it runs, since the entries are
// read as views into the list.
class filter_walk {
public:
    explicit filter_walk(const pmetadata_property_filter *filter) : filter_(filter) {}

    // Filters the element's attributes and, depth first, its child elements.
    void element(xmlNode *e) {
        const std::string name = qualified(e->ns, e->name);
        attributes(e, name);
        // Removal waits until the loop has ended, because freeing c inside it would make c->next
        // invalid.
        std::vector<xmlNode *> removed;
        for (xmlNode *c = e->children; c != nullptr; c = c->next) {
            if (c->type != XML_ELEMENT_NODE) continue;
            element(c);
            // Asked after the recursion, so child elements of c that were filtered out no longer
            // count in its favour.
            if (!keep_child(c)) removed.push_back(c);
        }
        for (xmlNode *c : removed) {
            // xmlFreeNode does not detach a node from its siblings and parent, so the unlink has
            // to come first.
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
    }

private:
    uint32_t count() const { return pu_array_count(&filter_->names.list); }
    std::string_view entry(uint32_t i) const { return pu_str_array_get_pos(&filter_->names, i); }

    bool keep_attribute(std::string_view element, std::string_view name) const {
        const bool object = element == "item" || element == "container";
        if (starts_with(name, "pemra:") || name == "id" || name == "nameSpace") return true;
        if (object && (name == "parentID" || name == "restricted")) return true;
        if (element == "res" && name == "protocolInfo") return true;
        for (uint32_t i = 0; i < count(); ++i) {
            std::string_view e = entry(i);
            // For a res element the entry "res@size" is cut to "@size" and keeps the attribute
            // size. An entry equal to the element name is cut to nothing and keeps no attribute.
            if (starts_with(e, element)) {
                e.remove_prefix(element.size());
            } else if (!object) {
                continue;
            }
            if (!e.empty() && e[0] == '@' && e.substr(1) == name) return true;
        }
        return false;
    }

    void attributes(xmlNode *e, const std::string &element) {
        std::vector<xmlAttr *> removed;
        // libxml2 holds namespace declarations apart from properties, so xmlns declarations are
        // not filtered here.
        for (xmlAttr *a = e->properties; a != nullptr; a = a->next) {
            if (!keep_attribute(element, qualified(a->ns, a->name))) removed.push_back(a);
        }
        for (xmlAttr *a : removed) xmlRemoveProp(a);
    }

    bool keep_child(xmlNode *c) const {
        // An element that still has a child element stays even if its own name is not listed;
        // otherwise the kept child would go with it.
        for (xmlNode *g = c->children; g != nullptr; g = g->next) {
            if (g->type == XML_ELEMENT_NODE) return true;
        }
        const std::string name = qualified(c->ns, c->name);
        if (name == "item" || name == "container" || name == "upnp:class" || name == "dc:title" ||
            starts_with(name, "pemra:")) {
            return true;
        }
        for (uint32_t i = 0; i < count(); ++i) {
            const std::string_view e = entry(i);
            if (e == name ||
                (starts_with(e, name) && e.size() > name.size() && e[name.size()] == '@')) {
                return true;
            }
        }
        return false;
    }

    const pmetadata_property_filter *filter_;
};

}  // namespace

pmetadata_property_filter *pmetadata_property_filter_create(void) {
    auto *filter =
        static_cast<pmetadata_property_filter *>(pu_alloc_zero(sizeof(pmetadata_property_filter)));
    if (filter == nullptr) {
        pu_log_e(kTag, "out of memory for a property filter");
        return nullptr;
    }
    filter->destroy = pmetadata_property_filter_destroy;
    filter->apply = pmetadata_property_filter_apply;
    filter->set_filter = pmetadata_property_filter_set_filter;
    pu_str_array_init(&filter->names);
    filter->all = 0;
    return filter;
}

void pmetadata_property_filter_destroy(pmetadata_property_filter *filter) {
    if (filter == nullptr) return;
    pu_str_array_free(&filter->names);
    pu_alloc_free(filter);
}

pu_bool pmetadata_property_filter_set_filter(pmetadata_property_filter *filter, const char *text) {
    pu_str_array_truncate(&filter->names);
    if (text == nullptr || *text == '\0') return true;
    if (!pu_str_split_by_char(text, ',', &filter->names)) return false;
    // The find result is compared with the count, so an index below it means that a "*" entry
    // exists.
    filter->all = pu_str_array_find(&filter->names, "*") < pu_array_count(&filter->names.list);
    return true;
}

pu_bool pmetadata_property_filter_apply(pmetadata_property_filter *filter, xmlDoc *doc) {
    if (filter->all) return true;
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return false;
    xmlNode *object = pav_xml_find_element(root->children, "item");
    if (object == nullptr) object = pav_xml_find_element(root->children, "container");
    if (object == nullptr) return false;
    // The walk starts at the object itself, which is therefore never removed; only its attributes
    // and descendants are.
    filter_walk(filter).element(object);
    return true;
}
