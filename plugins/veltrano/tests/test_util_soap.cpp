// The plug-in's loopback SOAP client against a scripted Python server in a namespace of its
// own: the URL, Content-Length, the SOAP content type and the quoted SOAPACTION; a reply
// longer than one 512-byte read handed whole to the reader; a fault's UPnP code handed back
// as "801"; a reply over 16 MiB and a server that never answers failing in time.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plugins/veltrano/util_soap.h"
#include "server/cds/pmsd_cds_action.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"
#include "util/pu_csv.h"
#include "util/pu_param.h"

namespace {

constexpr const char *kCds = "urn:schemas-upnp-org:service:ContentDirectory:1";

// The action takes no argument, so the pointer that the writer signature passes is ignored.
pu_bool write_list(const void *, pu_uchar_array *out) {
    return pmsd_cds_make_x_get_shared_folder_list(out, 1);
}

// The argument of the request is the folder path as a C string; util_soap_request2 hands it
// through untouched.
pu_bool write_unshare(const void *path, pu_uchar_array *out) {
    return pmsd_cds_make_x_unshare_folder(out, 1, static_cast<const char *>(path));
}

struct read_result {
    size_t length = 0;
    uint32_t paths = 0;
};

// Stores the length before parsing, so the test can see how much arrived even if the reply is
// refused. The list is split only after a successful parse; otherwise paths stays 0. params is
// released after the split because list comes out of that parse.
pu_bool read_list(const char *body, size_t length, void *data) {
    auto *r = static_cast<read_result *>(data);
    r->length = length;
    pu_param params;
    pu_str_array_init(&params);
    pu_str_array paths;
    pu_str_array_init(&paths);
    const char *list = nullptr;
    bool ok = pmsd_cds_parse_x_get_shared_folder_list_response(body, length, &params, &list) &&
              pu_csv_split(list, &paths);
    r->paths = pu_array_count(&paths.list);
    pu_str_array_free(&paths);
    pu_str_array_free(&params);
    return ok;
}

TEST(UtilSoap, PostsReadsFaultsAndFailsInTime) {
    PU_REQUIRE_NETNS();
    pu_testing::netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    pu_testing::scratch_dir dir;
    const std::string log = dir.file("requests.log");
    pu_testing::netns_process server(ns, "/usr/bin/python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                             "/fixtures/soap_scripted_server.py 18080 " +
                                             pu_testing::shell_quote(log));
    // Gives the server up to five seconds, 100 waits of 50 ms, to open its port.
    for (int i = 0; i < 100 && server.output().find("ready") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(server.output().find("ready"), std::string::npos) << server.output();

    // The flags start at the opposite of what is expected, so a request that did not run cannot
    // pass for a good result.
    bool read_ok = false, fault_ok = true, big_ok = true, silent_ok = true;
    read_result result;
    std::string code;
    double silent_seconds = 0;
    ASSERT_TRUE(ns.in_thread([&] {
        // The fields are the service type, the action name, the control URL, the writer of the
        // request body and the reader of the reply.
        const util_soap_action list = {kCds, "X_GetSharedFolderList",
                                       "http://127.0.0.1:18080/dms/control/ContentDirectory",
                                       write_list, read_list};
        read_ok = util_soap_request(&list, nullptr, &result);

        // No reader is given, as the reply of an unshare carries nothing that is needed; a fault
        // is still read for its code.
        const util_soap_action unshare = {kCds, "X_UnshareFolder", "http://127.0.0.1:18080/fault",
                                          write_unshare, nullptr};
        char *error = nullptr;
        fault_ok = util_soap_request2(&unshare, "/mnt/a", nullptr, &error);
        // The code is null unless a fault gave one. It is copied into the string and then
        // released, since it belongs to the caller.
        if (error != nullptr) code = error;
        pu_alloc_free(error);

        const util_soap_action big = {kCds, "X_GetSharedFolderList", "http://127.0.0.1:18080/big",
                                      write_list, read_list};
        read_result ignored;
        big_ok = util_soap_request(&big, nullptr, &ignored);

        // Shortens the waits to 2 s for connecting, 2 s for writing and 1 s for reading, so that
        // the silent server is given up on quickly.
        util_soap_set_timeouts(2000, 2000, 1000);
        const util_soap_action silent = {kCds, "X_GetSharedFolderList",
                                         "http://127.0.0.1:18080/silent", write_list, read_list};
        const auto start = std::chrono::steady_clock::now();
        silent_ok = util_soap_request(&silent, nullptr, &ignored);
        silent_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Zero brings back the defaults; the timeouts are shared by the whole process and would
        // otherwise stay short for later tests.
        util_soap_set_timeouts(0, 0, 0);
    }));

    EXPECT_TRUE(read_ok);
    // 600 is more than the 512 bytes of one piece, so the reply must have been put together from
    // at least two reads.
    EXPECT_GT(result.length, 600u) << "more than one 512-byte read";
    EXPECT_EQ(result.paths, 60u);
    EXPECT_FALSE(fault_ok);
    EXPECT_EQ(code, "801");
    EXPECT_FALSE(big_ok) << "a reply over 16 MiB fails";
    EXPECT_FALSE(silent_ok);
    EXPECT_LT(silent_seconds, 10.0);

    const std::string requests = pu_testing::read_file(log);
    EXPECT_NE(requests.find("POST /dms/control/ContentDirectory\n"), std::string::npos) << requests;
    // The quotes are part of the header value: the service type, "#" and the action name stand
    // between them.
    EXPECT_NE(requests.find("soapaction: \"urn:schemas-upnp-org:service:ContentDirectory:1#"
                            "X_GetSharedFolderList\"\n"),
              std::string::npos)
        << requests;
    EXPECT_NE(requests.find("content-type: text/xml; charset=\"utf-8\"\n"), std::string::npos)
        << requests;
    const size_t at = requests.find("content-length: ");
    const size_t body_at = requests.find("body-length: ");
    ASSERT_NE(at, std::string::npos);
    ASSERT_NE(body_at, std::string::npos);
    // 16 and 13 are the lengths of "content-length: " and "body-length: ", so the numbers start
    // right after them and end at the line break. Both searches find their first entry in the log.
    EXPECT_EQ(std::stoul(requests.substr(at + 16)), std::stoul(requests.substr(body_at + 13)));
    EXPECT_NE(requests.find("<Path>/mnt/a</Path>"), std::string::npos) << requests;
}

}  // namespace
