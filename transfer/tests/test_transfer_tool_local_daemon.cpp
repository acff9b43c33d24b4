// The TransferTool's endpoints on the box's own recordings in the daemon, with curl inside
// network namespaces: a storage of the recorder-link entity on a tmpfs share (Python's
// os.statvfs as the oracle of its room) with an ffmpeg-made clip that the daemon crawls;
// browse and search served to a peer on the link; make_directory, rename and remove by POST
// from the peer on a folder it made; crawled objects that only the box changes; GET and a
// foreign Origin refused with nothing changed; an item renamed from the box by its title alone.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#undef PU_TEST_BINARY_DIR
#define PU_TEST_BINARY_DIR PU_SERVER_BINARY_DIR
#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

const std::string kBase = "/dms/transfer_tool";

std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// The bundled configuration declares the TransferTool (and the EventDelegater); the test gives
// it a PIN code of its own and a band limit, and the recorder-link storages in the
// ContentDirectory's parameters.
bool configure(const conf_copy &conf, const std::string &storages) {
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    return pu_testing::write_file(conf.file("var/pin_code.bak"),
                                  std::string("2468,0") + std::string(1, '\0')) &&
           pu_testing::write_file(conf.file("settings/dn_band_limit.conf"), "3000000\n") &&
           // A box that takes uploads: the shares' objects are not restricted.
           conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                     "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>") &&
           conf.edit("dms/description.xml", first, storages + first);
}

// A tmpfs mounted on a scratch directory for the test's life.
class tmpfs {
public:
    tmpfs() { ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0; }
    ~tmpfs() {
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    tmpfs(const tmpfs &) = delete;
    tmpfs &operator=(const tmpfs &) = delete;
    bool ok() const { return ok_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

std::string encode(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/') {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

class LocalDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        PU_REQUIRE_NETNS();
        PU_REQUIRE_MULTICAST_IF();
        ASSERT_TRUE(net.ok()) << net.error();
        ASSERT_TRUE(media.ok()) << "cannot mount a tmpfs";
        disk = media.file("disk1");
        for (const std::string d : {"", "/rec", "/a"}) {
            ASSERT_EQ(mkdir((disk + d).c_str(), 0755), 0) << d;
        }
        int status = -1;
        pu_testing::run_command(
            "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -t 1 "
            "-c:v mpeg2video -f mpegts " +
                shell_quote(disk + "/rec/one.ts"),
            &status);
        ASSERT_EQ(status, 0) << "ffmpeg failed";
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.share_nothing());
        ASSERT_TRUE(
            configure(conf, param("hdrl_storage-DISK1", "root:" + disk + ",upload_dir:up")));
        daemon = std::make_unique<netns_process>(net.a, command(conf, "PU_LOG_LEVEL=4"));
        ASSERT_TRUE(wait_for_description(net.a, lo, daemon.get())) << daemon->output();
        const answer shared = soap(net.a, url(lo, kServerPort, kCdsControl), kCdsType,
                                   "X_ShareFolder", "<Path>" + disk + "/</Path>");
        ASSERT_EQ(shared.status, 200) << shared.body;
        // The crawl: the clip is found by a title search.
        bool found = false;
        for (int i = 0; i < wait_tries() * 3 && !found; ++i) {
            found = has(get(net.a, "/api/search?id=0&key=title&value=one").body, "one.ts") ||
                    has(get(net.a, "/api/search?id=0&key=title&value=one").body, "\"one\"");
            if (!found) usleep(100 * 1000);
        }
        ASSERT_TRUE(found) << daemon->output();
    }
    void TearDown() override {
        if (daemon) {
            EXPECT_EQ(daemon->stop(), 0) << daemon->output();
        }
    }

    std::string tt(const std::string &host, const std::string &path) const {
        return url(host, kServerPort, kBase + path);
    }
    // From the box (a, loopback) or from the peer (b, to the box's link address).
    answer get(const netns &ns, const std::string &path) {
        return request(ns, tt(&ns == &net.a ? lo : net.link.ip4_a, path));
    }
    answer post(const netns &ns, const std::string &path, const std::string &data,
                const std::string &extra = "") {
        return request(ns, tt(&ns == &net.a ? lo : net.link.ip4_a, path),
                       "-X POST " + data + " " + extra);
    }
    rapidjson::Document json(const answer &a) {
        rapidjson::Document d;
        d.Parse(a.body.c_str(), a.body.size());
        EXPECT_FALSE(d.HasParseError()) << a.status << " " << a.body;
        return d;
    }
    // The id of the child of parent whose title is title, or "".
    std::string child(const std::string &parent, const std::string &title) {
        const answer a = get(net.a, "/api/browse?id=" + encode(parent) + "&requested_count=0");
        if (a.status != 200) return "";
        rapidjson::Document d = json(a);
        if (!d.IsObject() || !d.HasMember("results")) return "";
        for (const auto &o : d["results"].GetArray()) {
            if (title == o["title"].GetString()) return o["id"].GetString();
        }
        return "";
    }
    std::string wait_child(const std::string &parent, const std::string &title,
                           bool present = true) {
        std::string id;
        for (int i = 0; i < wait_tries() * 3; ++i) {
            id = child(parent, title);
            if (id.empty() != present) return id;
            usleep(100 * 1000);
        }
        return id;
    }

    // Until the recording's thumbnail is made and the crawl it starts has ended: a crawl that
    // runs while the peer renames a folder may take the new name for a folder of its own.
    void wait_for_quiet_crawler() {
        auto count = [](const std::string &text, const std::string &part) {
            size_t n = 0;
            for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
                ++n;
            return n;
        };
        for (int i = 0; i < wait_tries() * 3; ++i) {
            const std::string out = daemon->output();
            if (out.find("created thumbnail") != std::string::npos &&
                count(out, "pcrawler_fs_task: start sync (") ==
                    count(out, "pcrawler_fs_task: synced [")) {
                return;
            }
            usleep(100 * 1000);
        }
    }

    netns_pair net;
    tmpfs media;
    std::string disk;
    conf_copy conf;
    std::unique_ptr<netns_process> daemon;
    const std::string lo = "127.0.0.1";
};

TEST_F(LocalDaemon, StoragesBrowseAndSearchAreServedToTheLan) {
    const answer list = get(net.b, "/api/storage_list");
    ASSERT_EQ(list.status, 200) << list.body;
    rapidjson::Document d = json(list);
    ASSERT_EQ(d["storages"].Size(), 1u) << list.body;
    const auto &s = d["storages"][0];
    EXPECT_STREQ(s["name"].GetString(), "DISK1");
    EXPECT_EQ(s["id"].GetString(), disk);
    EXPECT_TRUE(s["writable"].GetBool());
    EXPECT_EQ(
        std::to_string(s["totalCapacity"].GetUint64()) + " " +
            std::to_string(s["availableCapacity"].GetUint64()),
        pu_testing::run_command("python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); "
                                "print(s.f_frsize*s.f_blocks, s.f_frsize*s.f_bavail, end=\"\")' " +
                                shell_quote(disk)));

    const answer storage = get(net.b, "/api/browse?id=" + encode(disk));
    ASSERT_EQ(storage.status, 200) << storage.body;
    d = json(storage);
    EXPECT_EQ(d["totalMatches"].GetUint(), 1u) << storage.body;
    EXPECT_EQ(d["storageId"].GetString(), disk);
    EXPECT_TRUE(has(daemon->output(), "+++ make_hdrl_dest_response: name[DISK1]"));

    const answer found = get(net.b, "/api/search?id=0&key=title&value=on");
    ASSERT_EQ(found.status, 200) << found.body;
    d = json(found);
    ASSERT_EQ(d["results"].Size(), 1u) << found.body;
    EXPECT_FALSE(d.HasMember("storageId")) << found.body;  // "0" has no directory
    const struct {
        std::string path;
        int status;
    } refused[] = {
        {"/api/search?id=0&key=name&value=one", 400},
        {"/api/search?id=0&key=title", 400},
        {"/api/browse", 400},
        {"/api/browse?id=0&browse_flag=all", 400},
        {"/api/browse?id=0&starting_index=x", 400},
        {"/api/browse?id=0&filter=rating", 500},
        {"/api/browse?id=FS-999999", 500},
    };
    for (const auto &c : refused) EXPECT_EQ(get(net.b, c.path).status, c.status) << c.path;
}

TEST_F(LocalDaemon, ThePeerChangesOnlyWhatItMadeAndTheBoxRenamesTitles) {
    const std::string share = child("FS-Folder", "disk1");
    ASSERT_FALSE(share.empty());
    const std::string a = wait_child(share, "a");
    const std::string rec = wait_child(share, "rec");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(rec.empty());
    const std::string item = wait_child(rec, "one");
    ASSERT_FALSE(item.empty());
    wait_for_quiet_crawler();

    // A folder the peer makes, renames and removes.
    EXPECT_EQ(post(net.b, "/api/make_directory", "-d parent_id=" + a + " -d name=made").status,
              200);
    EXPECT_EQ(post(net.b, "/api/make_directory", "-d parent_id=" + a + " -d name=made").status,
              409);
    EXPECT_EQ(post(net.b, "/api/make_directory", "-d parent_id=" + a + " -d name=a:b").status, 406);
    EXPECT_EQ(post(net.b, "/api/make_directory", "-d parent_id=0 -d name=x").status, 406);
    struct stat st {};
    ASSERT_EQ(stat((disk + "/a/made").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    const std::string made = wait_child(a, "made");
    ASSERT_FALSE(made.empty()) << daemon->output();
    EXPECT_EQ(post(net.b, "/api/rename", "-d id=" + made + " -d new_name=renamed").status, 200);
    EXPECT_TRUE(pu_testing::file_exists(disk + "/a/renamed"));
    EXPECT_FALSE(pu_testing::file_exists(disk + "/a/made"));
    const std::string renamed = wait_child(a, "renamed");
    ASSERT_FALSE(renamed.empty()) << daemon->output();
    EXPECT_TRUE(wait_child(a, "made", false).empty());
    EXPECT_EQ(post(net.b, "/api/remove", "-d id=" + renamed).status, 200) << daemon->output();
    EXPECT_TRUE(wait_child(a, "renamed", false).empty());
    EXPECT_FALSE(pu_testing::file_exists(disk + "/a/renamed"));

    // Crawled objects: 403 for the peer, and by GET or with a foreign Origin nothing runs.
    const struct {
        std::string path, data, extra;
        int status;
    } refused[] = {
        {"/api/remove", "-d id=" + item, "", 403},
        {"/api/rename", "-d id=" + item + " -d new_name=x", "", 403},
        {"/api/rename", "-d id=" + a + " -d new_name=x", "", 403},
        {"/api/remove", "-d id=" + a, "", 403},
        {"/api/remove", "-d id=" + item, "-H 'Origin: http://evil.example'", 403},
        {"/api/remove", "-d id=" + item, "-X GET -G", 405},
        {"/api/remove", "-d id=FS-999999", "", 400},
        {"/api/remove", "", "", 400},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(post(net.b, c.path, c.data, c.extra).status, c.status)
            << c.path << c.data << c.extra;
    }
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rec/one.ts"));
    EXPECT_TRUE(pu_testing::file_exists(disk + "/a"));
    EXPECT_EQ(child(rec, "one"), item);
    EXPECT_EQ(child(share, "a"), a);

    // The box renames the crawled item: only its title changes, the text form as its symbol.
    EXPECT_EQ(post(net.a, "/api/rename", "-d id=" + item + " --data-urlencode 'new_name=News [HV]'")
                  .status,
              200)
        << daemon->output();
    EXPECT_EQ(child(rec, "News [HV]"), item);
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rec/one.ts"));
    const answer stored = browse_children(net.a, lo, rec);
    EXPECT_TRUE(has(stored.body, "News \xee\x83\xb8")) << stored.body;
}

}  // namespace
