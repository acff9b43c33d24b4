// The vendor actions on a started entity with a scripted synchroniser: refusals to network
// clients, the synchroniser's codes passed on, the idle synchronisation status and the upload
// profiles.
#include <gtest/gtest.h>

#include <string>

#include "server/sync/fs_sync.h"
#include "server/tests/cds_entity_fixture.h"

namespace {

using pu_cds_test::CdsEntity;
using pu_cds_test::kLocalPeer;
using pu_cds_test::kNetworkPeer;
using pu_cds_test::request;

// Shares "/mnt/a"; anything below it is already shared (811); unsharing anything else is 810.
struct fake_sync {
    // Must stay the first member: share() gets a pointer to base and casts it back to the whole
    // fake_sync.
    fs_sync base{};
    int shares = 0;
    static pu_bool share(fs_sync *s, const char *path, pu_bool, uint32_t, const char **error) {
        auto *self = reinterpret_cast<fake_sync *>(s);
        // rfind with position 0 tests for a prefix. "/mnt/a/b" matches, while "/mnt/a" itself and
        // "/mnt/ab" do not because of the trailing slash.
        if (std::string(path).rfind("/mnt/a/", 0) == 0) {
            *error = "811";
            return false;
        }
        // Counts accepted shares only, which lets a test tell whether a refused action got this
        // far.
        ++self->shares;
        return true;
    }
    static pu_bool unshare(fs_sync *, const char *path, pu_bool, const char **error) {
        if (std::string(path) == "/mnt/a") return true;
        *error = "810";
        return false;
    }
    static pu_bool set_shared(fs_sync *, const char *, uint32_t, const char **error) {
        *error = "801";
        return false;
    }
};

class CdsVendor : public CdsEntity {
protected:
    // The synchroniser is registered once the base fixture has started the entity, and TearDown
    // goes in reverse. The service holds a pointer to the member sync, so it must be cleared
    // before the fixture is destroyed.
    void SetUp() override {
        CdsEntity::SetUp();
        sync.base.ops.share_folder = fake_sync::share;
        sync.base.ops.unshare_folder = fake_sync::unshare;
        sync.base.ops.set_shared_folder = fake_sync::set_shared;
        content_directory_service_set_fs_synchronizer(&sync.base);
    }
    void TearDown() override {
        content_directory_service_set_fs_synchronizer(nullptr);
        CdsEntity::TearDown();
    }
    fake_sync sync;
};

TEST_F(CdsVendor, FolderActionsOnlyForTheBoxWithTheSynchronisersCodes) {
    struct row {
        const char *peer, *path, *code;
    } rows[] = {
        {kNetworkPeer, "/mnt/b", "401"},
        {kLocalPeer, "/mnt/a/b", "811"},
        {kLocalPeer, "/mnt/b", "ok"},
    };
    for (const row &r : rows) {
        request q(r.peer);
        const char *code = nullptr;
        const bool ok = action_x_share_folder(&instance, &q.value, r.path, &code, nullptr);
        // A failure that sets no code shows up as "(none)" instead of passing a null pointer to
        // std::string.
        EXPECT_EQ(ok ? std::string("ok") : std::string(code != nullptr ? code : "(none)"), r.code)
            << r.peer << " " << r.path;
    }
    // Only the last row is counted, so the network client's request was refused without reaching
    // the synchroniser.
    EXPECT_EQ(sync.shares, 1);
    request box(kLocalPeer);
    const char *code = nullptr;
    EXPECT_FALSE(action_x_unshare_folder(&instance, &box.value, "/mnt/c", &code, nullptr));
    EXPECT_STREQ(code, "810");
    EXPECT_FALSE(
        action_x_set_shared_folder(&instance, &box.value, "/mnt/fixed", 7, &code, nullptr));
    // The action answers 820 for this folder, not the 801 that the fake's set_shared would give.
    EXPECT_STREQ(code, "820");
}

TEST_F(CdsVendor, IdleStatusAndUploadProfiles) {
    request box(kLocalPeer);
    pu_uchar_array status, path, out;
    pu_uchar_array_init(&status);
    pu_uchar_array_init(&path);
    pu_uchar_array_init(&out);
    int32_t progress = 0;
    const char *code = nullptr;
    ASSERT_TRUE(
        action_x_sync_status(&instance, &box.value, &status, &path, &progress, &code, nullptr));
    // With no synchronisation running, the path is empty and the progress is -1, which keeps idle
    // apart from a run at 0.
    EXPECT_STREQ(pu_uchar_array_str(&status), "STOPPED");
    EXPECT_STREQ(pu_uchar_array_str(&path), "");
    EXPECT_EQ(progress, -1);
    request net(kNetworkPeer);
    EXPECT_FALSE(
        action_x_sync_status(&instance, &net.value, &status, &path, &progress, &code, nullptr));
    EXPECT_STREQ(code, "401");

    // The action can be looked up only while uploads are enabled, hence the check on both sides of
    // the switch.
    EXPECT_EQ(pmsd_cds_entity("X_GetDLNAUploadProfiles"), nullptr);
    content_directory_service_set_upload_enabled(true);
    EXPECT_NE(pmsd_cds_entity("X_GetDLNAUploadProfiles"), nullptr);
    // Emptied first, so the expected strings depend only on the two profiles added here.
    pu_str_array_truncate(&g_cds.upload_profiles);
    pu_str_array_cato(&g_cds.upload_profiles, "JPEG_LRG");
    pu_str_array_cato(&g_cds.upload_profiles, "MP3");
    ASSERT_TRUE(action_x_get_dlna_upload_profiles(&instance, &net.value, "", &out, &code, nullptr));
    pu_uchar_array_cat0(&out);
    EXPECT_STREQ(pu_uchar_array_str(&out), "JPEG_LRG,MP3");
    // The argument acts as a filter on the configured list: MP3 is in both, AAC_ISO is not
    // configured, and JPEG_LRG was not asked for. The earlier content of out is replaced, not
    // extended.
    ASSERT_TRUE(action_x_get_dlna_upload_profiles(&instance, &net.value, "MP3,AAC_ISO", &out, &code,
                                                  nullptr));
    pu_uchar_array_cat0(&out);
    EXPECT_STREQ(pu_uchar_array_str(&out), "MP3");
    // The switch takes no instance, so it is put back for the tests that follow.
    content_directory_service_set_upload_enabled(false);
    for (pu_uchar_array *b : {&status, &path, &out}) pu_array_free(b);
}

}  // namespace
