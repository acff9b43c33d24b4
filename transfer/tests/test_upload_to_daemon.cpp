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

#include "platform/drm/pdrm_cipher_file.h"
#include "server/recorder/dmspu_cdsrdb.h"
#include "testing/pu_test_log.h"
// The content database fixture finds its schema from the manager's tests.
#pragma push_macro("PU_TEST_SOURCE_DIR")
#undef PU_TEST_SOURCE_DIR
// The fixture header builds its schema path from this macro, so the macro names the manager's test
// directory while that header is read. The push before and the pop after restore this test's own
// value for the headers that follow.
#define PU_TEST_SOURCE_DIR PU_MANAGER_TEST_SOURCE_DIR
#include "transfer/manager/tests/transfer_cds_fixture.h"
#pragma pop_macro("PU_TEST_SOURCE_DIR")
#include "transfer/manager/transfer_manager.h"
#include "transfer/remote/tshr_manager.h"
#include "transfer/tests/remote_server_test_support.h"
#include "transfer/upload/msd_uploader.h"
#include "transport/dtcp/dmspu_cipher_file.h"
#include "transport/dtcp/tests/dtcp_stream_device.h"
#include "upnp/pupnp_cp_ssdp.h"
#include "upnp/tests/pupnp_cp_test_support.h"
#include "util/pu_param.h"

#undef PU_TEST_BINARY_DIR
// The daemon helpers take the program from this directory. Unlike the source directory above, the
// macro is not restored, so the new value holds to the end of the file.
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

// The profile names an MPEG program stream, which is what the test's ffmpeg command writes with
// its vob muxer.
const char *const kProtocolInfo = "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Undoes one level of escaping. The ampersand entity comes last in the table: a title sent as
// &amp;lt; becomes &lt; and stays so, whereas replacing the ampersand first would turn it into a
// bare < and damage the markup the tests search.
std::string unescape(std::string text) {
    const std::pair<const char *, const char *> entities[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
    for (const auto &[from, to] : entities) {
        // A replacement is one character long, so at + 1 is the first position behind it and the
        // character just written is not scanned again.
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
            text.replace(at, strlen(from), to);
        }
    }
    return text;
}

// Returns the first match in text, not that of a chosen element, so callers cut the text at the
// opening tag they mean. The leading space in the key keeps a name from matching the tail of a
// longer one. An attribute that is absent and one that is empty both give an empty string.
std::string attribute(const std::string &text, const std::string &name) {
    const std::string key = " " + name + "=\"";
    const size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    return text.substr(start, text.find('"', start) - start);
}

// The wrapper declares the dc and upnp prefixes, without which an object using dc:title or
// upnp:class would not be well-formed with namespaces.
std::string didl(const std::string &object) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">" +
           object + "</DIDL-Lite>";
}

// Holds the second box as a process in one namespace and the uploader with its UPnP stack in the
// other. The two ready flags record how far SetUp came, so TearDown releases just what was
// initialised.
class UploadToDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        // When the test body runs in another process there is nothing to build here. The pointers
        // stay null and the flags false, and TearDown then does nothing.
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_TRUE(conf_.ok());
        ASSERT_TRUE(conf_.share_nothing());
        // The trailing slash is part of the value: the same string is written to the configuration
        // and later searched for in the folder listing.
        folder_ = dir_.file("upload") + "/";
        ASSERT_EQ(mkdir(folder_.c_str(), 0777), 0);
        ASSERT_TRUE(pu_testing::write_file(conf_.file("var/upload_dir.conf"), folder_));
        // The edit replaces the opening X_DLNADOC tag with the capability element followed by that
        // same tag, so the element that was there stays intact. This and the other configuration
        // changes come before the daemon is started.
        ASSERT_TRUE(conf_.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                               "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
        // Protected recordings are media of this box too, so its uploads take their profiles.
        const std::string types = conf_.file("settings/file_types.list");
        ASSERT_TRUE(pu_testing::write_file(
            types, pu_testing::read_file(types) + "application/x-dtcp1,dtcp\n"));
        daemon_ = std::make_unique<netns_process>(net_->b, command(conf_));
        ASSERT_TRUE(wait_for_description(net_->b, "127.0.0.1", daemon_.get())) << daemon_->output();
        // The stack is brought up on a thread inside the uploader's namespace, so that its sockets
        // are opened there. The flag is set between init and start: a stack that initialised but
        // did not start must still be freed.
        ASSERT_TRUE(net_->a.in_thread([&] {
            ASSERT_TRUE(pupnp_init(&stack_, 0, 0));
            stack_ready_ = true;
            ASSERT_TRUE(pupnp_start(&stack_));
        }));
        // A failed ASSERT inside the lambda leaves just the lambda, so SetUp checks the flag again
        // before it hands the stack to the uploader.
        ASSERT_TRUE(stack_ready_);
        ASSERT_TRUE(msd_uploader_init(&u_, &stack_, nullptr));
        uploader_ready_ = true;
    }
    void TearDown() override {
        // The uploader was given a pointer to the stack, so it goes first; the stack is then
        // stopped before it is freed.
        if (uploader_ready_) msd_uploader_free(&u_);
        if (stack_ready_) {
            pupnp_stop(&stack_);
            pupnp_free(&stack_);
        }
        if (daemon_) {
            // A daemon that ends with a status other than 0 fails the test even when the upload
            // itself went well.
            EXPECT_EQ(daemon_->stop(), 0) << daemon_->output();
        }
    }
    // The container of the upload folder on the second box, once its share is listed.
    std::string folder_id() {
        // The share appears some time after the description is served, so the listing is polled at
        // 100 ms intervals, wait_tries() times at most. An empty result means that it did not
        // appear.
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string folders =
                unescape(browse_children(net_->b, "127.0.0.1", "FS-Folder").body);
            const size_t at = folders.find(folder_);
            if (at != std::string::npos) {
                // The path is found first, then the nearest container tag before it. Cutting the
                // text there makes the first id attribute that of the container holding the path,
                // not of an earlier one in the list.
                const size_t open = folders.rfind("<container ", at);
                if (open != std::string::npos) return attribute(folders.substr(open), "id");
            }
            usleep(100 * 1000);
        }
        return "";
    }
    static void on_status(const msd_upload_status *s, void *user) {
        auto *t = static_cast<UploadToDaemon *>(user);
        // The callback and codes() may run on different threads, so both take the lock. The status
        // is copied whole, but codes() reads nothing except its number, so no pointer in it is
        // followed after the callback has returned.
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
    // The order of these members matters: they are destroyed in reverse, so the daemon's process
    // object goes before the namespaces it runs in, and the configuration and scratch directories
    // outlast both.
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
    // A missing or failing ffmpeg fails the test instead of skipping it.
    ASSERT_EQ(status, 0) << "ffmpeg cannot make the clip";
    // The folder's container id is fetched before the upload. This waits until the share is listed
    // and gives the value that the new item's parentID must equal.
    const std::string upload = folder_id();
    ASSERT_FALSE(upload.empty()) << daemon_->output();

    // The uploader lives in the other namespace, so it needs the link address. The Browse calls
    // further down run inside the daemon's own namespace and can use 127.0.0.1.
    const std::string control = url(net_->link.ip4_b, kServerPort, kCdsControl);
    // The item's id and parentID are left empty, since both are the server's to assign; the test
    // later reads the new id from the uploader. The res element names the protocolInfo of the
    // content that is to follow.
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
    // The upload runs on after start has returned, so the statuses and the created id are read
    // after this wait.
    msd_uploader_wait(&u_);
    // The whole sequence is compared: an additional status, a repeated one or the reverse order
    // fails as well as a missing one.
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
    // With -maxdepth 1 the clip must lie directly in the upload folder; a file left in a
    // subdirectory does not count.
    const std::string stored = pu_testing::run_command("find " + shell_quote(folder_) +
                                                       " -maxdepth 1 -type f -name '*.mpg' -print");
    ASSERT_FALSE(stored.empty()) << pu_testing::run_command("ls -la " + shell_quote(folder_));
    // The output of find ends in a newline, so the path is cut at the first one. The files are
    // compared byte for byte, which also catches a clip that was cut short.
    EXPECT_EQ(pu_testing::read_file(stored.substr(0, stored.find('\n'))),
              pu_testing::read_file(clip));
}

// What a protected upload left: the task's error ("" when it ended done), and whether the
// local container and its object are still there.
struct container_upload {
    std::string error;
    // Both flags stay false when the child left no report, which looks the same as a finished
    // move. Callers therefore check error first.
    bool file_stays = false;
    bool object_stays = false;
};

constexpr uint64_t kLength = 192000;  // 1000 packets of 192 bytes

// The bundled description's UDN, which the second box keeps.
constexpr const char *kSecondBox = "uuid:2b7e4f1a-9c3d-4e5f-8a6b-7c8d9e0f1a2b";

// A control point in the calling process's namespace with the tag-server tracker on it, as the
// box runs them: it searches for media servers, so that the second box joins at once.
class tag_tracker {
public:
    // Built in steps, with a flag set after each, so the destructor can undo a construction that
    // stopped halfway. Nothing is thrown or reported here; a failure shows as ok_ being false, and
    // takes_tags() then returns false at once.
    tag_tracker() {
        pupnp_cp_test::install_parts();
        if (!pupnp_init(&stack_, 0, 0)) return;
        stack_ready_ = true;
        if (!pupnp_cp_dvcmgr_init(&manager_, &stack_)) return;
        manager_ready_ = true;
        // The chain stops at the first call that fails. Handlers, IP version, search target and
        // tracker are in place before the stack and the manager start, so the join of a server
        // that answers the first search is not missed.
        ok_ = pupnp_cp_dvcmgr_set_allow_join_handler(&manager_, remote_test::transfer_tool::allow,
                                                     &tool_) &&
              pupnp_cp_dvcmgr_set_leave_handler(&manager_, remote_test::transfer_tool::leave,
                                                &tool_) &&
              pupnp_set_ip_version(&stack_, PUPNP_IP_VERSION_V4) &&
              pupnp_enable_ssdp_listener(&stack_, true) &&
              pupnp_enable_ssdp_search(&stack_, true) &&
              pupnp_cp_dvcmgr_set_target_device_type(&manager_,
                                                     "urn:schemas-upnp-org:device:MediaServer:1") &&
              (tracker_ = tshr_manager_create(&stack_, &manager_)) != nullptr &&
              pupnp_start(&stack_) && pupnp_cp_dvcmgr_start(&manager_);
    }
    // The stack is stopped first and freed last, because the manager and the tracker were made on
    // it. In between, the manager is stopped, the tracker goes, and then the manager it was
    // created with. The manager is asked whether it runs, since the chain in the constructor may
    // have ended before starting it.
    ~tag_tracker() {
        if (stack_ready_) pupnp_stop(&stack_);
        if (manager_ready_ && pupnp_cp_dvcmgr_is_running(&manager_))
            pupnp_cp_dvcmgr_stop(&manager_);
        if (tracker_) tshr_manager_free(tracker_);
        if (manager_ready_) pupnp_cp_dvcmgr_free(&manager_);
        if (stack_ready_) pupnp_free(&stack_);
    }
    // The manager and the handlers were given the addresses of stack_ and tool_, which a copy
    // would not carry over.
    tag_tracker(const tag_tracker &) = delete;
    tag_tracker &operator=(const tag_tracker &) = delete;

    // True once the server has joined as one that takes tags.
    bool takes_tags(const char *udn) {
        if (!ok_) return false;
        // 200 rounds of 100 ms make about 20 seconds, stretched by the slowdown factor under
        // emulation.
        for (int i = 0; i < 200 * pu_testing::emulation_slowdown(); ++i) {
            // The answers are reset in each round. The record must exist and allow creating tags;
            // whether tags can also be read makes no difference to the result.
            pu_bool can_get = false, can_create = false;
            if (tshr_manager_get_record(tracker_, udn, nullptr, &can_get, &can_create) &&
                can_create)
                return true;
            usleep(100 * 1000);
        }
        return false;
    }
    // The tracker still belongs to this object, so a user of the pointer must be gone before the
    // object is. It is null when construction ended early.
    tshr_manager *get() const { return tracker_; }

private:
    pupnp stack_{};
    bool stack_ready_ = false;
    pupnp_cp_dvcmgr manager_{};
    bool manager_ready_ = false;
    remote_test::transfer_tool tool_;
    tshr_manager *tracker_ = nullptr;
    bool ok_ = false;
};

// The content of the stand-in container at path; a mark when it is none.
std::string payload(const std::string &path) {
    pdrm_cipher_file_header h{};
    if (!pdrm_cipher_file_read_header(path.c_str(), &h)) return "<not a container: " + path + ">";
    // The header is skipped and content_length bytes are taken, so whatever else the file holds
    // behind the content does not enter the comparison.
    return pu_testing::read_file(path).substr(PDRM_CIPHER_FILE_HEADER_SIZE, h.content_length);
}

// A container of that copy control, the object R1 of a content database of the test's own, sent
// from the namespace from by a transfer manager (its DTCP transporter exporting) to the
// any-container of the server with that UDN and ContentDirectory control URL; its files are
// made in dir. With tags (a tag document), the container's block carries them and the
// manager's tracker, which has seen the server join, sends them ahead of the content.
container_upload send_container(const pu_testing::netns &from, const std::string &control,
                                const char *udn, const pu_testing::scratch_dir &dir, uint32_t cci,
                                uint8_t movable, const std::string &tags = "") {
    const std::string local = dir.file("share");
    // The child hands back one string, which carries the error. The two flags about the file and
    // the object go through this report file instead.
    const std::string report = dir.file("report");
    // An EXPECT, because ASSERT cannot be used in a function that returns a value. The directory
    // must not exist yet, so a test can call this once for a given dir.
    EXPECT_EQ(mkdir(local.c_str(), 0755), 0);
    container_upload out;
    // The sending box runs in a child process inside the given namespace. The string returned by
    // the lambda becomes the error, and the early returns name the step that failed before a task
    // could run.
    out.error = from.in_child(
        [&]() -> std::string {
            dtcp_stream_test::device d;
            if (!d.start()) return "the media transport did not start";
            const std::string path =
                dtcp_stream_test::write_container(local + "/rec.dtcp", kLength, cci, movable);
            std::unique_ptr<tag_tracker> tracker;
            // Without tags no tracker is made, and those transfers do not wait for a join.
            if (!tags.empty()) {
                pu_param block;
                pu_str_array_init(&block);
                pu_param_set(&block, dmspu_cipher_file_param_name_tshr(), tags.c_str());
                const bool written = dmspu_cipher_file_write_params(
                    path.c_str(), &block, cipher_file_context_global_get_instance());
                // The block is released before the result is looked at, so the failing return has
                // nothing left to free.
                pu_str_array_free(&block);
                if (!written) return "the tags were not written into the container";
                tracker = std::make_unique<tag_tracker>();
                // The manager is started after the tracker has seen the server join as one that
                // takes tags. Started earlier, it could find no tag service on record for the
                // destination.
                if (!tracker->takes_tags(udn)) return "the second box did not join as a tag server";
            }
            const std::string info =
                "http-get:*:application/x-dtcp1;DTCP1HOST=127.0.0.1;DTCP1PORT=1;"
                "CONTENTFORMAT=video/vnd.dlna.mpeg-tts:DLNA.ORG_PN=DTCP_MPEG_TS_JP_T;"
                "DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01712000000000000000000000000000";
            // The database holds the share as FS-1 and the recording as its child R1. Their
            // pemra:file attributes tie them to the real directory and container, which is how the
            // task finds the file for the id R1. The cleartext size is kLength, the length the
            // container was written with.
            pcdsrdb *db = transfer_test::make_cds(
                d.file("cds.db"),
                {transfer_test::didl("container", "FS-1", "0", "share",
                                     "object.container.storageFolder",
                                     " pemra:file=\"" + local + "/\""),
                 transfer_test::didl(
                     "item", "R1", "FS-1", "Drama", "object.item.videoItem",
                     " pemra:file=\"" + path + "\"",
                     "<res protocolInfo=\"" + info + "\" dlna:cleartextSize=\"" +
                         std::to_string(kLength) +
                         "\" duration=\"0:00:01.000\">http://[[IP]]:[[PORT]]/R1</res>")});
            if (db == nullptr) return "no content database";
            transfer_manager m{};
            if (!transfer_manager_init(&m, nullptr, d.mt().handle(), nullptr)) {
                pcdsrdb_free(db);
                return "no transfer manager";
            }
            // The database and, where there is one, the tracker are attached before the manager
            // starts.
            transfer_manager_set_cds(&m, db);
            if (tracker) transfer_manager_set_tshr_manager(&m, tracker->get());
            std::string failed;
            // The calls run in this order and the first failure skips the rest; one message covers
            // them all.
            if (!transfer_manager_start(&m) || !transfer_manager_set_dst_name(&m, "Box") ||
                !transfer_manager_set_task(&m, udn, "", control.c_str(), "", "R1", nullptr,
                                           "127.0.0.1", true, nullptr, 0,
                                           TRANSFER_RES_CRITERIA_ORIGINAL, false) ||
                !transfer_manager_start_thread(&m, false)) {
                failed = "the task did not start";
            } else {
                transfer_manager_wait(&m);
                pu_array tasks;
                transfer_task_array_init(&tasks);
                transfer_manager_get_tasks(&m, &tasks);
                // The state is copied out while the task array still exists. A list with any other
                // number of tasks than one is not looked into and gives state 0.
                const uint32_t state =
                    pu_array_count(&tasks) == 1
                        ? static_cast<transfer_task *>(pu_array_get_pos(&tasks, 0))->state
                        : 0;
                transfer_task_array_free(&tasks);
                if (state != TRANSFER_STATE_DONE) failed = "state " + std::to_string(state);
            }
            // The manager goes before the tracker it was given a pointer to. The database is still
            // needed for the question below and is freed after it.
            transfer_manager_free(&m);
            tracker.reset();
            pu_array objs;
            pu_array_init(&objs, sizeof(pav_didl_object));
            pav_didl_object *o = nullptr;
            const bool object = dmspu_cdsrdb_browse_metadata(db, "R1", nullptr, &o, &objs);
            pav_didl_object_array_free_object(&objs);
            pcdsrdb_free(db);
            // One digit for the file, then one for the object: 11 after a copy, 00 after a
            // complete move, 01 if the file went but its object was left behind.
            pu_testing::write_file(report, std::string(pu_testing::file_exists(path) ? "1" : "0") +
                                               (object ? "1" : "0"));
            return failed;
        },
        120000 * pu_testing::emulation_slowdown());
    const std::string left = pu_testing::read_file(report);
    // The length is checked before the digits are read, because a child that returned early wrote
    // no report and the text is then empty.
    out.file_stays = left.size() == 2 && left[0] == '1';
    out.object_stays = left.size() == 2 && left[1] == '1';
    return out;
}

class UploadContainerToDaemon : public UploadToDaemon {
protected:
    container_upload send(uint32_t cci, uint8_t movable, const std::string &tags = "") {
        // Sends over the link address from the uploader's namespace, naming the server by the UDN
        // that the bundled description gives it.
        return send_container(net_->a, url(net_->link.ip4_b, kServerPort, kCdsControl), kSecondBox,
                              dir_, cci, movable, tags);
    }
    // The second box holds the payload in its upload folder, and Browse lists it there.
    void expect_landed(const std::string &upload) {
        // The search covers subfolders and takes the first file larger than 1 KiB. The payload
        // alone is 192000 bytes, so the size test passes over small files beside it without
        // missing the recording.
        std::string stored = pu_testing::run_command("find " + shell_quote(folder_) +
                                                     " -type f -size +1k -print -quit");
        while (!stored.empty() && stored.back() == '\n') stored.pop_back();
        ASSERT_FALSE(stored.empty()) << pu_testing::run_command("ls -la " + shell_quote(folder_));
        EXPECT_EQ(payload(stored), dtcp_stream_test::content(kLength)) << stored;
        const std::string children = unescape(browse_children(net_->b, "127.0.0.1", upload).body);
        // The title is the one R1 has in the sender's database, so it shows that the item's
        // metadata came across along with its bytes.
        EXPECT_TRUE(has(children, ">Drama</dc:title>")) << children;
        EXPECT_TRUE(has(children, "application/x-dtcp1")) << children;
    }
};

TEST_F(UploadContainerToDaemon, ACopyFreeContainerIsCopiedAndStays) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // Waiting for the folder to be listed before sending ensures that the second box has an upload
    // container to offer.
    const std::string upload = folder_id();
    ASSERT_FALSE(upload.empty()) << daemon_->output();
    const container_upload u = send(PDRM_CCI_COPY_FREE, 0);
    ASSERT_EQ(u.error, "") << daemon_->output();
    // A copy must leave the sender untouched, so both the container and its object are expected to
    // be there still.
    EXPECT_TRUE(u.file_stays);
    EXPECT_TRUE(u.object_stays);
    expect_landed(upload);
}

TEST_F(UploadContainerToDaemon, AMovableContainerIsMovedAndLeavesNothingHere) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    const std::string upload = folder_id();
    ASSERT_FALSE(upload.empty()) << daemon_->output();
    // No further copies are allowed but the container is marked movable, so the task can finish as
    // a move, after which the sender keeps neither file nor object.
    const container_upload u = send(PDRM_CCI_NO_MORE_COPIES, 1);
    ASSERT_EQ(u.error, "") << daemon_->output();
    EXPECT_FALSE(u.file_stays);
    EXPECT_FALSE(u.object_stays);
    // Nothing of the recording is left in the share for a later crawl to bring back.
    EXPECT_EQ(pu_testing::run_command("ls -A " + shell_quote(dir_.file("share"))), "");
    expect_landed(upload);
}

TEST_F(UploadContainerToDaemon, TagsOfAContainerReachTheSecondBoxsTagService) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    const std::string upload = folder_id();
    ASSERT_FALSE(upload.empty()) << daemon_->output();
    // The two chapters stand at 5 seconds and 40 minutes, both beyond the one-second duration
    // given for the item. The checks below look at ids and one title, not at the times.
    const std::string tags =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><TSHR xmlns=\"urn:schemas-harlok-com:tshr-1-0\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><item id=\"R1\"><tagList>"
        "<tag type=\"Chapter\" id=\"opening\"><posTime>0:00:05</posTime>"
        "<dc:title>Opening</dc:title></tag>"
        "<tag type=\"Chapter\" id=\"finale\"><posTime>0:40:00</posTime>"
        "<dc:title>Finale</dc:title></tag></tagList></item></TSHR>";
    const container_upload u = send(PDRM_CCI_COPY_FREE, 0, tags);
    ASSERT_EQ(u.error, "") << daemon_->output();
    expect_landed(upload);

    // The second box's own tag service holds both chapters for the item the upload made.
    const std::string children = unescape(browse_children(net_->b, "127.0.0.1", upload).body);
    // The upload folder was created empty for this test, so the first item listed is the one just
    // uploaded.
    const size_t item = children.find("<item ");
    ASSERT_NE(item, std::string::npos) << children;
    const std::string id = attribute(children.substr(item), "id");
    // The stars ask for tags of any id and type. The tag document comes back as escaped text in
    // the SOAP answer and is unescaped before the search.
    const std::string stored = unescape(
        soap(net_->b, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, "X_TShrGetTags",
             "<ObjectID>" + id + "</ObjectID><TagIDs>*</TagIDs><Filter>*</Filter><Type>*</Type>")
            .body);
    EXPECT_TRUE(has(stored, "id=\"opening\"")) << stored << daemon_->output();
    EXPECT_TRUE(has(stored, "id=\"finale\"")) << stored;
    EXPECT_TRUE(has(stored, "Finale")) << stored;
}

// A move from one box to another, both daemons on the bundled configuration with upload folders:
// the first box receives a movable protected recording as a recorder sends it, its TransferTool
// moves it on to the second box, and the first box's re-sync after a restart does not bring it
// back.
class MoveBetweenBoxes : public ::testing::Test {
protected:
    // Both boxes start from the same configuration and would share their UDNs. The first box gets
    // its own, so that a control point can tell them apart; the second keeps kSecondBox, which the
    // transfer request names.
    static constexpr const char *kFirstUdn = "uuid:2b7e4f1a-9c3d-4e5f-8a6b-00000000a001";
    static constexpr const char *kFirstManagerUdn = "uuid:6f1d2c3b-4a59-4e6f-8a7b-00000000a002";

    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        if (!pu_testing::netns_test_runs_here()) return;
        net_ = std::make_unique<netns_pair>();
        ASSERT_TRUE(net_->ok()) << net_->error();
        ASSERT_TRUE(first_.ok() && second_.ok());
        ASSERT_TRUE(first_.edit("dms/description.xml", kSecondBox, kFirstUdn));
        ASSERT_TRUE(first_.edit("dm/description.xml", "uuid:6f1d2c3b-4a59-4e6f-8a7b-1c2d3e4f5a60",
                                kFirstManagerUdn));
        // The new friendly name is what the test later looks for in the first box's output to know
        // that it has seen the second one join.
        ASSERT_TRUE(second_.edit("dms/description.xml", "mediaserverd example", "Second box"));
        // The pairs hold pointers, so the loop fills in the folder members of the fixture and
        // edits both configurations in the same way.
        for (auto [c, folder] : {std::pair{&first_, &first_folder_}, {&second_, &second_folder_}}) {
            ASSERT_TRUE(c->share_nothing());
            *folder = c->file("upload") + "/";
            ASSERT_EQ(mkdir(folder->c_str(), 0777), 0);
            ASSERT_TRUE(pu_testing::write_file(c->file("var/upload_dir.conf"), *folder));
            ASSERT_TRUE(c->edit("dms/description.xml", "<dlna:X_DLNADOC>",
                                "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
            const std::string types = c->file("settings/file_types.list");
            ASSERT_TRUE(pu_testing::write_file(
                types, pu_testing::read_file(types) + "application/x-dtcp1,dtcp\n"));
        }
        // The second box is up and answering before the first one starts.
        second_box_ = std::make_unique<netns_process>(net_->b, command(second_));
        ASSERT_TRUE(wait_for_description(net_->b, "127.0.0.1", second_box_.get()))
            << second_box_->output();
        ASSERT_NO_FATAL_FAILURE(start_first());
    }
    void TearDown() override {
        // The pointers are null when SetUp returned early, and either box may be missing if SetUp
        // failed partway.
        for (auto *box : {first_box_.get(), second_box_.get()}) {
            if (box != nullptr) {
                EXPECT_EQ(box->stop(), 0) << box->output();
            }
        }
    }
    // Used for the first start and for the restart. It runs on the same configuration copy, so
    // what the box kept in its files is still there the second time. The earlier process must have
    // been stopped before its object is replaced.
    void start_first() {
        first_box_ = std::make_unique<netns_process>(net_->a, command(first_));
        ASSERT_TRUE(wait_for_description(net_->a, "127.0.0.1", first_box_.get()))
            << first_box_->output();
    }
    // The items of the first box's upload folder as its ContentDirectory lists them.
    std::string first_items() {
        const std::string folders =
            unescape(browse_children(net_->a, "127.0.0.1", "FS-Folder").body);
        const size_t at = folders.find(first_folder_);
        // A path that was not found passes its npos on to open, so one check covers both a missing
        // folder and a missing container tag.
        const size_t open = at == std::string::npos ? at : folders.rfind("<container ", at);
        if (open == std::string::npos) return "";
        const std::string id = attribute(folders.substr(open), "id");
        return unescape(browse_children(net_->a, "127.0.0.1", id).body);
    }
    // Waits (bounded) until the first box's upload folder lists an item titled title; its id.
    std::string item_titled(const std::string &title) {
        for (int i = 0; i < wait_tries(); ++i) {
            const std::string items = first_items();
            const size_t at = items.find(">" + title + "</dc:title>");
            if (at != std::string::npos) {
                // The nearest item tag before the title is the item that has the title, so the id
                // is taken from there and not from the first item in the folder.
                return attribute(items.substr(items.rfind("<item ", at)), "id");
            }
            usleep(100 * 1000);
        }
        return "";
    }
    // The first regular file of more than 1 KiB in the folder, or "".
    static std::string stored_in(const std::string &folder) {
        // The extension is the one SetUp added to the file types for application/x-dtcp1, so a
        // clip stored in the same folder is not taken for the recording.
        std::string path = pu_testing::run_command(
            "find " + shell_quote(folder) + " -type f -name '*.dtcp' -size +1k -print -quit");
        while (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }

    pu_testing::scratch_dir dir_;
    conf_copy first_, second_;
    std::string first_folder_, second_folder_;
    std::unique_ptr<netns_pair> net_;
    std::unique_ptr<netns_process> first_box_, second_box_;
};

TEST_F(MoveBetweenBoxes, AMovedRecordingStaysGoneAfterTheFirstBoxSyncsAgain) {
    PU_REQUIRE_NETNS();
    PU_NETNS_OWN_PROCESS();
    // The recording arrives at the first box as from a recorder.
    const container_upload in = send_container(net_->a, url("127.0.0.1", kServerPort, kCdsControl),
                                               kFirstUdn, dir_, PDRM_CCI_NO_MORE_COPIES, 1);
    ASSERT_EQ(in.error, "") << first_box_->output();
    // The item is listed some time after the upload has ended, and the transfer request needs its
    // id.
    const std::string id = item_titled("Drama");
    ASSERT_FALSE(id.empty()) << first_items() << first_box_->output();
    // The path is remembered now, since after the move there is no file left to find it by.
    const std::string recording = stored_in(first_folder_);
    ASSERT_FALSE(recording.empty());
    bool joined = false;
    // The request names its destination by UDN, so the first box must have discovered the second
    // one before it is asked to send there.
    for (int i = 0; i < wait_tries() && !joined; ++i) {
        joined = first_box_->output().find("JOIN: Second box") != std::string::npos;
        if (!joined) usleep(100 * 1000);
    }
    ASSERT_TRUE(joined) << first_box_->output();
    const answer started =
        request(net_->a, url("127.0.0.1", kServerPort, "/dms/transfer_tool/api/transfer"),
                "-X POST --data-raw " +
                    shell_quote(std::string("dst_udn=") + kSecondBox + "&src_ids=" + id));
    // A status of 200 shows that the request was taken, not that the recording has moved; the loop
    // below waits for that.
    ASSERT_EQ(started.status, 200) << started.body << first_box_->output();
    // The move ends with the recording in the second box and neither file nor object here.
    bool moved = false;
    for (int i = 0; i < 10 * wait_tries() && !moved; ++i) {
        // Both halves are required at the same moment. The file appearing in the second box alone
        // could be a copy still in progress, and its absence here alone could be a loss.
        moved = !pu_testing::file_exists(recording) && !stored_in(second_folder_).empty();
        if (!moved) usleep(100 * 1000);
    }
    ASSERT_TRUE(moved) << first_box_->output() << second_box_->output();
    EXPECT_EQ(payload(stored_in(second_folder_)), dtcp_stream_test::content(kLength));
    EXPECT_EQ(stored_in(first_folder_), "");
    // Error 701 is ContentDirectory's answer for an object that does not exist, so the old id must
    // be gone from the database and not merely missing from the folder's listing.
    EXPECT_EQ(
        error_code(soap(net_->a, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, "Browse",
                        "<ObjectID>" + id +
                            "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>"
                            "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                            "<RequestedCount>0</RequestedCount><SortCriteria>"
                            "</SortCriteria>")),
        "701");

    // A restart syncs the folder again: a clip added meanwhile is listed, the recording is not.
    ASSERT_EQ(first_box_->stop(), 0) << first_box_->output();
    int status = -1;
    // The clip is made while the box is down, so its being listed later can come only from the
    // sync after the restart.
    pu_testing::run_command(
        "ffmpeg -v error -f lavfi -i testsrc=duration=1:size=160x120:rate=25 "
        "-c:v mpeg2video -f vob -y " +
            shell_quote(first_folder_ + "clip.mpg") + " 2>&1",
        &status);
    ASSERT_EQ(status, 0) << "ffmpeg cannot make the clip";
    ASSERT_NO_FATAL_FAILURE(start_first());
    // This wait has to come before the last check. Once the clip is listed the sync has reached
    // the folder, so the missing recording is a result of the sync and not of looking too early.
    ASSERT_FALSE(item_titled("clip").empty()) << first_items() << first_box_->output();
    EXPECT_EQ(first_items().find(">Drama</dc:title>"), std::string::npos) << first_items();
}

}  // namespace
