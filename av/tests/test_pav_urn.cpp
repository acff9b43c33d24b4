// AV URN getters: known versions, unknown versions and constant pointers.
#include <gtest/gtest.h>

#include "av/pav_urn.h"

// Runs one table of getters through the same checks: version 1 gives the exact URN, versions 0, -1
// and one past the highest give null, and each version between gives a stable pointer whose text
// ends in that version.
TEST(PavUrn, VersionedGetters) {
    struct Case {
        const char *(*getter)(int);
        int max_version;
        const char *v1;
    } cases[] = {
        {pav_urn_msd, 3, "urn:schemas-upnp-org:device:MediaServer:1"},
        {pav_urn_mrd, 2, "urn:schemas-upnp-org:device:MediaRenderer:1"},
        {pav_urn_cds, 3, "urn:schemas-upnp-org:service:ContentDirectory:1"},
        {pav_urn_cms, 2, "urn:schemas-upnp-org:service:ConnectionManager:1"},
        {pav_urn_avt, 2, "urn:schemas-upnp-org:service:AVTransport:1"},
        {pav_urn_rcs, 2, "urn:schemas-upnp-org:service:RenderingControl:1"},
        {pav_urn_srs, 2, "urn:schemas-upnp-org:service:ScheduledRecording:1"},
        {pav_urn_printer, 1, "urn:schemas-upnp-org:device:Printer:1"},
        {pav_urn_print_enhanced, 1, "urn:schemas-upnp-org:service:PrintEnhanced:1"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.getter(1), c.v1);
        EXPECT_EQ(c.getter(0), nullptr) << c.v1;
        EXPECT_EQ(c.getter(-1), nullptr) << c.v1;
        EXPECT_EQ(c.getter(c.max_version + 1), nullptr) << c.v1;
        for (int v = 1; v <= c.max_version; ++v) {
            // Stops the test here, since building the std::string below from a null pointer is
            // undefined.
            ASSERT_NE(c.getter(v), nullptr);
            EXPECT_EQ(c.getter(v), c.getter(v));  // same pointer every call
            std::string s = c.getter(v);
            // Reads the version from the last character, so this holds for single digits: '3' -
            // '0' is 3.
            EXPECT_EQ(s.back() - '0', v);
        }
    }
    EXPECT_STREQ(pav_urn_upnp_metadata1_didl_lite_noslash(),
                 "urn:schemas-upnp-org:metadata-1-0/DIDL-Lite");
    // Compares the pointers, not the text.
    EXPECT_EQ(pav_urn_dc_elements1_1(), pav_urn_dc_elements1_1());
}
