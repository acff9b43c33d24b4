// CreateObject, UpdateObject, DestroyObject and CreateReference on a started entity without a
// stack: codes for the box and for network clients, what is stored, what clients may not
// choose, and the URL placeholders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/tests/cds_entity_fixture.h"

namespace {

using pu_cds_test::CdsEntity;
using pu_cds_test::kLocalPeer;
using pu_cds_test::kNetworkPeer;
using pu_cds_test::request;

// Runs the create, update, destroy and reference actions directly on a started entity and compares
// the returned UPnP codes and the stored DIDL-Lite. The fixture seeds the same five objects before
// each test, and its wrappers turn one action call into a plain value: a request is built from a
// peer and headers, the action runs, and its code or result is copied out. What was stored is read
// back by browsing as the local peer. Order matters inside the tests, because later calls build on
// objects that earlier ones created, changed or removed. The last test needs no entity and checks
// two helper functions alone.
const std::vector<std::string> kAdmin = {"x-access-mode: admin"};

// The body is inserted as it stands, without escaping. A body of "garbage" therefore still gives a
// well-formed document, one whose root holds text and no object.
std::string didl(const std::string &body) {
    return std::string(pu_categorizer_test::didl_start()) + body + "</DIDL-Lite>";
}

class CdsWrite : public CdsEntity {
protected:
    // A fatal assertion here skips the test body, but TearDown still runs, so the URL base is
    // initialised before anything else that can fail.
    void SetUp() override {
        CdsEntity::SetUp();
        ASSERT_TRUE(pmetadata_resource_url_base_init(&base));
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/media/"));
        manager.url_base = &base;
        // The setter takes no entity, so this registration outlives the fixture object unless
        // TearDown takes it back.
        content_directory_service_set_populator_manager(&manager);
        // The tests lean on these pairs: "free" is unrestricted inside the unrestricted "open",
        // "locked" is restricted inside "closed", and "closed" refuses network clients. Parents
        // are listed before their children.
        write(
            {"<container id=\"open\" parentID=\"0\" restricted=\"0\"><dc:title>open</dc:title>"
             "<upnp:class>object.container</upnp:class></container>",
             container("closed", "0"),
             "<container id=\"CAT-AUDIO-ALL\" parentID=\"0\" restricted=\"1\"><dc:title>all"
             "</dc:title><upnp:class>object.container</upnp:class></container>",
             "<item id=\"free\" parentID=\"open\" restricted=\"0\"><dc:title>free</dc:title>"
             "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
             "<upnp:artist>A</upnp:artist></item>",
             "<item id=\"locked\" parentID=\"closed\" restricted=\"1\"><dc:title>locked"
             "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class></item>"});
    }
    void TearDown() override {
        // The pointer is withdrawn before the URL base is freed; the other order would leave the
        // service with a manager whose url_base points at released data.
        content_directory_service_set_populator_manager(nullptr);
        pmetadata_resource_url_base_free(&base);
        CdsEntity::TearDown();
    }

    // Outcome of one create call. The id and result are filled only on success, and the code is
    // empty when the action set none.
    struct created {
        bool ok = false;
        std::string code, id, result;
    };
    // container_id is the action's own argument and is independent of the parentID inside the
    // body, which lets a row make the two disagree. Passing {} as headers drops the admin header
    // that is otherwise sent.
    created create(const char *peer, const std::string &container_id, const std::string &body,
                   const std::vector<std::string> &headers = kAdmin) {
        request r(peer, headers);
        pu_uchar_array id, result;
        pu_uchar_array_init(&id);
        pu_uchar_array_init(&result);
        const char *code = nullptr;
        created out;
        const std::string elements = didl(body);
        out.ok = action_create_object(&instance, &r.value, container_id.c_str(), elements.c_str(),
                                      &id, &result, &code, nullptr);
        out.code = code != nullptr ? code : "";
        if (out.ok) {
            // Both values are copied into strings here because the arrays are freed before
            // returning. The result is copied by its used length, so it does not depend on a
            // terminator.
            out.id = pu_uchar_array_str(&id);
            out.result = std::string(static_cast<const char *>(result.data), result.used);
        }
        // Reached on success and failure alike, which is why both arrays are initialised before
        // the call.
        pu_array_free(&id);
        pu_array_free(&result);
        return out;
    }
    // Folds the outcome into one string so that a table row can hold a single expected value:
    // "ok", the error code, or "(none)" for a failure that left the code unset. The last case can
    // never match an expected code by accident.
    std::string update(const char *peer, const std::string &id, const std::string &current,
                       const std::string &next, const std::vector<std::string> &headers = kAdmin) {
        request r(peer, headers);
        const char *code = nullptr;
        if (action_update_object(&instance, &r.value, id.c_str(), current.c_str(), next.c_str(),
                                 &code, nullptr)) {
            return "ok";
        }
        return code != nullptr ? code : "(none)";
    }
    std::string destroy(const char *peer, const std::string &id,
                        const std::vector<std::string> &headers = kAdmin) {
        request r(peer, headers);
        const char *code = nullptr;
        if (action_destroy_object(&instance, &r.value, id.c_str(), &code, nullptr)) return "ok";
        return code != nullptr ? code : "(none)";
    }
    // Gives the browsed text of one object, or an empty string once the object is gone, so it also
    // serves as an existence check after a removal.
    std::string metadata(const std::string &id) {
        return browse(kLocalPeer, id, "BrowseMetadata", 0, 0).all();
    }

    // Owned by the fixture, while the manager only points to it. It has to stay alive as long as
    // the manager is registered.
    pmetadata_resource_url_base base{};
    pmetadata_populator_manager manager{};
};

// Left open on purpose: the caller appends its res elements and the closing item tag. The parentID
// is fixed, so it fits only a create into "open".
const char *kTrack =
    "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>new</dc:title>"
    "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";

// The same unusable body is sent throughout the first calls, so the code shows which check came
// first. Had Elements been read before the container and the client were judged, these calls would
// give 712.
TEST_F(CdsWrite, CreateObjectCodesForNetworkClientsAndBadElements) {
    // From the network the container decides before Elements is read.
    EXPECT_EQ(create(kNetworkPeer, "closed", "garbage", {}).code, "713");
    EXPECT_EQ(create(kNetworkPeer, "open", "garbage", {}).code, "720");
    // The box without the admin header counts as a client too.
    EXPECT_EQ(create(kLocalPeer, "open", "garbage", {}).code, "720");
    // The admin header passes the client check, yet the unknown container is still reported ahead
    // of the bad body.
    EXPECT_EQ(create(kLocalPeer, "missing", "garbage").code, "710");
    // Every body goes to "open" from the box with the admin header, so neither the container nor
    // the client can be the cause of a refusal. The row "other parent", for instance, is a plain
    // item whose parentID names "closed" while the action names "open".
    struct row {
        const char *what, *body;
    } rows[] = {
        {"not DIDL", "garbage"},
        {"storageUsed 0",
         "<container id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>s</dc:title>"
         "<upnp:class>object.container.storageFolder</upnp:class>"
         "<upnp:storageUsed>0</upnp:storageUsed></container>"},
        {"restricted new object",
         "<item id=\"\" parentID=\"open\" restricted=\"1\"><dc:title>t</dc:title>"
         "<upnp:class>object.item</upnp:class></item>"},
        {"other parent",
         "<item id=\"\" parentID=\"closed\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.item</upnp:class></item>"},
        {"empty res without transporter",
         "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.item</upnp:class><res protocolInfo=\"http-get:*:audio/mpeg:*\">"
         "</res></item>"},
        {"import URI",
         "<item id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.item</upnp:class><res protocolInfo=\"http-get:*:audio/mpeg:*\" "
         "importUri=\"http://x/y\">http://x/z</res></item>"},
        {"item class on container",
         "<container id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.item</upnp:class></container>"},
        // Stored, it would browse back as no object at all.
        {"object outside the DIDL-Lite namespace",
         "<container xmlns=\"urn:schemas-upnp-org:metadata-0-0/DIDL-Lite/\" id=\"\" "
         "parentID=\"open\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.container</upnp:class></container>"},
    };
    for (const row &r : rows) {
        EXPECT_EQ(create(kLocalPeer, "open", r.body).code, "712") << r.what;
    }
}

// The four objects are made in sequence and partly depend on each other: the ids of the first two
// are compared, and the album's id becomes the parent for two further creates.
TEST_F(CdsWrite, CreatedObjectsGetIdsUrlsAndCreateClasses) {
    // An empty res with a transporter gets a generated URL; the client's pemra attributes and
    // internal elements are not stored.
    created a = create(kLocalPeer, "open",
                       std::string(kTrack) +
                           "<res protocolInfo=\"*:*:audio/mpeg:DLNA.ORG_PN=MP3\" "
                           "pemra:transporter=\"file\" pemra:file=\"/etc/shadow\"></res>"
                           "<pemra:playCount>99</pemra:playCount></item>");
    // Fatal, because a failed create leaves the id empty and the searches below would then look
    // for id="" and similar text.
    ASSERT_TRUE(a.ok) << a.code;
    EXPECT_NE(a.result.find("id=\"" + a.id + "\""), std::string::npos) << a.result;
    // The wildcard in the first field comes back as http-get, while the MIME type and the DLNA
    // profile are kept as sent.
    EXPECT_NE(a.result.find("protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\""),
              std::string::npos)
        << a.result;
    // Only the part up to the underscore after the id is fixed by this check; the server chooses
    // the rest of the name.
    EXPECT_NE(a.result.find(">http://[[IP]]:[[PORT]]/media/" + a.id + "_"), std::string::npos)
        << a.result;
    EXPECT_EQ(a.result.find("pemra:"), std::string::npos) << a.result;
    const std::string stored = metadata(a.id);
    // The stored object is searched for the values the client sent, the path and the count,
    // whereas the returned result must not contain the prefix at all.
    EXPECT_EQ(stored.find("/etc/shadow"), std::string::npos) << stored;
    EXPECT_EQ(stored.find(">99<"), std::string::npos) << stored;

    // A URL naming the receiving address becomes placeholders; another host stays.
    created b = create(kLocalPeer, "open",
                       std::string(kTrack) +
                           "<res protocolInfo=\"http-get:*:audio/mpeg:*\">"
                           "http://127.0.0.1:8200/a.mp3?x=1</res>"
                           "<res protocolInfo=\"http-get:*:audio/mpeg:*\">"
                           "http://192.0.2.1:8200/b.mp3</res></item>");
    ASSERT_TRUE(b.ok) << b.code;
    EXPECT_NE(b.result.find(">http://[[IP]]:[[PORT]]/a.mp3?x=1<"), std::string::npos) << b.result;
    // This URL has the same port as the one before and differs in its host, so a matching port
    // alone must not bring in a placeholder.
    EXPECT_NE(b.result.find(">http://192.0.2.1:8200/b.mp3<"), std::string::npos) << b.result;
    // Both items have the same title, class and parent, so ids cannot be derived from those alone.
    EXPECT_NE(b.id, a.id);

    // A music album ends with exactly its two createClass entries.
    created c = create(kLocalPeer, "open",
                       "<container id=\"\" parentID=\"open\" restricted=\"0\"><dc:title>al"
                       "</dc:title><upnp:class>object.container.album.musicAlbum</upnp:class>"
                       "<upnp:createClass includeDerived=\"0\">object.item.imageItem"
                       "</upnp:createClass></container>");
    ASSERT_TRUE(c.ok) << c.code;
    // The client's own createClass is dropped, not merged: were it kept, the photo below would be
    // admitted.
    EXPECT_EQ(c.result.find("object.item.imageItem"), std::string::npos) << c.result;
    EXPECT_NE(c.result.find("includeDerived=\"1\">object.container.album.musicAlbum<"),
              std::string::npos)
        << c.result;
    EXPECT_NE(c.result.find("includeDerived=\"1\">object.item.audioItem.musicTrack<"),
              std::string::npos)
        << c.result;
    // The album admits only its classes.
    EXPECT_EQ(create(kLocalPeer, c.id,
                     "<item id=\"\" parentID=\"" + c.id +
                         "\" restricted=\"0\"><dc:title>p</dc:title>"
                         "<upnp:class>object.item.imageItem.photo</upnp:class></item>")
                  .code,
              "712");
    // Differs from the refused photo in its class, which here is one of the album's two entries;
    // the title plays no part.
    EXPECT_TRUE(create(kLocalPeer, c.id,
                       "<item id=\"\" parentID=\"" + c.id +
                           "\" restricted=\"0\"><dc:title>t</dc:title>"
                           "<upnp:class>object.item.audioItem.musicTrack</upnp:class></item>")
                    .ok);
    // Into a restricted container the new object is stored restricted.
    created d = create(kLocalPeer, "closed",
                       "<item id=\"\" parentID=\"closed\" restricted=\"0\"><dc:title>r"
                       "</dc:title><upnp:class>object.item</upnp:class></item>");
    ASSERT_TRUE(d.ok) << d.code;
    // The item was sent with restricted="0", since a new object that claims "1" is refused with
    // 712. The "1" read back can therefore only come from the server.
    EXPECT_NE(metadata(d.id).find("restricted=\"1\""), std::string::npos);
}

// The rows run from top to bottom on shared objects and must keep their order. The row "delete
// title" names "renamed", which exists only because the first row put it there, and the network
// row replaces the artist A that the refused rows before it must have left in place.
TEST_F(CdsWrite, UpdateObjectCodeTable) {
    // current and next are comma-separated lists matched by position. In the row "add artist" the
    // lists are "," and ",<artist B>": the first pair is empty on both sides and changes nothing,
    // the second goes from empty to B and adds it. The leading comma is needed because a wholly
    // empty current gives 402. An empty next asks for deletion, and "counts differ" sets one value
    // against two.
    struct row {
        const char *what, *peer, *id, *current, *next, *code;
        bool admin;
    } rows[] = {
        {"replace title", kLocalPeer, "free", "<dc:title>free</dc:title>",
         "<dc:title>renamed</dc:title>", "ok", true},
        {"no current value", kLocalPeer, "free", "", "", "402", true},
        {"delete title", kLocalPeer, "free", "<dc:title>renamed</dc:title>", "", "704", true},
        {"delete class", kLocalPeer, "free",
         "<upnp:class>object.item.audioItem.musicTrack</upnp:class>", "", "705", true},
        {"second title", kLocalPeer, "free", ",", ",<dc:title>two</dc:title>", "712", true},
        {"add artist", kLocalPeer, "free", ",", ",<upnp:artist>B</upnp:artist>", "ok", true},
        {"missing value", kLocalPeer, "free", "<upnp:artist>Z</upnp:artist>", "", "702", true},
        {"names differ", kLocalPeer, "free", "<upnp:artist>A</upnp:artist>",
         "<upnp:genre>G</upnp:genre>", "703", true},
        {"counts differ", kLocalPeer, "free", "<upnp:artist>A</upnp:artist>", ",", "706", true},
        {"two in one", kLocalPeer, "free", "<upnp:artist>A</upnp:artist><dc:title>x</dc:title>", "",
         "402", true},
        {"internal element", kLocalPeer, "free", ",", ",<pemra:playCount>5</pemra:playCount>",
         "712", true},
        {"network unrestricted", kNetworkPeer, "free", "<upnp:artist>A</upnp:artist>",
         "<upnp:artist>C</upnp:artist>", "ok", false},
        {"network restricted", kNetworkPeer, "locked", "<dc:title>locked</dc:title>",
         "<dc:title>x</dc:title>", "711", false},
        {"missing object", kLocalPeer, "nothing", "<dc:title>a</dc:title>", "", "701", true},
    };
    // Rows without admin send no headers. The explicit vector type gives both branches of the
    // conditional the same type.
    for (const row &r : rows) {
        EXPECT_EQ(
            update(r.peer, r.id, r.current, r.next, r.admin ? kAdmin : std::vector<std::string>{}),
            r.code)
            << r.what;
    }
    // The end state proves the refusals had no effect as well: the title is still the one from the
    // first row, B stands beside the replaced artist, and A is gone only through the network row.
    const std::string stored = metadata("free");
    EXPECT_NE(stored.find("<dc:title>renamed</dc:title>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<upnp:artist>B</upnp:artist>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<upnp:artist>C</upnp:artist>"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("<upnp:artist>A</upnp:artist>"), std::string::npos) << stored;
}

// Both items are unrestricted and lie in "open", so the dlnaManaged value is all that can separate
// the two answers. The item "free" in the table above has no such attribute and accepts a network
// update.
TEST_F(CdsWrite, UpdateObjectHonoursDlnaManagedFromTheNetwork) {
    write(
        {"<item id=\"managed\" parentID=\"open\" restricted=\"0\" dlna:dlnaManaged=\"00000010\" "
         "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\"><dc:title>m</dc:title>"
         "<upnp:class>object.item</upnp:class></item>",
         "<item id=\"unmanaged\" parentID=\"open\" restricted=\"0\" "
         "dlna:dlnaManaged=\"00000004\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">"
         "<dc:title>u</dc:title><upnp:class>object.item</upnp:class></item>"});
    EXPECT_EQ(
        update(kNetworkPeer, "managed", "<dc:title>m</dc:title>", "<dc:title>n</dc:title>", {}),
        "ok");
    // The code is 720, not the 711 given for a restricted object.
    EXPECT_EQ(
        update(kNetworkPeer, "unmanaged", "<dc:title>u</dc:title>", "<dc:title>n</dc:title>", {}),
        "720");
}

TEST_F(CdsWrite, DestroyObjectCodesAndTheInternalOperation) {
    // Even the box with the admin header is refused here, and the browse that follows confirms
    // that the object is still stored.
    EXPECT_EQ(destroy(kLocalPeer, "CAT-AUDIO-ALL"), "711");
    EXPECT_NE(metadata("CAT-AUDIO-ALL").find("CAT-AUDIO-ALL"), std::string::npos);
    EXPECT_EQ(destroy(kNetworkPeer, "locked", {}), "711");
    // "free" is unrestricted, so this refusal is about the client. The same object is destroyed
    // further down by the box.
    EXPECT_EQ(destroy(kNetworkPeer, "free", {}), "720");
    EXPECT_EQ(destroy(kLocalPeer, "nothing"), "701");
    const char *code = nullptr;
    // The box's own removal ignores the restriction of the object and its container.
    EXPECT_TRUE(pmsd_cds_entity_destroy_object(&instance, "locked", &code)) << code;
    EXPECT_EQ(metadata("locked"), "");
    EXPECT_EQ(destroy(kLocalPeer, "free"), "ok");
    // Removing an object twice is an error: the second call no longer finds it and reports 701.
    EXPECT_EQ(destroy(kLocalPeer, "free"), "701");
}

// A single id array serves both calls, so it is freed only after the new id has been used for the
// browse.
TEST_F(CdsWrite, CreateReferenceOnlyForTheBox) {
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    const char *code = nullptr;
    {
        // The admin header is sent from the network too, which leaves the peer as the only
        // difference from the accepted call below. The block ends this request before the local
        // one is made.
        request r(kNetworkPeer, kAdmin);
        EXPECT_FALSE(
            action_create_reference(&instance, &r.value, "open", "locked", &id, &code, nullptr));
        EXPECT_STREQ(code, "401");
    }
    request r(kLocalPeer, kAdmin);
    ASSERT_TRUE(action_create_reference(&instance, &r.value, "open", "locked", &id, &code, nullptr))
        << code;
    const std::string ref = metadata(pu_uchar_array_str(&id));
    // The new object in "open" points back to the original by refID, and the restriction on
    // "locked" does not prevent that.
    EXPECT_NE(ref.find("refID=\"locked\""), std::string::npos) << ref;
    pu_array_free(&id);
}

TEST(CdsLocalizeUrl, PlaceholdersOnlyForTheReceivingAddress) {
    pu_ip local;
    pu_ip_init(&local);
    ASSERT_TRUE(pu_ip_set(&local, "192.168.1.5", 8200));
    struct row {
        const char *in, *out;
    } rows[] = {
        {"http://192.168.1.5:8200/a?b=c", "http://[[IP]]:[[PORT]]/a?b=c"},
        {"http://192.168.1.5:9000/a", "http://[[IP]]:9000/a"},
        {"http://192.168.1.6:8200/a", "http://192.168.1.6:8200/a"},
        {"http://192.168.1.5/a", "http://[[IP]]/a"},
        {"not a url", "not a url"},
    };
    // One buffer is reused for all rows, so each call has to replace the earlier content; appended
    // text would fail the exact comparison.
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const row &r : rows) {
        ASSERT_TRUE(cds_localize_url(r.in, &local, &out));
        EXPECT_STREQ(pu_uchar_array_str(&out), r.out) << r.in;
    }
    pu_array_free(&out);
    pu_bool value = false;
    EXPECT_TRUE(cds_parse_boolean("yes", &value) && value);
    // The variable still holds true from "yes", so this passes only if "0" really writes false.
    EXPECT_TRUE(cds_parse_boolean("0", &value) && !value);
    // Matching is case-sensitive: the capitalised word is rejected, not read as false.
    EXPECT_FALSE(cds_parse_boolean("TRUE", &value));
}

}  // namespace
