// The example shared file-type list against the parsers, as a crawl uses both: every file of
// the formats the parsers take (made by ffmpeg, crawler/tests/fixtures/
// make_file_type_fixtures.sh) is parsed with the first MIME type the list gives its extension,
// and the content format the parser publishes must be listed again for that extension, or the
// content-format match drops the file.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "media/pmedia_jpeg.h"
#include "media/pmedia_metadata.h"
#include "media/pmedia_mp4.h"
#include "media/pmedia_parser.h"
#include "media/pmedia_registry.h"
#include "testing/pu_test_support.h"

namespace {

using pu_testing::run_command;
using pu_testing::shell_quote;

using type_list = std::vector<std::pair<std::string, std::string>>;  // (MIME type, extension)

// The example list: "MIME,extension,..." lines (it has no quoted fields).
type_list example_types() {
    type_list out;
    std::istringstream lines(pu_testing::read_file(std::string(PU_TEST_SOURCE_DIR) +
                                                   "/../../conf/settings/file_types.list"));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string f; std::getline(parts, f, ',');) fields.push_back(f);
        for (size_t i = 1; i < fields.size(); ++i) out.emplace_back(fields[0], fields[i]);
    }
    return out;
}

std::string first_mime(const type_list &types, const std::string &extension) {
    for (const auto &[mime, e] : types) {
        if (e == extension) return mime;
    }
    return std::string();
}

bool listed(const type_list &types, const std::string &mime, const std::string &extension) {
    for (const auto &[m, e] : types) {
        if (m == mime && e == extension) return true;
    }
    return false;
}

class PcrawlerFileTypes : public ::testing::Test {
protected:
    void SetUp() override {
        list_ = pmedia_parser_factory_list_create();
        ASSERT_NE(list_, nullptr);
        const pmedia_parser_factory_creator *table = nullptr;
        const uint32_t n = pmedia_builtin_parser_factories(&table);
        for (uint32_t i = 0; i < n; ++i) add(table[i]());
        add(pmedia_mp4_parser_factory_create());
        add(pmedia_jpeg_parser_factory_create());
    }
    void TearDown() override {
        for (pmedia_parser_factory *f : factories_) f->free(f);
        pmedia_parser_factory_list_free(list_);
    }
    void add(pmedia_parser_factory *f) {
        ASSERT_NE(f, nullptr);
        factories_.push_back(f);
        ASSERT_TRUE(pmedia_parser_factory_list_add(list_, f));
    }

    pu_testing::scratch_dir dir_;
    pmedia_parser_factory_list *list_ = nullptr;
    std::vector<pmedia_parser_factory *> factories_;
};

TEST_F(PcrawlerFileTypes, EveryParsedFormatIsListedUnderItsExtension) {
    int status = -1;
    const std::string log = run_command(
        "bash " + shell_quote(std::string(PU_TEST_FIXTURE_DIR) + "/make_file_type_fixtures.sh") +
            " " + shell_quote(dir_.file("media")) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << log;
    const type_list types = example_types();
    ASSERT_FALSE(types.empty());
    std::istringstream lines(pu_testing::read_file(dir_.file("media/manifest.txt")));
    int files = 0;
    for (std::string line; std::getline(lines, line); ++files) {
        const std::string name = line.substr(0, line.find('|'));
        SCOPED_TRACE(line);
        const std::string extension = name.substr(name.rfind('.') + 1);
        const std::string mime = first_mime(types, extension);
        ASSERT_FALSE(mime.empty()) << "extension ." << extension << " is not listed";
        pmedia_metadata *m = nullptr;
        const std::string path = dir_.file("media/" + name);
        ASSERT_TRUE(pmedia_parse_file(list_, path.c_str(), mime.c_str(), &m)) << mime;
        ASSERT_NE(m->mime_type, nullptr);
        const std::string parsed = m->mime_type;
        m->free(m);
        EXPECT_TRUE(listed(types, parsed, extension))
            << parsed << " is not listed for ." << extension;
    }
    EXPECT_GT(files, 0);
}

// Every extension of the list but playlists is one a parser claims by its extension check.
TEST_F(PcrawlerFileTypes, EveryListedMediaExtensionHasAParser) {
    for (const auto &[mime, extension] : example_types()) {
        if (mime == "audio/mpegurl") continue;
        pmedia_parser *p =
            pmedia_parser_factory_list_create_parser_by_mime_type(list_, mime.c_str());
        EXPECT_NE(p, nullptr) << mime << " (." << extension << ")";
        if (p) p->free(p);
    }
    EXPECT_TRUE(pmedia_parser_factory_list_is_extension_supported(list_, "mkv"));
}

}  // namespace
