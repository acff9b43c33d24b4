// Result building of the current content database back end on the fixture tree: the
// attributes put back (escaped) on each row, Filters and masks through the connection, the
// address placeholders for IPv4 and IPv6 with and without "ALLINTIP", the byte limit and its
// shared budget, and results that xmllint accepts and GUPnP-AV reads as the same objects.
#include <string>
#include <vector>

#include "cdsrdb/pcdsrdb_sqlite2_result.h"
#include "cdsrdb/tests/pcdsrdb_sqlite2_query_test_support.h"

namespace {

using pcdsrdb_query_testing::ids_of;

// Counts matches that do not overlap, since the search resumes behind the one just found: "aa"
// occurs twice in "aaaa". The part must not be empty, because find would then succeed at the same
// position again and the loop would not end.
size_t occurrences(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
}

pu_ip address(const char *host, uint16_t port) {
    pu_ip ip;
    pu_ip_init(&ip);
    EXPECT_TRUE(pu_ip_set(&ip, host, port)) << host;
    return ip;
}

// Owns the storage behind the inherited local_ and others_ pointers. In a test that does not call
// use_addresses the placeholders stay in the URIs, as the expected text of the first test shows.
class Results : public pcdsrdb_query_testing::query_database {
protected:
    void SetUp() override {
        query_database::SetUp();
        load_tree();
        pu_ip_array_init(&others_array_);
    }
    void TearDown() override {
        pu_array_free(&others_array_);
        query_database::TearDown();
    }
    // Browses the container's children in one read transaction.
    std::string children(const std::string &container, const char *filter = "*") {
        // The checks are EXPECTs so that the commit still runs after a failed browse and the next
        // call does not start inside an open transaction.
        std::string didl;
        EXPECT_TRUE(read());
        EXPECT_EQ(browse(container, filter, &didl), 0u) << container;
        EXPECT_TRUE(commit());
        return didl;
    }
    std::string metadata(const std::string &id, const char *filter = "*") {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        uint32_t update_id = 0;
        EXPECT_TRUE(read());
        EXPECT_TRUE(pcdsrdb_browse_metadata(db_, c_, local_, others_, id.c_str(), filter,
                                            additional_, &out, &update_id))
            << error();
        EXPECT_TRUE(commit());
        std::string text = pu_uchar_array_str(&out);
        pu_array_free(&out);
        return text;
    }
    // xmllint's verdict and GUPnP-AV's reading of a result.
    std::string peer(const std::string &didl) {
        // The result goes through a file because two separate programs read it. The returned text
        // is the second one's reading with entities decoded, so tests can compare values without
        // depending on spacing or escaping.
        const std::string file = dir_.file("result.xml");
        EXPECT_TRUE(pu_testing::write_file(file, didl));
        int status = -1;
        // Exit status 0 means well-formed XML. xmllint complains on stderr, so 2>&1 is what brings
        // the reason into the failure message.
        std::string lint = pu_testing::run_command("xmllint --noout " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << lint << didl;
        const std::string &python = pcdsrdb_query_testing::gupnp_python();
        EXPECT_FALSE(python.empty()) << "GUPnP-AV for Python is missing: install python3-gi and "
                                        "gir1.2-gupnp-av-1.0 (scripts/install-deps)";
        std::string out = pu_testing::run_command(
            python + " " + PU_TEST_SOURCE_DIR + "/pcdsrdb_sqlite2_didl_peer.py < " + file, &status);
        EXPECT_EQ(status, 0) << out;
        return out;
    }
    // Appends to others_array_ without clearing it, so a test that calls this twice truncates the
    // array in between. Port 0 on the other addresses does not reach the URIs: the ALLINTIP copies
    // are expected with the local port, 8200.
    void use_addresses(const char *local, std::vector<const char *> others) {
        local_ip_ = address(local, 8200);
        local_ = &local_ip_;
        for (const char *o : others) {
            pu_ip ip = address(o, 0);
            ASSERT_TRUE(pu_array_catn(&others_array_, &ip, 1));
        }
        others_ = &others_array_;
    }

    pu_ip local_ip_;
    pu_ip_array others_array_;
};

// The file res setting decides which path writes the result: the parser, with single spaces
// between attributes, or the stored text, with the double spaces that inserted attributes leave.
TEST_F(Results, AttributesArePutBackOnEachRow) {
    const std::string album = children("album");
    // Filter "*" with file res hidden: the parser runs and writes each tag cleanly.
    EXPECT_NE(album.find("<item id=\"t1\" parentID=\"album\" restricted=\"1\" "
                         "pemra:file=\"/share/music/01.mp3\">\r\n"),
              std::string::npos)
        << album;
    EXPECT_EQ(album.find("file:///"), std::string::npos) << album;
    EXPECT_EQ(album.rfind("<DIDL-Lite ", 0), 0u);
    // 14 is the length of "</DIDL-Lite>" (12) plus its line break (2).
    EXPECT_EQ(album.substr(album.size() - 14), "</DIDL-Lite>\r\n");

    const std::string root = children("0");
    EXPECT_EQ(root.find("<container id=\"album\""), std::string::npos) << root;
    EXPECT_NE(root.find("<container id=\"music\" parentID=\"0\" restricted=\"1\" childCount=\"3\" "
                        "searchable=\"1\">"),
              std::string::npos)
        << root;
    EXPECT_EQ(root.find("id=\"hidden\""), std::string::npos) << root;
    const std::string music = children("music");
    EXPECT_NE(music.find("<container id=\"album\" parentID=\"music\" restricted=\"0\" "
                         "dlna:dlnaManaged=\"00000004\" childCount=\"2\">"),
              std::string::npos)
        << music;

    // A reference takes its target's description and names it in refID.
    const std::string refs = children("refs");
    // r1 keeps its own id and parent, while pemra:file and the title are those of t1.
    EXPECT_NE(refs.find("<item id=\"r1\" parentID=\"refs\" refID=\"t1\" restricted=\"1\" "
                        "pemra:file=\"/share/music/01.mp3\">\r\n<dc:title>Blue Train</dc:title>"),
              std::string::npos)
        << refs;
    EXPECT_NE(refs.find("<item id=\"r2\" parentID=\"refs\" refID=\"v1\" restricted=\"0\">"),
              std::string::npos)
        << refs;
    // No local address is set, so the reader sees [[IP]] and [[PORT]] unchanged.
    EXPECT_EQ(peer(refs),
              "item id=r1 parent=refs ref=t1 restricted=1 title=Blue Train "
              "class=object.item.audioItem.musicTrack creator=John Coltrane\n"
              "res uri=http://[[IP]]:[[PORT]]/m/1.mp3 "
              "protocolInfo=http-get:*:audio/mpeg:DLNA.ORG_PN=MP3 size=10728324\n"
              "item id=r2 parent=refs ref=v1 restricted=0 title=Jazz "
              "class=object.item.videoItem.movie\n"
              "res uri=http://[[IP]]:[[PORT]]/v/1.mpg "
              "protocolInfo=http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC size=400000\n");

    // With file res visible and "*" nothing is parsed: the stored text with its attributes.
    ASSERT_TRUE(pcdsrdb_set_file_res_visible(db_, c_, true));
    const std::string raw = children("album");
    EXPECT_NE(raw.find("file:///share/music/01.mp3</res>"), std::string::npos) << raw;
    // An inserted attribute brings a space on both sides, so two neighbours stand two spaces
    // apart. InsertAndStripHelpers shows the same form on a single attribute.
    EXPECT_NE(raw.find("<item id=\"t1\"  parentID=\"album\"  restricted=\"1\"  pemra:file="),
              std::string::npos)
        << raw;
    EXPECT_EQ(ids_of(raw), "t1,t2");
    peer(raw);
}

// Decoded, the id is a"b<c&d. Written raw, the quote would end the attribute value, and < and &
// are not allowed inside it.
TEST_F(Results, OddIdsAreEscaped) {
    ASSERT_TRUE(write());
    ASSERT_TRUE(
        create("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
               "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
               "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
               "<item id=\"a&quot;b&lt;c&amp;d\" parentID=\"empty\" restricted=\"1\">"
               "<dc:title>Odd</dc:title><upnp:class>object.item</upnp:class></item>"
               "</DIDL-Lite>"));
    ASSERT_TRUE(commit());
    const std::string didl = children("empty");
    EXPECT_NE(didl.find("id=\"a&quot;b&lt;c&amp;d\" parentID=\"empty\""), std::string::npos)
        << didl;
    EXPECT_EQ(peer(didl),
              "item id=a\"b<c&d parent=empty ref= restricted=1 title=Odd class=object.item\n");
    // The same without the parser.
    ASSERT_TRUE(pcdsrdb_set_file_res_visible(db_, c_, true));
    peer(children("empty"));
}

TEST_F(Results, FilterAndMasksOfTheConnection) {
    // res@size also brings in the res element with its protocolInfo and URI, and title and class
    // appear unasked.
    const std::string album = children("album", "dc:creator,res@size");
    EXPECT_EQ(peer(album),
              "item id=t1 parent=album ref= restricted=1 title=Blue Train "
              "class=object.item.audioItem.musicTrack creator=John Coltrane\n"
              "res uri=http://[[IP]]:[[PORT]]/m/1.mp3 "
              "protocolInfo=http-get:*:audio/mpeg:DLNA.ORG_PN=MP3 size=10728324\n"
              "item id=t2 parent=album ref= restricted=1 title=A_b%c "
              "class=object.item.audioItem.audioBook creator=Lee Morgan\n"
              "res uri=http://[[IP]]:[[PORT]]/m/2.wav "
              "protocolInfo=http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM "
              "size=52000\n");
    EXPECT_EQ(album.find("duration="), std::string::npos);
    EXPECT_EQ(album.find("pemra:file="), std::string::npos);
    EXPECT_EQ(album.find("upnp:album"), std::string::npos);

    const std::string bare = children("album", "");
    EXPECT_EQ(occurrences(bare, "<res "), 0u);
    EXPECT_EQ(occurrences(bare, "<dc:title>"), 2u);
    EXPECT_EQ(occurrences(bare, "<upnp:class>"), 2u);
    EXPECT_EQ(bare.find("dc:creator"), std::string::npos);

    // The same list as in the first Filter now works the other way round: under "*" it takes
    // creator and size away and leaves duration.
    additional_ = "dc:creator,res@size";
    const std::string hidden = children("album");
    EXPECT_EQ(hidden.find("dc:creator"), std::string::npos);
    EXPECT_EQ(hidden.find(" size="), std::string::npos);
    EXPECT_NE(hidden.find("duration=\"0:10:43\""), std::string::npos);
    additional_ = nullptr;

    ASSERT_TRUE(param("res-mask-string", ".wav"));
    EXPECT_EQ(occurrences(children("album"), "<res "), 1u);
    // A null value takes the parameter back, so the next count of one comes from res-filter-string
    // alone, which drops the res with /m/2 in its URI.
    ASSERT_TRUE(param("res-mask-string", nullptr));
    ASSERT_TRUE(param("res-filter-string", "/m/2"));
    const std::string filtered = children("album");
    EXPECT_EQ(occurrences(filtered, "<res "), 1u);
    EXPECT_NE(filtered.find("/m/1.mp3"), std::string::npos);
    ASSERT_TRUE(param("res-filter-string", ""));
    // This mask cuts a parameter out of protocolInfo and keeps the res:
    // audio/L16;rate=44100;channels=2 becomes audio/L16;channels=2.
    ASSERT_TRUE(param("protocolinfo-mask-string", "rate="));
    EXPECT_NE(children("album").find("protocolInfo=\"http-get:*:audio/L16;channels=2:"),
              std::string::npos);
}

TEST_F(Results, PlaceholdersTakeTheRequestInterface) {
    use_addresses("192.168.1.10", {"10.0.0.5"});
    std::string album = children("album");
    EXPECT_NE(album.find(">http://192.168.1.10:8200/m/1.mp3</res>"), std::string::npos) << album;
    EXPECT_EQ(album.find("[["), std::string::npos);

    pu_array_truncate(&others_array_);
    // An IPv6 address needs brackets in a URI, or its colons could not be told from the one before
    // the port.
    use_addresses("2001:db8::7", {});
    const std::string video = children("video");
    EXPECT_NE(video.find(">http://[2001:db8::7]:8200/v/1.mpg</res>"), std::string::npos) << video;
    // The host in protocolInfo takes the request's address as well, while DTCP1PORT keeps 8000 and
    // does not become 8200.
    EXPECT_NE(video.find("DTCP1HOST=[2001:db8::7];DTCP1PORT=8000"), std::string::npos) << video;
    peer(video);

    pu_uchar_array ip, ip2;
    pu_uchar_array_init(&ip);
    pu_uchar_array_init(&ip2);
    pu_param params;
    pu_str_array_init(&params);
    // One address in two forms: bracketed, and without brackets but with a backslash before each
    // colon, so fe80::1:2 gives fe80\:\:1\:2.
    ASSERT_TRUE(pcdsrdb_sqlite2_make_address_params("fe80::1:2", &ip, &ip2, &params, "80"));
    EXPECT_STREQ(pu_uchar_array_str(&ip), "[fe80::1:2]");
    EXPECT_STREQ(pu_uchar_array_str(&ip2), "fe80\\:\\:1\\:2");
    EXPECT_STREQ(pu_param_get_value_by_name(&params, "[[IP2]]"), "fe80\\:\\:1\\:2");
    EXPECT_STREQ(pu_param_get_value_by_name(&params, "[[PORT]]"), "80");
    // The same arrays are passed again without clearing. The new values must replace the old ones:
    // an IPv4 address is unchanged in both forms, and the list still has three entries, not six.
    ASSERT_TRUE(pcdsrdb_sqlite2_make_address_params("10.1.2.3", &ip, &ip2, &params, "81"));
    EXPECT_STREQ(pu_uchar_array_str(&ip), "10.1.2.3");
    EXPECT_STREQ(pu_uchar_array_str(&ip2), "10.1.2.3");
    EXPECT_EQ(pu_param_length(&params), 3u);
    pu_array_free(&ip);
    pu_array_free(&ip2);
    pu_str_array_free(&params);

    // Without a local address nothing is rewritten.
    local_ = nullptr;
    EXPECT_NE(children("album").find("http://[[IP]]:[[PORT]]/m/1.mp3"), std::string::npos);
}

TEST_F(Results, AllIntIpRepeatsEachResForTheOtherInterfaces) {
    use_addresses("192.168.1.10", {"10.0.0.5", "192.168.1.10", "172.16.0.9"});
    const std::string album = children("album", "*,ALLINTIP");
    EXPECT_NE(album.find("<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" "
                         "size=\"10728324\" duration=\"0:10:43\">http://172.16.0.9:8200/m/1.mp3"
                         "</res>\r\n"
                         "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" "
                         "size=\"10728324\" duration=\"0:10:43\">http://10.0.0.5:8200/m/1.mp3"
                         "</res>\r\n"
                         "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\" "
                         "size=\"10728324\" duration=\"0:10:43\">http://192.168.1.10:8200/m/1.mp3"
                         "</res>\r\n"),
              std::string::npos)
        << album;
    // Two items with one res each, times three addresses. Eight would mean that the local address
    // was repeated.
    EXPECT_EQ(occurrences(album, "<res "), 6u);
    EXPECT_EQ(album.substr(album.size() - 14), "</DIDL-Lite>\r\n");
    // The copies of a DTCP resource carry their own interface in the protocolInfo as well.
    const std::string video = children("video", "ALLINTIP,res");
    EXPECT_NE(video.find("DTCP1HOST=172.16.0.9;DTCP1PORT=8000;CONTENTFORMAT=video/mpeg:*\">"
                         "http://172.16.0.9:8200/v/news.ts"),
              std::string::npos)
        << video;
    EXPECT_EQ(peer(video).find("[["), std::string::npos);
    // Without other interfaces every res stands once.
    pu_array_truncate(&others_array_);
    EXPECT_EQ(occurrences(children("album", "*,ALLINTIP"), "<res "), 2u);
}

TEST_F(Results, MetadataOfOneObject) {
    const std::string t1 = metadata("t1");
    EXPECT_EQ(ids_of(t1), "t1");
    EXPECT_NE(t1.find("parentID=\"album\""), std::string::npos);
    EXPECT_EQ(peer(metadata("0")),
              "container id=0 parent=-1 ref= restricted=1 title=0 class=object.container "
              "childCount=6\n");
    // id, parentID and restricted are written although the Filter names refID alone. The bracket
    // right after restricted shows that pemra:file is dropped.
    const std::string r1 = metadata("r1", "@refID");
    EXPECT_NE(r1.find("<item id=\"r1\" parentID=\"refs\" refID=\"t1\" restricted=\"1\">"),
              std::string::npos)
        << r1;
}

// Measures a full result first, then sets the limit to exact sums of its parts and to one byte
// less, so that a count wrong by a single byte changes the number of rows.
TEST_F(Results, ByteLimitCountsWhatTheClientReceives) {
    use_addresses("192.168.100.200", {});
    std::string all;
    ASSERT_TRUE(read());
    uint32_t found = 0;
    ASSERT_EQ(browse("album", "*", &all, nullptr, 0, 0, nullptr, &found), 0u);
    ASSERT_EQ(found, 2u);
    // The length of the start tag and of each row as sent.
    std::string start_tag = all.substr(0, all.find("\r\n") + 2);
    // The end of the first row, 9 being the length of "</item>" with its line break, minus the
    // start tag in front of it.
    const size_t first_row = all.find("</item>\r\n") + 9 - start_tag.size();
    const size_t end_tag = 14;
    ASSERT_TRUE(commit());

    // The first limit holds just the two DIDL-Lite tags, the second lacks one byte for t1, the
    // third fits it exactly, the fourth lacks one byte for t2 and the last fits both.
    for (const auto &[limit, rows] : std::vector<std::pair<size_t, uint32_t>>{
             {start_tag.size() + end_tag, 0},
             {start_tag.size() + first_row + end_tag - 1, 0},
             {start_tag.size() + first_row + end_tag, 1},
             {all.size() - 1, 1},
             {all.size(), 2},
         }) {
        const std::string value = std::to_string(limit);
        ASSERT_TRUE(param("make-result-max-didl-bytes", value.c_str()));
        ASSERT_TRUE(read());
        std::string didl;
        // Browse hands back no text here. result() below builds it from the selected rows, inside
        // the same transaction.
        ASSERT_EQ(browse("album", "*", nullptr), 0u);
        uint32_t returned = 99;
        ASSERT_TRUE(result(&didl, 2, false, &returned));
        EXPECT_EQ(returned, rows) << limit;
        EXPECT_LE(didl.size(), limit);
        EXPECT_EQ(didl.rfind(start_tag, 0), 0u);
        EXPECT_EQ(didl.substr(didl.size() - end_tag), "</DIDL-Lite>\r\n");
        // The budget is shared: a second result on the same rows adds nothing more.
        if (rows < 2) {
            // The text is replaced, not appended to: it must be empty after this call although it
            // held the first result.
            ASSERT_TRUE(result(&didl, 2, true, &returned));
            EXPECT_EQ(returned, 0u);
            EXPECT_EQ(didl, "");
        }
        ASSERT_TRUE(commit());
    }
    // Bare results reserve nothing for the end tag; a count of 0 builds no row.
    ASSERT_TRUE(param("make-result-max-didl-bytes", nullptr));
    ASSERT_TRUE(read());
    ASSERT_EQ(browse("album", "*", nullptr), 0u);
    std::string bare;
    uint32_t returned = 0;
    ASSERT_TRUE(result(&bare, 2, true, &returned));
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(bare, all.substr(start_tag.size(), all.size() - start_tag.size() - end_tag));
    ASSERT_TRUE(result(&bare, 1, true, &returned, 1));
    EXPECT_EQ(ids_of(bare), "t2");
    ASSERT_TRUE(result(&bare, 0, false, &returned));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(bare, start_tag + "</DIDL-Lite>\r\n");
    // Index 2 is just behind the last of the two rows, which is allowed, and the count of 5 may
    // reach past the end. Index 3 in the next call lies beyond that and fails.
    ASSERT_TRUE(pcdsrdb_make_result(db_, c_, false, 2, 5, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_FALSE(pcdsrdb_make_result(db_, c_, false, 3, 1, &returned, nullptr));
    EXPECT_EQ(error(), PCDSRDB_ERROR_FAILED);
    ASSERT_TRUE(commit());
}

TEST_F(Results, InsertAndStripHelpers) {
    pu_uchar_array text;
    pu_uchar_array_init(&text);
    ASSERT_TRUE(pu_uchar_array_cats0(&text, "<container><item>"));
    // The flag picks the tag: true the item, false the container. Values are escaped on the way
    // in, so the quote in a"b becomes &quot;.
    EXPECT_TRUE(pcdsrdb_sqlite2_insert_attribute(&text, true, "id", "a\"b"));
    EXPECT_STREQ(pu_uchar_array_str(&text), "<container><item id=\"a&quot;b\" >");
    EXPECT_TRUE(pcdsrdb_sqlite2_insert_attribute(&text, false, "childCount", "2"));
    EXPECT_STREQ(pu_uchar_array_str(&text), "<container childCount=\"2\" ><item id=\"a&quot;b\" >");
    pu_uchar_array_copys0(&text, "<item>");
    // The text has no container tag, so there is no place for the attribute.
    EXPECT_FALSE(pcdsrdb_sqlite2_insert_attribute(&text, false, "id", "1"));

    // Stripping removes the outer start and end tags, with the line break behind the end tag but
    // not the one after the start tag. An outer element without content is a success with an empty
    // result, which is why a refusal is shown as the word "fails".
    for (const auto &[in, out] : std::vector<std::pair<std::string, std::string>>{
             {"<D a=\"1\">\r\n<item/>\r\n</D>\r\n", "\r\n<item/>\r\n"},
             {"<D><a/><b/></D>", "<a/><b/>"},
             {"<D></D>", ""},
             {"", "fails"},
             {"<D", "fails"},
             {"x>y", "fails"},
         }) {
        pu_uchar_array_copys0(&text, in.c_str());
        std::string got = "fails";
        if (pcdsrdb_sqlite2_strip_didl_lite(&text)) {
            pu_uchar_array_cat0(&text);
            got = pu_uchar_array_str(&text);
        }
        EXPECT_EQ(got, out) << in;
    }
    pu_array_free(&text);
}

}  // namespace
