// The property set of GENA events: what the writer produces, that the parser reads it back,
// and how the parser treats what other devices send (prefixes, foreign and nested elements,
// condensed white space, a trailing NUL, documents that are not property sets).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "upnp/pupnp_gena.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"
#include "util/pu_xml.h"

namespace {

using pairs_t = std::vector<std::pair<std::string, std::string>>;

bool parse(const std::string &body, pairs_t *out) {
    pu_str_array pairs;
    pu_str_array_init(&pairs);
    bool ok =
        pupnp_gena_property_set_parse(&pairs, body.data(), static_cast<uint32_t>(body.size()));
    out->clear();
    for (uint32_t i = 0; i + 1 < pu_array_count(&pairs.list); i += 2)
        out->emplace_back(pu_str_array_get_pos(&pairs, i), pu_str_array_get_pos(&pairs, i + 1));
    pu_str_array_free(&pairs);
    return ok;
}

class PropertySet : public ::testing::Test {
protected:
    // The reader setting the daemon uses: runs of white space become one space.
    static void SetUpTestSuite() { pu_xml_parser_config_set_condensed_characters(" \t\r\n"); }
};

TEST_F(PropertySet, WrittenFormAndReadBack) {
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    ASSERT_TRUE(pu_uchar_array_cats(&buffer, "left over"));
    ASSERT_TRUE(pupnp_gena_property_set_start(&buffer));
    ASSERT_TRUE(pupnp_gena_add_property(&buffer, "SystemUpdateID", "7"));
    ASSERT_TRUE(pupnp_gena_add_property(&buffer, "ContainerUpdateIDs", "a<b>&\"c\""));
    ASSERT_TRUE(pupnp_gena_add_property(&buffer, "Empty", ""));
    ASSERT_TRUE(pupnp_gena_property_set_end(&buffer));
    std::string text(static_cast<const char *>(buffer.data), buffer.used);
    EXPECT_EQ(text,
              "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">\n"
              "<e:property>\n<SystemUpdateID>7</SystemUpdateID>\r\n</e:property>\n"
              "<e:property>\n<ContainerUpdateIDs>a&lt;b&gt;&amp;&quot;c&quot;"
              "</ContainerUpdateIDs>\r\n</e:property>\n"
              "<e:property>\n<Empty></Empty>\r\n</e:property>\n"
              "</e:propertyset>\n");
    pairs_t got;
    ASSERT_TRUE(parse(text, &got));
    EXPECT_EQ(
        got,
        (pairs_t{{"SystemUpdateID", "7"}, {"ContainerUpdateIDs", "a<b>&\"c\""}, {"Empty", ""}}));
    pu_array_free(&buffer);
}

TEST_F(PropertySet, ReadsWhatOtherDevicesSend) {
    struct {
        const char *body;
        pairs_t pairs;
    } cases[] = {
        // Another prefix, a namespace on the variable, several variables in one property.
        {"<?xml version=\"1.0\"?><p:propertyset xmlns:p=\"urn:schemas-upnp-org:event-1-0\">"
         "<p:property><s:A xmlns:s=\"urn:x\">1</s:A><B>2</B></p:property>"
         "<p:property><C>3</C></p:property></p:propertyset>",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}}},
        // Runs of white space condensed, the ends trimmed.
        {"<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
         "<V>   a    b   </V></e:property></e:propertyset>",
         {{"V", "a b"}}},
        // Foreign elements are skipped with their contents, so are elements inside a variable.
        {"<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">"
         "<x:other xmlns:x=\"urn:x\"><V>no</V></x:other>"
         "<e:property><V>x<inner>hidden</inner>y</V></e:property></e:propertyset>",
         {{"V", "xy"}}},
        // Escaped text and an empty set.
        {"<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property>"
         "<LastChange>&lt;Event/&gt;</LastChange></e:property></e:propertyset>",
         {{"LastChange", "<Event/>"}}},
        {"<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>", {}},
    };
    for (const auto &c : cases) {
        pairs_t got;
        EXPECT_TRUE(parse(c.body, &got)) << c.body;
        EXPECT_EQ(got, c.pairs) << c.body;
    }
    // One trailing NUL, as some devices send, is not part of the document.
    std::string with_nul = std::string(cases[3].body) + '\0';
    pairs_t got;
    EXPECT_TRUE(parse(with_nul, &got));
    EXPECT_EQ(got, cases[3].pairs);
}

TEST_F(PropertySet, RefusesOtherDocuments) {
    for (const char *body : {
             "<propertyset><property><A>1</A></property></propertyset>",  // no namespace
             "<e:other xmlns:e=\"urn:schemas-upnp-org:event-1-0\"/>",
             "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><A>1",
             "",
             "not xml",
         }) {
        pairs_t got;
        EXPECT_FALSE(parse(body, &got)) << body;
        EXPECT_TRUE(got.empty()) << body;
    }
}

TEST_F(PropertySet, FirstValueOfAName) {
    pu_str_array pairs;
    pu_str_array_init(&pairs);
    for (const char *s : {"A", "1", "B", "2", "A", "3"}) ASSERT_TRUE(pu_str_array_cato(&pairs, s));
    EXPECT_STREQ(pupnp_gena_prop_array_get_value(&pairs, "A"), "1");
    EXPECT_STREQ(pupnp_gena_prop_array_get_value(&pairs, "B"), "2");
    EXPECT_EQ(pupnp_gena_prop_array_get_value(&pairs, "C"), nullptr);
    pu_str_array_free(&pairs);
}

}  // namespace
