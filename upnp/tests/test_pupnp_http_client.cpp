// The stack's asynchronous HTTP client against a scripted server (Python standard library):
// interim responses, the framings of a body, the body limit, redirects followed and refused,
// 304, the M-POST resend of a refused SOAP POST with its body, time-outs, refused connects,
// cancellation and the stop of the stack, each outcome told exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testing/pu_netns.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_http_client.h"
#include "util/http/pu_http_header.h"
#include "util/net/pu_ip.h"
#include "util/net/pu_socket.h"

extern char **environ;

namespace {

const std::string k_script = PU_TEST_SOURCE_DIR "/pupnp_http_client_peer.py";

// The scripted server on a free loopback port, stopped by the destructor.
class peer {
public:
    peer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        const char *argv[] = {"/usr/bin/python3", k_script.c_str(), "--lifetime", "120", nullptr};
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string line;
        char c;
        while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') line += c;
        close(fds[0]);
        port_ = line.empty() ? 0 : std::stoi(line);
    }
    ~peer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// What the callback was told.
struct outcome {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    int result = -1;
    int32_t id = 0;
    std::string method, url, status, body;
    std::string location;

    static void record(const pupnp_http_client_response_info *info, void *argument) {
        auto *o = static_cast<outcome *>(argument);
        std::lock_guard<std::mutex> lock(o->m);
        ++o->calls;
        o->result = info->result;
        o->id = info->id;
        o->method = info->method;
        o->url = info->url;
        if (info->result == PUPNP_HTTP_CLIENT_RESULT_OK) {
            o->status = info->status;
            o->body.assign(reinterpret_cast<const char *>(info->body), info->body_length);
            const char *l = pu_http_header_get_value2(info->headers, "Location");
            if (l != nullptr) o->location = l;
        }
        o->cv.notify_all();
    }
    // Waits for the first call; false when none came within the time.
    bool wait(int ms = 10000) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return calls > 0; });
    }
    int count() {
        std::lock_guard<std::mutex> lock(m);
        return calls;
    }
};

class HttpClient : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(server.port(), 0) << "the scripted server did not start";
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        inited = true;
        ASSERT_TRUE(pupnp_start(&handle));
    }
    void TearDown() override {
        if (inited) {
            pupnp_stop(&handle);
            pupnp_free(&handle);
        }
    }
    bool get(const std::string &path, outcome *o, int32_t timeout = 10000) {
        return pupnp_http_get(&handle, server.url(path).c_str(), nullptr, timeout, outcome::record,
                              o, &id);
    }

    peer server;
    pupnp handle{};
    bool inited = false;
    int32_t id = 0;
};

TEST_F(HttpClient, InterimResponsesAreSkipped) {
    for (const char *path : {"/interim", "/interim-one-segment"}) {
        outcome o;
        ASSERT_TRUE(get(path, &o)) << path;
        ASSERT_TRUE(o.wait()) << path;
        EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK) << path;
        EXPECT_EQ(o.status, "200") << path;
        EXPECT_EQ(o.body, std::string(path) == "/interim" ? "final" : "one") << path;
        EXPECT_EQ(o.id, id) << path;
        EXPECT_EQ(o.method, "GET");
        EXPECT_EQ(o.url, server.url(path));
    }
}

TEST_F(HttpClient, BodiesOfEveryFraming) {
    struct {
        const char *path;
        const char *body;
    } cases[] = {
        {"/empty", ""},
        {"/chunked", "chunked"},
        {"/until-close", "until close"},
        {"/big", nullptr},
    };
    for (const auto &c : cases) {
        outcome o;
        ASSERT_TRUE(get(c.path, &o)) << c.path;
        ASSERT_TRUE(o.wait()) << c.path;
        EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK) << c.path;
        if (c.body != nullptr) {
            EXPECT_EQ(o.body, c.body) << c.path;
        }
    }
}

TEST_F(HttpClient, BodyOverTheStackLimitFails) {
    ASSERT_TRUE(pupnp_http_set_max_body_size(&handle, 999));
    outcome o;
    ASSERT_TRUE(get("/big", &o));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_FAILED);
    ASSERT_TRUE(pupnp_http_set_max_body_size(&handle, 1000));
    outcome exact;
    ASSERT_TRUE(get("/big", &exact));
    ASSERT_TRUE(exact.wait());
    EXPECT_EQ(exact.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(exact.body.size(), 1000u);
}

TEST_F(HttpClient, RedirectIsFollowedWithTheBody) {
    outcome o;
    const char body[] = "abc";
    ASSERT_TRUE(pupnp_http_request(&handle, "POST", server.url("/redirect").c_str(), nullptr, body,
                                   3, 10000, outcome::record, &o, &id));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(o.status, "200");
    EXPECT_EQ(o.body, "POST abc");
    EXPECT_EQ(o.url, server.url("/redirect"));
}

// Which redirects are followed and what goes along: a 303 becomes a GET without the body and
// the lines that described it, a SOAP request's body never reaches a redirect target, and a
// Location that names a host instead of an address is not followed (no name lookup on the
// task thread).
TEST_F(HttpClient, RedirectRules) {
    struct redirect_case {
        const char *name;
        const char *path;
        bool soap;
        const char *status;  // of the response told
        const char *body;
    };
    const redirect_case cases[] = {
        {"303 of a POST", "/redirect-303", false, "200", "GET "},
        {"303 of a SOAP POST", "/redirect-303", true, "200", "GET "},
        {"307 of a POST", "/redirect-307", false, "200", "POST abc [text/plain]"},
        {"307 of a SOAP POST", "/redirect-307", true, "307", ""},
        {"302 to a host name", "/redirect-hostname", false, "302", "named"},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.name);
        pu_str_array headers;
        pu_str_array_init(&headers);
        if (c.soap) {
            ASSERT_TRUE(pu_http_header_set_str(&headers, "SOAPACTION",
                                               "\"urn:schemas-upnp-org:service:X:1#Y\"", false));
            ASSERT_TRUE(pu_http_header_set_content_type_xml(&headers, false));
        } else {
            ASSERT_TRUE(pu_http_header_set_str(&headers, "Content-Type", "text/plain", false));
        }
        const char body[] = "abc";
        outcome o;
        ASSERT_TRUE(pupnp_http_request(&handle, "POST", server.url(c.path).c_str(), &headers, body,
                                       3, 10000, outcome::record, &o, &id));
        pu_str_array_free(&headers);
        ASSERT_TRUE(o.wait());
        EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.body, c.body);
    }
}

// A request whose body the peer does not take for a while waits in the pending output: the
// task thread serves other requests meanwhile, and the whole body arrives in the end.
TEST_F(HttpClient, SlowReaderDoesNotHoldTheTaskThread) {
    const std::string body(32u << 20, 'u');
    outcome upload;
    ASSERT_TRUE(pupnp_http_request(&handle, "POST", server.url("/slow-upload").c_str(), nullptr,
                                   body.data(), static_cast<uint32_t>(body.size()), 20000,
                                   outcome::record, &upload, &id));
    outcome quick;
    ASSERT_TRUE(get("/empty", &quick));
    // The peer takes nothing of the upload for two seconds.
    ASSERT_TRUE(quick.wait(1500));
    EXPECT_EQ(quick.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(upload.count(), 0);
    ASSERT_TRUE(upload.wait(20000));
    EXPECT_EQ(upload.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(upload.body, std::to_string(body.size()));
}

TEST_F(HttpClient, RedirectWithoutLocationFails) {
    outcome o;
    ASSERT_TRUE(get("/redirect-no-location", &o));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_FAILED);
}

TEST_F(HttpClient, NotModifiedCompletesAtOnce) {
    outcome o;
    ASSERT_TRUE(get("/not-modified", &o));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(o.status, "304");
    EXPECT_EQ(o.body, "");
}

TEST_F(HttpClient, RefusedSoapPostIsSentAgainAsMPostWithItsBody) {
    pu_str_array headers;
    pu_str_array_init(&headers);
    ASSERT_TRUE(pu_http_header_set_str(&headers, "SOAPACTION",
                                       "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"",
                                       false));
    ASSERT_TRUE(pu_http_header_set_content_type_xml(&headers, false));
    const std::string envelope = "<s:Envelope/>";
    outcome o;
    ASSERT_TRUE(pupnp_http_soap(&handle, server.url("/soap").c_str(), &headers, envelope.data(),
                                static_cast<uint32_t>(envelope.size()), 10000, outcome::record, &o,
                                &id));
    pu_str_array_free(&headers);
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(o.status, "200");
    EXPECT_EQ(o.method, "M-POST");
    EXPECT_EQ(o.body,
              "M-POST|\"http://schemas.xmlsoap.org/soap/envelope/\"; "
              "ns=01|\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"|<s:Envelope/>");
}

TEST_F(HttpClient, SilentServerEndsInTheReadTimeOut) {
    outcome o;
    ASSERT_TRUE(get("/silent", &o, 600));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_READ_TIMED_OUT);
}

TEST_F(HttpClient, RefusedConnectIsReported) {
    // A port that nothing listens on: bound, then closed again.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
    outcome o;
    ASSERT_TRUE(pupnp_http_get(&handle, url.c_str(), nullptr, 5000, outcome::record, &o, &id));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_CONNECT_FAILED);
}

TEST_F(HttpClient, CancelTellsTheCallbackOnce) {
    outcome o;
    ASSERT_TRUE(get("/silent", &o, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(pupnp_http_cancel(&handle, id));
    ASSERT_TRUE(o.wait());
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_CANCELED);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(o.count(), 1);

    // Cancelling a request that completed does not tell its callback again.
    outcome done;
    ASSERT_TRUE(get("/empty", &done));
    ASSERT_TRUE(done.wait());
    pupnp_http_cancel(&handle, id);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(done.result, PUPNP_HTTP_CLIENT_RESULT_OK);
}

TEST_F(HttpClient, StopTellsPendingRequests) {
    outcome o;
    ASSERT_TRUE(get("/silent", &o, 20000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pupnp_stop(&handle);
    ASSERT_TRUE(o.wait(0));
    EXPECT_EQ(o.result, PUPNP_HTTP_CLIENT_RESULT_CANCELED);
    EXPECT_EQ(o.count(), 1);
    // A stopped stack refuses new requests, and the callback is never called for them.
    outcome refused;
    EXPECT_FALSE(get("/empty", &refused));
    EXPECT_EQ(refused.count(), 0);
}

TEST_F(HttpClient, CreationRefusesLongMethodsAndOtherSchemes) {
    EXPECT_EQ(pupnp_http_client_create(&handle, nullptr, nullptr, "ABCDEFGHIJKLMNOP",
                                       server.url("/").c_str(), nullptr, nullptr, 0),
              nullptr);
    EXPECT_EQ(pupnp_http_client_create(&handle, nullptr, nullptr, "GET", "ftp://127.0.0.1/",
                                       nullptr, nullptr, 0),
              nullptr);
    pupnp_http_client *r = pupnp_http_client_create(&handle, nullptr, nullptr, "ABCDEFGHIJKLMNO",
                                                    server.url("/").c_str(), nullptr, nullptr, 0);
    ASSERT_NE(r, nullptr);
    pupnp_http_client_free(r);
}

// The task thread never waits for a name server: a URL or a proxy given by host name is
// refused before any lookup, while literal addresses of both families are taken.
TEST_F(HttpClient, HostNamesAreRefusedLiteralAddressesTaken) {
    const std::string port = std::to_string(server.port());
    for (const std::string &url :
         {"http://localhost:" + port + "/", std::string("http://box.example/"),
          "http://127.0.0.1.example:" + port + "/"}) {
        EXPECT_EQ(pupnp_http_client_create(&handle, nullptr, nullptr, "GET", url.c_str(), nullptr,
                                           nullptr, 0),
                  nullptr)
            << url;
    }
    for (const std::string &url : {server.url("/"), std::string("http://[::1]:") + port + "/"}) {
        pupnp_http_client *r = pupnp_http_client_create(&handle, nullptr, nullptr, "GET",
                                                        url.c_str(), nullptr, nullptr, 0);
        EXPECT_NE(r, nullptr) << url;
        pupnp_http_client_free(r);
    }
    EXPECT_FALSE(pupnp_http_client_request(&handle, "GET", server.url("/").c_str(), "localhost",
                                           8080, nullptr, nullptr, 0, 1000, nullptr, nullptr,
                                           nullptr));
}

// A device on the network cannot steer the box's request onto the box itself: the redirect
// from a peer in another namespace to loopback is answered as it is, while a redirect to the
// peer's own address is followed. A connect to an address nobody answers for times out.
TEST(HttpClientNetns, RedirectOntoTheBoxIsNotFollowed) {
    PU_REQUIRE_NETNS();
    pu_testing::netns_pair net(41);
    ASSERT_TRUE(net.ok()) << net.error();
    pu_testing::netns_process server(
        net.b, "/usr/bin/python3 " + k_script + " --address 0.0.0.0 --port 8080 --lifetime 60");
    ASSERT_TRUE(server.started());
    for (int i = 0; i < 100 && server.output().find("8080") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_NE(server.output().find("8080"), std::string::npos) << server.output();
    const std::string base = "http://" + net.link.ip4_b + ":8080";
    outcome refused, followed, silent_host;
    bool ran = net.a.in_thread([&] {
        pupnp handle{};
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        ASSERT_TRUE(pupnp_start(&handle));
        int32_t id = 0;
        EXPECT_TRUE(pupnp_http_get(&handle, (base + "/redirect-loopback").c_str(), nullptr, 10000,
                                   outcome::record, &refused, &id));
        EXPECT_TRUE(pupnp_http_get(&handle, (base + "/redirect").c_str(), nullptr, 10000,
                                   outcome::record, &followed, &id));
        // An address on the link that no host answers for: the connect runs out of time.
        EXPECT_TRUE(pupnp_http_get(&handle, "http://10.77.41.99:8080/", nullptr, 1000,
                                   outcome::record, &silent_host, &id));
        EXPECT_TRUE(refused.wait());
        EXPECT_TRUE(followed.wait());
        EXPECT_TRUE(silent_host.wait());
        pupnp_stop(&handle);
        pupnp_free(&handle);
    });
    ASSERT_TRUE(ran);
    EXPECT_EQ(refused.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(refused.status, "302");
    EXPECT_EQ(refused.body, "refused");
    EXPECT_EQ(refused.location.rfind("http://127.0.0.1:", 0), 0u) << refused.location;
    EXPECT_EQ(followed.result, PUPNP_HTTP_CLIENT_RESULT_OK);
    EXPECT_EQ(followed.status, "200");
    EXPECT_EQ(followed.body, "GET ");
    EXPECT_EQ(silent_host.result, PUPNP_HTTP_CLIENT_RESULT_CONNECT_TIMED_OUT);
}

}  // namespace
