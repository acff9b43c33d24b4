// URN classification, type equality and version matching.
#include <gtest/gtest.h>

#include "upnp/pupnp_urn.h"

// Table-driven checks of the URN helpers, which take plain C strings. The first test runs each
// string through all three classifiers. The second passes ordered pairs to the type comparison and
// both version comparisons, then pins one fixed document URN.
TEST(PupnpUrn, Classification) {
    struct Case {
        const char *text;
        // At most one flag is true per row. The "URN:" and "devices" rows require a case-sensitive
        // prefix and a whole type word.
        bool device, service, service_id;
    } cases[] = {
        {"urn:schemas-upnp-org:device:MediaServer:1", true, false, false},
        {"urn:schemas-upnp-org:service:ContentDirectory:2", false, true, false},
        {"urn:upnp-org:serviceId:ContentDirectory", false, false, true},
        {"urn:a:device:", true, false, false},  // only the text after the domain counts
        {"ssdp:all", false, false, false},
        {"upnp:rootdevice", false, false, false},
        {"urn:schemas-upnp-org", false, false, false},
        {"URN:schemas-upnp-org:device:X:1", false, false, false},
        {"urn:x:devices:y:1", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pupnp_urn_is_device(c.text), c.device) << c.text;
        // The text is streamed so that a failure names its row; EXPECT lets the remaining rows
        // run.
        EXPECT_EQ(pupnp_urn_is_service(c.text), c.service) << c.text;
        EXPECT_EQ(pupnp_urn_is_service_id(c.text), c.service_id) << c.text;
    }
    EXPECT_FALSE(pupnp_urn_is_device(nullptr));
}

TEST(PupnpUrn, VersionMatching) {
    const char *cd1 = "urn:schemas-upnp-org:service:ContentDirectory:1";
    const char *cd2 = "urn:schemas-upnp-org:service:ContentDirectory:2";
    const char *cd3 = "urn:schemas-upnp-org:service:ContentDirectory:3";
    struct Case {
        const char *a, *b;
        // le means a's version is at most b's, so swapping a and b can change the result. Equal
        // types with both flags false mean the versions have no order, as with "1a" against "1".
        // Identical strings match both ways even without a number, as control-1-0 shows. Versions
        // compare as numbers: 10 against 9 gives ge, although "10" sorts before "9" as text.
        bool type_equal, le, ge;
    } cases[] = {
        {cd2, cd1, true, false, true},
        {cd2, cd3, true, true, false},
        {cd2, cd2, true, true, true},
        {"urn:schemas-upnp-org:control-1-0", "urn:schemas-upnp-org:control-1-0", true, true, true},
        {"urn:schemas-upnp-org:control-1-0", "urn:schemas-upnp-org:control-1-1", true, false,
         false},
        {"urn:schemas-upnp-org:service:contentdirectory:1", cd1, false, false, false},
        {"urn:x:service:T:", "urn:x:service:T:1", true, false, false},
        {"urn:x:service:T:1a", "urn:x:service:T:1", true, false, false},
        {"urn:x:service:T:10", "urn:x:service:T:9", true, false, true},
        // There is no version 0 below version 1.
        {"urn:x:service:T:0", "urn:x:service:T:1", true, false, false},
        {"urn:x:service:T:00", "urn:x:service:T:2", true, false, false},
        {"noColon", "noColon2", false, false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pupnp_urn_type_equal(c.a, c.b), c.type_equal) << c.a << " / " << c.b;
        EXPECT_EQ(pupnp_urn_version_le(c.a, c.b), c.le) << c.a << " / " << c.b;
        EXPECT_EQ(pupnp_urn_version_ge(c.a, c.b), c.ge) << c.a << " / " << c.b;
    }
    // Compares characters, not pointers, so a change to the version suffix fails here.
    EXPECT_STREQ(pupnp_urn_harlok_service_document1(), "urn:schemas-harlok-com:service:document:1");
}
