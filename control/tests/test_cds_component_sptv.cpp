// The broadcast-recording component's rewriting of CreateObject elements: the new parent, the
// lock tag and dlnaManaged by kind and rating, namespaces a client did not declare (or bound to
// another URI), and the texts it refuses. The seeds of the fuzz target are the inputs.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/pav_didl_parser.h"
#include "control/cds_component_sptv.h"
#include "testing/pu_test_support.h"

namespace {

std::string seed(const std::string &name) {
    return pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                 "/../../fuzz/corpus/sptv_create_elements/" + name);
}

struct parsed {
    std::string parent, managed, tag;
};

bool parse(const std::string &text, parsed *out) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    const bool ok = pav_didl_parser_packed_parse(text.data(), text.size(), &objects) &&
                    pu_array_count(&objects) == 1;
    if (ok) {
        const auto *o = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
        auto attr = [&](const char *name) {
            const char *v = pav_didl_object_attribute_array_get_value(o->attributes, name);
            return std::string(v != nullptr ? v : "(none)");
        };
        out->parent = attr(pav_didl_attribute_name_parent_id());
        out->managed = attr(pav_didl_attribute_name_dlna_dlna_managed());
        const pav_didl_object_property *tag = pav_didl_object_property_array_find(
            o->properties, pav_didl_property_name_pemra_upper_transferable_tag(), 0);
        out->tag = tag != nullptr ? tag->value : "(none)";
    }
    pav_didl_object_array_free_object(&objects);
    return ok;
}

TEST(CdsComponentSptv, RewritesByKindAndRating) {
    const struct {
        const char *seed;
        const char *parent;
        sptv_kind kind;
        bool rated;
        const char *want_parent, *want_managed, *want_tag;
    } cases[] = {
        {"sptv_rated.xml", "FS-9", sptv_kind_sptv, true, "FS-9", "00000004", "sptv.cs"},
        {"sptv_rated.xml", "", sptv_kind_catv, true, "RD-REC", "00000004", "catv.jc"},
        {"sptv_rated.xml", "", sptv_kind_catv, false, "RD-REC", "00000004", "(none)"},
        {"sptv_rated.xml", "FS-9", sptv_kind_bs, true, "FS-9", "(none)", "(none)"},
        {"prefix_taken.xml", "FS-9", sptv_kind_sptv, true, "FS-9", "00000004", "sptv.cs"},
    };
    for (const auto &c : cases) {
        std::string out;
        ASSERT_TRUE(cds_component_sptv_rewrite(seed(c.seed), c.parent, c.kind, c.rated, &out))
            << c.seed;
        EXPECT_EQ(out.rfind("<?xml", 0), 0u) << out;
        parsed p;
        ASSERT_TRUE(parse(out, &p)) << out;
        EXPECT_EQ(p.parent, c.want_parent) << out;
        EXPECT_EQ(p.managed, c.want_managed) << out;
        EXPECT_EQ(p.tag, c.want_tag) << out;
    }
}

TEST(CdsComponentSptv, RefusesWhatItCannotRewrite) {
    std::string out;
    // A new parent needs the attribute; a text that is no document or holds no object fails.
    EXPECT_FALSE(
        cds_component_sptv_rewrite(seed("no_parent.xml"), "FS-9", sptv_kind_sptv, true, &out));
    EXPECT_TRUE(cds_component_sptv_rewrite(seed("no_parent.xml"), "", sptv_kind_sptv, true, &out));
    EXPECT_FALSE(cds_component_sptv_rewrite("<DIDL-Lite", "", sptv_kind_sptv, true, &out));
    EXPECT_FALSE(cds_component_sptv_rewrite(
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\"/>", "", sptv_kind_sptv,
        true, &out));
}

}  // namespace
