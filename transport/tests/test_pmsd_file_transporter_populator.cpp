// The file transporter's populator: which sources it takes, which resources of an item it
// claims for the file transporter and which it leaves to others (converted ones, ones already
// claimed, ones without a readable protocolInfo), the update check on a stored object, its
// hooks and the entries that always refuse. The finished item is read back with xmllint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "av/pav_xml.h"
#include "media/pmedia_extract_source.h"
#include "media/pmedia_source.h"
#include "testing/pu_test_support.h"
#include "transport/pmsd_file_transporter_populator.h"
#include "util/pu_param.h"
#include "util/pu_xml_dom.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

// Each test calls a populator through its table of function pointers and checks the answers or the
// document it leaves behind. An item fragment is wrapped and parsed by doc_from, changed in place
// by populate or check_update, then turned back into text by dump, and transporters lets an
// external xmllint report the attribute each child ended up with. The fixture owns the populator,
// one text buffer and lists of documents and sources, which are released after each test. Helpers
// add to those lists as soon as an object exists, so tests free none of these themselves.
const char kPostPopulate[] = "post_populate";

class FileTransporterPopulator : public ::testing::Test {
protected:
    void SetUp() override {
        populator_ = pmsd_file_transporter_populator_create();
        ASSERT_NE(populator_, nullptr);
        pu_uchar_array_init(&text_);
    }
    void TearDown() override {
        for (xmlDoc *d : docs_) xmlFreeDoc(d);
        for (pmedia_source *s : sources_) s->free(s);
        pu_array_free(&text_);
        if (populator_ != nullptr) populator_->destroy(populator_);
    }

    // Wraps the fragment in a DIDL-Lite root that declares the prefixes it may use, since an
    // undeclared pemra: or dc: would not resolve to a namespace. An empty fragment gives a root
    // without children. A parse failure is recorded but not fatal here and comes back as nullptr,
    // so callers assert on the result.
    xmlDoc *doc_from(const std::string &object) {
        const std::string text =
            "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
            object + "</DIDL-Lite>";
        xmlDoc *d = pav_xml_parse_memory(text.data(), text.size());
        EXPECT_NE(d, nullptr) << text;
        if (d != nullptr) docs_.push_back(d);
        return d;
    }
    // The text is copied out of the shared buffer, so a string kept from one dump stays valid when
    // the next call reuses text_.
    std::string dump(xmlDoc *doc) {
        EXPECT_NE(pu_xml_dom_doc_dump(doc, &text_, false), nullptr);
        return std::string(static_cast<const char *>(text_.data), text_.used);
    }
    // The pemra:transporter value of every child element of the item, in order, as xmllint
    // reads the finished document ("-" for none).
    std::vector<std::string> transporters(xmlDoc *doc) {
        const std::string path = dir_.file("out.xml");
        pu_testing::write_file(path, dump(doc));
        std::vector<std::string> out;
        for (int n = 1;; ++n) {
            // XPath positions start at 1. Matching by local-name() avoids binding namespace
            // prefixes, for which xmllint --xpath has no option.
            const std::string element = "//*[local-name()='item']/*[" + std::to_string(n) + "]";
            int status = -1;
            const std::string count = run_command(
                "xmllint --xpath " + shell_quote("count(" + element + ")") + " " + path + " 2>&1",
                &status);
            // The count is 1 for an existing position and 0 for the first one past the last child,
            // which ends the loop. Only the start of the output is compared because a newline may
            // follow the digit.
            if (status != 0 || count.rfind("0", 0) == 0) break;
            std::string value =
                run_command("xmllint --xpath " +
                            shell_quote("string(" + element + "/@*[local-name()='transporter'])") +
                            " " + path + " 2>/dev/null");
            while (!value.empty() && value.back() == '\n') value.pop_back();
            // XPath string() of a missing attribute is empty. Writing "-" keeps one entry per
            // child, so the index in the result is still the child's position.
            out.push_back(value.empty() ? "-" : value);
            // Caps the loop at 33 children, should the count never come back as 0.
            if (n > 32) break;
        }
        return out;
    }
    pmedia_source *file_source(const std::string &path) {
        pmedia_source *s = pmedia_file_source_create();
        EXPECT_NE(s, nullptr);
        if (s == nullptr) return nullptr;
        // The source is listed before its path is set, so it is freed even when setting the path
        // fails. The path need not exist; the target test passes a missing one on purpose.
        sources_.push_back(s);
        EXPECT_TRUE(pmedia_file_source_set_path(s, path.c_str()));
        return s;
    }

    pu_testing::scratch_dir dir_;
    pmetadata_populator *populator_ = nullptr;
    pu_uchar_array text_;
    std::vector<xmlDoc *> docs_;
    std::vector<pmedia_source *> sources_;
};

TEST_F(FileTransporterPopulator, HeadAfterCreate) {
    EXPECT_STREQ(populator_->id, "68fee546-3650-4d53-8a42-be5ca56ea99f");
    EXPECT_STREQ(pmsd_file_transporter_populator_get_id(), populator_->id);
    EXPECT_TRUE(populator_->is_internal_resource_enabled(populator_));
    EXPECT_TRUE(populator_->is_external_resource_enabled(populator_));
    // No protocol information, upload profiles or parameters.
    pu_str_array list;
    pu_str_array_init(&list);
    const void *value = nullptr;
    EXPECT_FALSE(populator_->is_mime_type_supported(populator_, "video/mpeg"));
    EXPECT_FALSE(populator_->get_protocol_info_list(populator_, "video/mpeg", &list));
    EXPECT_FALSE(populator_->is_upload_mime_type_supported(populator_, "video/mpeg"));
    EXPECT_FALSE(populator_->get_upload_profile_list(populator_, "video/mpeg", &list));
    EXPECT_FALSE(populator_->set_parameter(populator_, "anything", "1"));
    EXPECT_FALSE(populator_->get_parameter(populator_, "anything", &value));
    // The refusing calls were handed this list and must not have added anything to it.
    EXPECT_EQ(pu_array_count(&list.list), 0u);
    pu_str_array_free(&list);
}

TEST_F(FileTransporterPopulator, TargetsArePlainFilesWithAMimeType) {
    const std::string file = dir_.file("clip.mpg");
    ASSERT_TRUE(pu_testing::write_file(file, "0123456789"));
    // Opening a FIFO for reading normally blocks until a writer appears, so a check that opened
    // the path instead of looking at its type could hang here.
    ASSERT_EQ(mkfifo(dir_.file("fifo").c_str(), 0600), 0);

    pmedia_source *memory = pmedia_memory_source_create();
    ASSERT_NE(memory, nullptr);
    sources_.push_back(memory);
    // Static storage lets the bytes outlive the source, which is freed only in TearDown.
    static const char bytes[] = "0123456789";
    ASSERT_TRUE(pmedia_memory_source_set_buffer(memory, bytes, sizeof bytes));
    pu_param parameters;
    pu_str_array_init(&parameters);
    // The extraction source is made from the same existing clip that passes as a file source, so
    // its refusal is not down to a missing file.
    pmedia_source *extract = pmedia_extract_source_create(nullptr, &parameters, file.c_str());
    ASSERT_NE(extract, nullptr);
    sources_.push_back(extract);

    // The first two rows differ only in the MIME type, so a null type alone is enough to refuse a
    // regular file.
    const struct {
        const char *what;
        pmedia_source *source;
        const char *mime;
        bool target;
    } cases[] = {
        {"a regular file", file_source(file), "video/mpeg", true},
        {"no MIME type", file_source(file), nullptr, false},
        {"a folder", file_source(dir_.path()), "video/mpeg", false},
        {"a FIFO", file_source(dir_.file("fifo")), "video/mpeg", false},
        {"a missing file", file_source(dir_.file("gone.mpg")), "video/mpeg", false},
        {"a memory source", memory, "video/mpeg", false},
        {"an extraction source", extract, "image/jpeg", false},
        {"no source", nullptr, "video/mpeg", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(populator_->is_target(populator_, c.source, c.mime, nullptr), c.target) << c.what;
    }
    pu_str_array_free(&parameters);
}

TEST_F(FileTransporterPopulator, ClaimsUnconvertedResourcesAndAlbumArtOnly) {
    xmlDoc *doc = doc_from(
        "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\">"
        "<dc:title>clip</dc:title>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_OP=01\">"
        "u1</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC;DLNA.ORG_CI=1\">"
        "converted</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_CI=0;DLNA.ORG_OP=01\">ci0</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:*\">star</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_OP=01\" "
        "pemra:transporter=\"mpeg_file\">taken</res>"
        "<res>no protocolInfo</res>"
        "<res protocolInfo=\"http-get:*:video/mpeg\">three fields</res>"
        "<upnp:albumArtURI>http://[[IP]]:[[PORT]]/a</upnp:albumArtURI>"
        "<upnp:albumArtURI pemra:transporter=\"thumbnail\">http://b</upnp:albumArtURI>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "</item>");
    ASSERT_NE(doc, nullptr);
    ASSERT_TRUE(populator_->populate(populator_, nullptr, doc));
    // One entry per child of the item, in order. The title gets none; u1 is claimed, CI=1 is not,
    // and CI=0 counts like a missing flag. "*" as the fourth field is enough, but a protocolInfo
    // of three fields is not. The values mpeg_file and thumbnail were there before and survive,
    // while the unclaimed albumArtURI becomes "file".
    const std::vector<std::string> expected = {
        "-", "file", "-", "file", "file", "mpeg_file", "-", "-", "file", "thumbnail", "-"};
    EXPECT_EQ(transporters(doc), expected);
}

TEST_F(FileTransporterPopulator, ContainersAndDocumentsWithoutAnItemStayAsTheyAre) {
    // The container holds a res that would be claimed inside an item, so it is the parent that
    // keeps it untouched. The empty string leaves the root with no object at all.
    for (const char *object : {
             "<container id=\"FS-1\" parentID=\"0\" restricted=\"1\"><dc:title>f</dc:title>"
             "<res protocolInfo=\"http-get:*:video/mpeg:*\">r</res></container>",
             "",
         }) {
        xmlDoc *doc = doc_from(object);
        ASSERT_NE(doc, nullptr);
        const std::string before = dump(doc);
        // Finding nothing to claim counts as success, not as a failure.
        EXPECT_TRUE(populator_->populate(populator_, nullptr, doc)) << object;
        EXPECT_EQ(populator_->check_update(populator_, nullptr, "video/mpeg", doc, 1),
                  pmetadata_check_update_none)
            << object;
        EXPECT_EQ(dump(doc), before) << object;
    }
}

TEST_F(FileTransporterPopulator, CheckUpdateClaimsOnceThenFindsNothingToDo) {
    xmlDoc *doc = doc_from(
        "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\">"
        "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3\">a</res>"
        "<res protocolInfo=\"http-get:*:audio/L16:DLNA.ORG_PN=LPCM;DLNA.ORG_CI=1\">b</res>"
        "</item>");
    ASSERT_NE(doc, nullptr);
    // A stored object that a newer build has not claimed yet must be updated.
    EXPECT_EQ(populator_->check_update(populator_, nullptr, "audio/mpeg", doc, 1),
              pmetadata_check_update_update);
    // check_update does more than report: it has written the claim into the document it was given.
    // The CI=1 resource stays unclaimed and does not cause further updates.
    EXPECT_EQ(transporters(doc), (std::vector<std::string>{"file", "-"}));
    // Once every resource it can take is claimed, nothing changes and no update is asked for.
    const std::string claimed = dump(doc);
    EXPECT_EQ(populator_->check_update(populator_, nullptr, "audio/mpeg", doc, 1),
              pmetadata_check_update_none);
    EXPECT_EQ(dump(doc), claimed);
}

// Passed to the hook as its user pointer. The test sets result to choose what the hook returns and
// reads back how often it ran and on which document.
struct hook_record {
    int calls = 0;
    pu_bool result = true;
    xmlDoc *doc = nullptr;
};

pu_bool record_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *doc, void *argument,
                    void *user) {
    auto *r = static_cast<hook_record *>(user);
    EXPECT_EQ(argument, nullptr);
    ++r->calls;
    r->doc = doc;
    return r->result;
}

TEST_F(FileTransporterPopulator, PostPopulateHooksRunAndDecideTheResult) {
    hook_record record;
    // Both refused registrations use the same hook and record as the accepted one, so if either
    // had taken effect the count after the first populate would exceed 1.
    EXPECT_FALSE(populator_->add_hook(populator_, "pre_populate", record_hook, &record));
    EXPECT_FALSE(populator_->add_hook(populator_, nullptr, record_hook, &record));
    ASSERT_TRUE(populator_->add_hook(populator_, kPostPopulate, record_hook, &record));
    xmlDoc *doc = doc_from("<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\"></item>");
    ASSERT_NE(doc, nullptr);
    EXPECT_TRUE(populator_->populate(populator_, nullptr, doc));
    EXPECT_EQ(record.calls, 1);
    EXPECT_EQ(record.doc, doc);
    // The item has nothing to claim, so the false result can only come from the hook.
    record.result = false;
    EXPECT_FALSE(populator_->populate(populator_, nullptr, doc));
    EXPECT_EQ(record.calls, 2);
    // check_update runs no hooks.
    populator_->check_update(populator_, nullptr, "video/mpeg", doc, 1);
    EXPECT_EQ(record.calls, 2);
    // Removal under a name that was never registered fails and leaves the real registration for
    // the next line to remove.
    EXPECT_FALSE(populator_->remove_hook(populator_, "pre_populate", record_hook, &record));
    ASSERT_TRUE(populator_->remove_hook(populator_, kPostPopulate, record_hook, &record));
    // record.result is still false, so success here shows that the removed hook no longer has a
    // say.
    EXPECT_TRUE(populator_->populate(populator_, nullptr, doc));
    EXPECT_EQ(record.calls, 2);
}

}  // namespace
