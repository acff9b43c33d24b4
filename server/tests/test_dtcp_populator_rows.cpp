// The server's populator set-up with the DTCP rows: both DTCP populators join the manager,
// the transporter populator gets the configured AKE port (seen in a populated resource) and
// the DTCP transporter describes received recordings with that manager until it is freed.
#include <gtest/gtest.h>

#include <string>

#include "metadata/tests/populate_test_support.h"
#include "platform/drm/pdrm_cipher_file.h"
#include "server/app/dms_populators.h"
#include "testing/pu_test_support.h"
#include "transport/dtcp/dtcp_base_populator.h"
#include "transport/dtcp/dtcp_transporter.h"
#include "transport/dtcp/dtcp_transporter_populator.h"

namespace {

struct found {
    int base = 0;
    pmetadata_populator *transporter = nullptr;
};

int32_t count(pmetadata_populator *p, void *user) {
    auto *f = static_cast<found *>(user);
    if (strcmp(p->id, dtcp_base_populator_get_id()) == 0) ++f->base;
    if (strcmp(p->id, dtcp_transporter_populator_get_id()) == 0) f->transporter = p;
    return 1;
}

TEST(DtcpPopulatorRows, SetupAddsBothAndHandsOnThePortAndTheManager) {
    dms_populators populators;
    ASSERT_TRUE(dms_populators_init(&populators));
    dms_populators_config config = {};
    config.base_path = "/dms/media/";
    config.ake_port = 8999;
    ASSERT_TRUE(dms_populators_setup(&populators, &config));
    EXPECT_EQ(dtcp_transporter_get_populator_manager(), &populators.manager);
    found f;
    pmetadata_populator_manager_for_each(&populators.manager, count, &f);
    EXPECT_EQ(f.base, 1);
    ASSERT_NE(f.transporter, nullptr);
    EXPECT_EQ(reinterpret_cast<dtcp_transporter_populator *>(f.transporter)->ake_port, 8999);
    dms_populators_free(&populators);
    EXPECT_EQ(dtcp_transporter_get_populator_manager(), nullptr);
}

}  // namespace
