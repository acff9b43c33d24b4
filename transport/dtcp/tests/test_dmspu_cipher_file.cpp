// The parameter block of protected recording files, written and read through the DRM
// stand-in's containers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/drm/pdrm_cipher_file.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "testing/pu_test_support.h"
#include "util/pu_alloc.h"

namespace {

using pairs = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own scratch folder and one usable container. write() and read() go through
// the parameter code, while block() and cipher_file_write_didl handle the raw text, so each
// direction is checked against the stored form and not just against the other.
class CipherFileParams : public ::testing::Test {
protected:
    void SetUp() override {
        pdrm_cipher_file_header h{};
        h.status = PDRM_CIPHER_FILE_STATUS_USABLE;
        // Counts the five bytes of "media" appended after the header below, so header and body
        // agree.
        h.content_length = 5;
        uint8_t bytes[PDRM_CIPHER_FILE_HEADER_SIZE];
        pdrm_cipher_file_header_make(&h, bytes);
        ASSERT_TRUE(pu_testing::write_file(
            path, std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + "media"));
    }

    // Returns the stored text unparsed. A failed read is recorded as a test failure and gives "".
    std::string block() {
        char *text = nullptr;
        EXPECT_TRUE(cipher_file_read_didl(path.c_str(), &text, ctx));
        std::string s = text ? text : "";
        pu_alloc_free(text);
        return s;
    }

    bool write(const pairs &list) {
        pu_param p;
        pu_str_array_init(&p);
        for (const auto &[name, value] : list) pu_param_set(&p, name.c_str(), value.c_str());
        const bool ok = dmspu_cipher_file_write_params(path.c_str(), &p, ctx);
        pu_str_array_free(&p);
        return ok;
    }

    // The list is cleared first and filled only after a successful read, so a failure leaves it
    // empty whatever it held before.
    bool read(pairs *out) {
        pu_param p;
        pu_str_array_init(&p);
        pu_param_set(&p, "LEFT", "over");  // replaced by what is read
        const bool ok = dmspu_cipher_file_read_params(path.c_str(), &p, ctx);
        out->clear();
        for (uint32_t i = 0; ok && i < pu_param_length(&p); ++i)
            out->emplace_back(pu_param_get_name(&p, static_cast<int32_t>(i)),
                              pu_param_get_value(&p, static_cast<int32_t>(i)));
        pu_str_array_free(&p);
        return ok;
    }

    pu_testing::scratch_dir dir;
    // Built from dir, so dir has to stay declared above it.
    std::string path = dir.file("rec.pdrm");
    cipher_file_context *ctx = cipher_file_context_global_get_instance();
};

}  // namespace

TEST_F(CipherFileParams, WrittenBlocksAndWhatTheyReadBack) {
    // Covers a plain comma, single backslashes, a backslash right before a comma, and a line end.
    // In the block a comma gains a backslash and a backslash is doubled, so \, becomes \\\, while
    // the line end stays as it is.
    const std::string didl = "<DIDL-Lite><item id=\"a,b\">C:\\dir\\, x\n</item></DIDL-Lite>";
    struct row {
        const char *what;
        pairs written;
        std::string block;
        pairs read;
    } rows[] = {
        {"no version: 2.0 first",
         {{"DIDL-LITE", "d"}},
         "CIPHER-FILE-VERSION,2.0,DIDL-LITE,d",
         {{"CIPHER-FILE-VERSION", "2.0"}, {"DIDL-LITE", "d"}}},
        {"a version later in the list moves first",
         {{"DIDL-LITE", "d"}, {"CIPHER-FILE-VERSION", "3.0"}},
         "CIPHER-FILE-VERSION,3.0,DIDL-LITE,d",
         {{"CIPHER-FILE-VERSION", "3.0"}, {"DIDL-LITE", "d"}}},
        {"a list starting with the version is written as it is",
         {{"CIPHER-FILE-VERSION", "2.1"}, {"TSHR", "<t/>"}, {"X", ""}},
         "CIPHER-FILE-VERSION,2.1,TSHR,<t/>,X,",
         {{"CIPHER-FILE-VERSION", "2.1"}, {"TSHR", "<t/>"}, {"X", ""}}},
        {"commas, backslashes and line ends survive",
         {{"DIDL-LITE", didl}, {"TSHR", "\\"}},
         "CIPHER-FILE-VERSION,2.0,DIDL-LITE,<DIDL-Lite><item id=\"a\\,b\">C:\\\\dir\\\\\\, "
         "x\n</item></DIDL-Lite>,TSHR,\\\\",
         {{"CIPHER-FILE-VERSION", "2.0"}, {"DIDL-LITE", didl}, {"TSHR", "\\"}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(write(r.written));
        EXPECT_EQ(r.block, block());
        pairs got;
        ASSERT_TRUE(read(&got));
        EXPECT_EQ(r.read, got);
    }
    // An empty list is refused; it does not become a block holding just the default version.
    EXPECT_FALSE(write({}));
}

// A block that does not begin with the version name is taken whole as DIDL-LITE, so its comma and
// backslash are neither split nor unescaped. One that does begin with it must hold complete name
// and value pairs: three fields or one field fail.
TEST_F(CipherFileParams, OlderAndDamagedBlocks) {
    struct row {
        const char *what;
        std::string block;
        bool ok;
        pairs read;
    } rows[] = {
        {"an older block holds only the DIDL-Lite text",
         "<DIDL-Lite><item id=\"1\">a,b\\c</item></DIDL-Lite>",
         true,
         {{"CIPHER-FILE-VERSION", "2.0"},
          {"DIDL-LITE", "<DIDL-Lite><item id=\"1\">a,b\\c</item></DIDL-Lite>"}}},
        {"an empty block is an older one too",
         "",
         true,
         {{"CIPHER-FILE-VERSION", "2.0"}, {"DIDL-LITE", ""}}},
        {"an odd field count fails", "CIPHER-FILE-VERSION,2.0,DIDL-LITE", false, {}},
        {"a version alone fails", "CIPHER-FILE-VERSION", false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // Written raw, because write() would add a version and escape the text. The empty block
        // follows a long one in the same file, so it also shows that nothing of the earlier text
        // remains.
        ASSERT_TRUE(cipher_file_write_didl(path.c_str(), r.block.c_str(), ctx));
        pairs got;
        EXPECT_EQ(r.ok, read(&got));
        if (r.ok) {
            EXPECT_EQ(r.read, got);
        }
    }
    // A file that is not a container.
    pu_testing::write_file(path, "not a container");
    pairs got;
    // Without a valid container header both directions fail; writing does not turn the file into a
    // container.
    EXPECT_FALSE(read(&got));
    EXPECT_FALSE(write({{"DIDL-LITE", "d"}}));
}
