// The upload information readers: profiles from a Sink list and actions of a service
// description.
#include <gtest/gtest.h>

#include <string>

#include "transfer/remote/upload_info.h"

namespace {

TEST(UploadInfo, ProfilesFromSink) {
    // An entry without a profile name ends the scan successfully: in the first case AVC_MP4_MP_SD
    // comes after such an entry and is not listed. A malformed entry met before that makes the
    // call fail and drops what was gathered, so A followed by garbage gives an empty list, not A.
    const struct {
        const char *sink;
        bool ok;
        const char *profiles;
    } cases[] = {
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01,http-get:*:video/mp4:*,"
         "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD",
         true, "MPEG_PS_NTSC"},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=A,http-get:*:video/mpeg:DLNA.ORG_PN=B;X=1", true,
         "A,B"},
        {"", true, ""},
        {"http-get:*:video/mp4:*,garbage", true, ""},  // the scan has stopped before it
        {"http-get:*:video/mpeg:DLNA.ORG_PN=A,garbage", false, ""},
    };
    for (const auto &c : cases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        EXPECT_EQ(!!upload_info_profiles_from_sink(c.sink, &out), c.ok) << c.sink;
        // The text is compared on failure too, so out must hold a terminated string whatever the
        // result.
        EXPECT_STREQ(static_cast<const char *>(out.data), c.profiles) << c.sink;
        pu_array_free(&out);
    }
}

TEST(UploadInfo, ScpdActions) {
    const std::string scpd =
        "<?xml version=\"1.0\"?><scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
        "<actionList><action><name>Browse</name></action>"
        "<action><name>X_GetDLNAUploadProfiles</name></action></actionList>"
        "<serviceStateTable/></scpd>";
    EXPECT_TRUE(upload_info_scpd_has_action(scpd.data(), scpd.size(), "X_GetDLNAUploadProfiles"));
    EXPECT_FALSE(upload_info_scpd_has_action(scpd.data(), scpd.size(), "X_p9E_GetContainerIDs"));
    // The action is there by name but the document's namespace is another one, so the name alone
    // must not be enough.
    const std::string other =
        "<scpd xmlns=\"urn:other\"><actionList><action><name>X_p9E_GetContainerIDs</name>"
        "</action></actionList></scpd>";
    EXPECT_FALSE(upload_info_scpd_has_action(other.data(), other.size(), "X_p9E_GetContainerIDs"));
    // A document cut off inside its first tag counts as having no such action.
    EXPECT_FALSE(upload_info_scpd_has_action("<scpd", 5, "Browse"));
    // One byte more than UPLOAD_INFO_SCPD_MAX, so the length is just past the limit.
    const std::string big(UPLOAD_INFO_SCPD_MAX + 1, ' ');
    EXPECT_FALSE(upload_info_scpd_has_action(big.data(), big.size(), "Browse"));
}

}  // namespace
