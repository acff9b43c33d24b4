// The DTCP transporter's request-free parts: the packet payload size of a stream, the DLNA
// flags of a recording's resources by its copy-control state, and the transfer-event
// handlers (order, replacement, removal, and changes from inside a handler refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/drm/pdrm.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcp_transporter.h"

using pemra::dmsp::util::transfer_event;

namespace {

// The payload is the rate rounded down to whole packets of 192 bytes and held between 130944 (682
// packets) and 4194240 (21845 packets). For example, 1000000 holds 5208 whole packets, 999936
// bytes, while 1000128 is exactly 5209 and stays. A rate of 0 takes the lower bound, and the
// largest 32-bit rate must not wrap.
TEST(DtcpPayloadSize, WholePacketsBetweenTheBounds) {
    struct {
        uint32_t rate, payload;
    } cases[] = {
        {0, 130944},        {100000, 130944},   {131071, 130944},       {131072, 130944},
        {1000000, 999936},  {1000128, 1000128}, {4194303, 4194240},     {4194304, 4194240},
        {4194305, 4194240}, {5000000, 4194240}, {0xffffffffu, 4194240},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(dtcp_transporter_pcp_payload_size(c.rate), c.payload) << c.rate;
    }
}

// A usable container in the stand-in's layout.
std::string write_container(const pu_testing::scratch_dir &dir, const std::string &name,
                            uint32_t cci, uint8_t movable) {
    pdrm_cipher_file_header header = {};
    header.status = PDRM_CIPHER_FILE_STATUS_USABLE;
    header.cci = cci;
    header.movable = movable;
    // The length in the header has to match the 188 filler bytes appended below.
    header.content_length = 188;
    uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
    pdrm_cipher_file_header_make(&header, bytes);
    std::string path = dir.file(name);
    // The header contains zero bytes, so the string is built with an explicit length; without it
    // the copy would end at the first zero.
    pu_testing::write_file(
        path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + std::string(188, 'G'));
    return path;
}

// The movable mark counts only in the no-more-copies state: a copy-one-generation container with
// the mark set still gets the copyable flags. A null path is no error and gives the plain flags.
TEST(DtcpAdditionalInfo, FlagsFollowTheCopyControlState) {
    pu_testing::scratch_dir dir;
    const std::string copyable = "01712000000000000000000000000000";
    const std::string movable = "01711000000000000000000000000000";
    const std::string plain = "01710000000000000000000000000000";
    struct {
        uint32_t cci;
        uint8_t flag;
        std::string flags;
    } cases[] = {
        {PDRM_CCI_COPY_FREE, 0, copyable},           {PDRM_CCI_COPY_ONE_GENERATION, 0, copyable},
        {PDRM_CCI_COPY_ONE_GENERATION, 1, copyable}, {PDRM_CCI_NO_MORE_COPIES, 1, movable},
        {PDRM_CCI_NO_MORE_COPIES, 0, plain},         {PDRM_CCI_COPY_NEVER, 0, plain},
    };
    int n = 0;
    for (const auto &c : cases) {
        std::string path = write_container(dir, "r" + std::to_string(n++), c.cci, c.flag);
        std::string op, flags;
        ASSERT_TRUE(get_additional_info(path.c_str(), &op, &flags));
        EXPECT_EQ(op, "10");
        EXPECT_EQ(flags, c.flags) << "cci " << c.cci << " flag " << int(c.flag);
    }
    std::string op, flags;
    ASSERT_TRUE(get_additional_info(nullptr, &op, &flags));
    EXPECT_EQ(flags, plain);

    // A container that cannot be read: the flags of a movable recording, with a warning.
    pu_testing::log_capture log;
    // This container is copy-free and would normally give the copyable flags, so the movable ones
    // prove that the failure path was taken. The call still returns true.
    std::string path = write_container(dir, "failing", PDRM_CCI_COPY_FREE, 0);
    pdrm_standin_fail("cipher_file_get_cci_status", 1, 1);
    ASSERT_TRUE(get_additional_info(path.c_str(), &op, &flags));
    EXPECT_EQ(flags, movable);
    EXPECT_TRUE(
        log.contains("get_additional_info: !!! cipher_file_get_cci_status: path[" + path + "]"))
        << log.all();
    // The injected failure is cleared first, so the next result comes from the missing file
    // itself. Left in place, it could also reach later tests in this process.
    pdrm_standin_reset();
    ASSERT_TRUE(get_additional_info(dir.file("missing").c_str(), &op, &flags));
    EXPECT_EQ(flags, movable);
}

// Handlers are plain functions, so they record their calls in a global that each step clears
// before it publishes.
std::vector<std::string> g_seen;

// The user pointer is read as a C string and must not be null. The meddler offers a null one for
// second, which is harmless only because that registration is refused.
void first(const transfer_event &e, void *user) {
    g_seen.push_back(std::string("first:") + static_cast<const char *>(user) + ":" +
                     std::to_string(e.type) + "/" + std::to_string(e.status));
}

void second(const transfer_event &e, void *user) {
    g_seen.push_back(std::string("second:") + static_cast<const char *>(user) + ":" +
                     (e.object_id ? e.object_id : ""));
}

void meddler(const transfer_event &, void *) {
    g_seen.push_back(dtcp_transporter_add_event_handler(second, nullptr) ? "added" : "refused");
    g_seen.push_back(dtcp_transporter_remove_event_handler(meddler) ? "removed" : "refused");
}

TEST(DtcpEventHandlers, AllRunInAddressOrderAndChangesFromInsideAreRefused) {
    g_seen.clear();
    ASSERT_TRUE(dtcp_transporter_add_event_handler(first, const_cast<char *>("x")));
    ASSERT_TRUE(dtcp_transporter_add_event_handler(second, const_cast<char *>("y")));
    ASSERT_TRUE(dtcp_transporter_add_event_handler(first, const_cast<char *>("z")));  // replaces
    transfer_event e = {1, 3, "0/1/5", nullptr, 100, 0};
    dtcp_transporter_publish_event(e);
    std::vector<std::string> expected = {"first:z:1/3", "second:y:0/1/5"};
    // Handlers run in the order of their function addresses, which the linker chooses, so the
    // expected order is worked out at run time.
    if (reinterpret_cast<uintptr_t>(&second) < reinterpret_cast<uintptr_t>(&first)) {
        std::swap(expected[0], expected[1]);
    }
    EXPECT_EQ(g_seen, expected);

    g_seen.clear();
    // Removal goes by the function alone: first was last registered with "z", yet it is removed
    // with other user data. The exact list checked after the next publish confirms that it is
    // gone.
    ASSERT_TRUE(dtcp_transporter_remove_event_handler(first, const_cast<char *>("other")));
    ASSERT_TRUE(dtcp_transporter_remove_event_handler(second));
    pu_testing::log_capture log;
    ASSERT_TRUE(dtcp_transporter_add_event_handler(meddler, nullptr));
    dtcp_transporter_publish_event(e);
    EXPECT_EQ(g_seen, (std::vector<std::string>{"refused", "refused"}));
    EXPECT_TRUE(log.contains("refused inside a transfer-event handler"));
    // The walk was not broken and the handler stays until removed from outside.
    g_seen.clear();
    dtcp_transporter_publish_event(e);
    EXPECT_EQ(g_seen.size(), 2u);
    // This also leaves the process-wide handler list empty for other tests, and the publish after
    // it shows that an event without handlers does nothing.
    ASSERT_TRUE(dtcp_transporter_remove_event_handler(meddler));
    g_seen.clear();
    dtcp_transporter_publish_event(e);
    EXPECT_TRUE(g_seen.empty());
}

}  // namespace
