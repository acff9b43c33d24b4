// The vendor ContentDirectory action codecs: every request and response made and parsed back,
// argument counts, typed arguments and the namespace of the version.
#include <gtest/gtest.h>

#include <string>

#include "server/cds/pmsd_cds_action.h"
#include "util/http/pu_soap.h"

namespace {

// Holds one buffer for a made message and one array for parsed arguments. The destructor frees
// both, so a failed ASSERT, which returns from the test early, still releases them. Use it as a
// local object: the default copy would share the same storage and free it twice.
struct buffers {
    buffers() {
        pu_uchar_array_init(&body);
        pu_str_array_init(&params);
    }
    ~buffers() {
        pu_array_free(&body);
        pu_str_array_free(&params);
    }
    // The length comes from the used count and not from a terminator, so the string holds exactly
    // what the codec wrote.
    std::string text() const {
        return std::string(static_cast<const char *>(body.data), body.used);
    }
    pu_uchar_array body;
    pu_param params;
};

// Builds a request by hand, apart from the codec's own make functions, so that a parser can be
// given argument lists a make function would not write. The namespace is fixed to version 1. The
// arguments go in as they are, so a caller passes finished XML elements or an empty string.
std::string request(const char *action, const std::string &arguments) {
    return std::string(
               "<?xml version=\"1.0\"?><s:Envelope "
               "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
               "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:") +
           action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + arguments +
           "</u:" + action + "></s:Body></s:Envelope>";
}

// A SOAP response element is named after its action with "Response" appended, so X_SyncStatus
// gives u:X_SyncStatusResponse. The temporary string behind c_str() lives until the call to
// request() has returned.
std::string response(const char *action, const std::string &arguments) {
    return request((std::string(action) + "Response").c_str(), arguments);
}

// The same two buffers serve all the steps below and are never cleared here, so each make function
// has to replace the old message. Two envelopes one after the other would not be well-formed XML
// and the next parse would fail.
TEST(PmsdCdsAction, RoundTripsOfEveryAction) {
    buffers b, p;
    // Path actions.
    struct path_codec {
        // The path actions share these five signatures, so a single loop can test them through
        // function pointers.
        const char *(*name)(void);
        pu_bool (*make)(pu_uchar_array *, uint32_t, const char *);
        pu_bool (*parse)(const char *, size_t, pu_param *, const char **);
        pu_bool (*make_response)(pu_uchar_array *, uint32_t);
        pu_bool (*parse_response)(const char *, size_t, pu_param *);
        const char *action;
    };
// Token pasting builds the five function names from one word. The action name is passed separately
// as text, so that the result of the name function is compared with a spelling that does not come
// from the codec.
#define PATH(a, text)                                                         \
    path_codec {                                                              \
        pmsd_cds_action_name_##a, pmsd_cds_make_##a, pmsd_cds_parse_##a,      \
            pmsd_cds_make_##a##_response, pmsd_cds_parse_##a##_response, text \
    }
    for (const path_codec &c :
         {PATH(x_share_folder, "X_ShareFolder"), PATH(x_share_folder2, "X_ShareFolder2"),
          PATH(x_unshare_folder, "X_UnshareFolder"), PATH(x_unshare_folder2, "X_UnshareFolder2"),
          PATH(x_sync_directory, "X_SyncDirectory"),
          PATH(x_set_default_upload_directory, "X_SetDefaultUploadDirectory"),
          PATH(x_set_language, "X_SetLanguage")}) {
        SCOPED_TRACE(c.action);
        EXPECT_STREQ(c.name(), c.action);
        // The path contains an ampersand and angle brackets, which XML text must escape. Reading
        // back the same characters shows that making escapes them and parsing undoes it.
        ASSERT_TRUE(c.make(&b.body, 2, "/mnt/a&<b>"));
        // Version 2 was passed in, so the namespace must end in :2. A fixed version 1 in the codec
        // would show up here.
        EXPECT_NE(b.text().find(std::string("<u:") + c.action +
                                " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:2\""),
                  std::string::npos)
            << b.text();
        const char *value = nullptr;
        ASSERT_TRUE(
            c.parse(static_cast<const char *>(b.body.data), b.body.used, &p.params, &value));
        EXPECT_STREQ(value, "/mnt/a&<b>");
        ASSERT_TRUE(c.make_response(&b.body, 1));
        EXPECT_TRUE(
            c.parse_response(static_cast<const char *>(b.body.data), b.body.used, &p.params));
        // An envelope without the path argument must be refused. The pointer and the size come
        // from two separate calls with equal results, so they describe the same text.
        EXPECT_FALSE(c.parse(request(c.action, "").c_str(), request(c.action, "").size(), &p.params,
                             &value));
    }
#undef PATH
    // Empty actions.
    for (auto c : {std::make_pair(pmsd_cds_make_x_sync_suspend, pmsd_cds_parse_x_sync_suspend),
                   std::make_pair(pmsd_cds_make_x_sync_resume, pmsd_cds_parse_x_sync_resume),
                   std::make_pair(pmsd_cds_make_x_reset_shared_file_type_list,
                                  pmsd_cds_parse_x_reset_shared_file_type_list)}) {
        // In each pair, first is the make function and second the parse function. A braced list of
        // pairs needs one common type, so an action with a different signature cannot join this
        // loop.
        ASSERT_TRUE(c.first(&b.body, 1));
        EXPECT_TRUE(c.second(static_cast<const char *>(b.body.data), b.body.used, &p.params));
    }
    // Typed and listed arguments.
    ASSERT_TRUE(pmsd_cds_make_x_share_folder3(&b.body, 1, "/p", true, 4294967295u));
    const char *path = nullptr;
    pu_bool persistence = false;
    uint32_t target = 0;
    ASSERT_TRUE(pmsd_cds_parse_x_share_folder3(static_cast<const char *>(b.body.data), b.body.used,
                                               &p.params, &path, &persistence, &target));
    EXPECT_STREQ(path, "/p");
    EXPECT_TRUE(persistence);
    // This is the largest uint32_t, so a detour through a signed 32-bit type would change it.
    EXPECT_EQ(target, 4294967295u);
    // Version 3 is the highest version this test makes with success; version 4 is refused at the
    // end.
    ASSERT_TRUE(pmsd_cds_make_x_set_shared_folder(&b.body, 3, "/q", 7));
    ASSERT_TRUE(pmsd_cds_parse_x_set_shared_folder(static_cast<const char *>(b.body.data),
                                                   b.body.used, &p.params, &path, &target));
    EXPECT_EQ(target, 7u);
    // Two edge values travel together here: an empty path, which must come back as an empty string
    // and not as null, and a negative progress.
    ASSERT_TRUE(pmsd_cds_make_x_sync_status_response(&b.body, 1, "STOPPED", "", -1));
    const char *status = nullptr, *sync_path = nullptr;
    int32_t progress = 0;
    ASSERT_TRUE(pmsd_cds_parse_x_sync_status_response(static_cast<const char *>(b.body.data),
                                                      b.body.used, &p.params, &status, &sync_path,
                                                      &progress));
    EXPECT_STREQ(status, "STOPPED");
    EXPECT_STREQ(sync_path, "");
    EXPECT_EQ(progress, -1);
    // Lists travel as one comma-separated string each. The codec neither splits them nor compares
    // their lengths, so both come back unchanged.
    ASSERT_TRUE(pmsd_cds_make_x_get_shared_folder_list2_response(&b.body, 1, "/a,/b", "7,1"));
    const char *paths = nullptr, *classes = nullptr;
    ASSERT_TRUE(pmsd_cds_parse_x_get_shared_folder_list2_response(
        static_cast<const char *>(b.body.data), b.body.used, &p.params, &paths, &classes));
    EXPECT_STREQ(paths, "/a,/b");
    EXPECT_STREQ(classes, "7,1");
    // The trailing comma stands for an empty last entry and has to survive the round trip.
    ASSERT_TRUE(pmsd_cds_make_x_set_shared_file_type_list(&b.body, 1, "mp3,wav", "audio/mpeg,"));
    const char *ext = nullptr, *mime = nullptr;
    ASSERT_TRUE(pmsd_cds_parse_x_set_shared_file_type_list(static_cast<const char *>(b.body.data),
                                                           b.body.used, &p.params, &ext, &mime));
    EXPECT_STREQ(ext, "mp3,wav");
    EXPECT_STREQ(mime, "audio/mpeg,");
    ASSERT_TRUE(pmsd_cds_make_x_get_dlna_upload_profiles_response(&b.body, 1, "JPEG_LRG,MP3"));
    const char *profiles = nullptr;
    ASSERT_TRUE(pmsd_cds_parse_x_get_dlna_upload_profiles_response(
        static_cast<const char *>(b.body.data), b.body.used, &p.params, &profiles));
    EXPECT_STREQ(profiles, "JPEG_LRG,MP3");
    // Unknown versions write nothing usable.
    EXPECT_FALSE(pmsd_cds_make_x_share_folder(&b.body, 0, "/p"));
    // Versions 0 and 4 lie just outside the range of 1 to 3 used above.
    EXPECT_FALSE(pmsd_cds_make_x_share_folder(&b.body, 4, "/p"));
}

// The hand-written envelopes give the parsers values and argument counts that the typed make
// functions cannot express, such as a number with a letter after it.
TEST(PmsdCdsAction, TypedArgumentsAndCounts) {
    buffers p;
    const char *path = nullptr;
    pu_bool persistence = false;
    uint32_t target = 0;
    // The last two fields are expected results and count only when ok is true; rows that must fail
    // fill them with placeholders.
    struct row {
        std::string arguments;
        bool ok;
        bool persistence;
        uint32_t target;
    };
    // The accepted boolean texts here are 1, yes and false, while Y is refused. The number must be
    // a whole decimal that fits 32 bits: 4294967295 passes, 4294967296 is one too many, and 7a and
    // an empty element fail. The final two rows separate a wrong argument count from a right count
    // with a wrong name.
    for (const row &r : std::vector<row>{
             {"<Path>/p</Path><Persistence>1</Persistence><TargetMediaClass>7</TargetMediaClass>",
              true, true, 7},
             {"<Path>/p</Path><Persistence>yes</Persistence><TargetMediaClass>0</TargetMediaClass>",
              true, true, 0},
             {"<Path>/p</Path><Persistence>false</Persistence>"
              "<TargetMediaClass>4294967295</TargetMediaClass>",
              true, false, 4294967295u},
             {"<Path>/p</Path><Persistence>Y</Persistence><TargetMediaClass>7</TargetMediaClass>",
              false, false, 0},
             {"<Path>/p</Path><Persistence>1</Persistence><TargetMediaClass>7a</TargetMediaClass>",
              false, false, 0},
             {"<Path>/p</Path><Persistence>1</Persistence><TargetMediaClass>4294967296"
              "</TargetMediaClass>",
              false, false, 0},
             {"<Path>/p</Path><Persistence>1</Persistence><TargetMediaClass></TargetMediaClass>",
              false, false, 0},
             // Two of three arguments.
             {"<Path>/p</Path><Persistence>1</Persistence>", false, false, 0},
             // Three arguments, one of them not the right one.
             {"<Path>/p</Path><Persistence>1</Persistence><Other>7</Other>", false, false, 0},
         }) {
        SCOPED_TRACE(r.arguments);
        const std::string body = request("X_ShareFolder3", r.arguments);
        EXPECT_EQ(static_cast<bool>(pmsd_cds_parse_x_share_folder3(
                      body.data(), body.size(), &p.params, &path, &persistence, &target)),
                  r.ok);
        // After a failed parse the outputs are not compared, so the test promises nothing about
        // their content in that case.
        if (r.ok) {
            EXPECT_EQ(static_cast<bool>(persistence), r.persistence);
            EXPECT_EQ(target, r.target);
        }
    }
    // Requests of actions without arguments only have to parse; like every action request of
    // the server, one with an argument the action does not have is refused.
    const std::string none = request("X_GetSharedFolderList", "");
    EXPECT_TRUE(pmsd_cds_parse_x_get_shared_folder_list(none.data(), none.size(), &p.params));
    const std::string extra = request("X_GetSharedFolderList", "<Surplus>1</Surplus>");
    EXPECT_FALSE(pmsd_cds_parse_x_get_shared_folder_list(extra.data(), extra.size(), &p.params));
    // Four bytes that are not well-formed XML must end in a plain false result.
    EXPECT_FALSE(pmsd_cds_parse_x_get_shared_folder_list("<not", 4, &p.params));
    // Progress of a sync status.
    const char *status = nullptr, *sync_path = nullptr;
    int32_t progress = 0;
    // Progress is a signed 32-bit number. A leading plus or minus is accepted, 2147483648 is one
    // above the largest value and fails, and so do empty text and trailing letters.
    for (const auto &r : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"-1", true}, {"+5", true}, {"2147483648", false}, {"1x", false}}) {
        // The response carries a fourth argument, More, which the action does not have. The rows
        // marked true must parse all the same, so a surplus argument is tolerated in this
        // response, while the request above is refused for one.
        const std::string body =
            response("X_SyncStatus", "<Status>RUNNING</Status><Path>/p</Path><Progress>" + r.first +
                                         "</Progress><More>x</More>");
        EXPECT_EQ(static_cast<bool>(pmsd_cds_parse_x_sync_status_response(
                      body.data(), body.size(), &p.params, &status, &sync_path, &progress)),
                  r.second)
            << r.first;
    }
    // Surplus is tolerated in a response, but a missing argument is not: the language has to be
    // there.
    const std::string missing = response("X_GetLanguage", "");
    const char *language = nullptr;
    EXPECT_FALSE(pmsd_cds_parse_x_get_language_response(missing.data(), missing.size(), &p.params,
                                                        &language));
}

TEST(PmsdCdsAction, VersionOneNamespaceAndStateVariables) {
    buffers b;
    ASSERT_TRUE(pmsd_cds_make_x_set_shared_folder(&b.body, 1, "/p", 3));
    // The search text includes the closing bracket, so the namespace must directly follow the
    // element name and be its sole attribute.
    EXPECT_NE(b.text().find("<u:X_SetSharedFolder "
                            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"),
              std::string::npos)
        << b.text();
    EXPECT_NE(b.text().find("<TargetMediaClass>3</TargetMediaClass>"), std::string::npos);
    // The expected names mix two spellings, ARG_Type and ARG_TYPE. The comparison is case
    // sensitive, so bringing them into line would break this test.
    EXPECT_STREQ(pmsd_cds_state_variable_name_x_a_arg_type_upload_profiles(),
                 "X_A_ARG_Type_UploadProfiles");
    EXPECT_STREQ(pmsd_cds_state_variable_name_x_a_arg_type_supported_upload_profiles(),
                 "X_A_ARG_Type_SupportedUploadProfiles");
    EXPECT_STREQ(pmsd_cds_state_variable_name_x_a_arg_type_sync_progress(),
                 "X_A_ARG_TYPE_SyncProgress");
    EXPECT_STREQ(pmsd_cds_state_variable_name_x_a_arg_type_target_media_class_list(),
                 "X_A_ARG_TYPE_TargetMediaClassList");
}

}  // namespace
