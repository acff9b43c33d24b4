// ContentDirectory codecs: every action's requests and responses round-trip in every version,
// arguments are found by name and each one is required, numbers are strict unsigned 32-bit
// decimals, DIDL-Lite text comes back byte for byte, and the name and error-code texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "av/pav_cds_action.h"
#include "av/pav_cms_action.h"
#include "av/pav_urn.h"
#include "av/tests/pav_action_test_util.h"

namespace {

using pav_testing::byte_buffer;
using pav_testing::kind;
using pav_testing::param_list;

// The highest version drives the loops of the shared checks: with 3, versions 1 to 3 must give
// bodies, while 0, -1 and 4 must give none.
const pav_testing::service k_cds = {pav_urn_cds, 3};

// The argument names stand in the parameter order of the C functions, because the checks pair
// names, kinds and values by index. For Browse, "StartingIndex" is name 3 and so goes with
// parameter 3 counted from zero, the first uint32_t of the request. Two text names swapped by
// mistake keep the counts equal and pass the round trip, as the makers write their own names; the
// hand-written envelopes of the argument check are what exercises the names given here.
const std::vector<pav_testing::action_row> &rows() {
    // Built on the first call and then shared by the tests as a constant, so no test can change
    // what another one sees. The macro derives wrappers and kinds from the function signatures, so
    // a changed signature alters the row without an edit here.
    static const std::vector<pav_testing::action_row> table = {
        PAV_ACTION_ROW(cds, get_search_capabilities, "GetSearchCapabilities", {}, {"SearchCaps"}),
        PAV_ACTION_ROW(cds, get_sort_capabilities, "GetSortCapabilities", {}, {"SortCaps"}),
        PAV_ACTION_ROW(cds, get_sort_extension_capabilities, "GetSortExtensionCapabilities", {},
                       {"SortExtensionCaps"}),
        PAV_ACTION_ROW(cds, get_feature_list, "GetFeatureList", {}, {"FeatureList"}),
        PAV_ACTION_ROW(cds, get_system_update_id, "GetSystemUpdateID", {}, {"Id"}),
        PAV_ACTION_ROW(cds, get_service_reset_token, "GetServiceResetToken", {}, {"ResetToken"}),
        PAV_ACTION_ROW(
            cds, browse, "Browse",
            {"ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"},
            {"Result", "NumberReturned", "TotalMatches", "UpdateID"}),
        PAV_ACTION_ROW(cds, search, "Search",
                       {"ContainerID", "SearchCriteria", "Filter", "StartingIndex",
                        "RequestedCount", "SortCriteria"},
                       {"Result", "NumberReturned", "TotalMatches", "UpdateID"}),
        PAV_ACTION_ROW(cds, create_object, "CreateObject", {"ContainerID", "Elements"},
                       {"ObjectID", "Result"}),
        PAV_ACTION_ROW(cds, destroy_object, "DestroyObject", {"ObjectID"}, {}),
        PAV_ACTION_ROW(cds, update_object, "UpdateObject",
                       {"ObjectID", "CurrentTagValue", "NewTagValue"}, {}),
        PAV_ACTION_ROW(cds, move_object, "MoveObject", {"ObjectID", "NewParentID"},
                       {"NewObjectID"}),
        PAV_ACTION_ROW(cds, import_resource, "ImportResource", {"SourceURI", "DestinationURI"},
                       {"TransferID"}),
        PAV_ACTION_ROW(cds, export_resource, "ExportResource", {"SourceURI", "DestinationURI"},
                       {"TransferID"}),
        PAV_ACTION_ROW(cds, stop_transfer_resource, "StopTransferResource", {"TransferID"}, {}),
        PAV_ACTION_ROW(cds, delete_resource, "DeleteResource", {"ResourceURI"}, {}),
        PAV_ACTION_ROW(cds, get_transfer_progress, "GetTransferProgress", {"TransferID"},
                       {"TransferStatus", "TransferLength", "TransferTotal"}),
        PAV_ACTION_ROW(cds, create_reference, "CreateReference", {"ContainerID", "ObjectID"},
                       {"NewID"}),
        PAV_ACTION_ROW(cds, free_form_query, "FreeFormQuery",
                       {"ContainerID", "CDSView", "QueryRequest"}, {"QueryResult", "UpdateID"}),
        PAV_ACTION_ROW(cds, get_free_form_query_capabilities, "GetFreeFormQueryCapabilities", {},
                       {"FFQCapabilities"}),
        PAV_ACTION_ROW(cds, x_get_dlna_upload_profiles, "X_GetDLNAUploadProfiles",
                       {"UploadProfiles"}, {"SupportedUploadProfiles"}),
    };
    return table;
}

TEST(PavCdsAction, NumericArgumentsAreTheTablesOnes) {
    // The comparison is of whole vectors, so order counts: rows as in the table, and within a row
    // the request before the response. Browse therefore lists its two request numbers before its
    // three response numbers. When a numeric argument is added to a signature, its entry belongs
    // at the matching place here.
    const std::vector<std::string> numeric = {"GetSystemUpdateID Id",
                                              "Browse StartingIndex",
                                              "Browse RequestedCount",
                                              "Browse NumberReturned",
                                              "Browse TotalMatches",
                                              "Browse UpdateID",
                                              "Search StartingIndex",
                                              "Search RequestedCount",
                                              "Search NumberReturned",
                                              "Search TotalMatches",
                                              "Search UpdateID",
                                              "ImportResource TransferID",
                                              "ExportResource TransferID",
                                              "StopTransferResource TransferID",
                                              "GetTransferProgress TransferID",
                                              "FreeFormQuery CDSView",
                                              "FreeFormQuery UpdateID"};
    // The kinds come from the C parameter types, so an argument changed from uint32_t to text
    // would vanish from the found list. An int32_t anywhere in the table fails inside the helper,
    // since this service has unsigned numbers only.
    EXPECT_EQ(pav_testing::numeric_arguments(rows(), kind::u32, kind::i32), numeric);
}

TEST(PavCdsAction, EveryActionRoundTripsInEveryVersion) {
    // The 21 rows, 3 versions and 2 directions make 126 bodies. The sample numbers depend on the
    // index: for a Browse request, StartingIndex at index 3 is sent as 3 and RequestedCount at
    // index 4 as 4294967295. Each buffer starts with old text, so a maker that appended instead of
    // starting over would fail.
    pav_testing::check_round_trips(rows(), k_cds);
}

TEST(PavCdsAction, UnknownVersionsGiveNoBody) {
    // The arguments are good samples here, so the version is the sole reason for the null result
    // that both the request and the response maker must give.
    pav_testing::check_unknown_versions(rows(), k_cds);
}

TEST(PavCdsAction, ArgumentsAreFoundByNameAndAllRequired) {
    // Bodies are in version 1 only, with values that need no escaping: a Browse request gets "10"
    // for index 3 and "11" for index 4. An empty argument list, such as the DestroyObject
    // response, skips the rename and drop loops but must still be accepted as an empty element and
    // refused when the envelope is cut after 120 characters, inside its first start tag.
    pav_testing::check_argument_sets(rows(), k_cds);
}

TEST(PavCdsAction, NumbersAreStrictUnsigned32BitDecimals) {
    // One argument at a time gets the spelling while the others keep plain values, so a refusal
    // points at that argument. The good list holds both ends of the range, 2147483648 to catch
    // signed parsing, and 00042, which must read as decimal 42 and not as octal. In the bad list
    // 4294967296 is one past the maximum, and 18446744073709551617 is 2^64 + 1, which would wrap
    // to 1 in an unchecked 64-bit sum. "-0" is refused for its sign although its value would fit.
    pav_testing::check_numbers(
        rows(), k_cds, kind::u32,
        {{"0", "0"}, {"4294967295", "4294967295"}, {"00042", "42"}, {"2147483648", "2147483648"}},
        {"", "+1", "-1", "-0", "+", "-", "1 2", "4294967296", "18446744073709551617", "0x10", "1e3",
         "1.0", "12a", "\xef\xbc\x91" /* fullwidth one */});
}

TEST(PavCdsAction, BrowseRequestEdgeCases) {
    const std::string type = pav_urn_cds(1);
    param_list arguments;
    // Null at the start, so that a text the parser leaves unset cannot pass for an empty one:
    // EXPECT_STREQ treats null and "" as different.
    const char *object_id = nullptr, *flag = nullptr, *filter = nullptr, *sort = nullptr;
    // Starting at 1 makes the zeros expected from the first body proof that the parser wrote both
    // numbers.
    uint32_t start = 1, count = 1;
    // The captures are by reference, so the outputs hold the result of the latest call and must be
    // checked before the next one.
    auto parse = [&](const std::string &body) {
        return pav_cds_parse_browse(body.data(), body.size(), arguments.get(), &object_id, &flag,
                                    &filter, &start, &count, &sort);
    };
    // Empty texts are arguments like any other; a single zero is a number.
    EXPECT_TRUE(parse(pav_testing::envelope(type, "Browse", false,
                                            {{"ObjectID", "0"},
                                             {"BrowseFlag", "BrowseDirectChildren"},
                                             {"Filter", ""},
                                             {"StartingIndex", "0"},
                                             {"RequestedCount", "0"},
                                             {"SortCriteria", ""}})));
    EXPECT_STREQ(object_id, "0");
    EXPECT_STREQ(flag, "BrowseDirectChildren");
    // An empty element is reported as an empty text, which lets callers tell a present but empty
    // argument from an absent one, for which the parse fails.
    EXPECT_STREQ(filter, "");
    EXPECT_STREQ(sort, "");
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(count, 0u);
    // A self-closed element is an empty text too, and the codec leaves words to the service.
    EXPECT_TRUE(parse(pav_testing::envelope(type, "Browse", false,
                                            {{"ObjectID", "x"},
                                             {"BrowseFlag", "NoSuchFlag"},
                                             {"Filter", "*"},
                                             {"StartingIndex", "5"},
                                             {"RequestedCount", "10"},
                                             {"SortCriteria", "+dc:title"}})));
    // Written out because envelope() makes a start and an end tag for each argument. This body
    // also has no XML declaration and no encodingStyle attribute, so the parser must accept a
    // request without them.
    std::string self_closed =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
        "<u:Browse xmlns:u=\"" +
        type +
        "\"><ObjectID/><BrowseFlag/><Filter/><StartingIndex>1</StartingIndex>"
        "<RequestedCount>2</RequestedCount><SortCriteria/></u:Browse></s:Body></s:Envelope>";
    EXPECT_TRUE(parse(self_closed));
    // The previous body left "x", 5 and 10 in these variables, so the new values cannot be
    // left-overs.
    EXPECT_STREQ(object_id, "");
    EXPECT_EQ(start, 1u);
    EXPECT_EQ(count, 2u);
    // An argument the action does not have, or one given twice, refuses the request.
    const std::vector<std::pair<std::string, std::string>> all = {
        {"ObjectID", "0"},      {"BrowseFlag", "BrowseMetadata"}, {"Filter", "*"},
        {"StartingIndex", "0"}, {"RequestedCount", "0"},          {"SortCriteria", ""}};
    // Both copies start from a complete, valid set, so that one added pair is the only difference.
    auto extra = all, twice = all;
    extra.push_back({"Extra", "1"});
    // The second ObjectID has another value than the first; the request is refused rather than one
    // of the two being picked.
    twice.push_back({"ObjectID", "1"});
    EXPECT_FALSE(parse(pav_testing::envelope(type, "Browse", false, extra)));
    EXPECT_FALSE(parse(pav_testing::envelope(type, "Browse", false, twice)));
    // The unchanged set is accepted, which ties the two refusals above to the added pairs. It also
    // shows that the argument list can be used again after failed parses.
    EXPECT_TRUE(parse(pav_testing::envelope(type, "Browse", false, all)));
}

TEST(PavCdsAction, CreateObjectResultRoundTripsByteForByte) {
    // CR LF line ends (as the DIDL-Lite writer makes them), entities, quotes, a tab and
    // non-ASCII text inside the document.
    const std::string didl =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">\r\n"
        "<item id=\"12\" parentID=\"3\" restricted=\"0\">\r\n"
        "<dc:title>Tom &amp; Jerry's \"best\" \xe6\x97\xa5\xe6\x9c\xac\tcut</dc:title>\r\n"
        "<upnp:class>object.item.videoItem</upnp:class>\r\n"
        "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://h/a?b=1&amp;c=2</res>\r\n"
        "</item>\r\n"
        "</DIDL-Lite>";
    byte_buffer buffer;
    // The response is made in version 2 and the request further down in version 1.
    const char *body = pav_cds_make_create_object_response(buffer.get(), 2, "12", didl.c_str());
    ASSERT_NE(body, nullptr);
    // A copy is taken because the buffer is used again for the request below.
    const std::string text = buffer.str();
    // The document travels as escaped text, not as markup of the envelope.
    EXPECT_EQ(text.find("<DIDL-Lite"), std::string::npos);
    // Quotes are escaped too, although XML does not require that in element text; the check fixes
    // the exact spelling the maker writes.
    EXPECT_NE(text.find("<Result>&lt;DIDL-Lite xmlns=&quot;urn:"), std::string::npos) << text;
    // The document's own entity is escaped once more: "&amp;" becomes "&amp;amp;". Reading the
    // envelope removes one layer and gives back "&amp;", still valid inside the DIDL-Lite. With a
    // single layer the title would reach the DIDL-Lite parser with a bare ampersand.
    EXPECT_NE(text.find("Tom &amp;amp; Jerry&apos;s"), std::string::npos) << text;
    // XML parsers turn a literal CR LF into a single LF, so a raw CR in the envelope would not
    // survive the trip. The CR of each line end therefore has to be written in escaped form for
    // the byte comparison below to hold.
    EXPECT_EQ(text.find("&lt;/item&gt;\r\n"), std::string::npos) << "bare CR in the body";

    param_list arguments;
    const char *object_id = nullptr, *result = nullptr;
    // A fatal assertion, since the std::string built from result below needs a pointer that is not
    // null.
    ASSERT_TRUE(pav_cds_parse_create_object_response(text.data(), text.size(), arguments.get(),
                                                     &object_id, &result));
    EXPECT_STREQ(object_id, "12");
    // Compared as std::string, so the CR LF pairs, the tab and the UTF-8 bytes must all match the
    // source document.
    EXPECT_EQ(std::string(result), didl);

    // The same document as the Elements of the request.
    ASSERT_NE(pav_cds_make_create_object(buffer.get(), 1, "3", didl.c_str()), nullptr);
    const char *container = nullptr, *elements = nullptr;
    // The maker has replaced the response that the buffer held, so this copy is the request alone.
    const std::string request = buffer.str();
    ASSERT_TRUE(pav_cds_parse_create_object(request.data(), request.size(), arguments.get(),
                                            &container, &elements));
    EXPECT_STREQ(container, "3");
    EXPECT_EQ(std::string(elements), didl);
}

TEST(PavCdsAction, ResponsesNeedTheirResponseElement) {
    // A fault, or the request itself, is no response: its arguments do not count.
    const std::string type = pav_urn_cds(1);
    param_list arguments;
    const char *id = nullptr;
    // The element is "MoveObject" without the "Response" ending, yet it carries NewObjectID, the
    // argument the response parser looks for. The refusal thus rests on the element name and not
    // on a missing argument.
    std::string request = pav_testing::envelope(type, "MoveObject", false, {{"NewObjectID", "5"}});
    EXPECT_FALSE(
        pav_cds_parse_move_object_response(request.data(), request.size(), arguments.get(), &id));
    // The parser gives the same false for a fault as for a broken body, so a caller that needs the
    // error code has to read the fault by other means.
    const std::string fault =
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>701</errorCode>"
        "<errorDescription>No such object</errorDescription></UPnPError></detail></s:Fault>"
        "</s:Body></s:Envelope>";
    // Serves as the output of both the fault check and the Browse check below.
    uint32_t update_id = 0;
    EXPECT_FALSE(pav_cds_parse_get_system_update_id_response(fault.data(), fault.size(),
                                                             arguments.get(), &update_id));
    // A Browse response without UpdateID fails although the other three are there.
    std::string partial = pav_testing::envelope(
        type, "Browse", true, {{"Result", ""}, {"NumberReturned", "0"}, {"TotalMatches", "0"}});
    // An empty Result and zero counts are valid values in themselves, so the absent UpdateID is
    // what makes this parse fail.
    const char *result = nullptr;
    uint32_t returned = 0, total = 0;
    EXPECT_FALSE(pav_cds_parse_browse_response(partial.data(), partial.size(), arguments.get(),
                                               &result, &returned, &total, &update_id));
}

TEST(PavCdsAction, MakersRefuseAFailedBuffer) {
    byte_buffer buffer;
    // The buffer is put in the failed state before anything is written. Version and arguments are
    // good in both calls below, so null can come from the buffer alone; a caller can therefore
    // test the maker's result without looking at the buffer first.
    pu_array_fail(buffer.get());
    EXPECT_EQ(pav_cds_make_browse(buffer.get(), 1, "0", "BrowseMetadata", "*", 0, 1, ""), nullptr);
    // Covers a response with a single number besides the request with mixed arguments above.
    EXPECT_EQ(pav_cds_make_get_system_update_id_response(buffer.get(), 1, 7), nullptr);
}

TEST(PavCdsAction, StateVariableNames) {
    // The expected names are literals and are compared with case: the two upload profile variables
    // are spelled "X_A_ARG_Type_", while the others of their kind have "A_ARG_TYPE_".
    const struct {
        const char *(*getter)(void);
        const char *name;
    } cases[] = {
        {pav_cds_state_variable_name_search_capabilities, "SearchCapabilities"},
        {pav_cds_state_variable_name_sort_capabilities, "SortCapabilities"},
        {pav_cds_state_variable_name_sort_extension_capabilities, "SortExtensionCapabilities"},
        {pav_cds_state_variable_name_system_update_id, "SystemUpdateID"},
        {pav_cds_state_variable_name_container_update_ids, "ContainerUpdateIDs"},
        {pav_cds_state_variable_name_service_reset_token, "ServiceResetToken"},
        {pav_cds_state_variable_name_last_change, "LastChange"},
        {pav_cds_state_variable_name_transfer_ids, "TransferIDs"},
        {pav_cds_state_variable_name_feature_list, "FeatureList"},
        {pav_cds_state_variable_name_a_arg_type_object_id, "A_ARG_TYPE_ObjectID"},
        {pav_cds_state_variable_name_a_arg_type_result, "A_ARG_TYPE_Result"},
        {pav_cds_state_variable_name_a_arg_type_search_criteria, "A_ARG_TYPE_SearchCriteria"},
        {pav_cds_state_variable_name_a_arg_type_browse_flag, "A_ARG_TYPE_BrowseFlag"},
        {pav_cds_state_variable_name_a_arg_type_filter, "A_ARG_TYPE_Filter"},
        {pav_cds_state_variable_name_a_arg_type_sort_criteria, "A_ARG_TYPE_SortCriteria"},
        {pav_cds_state_variable_name_a_arg_type_index, "A_ARG_TYPE_Index"},
        {pav_cds_state_variable_name_a_arg_type_count, "A_ARG_TYPE_Count"},
        {pav_cds_state_variable_name_a_arg_type_update_id, "A_ARG_TYPE_UpdateID"},
        {pav_cds_state_variable_name_a_arg_type_transfer_id, "A_ARG_TYPE_TransferID"},
        {pav_cds_state_variable_name_a_arg_type_transfer_status, "A_ARG_TYPE_TransferStatus"},
        {pav_cds_state_variable_name_a_arg_type_transfer_length, "A_ARG_TYPE_TransferLength"},
        {pav_cds_state_variable_name_a_arg_type_transfer_total, "A_ARG_TYPE_TransferTotal"},
        {pav_cds_state_variable_name_a_arg_type_tag_value_list, "A_ARG_TYPE_TagValueList"},
        {pav_cds_state_variable_name_a_arg_type_uri, "A_ARG_TYPE_URI"},
        {pav_cds_state_variable_name_a_arg_type_cds_view, "A_ARG_TYPE_CDSView"},
        {pav_cds_state_variable_name_a_arg_type_query_request, "A_ARG_TYPE_QueryRequest"},
        {pav_cds_state_variable_name_a_arg_type_query_result, "A_ARG_TYPE_QueryResult"},
        {pav_cds_state_variable_name_a_arg_type_ffq_capabilities, "A_ARG_TYPE_FFQCapabilities"},
        {pav_cds_state_variable_name_x_a_arg_type_upload_profiles, "X_A_ARG_Type_UploadProfiles"},
        {pav_cds_state_variable_name_x_a_arg_type_supported_upload_profiles,
         "X_A_ARG_Type_SupportedUploadProfiles"},
    };
    // A failure prints both texts, and the expected name identifies the row.
    for (const auto &c : cases) EXPECT_STREQ(c.getter(), c.name);
}

TEST(PavCdsAction, ErrorCodesAreSharedWithConnectionManager) {
    // The same number means different things in the two services: 701 is "no such object" here and
    // "incompatible protocol info" in ConnectionManager. A code can thus be interpreted only
    // together with the service that sent it.
    const struct {
        const char *(*getter)(void);
        const char *code;
        const char *(*cms)(void);  // the ConnectionManager code of the same number, if any
    } cases[] = {
        {pav_cds_error_code_no_such_object, "701", pav_cms_error_code_incompatible_protocol_info},
        {pav_cds_error_code_invalid_current_tag_value, "702",
         pav_cms_error_code_incompatible_directions},
        {pav_cds_error_code_invalid_new_tag_value, "703",
         pav_cms_error_code_insufficient_network_resources},
        {pav_cds_error_code_required_tag, "704", pav_cms_error_code_local_restrictions},
        {pav_cds_error_code_read_only_tag, "705", pav_cms_error_code_access_denied},
        {pav_cds_error_code_parameter_mismatch, "706",
         pav_cms_error_code_invalid_connection_reference},
        {pav_cds_error_code_unsupported_or_invalid_search_criteria, "708",
         pav_cms_error_code_connection_table_overflow},
        {pav_cds_error_code_unsupported_or_invalid_sort_criteria, "709",
         pav_cms_error_code_internal_processing_resources_exceeded},
        {pav_cds_error_code_no_such_container, "710",
         pav_cms_error_code_internal_memory_resources_exceeded},
        {pav_cds_error_code_restricted_object, "711",
         pav_cms_error_code_internal_storage_system_capabilities_exceeded},
        {pav_cds_error_code_bad_metadata, "712", nullptr},
        {pav_cds_error_code_restricted_parent_object, "713", nullptr},
        {pav_cds_error_code_no_such_source_resource, "714", nullptr},
        {pav_cds_error_code_source_resource_access_denied, "715", nullptr},
        {pav_cds_error_code_transfer_busy, "716", nullptr},
        {pav_cds_error_code_no_such_file_transfer, "717", nullptr},
        {pav_cds_error_code_no_such_destination_resource, "718", nullptr},
        {pav_cds_error_code_destination_resource_access_denied, "719", nullptr},
        {pav_cds_error_code_cannot_process_the_request, "720", nullptr},
        {pav_cds_error_code_restricted_source_parent_object, "721", nullptr},
        {pav_cds_error_code_incompatible_parent_class, "722", nullptr},
        {pav_cds_error_code_illegal_destination, "723", nullptr},
        {pav_cds_error_code_unsupported_or_invalid_cds_view, "724", nullptr},
        {pav_cds_error_code_invalid_query_request, "725", nullptr},
        {pav_cds_error_code_unsupported_query_request_instructions, "726", nullptr},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(c.getter(), c.code);
        // These are pointers, so EXPECT_EQ compares addresses: repeated calls must return the same
        // string, not merely an equal one.
        EXPECT_EQ(c.getter(), c.getter());
        if (c.cms != nullptr) {
            // The address must be shared across the services as well. Two separate literals with
            // the text "701" would satisfy a text comparison but need not have one address, so
            // both getters have to return a common string.
            EXPECT_EQ(c.cms(), c.getter()) << c.code;
        }
    }
    // The table steps from 706 to 708, so this ConnectionManager code has no partner row and is
    // checked by its text alone.
    EXPECT_STREQ(pav_cms_error_code_not_in_network(), "707");
}

}  // namespace
