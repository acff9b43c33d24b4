// The chapter getters against a scripted recorder in another network namespace: what each
// kind asks, the soft outcomes, the body limit and the source-address rule.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "testing/pu_netns.h"
#include "testing/pu_test_support.h"
#include "transfer/chapter/chapter_getters.h"
#include "transfer/chapter/chapter_populators.h"
#include "util/pu_array.h"

namespace {

// Runs the scripted peer as a process in the given namespace and uses its standard output as the
// only channel back: a READY line carries the port, and what follows it is the request log.
class source {
public:
    source(const pu_testing::netns &ns, const std::string &host)
        : process_(ns, "exec /usr/bin/python3 " + std::string(PU_TEST_FIXTURE_DIR) +
                           "/chapter_source.py " + host),
          host_(host) {
        // Polls up to 500 times with 10 ms between tries, so about five seconds at least before
        // giving up. On a timeout port_ stays 0, which is what ok() reports.
        for (int i = 0; i < 500 && port_ == 0; ++i) {
            std::smatch m;
            // The output needs a named string because the match holds iterators into it; m[1] is
            // read while it is still alive.
            const std::string out = process_.output();
            if (std::regex_search(out, m, std::regex("READY ([0-9]+)"))) {
                port_ = std::stoi(m[1]);
            } else {
                usleep(10000);
            }
        }
    }
    bool ok() const { return port_ != 0; }
    // A host given here replaces only the address; the port stays the recorder's own, so a
    // rejected URL differs from a good one in nothing but its host.
    std::string url(const std::string &path, const std::string &host = "") const {
        return "http://" + (host.empty() ? host_ : host) + ":" + std::to_string(port_) + path;
    }
    // The request lines seen so far.
    std::string requests() const {
        // Drops everything through the first newline, which ends the READY line: "READY 4000\nGET
        // /exact.xml\n" gives "GET /exact.xml\n". With no newline yet the log counts as empty.
        const std::string out = process_.output();
        const size_t at = out.find('\n');
        return at == std::string::npos ? std::string() : out.substr(at + 1);
    }

private:
    pu_testing::netns_process process_;
    std::string host_;
    int port_ = 0;
};

class ChapterGetters : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        ASSERT_TRUE(net.ok()) << net.error();
        // The populators register the makers' names, as in the daemon.
        for (auto create : {chapter_sony_transporter_populator_create,
                            chapter_panasonic_populator_create, chapter_sharp_populator_create}) {
            // Each populator is destroyed at once, since only the registration done on the way is
            // wanted. It has to come before item() parses attributes with those prefixes.
            pmetadata_populator *p = create();
            ASSERT_NE(p, nullptr);
            p->destroy(p);
        }
        peer = std::make_unique<source>(net.b, net.link.ip4_b);
        ASSERT_TRUE(peer->ok());
        pu_array_init(&objects, sizeof(pav_didl_object));
    }
    void TearDown() override { pav_didl_object_array_free_object(&objects); }

    // Builds and parses a one-item document. inner lands ahead of the fixed res, so a res inside
    // it becomes the first one; res_attrs is pasted straight after a closing quote and therefore
    // needs its own leading space. The returned object belongs to objects and must not be freed by
    // the caller.
    const pav_didl_object *item(const std::string &inner, const std::string &res_attrs = "") {
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:av=\"urn:schemas-sony-com:av\" xmlns:pxn=\"urn:schemas-panasonic-com:pxn\" "
            "xmlns:shp=\"urn:schemas-sharp-co-jp:shp\"><item id=\"r1\" parentID=\"0\" "
            "restricted=\"1\"><dc:title>t</dc:title><upnp:class>object.item.videoItem"
            "</upnp:class>" +
            inner + "<res protocolInfo=\"http-get:*:video/mpeg:*\"" + res_attrs +
            ">http://x/</res></item></DIDL-Lite>";
        // Parsing appends to the shared array, so the old count is the index of the new object:
        // with two already there, the third is at position 2.
        const uint32_t before = pu_array_count(&objects);
        EXPECT_TRUE(pav_didl_parser_packed_parse(text.c_str(), text.size(), &objects));
        return static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, before));
    }

    struct outcome {
        bool ok;
        std::string out;
    };
    // Runs get inside namespace a, where the peer is another host.
    outcome run(chapter_getter *g, const pav_didl_object *o, bool with_source = true) {
        // The address set is the one the recorder serves on, so URLs from url() with its default
        // host match it.
        if (with_source) {
            EXPECT_TRUE(pu_ip_set(&g->source_address, net.link.ip4_b.c_str(), 0));
        }
        outcome r{false, ""};
        // A network namespace is a property of the thread on Linux, so the getter runs in one that
        // belongs to namespace a. r is captured by reference and starts as a failure with no
        // output.
        EXPECT_TRUE(net.a.in_thread([&] {
            pu_uchar_buffer out;
            r.ok = g->get(g, o, out.get());
            r.out = out.str();
        }));
        // run() consumes the getter, so each call needs a freshly created one.
        g->free(g);
        return r;
    }

    // Declared before peer so that it is destroyed after it: the recorder goes first, then the
    // namespaces it ran in.
    pu_testing::netns_pair net{23};
    std::unique_ptr<source> peer;
    pu_array objects;
};

TEST_F(ChapterGetters, IdsAreFixed) {
    EXPECT_STREQ(chapter_sony_getter_get_id(), "68320c1c-966e-46ed-8141-8508a652ba9f");
    EXPECT_STREQ(chapter_panasonic_getter_get_id(), "e040b4e9-4f25-4685-9ca9-55551fa6ee2f");
    EXPECT_STREQ(chapter_sharp_getter_get_id(), "0dfe072f-6198-4bcc-8dce-db99cd8aa56b");
    EXPECT_STREQ(chapter_toshiba_getter_get_id(), "56410a5c-0b81-4cbd-9dfe-4e021cf3d198");
    EXPECT_STREQ(chapter_tshr_getter_get_id(), "aa4c54a7-c25c-4e82-a81f-4978316a79b7");
}

TEST_F(ChapterGetters, HttpKinds) {
    const std::string exact = peer->url("/exact.xml");
    struct row {
        const char *name;
        chapter_getter *(*create)();
        std::string inner, res_attrs;
        bool with_source;
        // Two flags separate three results: ok with a document, ok without one (the soft outcome),
        // and failure.
        bool ok, has_document;
        const char *request;  // the request line the peer must see, or NULL for none
    };
    // An oversized body or a redirect fails after its request went out, while a foreign address,
    // or no source address at all, ends softly before anything is sent. The sharp row uses a URL
    // that would otherwise be accepted, leaving the missing source address as the only reason.
    const row rows[] = {
        {"no property", chapter_sony_getter_create, "", "", true, true, false, nullptr},
        {"exactly the limit", chapter_sony_getter_create,
         "<av:chapterInfo>" + exact + "</av:chapterInfo>", "", true, true, true, "GET /exact.xml"},
        {"one byte over", chapter_sony_getter_create,
         "<av:chapterInfo>" + peer->url("/over.xml") + "</av:chapterInfo>", "", true, false, false,
         "GET /over.xml"},
        {"redirect not followed", chapter_sony_getter_create,
         "<av:chapterInfo>" + peer->url("/moved.xml") + "</av:chapterInfo>", "", true, false, false,
         "GET /moved.xml"},
        {"another host", chapter_sony_getter_create,
         "<av:chapterInfo>" + peer->url("/exact.xml", "10.77.23.9") + "</av:chapterInfo>", "", true,
         true, false, nullptr},
        {"loopback", chapter_sony_getter_create,
         "<av:chapterInfo>" + peer->url("/exact.xml", "127.0.0.1") + "</av:chapterInfo>", "", true,
         true, false, nullptr},
        {"no source address", chapter_sharp_getter_create,
         "<shp:chapterList>" + exact + "</shp:chapterList>", "", false, true, false, nullptr},
        {"panasonic on a later res only", chapter_panasonic_getter_create,
         "<res protocolInfo=\"http-get:*:video/mpeg:*\">http://x/</res>",
         " pxn:ChapterList=\"" + exact + "\"", true, true, false, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // The log only grows across rows, so its length here marks where this row's requests
        // begin. After one "GET /exact.xml\n" that is offset 15.
        const std::string before = peer->requests();
        const outcome got = run(r.create(), item(r.inner, r.res_attrs), r.with_source);
        EXPECT_EQ(got.ok, r.ok);
        EXPECT_EQ(!got.out.empty(), r.has_document) << got.out;
        if (r.has_document) {
            EXPECT_NE(got.out.find("TSHR"), std::string::npos);
        }
        const std::string seen = peer->requests().substr(before.size());
        if (r.request == nullptr) {
            EXPECT_EQ(seen, "");
        } else {
            // Comparing the whole remainder, not searching in it, also proves that there was just
            // one request; a followed redirect back to the recorder would add a second line.
            EXPECT_EQ(seen, std::string(r.request) + "\n");
        }
    }
}

TEST_F(ChapterGetters, SoapKinds) {
    const std::string control = peer->url("/cds/control");
    // A fault is the soft outcome.
    const outcome toshiba = run(chapter_toshiba_getter_create(control.c_str()), item(""));
    // Both checks are needed: true with empty output tells the soft outcome from a failure, which
    // could leave the output empty too.
    EXPECT_TRUE(toshiba.ok);
    EXPECT_EQ(toshiba.out, "");
    // The tag service's Result comes back unchanged, other types included.
    const outcome tshr = run(chapter_tshr_getter_create(control.c_str()), item(""));
    EXPECT_TRUE(tshr.ok);
    EXPECT_NE(tshr.out.find("type=\"Bookmark\""), std::string::npos) << tshr.out;
    EXPECT_NE(peer->requests().find("X_TShrGetTags"), std::string::npos);
}

}  // namespace
