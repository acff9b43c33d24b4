// The upload information getter against a scripted server that joins the control point from
// another namespace: profiles by X_GetDLNAUploadProfiles or from the Sink of GetProtocolInfo,
// record destinations, both stored in didb and the profiles merged into the record; the
// download-source probe run at the join, and the box's own description answered at once while
// a probe of the server hangs.
#include <gtest/gtest.h>

#include <string>

#include "transfer/remote/didb.h"
#include "transfer/remote/upload_info_getter.h"
#include "transfer/tests/remote_server_test_support.h"
#include "util/pu_str_array.h"

namespace {

using remote_test::wait_until;

constexpr const char *kUdn = "uuid:3a1e0000-0000-4000-8000-0000000000a1";

class UploadInfoGetter : public remote_test::JoinedServer {
protected:
    // didb with the server's device information, and the getter on the stack of a.
    void start_getter() {
        // A new database starts from its backup template, made from the store's schema.
        int status = -1;
        pu_testing::run_command("sqlite3 " + pu_testing::shell_quote(dir_.file("didb.db.bak")) +
                                    " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        ASSERT_TRUE(didb_open(&db_, dir_.file("didb.db").c_str(), nullptr));
        dms_info_record r;
        const uint8_t mac[6] = {2, 0, 0, 0, 0, 1};
        ASSERT_TRUE(dms_info_record_init(&r, kUdn, "recorder", mac, "REC-1.00", false, false));
        ASSERT_TRUE(didb_put_device_info(db_, &r));
        dms_info_record_free(&r);
        bool ok = false;
        // The getter's workers are made inside a, so their sockets are too.
        net_->a.in_thread([&] { ok = upload_info_getter_init(&getter_, &stack_, &manager_, db_); });
        ASSERT_TRUE(ok);
        getter_ready_ = true;
        release_ = [this] {
            if (getter_ready_) upload_info_getter_free(&getter_);
            if (db_) didb_close(db_);
        };
        ASSERT_TRUE(start()) << failed_ << "\n" << log_.all();
    }
    std::string stored_profiles() {
        pu_uchar_array csv;
        pu_uchar_array_init(&csv);
        std::string out;
        if (didb_get_upload_profiles(db_, kUdn, &csv)) out = static_cast<const char *>(csv.data);
        pu_array_free(&csv);
        return out;
    }
    std::string record_profiles() {
        std::string out;
        with_record([&](const dvcdsc_device &d) {
            const uint32_t n = pu_array_count(&d.upload_profiles.list);
            for (uint32_t i = 0; i < n; ++i)
                out += (i ? "," : "") + std::string(pu_str_array_get_pos(&d.upload_profiles, i));
        });
        return out;
    }

    didb *db_ = nullptr;
    upload_info_getter getter_{};
    bool getter_ready_ = false;
};

TEST_F(UploadInfoGetter, ProfilesAndDestinationsWhileAProbeHangs) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_getter());
    ASSERT_NO_FATAL_FAILURE(
        start_peer(kUdn,
                   "\"friendly_name\": \"DMR-BW1\", \"hdlnkdoc\": \"REC-1.00\", \"scpd_actions\": "
                   "[\"Browse\", \"X_GetDLNAUploadProfiles\", \"X_p9E_GetContainerIDs\"], "
                   "\"upload_profiles\": \"MPEG_PS_NTSC,DTCP_MPEG_TS_JP_T\", \"p9e\": "
                   "\"hang-first\", \"hang_seconds\": 4"));
    ASSERT_TRUE(wait_until([&] { return actions("X_p9E_GetContainerIDs") >= 1; }, 20))
        << peer_->output();
    // The first probe is being held by the server: the box still answers its own description.
    int status = -1;
    const std::string got =
        net_->b.run("curl -s -o /dev/null -w '%{http_code}' --max-time 1 http://" +
                        net_->link.ip4_a + ":" + std::to_string(own_port_) + "/own/desc.xml",
                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "200");
    EXPECT_EQ(actions("X_p9E_GetContainerIDs"), 1) << "the probe was meant to hang still";

    ASSERT_TRUE(wait_until([&] { return !stored_profiles().empty(); }, 20)) << peer_->output();
    upload_info_getter_drain(&getter_);
    // The record's list: the server's profiles merged after its own (none from the parser).
    EXPECT_EQ(record_profiles(), "MPEG_PS_NTSC,DTCP_MPEG_TS_JP_T");
    EXPECT_EQ(stored_profiles(), "MPEG_PS_NTSC,DTCP_MPEG_TS_JP_T");
    pu_array pairs;
    record_destination_pair_array_init(&pairs);
    ASSERT_TRUE(didb_get_record_destinations(db_, kUdn, &pairs));
    ASSERT_EQ(pu_array_count(&pairs), 2u);
    const auto *first = static_cast<const record_destination_pair *>(pu_array_get_pos(&pairs, 0));
    EXPECT_STREQ(first->dest_id, "d1");
    EXPECT_STREQ(first->name, "HDD");
    record_destination_pair_array_free(&pairs);

    // What the file holds, read by the sqlite3 tool.
    const std::string rows = pu_testing::run_command(
        "sqlite3 " + pu_testing::shell_quote(dir_.file("didb.db")) +
        " \"SELECT key, CAST(value AS TEXT) FROM data WHERE key LIKE '%-__' ORDER BY key\"");
    EXPECT_EQ(rows, std::string(kUdn) + "-DE|d1,HDD,d2,BD\n" + kUdn +
                        "-UP|MPEG_PS_NTSC,DTCP_MPEG_TS_JP_T\n");

    EXPECT_EQ(actions("X_GetDLNAUploadProfiles"), 1);
    EXPECT_EQ(actions("GetProtocolInfo"), 0);
    EXPECT_EQ(actions("X_HDLnkGetRecordDestinations"), 1);
    for (const auto &l : requests("POST")) {
        if (std::string(l["action"].GetString()) == "X_GetDLNAUploadProfiles") {
            EXPECT_STREQ(l["user_agent"].GetString(), UPLOAD_INFO_GETTER_USER_AGENT);
        }
    }
    // Every probe failed: ten attempts, and the server is no download source.
    EXPECT_EQ(actions("X_p9E_GetContainerIDs"), static_cast<int>(DVCDSC_DN_PROBER_ATTEMPTS));
    bool source = true;
    EXPECT_TRUE(with_record([&](const dvcdsc_device &d) { source = d.dn_source; }));
    EXPECT_FALSE(source);
}

TEST_F(UploadInfoGetter, SinkProfilesAndADownloadSource) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_getter());
    ASSERT_NO_FATAL_FAILURE(
        start_peer(kUdn,
                   "\"friendly_name\": \"DMR-X1\", \"scpd_actions\": [\"Browse\", "
                   "\"X_p9E_GetContainerIDs\"], \"p9e\": \"ok\", \"sink\": "
                   "\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01,"
                   "http-get:*:video/mp4:*,http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD\""));
    ASSERT_TRUE(wait_until([&] { return !stored_profiles().empty(); }, 20)) << peer_->output();
    upload_info_getter_drain(&getter_);
    EXPECT_EQ(stored_profiles(), "MPEG_PS_NTSC");
    EXPECT_EQ(record_profiles(), "MPEG_PS_NTSC");
    EXPECT_EQ(actions("X_GetDLNAUploadProfiles"), 0);
    EXPECT_EQ(actions("GetProtocolInfo"), 1);
    EXPECT_EQ(actions("X_HDLnkGetRecordDestinations"), 0);  // not an HDLNK recorder
    EXPECT_EQ(actions("X_p9E_GetContainerIDs"), 1);
    bool source = false;
    EXPECT_TRUE(with_record([&](const dvcdsc_device &d) { source = d.dn_source; }));
    EXPECT_TRUE(source);
}

TEST_F(UploadInfoGetter, AFailedAnswerLeavesRecordAndDatabaseAlone) {
    PU_NETNS_OWN_PROCESS();
    ASSERT_NO_FATAL_FAILURE(start_getter());
    ASSERT_NO_FATAL_FAILURE(start_peer(
        kUdn, "\"friendly_name\": \"nas\", \"scpd_actions\": [\"X_GetDLNAUploadProfiles\"]"));
    ASSERT_TRUE(wait_until([&] { return actions("X_GetDLNAUploadProfiles") == 1; }, 20))
        << peer_->output();
    upload_info_getter_drain(&getter_);
    EXPECT_TRUE(log_.contains("X_GetDLNAUploadProfiles failed: HTTP_ERROR=500, ERROR_STATUS=501"))
        << log_.all();
    EXPECT_EQ(stored_profiles(), "");
    EXPECT_EQ(record_profiles(), "");
    EXPECT_EQ(actions("GetProtocolInfo"), 0);  // no fallback once the SCPD chose the action
}

}  // namespace
