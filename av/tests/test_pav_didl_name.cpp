// The name registry: lookups return the getters' pointers, value types, run-time registration,
// the namespace list, and registration while other threads look names up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_name.h"
#include "util/pu_param.h"

namespace {

TEST(PavDidlName, LookupsReturnTheInternedPointers) {
    // The table pairs a lookup with the getter that must return the very same pointer. Code
    // holding a name from either source can then compare addresses instead of text.
    const struct {
        const char *(*lookup)(const char *);
        const char *(*getter)(void);
        const char *text;
    } cases[] = {
        {pav_didl_get_element_name, pav_didl_property_name_dc_title, "dc:title"},
        {pav_didl_get_element_name, pav_didl_element_name_res, "res"},
        {pav_didl_get_element_name, pav_didl_element_name_didl_lite, "DIDL-Lite"},
        {pav_didl_get_element_name, pav_didl_property_name_upnp_dvd_region_code,
         "upnp:DVDRegionCode"},
        {pav_didl_get_element_name, pav_didl_property_name_upnp_fm_embedded_xml,
         "upnp:fmEmbeddedXML"},
        {pav_didl_get_element_name, pav_didl_property_name_pemra_info, "pemra:info"},
        {pav_didl_get_attribute_name, pav_didl_attribute_name_pemra_info, "pemra:info"},
        {pav_didl_get_attribute_name, pav_didl_attribute_name_distri_network_id, "distriNetworkID"},
        {pav_didl_get_attribute_name, pav_didl_attribute_name_jlabs_max_bw, "jlabs:maxBW"},
        {pav_didl_get_attribute_name, pav_didl_attribute_name_pemra_timestamp2, "pemra:timestamp2"},
        {pav_didl_get_class_name, pav_didl_class_name_object, "object"},
        {pav_didl_get_class_name, pav_didl_class_name_object_item_video_item_protected_movie,
         "object.item.videoItem.protectedMovie"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.getter(), c.text);
        // EXPECT_EQ on character pointers compares addresses, so equal text at another address
        // would fail. The line with std::string passes a copy of the text from elsewhere in
        // memory, which proves that the search itself goes by content.
        EXPECT_EQ(c.lookup(c.text), c.getter()) << c.text;
        EXPECT_EQ(c.getter(), c.getter()) << c.text;
        EXPECT_EQ(c.lookup(std::string(c.text).c_str()), c.getter()) << "by text, not address";
    }
    // The two registries are separate.
    EXPECT_NE(pav_didl_attribute_name_pemra_info(), pav_didl_property_name_pemra_info());
    // Lookups are case-sensitive and confined to their own registry: childCount is an attribute,
    // so the element lookup does not find it. A class name must match in full, and a known prefix
    // with an extra part gives null. A null argument gives null as well.
    EXPECT_EQ(pav_didl_get_element_name("DC:TITLE"), nullptr);
    EXPECT_EQ(pav_didl_get_element_name("dc:Title"), nullptr);
    EXPECT_EQ(pav_didl_get_element_name("childCount"), nullptr);
    EXPECT_EQ(pav_didl_get_attribute_name("dc:title"), nullptr);
    EXPECT_EQ(pav_didl_get_class_name("object.item.videoItem.extra"), nullptr);
    EXPECT_EQ(pav_didl_get_element_name(nullptr), nullptr);
    // The filter tokens are not names.
    EXPECT_STREQ(pav_didl_filter_all(), "*");
    EXPECT_STREQ(pav_didl_filter_allip(), "ALLIP");
    EXPECT_EQ(pav_didl_get_element_name("*"), nullptr);
}

TEST(PavDidlName, ValueTypes) {
    // The type belongs to the registered pointer, not to the text. The getter for dc:title yields
    // 6, while the literal "dc:title" yields 0, so text from outside has to go through a lookup
    // first. Zero also comes back for the item element, for an element name given to the attribute
    // function, and for null.
    const struct {
        int32_t (*type_of)(const char *);
        const char *name;
        int32_t type;
    } cases[] = {
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_child_count(), 1},
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_bitrate(), 2},
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_size(), 4},
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_restricted(), 5},
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_protocol_info(), 6},
        {pav_didl_get_attribute_value_type, pav_didl_attribute_name_import_uri(), 7},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_channel_nr(), 1},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_episode_count(), 2},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_storage_used(), 3},
        {pav_didl_get_element_value_type, pav_didl_property_name_pemra_last_play_time(), 4},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_tuned(), 5},
        {pav_didl_get_element_value_type, pav_didl_property_name_dc_title(), 6},
        {pav_didl_get_element_value_type, pav_didl_element_name_res(), 7},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_price(), 8},
        {pav_didl_get_element_value_type, pav_didl_property_name_upnp_fm_body(), 9},
        {pav_didl_get_element_value_type, pav_didl_element_name_item(), 0},
        {pav_didl_get_element_value_type, "dc:title", 0},
        {pav_didl_get_attribute_value_type, pav_didl_property_name_dc_title(), 0},
        {pav_didl_get_attribute_value_type, nullptr, 0},
    };
    for (const auto &c : cases) {
        // The last row has a null name, which must not be streamed as a string, hence the
        // substitute text.
        EXPECT_EQ(c.type_of(c.name), c.type) << (c.name ? c.name : "(null)");
    }
    // An address inside a table entry is not a name.
    EXPECT_EQ(pav_didl_get_element_value_type(pav_didl_property_name_dc_title() + 1), 0);
}

TEST(PavDidlName, RegistersNamesAtRunTime) {
    // Registering a name that exists already succeeds but changes nothing: dc:title keeps type 6
    // although 7 is asked for here.
    EXPECT_TRUE(pav_didl_register_element_name("dc:title", 7));
    EXPECT_EQ(pav_didl_get_element_value_type(pav_didl_property_name_dc_title()), 6);

    // Registered names stay for the life of the process, so this check needs a process in which
    // nothing has registered the name before.
    EXPECT_EQ(pav_didl_get_element_name("xsrs:reservationID"), nullptr);
    ASSERT_TRUE(pav_didl_register_element_name("xsrs:reservationID", 6));
    const char *name = pav_didl_get_element_name("xsrs:reservationID");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(pav_didl_get_element_value_type(name), 6);
    // The first registration wins. The second call returns true, yet the pointer and type 6 both
    // stay, so a pointer obtained earlier remains usable.
    EXPECT_TRUE(pav_didl_register_element_name("xsrs:reservationID", 2));
    EXPECT_EQ(pav_didl_get_element_name("xsrs:reservationID"), name);
    EXPECT_EQ(pav_didl_get_element_value_type(name), 6);
    EXPECT_EQ(pav_didl_get_attribute_name("xsrs:reservationID"), nullptr);

    ASSERT_TRUE(pav_didl_register_attribute_name("xsrs:flag", 5));
    // The lookup comes first because the type function recognises only the registry's own pointer.
    EXPECT_EQ(pav_didl_get_attribute_value_type(pav_didl_get_attribute_name("xsrs:flag")), 5);
    ASSERT_TRUE(pav_didl_register_class_name("object.item.epgItem"));
    EXPECT_STREQ(pav_didl_get_class_name("object.item.epgItem"), "object.item.epgItem");
    EXPECT_FALSE(pav_didl_register_element_name(nullptr, 6));
}

TEST(PavDidlName, NamespaceList) {
    // The order is part of the expectation, since entries are read by index. The empty prefix
    // stands for the default namespace.
    const char *expected[][2] = {
        {"", "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/"},
        {"upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"},
        {"dc", "http://purl.org/dc/elements/1.1/"},
        {"dlna", "urn:schemas-dlna-org:metadata-1-0/"},
        {"arib", "urn:schemas-arib-or-jp:elements-1-0/"},
        {"dtcp", "urn:schemas-dtcp-com:metadata-1-0/"},
        {"pemra", "urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/"},
        {"microsoft", "urn:schemas-microsoft-com:WMPNSS-1-0/"},
        {"dlpa", "urn:schemas-dlpa-jp:metadata-1-0/"},
        {"jlabs", "urn:schemas-jlabs-or-jp:metadata-1-0/"},
    };
    // The count of ten holds only while no other test has added a namespace. The concurrency test
    // at the end adds ten of its own, so it has to run after this one, as it does in the default
    // order of definition.
    const pu_param *before = pav_didl_get_namespace_param();
    ASSERT_EQ(pu_param_length(before), 10u);
    for (int32_t i = 0; i < 10; ++i) {
        EXPECT_STREQ(pu_param_get_name(before, i), expected[i][0]);
        EXPECT_STREQ(pu_param_get_value(before, i), expected[i][1]);
        EXPECT_STREQ(pav_didl_get_namespace_uri(expected[i][0]), expected[i][1]);
    }
    EXPECT_EQ(pav_didl_get_namespace_uri("xsrs"), nullptr);
    EXPECT_EQ(pav_didl_get_namespace_uri("UPNP"), nullptr);

    // The unchanged list pointer shows that no new list is made when both prefix and URI are
    // already present.
    EXPECT_TRUE(pav_didl_register_namespace("upnp", "urn:schemas-upnp-org:metadata-1-0/upnp/"));
    EXPECT_EQ(pav_didl_get_namespace_param(), before) << "an identical pair changes nothing";
    ASSERT_TRUE(pav_didl_register_namespace("xsrs", "urn:schemas-xsrs-org:metadata-1-0/x_srs/"));
    // A known prefix with a different URI is added as a further entry rather than replacing the
    // first. Lookup by prefix still finds the earlier URI at index 10, while the new pair sits at
    // index 11, which makes 12 entries in all.
    ASSERT_TRUE(pav_didl_register_namespace("xsrs", "urn:other"));
    EXPECT_STREQ(pav_didl_get_namespace_uri("xsrs"), "urn:schemas-xsrs-org:metadata-1-0/x_srs/");
    const pu_param *after = pav_didl_get_namespace_param();
    ASSERT_EQ(pu_param_length(after), 12u);
    EXPECT_STREQ(pu_param_get_value(after, 11), "urn:other");
    // A list handed out earlier stays valid and unchanged.
    EXPECT_EQ(pu_param_length(before), 10u);
    EXPECT_STREQ(pu_param_get_value(before, 9), "urn:schemas-jlabs-or-jp:metadata-1-0/");
    EXPECT_FALSE(pav_didl_register_namespace(nullptr, "urn:x"));
}

TEST(PavDidlName, BooleanAttributes) {
    // Starting from false, the first scan has to write true and the second has to write false over
    // it, so neither can pass by leaving the variable alone. Matching is case-sensitive, which is
    // why "TRUE" is refused.
    pu_bool v = false;
    EXPECT_TRUE(pav_didl_boolean_scan("true", &v));
    EXPECT_TRUE(v);
    EXPECT_TRUE(pav_didl_boolean_scan("0", &v));
    EXPECT_FALSE(v);
    EXPECT_FALSE(pav_didl_boolean_scan("TRUE", &v));
}

// Registration while other threads look names up and walk the namespace list: every lookup
// sees either nothing or the final registered name, and the lists stay intact.
TEST(PavDidlName, RegistrationIsSafeAgainstConcurrentLookups) {
    constexpr int k_names = 300;
    // Both are atomic because the readers and the main thread share them. Readers only count
    // mismatches; the main thread checks the total once they have finished.
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    auto reader = [&] {
        // A reader stops when registration is done or after 2000 rounds, whichever comes first. It
        // samples every seventh name, 43 of the 300, to get through a round quickly.
        for (int round = 0; round < 2000 && !done.load(); ++round) {
            for (int i = 0; i < k_names; i += 7) {
                std::string text = "xconc:name" + std::to_string(i);
                const char *n = pav_didl_get_element_name(text.c_str());
                // Null is fine, as the name may not be registered yet. Once a pointer is visible,
                // its text and its type must be complete too, so a name published before its type
                // was set would be counted as bad.
                if (n != nullptr && (text != n || pav_didl_get_element_value_type(n) != 6)) ++bad;
            }
            if (pav_didl_get_element_name("dc:title") != pav_didl_property_name_dc_title()) ++bad;
            // The list is fetched once per round, so the length and the indexes refer to the same
            // list even if a namespace is registered meanwhile.
            const pu_param *ns = pav_didl_get_namespace_param();
            for (uint32_t i = 0; i < pu_param_length(ns); ++i) {
                if (pu_param_get_name(ns, static_cast<int32_t>(i)) == nullptr) ++bad;
            }
        }
    };
    std::vector<std::thread> readers;
    // The readers start before the first registration, so lookups can overlap with the growth of
    // the registry.
    for (int i = 0; i < 4; ++i) readers.emplace_back(reader);
    for (int i = 0; i < k_names; ++i) {
        std::string text = "xconc:name" + std::to_string(i);
        ASSERT_TRUE(pav_didl_register_element_name(text.c_str(), 6));
        // Every thirtieth name also brings a namespace, ten in all from xconc0 to xconc270, so the
        // list is replaced while readers walk it.
        if (i % 30 == 0) {
            std::string prefix = "xconc" + std::to_string(i);
            ASSERT_TRUE(pav_didl_register_namespace(prefix.c_str(), ("urn:" + prefix).c_str()));
        }
    }
    done = true;
    // The lambda refers to done and bad by reference, so the threads must end before those
    // variables go out of scope. Joining also makes the count final before it is read.
    for (auto &t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    // The readers tolerate null, so only this pass shows that no registration was lost.
    for (int i = 0; i < k_names; ++i) {
        std::string text = "xconc:name" + std::to_string(i);
        EXPECT_NE(pav_didl_get_element_name(text.c_str()), nullptr) << text;
    }
    EXPECT_STREQ(pav_didl_get_namespace_uri("xconc30"), "urn:xconc30");
}

}  // namespace
