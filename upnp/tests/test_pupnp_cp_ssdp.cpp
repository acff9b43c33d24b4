// The control point's side of SSDP: the search-port step, handler lists, the dispatch of
// announcements by NTS, and, inside network namespaces, searches sent on loopback and the
// checks on their answers, the pre-search hook, and a system that first offers port 1900.
#include <gtest/gtest.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_emulation.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_cp_private.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/http/pu_http_header.h"

namespace {

using pupnp_cp_test::cp_options;
using pupnp_cp_test::cp_stack;
using pupnp_cp_test::json_lines;
using pupnp_cp_test::wait_until;

// Used as search target, as NT and as the tail of the USN, so requests, answers and checks all
// agree on one type.
constexpr const char *kServer1 = "urn:schemas-upnp-org:device:MediaServer:1";

TEST(PupnpCpSsdpPort, NextPortStaysInRangeAndOffTheSsdpPort) {
    struct step {
        uint16_t port;
        uint32_t random;
        uint16_t next;
    };
    // A sum inside the range is taken as it is: 40000 + 5 = 40005. The rows outside it fit the sum
    // modulo 64511, the number of ports from 1025 to 65535, plus 1025. For the last row 65000 +
    // 1023 = 66023, the remainder is 1512, and the result is 2537.
    const step cases[] = {
        {40000, 5, 40005},   {40000, 0xfffffc00u + 7, 40007},  // only the low ten bits count
        {0, 0, 1025},                                          // a port never bound
        {1024, 0, 2049},     {1899, 1, 1901},                  // 1900 is skipped
        {65535, 0, 65535},                                     // the top is still in range
        {65535, 1, 2050},  // past the top it wraps into the range
        {65000, 1023, 2537},
    };
    for (const step &c : cases) {
        EXPECT_EQ(pupnp_cp::next_search_port(c.port, c.random), c.next)
            << c.port << " + " << c.random;
    }
    // Sweeps the top of the range, where a sum can pass 65535; with 1023 added this begins at port
    // 64513. The counter is 32 bits wide so that the loop can end, and no upper bound is checked
    // because a uint16_t cannot exceed 65535.
    for (uint32_t port = 60000; port <= 65535; port += 7) {
        for (uint32_t random : {0u, 1u, 511u, 1023u}) {
            uint16_t next = pupnp_cp::next_search_port(static_cast<uint16_t>(port), random);
            EXPECT_GE(next, PUPNP_SSDP_CP_PORT_MIN);
            EXPECT_NE(next, PUPNP_SSDP_PORT);
        }
    }
}

// Calls seen by the handlers: the kind and the USN.
struct recorder {
    // Guards calls, which the stack may extend from its own threads while a test polls count().
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> calls;

    // A message without a USN is recorded with an empty string. The USN is copied, so the entry
    // stays valid after the message is gone.
    void add(const char *kind, const pupnp_ssdp_message *message) {
        const char *usn = pu_http_header_get_value2(message->headers, "USN");
        std::lock_guard<std::mutex> g(lock);
        calls.emplace_back(kind, usn == nullptr ? "" : usn);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(lock);
        return calls.size();
    }
};

pu_bool on_alive(const pupnp_ssdp_message *message, void *argument) {
    static_cast<recorder *>(argument)->add("alive", message);
    return true;
}

void on_byebye(const pupnp_ssdp_message *message, void *argument) {
    static_cast<recorder *>(argument)->add("byebye", message);
}

pu_bool on_response(const pupnp_ssdp_message *message, void *argument) {
    static_cast<recorder *>(argument)->add("response", message);
    return true;
}

// A second function with the same signature, needed to show that removal by function leaves the
// pairs of other functions alone.
pu_bool on_alive_other(const pupnp_ssdp_message *message, void *argument) {
    static_cast<recorder *>(argument)->add("other", message);
    return true;
}

TEST(PupnpCpSsdpHandlers, PairsAreAddedOnceAndRemovedByFunctionOrPair) {
    cp_stack stack;
    pupnp *h = stack.handle();
    recorder a, b;
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(h, on_alive, &a));
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(h, on_alive, &a));
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(h, on_alive, &b));
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(h, on_alive_other, &a));
    // The list stores two pointers for each pair, the function and then its argument. Four calls
    // with one repeated pair leave three pairs, so 6 entries.
    EXPECT_EQ(pu_array_count(&stack.cp()->alive_handlers), 6u);
    EXPECT_FALSE(pupnp_set_ssdp_alive_handler(h, nullptr, &a));

    EXPECT_TRUE(pupnp_remove_ssdp_alive_handler2(h, on_alive, &b));
    EXPECT_TRUE(pupnp_remove_ssdp_alive_handler2(h, on_alive, &b));  // none left: still true
    EXPECT_EQ(pu_array_count(&stack.cp()->alive_handlers), 4u);
    // Puts the pair back so that on_alive is registered with two arguments, and the removal by
    // function has more than one pair to find.
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(h, on_alive, &b));
    EXPECT_TRUE(pupnp_remove_ssdp_alive_handler(h, on_alive));
    // Both on_alive pairs are gone, 6 - 4 = 2 entries. What is left is on_alive_other at position
    // 0 and its argument at position 1.
    ASSERT_EQ(pu_array_count(&stack.cp()->alive_handlers), 2u);
    EXPECT_EQ(pu_ptr_array_get_pos(&stack.cp()->alive_handlers, 1), &a);

    ASSERT_TRUE(pupnp_set_ssdp_byebye_handler(h, on_byebye, &a));
    ASSERT_TRUE(pupnp_set_ssdp_response_handler(h, on_response, &a));
    EXPECT_TRUE(pupnp_remove_ssdp_byebye_handler(h, on_byebye));
    EXPECT_TRUE(pupnp_remove_ssdp_response_handler2(h, on_response, &a));
    EXPECT_EQ(pu_array_count(&stack.cp()->byebye_handlers), 0u);
    EXPECT_EQ(pu_array_count(&stack.cp()->response_handlers), 0u);
    EXPECT_STREQ(pupnp_ssdp_all(), "ssdp:all");
}

// A NOTIFY as the SSDP part hands it over.
class notify_message {
public:
    // The message points to the text_ and headers_ of this same object, so it has to be used in
    // place and must not outlive it. The text is copied first, because the parser is given a
    // pointer into that copy.
    explicit notify_message(const std::string &text) : text_(text) {
        pu_str_array_init(&headers_);
        pu_uchar_array_init(&scratch_);
        const char *method = nullptr;
        ok_ = pupnp_ssdp_parse_request(text_.c_str(), static_cast<uint32_t>(text_.size()),
                                       &headers_, &scratch_, &method);
        pu_ip_init(&message_.sender);
        pu_ip_set(&message_.sender, "10.77.1.2", 1900);
        message_.headers = &headers_;
        message_.text = text_.c_str();
    }
    ~notify_message() {
        pu_str_array_free(&headers_);
        pu_array_free(&scratch_);
    }
    // False when the text did not parse as a request. Check it before get(), so that a refusal by
    // the handler is not confused with a malformed test message.
    bool ok() const { return ok_; }
    const pupnp_ssdp_message *get() const { return &message_; }

private:
    std::string text_;
    pu_str_array headers_;
    pu_uchar_array scratch_;
    pupnp_ssdp_message message_;
    bool ok_ = false;
};

// Ends each line with CRLF and adds the empty line that closes the header block. With no lines at
// all the result is the request line and that empty line.
std::string notify_text(const std::vector<std::string> &lines) {
    std::string text = "NOTIFY * HTTP/1.1\r\n";
    for (const std::string &l : lines) text += l + "\r\n";
    return text + "\r\n";
}

TEST(PupnpCpSsdpNotify, DispatchedByNtsAfterTheChecks) {
    cp_stack stack;
    recorder seen;
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(stack.handle(), on_alive, &seen));
    ASSERT_TRUE(pupnp_set_ssdp_byebye_handler(stack.handle(), on_byebye, &seen));
    const std::string host = "Host: 239.255.255.250:1900";
    const std::string nt = std::string("NT: ") + kServer1;
    const std::string usn = std::string("USN: uuid:1::") + kServer1;
    // A complete announcement that passes the checks. The alive cases below are made from it by
    // taking out or replacing one header, so a refusal has one cause.
    const std::vector<std::string> alive = {host,
                                            "Cache-Control: max-age=1800",
                                            "Location: http://10.77.1.2:80/d.xml",
                                            nt,
                                            "NTS: ssdp:alive",
                                            "Server: x/1 UPnP/1.0 y/1",
                                            usn};
    // Works on its own copy, so the list it is given stays whole for the next case. It matches by
    // prefix: "NTS" removes the NTS line and leaves the NT line in place.
    auto without = [](std::vector<std::string> lines, const std::string &prefix) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].rfind(prefix, 0) == 0) lines.erase(lines.begin() + i);
        }
        return lines;
    };
    // Adds the line at the end. Together with the lambda above it replaces a header, which then
    // moves behind the others.
    auto with = [](std::vector<std::string> lines, const std::string &line) {
        lines.push_back(line);
        return lines;
    };
    struct notify_case {
        const char *name;
        std::vector<std::string> lines;
        const char *kind;  // the handler told, or nullptr when the message is invalid
    };
    // A byebye is valid with four headers, while an alive also needs Location, Server and a
    // max-age. An unknown NTS and a missing one are refused alike.
    const std::vector<notify_case> cases = {
        {"alive", alive, "alive"},
        {"alive without Location", without(alive, "Location"), nullptr},
        {"alive without Server", without(alive, "Server"), nullptr},
        {"alive without max-age", with(without(alive, "Cache-Control"), "Cache-Control: no-cache"),
         nullptr},
        {"alive to another host", with(without(alive, "Host"), "Host: 10.77.1.1:1900"), nullptr},
        {"byebye", {host, nt, "NTS: ssdp:byebye", usn}, "byebye"},
        {"byebye without USN", {host, nt, "NTS: ssdp:byebye"}, nullptr},
        {"byebye without Host", {nt, "NTS: ssdp:byebye", usn}, nullptr},
        {"update", with(without(alive, "NTS"), "NTS: ssdp:update"), nullptr},
        {"no NTS", without(alive, "NTS"), nullptr},
    };
    // Every refusal gets its own line here; RefusalsAreLoggedOncePerPeriod covers the limit.
    stack.cp()->part->refused_log_msec = 0;
    for (const notify_case &c : cases) {
        // A new capture for each case, so a line logged for an earlier message cannot satisfy or
        // spoil this check.
        pu_testing::log_capture log;
        notify_message m(notify_text(c.lines));
        ASSERT_TRUE(m.ok()) << c.name;
        size_t before = seen.count();
        // The handler is called directly, with no socket in between, so its effect can be checked
        // as soon as it returns.
        pupnp_ssdp_cp_notify_handler(stack.cp(), m.get());
        if (c.kind != nullptr) {
            ASSERT_EQ(seen.count(), before + 1) << c.name;
            EXPECT_EQ(seen.calls.back().first, c.kind) << c.name;
            EXPECT_EQ(seen.calls.back().second, std::string("uuid:1::") + kServer1);
            EXPECT_FALSE(log.contains("invalid ssdp packet received")) << c.name;
        } else {
            EXPECT_EQ(seen.count(), before) << c.name;
            EXPECT_TRUE(log.contains("W: pupnp_ssdp_cp: invalid ssdp packet received")) << c.name;
        }
    }
    // Without handlers of its kind a message is not even checked.
    ASSERT_TRUE(pupnp_remove_ssdp_alive_handler(stack.handle(), on_alive));
    pu_testing::log_capture log;
    notify_message invalid(notify_text(without(alive, "Location")));
    pupnp_ssdp_cp_notify_handler(stack.cp(), invalid.get());
    EXPECT_FALSE(log.contains("invalid ssdp packet received"));
}

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa". The texts searched for here do not overlap themselves.
size_t occurrences(const std::string &all, const std::string &what) {
    size_t n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) ++n;
    return n;
}

TEST(PupnpCpSsdpNotify, RefusalsAreLoggedOncePerPeriodWithACount) {
    cp_stack stack;
    recorder seen;
    // Without an alive handler the message would not be checked, so nothing would be refused or
    // logged.
    ASSERT_TRUE(pupnp_set_ssdp_alive_handler(stack.handle(), on_alive, &seen));
    pupnp_ssdp *part = stack.cp()->part;
    EXPECT_EQ(part->refused_log_msec, PUPNP_SSDP_REFUSED_LOG_MSEC);
    // A period long enough that the burst below never outlasts it.
    part->refused_log_msec = 3600u * 1000u;
    // It has the right NTS and Host, so it is taken as an alive, but it lacks the other headers an
    // alive needs.
    notify_message invalid(notify_text({"NTS: ssdp:alive", "Host: 239.255.255.250:1900"}));
    ASSERT_TRUE(invalid.ok());
    {
        pu_testing::log_capture log;
        // The first call logs its line and the other 999 are counted in silence; that count comes
        // back in the report at the end of the test.
        for (int i = 0; i < 1000; ++i) pupnp_ssdp_cp_notify_handler(stack.cp(), invalid.get());
        EXPECT_EQ(occurrences(log.all(), "invalid ssdp packet received"), 1u) << log.all();
        // The line break straight after the text shows that a first report carries no count.
        EXPECT_NE(log.all().find("W: pupnp_ssdp_cp: invalid ssdp packet received\n"),
                  std::string::npos)
            << log.all();
    }
    EXPECT_EQ(seen.count(), 0u);
    // Once the period has passed, the next refusal is logged with the count of the silent ones.
    part->refused_log_msec = 1;
    // Sleeps 20 ms, well beyond the period of 1 ms that has just been set.
    usleep(20000);
    // A fresh capture, so the line of the burst is not counted again below.
    pu_testing::log_capture log;
    pupnp_ssdp_cp_notify_handler(stack.cp(), invalid.get());
    EXPECT_TRUE(
        log.contains("W: pupnp_ssdp_cp: invalid ssdp packet received (999 more datagrams "
                     "refused since the last report)"))
        << log.all();
    EXPECT_EQ(occurrences(log.all(), "invalid ssdp packet received"), 1u) << log.all();
}

// A stack in a namespace that has only loopback, with a responder beside it.
class CpSsdpLoopback : public ::testing::Test {
protected:
    // The stack is created but not started, so a test can first register handlers, choose a port
    // or change the namespace. The settings are applied in start().
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ns_ = std::make_unique<pu_testing::netns>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        stack_ = std::make_unique<cp_stack>();
    }
    void TearDown() override { stack_.reset(); }

    // Configures and starts inside the namespace, so that the sockets see loopback as their
    // network. False when either step fails.
    bool start(const cp_options &options) {
        bool ok = false;
        ns_->in_thread([&] { ok = stack_->configure(options) && stack_->start(); });
        return ok;
    }
    // Starts the process that sends the given answers to a search. The wait for its first output
    // line has its result ignored here, so a caller that relies on the responder should check the
    // output. The caller owns the process and must keep it while answers are needed.
    std::unique_ptr<pu_testing::netns_process> responder(const std::vector<std::string> &answers) {
        std::string list = "[";
        for (size_t i = 0; i < answers.size(); ++i) {
            // The JSON writer escapes the line breaks and quotes of an answer; pasted in raw they
            // would make the file invalid JSON. Two answers give a list of two strings with one
            // comma between them.
            rapidjson::StringBuffer buffer;
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            writer.String(answers[i].c_str());
            list += (i ? "," : "") + std::string(buffer.GetString());
        }
        pu_testing::write_file(dir_.file("answers.json"), list + "]");
        auto p = std::make_unique<pu_testing::netns_process>(
            *ns_, pupnp_cp_test::python_script("pupnp_cp_ssdp_responder.py") + " 127.0.0.1 " +
                      dir_.file("answers.json") + " 30");
        wait_until([&] { return !json_lines(p->output()).empty(); }, 10);
        return p;
    }
    static std::vector<std::string> searches(const pu_testing::netns_process &p) {
        std::vector<std::string> out;
        for (const auto &l : json_lines(p.output())) {
            std::string text = l["text"].GetString();
            if (text.rfind("M-SEARCH", 0) == 0)
                out.push_back(std::string(l["from"].GetString()) + " " + text);
        }
        return out;
    }

    pu_testing::scratch_dir dir_;
    std::unique_ptr<pu_testing::netns> ns_;
    std::unique_ptr<cp_stack> stack_;
};

// Builds an answer with one chosen defect: another status, no USN, or a lead in front of the
// status line. With "200 OK", a USN and no lead it is valid.
std::string answer(const char *status, bool with_usn, const char *lead = "") {
    std::string text = std::string(lead) + "HTTP/1.1 " + status +
                       "\r\nCache-Control: max-age=1800\r\nEXT:\r\n"
                       "Location: http://127.0.0.1:9/d.xml\r\nServer: t/1 UPnP/1.0 p/1\r\nST: " +
                       kServer1 + "\r\n";
    if (with_usn) text += std::string("USN: uuid:peer::") + kServer1 + "\r\n";
    return text + "\r\n";
}

// Returning false makes the whole search fail, unlike skipping an interface.
pu_bool refuse_search(pupnp_impl *, const pu_netif *, pu_bool *, void *) {
    return false;
}

// Notes whether the record is the loopback interface, then passes over it while letting the search
// go on. The argument must point to a bool that outlives the search.
pu_bool skip_interface(pupnp_impl *, const pu_netif *record, pu_bool *skip, void *argument) {
    *static_cast<bool *>(argument) = record->loopback != 0;
    *skip = true;
    return true;
}

TEST_F(CpSsdpLoopback, SearchLeavesTwiceOnLoopbackAndOnlyValidAnswersAreTold) {
    PU_REQUIRE_MULTICAST_IF();
    // Just the first answer is valid. The others have a 404 status, no USN, and a space before the
    // status line.
    auto peer = responder({answer("200 OK", true), answer("404 Not Found", true),
                           answer("200 OK", false), answer("200 OK", true, " ")});
    ASSERT_FALSE(json_lines(peer->output()).empty()) << peer->output();
    pu_testing::log_capture log;
    recorder seen;
    // Registered before the start, so no answer can arrive without a handler to take it.
    ASSERT_TRUE(pupnp_set_ssdp_response_handler(stack_->handle(), on_response, &seen));
    cp_options options;
    options.listener = false;
    ASSERT_TRUE(start(options));
    uint16_t port = stack_->cp()->port;
    EXPECT_GT(port, PUPNP_SSDP_PRIVILEGED_PORT_MAX);
    EXPECT_NE(port, PUPNP_SSDP_PORT);

    pu_str_array extra;
    pu_str_array_init(&extra);
    // MX, ST and Host belong to the search itself, so these lines are dropped, whatever the case
    // of their names. X-Test is kept, as the expected text below shows, and MX is the 2 passed to
    // the search, not the 9 given here.
    for (const char *line : {"MX: 9", "X-Test: yes", "st: ssdp:all", "HOST: x"}) {
        ASSERT_TRUE(pu_str_array_cato(&extra, line));
    }
    bool sent = false;
    ns_->in_thread([&] { sent = pupnp_ssdp_search(stack_->handle(), &extra, kServer1, 2); });
    pu_str_array_free(&extra);
    ASSERT_TRUE(sent);
    ASSERT_TRUE(wait_until([&] { return searches(*peer).size() >= 2; }, 10)) << peer->output();
    ASSERT_TRUE(wait_until([&] { return seen.count() >= 1; }, 10)) << log.all();
    // The full text is compared, so the order of the headers and the place of the extra line after
    // ST are checked too.
    const std::string expected = "127.0.0.1:" + std::to_string(port) +
                                 " M-SEARCH * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\n"
                                 "MAN: \"ssdp:discover\"\r\nMX: 2\r\nST: " +
                                 kServer1 + "\r\nX-Test: yes\r\n\r\n";
    // Leaves time for a third copy or a second call of the handler, either of which must make the
    // exact checks below fail.
    usleep(300000);
    EXPECT_EQ(searches(*peer), (std::vector<std::string>{expected, expected}));
    // Both copies of the search are answered, but the handler is told of the valid answer just
    // once.
    EXPECT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.calls[0].second, std::string("uuid:peer::") + kServer1);
    // Three answers to each copy were refused; the first refusal of the period is the only line.
    EXPECT_TRUE(
        wait_until([&] { return occurrences(log.all(), "invalid ssdp packet received") >= 1; }, 5))
        << log.all();
    // Six refusals are due in all, three for each copy; the pause lets a second line turn up if
    // the limit did not hold.
    usleep(200000);
    EXPECT_EQ(occurrences(log.all(), "invalid ssdp packet received"), 1u) << log.all();
    EXPECT_TRUE(log.contains("D: pupnp_ssdp_cp: search: 127.0.0.1")) << log.all();

    // The pre-search hook: refusing fails the search, skipping sends nothing.
    bool loopback_seen = false;
    ns_->in_thread([&] {
        ASSERT_TRUE(pupnp_set_ssdp_pre_search_hook(stack_->handle(), refuse_search, nullptr));
        // No message goes out when the hook refuses; the count of searches after this block
        // confirms it.
        EXPECT_FALSE(pupnp_ssdp_search(stack_->handle(), nullptr, kServer1, 1));
        ASSERT_TRUE(
            pupnp_set_ssdp_pre_search_hook(stack_->handle(), skip_interface, &loopback_seen));
        EXPECT_TRUE(pupnp_ssdp_search(stack_->handle(), nullptr, kServer1, 1));
    });
    EXPECT_TRUE(loopback_seen);
    usleep(300000);
    // Still the two copies from the first search: neither the refused nor the skipped one reached
    // the responder.
    EXPECT_EQ(searches(*peer).size(), 2u);

    // Switching search off closes the sockets: searching then fails.
    ns_->in_thread([&] {
        // Takes the hook away first, so that the failure below can come from the closed sockets
        // alone.
        ASSERT_TRUE(pupnp_set_ssdp_pre_search_hook(stack_->handle(), nullptr, nullptr));
        ASSERT_TRUE(pupnp_enable_ssdp_search(stack_->handle(), false));
        EXPECT_FALSE(pupnp_ssdp_search(stack_->handle(), nullptr, kServer1, 1));
        ASSERT_TRUE(pupnp_enable_ssdp_search(stack_->handle(), true));
        EXPECT_EQ(stack_->cp()->port, port) << "the chosen port is asked for again";
        EXPECT_TRUE(pupnp_ssdp_search(stack_->handle(), nullptr, kServer1, 1));
    });
    // Two copies from the first search and two from this one make four, which shows that the
    // reopened sockets really send.
    EXPECT_TRUE(wait_until([&] { return searches(*peer).size() == 4; }, 10)) << peer->output();
}

TEST_F(CpSsdpLoopback, PortOneThousandNineHundredFromTheSystemIsReplaced) {
    int status = -1;
    // Leaves the kernel 1900 as the one port to hand out when a socket asks for any. It has to be
    // set before the start, which is when the port is chosen.
    ns_->run("sysctl -w net.ipv4.ip_local_port_range='1900 1900'", &status);
    // Without this setting the system would offer some other port and the test would prove
    // nothing.
    ASSERT_EQ(status, 0);
    pu_testing::log_capture log;
    cp_options options;
    options.listener = false;
    ASSERT_TRUE(start(options));
    uint16_t port = stack_->cp()->port;
    EXPECT_NE(port, PUPNP_SSDP_PORT);
    EXPECT_GT(port, PUPNP_SSDP_PRIVILEGED_PORT_MAX);
    // The first of up to 128 attempts is enough here. The text stops before the new port because
    // that number differs from run to run.
    EXPECT_TRUE(log.contains("W: pupnp_ssdp_cp: reassigning ssdp port(1/128): ")) << log.all();
    EXPECT_TRUE(log.contains("D: pupnp_ssdp_cp: ssdp port: " + std::to_string(port))) << log.all();
}

TEST_F(CpSsdpLoopback, AGivenPortIsUsedEvenWhenDiscouraged) {
    pu_testing::log_capture log;
    // A port set before the start is taken as the caller's choice. The other tests leave it unset
    // and get one from the system.
    stack_->cp()->port = 1900;
    cp_options options;
    options.listener = false;
    ASSERT_TRUE(start(options));
    // The system's 1900 is replaced, but a given 1900 is kept and just draws the warning checked
    // below.
    EXPECT_EQ(stack_->cp()->port, 1900);
    EXPECT_TRUE(
        log.contains("W: pupnp_ssdp_cp: port(1900) is less than or equal to 1024, or "
                     "equal to 1900. That isn't strongly recommended."))
        << log.all();
}

}  // namespace
