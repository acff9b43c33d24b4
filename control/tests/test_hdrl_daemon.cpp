// The recorder-link actions of the daemon's ContentDirectory end to end, in network namespaces
// of their own, with shared folders on a tmpfs of the test (fixed room, so Python's
// os.statvfs is the oracle of the capacities): which storages are listed, what room an
// unresolved, a present and a removable ("[ID]") destination has, the container fallback, the
// default upload device and its file, the envelope versions, the SOAPACTION check, the initial
// event, the directories made at start, and what a peer on the LAN may do.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_pair;
using pu_testing::netns_process;
using pu_testing::shell_quote;

constexpr const char *kCdsEvent = "/dms/content_directory/event";

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// printf '%s' adds no newline, so the digest covers exactly the bytes of text. The first 32
// characters are the hex digest; the rest of the line is md5sum's file name column.
std::string md5sum(const std::string &text) {
    return pu_testing::run_command("printf '%s' " + shell_quote(text) + " | md5sum").substr(0, 32);
}

// The program as this test's build has it (beside the server's tests).
std::string daemon_command(const conf_copy &conf) {
    // The cd makes relative paths in the configuration, such as var/default_upload_device, start
    // at the copy. exec replaces the shell, so none stays between the test and the daemon.
    // PU_LOG_LEVEL is left for the shell to expand, with 3 as its default.
    return "cd " + shell_quote(conf.path()) +
           " && exec env DMSP_LOG_PATH=STDERR PU_LOG_LEVEL=${PU_LOG_LEVEL:-3} " +
           mediaserverd_test::emulator_prefix() +
           shell_quote(std::string(PU_TEST_BINARY_DIR) + "/../server/mediaserverd") + " " +
           shell_quote(conf.path());
}

// A tmpfs mounted on a scratch directory for the test's life.
class tmpfs {
public:
    // A failed mount leaves only the plain scratch directory, so callers must check ok() before
    // relying on the fixed size.
    tmpfs() { ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0; }
    ~tmpfs() {
        // The destructor's body runs before dir_ is destroyed, so the mount is gone before the
        // directory under it is removed. MNT_DETACH takes the mount away even if something still
        // has it in use.
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    tmpfs(const tmpfs &) = delete;
    tmpfs &operator=(const tmpfs &) = delete;
    bool ok() const { return ok_; }
    std::string file(const std::string &name) const { return dir_.file(name); }
    // Remounts in place: the files already there stay readable and any later write fails, for root
    // too. Whatever the test needs must therefore be written before this call.
    bool read_only() const {
        return mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY,
                     "size=8m,mode=0755") == 0;
    }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

// Name and value are inserted as they are, so they must not contain characters that XML reserves.
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// Adds parameters to the ContentDirectory's entry of the copy's description.
bool add_cds_params(const conf_copy &conf, const std::string &params) {
    // The new parameters go in front of an entry that is already there, which is then put back.
    // They keep the order of params, and the order in which storages are listed depends on it.
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    return conf.edit("dms/description.xml", first, params + first);
}

// The envelope is given version 1 of the service type in every call. soapaction_type is handed on
// beside it, so a test can name another version for the request.
answer cds(const netns &ns, const std::string &action, const std::string &arguments,
           const std::string &host = "127.0.0.1", const std::string &soapaction_type = "") {
    return soap(ns, url(host, kServerPort, kCdsControl), kCdsType, action, arguments,
                soapaction_type);
}

// The text of the first element named name (escaped as it travels), or "".
std::string element(const std::string &body, const std::string &name) {
    // Matches only a tag without prefix or attributes. For <Device>HDD</Device> the tag is at 0,
    // start is 0 + 6 + 2 = 8, end is 11, and the result is HDD.
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = body.find("</" + name + ">", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

std::string unescape(std::string s) {
    // &amp; has to come last, so that just one level of escaping is removed: &amp;lt; becomes
    // &lt;. Replaced first, it would go on to become a bare <.
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#13;", "\r"},
                                   {"&amp;", "&"}}) {
        // The search resumes behind the character just written, so the replacement is not read
        // again as the start of another entity.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// A refused action gives "", for which info_value also returns "". A failure therefore shows as an
// unequal value in the test that asked.
std::string info_document(const netns &ns, const std::string &id) {
    const answer a = cds(ns, "X_HDLnkGetRecordDestinationInfo",
                         "<RecordDestinationID>" + id + "</RecordDestinationID>");
    return a.status == 200 ? unescape(element(a.body, "RecordDestinationInfo")) : "";
}

std::string info_value(const std::string &document, const std::string &attribute) {
    // The leading space keeps a name from matching the tail of a longer attribute name. The 3
    // added below skips that space, the equals sign and the opening quote.
    const size_t at = document.find(" " + attribute + "=\"");
    if (at == std::string::npos) return "";
    const size_t start = at + attribute.size() + 3;
    return document.substr(start, document.find('"', start) - start);
}

// Shares a folder and waits (bounded) until it is a child of FS-Folder.
bool share(const netns &ns, const std::string &path) {
    // A status of 200 does not yet mean that the folder can be browsed, hence the polling every
    // 100 ms. The path is searched for as plain text, so callers end it with a slash to keep a
    // longer sibling name from matching.
    if (cds(ns, "X_ShareFolder", "<Path>" + path + "</Path>").status != 200) return false;
    for (int i = 0; i < wait_tries(); ++i) {
        if (has(browse_children(ns, "127.0.0.1", "FS-Folder").body, path)) return true;
        usleep(100 * 1000);
    }
    return false;
}

// Returns "total available" in bytes, separated by one space. The second number uses f_bavail, the
// blocks open to unprivileged users, so blocks reserved for root do not count as room.
std::string statvfs_of(const std::string &path) {
    std::string out = pu_testing::run_command(
        "python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); "
        "print(s.f_frsize*s.f_blocks, s.f_frsize*s.f_bavail)' " +
        shell_quote(path));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // The trailing newline of print is cut off so that the result can be compared with strings
    // built from the answer.
    return out;
}

TEST(HdrlDaemon, WithoutStoragesTheServersUploadFolderIsHdd) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    tmpfs media;
    ASSERT_TRUE(media.ok()) << "cannot mount a tmpfs";
    // The trailing slash belongs to the name, as the folder is later searched for in the listing
    // in this form.
    const std::string folder = media.file("upload") + "/";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Starting from an empty list of shares leaves the upload folder as the one expected in
    // FS-Folder, which is why the first container found below can be taken for it. Both files are
    // in place before the daemon starts.
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), ""));
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), folder));
    netns_process daemon(ns, daemon_command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();

    // With no storage configured, the identifier is the digest of the name HDD followed by the
    // word Default, not by the folder's real path.
    const std::string id = md5sum("HDDDefault");
    const answer list = cds(ns, "X_HDLnkGetRecordDestinations", "");
    ASSERT_EQ(list.status, 200) << list.body;
    EXPECT_EQ(unescape(element(list.body, "RecordDestinationList")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinations "
              "xmlns=\"urn:schemas-hdlnk-org\"><RecordDestination version=\"1\" destID=\"" +
                  id + "\">HDD</RecordDestination>\r\n</RecordDestinations>\r\n")
        << list.body;
    EXPECT_EQ(element(cds(ns, "X_GetDefaultUploadDevice", "").body, "Device"), "HDD");

    // The server's upload folder (which the server shares) is the container recorded into.
    bool listed = false;
    // The daemon may answer requests before the folder is shared, so the test polls for it, with a
    // bound.
    for (int i = 0; i < wait_tries() && !listed; ++i) {
        listed = has(browse_children(ns, "127.0.0.1", "FS-Folder").body, folder);
        if (!listed) usleep(100 * 1000);
    }
    ASSERT_TRUE(listed) << daemon.output();
    const answer folders = browse_children(ns, "127.0.0.1", "FS-Folder");
    // The DIDL document is escaped inside the SOAP answer, so the search is for the escaped form.
    // 23 is the length of that text: 4 for &lt;, 13 for the words with the space and equals sign,
    // and 6 for &quot;.
    const size_t at = folders.body.find("&lt;container id=&quot;");
    ASSERT_NE(at, std::string::npos) << folders.body;
    const std::string fs_id =
        folders.body.substr(at + 23, folders.body.find("&quot;", at + 23) - at - 23);
    // This storage has no RD- container of its own; the answer must be the id under which the
    // folder appears in FS-Folder.
    const answer container =
        cds(ns, "X_HDLnkGetRecordContainerID",
            "<RecordDestinationID>" + id + "</RecordDestinationID><Elements></Elements>");
    EXPECT_EQ(element(container.body, "ContainerID"), fs_id) << container.body << daemon.output();
    // The two attributes are joined with a space to match the form statvfs_of returns.
    const std::string info = info_document(ns, id);
    EXPECT_EQ(info_value(info, "totalCapacity") + " " + info_value(info, "availableCapacity"),
              statvfs_of(folder))
        << info;

    // TVs find the three actions and the evented list in the service's SCPD.
    const answer scpd = request(ns, url("127.0.0.1", kServerPort, "/dms/content_directory.xml"));
    ASSERT_EQ(scpd.status, 200);
    // This file takes room on the same tmpfs, so it is written only after the capacities have been
    // compared.
    const std::string scpd_file = media.file("scpd.xml");
    ASSERT_TRUE(pu_testing::write_file(scpd_file, scpd.body));
    // local-name() matches the elements whatever their namespace, so the query needs no prefixes
    // registered.
    EXPECT_EQ(pu_testing::run_command(
                  "xmllint --xpath 'count(//*[local-name()=\"action\"]/*[local-name()=\"name\" "
                  "and starts-with(., \"X_HDLnk\")])' " +
                  shell_quote(scpd_file)),
              "3\n");
    EXPECT_EQ(pu_testing::run_command(
                  "xmllint --xpath 'string(//*[local-name()=\"stateVariable\"][*[local-name()="
                  "\"name\"]=\"X_RecordDestinationList\"]/@sendEvents)' " +
                  shell_quote(scpd_file)),
              "yes\n");

    // "Default" stands for that folder: nothing of that name is made.
    EXPECT_FALSE(pu_testing::file_exists(conf.file("Default")));
    // Stopping must end in a normal exit with status 0, so a crash on the way down fails the test
    // too.
    EXPECT_EQ(daemon.stop(), 0);
}

TEST(HdrlDaemon, StoragesResolvedAgainstTheSharedFolders) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    tmpfs s;
    ASSERT_TRUE(s.ok()) << "cannot mount a tmpfs";
    // disk1 exists but is never shared, disk10 and usb7 are shared later, and a folder named none
    // is not created. Together they separate "on the disk" from "present as a shared folder".
    for (const char *d : {"disk1", "disk10", "usb7"}) {
        ASSERT_EQ(mkdir(s.file(d).c_str(), 0755), 0);
    }
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    // A ContentDirectory of version 2, so that requests may name either version.
    const std::string v2 = "urn:schemas-upnp-org:service:ContentDirectory:2";
    // The description now declares version 2, while most requests below still name version 1 and
    // must be answered.
    ASSERT_TRUE(conf.edit("dms/description.xml",
                          "<serviceType>" + std::string(kCdsType) + "</serviceType>",
                          "<serviceType>" + v2 + "</serviceType>"));
    // disk1 is a prefix of disk10, so a comparison without a separator would mix them up. usb is
    // only the start of a template: with [ID] behind it, it stands for usb7.
    const std::string disk1 = s.file("disk1"), disk10 = s.file("disk10"), usb = s.file("usb");
    // NOUP has no upload_dir and must be missing from the list. The unknown key other must not
    // spoil DISK10. The last path is relative, so the file lands in the configuration copy.
    ASSERT_TRUE(add_cds_params(
        conf, param("hdrl_storage-DISK1", "root:" + disk1 + ",upload_dir:rec,allowed_types:VIDEO") +
                  param("hdrl_storage-DISK10", "root:" + disk10 + ",upload_dir:rec,other:x") +
                  param("hdrl_storage-NOUP", "root:" + disk10) +
                  param("hdrl_storage-USB", "root:" + usb + "[ID]/,upload_dir:rec") +
                  param("hdrl_storage-MISSING", "root:" + s.file("none") + ",upload_dir:rec") +
                  param("default_upload_device_path", "var/default_upload_device")));
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/shares.list"), ""));
    netns_process daemon(ns, daemon_command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    // Sharing is what makes a storage present. disk1 is left out on purpose, so the first storage
    // of the list is an absent one.
    ASSERT_TRUE(share(ns, disk10 + "/")) << daemon.output();
    ASSERT_TRUE(share(ns, s.file("usb7") + "/")) << daemon.output();

    // Listed: every storage with an upload directory, in parameter order.
    const std::string id1 = md5sum("DISK1" + disk1 + "/rec");
    const std::string id10 = md5sum("DISK10" + disk10 + "/rec");
    const std::string id_usb = md5sum("USB" + usb + "[ID]/rec");
    const std::string id_missing = md5sum("MISSING" + s.file("none") + "/rec");
    const answer list = cds(ns, "X_HDLnkGetRecordDestinations", "");
    const std::string doc = unescape(element(list.body, "RecordDestinationList"));
    std::string want =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinations "
        "xmlns=\"urn:schemas-hdlnk-org\">";
    // Absent storages are listed as well; whether one can be recorded to shows only in its info
    // document.
    for (const auto &[id, name] : {std::pair<std::string, std::string>{id1, "DISK1"},
                                   {id10, "DISK10"},
                                   {id_usb, "USB"},
                                   {id_missing, "MISSING"}}) {
        want += "<RecordDestination version=\"1\" destID=\"" + id + "\">" + name +
                "</RecordDestination>\r\n";
    }
    EXPECT_EQ(doc, want + "</RecordDestinations>\r\n") << list.body;

    // Room: /s/disk1 is not /s/disk10/, a missing root has none, the removable one is found.
    const std::string room = statvfs_of(disk10);
    const std::string info10 = info_document(ns, id10);
    // No allowed_types were configured for DISK10, so the document falls back to HDD. The two
    // capacities come from splitting room at its space.
    EXPECT_EQ(info10,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinationInfo "
              "xmlns=\"urn:schemas-hdlnk-org\" version=\"1\" allowedTypes=\"HDD\" "
              "recordable=\"1\" dtcpSupport=\"1\" totalCapacity=\"" +
                  room.substr(0, room.find(' ')) + "\" availableCapacity=\"" +
                  room.substr(room.find(' ') + 1) + "\">DISK10</RecordDestinationInfo>\r\n");
    // disk1 has a real folder with free space, yet reports none because it is not shared. Had it
    // been matched with the share disk10/, its numbers would not be 0.
    for (const std::string &id : {id1, id_missing}) {
        const std::string info = info_document(ns, id);
        EXPECT_EQ(info_value(info, "totalCapacity"), "0") << info;
        EXPECT_EQ(info_value(info, "availableCapacity"), "0") << info;
        EXPECT_EQ(info_value(info, "recordable"), "0") << info;
    }
    // The configured types are reported even while the storage is absent.
    EXPECT_EQ(info_value(info_document(ns, id1), "allowedTypes"), "VIDEO");
    // The template ending in usb[ID]/ is resolved to the shared usb7, which makes the storage
    // recordable.
    const std::string info_usb = info_document(ns, id_usb);
    EXPECT_EQ(info_value(info_usb, "recordable"), "1") << info_usb;
    EXPECT_EQ(error_code(cds(ns, "X_HDLnkGetRecordDestinationInfo",
                             "<RecordDestinationID>unknown</RecordDestinationID>")),
              "600");

    // Containers: its own, and for an absent destination the first present one's.
    auto container_of = [&](const std::string &id) {
        // Returns the container id for a destination, or "" if the action failed, as element finds
        // no such tag then.
        return element(
            cds(ns, "X_HDLnkGetRecordContainerID",
                "<RecordDestinationID>" + id + "</RecordDestinationID><Elements></Elements>")
                .body,
            "ContainerID");
    };
    // DISK1 comes first in the list but is absent, so DISK10 is the first present one and serves
    // as the fallback. An unknown id falls back too, although the info action refuses the same id
    // with 600.
    EXPECT_EQ(container_of(id10), "RD-DISK10");
    EXPECT_EQ(container_of(id_usb), "RD-USB");
    EXPECT_EQ(container_of(id1), "RD-DISK10");
    EXPECT_EQ(container_of("unknown"), "RD-DISK10");

    // Directories: the plain roots' made with mode 0777, none below a template or a missing root.
    struct stat st {};
    // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0777. A
    // umask of 022 applied to it would show up as 0755.
    ASSERT_EQ(stat((disk10 + "/rec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // disk1 gets its directory although it is not shared, since its root exists.
    ASSERT_EQ(stat((disk1 + "/rec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // Neither a folder with the literal text [ID] nor one inside the shared usb7 may appear.
    EXPECT_FALSE(pu_testing::file_exists(usb + "[ID]"));
    EXPECT_FALSE(pu_testing::file_exists(s.file("usb7/rec")));

    // The default upload device: the first storage until one is set, then the one set, whose
    // name alone the file holds; an unknown name changes nothing.
    const std::string file = conf.file("var/default_upload_device");
    // The default is the first storage by order, even though DISK1 has no room at present.
    EXPECT_EQ(element(cds(ns, "X_GetDefaultUploadDevice", "").body, "Device"), "DISK1");
    EXPECT_EQ(cds(ns, "X_SetDefaultUploadDevice", "<Device>DISK10</Device>").status, 200);
    EXPECT_EQ(element(cds(ns, "X_GetDefaultUploadDevice", "").body, "Device"), "DISK10");
    EXPECT_EQ(pu_testing::read_file(file), "DISK10");
    // An unknown device gives 720 and a missing argument 402. Both the answer and the file must
    // still hold DISK10 after the refusal.
    EXPECT_EQ(error_code(cds(ns, "X_SetDefaultUploadDevice", "<Device>NOPE</Device>")), "720");
    EXPECT_EQ(element(cds(ns, "X_GetDefaultUploadDevice", "").body, "Device"), "DISK10");
    EXPECT_EQ(pu_testing::read_file(file), "DISK10");
    EXPECT_EQ(error_code(cds(ns, "X_SetDefaultUploadDevice", "")), "402");

    // Versions: the X_HDLnk answer follows the request, the default-device one stays at 1.
    const answer list2 = cds(ns, "X_HDLnkGetRecordDestinations", "", "127.0.0.1", v2);
    EXPECT_TRUE(has(list2.body, "xmlns:u=\"" + v2 + "\"")) << list2.body;
    const answer get2 = cds(ns, "X_GetDefaultUploadDevice", "", "127.0.0.1", v2);
    EXPECT_TRUE(has(get2.body, "xmlns:u=\"" + std::string(kCdsType) + "\"")) << get2.body;

    // Without SOAPACTION: HTTP 412.
    const std::string body = envelope(kCdsType, "X_HDLnkGetRecordDestinations", "");
    // A header given to curl as a name with nothing after the colon is not sent at all. The
    // envelope itself is valid, so the refusal can come only from the absent header.
    const answer bare = request(ns, url("127.0.0.1", kServerPort, kCdsControl),
                                "-X POST -H 'Content-Type: text/xml' -H 'SOAPACTION:' "
                                "--data-binary " +
                                    shell_quote(body));
    EXPECT_EQ(bare.status, 412) << bare.body;

    // A new subscriber's first event carries the list.
    netns_process peer(ns, "python3 " +
                               shell_quote(source("../../upnp/tests/"
                                                  "pupnp_gena_notify_peer.py")) +
                               " --lifetime 30");
    std::string port;
    // The port is taken only once its newline has arrived, so a number read halfway is not used.
    // The wait is bounded to 50 rounds of 100 ms.
    for (int i = 0; i < 50 && port.empty(); ++i) {
        const std::string out = peer.output();
        if (out.find('\n') != std::string::npos) port = out.substr(0, out.find('\n'));
        if (port.empty()) peer.wait(100);
    }
    ASSERT_FALSE(port.empty()) << peer.output();
    const answer subscribed = request(ns, url("127.0.0.1", kServerPort, kCdsEvent),
                                      "-X SUBSCRIBE -H 'CALLBACK: <http://127.0.0.1:" + port +
                                          "/cb>' -H 'NT: upnp:event' -H 'TIMEOUT: Second-300'");
    EXPECT_EQ(subscribed.status, 200);
    // The event reaches the peer apart from the SUBSCRIBE answer, so its output is polled until
    // the variable shows up or the bound is reached.
    for (int i = 0; i < 50 && !has(peer.output(), "X_RecordDestinationList"); ++i) peer.wait(100);
    const std::string events = peer.output();
    EXPECT_TRUE(has(events, "\"X_RecordDestinationList\"")) << events;
    EXPECT_TRUE(has(events, id10)) << events;
    EXPECT_EQ(daemon.stop(), 0);
}

// The daemon runs in net.a and the LAN peer in net.b, so the same action can be asked for from
// outside and over loopback.
TEST(HdrlDaemon, PeersMayReadButNotSetAndAFailedWriteKeepsTheDefault) {
    PU_REQUIRE_NETNS();
    netns_pair net;
    ASSERT_TRUE(net.ok()) << net.error();
    tmpfs settings;
    ASSERT_TRUE(settings.ok()) << "cannot mount a tmpfs";
    const std::string file = settings.file("default_upload_device");
    // Only the first line counts as the device name. The second is there to show whether the file
    // was rewritten.
    ASSERT_TRUE(pu_testing::write_file(file, "B\nignored"));
    // Must follow the write above, since nothing can be stored here afterwards.
    ASSERT_TRUE(settings.read_only());
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    pu_testing::scratch_dir roots;
    // Both storages use one root and differ only in their upload directory. A comes first, so an
    // answer of B can only stem from the stored file.
    ASSERT_TRUE(
        add_cds_params(conf, param("hdrl_storage-A", "root:" + roots.path() + ",upload_dir:a") +
                                 param("hdrl_storage-B", "root:" + roots.path() + ",upload_dir:b") +
                                 param("default_upload_device_path", file)));
    netns_process daemon(net.a, daemon_command(conf));
    // The wait goes over the link address, which also proves that net.b reaches the daemon before
    // any refusal is tested.
    ASSERT_TRUE(wait_for_description(net.b, net.link.ip4_a, &daemon)) << daemon.output();

    // A peer on the LAN reads the destinations; setting the default is the box's.
    const answer list = cds(net.b, "X_HDLnkGetRecordDestinations", "", net.link.ip4_a);
    EXPECT_EQ(list.status, 200) << list.body;
    EXPECT_TRUE(has(list.body, md5sum("B" + roots.path() + "/b"))) << list.body;
    EXPECT_EQ(element(cds(net.b, "X_GetDefaultUploadDevice", "", net.link.ip4_a).body, "Device"),
              "B");
    // The refusal depends on who asks: the same request from net.a gets past this check and fails
    // only at the file.
    EXPECT_EQ(
        error_code(cds(net.b, "X_SetDefaultUploadDevice", "<Device>A</Device>", net.link.ip4_a)),
        "401");

    // The box itself may, but the read-only file cannot be replaced: 501, nothing changes.
    EXPECT_EQ(error_code(cds(net.a, "X_SetDefaultUploadDevice", "<Device>A</Device>")), "501");
    // The value in memory must not run ahead of the file. If it were changed before the write
    // succeeded, this would answer A while a restart would bring back B.
    EXPECT_EQ(element(cds(net.a, "X_GetDefaultUploadDevice", "").body, "Device"), "B");
    EXPECT_EQ(pu_testing::read_file(file), "B\nignored");
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
