// Source types read from settings texts: which files are accepted, the tag conditions against a
// device element, the copy counts of items, and the chapter getter choice.
#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <string>

#include "automation/ads_sourcetype.h"
#include "automation/tests/ads_test_didl.h"
#include "testing/pu_test_support.h"

namespace {

using namespace pemra::dmsp::ads;

// The root declares the ads namespace as the default, so fragments put between head and tail need
// no prefix to be in it. Cases that need another root or namespace spell out the whole document
// instead.
const std::string kHead = "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\"><sources>";
const std::string kTail = "</sources></ads>";

// Hands the text over with its explicit length. A null result means that the settings were
// refused, so callers test the pointer before they use it.
std::unique_ptr<sourcetypemgr> read(const std::string &text) {
    return sourcetypemgr::read_memory(text.data(), text.size(), "test.xml");
}

// The inner text goes in unescaped, so it has to be well-formed XML by itself unless the case is
// about a refusal.
std::string sources(const std::string &inner) {
    return kHead + inner + kTail;
}

// Ten values, the number that a copyCount list is accepted with below. Each carries its own
// position, so the count expected for a match can be read off the value: c7 stands at position 7
// and gives 7.
const std::string kTen = "c0,c1,c2,c3,c4,c5,c6,c7,c8,c9";

TEST(AdsSourceTypeFile, WhichFilesAreAccepted) {
    // The number of types is compared only when the text is accepted; in refused rows the 0 is a
    // filler.
    struct file_case {
        const char *what;
        std::string text;
        bool ok;
        size_t types;
    };
    // One bad setting refuses the whole text, not just its source. Neighbouring rows differ in one
    // detail, such as 9 against 10 values, so that a failure points at that rule. In the internal
    // entity row the entity stands for WRITABLE, a word that is read without trouble in the next
    // test, so the refusal does not come from the word.
    const file_case cases[] = {
        {"not XML", "<ads", false, 0},
        {"root in another namespace", "<ads xmlns=\"urn:other\"><sources/></ads>", false, 0},
        {"another root", "<x xmlns=\"urn:schemas-harlok-com:ads-1-0\"/>", false, 0},
        {"sources in another namespace are skipped",
         "<ads xmlns=\"urn:schemas-harlok-com:ads-1-0\" xmlns:o=\"urn:o\"><o:sources><o:source "
         "/></o:sources></ads>",
         true, 0},
        {"a source without type", sources("<source><format/></source>"), false, 0},
        {"a source with an empty type", sources("<source type=\"\"/>"), false, 0},
        {"two sources in file order", sources("<source type=\"a\"/><source type=\"b\"/>"), true, 2},
        {"copyCount with 9 values",
         sources("<source type=\"a\"><copyCount prop=\"p\" type=\"attr\">1,2,3,4,5,6,7,8,9"
                 "</copyCount></source>"),
         false, 0},
        {"copyCount with 10 values",
         sources("<source type=\"a\"><copyCount prop=\"p\" type=\"attr\">" + kTen +
                 "</copyCount></source>"),
         true, 1},
        {"copyCount without prop",
         sources("<source type=\"a\"><copyCount type=\"attr\">" + kTen + "</copyCount></source>"),
         false, 0},
        {"copyCount with an unknown onEmpty",
         sources("<source type=\"a\"><copyCount prop=\"p\" type=\"attr\" onEmpty=\"keep\">" + kTen +
                 "</copyCount></source>"),
         false, 0},
        {"copyCount with onEmpty in capitals",
         sources("<source type=\"a\"><copyCount prop=\"p\" type=\"attr\" onEmpty=\"MOVE\">" + kTen +
                 "</copyCount></source>"),
         true, 1},
        {"a chapter without type", sources("<source type=\"a\"><chapter/></source>"), false, 0},
        {"an empty allowedWriteStatus",
         sources("<source type=\"a\"><allowedWriteStatus/></source>"), false, 0},
        {"periodicSync with an interval that is no number",
         sources("<source type=\"a\"><periodicSync interval=\"x\" forcibility=\"1\"/></source>"),
         false, 0},
        {"periodicSync with a word outside the boolean words",
         sources(
             "<source type=\"a\"><periodicSync interval=\"60\" forcibility=\"maybe\"/></source>"),
         false, 0},
        {"periodicSync without forcibility",
         sources("<source type=\"a\"><periodicSync interval=\"60\"/></source>"), false, 0},
        {"a tag without condition",
         sources("<source type=\"a\"><format><tag ns=\"n\" name=\"m\"/></format></source>"), false,
         0},
        {"a document type with an internal entity is refused",
         "<!DOCTYPE ads [<!ENTITY x \"WRITABLE\">]>" +
             sources("<source type=\"a\"><allowedWriteStatus>&x;</allowedWriteStatus></source>"),
         false, 0},
        {"an external entity is not read",
         "<!DOCTYPE ads [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>" +
             sources("<source type=\"a\"><allowedWriteStatus>&x;</allowedWriteStatus></source>"),
         false, 0},
    };
    for (const file_case &c : cases) {
        // Names the row in failure messages, which would otherwise show just the line inside the
        // loop.
        SCOPED_TRACE(c.what);
        auto m = read(c.text);
        EXPECT_EQ(m != nullptr, c.ok);
        // EXPECT_EQ does not leave the test when it fails, so a null manager must be kept away
        // from the call on it.
        if (m) {
            EXPECT_EQ(m->types().size(), c.types);
        }
    }
}

TEST(AdsSourceTypeFile, TheSettingsOfASource) {
    // The unknown element other is tolerated. The interval 3600s gives 3600 although a letter
    // follows the digits, while the bare x of the table above is refused.
    auto m =
        read(sources("<source type=\"rec\"><chapter type=\"tshr\"/><allowedWriteStatus>WRITABLE,"
                     "UNKNOWN</allowedWriteStatus><allowedWriteStatus>MIXED</allowedWriteStatus>"
                     "<periodicSync interval=\"3600s\" forcibility=\"yes\"/><other/></source>"));
    ASSERT_TRUE(m);
    // The result is not freed here, and m stays alive for as long as t is used.
    isourcetype *t = m->find("rec");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(m->find("Rec"), nullptr) << "ids are compared exactly";
    EXPECT_EQ(t->chapter_type, "tshr");
    // The first element is split at its comma and the second one is appended, so the three words
    // keep their order in the text.
    EXPECT_EQ(t->allowed_write_statuses,
              (std::vector<std::string>{"WRITABLE", "UNKNOWN", "MIXED"}));
    EXPECT_EQ(t->periodic_sync_interval, 3600u);
    EXPECT_TRUE(t->periodic_sync_forcibility);
}

TEST(AdsSourceTypeFile, TheFileIsReadFromItsPath) {
    pu_testing::scratch_dir dir;
    // Nothing has been written to the scratch directory yet, so the name cannot exist, and the
    // reader has to answer with an empty result.
    EXPECT_FALSE(sourcetypemgr::read_file(dir.file("missing.xml").c_str()));
    ASSERT_TRUE(pu_testing::write_file(dir.file("s.xml"), sources("<source type=\"a\"/>")));
    auto m = sourcetypemgr::read_file(dir.file("s.xml").c_str());
    ASSERT_TRUE(m);
    EXPECT_NE(m->find("a"), nullptr);
    // The path climbs from the test source directory to the example settings, so a change to the
    // format that the example does not follow fails here.
    EXPECT_TRUE(
        sourcetypemgr::read_file(PU_TEST_SOURCE_DIR "/../../conf/settings/ads_settings.xml"))
        << "the example settings file";
}

// A device element with a friendlyName, an empty modelNumber and no modelName.
class AdsSourceTypeMatch : public ::testing::Test {
protected:
    void SetUp() override {
        // There is no white space between root and device. With a line break there, the first
        // child of root would be a text node and the probe target would not point at the device
        // element.
        const std::string desc =
            "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><friendlyName>Living "
            "Recorder</friendlyName><modelNumber></modelNumber></device></root>";
        doc_ = xmlReadMemory(desc.data(), static_cast<int>(desc.size()), "d", nullptr, 0);
        ASSERT_NE(doc_, nullptr);
        // The target borrows a node of doc_ and is valid until TearDown frees the document.
        target_.device = xmlDocGetRootElement(doc_)->children;
        target_.location = "http://10.0.0.9/desc.xml";
    }
    // GoogleTest calls this even after a failed assertion in SetUp; xmlFreeDoc accepts the null
    // pointer that doc_ then holds.
    void TearDown() override { xmlFreeDoc(doc_); }

    // Wraps the formats in a single source of type t and identifies the prepared device with it.
    // The id starts out empty, so reading t afterwards means that the formats matched.
    bool matches(const std::string &formats) {
        auto m = read(sources("<source type=\"t\">" + formats + "</source>"));
        // The ASSERT macros return without a value and cannot be used in a function returning
        // bool, hence the EXPECT followed by an explicit return.
        EXPECT_TRUE(m);
        if (!m) return false;
        std::string id;
        m->identify(&id, target_);
        return id == "t";
    }
    // Builds one tag in the namespace of the device description. The arguments go into attributes
    // unescaped, so they must not hold quotes, ampersands or angle brackets.
    static std::string tag(const char *name, const char *condition, const char *value) {
        return std::string("<tag ns=\"urn:schemas-upnp-org:device-1-0\" name=\"") + name +
               "\" condition=\"" + condition + "\" value=\"" + value + "\"/>";
    }

    xmlDoc *doc_ = nullptr;
    device_probe_target target_;
};

TEST_F(AdsSourceTypeMatch, TagConditions) {
    struct tag_case {
        const char *name, *condition, *value;
        bool match;
    };
    // The element text is Living Recorder. Case is ignored in the value (LIV is a start of it) and
    // in the condition word (!Equal works like !equal). equal needs the whole text, so Living
    // alone fails and its negation matches. An unknown word such as sortof does not refuse the
    // settings, it just never matches here.
    const tag_case cases[] = {
        {"friendlyName", "equal", "living recorder", true},
        {"friendlyName", "equal", "Living", false},
        {"friendlyName", "!Equal", "Living", true},
        {"friendlyName", "!equal", "LIVING RECORDER", false},
        {"friendlyName", "contain", "ing rec", true},
        {"friendlyName", "!contain", "ing rec", false},
        {"friendlyName", "startWith", "LIV", true},
        {"friendlyName", "!startWith", "LIV", false},
        {"friendlyName", "endWith", "ORDER", true},
        {"friendlyName", "!endWith", "x", true},
        {"friendlyName", "any", "", true},
        {"friendlyName", "sortof", "Living Recorder", false},
        // absent and empty elements never match, whatever the code
        {"modelName", "!contain", "x", false},
        {"modelName", "any", "", false},
        {"modelNumber", "!equal", "x", false},
        {"modelNumber", "any", "", false},
    };
    for (const tag_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.condition + " " + c.value);
        EXPECT_EQ(matches("<format>" + tag(c.name, c.condition, c.value) + "</format>"), c.match);
    }
}

TEST_F(AdsSourceTypeMatch, GroupsAreOrAndConditionsInsideOneAreAnd) {
    // The friendlyName contains Recorder but not Player, so yes holds for the prepared device and
    // no does not.
    const std::string yes = tag("friendlyName", "contain", "Recorder");
    const std::string no = tag("friendlyName", "contain", "Player");
    EXPECT_FALSE(matches("")) << "a source without format is no server's type";
    EXPECT_TRUE(matches("<format/>")) << "an empty format matches every server";
    EXPECT_FALSE(matches("<format>" + yes + no + "</format>"));
    EXPECT_TRUE(matches("<format>" + no + "</format><format>" + yes + "</format>"));
    EXPECT_TRUE(matches("<format>" + yes + yes + "</format>"));
}

TEST_F(AdsSourceTypeMatch, TheFirstTypeInFileOrderWins) {
    // Both sources fit the device, a through its non-empty friendlyName and b through the empty
    // format, so only the file order can decide between them.
    auto m = read(sources("<source type=\"a\"><format>" + tag("friendlyName", "any", "") +
                          "</format></source><source type=\"b\"><format/></source>"));
    ASSERT_TRUE(m);
    // Starts with a leftover text to show that identify replaces what the string held before.
    std::string id = "stale";
    m->identify(&id, target_);
    EXPECT_EQ(id, "a");
    // A source without format matches nothing. The id still holds a from the step above and has to
    // be emptied, not left as it was.
    auto none = read(sources("<source type=\"a\"/>"));
    none->identify(&id, target_);
    EXPECT_EQ(id, "");
}

TEST(AdsSourceTypeProbe, ASonyAutoSyncContainerNeedsNoRequest) {
    auto m = read(sources("<source type=\"bdz\"><format><exportableBdz/></format></source>"));
    ASSERT_TRUE(m);
    struct bdz_case {
        const char *what;
        std::string device;
        const char *id;
    };
    // The container has to be in the Sony namespace and hold text. In the last row the element has
    // no prefix and so falls into the default namespace of the root, which is the UPnP device one.
    const bdz_case cases[] = {
        {"an auto-sync container",
         "<device xmlns:av=\"urn:schemas-sony-com:av\"><av:videoAutoSyncContainer>V1"
         "</av:videoAutoSyncContainer></device>",
         "bdz"},
        {"an empty one and no ContentDirectory",
         "<device xmlns:av=\"urn:schemas-sony-com:av\"><av:videoAutoSyncContainer/></device>", ""},
        {"another namespace",
         "<device><videoAutoSyncContainer>V1</videoAutoSyncContainer></device>", ""},
    };
    for (const bdz_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string desc =
            "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + c.device + "</root>";
        xmlDoc *doc = xmlReadMemory(desc.data(), static_cast<int>(desc.size()), "d", nullptr, 0);
        ASSERT_NE(doc, nullptr);
        device_probe_target t;
        // As in the fixture above, the root has no white space before device, so its first child
        // is the element itself. The target borrows it, and the document is freed only after
        // identify has returned.
        t.device = xmlDocGetRootElement(doc)->children;
        t.location = c.what;  // one cache entry per case
        std::string id;
        m->identify(&id, t);
        EXPECT_EQ(id, c.id);
        xmlFreeDoc(doc);
    }
}

// The attrs text is placed directly behind the closing quote of protocolInfo, so it has to begin
// with a space.
std::string res(const std::string &flags, const std::string &attrs = "") {
    return "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_JP_T;DLNA.ORG_FLAGS=" +
           flags + "\"" + attrs + ">http://10.0.0.9/1.ts</res>";
}
// The flag word is in the first eight hex digits: 00001000 is 1 shifted by 12 and 00002000 is 1
// shifted by 13. kNone has a different bit set, so it is a present flag text with neither of the
// two.
const std::string kMove = "00001000000000000000000000000000";  // bit 12
const std::string kCopy = "00002000000000000000000000000000";  // bit 13
const std::string kNone = "00100000000000000000000000000000";
// Declares the cc prefix that the count elements and attributes of the items use. It is passed to
// each item as attribute text, hence the leading space.
const std::string kNs = " xmlns:cc=\"urn:test-copy\"";

TEST(AdsCopyCount, TheDlnaFlagsDecideFirst) {
    // The type base has no copyCount, so its result comes from the flags alone; elem can also look
    // at the cc:count element of the item.
    auto m =
        read(sources("<source type=\"base\"/><source type=\"elem\"><copyCount ns=\"urn:test-copy\" "
                     "prefix=\"cc\" prop=\"count\" type=\"element\" onEmpty=\"copy\">" +
                     kTen + "</copyCount></source>"));
    ASSERT_TRUE(m);
    struct flag_case {
        const char *type;
        std::string item;
        bool ok;
        int32_t count;
    };
    // With the copy flag the answer is -1 even though c3 is present. With the move flag c3 is
    // looked up and gives 3, or 0 for a type without copyCount. With neither flag the call fails,
    // and c3 does not rescue it.
    const flag_case cases[] = {
        {"base", res(kMove), true, 0},
        {"base", res(kCopy), true, -1},
        {"base", res(kNone), false, 0},
        {"base", "<res protocolInfo=\"http-get:*:video/mpeg:*\">u</res>", false, 0},
        {"base", "<res>u</res>", false, 0},
        {"elem", res(kCopy) + "<cc:count>c3</cc:count>", true, -1},
        {"elem", res(kMove) + "<cc:count>c3</cc:count>", true, 3},
        {"elem", res(kNone) + "<cc:count>c3</cc:count>", false, 0},
    };
    for (const flag_case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.item);
        ads_testing::didl_item item(c.item, kNs);
        ASSERT_TRUE(item.ok());
        // 99 is a value that no row expects, so a call that reports success without writing the
        // count is noticed.
        int32_t count = 99;
        EXPECT_EQ(m->find(c.type)->get_copy_count(item.object(), item.res(), &count), c.ok);
        if (c.ok) {
            EXPECT_EQ(count, c.count);
        }
    }
}

TEST(AdsCopyCount, ElementAndAttributeModes) {
    // Builds a source whose copyCount looks for count in the mode spelled elem and for info in the
    // other spellings. The rows for elemental and element have no count in the item, so they test
    // just the onEmpty setting.
    auto file = [](const char *type, const char *mode, const char *on_empty, const char *values) {
        return "<source type=\"" + std::string(type) +
               "\"><copyCount ns=\"urn:test-copy\" prefix=\"cc\" prop=\"" +
               (std::string(mode) == "elem" ? "count" : "info") + "\" type=\"" + mode +
               "\" onEmpty=\"" + on_empty + "\">" + values + "</copyCount></source>";
    };
    // In attribute mode a value matches if its first occurrence ends the attribute. For x11, the
    // value 1 is first found at index 1 and does not reach the end, while 11 does, so the result
    // is position 1. For 111, both are first found at index 0 and stop short of the end, so the
    // result is -1.
    const char *suffixes = "1,11,z2,z3,z4,z5,z6,z7,z8,z9";
    auto m = read(sources(
        file("ea", "elem", "auto", kTen.c_str()) + file("ec", "elemental", "copy", kTen.c_str()) +
        file("em", "element", "move", kTen.c_str()) + file("aa", "attr", "auto", suffixes) +
        file("ac", "attr", "copy", suffixes) + file("am", "attr", "move", suffixes) +
        file("Ea", "Elem", "auto", kTen.c_str())));
    ASSERT_TRUE(m);
    struct mode_case {
        const char *type;
        std::string extra;  // after the res, or attributes of the res for attribute mode
        bool on_res;
        int32_t count;
    };
    // When nothing is found, copy gives -1 and move gives 0. auto depends on the mode: 0 for a
    // missing element, -1 for a missing attribute. That difference is how the Ea row shows which
    // mode the capital letter led to.
    const mode_case cases[] = {
        {"ea", "<cc:count>c7</cc:count>", false, 7},
        {"ea", "<cc:count>C7</cc:count>", false, -1},  // exact lookup
        {"ea", "", false, 0},
        {"ec", "", false, -1},
        {"em", "", false, 0},
        {"Ea", "", true, -1},  // "Elem" is not "elem": attribute mode, no attribute
        {"aa", " cc:info=\"x11\"", true, 1},
        {"aa", " cc:info=\"x1\"", true, 0},
        {"aa", " cc:info=\"111\"", true, -1},  // neither first occurrence ends the text
        {"aa", " cc:info=\"cz9\"", true, 9},
        {"aa", "", true, -1},
        {"ac", "", true, -1},
        {"am", "", true, 0},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.extra);
        // The move flag is used throughout, because with the copy flag the count would be -1
        // before the configured values mattered.
        std::string inner = c.on_res ? res(kMove, c.extra) : res(kMove) + c.extra;
        ads_testing::didl_item item(inner, kNs);
        ASSERT_TRUE(item.ok());
        int32_t count = 99;
        ASSERT_TRUE(m->find(c.type)->get_copy_count(item.object(), item.res(), &count));
        EXPECT_EQ(count, c.count);
    }
}

chapter_getter *g_created = nullptr;
// The creating function is a plain function without captured state, so it leaves the address it
// was given here for the test to check.
std::string g_control_url;
const char *tshr_id() {
    return "tshr";
}
const char *sony_id() {
    return "sony";
}
// The braces zero the remaining fields, so a source address seen later was put there by the
// manager. The free hook deletes with the counterpart of the new used here.
chapter_getter *create_getter(const char *control_url) {
    g_control_url = control_url != nullptr ? control_url : "(none)";
    g_created = new chapter_getter{};
    g_created->free = [](chapter_getter *g) { delete g; };
    return g_created;
}
// Stands for a kind that is registered but cannot deliver a getter.
chapter_getter *create_nothing(const char *) {
    return nullptr;
}

TEST(AdsChapterGetter, TheTypesKindIsCreatedWithTheSourcesAddress) {
    // Four situations: a kind that creates a getter, a kind that returns null, a type name that no
    // registered kind has, and a source without a chapter element.
    auto m =
        read(sources("<source type=\"t\"><chapter type=\"tshr\"/></source>"
                     "<source type=\"s\"><chapter type=\"sony\"/></source>"
                     "<source type=\"o\"><chapter type=\"other\"/></source><source type=\"n\"/>"));
    ASSERT_TRUE(m);
    m->set_chapter_getter_kinds({{tshr_id, create_getter, true}, {sony_id, create_nothing, false}});
    pu_ip sender;
    pu_ip_init(&sender);
    ASSERT_TRUE(pu_ip_set(&sender, "10.0.0.9", 0));
    chapter_getter *g = nullptr;
    ASSERT_TRUE(m->make_chapter_getter("t", "http://10.0.0.9/cds", &sender, &g));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g_control_url, "http://10.0.0.9/cds");
    // create_getter receives just the control address, so the sender must have been copied in by
    // make_chapter_getter after the creation.
    EXPECT_TRUE(pu_ip_addr_equal(&g->source_address, &sender));
    g->free(g);
    // g still holds the pointer freed above. The null check after this call therefore also shows
    // that a failing call clears the output.
    EXPECT_FALSE(m->make_chapter_getter("s", "http://10.0.0.9/cds", &sender, &g));
    EXPECT_EQ(g, nullptr);
    // An unregistered kind, like a source without chapter below, counts as success with no getter.
    // Callers have to check the pointer as well as the result.
    EXPECT_TRUE(m->make_chapter_getter("o", "http://10.0.0.9/cds", &sender, &g));
    EXPECT_EQ(g, nullptr);
    EXPECT_TRUE(m->make_chapter_getter("n", "http://10.0.0.9/cds", &sender, &g));
    EXPECT_EQ(g, nullptr);
}

}  // namespace
