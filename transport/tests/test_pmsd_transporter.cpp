// The DLNA transfer-mode check: flags of DLNA 1.5 decide, else the object class.
#include <gtest/gtest.h>

#include <string>

#include "transport/pmsd_transporter.h"

namespace {

constexpr const char *kVideo = "object.item.videoItem.movie";
constexpr const char *kPicture = "object.item.imageItem.photo";

// Builds a field of 32 hex digits: the 8 given ones hold the flags under test and the 24 zeros
// fill the rest.
std::string flags(const char *first8) {
    return std::string("DLNA.ORG_PN=X;DLNA.ORG_FLAGS=") + first8 + "000000000000000000000000";
}

TEST(transfer_mode, flags_or_class_decide) {
    // In the first 8 digits TM_S is 01000000, TM_I is 00800000 and the DLNA 1.5 bit is 00100000,
    // so 00900000 below is TM_I plus DLNA 1.5.
    const std::string streaming_v15 = flags("01100000");    // TM_S and DLNA 1.5
    const std::string interactive_v15 = flags("00900000");  // TM_I and DLNA 1.5
    const std::string no_v15 = flags("01000000");           // TM_S without DLNA 1.5
    const struct {
        std::string features;
        const char *upnp_class;
        // With 0 no mode is asked for, and the check fills in the one that fits: 1 for streaming,
        // 2 for interactive.
        int32_t asked;
        bool allowed;
        // A refused request keeps the mode that was asked, so 2 stays 2.
        int32_t mode;  // the mode afterwards
    } cases[] = {
        {streaming_v15, kPicture, 1, true, 1},
        {streaming_v15, kVideo, 2, false, 2},
        {streaming_v15, kVideo, 0, true, 1},
        {interactive_v15, kVideo, 1, false, 1},
        {interactive_v15, kVideo, 0, true, 2},
        {interactive_v15, kVideo, 3, false, 3},
        {no_v15, kVideo, 2, false, 2},
        {no_v15, kPicture, 2, true, 2},
        {no_v15, kPicture, 1, false, 1},
        {"*", kPicture, 0, true, 2},
        {"*", kVideo, 0, true, 1},
        {"*", "object.item.audioItem.musicTrack", 3, true, 3},
        {"DLNA.ORG_OP=10", "object.item", 0, true, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.features + " " + c.upnp_class + " " + std::to_string(c.asked));
        int32_t mode = c.asked;
        // Starts as null to show that an allowed request does not write a status.
        const char *status = nullptr;
        EXPECT_EQ(pmsd_transporter_check_transfer_mode(c.features.c_str(), c.upnp_class, &mode,
                                                       &status) != 0,
                  c.allowed);
        EXPECT_EQ(mode, c.mode);
        if (c.allowed) {
            EXPECT_EQ(status, nullptr);
        } else {
            EXPECT_STREQ(status, "406");
        }
    }
    // An unreadable fourth field leaves the status alone.
    int32_t mode = 0;
    const char *status = nullptr;
    // The parameter has no "=" and value, so parsing fails. The caller sees a refusal without the
    // 406 of a mode that does not fit.
    EXPECT_FALSE(pmsd_transporter_check_transfer_mode("DLNA.ORG_OP", kVideo, &mode, &status));
    EXPECT_EQ(status, nullptr);
}

}  // namespace
