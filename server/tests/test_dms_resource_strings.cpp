// Localised resource strings: lookups in both languages of a file whose middle entry lacks its
// English value, the localised-titles prefix, the language file (missing, unknown, rewritten
// atomically, left byte for byte by an unknown code or a failed write), and malformed entries.
#include <gtest/gtest.h>

#include <string>

#include "server/base/dms_resource_strings.h"
#include "testing/pu_test_support.h"
#include "util/pu_param.h"

namespace {

const std::string kResource = std::string(PU_TEST_FIXTURE_DIR) + "/resource_ja_en.xml";

// Each test gets its own scratch folder and one language path inside it. The file at that path
// does not exist until a test writes it, so a plain load() starts in the state of a server whose
// language was never set.
class ResourceStrings : public ::testing::Test {
protected:
    void SetUp() override {
        pu_uchar_array_init(&out);
        language = dir.file("language");
    }
    void TearDown() override {
        if (ready) dms_resource_strings_free(&strings);
        pu_array_free(&out);
    }
    // Can be called again within a test: the earlier strings are freed first, so a rewritten
    // language file takes effect. The ready flag follows init alone, so strings whose load failed
    // are still freed, while a failed init is not.
    bool load(const std::string &resource = kResource) {
        if (ready) dms_resource_strings_free(&strings);
        ready = dms_resource_strings_init(&strings, language.c_str(), resource.c_str());
        return ready && dms_resource_strings_load(&strings);
    }
    // All lookups share one buffer, read by its byte count. A lookup without a value must still
    // succeed, so "" here means no text and not an error.
    std::string get(const char *id) {
        EXPECT_TRUE(dms_resource_strings_get(&strings, id, &out));
        return out.data ? std::string(static_cast<char *>(out.data), pu_array_bytes(&out)) : "";
    }

    pu_testing::scratch_dir dir;
    std::string language;
    dms_resource_strings strings;
    bool ready = false;
    pu_uchar_array out;
};

TEST_F(ResourceStrings, EachEntryKeepsItsOwnValues) {
    // No language file: the first language of the file is current.
    ASSERT_TRUE(load());
    EXPECT_STREQ("ja", dms_resource_strings_get_language(&strings));
    EXPECT_EQ("ビデオ", get("{{CDS:Video}}"));
    EXPECT_EQ("ミュージック", get("{{CDS:Music}}"));
    EXPECT_EQ("フォト", get("{{CDS:Photo}}"));
    // An id that the file does not have is no failure: the lookup succeeds with empty text.
    EXPECT_EQ("", get("{{CDS:Nothing}}"));

    // The line break after the code must be ignored, as "en\n" has to select "en".
    ASSERT_TRUE(pu_testing::write_file(language, "en\n"));
    ASSERT_TRUE(load());
    EXPECT_STREQ("en", dms_resource_strings_get_language(&strings));
    EXPECT_EQ("Video", get("{{CDS:Video}}"));
    // The missing English value stays empty and does not fall back to the Japanese one.
    EXPECT_EQ("", get("{{CDS:Music}}"));
    EXPECT_EQ("Photo", get("{{CDS:Photo}}"));

    dms_resource_strings_set_localized_titles(&strings, true);
    EXPECT_EQ("{{CDS:Video}}Video", get("{{CDS:Video}}"));

    pu_param all;
    pu_str_array_init(&all);
    ASSERT_TRUE(dms_resource_strings_get_all(&strings, &all));
    // Music is counted although it has no English value, which makes three.
    EXPECT_EQ(3u, pu_param_length(&all));
    EXPECT_STREQ("Photo", pu_param_get_value_by_name(&all, "{{CDS:Photo}}"));
    pu_str_array_free(&all);
}

TEST_F(ResourceStrings, SetLanguageRewritesTheFileAndRefusesUnknownCodes) {
    ASSERT_TRUE(pu_testing::write_file(language, "ja\n"));
    ASSERT_TRUE(load());
    ASSERT_TRUE(dms_resource_strings_set_language(&strings, "en"));
    // The file held "ja\n" and now holds the bare code, without a line break.
    EXPECT_EQ("en", pu_testing::read_file(language));
    EXPECT_FALSE(pu_testing::file_exists(dir.file(".tmp.language")));
    EXPECT_EQ("Video", get("{{CDS:Video}}"));

    EXPECT_FALSE(dms_resource_strings_set_language(&strings, "fr"));
    // "e" is the beginning of "en", so a comparison over only the given length would wrongly
    // accept it.
    EXPECT_FALSE(dms_resource_strings_set_language(&strings, "e"));
    EXPECT_EQ("en", pu_testing::read_file(language));
    EXPECT_STREQ("en", dms_resource_strings_get_language(&strings));
}

TEST_F(ResourceStrings, FailedWriteToAMissingDirectoryLeavesTheLanguage) {
    // Loading works without the folder, since an absent language file just selects the first
    // language. Only the write needs the folder, and its failure must leave the language in memory
    // at "ja" too.
    language = dir.file("missing/language");
    ASSERT_TRUE(load());
    EXPECT_FALSE(dms_resource_strings_set_language(&strings, "en"));
    EXPECT_STREQ("ja", dms_resource_strings_get_language(&strings));
}

TEST_F(ResourceStrings, UnknownLanguageInTheFileFailsTheLoad) {
    // "fr" is a short code that the resource file lacks. "english-long" begins with "en" and must
    // not be cut down to it.
    for (const char *content : {"fr", "english-long"}) {
        SCOPED_TRACE(content);
        ASSERT_TRUE(pu_testing::write_file(language, content));
        EXPECT_FALSE(load());
    }
}

TEST_F(ResourceStrings, MalformedEntriesFailTheLoad) {
    const struct {
        const char *name;
        const char *xml;
    } cases[] = {
        {"entry without id", "<r><entry><value xml:lang=\"en\">A</value></entry></r>"},
        {"value without language", "<r><entry id=\"a\"><value>A</value></entry></r>"},
        {"value without text", "<r><entry id=\"a\"><value xml:lang=\"en\"></value></entry></r>"},
        {"not XML", "<r><entry"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("bad.xml");
        ASSERT_TRUE(pu_testing::write_file(path, c.xml));
        EXPECT_FALSE(load(path));
    }
    // Unlike the language file, the resource file has to exist.
    EXPECT_FALSE(load(dir.file("absent.xml")));
}

}  // namespace
