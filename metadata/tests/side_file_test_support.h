// Support of the side-file populator tests: the generated media and pictures, a populator chain
// in the crawler's order (format populators, common, album art, thumbnail, DIDL side file)
// behind a manager, items and folders run through it, and readers of the object's properties.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/mpeg/pmedia_mpeg.h"
#include "media/pmedia_jpeg.h"
#include "media/pmedia_mp3.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_wm.h"
#include "metadata/pmetadata_albumart_populator.h"
#include "metadata/pmetadata_audio_populators.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_didl.h"
#include "metadata/pmetadata_didl_populator.h"
#include "metadata/pmetadata_image_populators.h"
#include "metadata/pmetadata_mpeg_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "metadata/pmetadata_resource_url.h"
#include "metadata/pmetadata_thm_populator.h"
#include "metadata/pmetadata_wm_populator.h"
#include "metadata/tests/populate_test_support.h"
#include "testing/pu_test_support.h"
#include "util/pu_xml_dom.h"

namespace side_file_test {

// The generated fixtures, made once per test program.
inline const std::string &fixture_dir() {
    static pu_testing::scratch_dir *dir = nullptr;
    static std::string path;
    if (dir == nullptr) {
        dir = new pu_testing::scratch_dir();
        int status = -1;
        const std::string log =
            pu_testing::run_command("bash " +
                                        pu_testing::shell_quote(std::string(PU_TEST_FIXTURE_DIR) +
                                                                "/make_side_file_fixtures.sh") +
                                        " " + pu_testing::shell_quote(dir->file("media")) + " 2>&1",
                                    &status);
        EXPECT_EQ(status, 0) << log;
        path = status == 0 ? dir->file("media") : std::string();
    }
    return path;
}

inline std::string fixture(const std::string &name) {
    return fixture_dir() + "/" + name;
}

inline void copy(const std::string &from, const std::string &to) {
    ASSERT_TRUE(pu_testing::write_file(to, pu_testing::read_file(from))) << to;
}

inline void set_mtime(const std::string &path, time_t when) {
    struct utimbuf times = {when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

inline int64_t mtime_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtime) : -1;
}

// The root's item, or else its container.
inline xmlNode *object_of(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    if (root == nullptr) return nullptr;
    xmlNode *item = pav_xml_find_element(root->children, "item");
    return item != nullptr ? item : pav_xml_find_element(root->children, "container");
}

inline xmlNode *property(xmlDoc *doc, const char *name, uint32_t n = 0) {
    xmlNode *object = object_of(doc);
    return object != nullptr ? pav_xml_find_element2(object->children, name, n) : nullptr;
}

inline uint32_t count(xmlDoc *doc, const char *name) {
    uint32_t n = 0;
    while (property(doc, name, n) != nullptr) ++n;
    return n;
}

inline std::string text(xmlNode *element) {
    if (element == nullptr) return "(none)";
    xmlChar *content = xmlNodeGetContent(element);
    std::string out = content != nullptr ? reinterpret_cast<const char *>(content) : "";
    xmlFree(content);
    return out;
}

inline std::string text(xmlDoc *doc, const char *name, uint32_t n = 0) {
    return text(property(doc, name, n));
}

inline std::string attr(xmlNode *element, const char *name) {
    if (element == nullptr) return "(no element)";
    pu_uchar_array value;
    pu_uchar_array_init(&value);
    const char *v = pav_xml_get_attribute_value(element, name, &value);
    std::string out = v != nullptr ? std::string(v, value.used) : "(none)";
    pu_array_free(&value);
    return out;
}

inline bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The populators of the crawler's chain that these tests need, behind a manager.
class chain {
public:
    explicit chain(bool internal = false) {
        EXPECT_TRUE(pmetadata_resource_url_base_init(&base_));
        EXPECT_TRUE(pmetadata_resource_url_base_set_scheme(&base_, "http"));
        EXPECT_TRUE(pmetadata_resource_url_base_set_host_port(&base_, "[[IP]]:[[PORT]]"));
        EXPECT_TRUE(pmetadata_resource_url_base_set_path(&base_, "/dms/media/"));
        EXPECT_TRUE(pmetadata_populator_manager_init(&manager_));
        pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
        factories_ = pmedia_parser_factory_list_create();
        for (pmedia_parser_factory *f :
             {pmedia_mpeg_parser_factory_create(), pmedia_wm_parser_factory_create(),
              pmedia_mp3_parser_factory_create(), pmedia_jpeg_parser_factory_create()}) {
            factory_list_.push_back(f);
            EXPECT_TRUE(pmedia_parser_factory_list_add(factories_, f));
        }
        albumart = pmetadata_albumart_populator_create();
        thm = pmetadata_thm_populator_create();
        didl = pmetadata_didl_populator_create();
        pmetadata_populator *common = pmetadata_common_populator_create();
        EXPECT_TRUE(
            common->set_parameter(common, pmetadata_common_populator_parameter_name_filter(), "*"));
        for (pmetadata_populator *p :
             {pmetadata_mpeg_populator_create(), pmetadata_wm_populator_create(),
              pmetadata_mp3_populator_create(), pmetadata_jpeg_base_populator_create(), common,
              albumart, thm, didl}) {
            p->set_internal_resource_enabled(p, internal);
            EXPECT_TRUE(pmetadata_populator_manager_add_populator(&manager_, p));
        }
    }
    ~chain() {
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
        for (pmedia_parser_factory *f : factory_list_) f->free(f);
        pmedia_parser_factory_list_free(factories_);
    }
    chain(const chain &) = delete;
    chain &operator=(const chain &) = delete;

    pmedia_metadata *parse(const std::string &path, const char *mime) {
        pmedia_metadata *m = nullptr;
        EXPECT_TRUE(pmedia_parse_file(factories_, path.c_str(), mime, &m)) << path;
        return m;
    }

    // A new item of the file, run through every populator.
    xmlDoc *item(const std::string &path, const char *mime) {
        pmedia_metadata *m = parse(path, mime);
        if (m == nullptr) return nullptr;
        xmlDoc *doc = pmetadata_didl_create_item("FS-7", "FS-1", nullptr, m->mime_type);
        if (doc != nullptr) pmetadata_populator_manager_populate_new(&manager_, m, doc);
        m->free(m);
        return doc;
    }

    // A new container of the folder (path ends with "/"), run through every populator.
    xmlDoc *folder(const std::string &path, const char *upnp_class = "object.container") {
        pmedia_metadata *m = parse(path, nullptr);
        if (m == nullptr) return nullptr;
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        xmlDoc *doc = nullptr;
        if (pmetadata_didl_make_container(&text, "FS-5", "FS-1", true, nullptr, "Folder",
                                          upnp_class, path.c_str(), nullptr, false)) {
            doc = pav_xml_parse_memory(static_cast<const char *>(text.data), text.used);
        }
        pu_array_free(&text);
        if (doc != nullptr) pmetadata_populator_manager_populate_new(&manager_, m, doc);
        m->free(m);
        return doc;
    }

    // The stored object checked again as the crawler does; *changed when a populator wrote.
    bool update(const std::string &path, const char *mime, xmlDoc *doc) {
        pmedia_metadata *m = parse(path, mime);
        if (m == nullptr) return false;
        pu_bool changed = false, reparse = false;
        pmetadata_populator_manager_update(&manager_, m, doc, &changed, &reparse);
        m->free(m);
        EXPECT_FALSE(reparse);
        return changed;
    }

    // One populator's check_update on the file.
    int32_t check(pmetadata_populator *p, const std::string &path, const char *mime, xmlDoc *doc) {
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
        const int32_t answer = p->check_update(p, source, mime, doc, 1);
        source->free(source);
        return answer;
    }

    bool target(pmetadata_populator *p, const std::string &path, const char *mime, xmlDoc *doc) {
        pmedia_source *source = pmedia_file_source_create();
        EXPECT_TRUE(pmedia_file_source_set_path(source, path.c_str()));
        const bool answer = p->is_target(p, source, mime, doc);
        source->free(source);
        return answer;
    }

    // One populator's populate on a fresh parse of the file.
    bool populate(pmetadata_populator *p, const std::string &path, const char *mime, xmlDoc *doc) {
        pmedia_metadata *m = parse(path, mime);
        if (m == nullptr) return false;
        const bool ok = p->populate(p, m, doc);
        m->free(m);
        return ok;
    }

    pmetadata_populator *albumart = nullptr;  // owned by the manager
    pmetadata_populator *thm = nullptr;
    pmetadata_populator *didl = nullptr;

private:
    pmetadata_resource_url_base base_;
    pmetadata_populator_manager manager_;
    pmedia_parser_factory_list *factories_ = nullptr;
    std::vector<pmedia_parser_factory *> factory_list_;
};

// A document freed on scope exit.
struct doc_holder {
    xmlDoc *d = nullptr;
    explicit doc_holder(xmlDoc *doc) : d(doc) {}
    ~doc_holder() {
        if (d != nullptr) xmlFreeDoc(d);
    }
    doc_holder(const doc_holder &) = delete;
    doc_holder &operator=(const doc_holder &) = delete;
};

}  // namespace side_file_test
