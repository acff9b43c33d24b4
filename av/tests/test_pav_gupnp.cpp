// Interoperability with GUPnP-AV as the independent side: DIDL-Lite written by GUPnP-AV parses
// here to the objects it was given, what we write parses in GUPnP-AV to the same objects,
// vendor desc blocks and dropped names survive the trip as they should, and protocolInfo
// values read the same in both.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_name.h"
#include "av/pav_didl_writer.h"
#include "av/pav_dlna.h"
#include "av/tests/pav_didl_test_util.h"
#include "testing/pu_test_support.h"

namespace {

using pav_testing::attr;
using pav_testing::object_array;
using pav_testing::prop;
using pav_testing::text_of;

// Joined at compile time, so PU_TEST_SOURCE_DIR has to be a string literal.
const char k_script[] = PU_TEST_SOURCE_DIR "/gupnp_av_peer.py";

// The first Python that can load GUPnP-AV; empty when none can.
const std::string &python() {
    return pu_testing::gi_python("GUPnPAV 1.0");
}

class PavGupnp : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so peer() is not called
        // without an interpreter. A missing GUPnP-AV counts as a failure, not as a skipped test.
        ASSERT_FALSE(python().empty())
            << "GUPnP-AV for Python is missing: install python3-gi and gir1.2-gupnp-av-1.0 "
               "(scripts/install-deps)";
    }
    // Runs the peer with input on its standard input; fails the test on a non-zero exit.
    std::string peer(const char *command, const std::string &input) {
        const std::string in = dir_.file("in");
        EXPECT_TRUE(pu_testing::write_file(in, input));
        // Not zero, so a run that never stores an exit status is reported as failed.
        int status = -1;
        std::string out = pu_testing::run_command(
            python() + " " + k_script + " " + command + " < " + in, &status);
        EXPECT_EQ(status, 0) << command;
        return out;
    }
    // gtest builds a new fixture for each test, so files are shared between the calls of one test
    // but not between tests.
    pu_testing::scratch_dir dir_;
};

// Makes one pass and never rescans what it has written, so "&amp;lt;" becomes "&lt;" and not "<".
// Other references, numeric ones included, are copied unchanged.
std::string unescape(const std::string &s) {
    const struct {
        const char *entity;
        char c;
    } entities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (const auto &e : entities) {
            // compare() shortens the range at the end of the string, so a cut-off entity such as
            // "&l" simply does not match.
            if (s.compare(i, strlen(e.entity), e.entity) == 0) {
                out += e.c;
                i += strlen(e.entity);
                replaced = true;
                break;
            }
        }
        if (!replaced) out += s[i++];
    }
    return out;
}

// The objects of the round trip, as the peer's write command takes them.
const char k_objects[] = R"([
  {"type": "item", "id": "m1", "parentID": "music", "restricted": true,
   "title": "Caf\u00e9 & \"Bar\" <live>", "class": "object.item.audioItem.musicTrack",
   "creator": "Composer", "album": "Album 1", "genre": "Jazz", "date": "2003-04-05",
   "res": [{"uri": "http://192.0.2.1/m1.mp3?a=1&b=2",
            "protocolInfo": "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000",
            "size": 4123456789, "duration": 3723, "bitrate": 16000,
            "sampleFrequency": 44100, "nrAudioChannels": 2, "bitsPerSample": 16}]},
  {"type": "item", "id": "p1", "parentID": "photos", "restricted": false,
   "title": "\u65e5\u672c\u8a9e\u306e\u5199\u771f", "class": "object.item.imageItem.photo",
   "res": [{"uri": "http://192.0.2.1/p1.jpg", "protocolInfo": "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG",
            "size": 2000000, "width": 4000, "height": 3000, "colorDepth": 24},
           {"uri": "http://192.0.2.1/p1_tn.jpg", "protocolInfo": "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN",
            "width": 160, "height": 120}]},
  {"type": "container", "id": "up", "parentID": "0", "restricted": false,
   "title": "Uploads", "class": "object.container.storageFolder",
   "childCount": 12, "searchable": true, "dlnaManaged": 5},
  {"type": "item", "id": "d1", "parentID": "0", "restricted": true,
   "title": "With vendor text", "class": "object.item",
   "desc": [{"id": "v", "type": "text", "nameSpace": "urn:schemas-test-vendor:desc-1-0/",
             "content": "<not>markup</not> & more"}]}
])";

// A missing key and a value that is not a string both give "(none)". value_of() and res_attr() use
// the same word, so a thing absent on both sides compares equal and one absent on a single side
// does not.
std::string json_string(const rapidjson::Value &v, const char *key) {
    return v.HasMember(key) && v[key].IsString() ? v[key].GetString() : std::string("(none)");
}

std::string value_of(const pav_didl_object &o, const char *name) {
    const pav_didl_object_property *p = prop(o, name);
    return p != nullptr ? p->value : std::string("(none)");
}

// Used for desc blocks as well as for res, since both are properties with attributes.
std::string res_attr(const pav_didl_object_property *res, const char *name) {
    const char *v = pav_didl_object_attribute_array_get_value(res->attributes, name);
    return v != nullptr ? v : "(none)";
}

// Checks one object parsed here against its description.
void expect_object(const pav_didl_object &o, const rapidjson::Value &spec) {
    const std::string id = json_string(spec, "id");
    SCOPED_TRACE(id);
    EXPECT_EQ(o.name, json_string(spec, "type") == "item" ? pav_didl_element_name_item()
                                                          : pav_didl_element_name_container());
    EXPECT_EQ(std::string(attr(o, pav_didl_attribute_name_id())), id);
    EXPECT_EQ(std::string(attr(o, pav_didl_attribute_name_parent_id())),
              json_string(spec, "parentID"));
    pu_bool restricted = false;
    // Compared as a value, because a boolean can be spelled in more than one way in the XML.
    ASSERT_TRUE(pav_didl_boolean_scan(attr(o, pav_didl_attribute_name_restricted()), &restricted));
    EXPECT_EQ(restricted, spec["restricted"].GetBool());
    EXPECT_EQ(value_of(o, pav_didl_property_name_dc_title()), json_string(spec, "title"));
    EXPECT_EQ(value_of(o, pav_didl_property_name_upnp_class()), json_string(spec, "class"));
    const struct {
        const char *key;
        const char *name;
    } texts[] = {
        {"creator", pav_didl_property_name_dc_creator()},
        {"album", pav_didl_property_name_upnp_album()},
        {"genre", pav_didl_property_name_upnp_genre()},
        {"date", pav_didl_property_name_dc_date()},
    };
    // No test for the key is needed: a property missing from the description must read "(none)" on
    // the parsed side too, so an invented one is caught.
    for (const auto &t : texts) {
        EXPECT_EQ(value_of(o, t.name), json_string(spec, t.key)) << t.key;
    }
    if (spec.HasMember("childCount")) {
        EXPECT_EQ(std::string(attr(o, pav_didl_attribute_name_child_count())),
                  std::to_string(spec["childCount"].GetInt()));
    }
    if (spec.HasMember("dlnaManaged")) {
        const char *managed = attr(o, pav_didl_attribute_name_dlna_dlna_managed());
        ASSERT_NE(managed, nullptr);
        // All 32 bits are compared, not just the set ones. The value 5 in the description means
        // bits 0 and 2 on and the other thirty off.
        for (int32_t bit = 0; bit < 32; ++bit) {
            pu_bool on = false;
            ASSERT_TRUE(pav_dlna_managed_is_set(managed, bit, &on));
            EXPECT_EQ(on, ((spec["dlnaManaged"].GetInt() >> bit) & 1) != 0) << bit;
        }
    }
    const uint32_t res_count = spec.HasMember("res") ? spec["res"].Size() : 0;
    // Fatal, because prop() is used below without a null check. A description without res requires
    // a count of zero.
    ASSERT_EQ(pav_didl_object_property_array_count(o.properties, pav_didl_element_name_res()),
              res_count);
    for (uint32_t i = 0; i < res_count; ++i) {
        const rapidjson::Value &r = spec["res"][i];
        const pav_didl_object_property *res = prop(o, pav_didl_element_name_res(), i);
        EXPECT_EQ(std::string(res->value), json_string(r, "uri"));
        EXPECT_EQ(res_attr(res, pav_didl_attribute_name_protocol_info()),
                  json_string(r, "protocolInfo"));
        if (r.HasMember("size")) {
            EXPECT_EQ(res_attr(res, pav_didl_attribute_name_size()),
                      std::to_string(r["size"].GetInt64()));
        }
        if (r.HasMember("duration")) {
            uint32_t ms = 0;
            // The scan returns 0 on failure. The temporary string from res_attr() lives until the
            // end of the full expression, so its c_str() is valid during the call.
            EXPECT_NE(pav_didl_duration_scan(
                          res_attr(res, pav_didl_attribute_name_duration()).c_str(), &ms),
                      0u);
            // The description holds seconds and the scan gives milliseconds: 3723 becomes 3723000.
            EXPECT_EQ(ms, r["duration"].GetUint() * 1000u);
        }
        // Width stands for the pair: a res described with a width must have a height as well,
        // since that is read without a check.
        if (r.HasMember("width")) {
            uint32_t w = 0, h = 0;
            ASSERT_TRUE(pav_didl_resolution_scan(
                res_attr(res, pav_didl_attribute_name_resolution()).c_str(), &w, &h));
            EXPECT_EQ(w, r["width"].GetUint());
            EXPECT_EQ(h, r["height"].GetUint());
        }
        const struct {
            const char *key;
            const char *name;
        } numbers[] = {
            {"bitrate", pav_didl_attribute_name_bitrate()},
            {"sampleFrequency", pav_didl_attribute_name_sample_frequency()},
            {"nrAudioChannels", pav_didl_attribute_name_nr_audio_channels()},
            {"bitsPerSample", pav_didl_attribute_name_bits_per_sample()},
            {"colorDepth", pav_didl_attribute_name_color_depth()},
        };
        for (const auto &n : numbers) {
            // Only attributes named in the description are compared; an additional one on the
            // parsed res goes unnoticed here.
            if (r.HasMember(n.key)) {
                EXPECT_EQ(res_attr(res, n.name), std::to_string(r[n.key].GetInt())) << n.key;
            }
        }
    }
    const uint32_t desc_count = spec.HasMember("desc") ? spec["desc"].Size() : 0;
    ASSERT_EQ(pav_didl_object_property_array_count(o.properties, pav_didl_element_name_desc()),
              desc_count);
    for (uint32_t i = 0; i < desc_count; ++i) {
        const rapidjson::Value &d = spec["desc"][i];
        const pav_didl_object_property *desc = prop(o, pav_didl_element_name_desc(), i);
        EXPECT_EQ(std::string(desc->value), json_string(d, "content"));
        EXPECT_EQ(res_attr(desc, pav_didl_attribute_name_name_space()),
                  json_string(d, "nameSpace"));
        EXPECT_EQ(res_attr(desc, pav_didl_attribute_name_type()), json_string(d, "type"));
        // This desc was given as plain text, so the attribute must not appear on it.
        EXPECT_EQ(res_attr(desc, pav_didl_attribute_name_pemra_no_need_to_escape()), "(none)");
    }
}

// Checks one object as GUPnP-AV read it against its description.
void expect_same(const rapidjson::Value &got, const rapidjson::Value &spec) {
    SCOPED_TRACE(json_string(spec, "id"));
    // Walks the description, not the result, so members that GUPnP-AV reports in addition at the
    // top level are ignored.
    for (auto m = spec.MemberBegin(); m != spec.MemberEnd(); ++m) {
        const char *key = m->name.GetString();
        // Fatal, because RapidJSON does not allow operator[] with a name that is not there.
        ASSERT_TRUE(got.HasMember(key)) << key;
        // Compared by hand because the content comes back with its entities still in place, so it
        // has to be unescaped once before it equals the description. The other members can be
        // compared directly.
        if (strcmp(key, "desc") == 0) {
            ASSERT_EQ(got[key].Size(), m->value.Size());
            for (uint32_t i = 0; i < m->value.Size(); ++i) {
                const rapidjson::Value &d = m->value[i];
                const rapidjson::Value &g = got[key][i];
                EXPECT_EQ(json_string(g, "id"), json_string(d, "id"));
                EXPECT_EQ(json_string(g, "nameSpace"), json_string(d, "nameSpace"));
                EXPECT_EQ(unescape(json_string(g, "content")), json_string(d, "content"));
            }
        } else {
            // RapidJSON compares deeply: arrays in order, objects by their members in whatever
            // order. Each res must therefore match completely, without additional members.
            EXPECT_TRUE(got[key] == m->value) << key;
        }
    }
}

TEST_F(PavGupnp, DidlRoundTripsThroughGupnp) {
    rapidjson::Document spec;
    ASSERT_FALSE(spec.Parse(k_objects).HasParseError());
    std::string written = peer("write", k_objects);
    ASSERT_NE(written.find("<DIDL-Lite"), std::string::npos) << written;
    // Names we do not know, in a known and in an unknown namespace, are dropped here.
    const std::string marker = "</item>";
    // The first closing tag belongs to the first object, so the additions below become children of
    // here[0].
    size_t at = written.find(marker);
    ASSERT_NE(at, std::string::npos);
    // The foo prefix is declared on the element itself, which keeps the document well-formed. The
    // title nested inside it would show up as a second dc:title if the parser dropped only the
    // outer name.
    written.insert(at,
                   "<upnp:noSuchProperty>x</upnp:noSuchProperty>"
                   "<foo:bar xmlns:foo=\"urn:foo\"><dc:title>hidden</dc:title></foo:bar>");

    object_array here;
    ASSERT_TRUE(here.parse(written)) << written;
    ASSERT_EQ(here.size(), spec.Size());
    // The objects must arrive in document order, since the two lists are paired by index.
    for (uint32_t i = 0; i < here.size(); ++i) expect_object(here[i], spec[i]);
    // The first object still has its own title and has not picked up the nested one.
    EXPECT_EQ(
        pav_didl_object_property_array_count(here[0].properties, pav_didl_property_name_dc_title()),
        1u);

    // Written here, read by GUPnP-AV: object by object and as one document.
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    std::string document;
    for (uint32_t i = 0; i < here.size(); ++i) {
        // This output goes to the peer as a document of its own, while the make_xml2 output
        // further down is a fragment that needs the DIDL-Lite element around it. Both replace what
        // the array held before.
        ASSERT_TRUE(pav_didl_object_make_xml3(&here[i], true, true, &out));
        rapidjson::Document got;
        const std::string json = peer("parse", text_of(out));
        ASSERT_FALSE(got.Parse(json.c_str()).HasParseError()) << json;
        ASSERT_EQ(got.Size(), 1u) << text_of(out);
        expect_same(got[0], spec[i]);
        ASSERT_TRUE(pav_didl_object_make_xml2(&here[i], false, &out));
        document += text_of(out);
    }
    ASSERT_TRUE(pav_didl_lite_start(&out));
    // The fragments were collected first, so the start tag is put in front of them here.
    document = text_of(out) + document;
    // Emptied so that the text appended next is the end tag alone, without the start tag again.
    pu_array_truncate(&out);
    ASSERT_TRUE(pav_didl_lite_end(&out));
    document += text_of(out);
    pu_array_free(&out);
    rapidjson::Document all;
    const std::string json = peer("parse", document);
    ASSERT_FALSE(all.Parse(json.c_str()).HasParseError()) << json;
    ASSERT_EQ(all.Size(), spec.Size());
    // The same checks as for the single documents, now with the objects side by side and in their
    // original order.
    for (uint32_t i = 0; i < spec.Size(); ++i) expect_same(all[i], spec[i]);
}

// Titles (and ids) from media files and clients may hold what XML cannot carry; what is
// written is well-formed for xmllint and reads back in GUPnP-AV as the text with each such
// character replaced by U+FFFD, CR, LF and tab kept.
TEST_F(PavGupnp, HostileTitlesAreWrittenAsWellFormedXml) {
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    // Replacement goes byte by byte, not character by character: the surrogate ED A0 80 turns into
    // three U+FFFD, as do the well-formed but forbidden U+FFFE and U+FFFF. The literal in the
    // first row is split because \x01b would be read as a single hex escape.
    const struct {
        const char *what;
        std::string title;
        std::string read_back;
    } cases[] = {
        {"C0 control",
         "a\x01"
         "b",
         "a" + r + "b"},
        {"unit separator and escape", "\x1f\x1b[0m", r + r + "[0m"},
        {"tab and LF kept", "tab\there\nnext", "tab\there\nnext"},
        {"CR kept", "cr\rhere", "cr\rhere"},
        {"CRLF kept", "line\r\n", "line\r\n"},
        {"stray byte", "caf\xe9", "caf" + r},
        {"truncated sequence", "end\xc3", "end" + r},
        {"overlong slash", "\xc0\xaf", r + r},
        {"overlong three bytes", "\xe0\x80\xaf", r + r + r},
        {"surrogate", "\xed\xa0\x80", r + r + r},
        {"U+FFFE", "\xef\xbf\xbe", r + r + r},
        {"U+FFFF", "x\xef\xbf\xbfy", "x" + r + r + r + "y"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", r + r + r + r},
        {"markup", "</dc:title><x a='1'>&amp;]]>", "</dc:title><x a='1'>&amp;]]>"},
        {"valid text kept", "caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xe2\x82\xac",
         "caf\xc3\xa9 \xf0\x9f\x8e\xb5 \xe2\x82\xac"},
    };
    // A minimal object serves as the carrier; each case only swaps its title and id.
    object_array here;
    ASSERT_TRUE(
        here.parse("<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
                   "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
                   "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
                   "<item id=\"i\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>"
                   "<upnp:class>object.item</upnp:class></item></DIDL-Lite>"));
    ASSERT_EQ(here.size(), 1u);
    pav_didl_object &object = here[0];
    pav_didl_object_property *title = pav_didl_object_property_array_find(
        object.properties, pav_didl_property_name_dc_title(), 0);
    ASSERT_NE(title, nullptr);
    pav_didl_object_attribute *id = nullptr;
    // The lookup used elsewhere gives just the value, but here the attribute itself is needed so
    // that its value can be replaced.
    for (uint32_t i = 0; i < object.attributes->count; ++i) {
        if (strcmp(object.attributes->attributes[i].name, "id") == 0)
            id = &object.attributes->attributes[i];
    }
    ASSERT_NE(id, nullptr);
    // The loop points both values at memory owned by the case strings. The original pointers are
    // kept so they can be put back before the object array is torn down.
    const char *own_title = title->value;
    const char *own_id = id->value;
    pu_uchar_array out;
    pu_uchar_array_init(&out);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        title->value = c.title.c_str();
        // The id tests the attribute side. An XML parser turns a raw tab or line feed in an
        // attribute into a space, and a raw CR in text into a line feed, so these survive only
        // when written as character references.
        id->value = c.title.c_str();
        ASSERT_TRUE(pav_didl_object_make_xml3(&object, true, true, &out));
        const std::string written = text_of(out);
        const std::string file = dir_.file("hostile.xml");
        ASSERT_TRUE(pu_testing::write_file(file, written));
        int status = -1;
        // The error output is merged in so that a failure message shows what xmllint objected to.
        std::string lint = pu_testing::run_command("xmllint --noout " + file + " 2>&1", &status);
        EXPECT_EQ(status, 0) << lint << written;
        rapidjson::Document got;
        const std::string json = peer("parse", written);
        ASSERT_FALSE(got.Parse(json.c_str()).HasParseError()) << json;
        ASSERT_EQ(got.Size(), 1u) << written;
        // Title and id share one expected text, so element content and attribute values must be
        // cleaned in the same way.
        EXPECT_EQ(std::string(got[0]["title"].GetString()), c.read_back) << written;
        EXPECT_EQ(std::string(got[0]["id"].GetString()), c.read_back) << written;
    }
    // Must come before here goes out of scope, so that the object no longer holds pointers into
    // the case strings.
    title->value = own_title;
    id->value = own_id;
    pu_array_free(&out);
}

TEST_F(PavGupnp, VendorDescKeepsItsMarkupAndInjectedMarkupStaysText) {
    // The vendor names have to be known before the file is parsed, because the parser drops names
    // it does not know, as the round trip above shows.
    ASSERT_TRUE(pav_didl_register_namespace("xt", "urn:schemas-test-vendor:desc-1-0/"));
    for (const char *n : {"xt:channel", "xt:program"}) {
        ASSERT_TRUE(pav_didl_register_element_name(n, PAV_DIDL_VALUE_TYPE_STRING));
    }
    ASSERT_TRUE(pav_didl_register_attribute_name("xt:kind", PAV_DIDL_VALUE_TYPE_STRING));
    object_array here;
    ASSERT_TRUE(
        pav_didl_parser_packed_parse_file(PU_TEST_FIXTURE_DIR "/vendor_desc.xml", here.get()));
    ASSERT_EQ(here.size(), 1u);
    // That is 1 + 1 + 2 + 1 properties; the elements inside a desc do not count as properties of
    // the object.
    EXPECT_EQ(here[0].properties->count, 5u) << "title, class, two desc blocks and res";

    pu_uchar_array out;
    pu_uchar_array_init(&out);
    ASSERT_TRUE(pav_didl_object_make_xml(&here[0], &out));
    const std::string written = text_of(out);
    pu_array_free(&out);
    EXPECT_EQ(written.find("noNeedToEscape"), std::string::npos) << written;
    // Escaped text would read &lt;script&gt;, which this search does not match, so it finds only a
    // real element.
    EXPECT_EQ(written.find("<script>"), std::string::npos) << written;

    rapidjson::Document got;
    const std::string json = peer("parse", written);
    ASSERT_FALSE(got.Parse(json.c_str()).HasParseError()) << json;
    ASSERT_EQ(got.Size(), 1u) << written;
    const rapidjson::Value &o = got[0];
    EXPECT_EQ(json_string(o, "title"), "Recorded & kept");
    EXPECT_EQ(json_string(o, "class"), "object.item.videoItem");
    ASSERT_TRUE(o.HasMember("res"));
    // GUPnP-AV reports whole seconds here, so 1800 is half an hour.
    EXPECT_EQ(o["res"][0]["duration"].GetInt(), 1800);
    ASSERT_TRUE(o.HasMember("desc"));
    ASSERT_EQ(o["desc"].Size(), 2u);
    const std::string vendor = json_string(o["desc"][0], "content");
    // The vendor's elements must come back as elements, with the attribute still on them.
    EXPECT_NE(vendor.find("<xt:channel xt:kind=\"bs\">BS 101</xt:channel>"), std::string::npos)
        << vendor;
    // Text inside the vendor markup stays escaped exactly once, even though the tags around it are
    // written as they are.
    EXPECT_NE(vendor.find("<xt:program>News &lt;late&gt;</xt:program>"), std::string::npos)
        << vendor;
    EXPECT_EQ(vendor.find("secret"), std::string::npos) << vendor;
    EXPECT_EQ(json_string(o["desc"][1], "id"), "injected");
    const std::string injected = json_string(o["desc"][1], "content");
    // Checked before unescaping, which would bring the angle brackets back. The next line then
    // shows that the text itself was not lost.
    EXPECT_EQ(injected.find('<'), std::string::npos) << injected;
    EXPECT_EQ(unescape(injected), "<script>alert(1)</script>");
}

struct ProtocolCase {
    const char *text;
    bool ours;  // whether pav_protocol_info_parse and pav_dlna_params_parse accept it
};

TEST_F(PavGupnp, ProtocolInfoReadsLikeGupnp) {
    const ProtocolCase cases[] = {
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", true},
        {"http-get:*:audio/mpeg:*", true},
        {"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_JP_ISO;DLNA.ORG_OP=11;DLNA.ORG_CI=1;"
         "DLNA.ORG_FLAGS=8d100000000000000000000000000000",
         true},
        {"http-get:*:audio/L16;rate=44100;channels=2:DLNA.ORG_PN=LPCM", true},
        {"rtsp-rtp-udp:*:video/mp4:DLNA.ORG_PS=-2,-1/2,1/2,2;DLNA.ORG_OP=10", true},
        {"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_CI=0;"
         "DLNA.ORG_FLAGS=00F00000000000000000000000000000",
         true},
        {"http-get::audio/mpeg:*", true},
        // GUPnP-AV is more lenient than we are with these.
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3:extra", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_OP=1", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_CI=10", false},
        {"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;", false},
        {"http-get:*:audio/mpeg:", false},
        // Both refuse.
        {"http-get:*:audio/mpeg", false},
    };
    std::string lines;
    // All the cases go to the peer in one run, one per line, so a case text must not contain a
    // line break.
    for (const auto &c : cases) lines += std::string(c.text) + "\n";
    rapidjson::Document theirs;
    const std::string json = peer("protocol", lines);
    ASSERT_FALSE(theirs.Parse(json.c_str()).HasParseError()) << json;
    // The answers are matched to the cases by index, so a missing or surplus line must stop the
    // test here.
    ASSERT_EQ(theirs.Size(), sizeof cases / sizeof cases[0]);

    pav_protocol_info info;
    pav_protocol_info_init(&info);
    pav_dlna_params params;
    pav_dlna_params_init(&params);
    for (uint32_t i = 0; i < theirs.Size(); ++i) {
        const ProtocolCase &c = cases[i];
        const rapidjson::Value &t = theirs[i];
        SCOPED_TRACE(c.text);
        // The second parse runs only after the first succeeds, as it needs the fourth field from
        // info. The row ending in a colon has four fields and so passes the first parse, then
        // fails on the empty fourth one.
        const bool ours =
            pav_protocol_info_parse(&info, c.text) &&
            pav_dlna_params_parse(&params, pav_protocol_info_get_additional_info(&info));
        EXPECT_EQ(ours, c.ours);
        if (!ours) {
            // Only the row with three fields has to be refused by GUPnP-AV too; its answer for the
            // other refused rows is left open.
            if (strcmp(c.text, "http-get:*:audio/mpeg") == 0) {
                EXPECT_FALSE(t["ok"].GetBool());
            }
            continue;
        }
        ASSERT_TRUE(t["ok"].GetBool());
        EXPECT_EQ(std::string(pav_protocol_info_get_protocol(&info)), json_string(t, "protocol"));
        EXPECT_EQ(std::string(pav_protocol_info_get_network(&info)), json_string(t, "network"));
        EXPECT_EQ(std::string(pav_protocol_info_get_content_format(&info)), json_string(t, "mime"));
        const pu_param *p = pav_dlna_params_get_param(&params);
        const char *pn = pu_param_get_value_by_name(p, pav_dlna_org_pn());
        // A missing profile becomes "(none)" here, the same word json_string() gives when the peer
        // reports no string.
        EXPECT_EQ(pn ? pn : "(none)", json_string(t, "profile"));
        const char *op = pu_param_get_value_by_name(p, pav_dlna_org_op());
        // The two digits are read as hex to match the peer's number: 01 is 1, 10 is 16 and 11 is
        // 17. A missing parameter counts as 0.
        EXPECT_EQ(op ? strtol(op, nullptr, 16) : 0, t["operation"].GetInt());
        const char *ci = pu_param_get_value_by_name(p, pav_dlna_org_ci());
        EXPECT_EQ(ci ? atoi(ci) : 0, t["conversion"].GetInt());
        const char *flags = pu_param_get_value_by_name(p, pav_dlna_org_flags());
        const uint32_t their_flags = t["flags"].GetUint();
        // Compares the text form with the peer's 32-bit number, bit by bit: 8d100000 has bits 31,
        // 27, 26, 24 and 20 set. Without a flags parameter all the peer's bits must be clear.
        for (int32_t bit = 0; bit < 32; ++bit) {
            EXPECT_EQ(flags != nullptr && pav_dlna_flags_is_set(flags, bit),
                      ((their_flags >> bit) & 1) != 0)
                << bit;
        }
        const char *ps = pu_param_get_value_by_name(p, pav_dlna_org_ps());
        std::string their_speeds;
        // The peer gives the speeds as a list; joining them with commas restores the form of the
        // parameter, such as -2,-1/2,1/2,2. An empty list matches a missing parameter.
        for (const auto &s : t["speeds"].GetArray()) {
            their_speeds += (their_speeds.empty() ? "" : ",") + std::string(s.GetString());
        }
        EXPECT_EQ(ps ? ps : "", their_speeds);
    }
    pav_dlna_params_free(&params);
    pav_protocol_info_free(&info);
}

}  // namespace
