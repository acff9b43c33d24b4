// Content objects as JSON from DIDL-Lite fixtures: masking by age limit, the copy-count chain,
// thumbnail ranks, removability, member order, and string escaping that keeps every reply JSON.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <string>

#include "control/hdrl_record_destination.h"
#include "testing/pu_test_support.h"
#include "transfer/tool/transfer_tool_json.h"
#include "transfer/tool/transfer_tool_pin.h"

namespace {

// One character that takes three bytes in UTF-8. A masked title holds one of these for each
// character of the real title, not for each byte, so expected titles are built by repeating it.
const std::string kMask = "\xef\xbc\x8a";

std::string fixture(const char *name) {
    return pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/" + name);
}

// The pointers in by_id point into doc, so they hold only while this reply lives and doc is not
// parsed again. Each test therefore uses a new reply for each write.
struct reply {
    bool ok = false;
    std::string text;
    rapidjson::Document doc;
    std::map<std::string, const rapidjson::Value *> by_id;
};

// Writes the objects as the list of a reply and parses it as JSON.
void write(const std::string &didl, uint32_t age, const pu_array *destinations, bool remote,
           reply *out, transfer_tool_browser_hooks *hooks = nullptr) {
    // The ASSERT macros return from this helper alone, which is why it is void. After a failure
    // the calling test goes on with by_id empty or incomplete, a case obj() has to bear.
    ASSERT_TRUE(transfer_tool_json_register_names());
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    // The writer appends bare objects to the text it is given. The brackets added around its
    // output turn the whole into a JSON array that can be parsed.
    pu_uchar_array_cats(&text, "[\r\n");
    out->ok = transfer_tool_write_didl_json(hooks, didl.data(), didl.size(), nullptr, &text, age,
                                            false, destinations, remote);
    pu_uchar_array_cats(&text, "]\r\n");
    // The text is copied by its count, with no need for a terminating zero, and the array is freed
    // before ok is asserted, so a failed write does not leak it.
    out->text.assign(static_cast<const char *>(text.data), pu_array_count(&text));
    pu_array_free(&text);
    ASSERT_TRUE(out->ok);
    out->doc.Parse(out->text.c_str(), out->text.size());
    ASSERT_FALSE(out->doc.HasParseError()) << out->text;
    ASSERT_TRUE(out->doc.IsArray());
    for (const auto &o : out->doc.GetArray()) out->by_id[o["id"].GetString()] = &o;
}

// An unknown id gives a JSON null instead of dereferencing the end of the map. Looking up a member
// on that null trips a rapidjson assertion, so check IsObject() first where an id may be missing.
const rapidjson::Value &obj(const reply &r, const char *id) {
    static const rapidjson::Value none;
    auto it = r.by_id.find(id);
    return it == r.by_id.end() ? none : *it->second;
}

TEST(TransferToolMask, OneRuleInSixtyFourBits) {
    // The cases fit the rule "rated, and rating + 3 is above the limit": 0x10 is 16, so 19 is
    // above limit 18 but not above limit 19. In 32 bits 0xFFFFFFFE + 3 would wrap to 1 and leave
    // the title readable at limit 18. A limit of 0xFFFFFFFF masks nothing, even at the highest
    // rating.
    struct {
        bool rated;
        uint32_t rating, limit;
        bool masked;
    } const cases[] = {
        {true, 0x10, 18, true},
        {true, 0x10, 19, false},
        {true, 0x10, 0, true},
        {true, 0x00, 0, true},
        {true, 0x10, 0xFFFFFFFFu, false},
        {true, 0xFFFFFFFEu, 18, true},
        {true, 0xFFFFFFFEu, 0xFFFFFFFEu, true},
        {true, 0xFFFFFFFFu, 0xFFFFFFFFu, false},
        {false, 0x10, 0, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(!!transfer_tool_is_masked(c.rated, c.rating, c.limit), c.masked)
            << c.rating << " " << c.limit;
    }
    uint32_t r = 0;
    EXPECT_TRUE(transfer_tool_parse_rating("0xFFFFFFFE", &r));
    EXPECT_EQ(r, 0xFFFFFFFEu);
    // In turn: no 0x prefix, no digits after it, a character that is not hex, a value one above
    // the 32-bit maximum, a word, and nothing at all.
    for (const char *bad : {"16", "0x", "0x1G", "0x100000000", "PG", ""}) {
        EXPECT_FALSE(transfer_tool_parse_rating(bad, &r)) << bad;
    }
}

TEST(TransferToolObjects, RatedTitlesAreMaskedByTheAgeLimit) {
    struct {
        uint32_t limit;
        bool r10, r0, rbig;
    } const cases[] = {{18, true, false, true},
                       {19, false, false, true},
                       {0, true, true, true},
                       {TRANSFER_TOOL_AGE_UNLIMITED, false, false, false}};
    const std::string didl = fixture("rated.didl");
    for (const auto &c : cases) {
        reply r;
        write(didl, c.limit, nullptr, false, &r);
        // Ten marks, because the space in the title is masked like a letter.
        const std::string masked10 = kMask + kMask + kMask + kMask + kMask + kMask + kMask + kMask +
                                     kMask + kMask;  // "Rated show"
        // One branch is a std::string, so the conditional yields a std::string and the comparison
        // is by content, not by pointer.
        EXPECT_EQ(obj(r, "r10")["title"].GetString(), c.r10 ? masked10 : "Rated show");
        EXPECT_EQ(obj(r, "r0")["title"].GetString(), c.r0 ? kMask + kMask + kMask + kMask : "Zero");
        EXPECT_EQ(obj(r, "rbig")["title"].GetString(), c.rbig ? kMask + kMask + kMask : "Big");
        // Having no rating differs from a rating of zero: at limit 0 the title "Zero" is masked
        // while this one stays readable.
        EXPECT_STREQ(obj(r, "unrated")["title"].GetString(), "Free");
        // Rated objects carry the lock whether masked or not; an unreadable rating is none.
        EXPECT_TRUE(obj(r, "r10")["parentalLock"].GetBool());
        EXPECT_TRUE(obj(r, "r0")["parentalLock"].GetBool());
        EXPECT_FALSE(obj(r, "unrated").HasMember("parentalLock"));
        EXPECT_EQ(obj(r, "r10")["uploadable"].GetBool(), !c.r10);
    }
}

TEST(TransferToolObjects, CopyCountsFollowTheirChainOfSources) {
    reply r;
    write(fixture("objects.didl"), 0, nullptr, false, &r);
    struct {
        const char *id;
        int64_t count;  // -2: no member
    } const cases[] = {
        {"pxn", 1},  // pxn:CopyCount 11 is skipped; pemra:copyCount 0 reads 1
        {"regza", 99},
        {"move", 3},              // the res count comes before allowedUse
        {"allowed", 4000000000},  // MOVE: has no bound
        {"ccnum", 9},             // av:COGCount 11 is skipped
        {"flag", -1},             // DLNA.ORG_FLAGS bit 12 without a count
        {"plain", -2},
    };
    // An absent member needs its own marker, -2, because -1 is a value the reply can really carry,
    // as the "flag" object shows.
    for (const auto &c : cases) {
        const auto &o = obj(r, c.id);
        ASSERT_TRUE(o.IsObject()) << c.id;
        if (c.count == -2) {
            EXPECT_FALSE(o.HasMember("copyCount")) << c.id;
        } else {
            ASSERT_TRUE(o.HasMember("copyCount")) << c.id;
            // Read as 64 bits because 4000000000 does not fit a signed 32-bit integer.
            EXPECT_EQ(o["copyCount"].GetInt64(), c.count) << c.id;
        }
    }
}

TEST(TransferToolObjects, ThumbnailsTakeTheBestRankAndLaterEntriesWinTies) {
    reply r;
    write(fixture("objects.didl"), 0, nullptr, false, &r);
    EXPECT_STREQ(obj(r, "thumbs1")["thumbnailUrl"].GetString(), "http://box/tn.jpg");
    EXPECT_STREQ(obj(r, "thumbs2")["thumbnailUrl"].GetString(), "http://box/tn.jpg");
    EXPECT_STREQ(obj(r, "thumbs3")["thumbnailUrl"].GetString(), "http://box/none.jpg");
    EXPECT_STREQ(obj(r, "thumbs4")["thumbnailUrl"].GetString(), "http://box/med.jpg");
    EXPECT_FALSE(obj(r, "plain").HasMember("thumbnailUrl"));
    // The fixtures show only which URL wins in the end, so two ranks are also checked directly.
    EXPECT_EQ(transfer_tool_jpeg_profile_rank("JPEG_LRG"), 4u);
    EXPECT_EQ(transfer_tool_jpeg_profile_rank("PNG_TN"), 5u);
}

TEST(TransferToolObjects, RemovableNeedsDestinationsAndNoUploadDirectory) {
    reply without;
    write(fixture("objects.didl"), 0, nullptr, false, &without);
    // With no destination list nothing is removable, whatever the object. "plain" and "box" are in
    // this loop so that the same two ids can turn true below, once a destination is given.
    for (const char *id : {"plain", "controls", "upload", "empty", "box", "pxn"}) {
        EXPECT_FALSE(obj(without, id)["removable"].GetBool()) << id;
    }
    pu_array destinations;
    hdrl_record_destination_array_init(&destinations);
    hdrl_record_destination d{};
    ASSERT_TRUE(hdrl_record_destination_init(&d, nullptr, "Disk", "/share", "/share/upload",
                                             nullptr, nullptr, 1));
    ASSERT_TRUE(hdrl_record_destination_array_add(&destinations, &d));
    reply with;
    // Same fixture and age limit as the first write, so the destination list alone accounts for
    // any change in removable.
    write(fixture("objects.didl"), 0, &destinations, false, &with);
    EXPECT_TRUE(obj(with, "plain")["removable"].GetBool());
    EXPECT_TRUE(obj(with, "box")["removable"].GetBool());
    EXPECT_FALSE(obj(with, "upload")["removable"].GetBool());
    EXPECT_FALSE(obj(with, "empty")["removable"].GetBool());
    EXPECT_FALSE(obj(with, "pxn")["removable"].GetBool());
    hdrl_record_destination_array_free_object(&destinations);
    // Remote objects have no removable member.
    reply remote;
    write(fixture("objects.didl"), 0, nullptr, true, &remote);
    // Absent, not false: a client can tell a remote object from a local one that may not be
    // removed.
    EXPECT_FALSE(obj(remote, "plain").HasMember("removable"));
    EXPECT_FALSE(obj(remote, "plain")["dn_movable"].GetBool());
    // A movable protected res is chosen with its cleartext size; "protected" (any case) is not
    // movable.
    EXPECT_TRUE(obj(remote, "dtcp")["dn_movable"].GetBool());
    EXPECT_EQ(obj(remote, "dtcp")["size"].GetUint64(), 77u);
    EXPECT_FALSE(obj(remote, "dtcp").HasMember("uploadable"));
    EXPECT_FALSE(obj(remote, "dtcpro")["dn_movable"].GetBool());
}

TEST(TransferToolObjects, MembersComeInTheirOrderWithCrlfLayout) {
    const std::string didl = fixture("objects.didl");
    // Cuts one item out of the fixture and wraps it in the fixture's own root tag, which keeps the
    // namespace declarations. This relies on the root tag being the first tag in the file, since
    // the head is taken up to the first '>'. The 7 is the length of "</item>".
    const size_t begin = didl.find("<item id=\"plain\"");
    const size_t end = didl.find("</item>", begin) + 7;
    const std::string one =
        didl.substr(0, didl.find('>') + 1) + didl.substr(begin, end - begin) + "</DIDL-Lite>";
    reply r;
    write(one, 0, nullptr, false, &r);
    // The raw text is compared because parsing would lose the member order and the line breaks. An
    // exact match also proves that members without a value, such as copyCount and thumbnailUrl,
    // are left out.
    EXPECT_EQ(r.text,
              "[\r\n{\r\n\"id\": \"plain\",\r\n\"parentId\": \"dir\",\r\n\"removable\": false,\r\n"
              "\"title\": \"News \\\"at\\\" 7\\\\\",\r\n\"class\": \"item\",\r\n"
              "\"mediaType\": \"video\",\r\n\"date\": \"2024-05-01T19:00:00.000\",\r\n"
              "\"url\": \"http://box/plain.ts\",\r\n\"profile\": \"MPEG_TS_JP_T\",\r\n"
              "\"size\": 1000,\r\n\"duration\": 1800000,\r\n\"uploadable\": true,\r\n"
              "\"autoRemoveProtected\": false\r\n}\r\n]\r\n");
}

TEST(TransferToolObjects, ControlCharactersInTitlesAreEscaped) {
    reply r;
    write(fixture("objects.didl"), TRANSFER_TOOL_AGE_UNLIMITED, nullptr, false, &r);
    // The parsed value holds the real control characters again, while the raw text checked next
    // must hold them as backslash escapes. Unescaped, they would already have failed the parse in
    // write().
    EXPECT_STREQ(obj(r, "controls")["title"].GetString(), "line\r\ntab\tend");
    EXPECT_NE(r.text.find("line\\r\\ntab\\tend"), std::string::npos);
    EXPECT_STREQ(obj(r, "controls")["mediaType"].GetString(), "audio");
    EXPECT_STREQ(obj(r, "box")["class"].GetString(), "container");
}

TEST(TransferToolWriters, EveryStringIsJsonAndBadUtf8BecomesReplacement) {
    // Each bad byte becomes one replacement character and counts as one mark. The cut-off sequence
    // e3 81 gives two of each, whereas e3 81 82 is one whole character and gives one mark. Masking
    // and escaping thus agree on the number of characters.
    struct {
        std::string in, escaped, masked;
    } const cases[] = {
        {"a\"b\\c", "a\\\"b\\\\c", kMask + kMask + kMask + kMask + kMask},
        {std::string("x\x01y\x1f", 4), "x\\u0001y\\u001f", kMask + kMask + kMask + kMask},
        {"\xff"
         "ok",
         "\xef\xbf\xbd"
         "ok",
         kMask + kMask + kMask},
        {"\xe3\x81", "\xef\xbf\xbd\xef\xbf\xbd", kMask + kMask},
        {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", kMask + kMask},
        {"\xe3\x81\x82", "\xe3\x81\x82", kMask},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        pu_uchar_array t;
        pu_uchar_array_init(&t);
        // The three writers append to the same text and add no separator themselves, so the commas
        // come from here and the braces for the parse are added later.
        ASSERT_TRUE(json_cat_string(&t, "v", c.in));
        ASSERT_TRUE(pu_uchar_array_cats(&t, ","));
        ASSERT_TRUE(json_cat_masked_title(&t, "m", c.in));
        ASSERT_TRUE(pu_uchar_array_cats(&t, ","));
        ASSERT_TRUE(json_cat_title(&t, "t", c.in));
        const std::string text(static_cast<const char *>(t.data), pu_array_count(&t));
        pu_array_free(&t);
        EXPECT_EQ(text, "\"v\": \"" + c.escaped + "\",\"m\": \"" + c.masked + "\",\"t\": \"" +
                            c.escaped + "\"");
        rapidjson::Document doc;
        const std::string wrapped = "{" + text + "}";
        doc.Parse(wrapped.c_str(), wrapped.size());
        EXPECT_FALSE(doc.HasParseError()) << wrapped;
    }
}

// Hooks run after the object's own members, which end without a comma, so a hook must write the
// separator before its member. The data pointer is the one given when the hook was added.
pu_bool add_member(const pav_didl_object *, pu_uchar_array *text, void *data) {
    pu_uchar_array_cats(text, ",\r\n");
    return json_cat_string(text, "hook", static_cast<const char *>(data));
}

TEST(TransferToolHooks, AddedOncePerPairAndCalledInOrder) {
    transfer_tool_browser_hooks hooks;
    char a[] = "a", b[] = "b";
    EXPECT_TRUE(transfer_tool_browser_hooks_add(&hooks, add_member, a));
    // Adding a pair again succeeds but changes nothing. The same function with other data is a
    // separate entry, so three adds leave two entries.
    EXPECT_TRUE(transfer_tool_browser_hooks_add(&hooks, add_member, a));
    EXPECT_TRUE(transfer_tool_browser_hooks_add(&hooks, add_member, b));
    EXPECT_EQ(hooks.entries.size(), 2u);
    reply r;
    write(fixture("rated.didl"), 0, nullptr, false, &r, &hooks);
    // The closing brace in the searched text proves that hook members come last in the object, in
    // the order they were added.
    EXPECT_NE(r.text.find("\"hook\": \"a\",\r\n\"hook\": \"b\"\r\n}"), std::string::npos) << r.text;
    EXPECT_TRUE(transfer_tool_browser_hooks_del(&hooks, add_member, a));
    // Removing a pair that is already gone still reports success and leaves the entry for b alone.
    EXPECT_TRUE(transfer_tool_browser_hooks_del(&hooks, add_member, a));
    EXPECT_EQ(hooks.entries.size(), 1u);
}

TEST(TransferToolObjects, MissingRequiredMembersFailTheList) {
    // The dc and upnp prefixes are declared here so that each body is well-formed XML and is
    // rejected for its content, not by the parser.
    const std::string head =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">";
    // The bodies lack, in turn, the id, the title and the class. The last has all three but a size
    // that is not a number, and it fails as well.
    for (const char *body :
         {"<item parentID=\"p\"><dc:title>t</dc:title><upnp:class>object.item</upnp:class></item>",
          "<item id=\"i\" parentID=\"p\"><upnp:class>object.item</upnp:class></item>",
          "<item id=\"i\" parentID=\"p\"><dc:title>t</dc:title></item>",
          "<item id=\"i\" parentID=\"p\"><dc:title>t</dc:title><upnp:class>object.item</upnp:class>"
          "<res protocolInfo=\"http-get:*:video/mpeg:*\" size=\"12x\">u</res></item>"}) {
        const std::string didl = head + body + "</DIDL-Lite>";
        pu_uchar_array t;
        pu_uchar_array_init(&t);
        // Called directly because write() asserts success. The text array stays with the caller
        // after a failure and is freed here all the same.
        EXPECT_FALSE(transfer_tool_write_didl_json(nullptr, didl.data(), didl.size(), nullptr, &t,
                                                   0, false, nullptr, false))
            << body;
        pu_array_free(&t);
    }
}

}  // namespace
