// The populator manager and the calling protocol of population.
#include "metadata/pmetadata_populator_manager.h"

#include <limits.h>
#include <string.h>

#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/pav_urn.h"
#include "av/pav_xml.h"
#include "util/pu_log.h"
#include "util/pu_param.h"
#include "util/pu_xml.h"

namespace {

// Keeps an ordered list of populators and asks them in turn what to do with an object. The path is
// is_target, check_update, then populate, with existing 0 for a new object and 1 for a stored one.
// A stored object can also be checked from its parsed form: populators with check_stored_object
// answer directly, and the others share one DIDL-Lite tree built on demand. The first update or
// reparse ends a check, so the order of adding matters.
const char kTag[] = "pmetadata_populator_manager";

uint32_t count(const pmetadata_populator_manager *manager) {
    return pu_array_count(&manager->populators);
}

pmetadata_populator *at(const pmetadata_populator_manager *manager, uint32_t i) {
    return static_cast<pmetadata_populator *>(pu_ptr_array_get_pos(&manager->populators, i));
}

// Tells whether an answer ends the walk of a check. Numbers other than update and reparse count as
// none.
bool is_decided(int32_t answer) {
    return answer == pmetadata_check_update_update || answer == pmetadata_check_update_reparse;
}

// The text form, parsed back: what the object's stored document reads as.
xmlDoc *parse_document(const pav_didl_object *object) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    xmlDoc *doc =
        pav_didl_object_make_xml(object, &text)
            ? pav_xml_parse_memory(static_cast<const char *>(text.data), pu_array_bytes(&text))
            : nullptr;
    pu_array_free(&text);
    return doc;
}

// The namespace of a name's prefix, declared on the root at its first use; *local is the name
// after the prefix. false for a prefix the registry does not know. An unprefixed name is in
// the default namespace, or none (*ns NULL) for an attribute.
bool name_space(xmlNode *root, const char *name, bool attribute, xmlNs **ns, const char **local) {
    // name must not be null; the callers test that first. For "dc:title" the colon is at 2, so the
    // prefix is "dc" and *local points at "title" inside the caller's string.
    const char *colon = strchr(name, ':');
    if (colon == nullptr) {
        *ns = attribute ? nullptr : root->ns;
        *local = name;
        return true;
    }
    char prefix[32];
    const size_t length = static_cast<size_t>(colon - name);
    // An empty prefix, as in ":x", is refused, and so is one over 31 characters, which would leave
    // no room for the terminator.
    if (length == 0 || length >= sizeof prefix) return false;
    memcpy(prefix, name, length);
    prefix[length] = '\0';
    const char *uri = pav_didl_get_namespace_uri(prefix);
    if (uri == nullptr) return false;
    *local = colon + 1;
    const xmlChar *wanted = reinterpret_cast<const xmlChar *>(uri);
    // Matched by URI, so a namespace already on the root is reused whatever its prefix. The
    // default declaration is passed over because it does not apply to attributes.
    for (xmlNs *n = root->nsDef; n != nullptr; n = n->next) {
        if (n->prefix != nullptr && xmlStrEqual(n->href, wanted)) {
            *ns = n;
            return true;
        }
    }
    *ns = xmlNewNs(root, wanted, reinterpret_cast<const xmlChar *>(prefix));
    return *ns != nullptr;
}

bool add_attributes(xmlNode *root, xmlNode *element, const pav_didl_object_attribute_array *list) {
    for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
        const pav_didl_object_attribute &a = list->attributes[i];
        // The marker only tells is_raw how to treat the value and stays out of the tree. It is
        // recognised by address, so the list must hold the pointer that the name function returns.
        if (a.name == pav_didl_attribute_name_pemra_no_need_to_escape()) continue;
        xmlNs *ns = nullptr;
        const char *local = nullptr;
        if (a.name == nullptr || !pu_xml_is_legal_value(a.value) ||
            !name_space(root, a.name, true, &ns, &local) ||
            xmlNewNsProp(element, ns, reinterpret_cast<const xmlChar *>(local),
                         reinterpret_cast<const xmlChar *>(a.value != nullptr ? a.value : "")) ==
                nullptr) {
            return false;
        }
    }
    return true;
}

// The kept raw XML of a desc: markup, parsed into the element's children.
bool is_raw(const pav_didl_object_property &p) {
    // Needs both the desc name, compared by address, and a marker that reads as true; otherwise
    // the value is plain text.
    if (p.name != pav_didl_element_name_desc()) return false;
    pu_bool raw = false;
    const char *mark = pav_didl_object_attribute_array_get_value(
        p.attributes, pav_didl_attribute_name_pemra_no_need_to_escape());
    return pav_didl_boolean_scan(mark, &raw) && raw;
}

// The element must already hang in the tree: the parser takes the namespaces in scope from it and
// its ancestors, so a prefix declared on the root is known inside the fragment.
bool add_raw(xmlNode *element, const char *text) {
    const size_t length = strlen(text);
    if (length == 0) return true;
    if (length > INT_MAX) return false;
    xmlNode *list = nullptr;
    const xmlParserErrors e = xmlParseInNodeContext(
        element, text, static_cast<int>(length),
        XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS | XML_PARSE_NONET, &list);
    if (e != XML_ERR_OK) {
        xmlFreeNodeList(list);
        return false;
    }
    // Text can parse to no nodes at all, which is success. Otherwise the nodes, unlinked until
    // now, pass to the element.
    return list == nullptr || xmlAddChildList(element, list) != nullptr;
}

bool add_property(xmlNode *root, xmlNode *object, const pav_didl_object_property &p) {
    xmlNs *ns = nullptr;
    const char *local = nullptr;
    if (p.name == nullptr || !pu_xml_is_legal_value(p.value) ||
        !name_space(root, p.name, false, &ns, &local)) {
        return false;
    }
    // Created without content because libxml2 would read content given here as XML with entity
    // references. A value such as "A & B" goes in below as a literal text node.
    xmlNode *e = xmlNewDocNode(object->doc, ns, reinterpret_cast<const xmlChar *>(local), nullptr);
    if (e == nullptr) return false;
    // Until it is linked, the element belongs to this function and is freed by hand. Afterwards
    // the document owns it, so later failures return without freeing it.
    if (xmlAddChild(object, e) == nullptr) {
        xmlFreeNode(e);
        return false;
    }
    const bool raw = is_raw(p);
    if (raw && p.value != nullptr && !add_raw(e, p.value)) return false;
    // An empty value gets no text node, as parsing an empty element gives none.
    if (!raw && p.value != nullptr && p.value[0] != '\0') {
        xmlNode *t = xmlNewDocText(object->doc, reinterpret_cast<const xmlChar *>(p.value));
        if (t == nullptr || xmlAddChild(e, t) == nullptr) {
            xmlFreeNode(t);
            return false;
        }
    }
    return add_attributes(root, e, p.attributes);
}

// The raw XML of a kept desc may use any registered prefix: all of them are declared on the
// root, as the writer does.
bool has_raw_desc(const pav_didl_object *object) {
    const pav_didl_object_property_array *props = object->properties;
    for (uint32_t i = 0; props != nullptr && i < props->count; ++i) {
        if (is_raw(props->properties[i])) return true;
    }
    return false;
}

bool declare_all(xmlNode *root) {
    const pu_param *all = pav_didl_get_namespace_param();
    for (uint32_t i = 0; i < pu_param_length(all); ++i) {
        const char *prefix = pu_param_get_name(all, static_cast<int32_t>(i));
        const char *uri = pu_param_get_value(all, static_cast<int32_t>(i));
        if (prefix == nullptr || prefix[0] == '\0' || uri == nullptr) continue;
        // xmlNewNs gives null for a prefix the node already declares, which would look like a
        // failure, so the prefix is looked up first.
        bool declared = false;
        for (xmlNs *n = root->nsDef; n != nullptr && !declared; n = n->next) {
            declared = n->prefix != nullptr &&
                       xmlStrEqual(n->prefix, reinterpret_cast<const xmlChar *>(prefix));
        }
        if (!declared && xmlNewNs(root, reinterpret_cast<const xmlChar *>(uri),
                                  reinterpret_cast<const xmlChar *>(prefix)) == nullptr) {
            return false;
        }
    }
    return true;
}

// The object's DIDL-Lite document built as a tree: the nodes, names, namespaces and texts that
// the parse of its text form would give (titles first, in reverse order, as the writer puts
// them), without writing and parsing that text. An object the writer would have to mend (a
// value that XML cannot carry, a name of an unknown prefix, a kept raw desc that does not
// parse) takes the text form.
xmlDoc *make_document(const pav_didl_object *object) {
    // No fallback is tried for a missing object or name. A document that is returned is the
    // caller's to free.
    if (object == nullptr || object->name == nullptr) return nullptr;
    xmlDoc *doc = xmlNewDoc(reinterpret_cast<const xmlChar *>("1.0"));
    xmlNode *root =
        doc != nullptr
            ? xmlNewDocNode(doc, nullptr, reinterpret_cast<const xmlChar *>("DIDL-Lite"), nullptr)
            : nullptr;
    if (root == nullptr) {
        xmlFreeDoc(doc);
        return nullptr;
    }
    xmlDocSetRootElement(doc, root);
    root->ns = xmlNewNs(root, reinterpret_cast<const xmlChar *>(pav_urn_upnp_metadata1_didl_lite()),
                        nullptr);
    xmlNode *element =
        root->ns != nullptr
            ? xmlNewDocNode(doc, root->ns, reinterpret_cast<const xmlChar *>(object->name), nullptr)
            : nullptr;
    bool ok = element != nullptr && xmlAddChild(root, element) != nullptr;
    if (!ok) xmlFreeNode(element);
    // Comes before any attribute or property: raw markup needs the prefixes when it is parsed, and
    // name_space then finds them declared.
    ok = ok && (!has_raw_desc(object) || declare_all(root));
    ok = ok && add_attributes(root, element, object->attributes);
    const pav_didl_object_property_array *props = object->properties;
    const uint32_t n = props != nullptr ? props->count : 0;
    const char *title = pav_didl_property_name_dc_title();
    // For n = 3 this visits 2, 1, 0, and for n = 0 nothing. Title A, creator, title B thus come
    // out as title B, title A, creator. Titles are recognised by the address of their name.
    for (uint32_t i = n; ok && i-- > 0;) {
        if (props->properties[i].name == title)
            ok = add_property(root, element, props->properties[i]);
    }
    for (uint32_t i = 0; ok && i < n; ++i) {
        if (props->properties[i].name != title)
            ok = add_property(root, element, props->properties[i]);
    }
    if (ok) return doc;
    // Any failed step ends here, memory failures too: the partial tree is dropped and the object
    // is written and parsed instead.
    xmlFreeDoc(doc);
    return parse_document(object);
}

}  // namespace

pu_bool pmetadata_populator_manager_init(pmetadata_populator_manager *manager) {
    pu_ptr_array_init(&manager->populators);
    manager->url_base = nullptr;
    return true;
}

// Only stored here; add_populator hands it on. Populators added earlier are not told, so the base
// is to be set before they are added.
void pmetadata_populator_manager_set_resource_url_base(
    pmetadata_populator_manager *manager, const pmetadata_resource_url_base *url_base) {
    manager->url_base = url_base;
}

// On success the manager will destroy the populator in free, so the same one must not be added
// twice. On false it stays with the caller.
pu_bool pmetadata_populator_manager_add_populator(pmetadata_populator_manager *manager,
                                                  pmetadata_populator *populator) {
    if (populator == nullptr) return false;
    if (manager->url_base != nullptr) {
        populator->set_resource_url_base(populator, manager->url_base);
    }
    if (!pu_ptr_array_cato(&manager->populators, populator)) {
        pu_log_e(kTag, "cannot add a populator");
        return false;
    }
    return true;
}

// A visitor returning 0 stops the walk. The result is the last visitor's answer, so 0 means
// stopped or no populators.
int32_t pmetadata_populator_manager_for_each(pmetadata_populator_manager *manager,
                                             pmetadata_populator_visitor visitor, void *user) {
    int32_t result = 0;
    for (uint32_t i = 0; i < count(manager); ++i) {
        result = visitor(at(manager, i), user);
        if (result == 0) break;
    }
    return result;
}

void pmetadata_populator_manager_free(pmetadata_populator_manager *manager) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        p->destroy(p);
    }
    pu_array_free(&manager->populators);
    manager->url_base = nullptr;
}

// Runs in order of adding, which matters because a populator may rewrite entries that earlier ones
// appended. On false the list keeps what was added so far.
pu_bool pmetadata_populator_manager_get_protocol_info_list(pmetadata_populator_manager *manager,
                                                           const char *mime_type,
                                                           pu_str_array *list) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_mime_type_supported(p, mime_type) &&
            !p->get_protocol_info_list(p, mime_type, list)) {
            return false;
        }
    }
    return true;
}

pu_bool pmetadata_populator_manager_get_upload_profile_list(pmetadata_populator_manager *manager,
                                                            const char *mime_type,
                                                            pu_str_array *list) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_upload_mime_type_supported(p, mime_type) &&
            !p->get_upload_profile_list(p, mime_type, list)) {
            return false;
        }
    }
    return true;
}

// Here any answer but none leads to populate, reparse included. A failure is only logged, so later
// populators still add their part.
void pmetadata_populator_manager_populate_new(pmetadata_populator_manager *manager,
                                              pmedia_metadata *metadata, xmlDoc *doc) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (p->is_target(p, metadata->source, metadata->mime_type, doc) &&
            p->check_update(p, metadata->source, metadata->mime_type, doc, 0) !=
                pmetadata_check_update_none &&
            !p->populate(p, metadata, doc)) {
            pu_log_dv(kTag, "populator %s could not complete a new object", p->id);
        }
    }
}

void pmetadata_populator_manager_update(pmetadata_populator_manager *manager,
                                        pmedia_metadata *metadata, xmlDoc *doc, pu_bool *changed,
                                        pu_bool *reparse) {
    *changed = false;
    *reparse = false;
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (!p->is_target(p, metadata->source, metadata->mime_type, doc)) continue;
        const int32_t answer = p->check_update(p, metadata->source, metadata->mime_type, doc, 1);
        // Reparse ends the walk at once, but earlier populators may have changed the object
        // already. Answers of update, then reparse, can leave both *changed and *reparse true.
        if (answer == pmetadata_check_update_reparse) {
            *reparse = true;
            return;
        }
        if (answer != pmetadata_check_update_update) continue;
        if (p->populate(p, metadata, doc)) {
            *changed = true;
        } else {
            pu_log_wv(kTag, "populator %s could not update an object; the others go on", p->id);
        }
    }
}

// Never calls populate. For the answers none, update, reparse the result is update, and the third
// populator is not asked.
int32_t pmetadata_populator_manager_check_update(pmetadata_populator_manager *manager,
                                                 pmedia_source *source, const char *mime_type,
                                                 xmlDoc *doc) {
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        if (!p->is_target(p, source, mime_type, doc)) continue;
        const int32_t answer = p->check_update(p, source, mime_type, doc, 1);
        if (is_decided(answer)) return answer;
    }
    return pmetadata_check_update_none;
}

// A document left in *doc is the caller's to free, whatever the answer. True does not promise one:
// *doc stays null if no populator needed it before the walk ended. On false *doc is null and
// *answer is none.
pu_bool pmetadata_populator_manager_check_stored_object(pmetadata_populator_manager *manager,
                                                        pmedia_source *source,
                                                        const char *mime_type,
                                                        const pav_didl_object *object, xmlDoc **doc,
                                                        int32_t *answer) {
    *doc = nullptr;
    *answer = pmetadata_check_update_none;
    for (uint32_t i = 0; i < count(manager); ++i) {
        pmetadata_populator *p = at(manager, i);
        int32_t a = pmetadata_check_update_none;
        if (p->check_stored_object != nullptr) {
            a = p->check_stored_object(p, source, mime_type, object);
        } else {
            // Built at the first populator that needs it and kept for the rest, so one walk makes
            // at most one document.
            if (*doc == nullptr && (*doc = make_document(object)) == nullptr) {
                pu_log_wv(kTag, "a stored object cannot be made a document");
                return false;
            }
            if (p->is_target(p, source, mime_type, *doc)) {
                a = p->check_update(p, source, mime_type, *doc, 1);
            }
        }
        if (is_decided(a)) {
            *answer = a;
            return true;
        }
    }
    return true;
}
