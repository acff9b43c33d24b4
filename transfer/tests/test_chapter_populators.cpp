// The chapter publishing populators on DIDL-Lite documents of protected recordings: which
// pointers each published format adds, the sony URL's child count, the protected res only for
// panasonic, and the ids in the service URLs.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_xml.h"
#include "media/pmedia_source.h"
#include "metadata/pmetadata_resource_url.h"
#include "transfer/chapter/chapter_populators.h"
#include "util/pu_param.h"
#include "util/pu_xml_dom.h"

namespace {

// Runs the sony, panasonic and sharp populators over a small DIDL-Lite item held in memory and
// looks for the expected pieces in the serialized result. A test builds the XML with document(),
// then populate() parses it, lets the populators work in turn on that one DOM and returns the dump
// as text. The URL base and the parameters live in the fixture, so SetUp must fill them before
// populate() hands them to a populator. The id encoding behind the service URLs is tested by
// itself at the end, without the fixture.
const char kProtected[] = "http-get:*:application/x-dtcp1;CONTENTFORMAT=&quot;video/mpeg&quot;:*";

// Both arguments are pasted in unescaped, so they must already be valid XML. That is why
// kProtected spells its quotes as entities: it ends up inside a protocolInfo attribute.
std::string document(const std::string &id, const std::string &children) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\" "
           "xmlns:av=\"urn:schemas-sony-com:av\" xmlns:pxn=\"urn:schemas-panasonic-com:pxn\" "
           "xmlns:shp=\"urn:schemas-sharp-co-jp:shp\"><item id=\"" +
           id + "\" parentID=\"0\" restricted=\"1\">" + children + "</item></DIDL-Lite>";
}

class ChapterPopulators : public ::testing::Test {
protected:
    void SetUp() override {
        pmetadata_resource_url_base_init(&base);
        ASSERT_TRUE(pmetadata_resource_url_base_set_scheme(&base, "http"));
        // The bracketed host and port are plain text to these tests, which expect them unchanged
        // in the published URLs.
        ASSERT_TRUE(pmetadata_resource_url_base_set_host_port(&base, "[[IP]]:[[PORT]]"));
        // Of the expected URLs only the sony one contains this path; the sharp and panasonic ones
        // continue with /dms/css/ and /dms/cps/ after the same host.
        ASSERT_TRUE(pmetadata_resource_url_base_set_path(&base, "/MediaTransport/"));
        pu_str_array_init(&params);
    }
    void TearDown() override {
        pmetadata_resource_url_base_free(&base);
        pu_str_array_free(&params);
    }

    // Every populator that the format list enables, run on the document in order.
    std::string populate(const char *formats, const std::string &text) {
        // A null list leaves the parameter as it is, which is unset on the first call of a test.
        // The fixture keeps a value once set, so a later null call would still see it.
        if (formats != nullptr) pu_param_set(&params, "tshr_exportable_chapter_format", formats);
        struct kind {
            pmetadata_populator *(*create)();
            pu_bool (*check)(pmetadata_populator *, const pu_param *);
        };
        // All kinds share one document, so a later populator sees what the earlier ones added.
        const kind kinds[] = {
            {chapter_sony_transporter_populator_create,
             chapter_sony_transporter_populator_check_enabled},
            {chapter_panasonic_populator_create, chapter_panasonic_populator_check_enabled},
            {chapter_sharp_populator_create, chapter_sharp_populator_check_enabled},
        };
        xmlDoc *doc = pav_xml_parse_memory(text.data(), text.size());
        EXPECT_NE(doc, nullptr);
        pmedia_source *source = pmedia_file_source_create();
        for (const kind &k : kinds) {
            pmetadata_populator *p = k.create();
            EXPECT_NE(p, nullptr);
            // The check has to succeed even when the list omits the format. An omitted format
            // shows only in the output, which must then lack its pointer.
            EXPECT_TRUE(k.check(p, &params));
            p->set_resource_url_base(p, &base);
            if (p->is_target(p, source, "application/x-dtcp1", doc)) {
                EXPECT_TRUE(p->populate(p, nullptr, doc));
            }
            // Asked after populating, so a plain MPEG type must be refused even for a document
            // that already carries chapter pointers.
            EXPECT_FALSE(p->is_target(p, source, "video/mpeg", doc));
            p->destroy(p);
        }
        source->free(source);
        pu_uchar_buffer out;
        pu_xml_dom_doc_dump(doc, out.get(), true);
        pu_uchar_array_cat0(out.get());
        // The dump sits in its own buffer, so the document can go before the text is returned.
        xmlFreeDoc(doc);
        return out.str();
    }

    pmetadata_resource_url_base base;
    pu_param params;
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST_F(ChapterPopulators, SonyAndSharpListedGiveTheirElementsOnly) {
    const std::string children =
        "<dc:title>t</dc:title><upnp:class>object.item.videoItem"
        "</upnp:class><res protocolInfo=\"" +
        std::string(kProtected) + "\">x</res>";
    const std::string out = populate("sony,sharp", document("r1", children));
    EXPECT_TRUE(has(out, "av:chapterInfo pemra:transporter=\"chapter_sony\"")) << out;
    // The closing angle bracket in the expected text proves that nothing follows the .xml suffix.
    EXPECT_TRUE(has(out, "<shp:chapterList>http://[[IP]]:[[PORT]]/dms/css/r1.xml<")) << out;
    // The document does hold a protected res, so only the format list can keep the panasonic
    // attribute away.
    EXPECT_FALSE(has(out, "pxn:ChapterList")) << out;
}

TEST_F(ChapterPopulators, SonyUrlCountsTheChildElements) {
    std::string children;
    for (int i = 0; i < 4; ++i) children += "<dc:title>t</dc:title>";
    children += "<res protocolInfo=\"" + std::string(kProtected) + "\">x</res>";
    const std::string out = populate("sony", document("r1", children));
    // Four titles and one res make five child elements, hence _V5 after the id r1.
    EXPECT_TRUE(has(out, ">http://[[IP]]:[[PORT]]/MediaTransport/r1_V5.ifo</av:chapterInfo>"))
        << out;
}

TEST_F(ChapterPopulators, PanasonicMarksTheProtectedResOnly) {
    const std::string children =
        "<res protocolInfo=\"http-get:*:video/mpeg:*\">plain</res>"
        "<res protocolInfo=\"" +
        std::string(kProtected) + "\">protected</res>";
    const std::string out = populate("panasonic", document("a/b.c", children));
    // In the id a/b.c the slash becomes %2F and the dot %2E. Ending the match with the res text
    // ties the attribute to the protected res.
    const std::string marked =
        "pxn:ChapterList=\"http://[[IP]]:[[PORT]]/dms/cps/a%2Fb%2Ec\">protected";
    EXPECT_TRUE(has(out, marked)) << out;
    // The first and last positions agree only if there is a single occurrence, so the plain res
    // got none.
    EXPECT_EQ(out.find("pxn:ChapterList"), out.rfind("pxn:ChapterList")) << out;
}

TEST_F(ChapterPopulators, NothingPublishedWithoutTheList) {
    const std::string children = "<res protocolInfo=\"" + std::string(kProtected) + "\">x</res>";
    // The null case must come first, because the second list stays in params.
    for (const char *formats : {static_cast<const char *>(nullptr), "pemra,toshiba"}) {
        const std::string out = populate(formats, document("r1", children));
        EXPECT_FALSE(has(out, "chapterInfo") || has(out, "ChapterList") || has(out, "chapterList"))
            << out;
    }
}

TEST(ChapterUrlIds, EncodeAndDecode) {
    // The ids cover characters that pass through, the two that must not appear in a URL id, the
    // escape character itself and a non-ASCII letter.
    const char *ids[] = {"plain-id_1~", "a/b.c", "100%", "ü"};
    for (const char *id : ids) {
        const std::string encoded = chapter_url_encode_id(id);
        EXPECT_EQ(encoded.find('/'), std::string::npos);
        EXPECT_EQ(encoded.find('.'), std::string::npos);
        std::string back;
        ASSERT_TRUE(chapter_url_decode_id(encoded, &back));
        EXPECT_EQ(back, id);
    }
    std::string out;
    // Refused are an escape cut short, one with digits that are not hexadecimal, and one that
    // would decode to a zero byte.
    for (const char *bad : {"a%2", "a%zz", "a%00"}) EXPECT_FALSE(chapter_url_decode_id(bad, &out));
}

}  // namespace
