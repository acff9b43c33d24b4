// The UPnP boolean: the six spellings, and exact matching of everything else.
#include <gtest/gtest.h>

#include "upnp/pupnp_boolean.h"

namespace {

TEST(PupnpBoolean, ScansExactSpellingsOnly) {
    const struct {
        const char *text;
        bool ok;
        bool value;
    } cases[] = {
        {"1", true, true},      {"true", true, true},   {"yes", true, true},
        {"0", true, false},     {"false", true, false}, {"no", true, false},
        {"TRUE", false, false}, {" 1", false, false},   {"1 ", false, false},
        {"", false, false},     {"2", false, false},    {"True", false, false},
    };
    for (const auto &c : cases) {
        // The value starts as the opposite of the expected one, so an accepted text passes only if
        // the scan really wrote it. For "1" it starts false and must end true; for "TRUE" it
        // starts true and must still be true.
        pu_bool value = !c.value;
        EXPECT_EQ(pupnp_boolean_scan(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, !c.value) << c.text << ": a refused text leaves the value alone";
        }
    }
    pu_bool value = false;
    // A null text is refused like any other bad spelling.
    EXPECT_FALSE(pupnp_boolean_scan(nullptr, &value));
}

}  // namespace
