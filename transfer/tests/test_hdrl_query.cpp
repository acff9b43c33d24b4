// The readers of the recorder-link destination documents: namespaces, attributes, booleans,
// capacities and bounds; the record arrays they fill; the three actions against a scripted
// recorder in another namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/pu_netns.h"
#include "transfer/remote/hdrl_query.h"
#include "transfer/remote/record_destination.h"

namespace {

// Owns the array, so a test that an ASSERT ends early still frees it.
struct pairs {
    pu_array a;
    pairs() { record_destination_pair_array_init(&a); }
    ~pairs() { record_destination_pair_array_free(&a); }
    // The index must be below the count, which is why the tests assert the count before they read
    // entries.
    const record_destination_pair *at(uint32_t i) const {
        return static_cast<const record_destination_pair *>(pu_array_get_pos(&a, i));
    }
};

TEST(HdrlQuery, RecordDestinations) {
    pairs p;
    // The o: element has the right local name but another namespace, and Note has an unknown name;
    // both are passed over without failing the document. The remaining two keep their order, and
    // the entity in the first name is decoded.
    ASSERT_TRUE(hdrl_parse_record_destinations(
        "<?xml version=\"1.0\"?><RecordDestinations xmlns=\"urn:schemas-hdlnk-org\" "
        "xmlns:o=\"urn:other\">"
        "<RecordDestination destID=\"d1\" version=\"1\">HDD &amp; more</RecordDestination>"
        "<o:RecordDestination destID=\"x\" version=\"1\">other</o:RecordDestination>"
        "<Note>skipped</Note>"
        "<RecordDestination destID=\"d2\" version=\"2\">Disc</RecordDestination>"
        "</RecordDestinations>",
        &p.a));
    ASSERT_EQ(pu_array_count(&p.a), 2u);
    EXPECT_STREQ(p.at(0)->dest_id, "d1");
    EXPECT_STREQ(p.at(0)->name, "HDD & more");
    EXPECT_STREQ(p.at(1)->dest_id, "d2");
    EXPECT_STREQ(p.at(1)->name, "Disc");

    // An empty list is a success, and it replaces the two entries left from the parse above.
    ASSERT_TRUE(hdrl_parse_record_destinations(
        "<RecordDestinations xmlns=\"urn:schemas-hdlnk-org\"/>", &p.a));
    EXPECT_EQ(pu_array_count(&p.a), 0u);

    // In order: a foreign namespace, no namespace, a missing destID, a missing version, a document
    // cut short and empty text.
    const char *bad[] = {
        "<RecordDestinations xmlns=\"urn:other\"/>",
        "<RecordDestinations/>",
        "<RecordDestinations xmlns=\"urn:schemas-hdlnk-org\"><RecordDestination "
        "version=\"1\">a</RecordDestination></RecordDestinations>",
        "<RecordDestinations xmlns=\"urn:schemas-hdlnk-org\"><RecordDestination "
        "destID=\"a\">a</RecordDestination></RecordDestinations>",
        "<RecordDestinations xmlns=\"urn:schemas-hdlnk-org\"><RecordDestination",
        "",
    };
    for (const char *b : bad) {
        // Plants an entry first, so that the count of 0 below proves that a failed parse empties
        // the array and does not just leave it alone.
        ASSERT_TRUE(record_destination_pair_array_add(&p.a, "n", "d"));
        EXPECT_FALSE(hdrl_parse_record_destinations(b, &p.a)) << b;
        EXPECT_EQ(pu_array_count(&p.a), 0u) << b;
    }
}

TEST(HdrlQuery, DestinationBound) {
    // Kept without its closing tag so that one more element can be appended after the first parse.
    std::string doc = "<RecordDestinations xmlns=\"urn:schemas-hdlnk-org\">";
    for (uint32_t i = 0; i < HDRL_QUERY_DESTINATIONS_MAX; ++i)
        doc += "<RecordDestination destID=\"d" + std::to_string(i) +
               "\" version=\"1\">n</RecordDestination>";
    pairs p;
    EXPECT_TRUE(hdrl_parse_record_destinations((doc + "</RecordDestinations>").c_str(), &p.a));
    EXPECT_EQ(pu_array_count(&p.a), HDRL_QUERY_DESTINATIONS_MAX);
    doc += "<RecordDestination destID=\"last\" version=\"1\">n</RecordDestination>";
    // One element over the limit fails the whole document; the list is not cut to the first
    // HDRL_QUERY_DESTINATIONS_MAX entries.
    EXPECT_FALSE(hdrl_parse_record_destinations((doc + "</RecordDestinations>").c_str(), &p.a));
}

TEST(HdrlQuery, RecordDestinationInfo) {
    // The known flags tell an absent capacity from one of 0. The largest accepted number is
    // 18446744073709551615, which is UINT64_MAX; one more is refused, as are a sign and trailing
    // letters.
    const struct {
        const char *attrs;
        bool ok, recordable, avail_known;
        uint64_t avail;
        bool total_known;
        uint64_t total;
    } cases[] = {
        {"recordable=\"yes\"", true, true, false, 0, false, 0},
        {"recordable=\"0\" availableCapacity=\"123\" totalCapacity=\"18446744073709551615\"", true,
         false, true, 123, true, UINT64_MAX},
        {"recordable=\"true\" totalCapacity=\"5\"", true, true, false, 0, true, 5},
        {"", false, false, false, 0, false, 0},
        {"recordable=\"maybe\"", false, false, false, 0, false, 0},
        {"recordable=\"1\" availableCapacity=\"-1\"", false, false, false, 0, false, 0},
        {"recordable=\"1\" totalCapacity=\"12x\"", false, false, false, 0, false, 0},
        {"recordable=\"1\" totalCapacity=\"18446744073709551616\"", false, false, false, 0, false,
         0},
    };
    for (const auto &c : cases) {
        const std::string doc =
            std::string("<RecordDestinationInfo xmlns=\"urn:schemas-hdlnk-org\" ") + c.attrs + "/>";
        // Left uninitialised, so the checks below need the parser to set every field even when it
        // fails. With recordable="1" and availableCapacity="-1", recordable must read false as
        // well.
        hdrl_destination_info info;
        EXPECT_EQ(!!hdrl_parse_record_destination_info(doc.c_str(), &info), c.ok) << c.attrs;
        // The double negation reduces the flag to a plain bool, so that only true or false is
        // compared.
        EXPECT_EQ(!!info.recordable, c.recordable) << c.attrs;
        EXPECT_EQ(!!info.available_capacity_known, c.avail_known) << c.attrs;
        EXPECT_EQ(info.available_capacity, c.avail) << c.attrs;
        EXPECT_EQ(!!info.total_capacity_known, c.total_known) << c.attrs;
        EXPECT_EQ(info.total_capacity, c.total) << c.attrs;
    }
    hdrl_destination_info info;
    // The attribute is valid here, so only the root's namespace can cause the refusal.
    EXPECT_FALSE(hdrl_parse_record_destination_info(
        "<RecordDestinationInfo xmlns=\"urn:other\" recordable=\"1\"/>", &info));
}

TEST(HdrlQuery, RecordArrays) {
    pairs p;
    ASSERT_TRUE(record_destination_pair_array_add(&p.a, "a", "1"));
    ASSERT_TRUE(record_destination_pair_array_add(&p.a, "b", "2"));
    // The array holds two entries: a length of 3 would make it grow, and index 2 is one past the
    // end. Both calls must refuse and change nothing.
    EXPECT_FALSE(record_destination_pair_array_truncate_length(&p.a, 3));
    EXPECT_FALSE(record_destination_pair_array_remove(&p.a, 2));
    // Removing the first entry moves "b" down to index 0.
    EXPECT_TRUE(record_destination_pair_array_remove(&p.a, 0));
    EXPECT_STREQ(p.at(0)->name, "b");
    pu_array infos;
    rec_dest_info_array_init(&infos);
    rec_dest_info i;
    rec_dest_info_init(&i);
    ASSERT_TRUE(rec_dest_info_set_id(&i, "1") && rec_dest_info_set_name(&i, "n"));
    // Setting the capacity also marks it as known; the flag is checked on the array's element,
    // after the append.
    rec_dest_info_set_available_capacity(&i, 7);
    ASSERT_TRUE(pu_array_catn(&infos, &i, 1));
    EXPECT_TRUE(
        static_cast<rec_dest_info *>(pu_array_get_pos(&infos, 0))->available_capacity_known);
    EXPECT_FALSE(rec_dest_info_array_remove(&infos, 1));
    rec_dest_info_array_free(&infos);
    pu_array recs;
    dms_info_record_array_init(&recs);
    const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
    dms_info_record r;
    ASSERT_TRUE(dms_info_record_init(&r, "uuid:a", "A", mac, "REC-1.00", true, false));
    ASSERT_TRUE(dms_info_record_array_add(&recs, &r));
    // Freed before the array is read, so the check below needs the array to hold its own copy of
    // the strings.
    dms_info_record_free(&r);
    EXPECT_STREQ(static_cast<dms_info_record *>(pu_array_get_pos(&recs, 0))->hdlnkdoc, "REC-1.00");
    dms_info_record_array_free(&recs);
}

TEST(HdrlQuery, ActionsAgainstARecorder) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    pu_testing::netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    const std::string base = "http://" + net.link.ip4_b + ":8092";
    pu_testing::netns_process peer(net.b, "python3 " + std::string(PU_TEST_SOURCE_DIR) +
                                              "/dvcdsc_probe_peer.py " + net.link.ip4_b +
                                              " 8092 ok");
    int status = -1;
    // Stops at the first answer or after 100 tries, and sleeps 50 ms only after a failed one.
    // status starts at -1 so that the loop is entered.
    for (int i = 0; i < 100 && status != 0; ++i) {
        net.a.run("curl -s -o /dev/null " + base + "/ping", &status);
        if (status != 0) usleep(50000);
    }
    ASSERT_EQ(status, 0) << peer.output();
    const std::string control = base + "/cds/c";
    // The queries run on a thread inside namespace a, from which the peer's link address can be
    // reached. A failing ASSERT ends only the lambda, and the log checks below still run.
    ASSERT_TRUE(net.a.in_thread([&] {
        pairs p;
        ASSERT_TRUE(hdrl_get_record_destinations(control.c_str(), &p.a));
        ASSERT_EQ(pu_array_count(&p.a), 2u);
        EXPECT_STREQ(p.at(1)->dest_id, "d2");
        EXPECT_STREQ(p.at(1)->name, "BD");
        hdrl_destination_info info;
        ASSERT_TRUE(hdrl_get_record_destination_info(control.c_str(), "d1", &info));
        EXPECT_TRUE(info.recordable);
        EXPECT_EQ(info.available_capacity, 1000u);
        EXPECT_EQ(info.total_capacity, 5000u);
        pu_uchar_array id;
        pu_uchar_array_init(&id);
        ASSERT_TRUE(hdrl_get_record_container_id(control.c_str(), "d1", "<item/>", &id));
        // Compared as a C string, so the bytes returned in id must end with a terminator.
        EXPECT_STREQ(static_cast<const char *>(id.data), "rec-1");
        pu_array_free(&id);
    }));
    // The checks above cover what came back; these cover what was sent: the user agent, the action
    // name and the "d1" argument inside its own element.
    const std::string log = peer.output();
    EXPECT_NE(log.find("\"user_agent\": \"DLNADOC/1.50\""), std::string::npos) << log;
    EXPECT_NE(log.find("X_HDLnkGetRecordContainerID"), std::string::npos) << log;
    EXPECT_NE(log.find("<RecordDestinationID>d1</RecordDestinationID>"), std::string::npos) << log;
}

}  // namespace
