// ConnectionManager codecs: every action's requests and responses round-trip in both versions,
// arguments are found by name and each one is required, numbers are strict signed 32-bit
// decimals (a sign alone is none), and the name and error-code texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_cms_action.h"
#include "av/pav_urn.h"
#include "av/tests/pav_action_test_util.h"

namespace {

using pav_testing::kind;
using pav_testing::param_list;

// The URN getter is stored uncalled, because the type string depends on a version number passed to
// it, as in pav_urn_cms(1) further down.
const pav_testing::service k_cms = {pav_urn_cms, 2};

// The table is built on the first call and returned by reference, so all tests read the same rows.
// Within a row the first list holds the request arguments and the second the response arguments.
// Either may be empty: ConnectionComplete answers with nothing, and GetProtocolInfo asks with
// nothing.
const std::vector<pav_testing::action_row> &rows() {
    static const std::vector<pav_testing::action_row> table = {
        PAV_ACTION_ROW(cms, get_protocol_info, "GetProtocolInfo", {}, {"Source", "Sink"}),
        PAV_ACTION_ROW(
            cms, prepare_for_connection, "PrepareForConnection",
            {"RemoteProtocolInfo", "PeerConnectionManager", "PeerConnectionID", "Direction"},
            {"ConnectionID", "AVTransportID", "RcsID"}),
        PAV_ACTION_ROW(cms, connection_complete, "ConnectionComplete", {"ConnectionID"}, {}),
        PAV_ACTION_ROW(cms, get_current_connection_ids, "GetCurrentConnectionIDs", {},
                       {"ConnectionIDs"}),
        PAV_ACTION_ROW(cms, get_current_connection_info, "GetCurrentConnectionInfo",
                       {"ConnectionID"},
                       {"RcsID", "AVTransportID", "ProtocolInfo", "PeerConnectionManager",
                        "PeerConnectionID", "Direction", "Status"}),
    };
    return table;
}

TEST(PavCmsAction, NumericArgumentsAreTheTablesOnes) {
    // The vectors are compared element by element, so the order counts: actions as in rows(), and
    // within an action request arguments before response ones. PrepareForConnection therefore
    // gives PeerConnectionID first, then ConnectionID, AVTransportID and RcsID. ConnectionIDs is
    // absent because it is not a single number. Reordering rows() means reordering this list too.
    const std::vector<std::string> numeric = {
        "PrepareForConnection PeerConnectionID",    "PrepareForConnection ConnectionID",
        "PrepareForConnection AVTransportID",       "PrepareForConnection RcsID",
        "ConnectionComplete ConnectionID",          "GetCurrentConnectionInfo ConnectionID",
        "GetCurrentConnectionInfo RcsID",           "GetCurrentConnectionInfo AVTransportID",
        "GetCurrentConnectionInfo PeerConnectionID"};
    EXPECT_EQ(pav_testing::numeric_arguments(rows(), kind::i32, kind::u32), numeric);
}

TEST(PavCmsAction, EveryActionRoundTripsInEveryVersion) {
    pav_testing::check_round_trips(rows(), k_cms);
}

TEST(PavCmsAction, UnknownVersionsGiveNoBody) {
    pav_testing::check_unknown_versions(rows(), k_cms);
}

TEST(PavCmsAction, ArgumentsAreFoundByNameAndAllRequired) {
    pav_testing::check_argument_sets(rows(), k_cms);
}

TEST(PavCmsAction, NumbersAreStrictSigned32BitDecimals) {
    // Each accepted pair is the text sent and the number expected from it in plain form, so a plus
    // sign, leading zeros and the sign of zero are accepted but do not survive: "007" gives 7. The
    // refused texts include the first value past each limit, and 4294967295, which would become -1
    // if it were cut down to 32 bits instead of being checked.
    pav_testing::check_numbers(rows(), k_cms, kind::i32,
                               {{"0", "0"},
                                {"-1", "-1"},
                                {"+17", "17"},
                                {"-0", "0"},
                                {"007", "7"},
                                {"2147483647", "2147483647"},
                                {"-2147483648", "-2147483648"}},
                               {"", "+", "-", "--1", "+-1", "1-", "1a", "1 2", "2147483648",
                                "-2147483649", "4294967295", "0x10", "1.0"});
}

TEST(PavCmsAction, ConnectionCompleteAndConnectionInfo) {
    const std::string type = pav_urn_cms(1);
    param_list arguments;
    int32_t id = 0;
    // The boolean selects the direction of the message: false builds a request, true a response.
    std::string body =
        pav_testing::envelope(type, "ConnectionComplete", false, {{"ConnectionID", "-1"}});
    ASSERT_TRUE(pav_cms_parse_connection_complete(body.data(), body.size(), arguments.get(), &id));
    // A negative identifier has to arrive as -1, which is why the output is a signed integer.
    EXPECT_EQ(id, -1);
    // "3x" begins with a valid digit, so this fails only if the parser insists that the whole text
    // is a number. The argument list that was filled by the successful parse above is passed in
    // again.
    body = pav_testing::envelope(type, "ConnectionComplete", false, {{"ConnectionID", "3x"}});
    EXPECT_FALSE(pav_cms_parse_connection_complete(body.data(), body.size(), arguments.get(), &id));

    // A connection-info response lacking Status fails.
    body = pav_testing::envelope(type, "GetCurrentConnectionInfo", true,
                                 {{"RcsID", "-1"},
                                  {"AVTransportID", "-1"},
                                  {"ProtocolInfo", "http-get:*:video/mpeg:*"},
                                  {"PeerConnectionManager", ""},
                                  {"PeerConnectionID", "-1"},
                                  {"Direction", "Output"}});
    // One output for each of the seven response arguments, three numbers and four texts. They are
    // not examined after the failure, so this test promises nothing about their contents then.
    int32_t rcs = 0, avt = 0, peer = 0;
    const char *info = nullptr, *manager = nullptr, *direction = nullptr, *status = nullptr;
    EXPECT_FALSE(pav_cms_parse_get_current_connection_info_response(
        body.data(), body.size(), arguments.get(), &rcs, &avt, &info, &manager, &peer, &direction,
        &status));
}

TEST(PavCmsAction, StateVariableNames) {
    // The names are reached through functions, so the table holds function pointers and the loop
    // calls each one. The comparison is by text.
    const struct {
        const char *(*getter)(void);
        const char *name;
    } cases[] = {
        {pav_cms_state_variable_name_source_protocol_info, "SourceProtocolInfo"},
        {pav_cms_state_variable_name_sink_protocol_info, "SinkProtocolInfo"},
        {pav_cms_state_variable_name_current_connection_ids, "CurrentConnectionIDs"},
        {pav_cms_state_variable_name_a_arg_type_connection_status, "A_ARG_TYPE_ConnectionStatus"},
        {pav_cms_state_variable_name_a_arg_type_connection_manager, "A_ARG_TYPE_ConnectionManager"},
        {pav_cms_state_variable_name_a_arg_type_direction, "A_ARG_TYPE_Direction"},
        {pav_cms_state_variable_name_a_arg_type_protocol_info, "A_ARG_TYPE_ProtocolInfo"},
        {pav_cms_state_variable_name_a_arg_type_connection_id, "A_ARG_TYPE_ConnectionID"},
        {pav_cms_state_variable_name_a_arg_type_av_transport_id, "A_ARG_TYPE_AVTransportID"},
        {pav_cms_state_variable_name_a_arg_type_rcs_id, "A_ARG_TYPE_RcsID"},
    };
    for (const auto &c : cases) EXPECT_STREQ(c.getter(), c.name);
}

TEST(PavCmsAction, ErrorCodes) {
    // The codes are decimal text rather than integers, hence the string comparison. They run from
    // 701 to 711 without a gap.
    const struct {
        const char *(*getter)(void);
        const char *code;
    } cases[] = {
        {pav_cms_error_code_incompatible_protocol_info, "701"},
        {pav_cms_error_code_incompatible_directions, "702"},
        {pav_cms_error_code_insufficient_network_resources, "703"},
        {pav_cms_error_code_local_restrictions, "704"},
        {pav_cms_error_code_access_denied, "705"},
        {pav_cms_error_code_invalid_connection_reference, "706"},
        {pav_cms_error_code_not_in_network, "707"},
        {pav_cms_error_code_connection_table_overflow, "708"},
        {pav_cms_error_code_internal_processing_resources_exceeded, "709"},
        {pav_cms_error_code_internal_memory_resources_exceeded, "710"},
        {pav_cms_error_code_internal_storage_system_capabilities_exceeded, "711"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.getter(), c.code);
        // This compares addresses, not text: two calls must return the same pointer. A getter that
        // built its string anew for each call would pass the line above and fail here.
        EXPECT_EQ(c.getter(), c.getter());
    }
}

}  // namespace
