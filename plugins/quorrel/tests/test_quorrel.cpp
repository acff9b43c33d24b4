// The recorder-link plug-in end to end: loaded through the ContentDirectory's plugin_dir into
// the test daemon (the daemon's program without its built-in recorder-link components), in
// network namespaces of their own, with the destinations' folders on a tmpfs of the test
// (fixed room, so Python's os.statvfs is the oracle of the capacities) and the content database
// knowing two of the three as shared folders; curl, xmllint and md5sum read the answers and a
// GUPnP control point subscribes. Then the real daemon, whose built-in entity keeps answering.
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

// Starts a daemon on an edited copy of the configuration and checks what it answers over SOAP,
// mostly against values worked out by outside tools. The helpers form a chain: cds sends an
// action, element cuts one argument out of the reply, unescape turns that text back into a
// document, and xpath or attribute reads it. Folders, plug-in directory and parameters have to be
// in place before the daemon starts, and the tests wait for its description before sending
// requests. Log messages are looked up in the daemon's captured output.
bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// printf %s adds no newline, so the digest covers exactly the given text. md5sum prints the 32
// digits before the file name, hence the cut. This gives the expected destination ids
// independently of the plug-in's own MD5 code.
std::string md5sum(const std::string &text) {
    return pu_testing::run_command("printf %s " + shell_quote(text) + " | md5sum").substr(0, 32);
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The log goes to standard error because the tests search the daemon's output for messages.
// PU_LOG_LEVEL is left for the shell to expand, so a value from the environment wins over the
// default 3. exec leaves no shell between the test and the daemon.
std::string run_daemon(const conf_copy &conf, const std::string &program) {
    return "cd " + shell_quote(conf.path()) +
           " && exec env DMSP_LOG_PATH=STDERR PU_LOG_LEVEL=${PU_LOG_LEVEL:-3} " +
           mediaserverd_test::emulator_prefix() + shell_quote(program) + " " +
           shell_quote(conf.path());
}

// A tmpfs mounted on a scratch directory for the test's life.
class tmpfs {
public:
    tmpfs() { ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0; }
    ~tmpfs() {
        // The destructor body runs before dir_ is destroyed, so the mount is gone from the scratch
        // directory before that is cleaned up. MNT_DETACH lets the unmount go ahead even if
        // something still has a file open there.
        if (ok_) umount2(dir_.path().c_str(), MNT_DETACH);
    }
    // A copy would unmount the same directory a second time.
    tmpfs(const tmpfs &) = delete;
    tmpfs &operator=(const tmpfs &) = delete;
    bool ok() const { return ok_; }
    std::string file(const std::string &name) const { return dir_.file(name); }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

// Name and value go into the XML as they are, so the caller must escape them, as with "R&amp;D".
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// A folder of plug-ins holding only the recorder-link one.
class plugin_dir {
public:
    // The library gets a directory to itself, so that plugin_dir offers the daemon nothing else to
    // load. A failed copy shows only through ok(), which the tests assert before they start the
    // daemon.
    plugin_dir() {
        int status = -1;
        pu_testing::run_command(
            "cp " + shell_quote(QUORREL_PLUGIN) + " " + shell_quote(dir_.file("quorrel.so")),
            &status);
        ok_ = status == 0;
    }
    bool ok() const { return ok_; }
    std::string path() const { return dir_.path() + "/"; }

private:
    pu_testing::scratch_dir dir_;
    bool ok_ = false;
};

// Adds parameters to the ContentDirectory's entry of the copy's description.
bool add_cds_params(const conf_copy &conf, const std::string &params) {
    // This parameter's opening serves as an anchor: it is replaced by the new parameters followed
    // by itself, which puts them just before it in the same list.
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    return conf.edit("dms/description.xml", first, params + first);
}

answer cds(const netns &ns, const std::string &action, const std::string &arguments) {
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments);
}

// Finds only a tag without attributes, and returns "" for a missing element as well as an empty
// one. The 2 counts the angle brackets: in "<Device>HDD</Device>" the name has 6 letters, so start
// is 8, end is 11 and the result is "HDD".
std::string element(const std::string &body, const std::string &name) {
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = body.find("</" + name + ">", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

// Undoes exactly one level of escaping. The ampersand comes last, so "&amp;lt;" becomes "&lt;" and
// not "<". Searching on from at + 1 keeps a restored "&" from joining the text after it:
// "&amp;amp;" ends as "&amp;".
std::string unescape(std::string s) {
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#13;", "\r"},
                                   {"&amp;", "&"}}) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// An empty string means that the request failed or the argument was missing; a list without
// destinations is still a whole document.
std::string list_document(const netns &ns) {
    const answer a = cds(ns, "X_HDLnkGetRecordDestinations", "");
    return a.status == 200 ? unescape(element(a.body, "RecordDestinationList")) : "";
}

answer info(const netns &ns, const std::string &id) {
    return cds(ns, "X_HDLnkGetRecordDestinationInfo",
               "<RecordDestinationID>" + id + "</RecordDestinationID>");
}

answer container(const netns &ns, const std::string &id) {
    return cds(ns, "X_HDLnkGetRecordContainerID",
               "<RecordDestinationID>" + id + "</RecordDestinationID><Elements></Elements>");
}

// The leading space makes the whole name match, so asking for "ID" does not hit "destID". The 3
// counts the space, the equals sign and the quote: for " version=\"1\"" start is 7 + 3 = 10, where
// the value begins.
std::string attribute(const std::string &document, const std::string &name) {
    const size_t at = document.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return document.substr(start, document.find('"', start) - start);
}

// xmllint on a document: its XPath answer, or "invalid" when it is not well-formed.
std::string xpath(const pu_testing::scratch_dir &dir, const std::string &document,
                  const std::string &expression) {
    const std::string file = dir.file("doc.xml");
    if (!pu_testing::write_file(file, document)) return "unwritten";
    int status = -1;
    // This first pass only checks that the document is well-formed, so that a broken document
    // cannot be mistaken for an expression that selects nothing. The file is rewritten on each
    // call, so one scratch directory serves a whole test.
    pu_testing::run_command("xmllint --noout " + shell_quote(file), &status);
    if (status != 0) return "invalid";
    return trimmed(pu_testing::run_command("xmllint --xpath " + shell_quote(expression) + " " +
                                           shell_quote(file)));
}

// Shares a folder and waits (bounded) until it is a child of FS-Folder.
bool share(const netns &ns, const std::string &path) {
    if (cds(ns, "X_ShareFolder", "<Path>" + path + "</Path>").status != 200) return false;
    // A successful answer to X_ShareFolder is not taken as proof that the folder is in the
    // database yet, so its path is looked for every 100 ms until it shows up among the children.
    for (int i = 0; i < wait_tries(); ++i) {
        if (has(browse_children(ns, "127.0.0.1", "FS-Folder").body, path)) return true;
        usleep(100 * 1000);
    }
    return false;
}

// Prints total and available bytes separated by one space, the same form in which the tests join
// the two capacity attributes. f_bavail counts the blocks open to unprivileged users, which can be
// fewer than the free ones.
std::string statvfs_of(const std::string &path) {
    return trimmed(
        pu_testing::run_command("python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); "
                                "print(s.f_frsize*s.f_blocks, s.f_frsize*s.f_bavail)' " +
                                shell_quote(path)));
}

// The list has a default namespace, and a plain element name in XPath matches only elements
// without one; local-name() avoids having to register a prefix.
const std::string kHdlnk = "//*[local-name()=\"RecordDestination\"]";

TEST(Quorrel, DestinationsOfTheStoragesAndTheirContainers) {
    PU_REQUIRE_MULTICAST_IF();  // the GUPnP subscriber finds the daemon by SSDP
    PU_REQUIRE_NETNS();
    netns_pair net(61);
    ASSERT_TRUE(net.ok()) << net.error();
    const netns &ns = net.a;
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    tmpfs media;
    ASSERT_TRUE(media.ok()) << "cannot mount a tmpfs";
    plugin_dir plugins;
    ASSERT_TRUE(plugins.ok());
    // The trailing slash matters: the path is hashed into the id as written, so the parameter, the
    // expected digest and the shared path all use this one spelling.
    const std::string a = media.file("a") + "/", b = media.file("b") + "/",
                      c = media.file("c") + "/";
    for (const std::string &d : {a, b, c}) ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    // The names travel through the description as XML text: "R&D" is the name of B.
    ASSERT_TRUE(add_cds_params(
        conf, param("plugin_dir", plugins.path()) + param("hdrl_storage-Disk A", "path:" + a) +
                  param("hdrl_storage-R&amp;D",
                        "dtcp_support:0,path:/nowhere/,path:" + b + ",dtcp_support:1,other:x") +
                  param("hdrl_storage-Disk C", "path:" + c + ",dtcp_support:yes")));
    netns_process daemon(ns, run_daemon(conf, QUORREL_DAEMON));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    // Only a and b are shared. Folder c exists on disk but gets no container, which is the case
    // that the later checks on id_c rely on.
    ASSERT_TRUE(share(ns, a)) << daemon.output();
    ASSERT_TRUE(share(ns, b)) << daemon.output();
    EXPECT_TRUE(has(daemon.output(), "Load hdrl library.")) << daemon.output();

    // The digest is taken over the decoded name "R&D", not over the escaped form in the
    // description.
    const std::string id_a = md5sum("Disk A" + a), id_b = md5sum("R&D" + b),
                      id_c = md5sum("Disk C" + c);
    pu_testing::scratch_dir work;
    const std::string list = list_document(ns);
    // Three storages are configured but two are listed, since a destination without a container is
    // left out.
    EXPECT_EQ(xpath(work, list, "count(" + kHdlnk + ")"), "2") << list;
    EXPECT_EQ(xpath(work, list, "string(" + kHdlnk + "[1]/@destID)"), id_a) << list;
    EXPECT_EQ(xpath(work, list, "string(" + kHdlnk + "[2]/@destID)"), id_b) << list;
    // XPath decodes the entity and yields "R&D", while the next check looks at the raw text, where
    // the name must still be encoded once.
    EXPECT_EQ(xpath(work, list, "string(" + kHdlnk + "[2])"), "R&D") << list;
    EXPECT_TRUE(has(list, "<RecordDestination version=\"1\" destID=\"" + id_b + "\">R&amp;D<"))
        << list;

    // Room and DTCP: all three are found, also the one without a container.
    const std::string info_a = unescape(element(info(ns, id_a).body, "RecordDestinationInfo"));
    EXPECT_EQ(attribute(info_a, "totalCapacity") + " " + attribute(info_a, "availableCapacity"),
              statvfs_of(a))
        << info_a;
    EXPECT_TRUE(has(info_a,
                    "<RecordDestinationInfo xmlns=\"urn:schemas-hdlnk-org\" version=\"1\" "
                    "allowedTypes=\"HDD\" recordable=\"1\" totalCapacity=\""))
        << info_a;
    // Disk A has no dtcp_support item, so 0 is the default.
    EXPECT_EQ(attribute(info_a, "dtcpSupport"), "0");
    EXPECT_EQ(xpath(work, info_a, "string(/*)"), "Disk A");
    const std::string info_b = unescape(element(info(ns, id_b).body, "RecordDestinationInfo"));
    // R&D gives both items twice. The last one wins, so 0 followed by 1 ends as "1", and the id
    // shows that b replaced /nowhere/; the unknown item "other:x" does no harm.
    EXPECT_EQ(attribute(info_b, "dtcpSupport"), "1") << info_b;
    EXPECT_EQ(xpath(work, info_b, "string(/*)"), "R&D");
    const std::string info_c = unescape(element(info(ns, id_c).body, "RecordDestinationInfo"));
    // The value "yes" counts as no support.
    EXPECT_EQ(attribute(info_c, "dtcpSupport"), "0") << info_c;
    // An id of the right form that belongs to no destination gives 600 here, whereas the container
    // action below answers 720 for an unknown id.
    EXPECT_EQ(error_code(info(ns, "0123456789abcdef0123456789abcdef")), "600");

    // The containers recorded into are the shared folders'.
    const std::string folders = unescape(browse_children(ns, "127.0.0.1", "FS-Folder").body);
    const std::string got_a = element(container(ns, id_a).body, "ContainerID");
    ASSERT_FALSE(got_a.empty());
    EXPECT_TRUE(has(folders, "<container id=\"" + got_a + "\"")) << got_a << folders;
    // Disk C is a known destination without a container, and "nothing" is no destination at all;
    // this action reports both with the same code.
    EXPECT_EQ(error_code(container(ns, id_c)), "720");
    EXPECT_EQ(error_code(container(ns, "nothing")), "720");

    // A GUPnP control point on the LAN gets the list in its first event.
    const std::string &python = pu_testing::gi_python("GUPnP 1.6");
    if (python.empty()) {
        ADD_FAILURE() << "GUPnP for Python is missing: install python3-gi and gir1.2-gupnp-1.6";
    } else {
        netns_process subscriber(
            net.b, python + " " +
                       shell_quote(std::string(QUORREL_TEST_DIR) + "/gupnp_hdrl_subscriber.py") +
                       " pu0 40");
        for (int i = 0; i < 300 && !has(subscriber.output(), "X_RecordDestinationList"); ++i) {
            subscriber.wait(100);
        }
        // The output is taken once, so that the checks below all judge the same text.
        const std::string events = subscriber.output();
        EXPECT_TRUE(has(events, "\"variable\": \"X_RecordDestinationList\"")) << events;
        EXPECT_TRUE(has(events, id_a)) << events;
        EXPECT_TRUE(has(events, id_b)) << events;
        // The evented list follows the same rule as the action's answer: without a container, Disk
        // C is absent.
        EXPECT_FALSE(has(events, id_c)) << events;
    }

    // Eight clients at once: each resolution rewrites every container id, which the component
    // serialises (built with a sanitizer, this is its race and memory check).
    const std::string control = url("127.0.0.1", kServerPort, kCdsControl);
    std::string loops;
    for (int client = 0; client < 8; ++client) {
        // Each of the 15 rounds sends one list request and one container request. The inner "for a
        // in" runs once and merely binds the quoted envelope to $a.
        loops += "(for i in $(seq 15); do for a in " +
                 shell_quote(envelope(kCdsType, "X_HDLnkGetRecordDestinations", "")) +
                 "; do curl -s --max-time 10 -o /dev/null "
                 "-w '%{http_code}\\n' -X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: \"" +
                 std::string(kCdsType) + "#X_HDLnkGetRecordDestinations\"' --data-binary \"$a\" " +
                 shell_quote(control) +
                 "; done; curl -s --max-time 10 -o /dev/null -w "
                 "'%{http_code}\\n' -X POST -H 'Content-Type: text/xml' -H 'SOAPACTION: \"" +
                 std::string(kCdsType) + "#X_HDLnkGetRecordContainerID\"' --data-binary " +
                 shell_quote(envelope(kCdsType, "X_HDLnkGetRecordContainerID",
                                      "<RecordDestinationID>" + id_a +
                                          "</RecordDestinationID><Elements></Elements>")) +
                 " " + shell_quote(control) + "; done) & ";
    }
    // The wait holds the group open until all background clients have finished, so that sort sees
    // every status code.
    const std::string codes = ns.run("{ " + loops + "wait; } | sort | uniq -c");
    // 8 clients times 15 rounds times 2 requests makes 240, all expected to be 200; a different
    // status would change the count or add a line. The substr drops the padding that uniq -c puts
    // before the number.
    EXPECT_EQ(trimmed(codes).substr(trimmed(codes).find_first_not_of(' ')), "240 200") << codes;
    EXPECT_EQ(xpath(work, list_document(ns), "count(" + kHdlnk + ")"), "2");
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

TEST(Quorrel, WithoutStoragesTheUploadFolderFileDecides) {
    PU_REQUIRE_NETNS();
    struct row {
        const char *upload_dir_line;  // the first line of the file upload_dir_path names
        const char *listed;           // the destination expected, or "" for an empty list
    };
    // An empty file yields no destination, while a first line "shared" yields the single
    // "Storage".
    const row rows[] = {{"", ""}, {"shared", "Storage"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.listed);
        // Each row gets its own namespace, configuration copy and tmpfs, so nothing that the first
        // daemon stored can influence the second.
        netns ns;
        ASSERT_TRUE(ns.ok()) << ns.error();
        conf_copy conf;
        ASSERT_TRUE(conf.ok());
        ASSERT_TRUE(conf.share_nothing());
        tmpfs media;
        ASSERT_TRUE(media.ok());
        plugin_dir plugins;
        ASSERT_TRUE(plugins.ok());
        const std::string folder = media.file("upload") + "/";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        // The server's own upload folder, which it shares itself.
        ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), folder));
        const std::string marker = conf.file("var/upload_dir_path");
        // The newline is written only after a non-empty line, so the first row's file has no bytes
        // at all.
        ASSERT_TRUE(pu_testing::write_file(
            marker, std::string(r.upload_dir_line) + (*r.upload_dir_line ? "\n" : "")));
        ASSERT_TRUE(add_cds_params(
            conf, param("plugin_dir", plugins.path()) + param("upload_dir_path", marker)));
        netns_process daemon(ns, run_daemon(conf, QUORREL_DAEMON));
        ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
        pu_testing::scratch_dir work;
        if (*r.listed == '\0') {
            const std::string list = list_document(ns);
            // The comparison is exact down to the final CR LF. It also tells an empty list from a
            // failed request, for which list_document returns "".
            EXPECT_EQ(list,
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><RecordDestinations "
                      "xmlns=\"urn:schemas-hdlnk-org\"></RecordDestinations>\r\n")
                << list << daemon.output();
            EXPECT_EQ(error_code(info(ns, md5sum("StorageDefault"))), "600");
        } else {
            const std::string id = md5sum("StorageDefault");
            std::string list;
            // The destination is listed only once its folder has a container, which may happen
            // after the description is already being served, so the list is polled.
            for (int i = 0; i < wait_tries(); ++i) {
                list = list_document(ns);
                if (has(list, id)) break;
                usleep(100 * 1000);
            }
            EXPECT_EQ(xpath(work, list, "string(" + kHdlnk + "/@destID)"), id) << list;
            EXPECT_EQ(xpath(work, list, "string(" + kHdlnk + ")"), "Storage") << list;
            const std::string doc = unescape(element(info(ns, id).body, "RecordDestinationInfo"));
            // "Default" is no directory itself; the figures must be those of the folder written to
            // var/upload_dir.conf.
            EXPECT_EQ(attribute(doc, "totalCapacity") + " " + attribute(doc, "availableCapacity"),
                      statvfs_of(folder))
                << doc;
            EXPECT_FALSE(element(container(ns, id).body, "ContainerID").empty());
        }
        EXPECT_EQ(daemon.stop(), 0) << daemon.output();
    }
}

TEST(Quorrel, AStorageWithoutPathFailsTheContentDirectory) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    plugin_dir plugins;
    ASSERT_TRUE(plugins.ok());
    ASSERT_TRUE(add_cds_params(
        conf, param("plugin_dir", plugins.path()) + param("hdrl_storage-X", "dtcp_support:1")));
    netns_process daemon(ns, run_daemon(conf, QUORREL_DAEMON));
    // The result is deliberately not asserted, because the description may never appear with this
    // configuration. The next check accepts anything but a 200, no answer included.
    wait_for_description(ns, "127.0.0.1", &daemon);
    EXPECT_EQ(cds(ns, "X_HDLnkGetRecordDestinations", "").status == 200, false);
    daemon.stop();
    // The log is read after the daemon has stopped, when no more messages can follow.
    EXPECT_TRUE(has(daemon.output(), "storage X has no \"path:\" item")) << daemon.output();
}

TEST(Quorrel, BesideTheBuiltInEntityTheDaemonKeepsItsOwn) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    plugin_dir plugins;
    ASSERT_TRUE(plugins.ok());
    ASSERT_TRUE(add_cds_params(conf, param("plugin_dir", plugins.path())));
    // Here the program is the one with the built-in entity, while plugin_dir is set as in the
    // other tests, so the library is still loaded.
    netns_process daemon(ns, run_daemon(conf, QUORREL_DAEMON_BUILT_IN));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    // Without storages the built-in entity lists its "HDD" and answers the default-device
    // actions, which the plug-in's component has not; the plug-in's "Storage" is not there.
    const answer device = cds(ns, "X_GetDefaultUploadDevice", "");
    EXPECT_EQ(element(device.body, "Device"), "HDD") << device.body << daemon.output();
    const std::string list = list_document(ns);
    EXPECT_TRUE(has(list, ">HDD</RecordDestination>")) << list;
    EXPECT_FALSE(has(list, "Storage")) << list;
    const std::string out = daemon.output();
    // The two messages belong together: the first shows that load_plugin ran, the second that it
    // found the existing component and returned without adding its own.
    EXPECT_TRUE(has(out, "Load hdrl library.")) << out;
    EXPECT_TRUE(has(out, "already has an \"hdrl\" component")) << out;
    EXPECT_EQ(daemon.stop(), 0) << daemon.output();
}

}  // namespace
