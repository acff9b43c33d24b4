// The recorder-facing action codecs (scheduled recordings, tags, recorder links, container
// ids): one table row per action drives a request and a response round trip with awkward
// values, the refusals of each reader, and an exchange with GUPnP services that read our
// requests and answer the row's response values, which our readers must read back.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "av/pav_urn.h"
#include "server/recorder/phdrl_cds_action.h"
#include "server/recorder/ptshrsc_cds_action.h"
#include "server/recorder/pxsrs_action.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/pu_array.h"
#include "util/pu_str_array.h"

namespace {

using texts = std::vector<std::string>;

// Holds the storage for one direction of an exchange: a maker fills body, a reader fills params.
// The destructor frees both arrays, so an instance has to stay where it is declared; a member-wise
// copy would free the same storage twice.
struct buffers {
    buffers() {
        pu_uchar_array_init(&body);
        pu_str_array_init(&params);
    }
    ~buffers() {
        pu_array_free(&body);
        pu_str_array_free(&params);
    }
    // The length comes from used, so body needs no terminating zero. The returned string is a copy
    // and stays valid after the array is rewritten or freed.
    std::string text() const {
        return std::string(static_cast<const char *>(body.data), body.used);
    }
    pu_uchar_array body;
    pu_param params;
};

using maker = std::function<bool(pu_uchar_array *)>;
// Parses and gives the values as texts; false when refused.
using parser = std::function<bool(const std::string &, pu_param *, texts *)>;

// The makers take no values: the lambdas contain them as literals, and request_values and
// response_values repeat them in the order the parser lambda emits them. Changing a literal in a
// maker therefore means changing the matching list too. That order must also match the argument
// names in kArguments, because the GUPnP exchange pairs names and values by index.
struct action_row {
    const char *name;
    const char *action;
    const char *service_type;
    maker make_request;
    parser parse_request;
    texts request_values;
    maker make_response;
    parser parse_response;
    // An empty list also states that the action has no out arguments: the round trip test then
    // expects the reader to accept a response element with nothing in it, and to refuse one
    // otherwise.
    texts response_values;
    // Request bodies (argument elements only) that the request reader refuses.
    std::vector<std::string> refused_requests;
};

// Combines what tends to get lost in XML: the ampersand, angle brackets and both quotes need
// escaping, CR LF is subject to line-end normalisation, and the last three bytes form a single
// UTF-8 character that must not be split or re-encoded.
const char *const kOdd = "a&b <c> \"d\" 'e'\r\nf \xe6\x97\xa5";

// Pastes arguments in unescaped, so callers pass finished markup. Building the envelope without
// the makers lets the tests present bodies with missing, surplus or malformed arguments.
std::string envelope(const char *service_type, const std::string &action,
                     const std::string &arguments) {
    return "<?xml version=\"1.0\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + service_type + "\">" + arguments + "</u:" + action +
           "></s:Body></s:Envelope>";
}

// Turns integer results into decimal text so that every value of a row can be compared as a
// string; 4294967295 stays positive because the unsigned overload of to_string is chosen.
std::string u32(uint32_t v) {
    return std::to_string(v);
}

const char *cds1() {
    return pav_urn_cds(1);
}

// Builds a new table on each call. Rows keep service_type as a bare pointer, so the urn functions
// must return strings that outlive the table. The action text is also the key into kArguments and
// the stem of the file names in the GUPnP exchange, so it has to be unique and have an entry
// there.
std::vector<action_row> rows() {
    const char *x = pxsrs_urn_xsrs();
    return {
        {"create_schedule",
         "X_CreateRecordSchedule",
         x,
         [](pu_uchar_array *b) { return pxsrs_make_x_create_record_schedule(b, kOdd); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *e = nullptr;
             // Return before building any text on refusal: e may still be null, and constructing a
             // std::string from a null pointer is undefined. The other parser lambdas with text
             // outputs follow the same pattern, and they copy the results into out while p is
             // still alive.
             if (!pxsrs_parse_x_create_record_schedule(s.data(), s.size(), p, &e)) return false;
             *out = {e};
             return true;
         },
         {kOdd},
         [](pu_uchar_array *b) {
             // 4294967295 is the largest 32-bit unsigned value; a maker that formatted it as
             // signed would write -1 and the comparison with the row's text would fail.
             return pxsrs_make_x_create_record_schedule_response(b, "sch-1", kOdd, 4294967295u);
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *id = nullptr, *r = nullptr;
             uint32_t u = 0;
             // The outputs are listed as id, result, update id, which is the order of
             // RecordScheduleID, Result and UpdateID in kArguments.
             if (!pxsrs_parse_x_create_record_schedule_response(s.data(), s.size(), p, &id, &r, &u))
                 return false;
             *out = {id, r, u32(u)};
             return true;
         },
         {"sch-1", kOdd, "4294967295"},
         {"", "<Other>1</Other>"}},
        {"conflict_list",
         "X_GetConflictList",
         x,
         [](pu_uchar_array *b) { return pxsrs_make_x_get_conflict_list(b, "<xsrs/>"); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *e = nullptr;
             if (!pxsrs_parse_x_get_conflict_list(s.data(), s.size(), p, &e)) return false;
             *out = {e};
             return true;
         },
         {"<xsrs/>"},
         [](pu_uchar_array *b) { return pxsrs_make_x_get_conflict_list_response(b, kOdd); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *r = nullptr;
             if (!pxsrs_parse_x_get_conflict_list_response(s.data(), s.size(), p, &r)) return false;
             *out = {r};
             return true;
         },
         {kOdd},
         {""}},
        {"delete_schedule",
         "X_DeleteRecordSchedule",
         x,
         [](pu_uchar_array *b) { return pxsrs_make_x_delete_record_schedule(b, "sch-9"); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *id = nullptr;
             if (!pxsrs_parse_x_delete_record_schedule(s.data(), s.size(), p, &id)) return false;
             *out = {id};
             return true;
         },
         {"sch-9"},
         [](pu_uchar_array *b) { return pxsrs_make_x_delete_record_schedule_response(b); },
         [](const std::string &s, pu_param *p, texts *out) {
             // The caller reuses one vector for request and response, so it still holds "sch-9"
             // from the request here. Without the clear, the comparison with the empty
             // response_values would fail although the reader succeeded.
             out->clear();
             return pxsrs_parse_x_delete_record_schedule_response(s.data(), s.size(), p) != 0;
         },
         {},
         {"", "<Elements>1</Elements>"}},
        {"schedule_list",
         "X_GetRecordScheduleList",
         x,
         [](pu_uchar_array *b) {
             // Start index 0 and count 4294967295 exercise both ends of the unsigned range in one
             // request, and the criteria text has quotes that must survive.
             return pxsrs_make_x_get_record_schedule_list(b, "@id = \"1\"", "*", 0, 4294967295u,
                                                          "+startDateTime");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *sc = nullptr, *f = nullptr, *so = nullptr;
             uint32_t si = 0, rc = 0;
             // The two indexes are converted to numbers by the reader, so the refused bodies aim
             // at that step: "abc" has no digits, and 4294967296 is one above the 32-bit maximum
             // and would turn into 0 if it were merely truncated. The third body has valid numbers
             // but lacks SortCriteria.
             if (!pxsrs_parse_x_get_record_schedule_list(s.data(), s.size(), p, &sc, &f, &si, &rc,
                                                         &so))
                 return false;
             *out = {sc, f, u32(si), u32(rc), so};
             return true;
         },
         {"@id = \"1\"", "*", "0", "4294967295", "+startDateTime"},
         [](pu_uchar_array *b) {
             // The three counts differ on purpose of comparison: with 1, 2 and 3, a maker or
             // reader that swapped NumberReturned, TotalMatches or UpdateID would give a different
             // list.
             return pxsrs_make_x_get_record_schedule_list_response(b, kOdd, 1, 2, 3);
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *r = nullptr;
             uint32_t n = 0, t = 0, u = 0;
             if (!pxsrs_parse_x_get_record_schedule_list_response(s.data(), s.size(), p, &r, &n, &t,
                                                                  &u))
                 return false;
             *out = {r, u32(n), u32(t), u32(u)};
             return true;
         },
         {kOdd, "1", "2", "3"},
         {"<SearchCriteria/><Filter>*</Filter><StartingIndex>abc</StartingIndex>"
          "<RequestedCount>0</RequestedCount><SortCriteria/>",
          "<SearchCriteria/><Filter>*</Filter><StartingIndex>4294967296</StartingIndex>"
          "<RequestedCount>0</RequestedCount><SortCriteria/>",
          "<SearchCriteria/><Filter>*</Filter><StartingIndex>0</StartingIndex>"
          "<RequestedCount>0</RequestedCount>"}},
        {"update_schedule",
         "X_UpdateRecordSchedule",
         x,
         [](pu_uchar_array *b) { return pxsrs_make_x_update_record_schedule(b, kOdd); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *e = nullptr;
             if (!pxsrs_parse_x_update_record_schedule(s.data(), s.size(), p, &e)) return false;
             *out = {e};
             return true;
         },
         {kOdd},
         [](pu_uchar_array *b) { return pxsrs_make_x_update_record_schedule_response(b, "r"); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *r = nullptr;
             if (!pxsrs_parse_x_update_record_schedule_response(s.data(), s.size(), p, &r))
                 return false;
             *out = {r};
             return true;
         },
         {"r"},
         {""}},
        {"get_tags",
         "X_TShrGetTags",
         cds1(),
         [](pu_uchar_array *b) {
             // The number after the buffer is the ContentDirectory version. It must agree with
             // cds1() in the row, because the round trip test looks for that exact service type in
             // the body.
             return ptshrsc_cds_make_x_t_shr_get_tags(b, 1, "0/1", "*", "*", "Chapter,Mark");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *o = nullptr, *t = nullptr, *f = nullptr, *ty = nullptr;
             // Of the two refused bodies, one has only three arguments, while the other has four
             // with Other standing where Type belongs. The reader thus has to check the name and
             // not just the number of arguments.
             if (!ptshrsc_cds_parse_x_t_shr_get_tags(s.data(), s.size(), p, &o, &t, &f, &ty))
                 return false;
             *out = {o, t, f, ty};
             return true;
         },
         {"0/1", "*", "*", "Chapter,Mark"},
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_get_tags_response(b, 1, kOdd); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *r = nullptr;
             if (!ptshrsc_cds_parse_x_t_shr_get_tags_response(s.data(), s.size(), p, &r))
                 return false;
             *out = {r};
             return true;
         },
         {kOdd},
         {"<ObjectID>1</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter>",
          "<ObjectID>1</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter><Other/>"}},
        {"create_tags",
         "X_TShrCreateTags",
         cds1(),
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_create_tags(b, 1, "7", kOdd); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *o = nullptr, *l = nullptr;
             // Both arguments are required: the refused body has an ObjectID but no TagList.
             if (!ptshrsc_cds_parse_x_t_shr_create_tags(s.data(), s.size(), p, &o, &l))
                 return false;
             *out = {o, l};
             return true;
         },
         {"7", kOdd},
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_create_tags_response(b, 1); },
         [](const std::string &s, pu_param *p, texts *out) {
             out->clear();
             return ptshrsc_cds_parse_x_t_shr_create_tags_response(s.data(), s.size(), p) != 0;
         },
         {},
         {"<ObjectID>1</ObjectID>"}},
        {"remove_tags",
         "X_TShrRemoveTags",
         cds1(),
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_remove_tags(b, 1, "7", "a,b"); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *o = nullptr, *t = nullptr;
             // The refused body is the reverse of the one for creating tags: here the tag argument
             // is present and ObjectID is missing.
             if (!ptshrsc_cds_parse_x_t_shr_remove_tags(s.data(), s.size(), p, &o, &t))
                 return false;
             *out = {o, t};
             return true;
         },
         {"7", "a,b"},
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_remove_tags_response(b, 1); },
         [](const std::string &s, pu_param *p, texts *out) {
             out->clear();
             return ptshrsc_cds_parse_x_t_shr_remove_tags_response(s.data(), s.size(), p) != 0;
         },
         {},
         {"<TagIDs>a</TagIDs>"}},
        {"set_tags",
         "X_TShrSetTags",
         cds1(),
         [](pu_uchar_array *b) {
             // The new tag value is itself markup. It has to travel escaped and come back as the
             // text <tag id="a"/>, not as a child element of the argument.
             return ptshrsc_cds_make_x_t_shr_set_tags(b, 1, "7", "a", "<tag id=\"a\"/>");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *o = nullptr, *t = nullptr, *n = nullptr;
             if (!ptshrsc_cds_parse_x_t_shr_set_tags(s.data(), s.size(), p, &o, &t, &n))
                 return false;
             *out = {o, t, n};
             return true;
         },
         {"7", "a", "<tag id=\"a\"/>"},
         [](pu_uchar_array *b) { return ptshrsc_cds_make_x_t_shr_set_tags_response(b, 1); },
         [](const std::string &s, pu_param *p, texts *out) {
             out->clear();
             return ptshrsc_cds_parse_x_t_shr_set_tags_response(s.data(), s.size(), p) != 0;
         },
         {},
         {"<ObjectID>7</ObjectID><TagIDs>a</TagIDs>"}},
        {"record_destinations",
         "X_HDLnkGetRecordDestinations",
         cds1(),
         [](pu_uchar_array *b) { return phdrl_cds_make_x_hd_lnk_get_record_destinations(b, 1); },
         [](const std::string &s, pu_param *p, texts *out) {
             out->clear();
             // The action takes no arguments, so success is the only result and out must be
             // emptied. The row lists no refused bodies because this reader tolerates surplus
             // arguments, as ExtraArgumentsAndVersions checks.
             return phdrl_cds_parse_x_hd_lnk_get_record_destinations(s.data(), s.size(), p) != 0;
         },
         {},
         [](pu_uchar_array *b) {
             return phdrl_cds_make_x_hd_lnk_get_record_destinations_response(b, 1, kOdd);
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *l = nullptr;
             if (!phdrl_cds_parse_x_hd_lnk_get_record_destinations_response(s.data(), s.size(), p,
                                                                            &l))
                 return false;
             *out = {l};
             return true;
         },
         {kOdd},
         {}},
        {"record_destination_info",
         "X_HDLnkGetRecordDestinationInfo",
         cds1(),
         [](pu_uchar_array *b) {
             return phdrl_cds_make_x_hd_lnk_get_record_destination_info(b, 1, "dest-1");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *d = nullptr;
             // An absent argument and an argument under another name, the empty Elements, must
             // both be refused.
             if (!phdrl_cds_parse_x_hd_lnk_get_record_destination_info(s.data(), s.size(), p, &d))
                 return false;
             *out = {d};
             return true;
         },
         {"dest-1"},
         [](pu_uchar_array *b) {
             return phdrl_cds_make_x_hd_lnk_get_record_destination_info_response(b, 1, kOdd);
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *i = nullptr;
             if (!phdrl_cds_parse_x_hd_lnk_get_record_destination_info_response(s.data(), s.size(),
                                                                                p, &i))
                 return false;
             *out = {i};
             return true;
         },
         {kOdd},
         {"", "<Elements/>"}},
        {"record_container_id",
         "X_HDLnkGetRecordContainerID",
         cds1(),
         [](pu_uchar_array *b) {
             return phdrl_cds_make_x_hd_lnk_get_record_container_id(b, 1, "dest-1", kOdd);
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *d = nullptr, *e = nullptr;
             // The refused body carries a valid RecordDestinationID, so it is the missing Elements
             // alone that makes the reader fail.
             if (!phdrl_cds_parse_x_hd_lnk_get_record_container_id(s.data(), s.size(), p, &d, &e))
                 return false;
             *out = {d, e};
             return true;
         },
         {"dest-1", kOdd},
         [](pu_uchar_array *b) {
             return phdrl_cds_make_x_hd_lnk_get_record_container_id_response(b, 1, "C1");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *c = nullptr;
             if (!phdrl_cds_parse_x_hd_lnk_get_record_container_id_response(s.data(), s.size(), p,
                                                                            &c))
                 return false;
             *out = {c};
             return true;
         },
         {"C1"},
         {"<RecordDestinationID>dest-1</RecordDestinationID>"}},
        {"container_ids",
         "X_p9E_GetContainerIDs",
         cds1(),
         [](pu_uchar_array *b) { return dmspu_cds_make_x_p9e_get_container_ids(b, 1, "DTCP"); },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *f = nullptr;
             // The second refused body contains a correct Format and fails only because of the
             // element after it; the other readers with arguments are not tested for such
             // strictness unless an expected name is missing too.
             if (!dmspu_cds_parse_x_p9e_get_container_ids(s.data(), s.size(), p, &f)) return false;
             *out = {f};
             return true;
         },
         {"DTCP"},
         [](pu_uchar_array *b) {
             return dmspu_cds_make_x_p9e_get_container_ids_response(b, 1, "1,2,3");
         },
         [](const std::string &s, pu_param *p, texts *out) {
             const char *c = nullptr;
             if (!dmspu_cds_parse_x_p9e_get_container_ids_response(s.data(), s.size(), p, &c))
                 return false;
             *out = {c};
             return true;
         },
         {"1,2,3"},
         {"", "<Format>DTCP</Format><Other>x</Other>"}},
    };
}

// For each row, the maker's output goes straight into the matching reader and the result is
// compared with the row's texts, first for the request and then for the response. Afterwards the
// readers get hand-built bodies they have to refuse. A failed ASSERT ends the whole test, so rows
// after it are not run.
TEST(DmspuActionCodecs, RoundTripsAndRefusals) {
    for (const action_row &row : rows()) {
        SCOPED_TRACE(row.name);
        buffers request;
        ASSERT_TRUE(row.make_request(&request.body));
        const std::string body = request.text();
        // Compares the opening tag as plain text, so the u prefix and the position of the
        // namespace declaration are fixed here, not just their XML meaning.
        EXPECT_NE(
            body.find(std::string("<u:") + row.action + " xmlns:u=\"" + row.service_type + "\">"),
            std::string::npos)
            << body;
        texts got;
        // Has to be fatal: after a refusal got would be empty or left over, and the comparison
        // that follows would only add a misleading failure.
        ASSERT_TRUE(row.parse_request(body, &request.params, &got)) << body;
        // XML reading turns CR LF into LF unless the CR was written as a reference.
        EXPECT_EQ(got, row.request_values);

        buffers response;
        ASSERT_TRUE(row.make_response(&response.body));
        const std::string answer = response.text();
        // The searched text stops after the element name, so this checks the Response suffix but
        // not the service type.
        EXPECT_NE(answer.find(std::string("<u:") + row.action + "Response"), std::string::npos);
        ASSERT_TRUE(row.parse_response(answer, &response.params, &got)) << answer;
        EXPECT_EQ(got, row.response_values);

        // The reader of responses refuses a fault and a response without its elements (when
        // it has any).
        buffers other;
        const std::string empty =
            envelope(row.service_type, std::string(row.action) + "Response", "");
        // For X_DeleteRecordSchedule, whose response has no arguments, the expected result is
        // true; for X_GetConflictList, which must return a Result, it is false.
        EXPECT_EQ(row.parse_response(empty, &other.params, &got), row.response_values.empty());
        // There is no envelope at all here, so even the readers that accept an empty response have
        // to refuse it.
        EXPECT_FALSE(row.parse_response("<not-soap/>", &other.params, &got));
        // The same params array is handed to reader after reader without being reset, so a reader
        // must cope with whatever earlier calls left in it.
        for (const std::string &arguments : row.refused_requests) {
            SCOPED_TRACE(arguments);
            EXPECT_FALSE(row.parse_request(envelope(row.service_type, row.action, arguments),
                                           &other.params, &got));
        }
    }
}

// Covers two rules the table cannot express, since its rows only list refusals and use version 1:
// which surplus arguments are tolerated, and which service versions the makers accept.
TEST(DmspuActionCodecs, ExtraArgumentsAndVersions) {
    buffers b;
    const char *f = nullptr;
    // Extra arguments are ignored except by X_p9E_GetContainerIDs, which wants exactly one.
    const std::string destinations =
        envelope(pav_urn_cds(1), "X_HDLnkGetRecordDestinations", "<A>1</A><B>2</B>");
    EXPECT_TRUE(phdrl_cds_parse_x_hd_lnk_get_record_destinations(destinations.data(),
                                                                 destinations.size(), &b.params));
    const std::string schedule = envelope(pxsrs_urn_xsrs(), "X_DeleteRecordSchedule",
                                          "<RecordScheduleID>1</RecordScheduleID><X>y</X>");
    EXPECT_TRUE(
        pxsrs_parse_x_delete_record_schedule(schedule.data(), schedule.size(), &b.params, &f));
    // The surplus X element comes after the id and must not displace it: the result is still "1".
    EXPECT_STREQ(f, "1");
    // ContentDirectory makers take the version's service type; an unknown version fails.
    ASSERT_TRUE(dmspu_cds_make_x_p9e_get_container_ids(&b.body, 2, "F"));
    EXPECT_NE(b.text().find(pav_urn_cds(2)), std::string::npos);
    // Versions 1 and 2 are accepted in these tests, while 9 lies above the known range and 0, on
    // the next line, below it. The two calls also show that request makers and response makers
    // both report the failure.
    EXPECT_FALSE(dmspu_cds_make_x_p9e_get_container_ids(&b.body, 9, "F"));
    EXPECT_FALSE(ptshrsc_cds_make_x_t_shr_create_tags_response(&b.body, 0));
}

// Compares with literals because these strings go over the network or into service descriptions,
// where the other side matches them by text. The error codes are strings as well, not integers.
TEST(DmspuActionCodecs, Names) {
    EXPECT_STREQ(pxsrs_urn_xsrs(), "urn:schemas-xsrs-org:service:X_ScheduledRecordingExt:1");
    EXPECT_STREQ(pxsrs_error_code_invalid_elements(), "801");
    EXPECT_STREQ(pxsrs_error_code_schedule_conflict(), "830");
    EXPECT_STREQ(pxsrs_error_code_878(), "878");
    EXPECT_STREQ(ptshrsc_cds_error_code_852(), "852");
    EXPECT_STREQ(ptshrsc_cds_state_variable_name_x_a_arg_type_tshr_tags(), "X_A_ARG_TYPE_TShrTags");
    EXPECT_STREQ(phdrl_cds_state_variable_name_x_a_arg_type_record_destination_info(),
                 "X_A_ARG_TYPE_RecordDestinationInfo");
    EXPECT_STREQ(dmspu_cds_state_variable_name_x_p9e_arg_container_ids(), "X_p9E_ARG_ContainerIDs");
}

// The argument names of each action, in and out, in their order.
const std::map<std::string, std::pair<texts, texts>> kArguments = {
    {"X_CreateRecordSchedule", {{"Elements"}, {"RecordScheduleID", "Result", "UpdateID"}}},
    {"X_GetConflictList", {{"Elements"}, {"Result"}}},
    {"X_DeleteRecordSchedule", {{"RecordScheduleID"}, {}}},
    {"X_GetRecordScheduleList",
     {{"SearchCriteria", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"},
      {"Result", "NumberReturned", "TotalMatches", "UpdateID"}}},
    {"X_UpdateRecordSchedule", {{"Elements"}, {"Result"}}},
    {"X_TShrGetTags", {{"ObjectID", "TagIDs", "Filter", "Type"}, {"Result"}}},
    {"X_TShrCreateTags", {{"ObjectID", "TagList"}, {}}},
    {"X_TShrRemoveTags", {{"ObjectID", "TagIDs"}, {}}},
    {"X_TShrSetTags", {{"ObjectID", "TagIDs", "newTags"}, {}}},
    {"X_HDLnkGetRecordDestinations", {{}, {"RecordDestinationList"}}},
    {"X_HDLnkGetRecordDestinationInfo", {{"RecordDestinationID"}, {"RecordDestinationInfo"}}},
    {"X_HDLnkGetRecordContainerID", {{"RecordDestinationID", "Elements"}, {"ContainerID"}}},
    {"X_p9E_GetContainerIDs", {{"Format"}, {"ContainerIDs"}}},
};

std::string json_string(const std::string &text) {
    std::string out = "\"";
    // The unsigned type matters: where plain char is signed, the byte 0xe6 would be negative, fall
    // under the test for values below 0x20 and be escaped as if it were a control character.
    for (unsigned char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20) {
            // An escape takes six characters plus the terminating zero, so seven of the eight
            // bytes are used.
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", ch);
            out += escape;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}

// Gives the text an XML reader yields when CR LF was written literally: "'e'\r\nf" becomes
// "'e'\nf". It removes each CR regardless of what follows, which equals XML normalisation only if
// every CR precedes a line feed, as in kOdd; a lone CR would be read as a line feed instead.
std::string without_cr(std::string text) {
    for (size_t p; (p = text.find('\r')) != std::string::npos;) text.erase(p, 1);
    return text;
}

const std::string &python() {
    return pu_testing::gi_python("GUPnP 1.6");
}

// Works in three steps: write one request file per action plus a JSON plan, run the GUPnP peer
// script on them inside a network namespace, then check the files it left for each action. The
// .json file shows what GUPnP read from our request, .status the HTTP status and .response the
// answer for our reader.
TEST(DmspuActionCodecs, ExchangeWithGupnp) {
    PU_REQUIRE_NETNS();
    ASSERT_FALSE(python().empty()) << "GUPnP for Python is missing: install python3-gi and "
                                      "gir1.2-gupnp-1.6 (scripts/install-deps)";
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    // Kept in a variable because both loops must see the same rows and the comma logic below
    // compares element addresses.
    const std::vector<action_row> table = rows();
    std::string plan = "{\"actions\": [";
    for (const action_row &row : table) {
        // at() throws for an action without an entry, so a new row also needs one in kArguments.
        // The two size checks after it make the index loops valid, here and in the second pass.
        const auto &[in, out] = kArguments.at(row.action);
        ASSERT_EQ(in.size(), row.request_values.size()) << row.action;
        ASSERT_EQ(out.size(), row.response_values.size()) << row.action;
        buffers request;
        ASSERT_TRUE(row.make_request(&request.body));
        const std::string path = dir.file(std::string(row.action) + ".request");
        ASSERT_TRUE(pu_testing::write_file(path, request.text()));
        // A comma goes before every object but the first, recognised by its address, which works
        // only because the loop takes rows by reference. The service type is wrapped in a
        // std::string so that its text is compared, not the pointer.
        plan += std::string(&row == &table.front() ? "" : ", ") + "{\"service\": " +
                json_string(std::string(row.service_type) == pxsrs_urn_xsrs() ? "xsrs" : "cds") +
                ", \"name\": " + json_string(row.action) + ", \"request\": " + json_string(path) +
                ", \"in\": [";
        for (size_t i = 0; i < in.size(); ++i) plan += (i ? ", " : "") + json_string(in[i]);
        plan += "], \"out\": [";
        // Out arguments are written as name and value pairs in an array, such as
        // ["RecordScheduleID", "sch-1"], because an array keeps the argument order while a JSON
        // object does not promise one.
        for (size_t i = 0; i < out.size(); ++i)
            plan += std::string(i ? ", " : "") + "[" + json_string(out[i]) + ", " +
                    json_string(row.response_values[i]) + "]";
        plan += "]}";
    }
    plan += "]}";
    ASSERT_TRUE(pu_testing::write_file(dir.file("plan.json"), plan));

    // Starts at a failing value, so a run that never stores a status cannot be taken for success.
    int status = -1;
    // The timeout ends a peer that hangs after 60 seconds, with a non-zero status. Error output is
    // merged into the log, so the assertion below can print a Python traceback.
    const std::string log =
        ns.run("timeout 60 " + python() + " " + PU_TEST_FIXTURE_DIR + "/gupnp_action_peer.py " +
                   dir.path() + " " + dir.file("plan.json") + " 2>&1",
               &status);
    ASSERT_EQ(status, 0) << log;

    for (const action_row &row : table) {
        SCOPED_TRACE(row.action);
        const auto &[in, out] = kArguments.at(row.action);
        // GUPnP read every argument of our request as we wrote it, carriage returns included.
        rapidjson::Document args;
        const std::string json = pu_testing::read_file(dir.file(std::string(row.action) + ".json"));
        ASSERT_FALSE(args.Parse(json.c_str()).HasParseError()) << json;
        // For an action without in arguments, such as X_HDLnkGetRecordDestinations, the loop does
        // nothing and the file only has to be valid JSON.
        for (size_t i = 0; i < in.size(); ++i) {
            // Presence and type are checked first because rapidjson's operator[] and GetString
            // assert on a missing member or another type. Numeric arguments must arrive as strings
            // too, so RequestedCount is compared as "4294967295".
            ASSERT_TRUE(args.HasMember(in[i].c_str()) && args[in[i].c_str()].IsString()) << json;
            EXPECT_EQ(std::string(args[in[i].c_str()].GetString()), row.request_values[i]);
        }
        // Our reader reads GUPnP's answer; GUPnP writes carriage returns as they are, which
        // XML reading drops before line feeds.
        EXPECT_EQ(pu_testing::read_file(dir.file(std::string(row.action) + ".status")), "200");
        const std::string response =
            pu_testing::read_file(dir.file(std::string(row.action) + ".response"));
        buffers parsed;
        texts got;
        ASSERT_TRUE(row.parse_response(response, &parsed.params, &got)) << response;
        texts expected;
        // Only the response side is adjusted. The request values above are compared with their
        // carriage returns, since our makers write those in a form that survives reading.
        for (const std::string &value : row.response_values) expected.push_back(without_cr(value));
        EXPECT_EQ(got, expected);
    }
}

}  // namespace
