// Interoperability with GUPnP as the independent side: the SCPD that a GUPnP service serves
// reads here as GUPnP itself introspects it (actions, types, defaults, ranges, allowed values,
// eventing), and the fault GUPnP answers to a failing action reads into its code and
// description. The peer runs on the loopback interface of a namespace of its own.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>
#include <vector>

#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_scpd.h"
#include "upnp/pupnp_soap_fault.h"
#include "util/pu_str_array.h"

namespace {

const std::string k_script = PU_TEST_SOURCE_DIR "/pupnp_scpd_gupnp_peer.py";
const std::string k_fixture = PU_TEST_FIXTURE_DIR "/scpd_content_directory.xml";

// The first Python that can load GUPnP; empty when none can.
const std::string &python() {
    return pu_testing::gi_python("GUPnP 1.6");
}

std::string trim(const std::string &s) {
    size_t b = s.find_first_not_of("\r\n\t ");
    if (b == std::string::npos) return "";
    return s.substr(b, s.find_last_not_of("\r\n\t ") + 1 - b);
}

std::string json_text(const rapidjson::Value &v) {
    return v.IsNull() ? std::string("(none)") : std::string(v.GetString());
}

std::string text(const char *s) {
    return s == nullptr ? std::string("(none)") : std::string(s);
}

TEST(PupnpScpdGupnp, ServedScpdAndFaultParse) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(python().empty()) << "GUPnP for Python is missing: install python3-gi and "
                                      "gir1.2-gupnp-1.6 (scripts/install-deps)";
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    int status = -1;
    std::string log = ns.run(
        "timeout 60 " + python() + " " + k_script + " " + dir.path() + " " + k_fixture + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;

    pupnp_scpd scpd;
    ASSERT_TRUE(pupnp_scpd_init(&scpd));
    ASSERT_TRUE(pupnp_scpd_parse_file(&scpd, dir.file("scpd.xml").c_str()));
    rapidjson::Document gupnp;
    const std::string introspection = pu_testing::read_file(dir.file("introspection.json"));
    ASSERT_FALSE(gupnp.Parse(introspection.c_str()).HasParseError()) << introspection;

    std::vector<std::string> our_actions, their_actions;
    for (uint32_t i = 0; i < pu_array_count(&scpd.action_names.list); ++i)
        our_actions.push_back(pu_str_array_get_pos(&scpd.action_names, i));
    for (const auto &a : gupnp["actions"].GetArray()) their_actions.push_back(a.GetString());
    EXPECT_EQ(our_actions, their_actions);

    // GUPnP names types by their GLib types.
    const std::map<std::string, std::string> glib_type = {
        {"string", "gchararray"}, {"ui4", "guint"}, {"i2", "gint"}, {"boolean", "gboolean"}};
    const auto &variables = gupnp["variables"];
    ASSERT_EQ(variables.Size(), pu_array_count(&scpd.state_variables));
    const auto *ours = static_cast<const pupnp_scpd_state_variable *>(scpd.state_variables.data);
    uint32_t with_range = 0, with_values = 0;
    for (rapidjson::SizeType i = 0; i < variables.Size(); ++i) {
        const pupnp_scpd_state_variable &v = ours[i];
        const auto &g = variables[i];
        SCOPED_TRACE(v.name);
        EXPECT_STREQ(v.name, g["name"].GetString());
        EXPECT_EQ(glib_type.at(v.data_type), g["type"].GetString());
        // Without the attribute GUPnP does not event; the architecture's default, which we
        // follow, is to event.
        bool attribute_absent = std::string(v.name) == "X_Mode";
        EXPECT_EQ(v.send_events != 0, attribute_absent || g["send_events"].GetBool());
        if (attribute_absent) {
            EXPECT_FALSE(g["send_events"].GetBool());
        }
        // GUPnP gives numbers a default and a range of their type when the document has none.
        if (v.default_value != nullptr || g["type"] == "gchararray") {
            EXPECT_EQ(text(v.default_value), json_text(g["default"]));
        }
        if (v.is_string) {
            std::vector<std::string> theirs;
            // GUPnP keeps the white space around an allowed value; our readers trim it.
            for (const auto &a : g["allowed"].GetArray()) theirs.push_back(trim(a.GetString()));
            std::vector<std::string> mine(v.allowed.values, v.allowed.values + v.allowed.count);
            EXPECT_EQ(mine, theirs);
            with_values += v.allowed.count > 0;
        } else {
            if (v.range.minimum != nullptr) {
                EXPECT_EQ(text(v.range.minimum), json_text(g["minimum"]));
            }
            if (v.range.maximum != nullptr) {
                EXPECT_EQ(text(v.range.maximum), json_text(g["maximum"]));
            }
            if (v.range.step != nullptr) {
                EXPECT_EQ(text(v.range.step), json_text(g["step"]));
            }
            with_range += v.range.minimum != nullptr;
        }
    }
    EXPECT_EQ(with_range, 2u);
    EXPECT_EQ(with_values, 2u);
    pupnp_scpd_free(&scpd);

    EXPECT_EQ(pu_testing::read_file(dir.file("fault_status")), "500");
    const std::string fault = pu_testing::read_file(dir.file("fault.xml"));
    pu_param list;
    pu_str_array_init(&list);
    const char *code = nullptr, *description = nullptr;
    EXPECT_TRUE(
        pupnp_soap_parse_error_response(fault.data(), fault.size(), &list, &code, &description))
        << fault;
    EXPECT_STREQ(code, "701");
    EXPECT_STREQ(description, "No such object");
    pu_str_array_free(&list);
}

}  // namespace
