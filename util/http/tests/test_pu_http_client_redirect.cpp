// The client's rule for redirects that point at the box itself, tested between two network
// namespaces: a device at 10.77.1.2 answers with redirects to the box's loopback and to the
// box's own address 10.77.1.1, which the client must not follow; a redirect to the device
// itself, and any redirect of a request that went to the box in the first place, are
// followed. (Its own program: the interface listing must be first made inside the namespace.)
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/pu_netns.h"
#include "util/http/pu_http_client.h"

namespace {

const std::string kScript = PU_TEST_FIXTURE_DIR "/http_test_server.py";

// "status body" of one request, or "failed <error>".
std::string fetch(const std::string &url) {
    pu_http_client c;
    if (!pu_http_client_init(&c, 0, 0)) return "init failed";
    pu_str_array response;
    pu_str_array_init(&response);
    char status[PU_HTTP_CLIENT_STATUS_SIZE] = "";
    std::string out;
    if (pu_http_client_set_uri(&c, url.c_str()) &&
        pu_http_client_request(&c, "GET", nullptr, nullptr, status, &response, 3000, 3000, 3000)) {
        out = std::string(status) + " ";
        char buf[256];
        uint32_t got = 0;
        while (!pu_http_client_is_response_body_eos(&c) &&
               pu_http_client_read_body(&c, buf, sizeof buf, 3000, &got) && got > 0)
            out.append(buf, got);
    } else {
        out = "failed " + std::to_string(pu_http_client_get_last_error(&c));
    }
    pu_str_array_free(&response);
    pu_http_client_free(&c);
    return out;
}

// Waits until a server answers /hello.
bool wait_for(const std::string &base) {
    for (int i = 0; i < 100; ++i) {
        if (fetch(base + "/hello").rfind("200", 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(HttpClientRedirect, NeverFollowedOntoTheBoxFromOutside) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    pu_testing::netns_process device(net.b, "python3 -u " + kScript + " 10.77.1.2 8080");
    pu_testing::netns_process loopback(net.a, "python3 -u " + kScript + " 127.0.0.1 8081");
    pu_testing::netns_process own(net.a, "python3 -u " + kScript + " 10.77.1.1 8082");
    std::string got = net.a.in_child([] {
        const std::string dev = "http://10.77.1.2:8080";
        if (!wait_for(dev) || !wait_for("http://127.0.0.1:8081") ||
            !wait_for("http://10.77.1.1:8082"))
            return std::string("servers did not start");
        std::string out;
        for (const std::string &url : {
                 dev + "/redirect?to=http://127.0.0.1:8081/hello",
                 dev + "/redirect?to=http://127.0.0.2:8081/hello",
                 dev + "/redirect?to=http://localhost:8081/hello",
                 dev + "/redirect?to=http://10.77.1.1:8082/hello",
                 dev + "/redirect?to=http://0.0.0.0:8081/hello",
                 dev + "/redirect?to=http://[::1]:8081/hello",
                 dev + "/redirect?to=" + dev + "/redirect%3Fto%3Dhttp://127.0.0.1:8081/hello",
                 dev + "/redirect?to=" + dev + "/hello",
                 std::string("http://127.0.0.1:8081/redirect?to=http://10.77.1.1:8082/hello"),
                 std::string("http://10.77.1.1:8082/redirect?to=http://127.0.0.1:8081/hello"),
             })
            out += fetch(url) + "\n";
        return out;
    });
    EXPECT_EQ(
        "302 moved\n"
        "302 moved\n"
        "302 moved\n"
        "302 moved\n"
        "302 moved\n"
        "302 moved\n"
        "302 moved\n"
        "200 hello\n"
        "200 hello\n"
        "200 hello\n",
        got);
}

}  // namespace
