// The uploader of this box against a second box: the daemon on a copy of the bundled
// configuration, made upload-capable with an upload folder, in one namespace; the uploader in
// the other. A plain clip posted to the destination's any-container lands in the second box's
// upload folder whole, and its ContentDirectory lists it there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testing/pu_test_log.h"
#include "transfer/upload/msd_uploader.h"
#include "upnp/tests/pupnp_cp_test_support.h"

#undef PU_TEST_BINARY_DIR
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

const char *const kProtocolInfo = "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string unescape(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, strlen(from), to);
        }
    }
    return text;
}

std::string attribute(const std::string &text, const std::string &name) {
    const std::string key = " " + name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

std::string didl(const std::string &object) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           object + "</DIDL-Lite>";
}

class UploadToDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_TRUE(conf_.ok());
        ASSERT_TRUE(conf_.share_nothing());
        folder_ = dir_.file("upload") + "/";
        ASSERT_EQ(mkdir(folder_.c_str(), 0777), 0);
        ASSERT_TRUE(pu_testing::write_file(conf_.file("var/upload_dir.conf"), folder_));
        ASSERT_TRUE(conf_.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                               "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
        daemon_ = std::make_unique<netns_process>(net_->b, command(conf_));
        ASSERT_TRUE(wait_for_description(net_->b, "127.0.0.1", daemon_.get())) << daemon_->output();
        ASSERT_TRUE(net_->a.in_thread([&] {
            ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
            stack_ready_ = true;
            ASSERT_TRUE(pupnp_start(&stack_));
        }));
        ASSERT_TRUE(stack_ready_);
        ASSERT_TRUE(msd_uploader_init(&u_, &stack_, nullptr));
        uploader_ready_ = true;
    }
    void TearDown() override {
        if (uploader_ready_) msd_uploader_free(&u_);
        if (stack_ready_) {
            pupnp_stop(&stack_);
            pupnp_free(&stack_);
        }
        if (daemon_) {
            EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
        }
    }
    // The container of the upload folder on the second box, once its share is listed.
    std::string folder_id() {
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string folders =
                unescape(browse_children(net_->b, "127.0.0.1", "FS-Folder").body);
            const size_t at = folders.find(folder_);
            if (at != std::string::npos) {
                const size_t open = folders.rfind("<container ", at);
                if (open != std::string::npos) return attribute(folders.substr(open), "id");
            }
            usleep(100 * 1000);
        }
        return "";
    }
    static void on_status(const msd_upload_status *s, void *user) {
        auto *t = static_cast<UploadToDaemon *>(user);
        std::lock_guard<std::mutex> g(t->lock_);
        t->statuses_.push_back(*s);
    }
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> g(lock_);
        std::vector<uint32_t> out;
        for (const auto &s : statuses_) out.push_back(s.status);
        return out;
    }

    pu_testing::log_capture log_;
    pu_testing::scratch_dir dir_;
    conf_copy conf_;
    std::string folder_;
    std::unique_ptr<netns_pair> net_;
    std::unique_ptr<netns_process> daemon_;
    pupnp stack_{};
    bool stack_ready_ = false;
    msd_uploader u_{};
    bool uploader_ready_ = false;
    std::mutex lock_;
    std::vector<msd_upload_status> statuses_;
};

TEST_F(UploadToDaemon, APlainClipLandsInTheUploadFolder) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    const std::string clip = dir_.file("clip.mpg");
    int status = -1;
    pu_testing::run_command(
        "ffmpeg -v error -f lavfi -i testsrc=duration=2:size=320x240:rate=30 "
        "-c:v mpeg2video -f vob -bitexact -y " +
            shell_quote(clip) + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "ffmpeg cannot make the clip";
    const std::string upload = folder_id();
    ASSERT_FALSE(upload.empty()) << daemon_->output();

    const std::string control = url(net_->link.ip4_b, kServerPort, kCdsControl);
    const std::string elements = didl(
        "<item id=\"\" parentID=\"\" restricted=\"0\"><dc:title>Clip</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
        std::string(kProtocolInfo) + "\"></res></item>");
    bool started = false;
    ASSERT_TRUE(net_->a.in_thread([&] {
        EXPECT_TRUE(
            msd_uploader_set_destination(&u_, "uuid:second-box", control.c_str(), nullptr, false));
        EXPECT_TRUE(msd_uploader_set_source(
            &u_, didl("<item id=\"L1\" parentID=\"0\" restricted=\"1\"/>").c_str(),
            elements.c_str(), clip.c_str(), nullptr));
        started = msd_uploader_start(&u_, on_status, nullptr, this);
    }));
    ASSERT_TRUE(started) << log_.all();
    msd_uploader_wait(&u_);
    ASSERT_EQ(codes(), (std::vector<uint32_t>{MSD_UPLOAD_CREATED, MSD_UPLOAD_DONE}))
        << log_.all() << daemon_->output();
    ASSERT_NE(u_.created_id, nullptr);
    const std::string id = u_.created_id;

    // The item sits in the upload folder with the clip's bytes, and Browse lists it there.
    const std::string item =
        unescape(soap(net_->b, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, "Browse",
                      "<ObjectID>" + id +
                          "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
                          "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                          "<SortCriteria></SortCriteria>")
                     .body);
    EXPECT_EQ(attribute(item, "parentID"), upload) << item;
    EXPECT_TRUE(has(item, ">Clip</dc:title>")) << item;
    EXPECT_TRUE(has(attribute(item, "protocolInfo"), "video/mpeg")) << item;
    const std::string children = unescape(browse_children(net_->b, "127.0.0.1", upload).body);
    EXPECT_TRUE(has(children, "<item id=\"" + id + "\"")) << children;
    const std::string stored = pu_testing::run_command("find " + shell_quote(folder_) +
                                                       " -maxdepth 1 -type f -name '*.mpg' -print");
    ASSERT_FALSE(stored.empty()) << pu_testing::run_command("ls -la " + shell_quote(folder_));
    EXPECT_EQ(pu_testing::read_file(stored.substr(0, stored.find('\n'))),
              pu_testing::read_file(clip));
}

}  // namespace
