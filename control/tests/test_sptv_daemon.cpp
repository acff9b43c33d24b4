// The broadcast-recording populator and ContentDirectory component in the daemon, in a network
// namespace of their own: recordings made by ffmpeg with their ratings in DIDL-Lite side files
// are labelled as they are crawled, BrowseMetadata answers a locked recording only to clients
// that announce its lock, and uploads into a record destination land in its upload or rating
// folder (made when missing), tagged and managed. UpdateObject keeps pay-TV ratings, changes a
// cable recording's only for a client that announces the parental lock and then moves its file
// into the rating folder, where it is served from; a genre edit through a category reference
// moves the recording between genres.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "server/tests/mediaserverd_test_daemon.h"

namespace {

using namespace mediaserverd_test;
using pu_testing::netns;
using pu_testing::netns_process;
using pu_testing::shell_quote;

bool has(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// Builds one shell line. The exec lets the daemon take the place of the shell, so stopping the
// started process reaches the daemon and not a shell around it. ${PU_LOG_LEVEL:-3} is left for
// that shell to expand: the caller's level if it is set, otherwise 3.
std::string daemon_command(const conf_copy &conf) {
    return "cd " + shell_quote(conf.path()) +
           " && exec env DMSP_LOG_PATH=STDERR PU_LOG_LEVEL=${PU_LOG_LEVEL:-3} " +
           mediaserverd_test::emulator_prefix() +
           shell_quote(std::string(PU_TEST_BINARY_DIR) + "/../server/mediaserverd") + " " +
           shell_quote(conf.path());
}

// A 16 MB file system of its own, mounted over a scratch directory for as long as the object
// lives. The destructor body runs before dir_ is destroyed, so the mount is gone by the time the
// scratch directory is cleaned up. Copying is disabled because two owners would both unmount. When
// the mount fails, ok() is false and file() still returns paths, now in the plain directory, so
// callers check ok() first.
class tmpfs {
public:
    tmpfs() { ok_ = mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0; }
    ~tmpfs() {
        // MNT_DETACH takes the mount out of the tree at once even if a file on it is still open,
        // where a plain unmount would fail as busy.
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

// Name and value go in as they are, so they must not hold characters that need escaping in XML.
std::string param(const std::string &name, const std::string &value) {
    return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
           "</pemra:X_value></pemra:X_param>";
}

// Works through the input one character at a time and never looks at its own output, so the
// ampersands it writes are not escaped again: "<&" becomes "&lt;&amp;".
std::string escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// Takes off exactly one level of escaping, which is why "&amp;" comes last: "&amp;lt;" turns into
// "&lt;". With "&amp;" first, the same text would go on to become "<".
std::string unescape(std::string s) {
    for (const auto &[from, to] : {std::pair<std::string, std::string>{"&lt;", "<"},
                                   {"&gt;", ">"},
                                   {"&quot;", "\""},
                                   {"&#13;", "\r"},
                                   {"&amp;", "&"}}) {
        // Every replacement is a single character, so continuing at at + 1 steps just past it.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Text of the first element with this name, matched only when its start tag has no attributes. The
// 2 added to the name's length covers "<" and ">", so for "Result" the text starts 8 characters
// after the match. A missing element and an empty one both give "".
std::string element(const std::string &body, const std::string &name) {
    const size_t at = body.find("<" + name + ">");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 2;
    const size_t end = body.find("</" + name + ">", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

// The arguments must already be XML, with any text inside them escaped by the caller. What is
// passed as extra ends up as request options such as -H 'Name: value', so it has to be quoted for
// the shell.
answer cds(const netns &ns, const std::string &action, const std::string &arguments,
           const std::string &extra = "") {
    return soap(ns, url("127.0.0.1", kServerPort, kCdsControl), kCdsType, action, arguments, "",
                extra);
}

// The object comes back as escaped DIDL-Lite inside the SOAP body, so callers run unescape before
// they look for tags. A refusal is read from the same answer with error_code.
answer browse_metadata(const netns &ns, const std::string &id, const std::string &extra = "") {
    return cds(ns, "Browse",
               "<ObjectID>" + id +
                   "</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag><Filter>*</Filter>"
                   "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                   "<SortCriteria></SortCriteria>",
               extra);
}

// The DIDL-Lite result of a Search for the title below "0", or "". The database itself leaves
// locked recordings out for clients without the lock headers, so the search announces them.
std::string search_title(const netns &ns, const std::string &title) {
    const answer a = cds(ns, "Search",
                         "<ContainerID>0</ContainerID><SearchCriteria>" +
                             escape("dc:title = \"" + title + "\"") +
                             "</SearchCriteria><Filter>*</Filter><StartingIndex>0</"
                             "StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></"
                             "SortCriteria>",
                         "-H 'PEMRA-PPL: 1'");
    // A search without hits can still return a DIDL-Lite root, so the text counts as a result only
    // if it holds an item. Callers can then poll on an empty string.
    const std::string result = unescape(element(a.body, "Result"));
    return has(result, "<item") ? result : "";
}

// Value of the first attribute with this name anywhere in the text, so with several objects it is
// the first one's. The leading space keeps a longer name that ends the same way from matching. The
// 3 added covers the space, "=" and the opening quote: for id, the value starts 2 + 3 = 5
// characters after the match.
std::string attribute_of(const std::string &didl, const std::string &name) {
    const size_t at = didl.find(" " + name + "=\"");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 3;
    return didl.substr(start, didl.find('"', start) - start);
}

// The id of the container whose pemra:file is path (ending in "/"), found among FS-Folder's
// descendants by Search; "" when none.
std::string folder_id(const netns &ns, const std::string &path) {
    const answer a = cds(ns, "Search",
                         "<ContainerID>FS-Folder</ContainerID><SearchCriteria>" +
                             escape("container@pemra:file = \"" + path + "\"") +
                             "</SearchCriteria><Filter>*</Filter><StartingIndex>0</"
                             "StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></"
                             "SortCriteria>");
    return attribute_of(unescape(element(a.body, "Result")), "id");
}

// DIDL-Lite for one video item titled "up", not yet escaped. The title matters to the callers: the
// stored file is looked for as up.mpg, and the second test swaps the title by searching for
// ">up<". The text in more lands inside the root's start tag, so it must begin with a space.
std::string item(const std::string &type, const std::string &rating, const std::string &more = "",
                 const std::string &parent = "RD-REC") {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:arib=\"urn:schemas-arib-or-jp:elements-1-0/\"" +
           more + "><item id=\"\" parentID=\"" + parent +
           "\" restricted=\"0\"><dc:title>up</dc:title>"
           "<upnp:class>object.item.videoItem</upnp:class>"
           "<arib:objectType>" +
           type + "</arib:objectType><upnp:rating>" + rating +
           "</upnp:rating><res "
           "protocolInfo=\"http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_PS_NTSC\"></res></item></"
           "DIDL-Lite>";
}

// Escapes the elements itself, so callers pass plain DIDL-Lite; text escaped beforehand would
// arrive with one level too many.
answer create(const netns &ns, const std::string &container, const std::string &elements) {
    return cds(ns, "CreateObject",
               "<ContainerID>" + container + "</ContainerID><Elements>" + escape(elements) +
                   "</Elements>");
}

TEST(SptvDaemon, LockedRecordingsAndUploadsIntoRecordDestinations) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    // Locals are destroyed in reverse order, so the daemon declared further down goes first, then
    // its configuration, and this mount only after both.
    tmpfs s;
    ASSERT_TRUE(s.ok()) << "cannot mount a tmpfs";
    const std::string disk = s.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((disk + "/shows").c_str(), 0755), 0);
    const std::string script =
        std::string(PU_TEST_SOURCE_DIR) + "/../../testing/mpeg/make_broadcast_recording.sh";
    // One row for each outcome: three rated recordings of different broadcast types, and one with
    // rating 0x0 that has to stay open. The network, title, type and rating columns are handed to
    // the script in that order.
    const struct {
        const char *file, *network, *title, *type, *rating;
    } recordings[] = {
        {"sptv.mpg", "1", "SPTVREC", "SPTV_CS", "0x05"},
        {"catv.mpg", "0xFFFD", "CATVREC", "CATV_JC", "0x05"},
        {"arib.mpg", "4", "ARIBREC", "ARIB_BS", "0x05"},
        {"open.mpg", "1", "OPENREC", "SPTV_CS", "0x0"},
    };
    for (const auto &r : recordings) {
        int status = -1;
        // Only the two paths are quoted. The other columns go to the shell bare, so they must stay
        // plain words without spaces.
        pu_testing::run_command(shell_quote(script) + " " + shell_quote(disk + "/shows/" + r.file) +
                                    " " + r.network + " " + r.title + " " + r.type + " " + r.rating,
                                &status);
        ASSERT_EQ(status, 0) << r.file;
    }
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    // Serves as an anchor: the edit replaces this text with the new parameter followed by the same
    // text, so the existing parameter is kept and the new one sits in front of it.
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    ASSERT_TRUE(conf.edit(
        "dms/description.xml", first,
        param("hdrl_storage-REC", "root:" + disk + ",upload_dir:rec,rating_upload_dir:rating") +
            first));
    // Uploads need the server's upload folder; the file-system component takes them.
    ASSERT_EQ(mkdir((disk + "/rec").c_str(), 0777), 0);
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), disk + "/rec/"));
    ASSERT_TRUE(conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                          "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
    // Started only after all edits to the configuration copy, since the daemon is given that
    // directory on its command line.
    netns_process daemon(ns, daemon_command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    // The rating folder is made at start; this one is to be made by the upload.
    ASSERT_EQ(rmdir((disk + "/rating").c_str()), 0);
    ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + disk + "/</Path>").status, 200);
    std::string open;
    // The crawl goes on after the share call has been answered, so the search is repeated every
    // 100 ms, at most wait_tries() times.
    for (int i = 0; i < wait_tries() && open.empty(); ++i) {
        open = search_title(ns, "OPENREC");
        if (open.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(open.empty()) << daemon.output();

    // The populator: every recording is managed, the rated ones are locked, "0x0" is not.
    struct seen {
        std::string id, didl;
    };
    // Keeps the whole DIDL-Lite next to the id, so the label checks need no second search and can
    // print it when they fail.
    auto find = [&](const char *title) {
        const std::string didl = search_title(ns, title);
        return seen{attribute_of(didl, "id"), didl};
    };
    const seen sptv = find("SPTVREC"), catv = find("CATVREC"), arib = find("ARIBREC"),
               unrated = find("OPENREC");
    for (const seen &r : {sptv, catv, arib, unrated}) {
        // Stops here if a recording was not found. The check that OPENREC has no label would
        // otherwise pass on an empty result.
        ASSERT_FALSE(r.id.empty());
        EXPECT_EQ(attribute_of(r.didl, "dlna:dlnaManaged"), "00000004") << r.didl;
    }
    // The ">" in front and the closing tag behind make this a comparison with the complete value,
    // whatever attributes the start tag carries.
    EXPECT_TRUE(has(sptv.didl, ">sptv.cs</pemra:upperTransferableTag>")) << sptv.didl;
    EXPECT_TRUE(has(catv.didl, ">catv.jc</pemra:upperTransferableTag>")) << catv.didl;
    EXPECT_TRUE(has(arib.didl, ">arib.cs</pemra:upperTransferableTag>")) << arib.didl;
    EXPECT_FALSE(has(unrated.didl, "upperTransferableTag")) << unrated.didl;

    // BrowseMetadata by header; BrowseDirectChildren is never filtered.
    const struct {
        const seen *recording;
        const char *header;  // "" for none
        bool answered;
    } matrix[] = {
        {&sptv, "", false},
        {&sptv, "X-ParentalLock: 1", true},
        {&sptv, "X_JLABS_PLR: 1", false},
        {&sptv, "PEMRA-PPL: 1", true},
        {&catv, "X-ParentalLock: 1", false},
        {&catv, "X_JLABS_PLR: 1", true},
        {&catv, "pemra-ppl: 1", true},
        {&arib, "", false},
        {&arib, "X-ParentalLock: 1", true},
        {&unrated, "", true},
    };
    for (const auto &m : matrix) {
        // The first character is the terminator when the header is "", and then no -H option is
        // added at all.
        const std::string extra = *m.header ? "-H " + shell_quote(m.header) : "";
        const answer a = browse_metadata(ns, m.recording->id, extra);
        EXPECT_EQ(a.status == 200, m.answered) << m.recording->id << " " << m.header << a.body;
        if (!m.answered) {
            // The same code that the other test gets for an id that does not exist, so a locked
            // recording looks absent to such a client.
            EXPECT_EQ(error_code(a), "701") << a.body;
        }
    }
    const std::string shows = folder_id(ns, disk + "/shows/");
    ASSERT_FALSE(shows.empty());
    const answer children =
        cds(ns, "Browse",
            "<ObjectID>" + shows +
                "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
                "<Filter>*</Filter><StartingIndex>0</StartingIndex>"
                "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>",
            "-H 'PEMRA-PPL: 1'");
    EXPECT_TRUE(has(children.body, sptv.id)) << children.body;

    // CreateObject into the destination: rated SPTV goes to the rating folder, made now.
    const answer rated = create(ns, "RD-REC", item("SPTV_CS", "0x05"));
    ASSERT_EQ(rated.status, 200) << rated.body << daemon.output();
    struct stat st;
    ASSERT_EQ(stat((disk + "/rating").c_str(), &st), 0);
    // The mask keeps the permission and special bits and drops the file type. Exactly 0777 is
    // expected, so the umask must not have narrowed the mode.
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // The folder has to be a container in the database already, since its id is compared with the
    // new item's parentID.
    const std::string rating_id = folder_id(ns, disk + "/rating/");
    ASSERT_FALSE(rating_id.empty());
    const std::string rated_didl = unescape(element(rated.body, "Result"));
    EXPECT_EQ(attribute_of(rated_didl, "parentID"), rating_id) << rated_didl;
    EXPECT_EQ(attribute_of(rated_didl, "dlna:dlnaManaged"), "00000004") << rated_didl;
    // The file-system component keeps no client pemra: property; the populator locks the
    // recording once its body is received.
    const std::string import_uri = attribute_of(rated_didl, "importUri");
    ASSERT_FALSE(import_uri.empty()) << rated_didl;
    // The part after "@" is quoted separately, and the shell joins the two pieces into one
    // argument.
    const answer posted = request(ns, import_uri,
                                  "-X POST -H 'Content-Type: video/mpeg' --data-binary @" +
                                      shell_quote(disk + "/shows/sptv.mpg"));
    EXPECT_EQ(posted.status / 100, 2) << posted.body;
    const std::string upload_id = attribute_of(rated_didl, "id");
    // The name comes from the title "up", not from sptv.mpg, the file that was sent.
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rating/up.mpg"));
    // Asked straight after the POST with no polling, so the label must be in place by the time the
    // upload is answered.
    EXPECT_EQ(error_code(browse_metadata(ns, upload_id)), "701");
    const answer uploaded = browse_metadata(ns, upload_id, "-H 'PEMRA-PPL: 1'");
    EXPECT_TRUE(has(unescape(uploaded.body), ">sptv.cs</pemra:upperTransferableTag>"))
        << uploaded.body;
    // Sent without a lock header: the rating folder itself can be listed by any client.
    EXPECT_EQ(browse_children(ns, "127.0.0.1", rating_id).status, 200);

    // Unrated goes to the upload folder; an invalid rating keeps the container asked for.
    const std::string rec_id = folder_id(ns, disk + "/rec/");
    ASSERT_FALSE(rec_id.empty());
    const answer plain = create(ns, "RD-REC", item("CATV_JC", "0x00"));
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(attribute_of(unescape(element(plain.body, "Result")), "parentID"), rec_id);
    const answer invalid = create(ns, "RD-REC", item("SPTV_CS", "0x12"));
    EXPECT_NE(invalid.status, 200) << invalid.body;  // "RD-REC" itself is no container

    // Into a file-system container: no destination, but still managed; x-srs becomes x_srs.
    const answer direct =
        create(ns, rec_id,
               item("SPTV_CS", "0x00", " xmlns:xsrs=\"urn:schemas-xsrs-org:metadata-1-0/x-srs/\"",
                    rec_id));
    ASSERT_EQ(direct.status, 200) << direct.body << daemon.output();
    const std::string direct_didl = unescape(element(direct.body, "Result"));
    EXPECT_EQ(attribute_of(direct_didl, "parentID"), rec_id);
    EXPECT_EQ(attribute_of(direct_didl, "dlna:dlnaManaged"), "00000004") << direct_didl;
    // The rating 0x00 leaves the item unlabelled, although it is managed like the rated one.
    EXPECT_FALSE(has(direct_didl, "upperTransferableTag")) << direct_didl;
    EXPECT_EQ(daemon.stop(), 0);
}

// Both values are lists of XML fragments separated by commas and paired by position, an empty
// entry standing for nothing. An empty next therefore removes a property and an empty current adds
// one. Escaping leaves commas alone, so the lists arrive as written.
answer update(const netns &ns, const std::string &id, const std::string &current,
              const std::string &next, const std::string &extra = "") {
    return cds(ns, "UpdateObject",
               "<ObjectID>" + id + "</ObjectID><CurrentTagValue>" + escape(current) +
                   "</CurrentTagValue><NewTagValue>" + escape(next) + "</NewTagValue>",
               extra);
}

TEST(SptvDaemon, UpdateObjectRatingsAndTheCableMove) {
    PU_REQUIRE_NETNS();
    netns ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    tmpfs s;
    ASSERT_TRUE(s.ok()) << "cannot mount a tmpfs";
    const std::string disk = s.file("disk");
    // The empty entry comes first because it makes the disk directory that the other three go
    // into.
    for (const char *dir : {"", "/shows", "/rec", "/rating"}) {
        ASSERT_EQ(mkdir((disk + dir).c_str(), 0777), 0) << dir;
    }
    const std::string script =
        std::string(PU_TEST_SOURCE_DIR) + "/../../testing/mpeg/make_broadcast_recording.sh";
    // The file column includes the folder here, relative to disk, because one recording has to lie
    // in the rating folder before the daemon starts.
    const struct {
        const char *file, *network, *title, *type, *rating;
    } recordings[] = {
        {"shows/crawled.mpg", "0xFFFD", "CRAWLEDREC", "CATV_JC", "0x05"},
        {"shows/sptv.mpg", "1", "SPTVREC", "SPTV_CS", "0x05"},
        {"shows/catv.mpg", "0xFFFD", "CATVREC", "CATV_JC", "0x05"},
        // Takes the name of the first cable upload in the rating folder.
        {"rating/cable.mpg", "0xFFFD", "TAKENREC", "CATV_JC", "0x05"},
    };
    for (const auto &r : recordings) {
        int status = -1;
        pu_testing::run_command(shell_quote(script) + " " + shell_quote(disk + "/" + r.file) + " " +
                                    r.network + " " + r.title + " " + r.type + " " + r.rating,
                                &status);
        ASSERT_EQ(status, 0) << r.file;
    }
    conf_copy conf;
    ASSERT_TRUE(conf.ok());
    ASSERT_TRUE(conf.share_nothing());
    const std::string first = "<pemra:X_param><pemra:X_name>sync_dir_list_path</pemra:X_name>";
    ASSERT_TRUE(conf.edit(
        "dms/description.xml", first,
        param("hdrl_storage-REC", "root:" + disk + ",upload_dir:rec,rating_upload_dir:rating") +
            param("auto_categorization", "1") + first));
    ASSERT_TRUE(pu_testing::write_file(conf.file("var/upload_dir.conf"), disk + "/rec/"));
    ASSERT_TRUE(conf.edit("dms/description.xml", "<dlna:X_DLNADOC>",
                          "<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP><dlna:X_DLNADOC>"));
    netns_process daemon(ns, daemon_command(conf));
    ASSERT_TRUE(wait_for_description(ns, "127.0.0.1", &daemon)) << daemon.output();
    ASSERT_EQ(cds(ns, "X_ShareFolder", "<Path>" + disk + "/</Path>").status, 200);
    std::string crawled;
    for (int i = 0; i < wait_tries() && crawled.empty(); ++i) {
        crawled = search_title(ns, "CRAWLEDREC");
        if (crawled.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(crawled.empty()) << daemon.output();

    // Uploads of recordings, unrated.
    auto upload = [&](const std::string &title, const std::string &type, const std::string &body) {
        std::string elements = item(type, "0x00");
        // Replaces four characters, the title with its two brackets. Searching for "up" alone
        // would hit the "upnp" namespace first.
        elements.replace(elements.find(">up<"), 4, ">" + title + "<");
        const answer made = create(ns, "RD-REC", elements);
        const std::string didl = unescape(element(made.body, "Result"));
        const answer posted = request(ns, attribute_of(didl, "importUri"),
                                      "-X POST -H 'Content-Type: video/mpeg' --data-binary @" +
                                          shell_quote(disk + "/shows/" + body));
        EXPECT_EQ(posted.status / 100, 2) << title << made.body << posted.body;
        return attribute_of(didl, "id");
    };
    const std::string sptv = upload("pay", "SPTV_CS", "sptv.mpg");
    const std::string catv = upload("cable", "CATV_JC", "catv.mpg");
    // Same content as the cable upload but a separate object, kept at 0x00 for the attempt with a
    // read-only rating folder.
    const std::string late = upload("late", "CATV_JC", "catv.mpg");
    for (const std::string *id : {&sptv, &catv, &late}) ASSERT_FALSE(id->empty());
    ASSERT_TRUE(pu_testing::file_exists(disk + "/rec/cable.mpg"));
    const std::string unrated = "<upnp:rating>0x00</upnp:rating>";
    const std::string rated = "<upnp:rating>0x06</upnp:rating>";
    const std::string lock = "-H 'X-ParentalLock: 1'";

    // The codes of the component's own rules, whatever the client announces.
    const struct {
        const std::string *id;
        std::string current, next;
        const char *code;
    } refused[] = {
        {&sptv, unrated, rated, "600"},
        {&catv, unrated, unrated, "600"},
        {&catv, "<dc:title>cable</dc:title>", "", "704"},
        {&catv, ",", ",<pemra:upperTransferableTag>catv.jc</pemra:upperTransferableTag>", "705"},
        {&catv, "<dc:title>cable", "", "600"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(error_code(update(ns, *r.id, r.current, r.next, lock)), r.code)
            << *r.id << ": " << r.current << " -> " << r.next;
    }
    EXPECT_EQ(error_code(update(ns, "42", unrated, rated, lock)), "701");
    // A cable rating needs the parental-lock header.
    EXPECT_EQ(error_code(update(ns, catv, unrated, rated)), "401");
    // Confirms that none of the refused requests has moved the file.
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rec/cable.mpg"));

    // With it the file moves under the next free name, and the stored object follows.
    const answer changed = update(ns, catv, unrated, rated, lock);
    ASSERT_EQ(changed.status, 200) << changed.body << daemon.output();
    EXPECT_FALSE(pu_testing::file_exists(disk + "/rec/cable.mpg"));
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rating/cable0.mpg"));
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rating/cable.mpg"));
    // Asked with the id from before the move: the object keeps its id while its rating and address
    // change.
    const std::string after = unescape(browse_metadata(ns, catv, "-H 'PEMRA-PPL: 1'").body);
    EXPECT_TRUE(has(after, ">0x06</upnp:rating>")) << after;
    // Cuts the address out by hand, since the res start tag has attributes and element() would not
    // match it: from the first ">" after "<res" up to the next "<".
    const size_t res_at = after.find("<res");
    ASSERT_NE(res_at, std::string::npos) << after;
    const std::string res = after.substr(after.find('>', res_at) + 1);
    // From here to the end of the test this name hides the url() helper.
    const std::string url = res.substr(0, res.find('<'));
    ASSERT_FALSE(url.empty()) << after;
    const answer served = request(ns, url, "-H 'PEMRA-PPL: 1'");
    EXPECT_EQ(served.status, 200) << url;
    struct stat st;
    ASSERT_EQ(stat((disk + "/rating/cable0.mpg").c_str(), &st), 0);
    // The length is compared with the file under its new name, so the address must deliver all of
    // it.
    EXPECT_EQ(served.body.size(), static_cast<size_t>(st.st_size));

    // A rating folder that refuses the file leaves everything as it was.
    const std::string rating = disk + "/rating";
    // Binding the folder onto itself makes it a mount of its own, so the remount can turn just
    // this folder read-only while the rest of the disk stays writable. It works only because the
    // daemon sees the same mounts as the test.
    ASSERT_EQ(mount(rating.c_str(), rating.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(mount(nullptr, rating.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr),
              0);
    EXPECT_EQ(error_code(update(ns, late, unrated, rated, lock)), "501");
    // Taken off again right after the one request, so the rest of the test has a writable rating
    // folder.
    umount2(rating.c_str(), MNT_DETACH);
    EXPECT_TRUE(pu_testing::file_exists(disk + "/rec/late.mpg"));
    EXPECT_TRUE(
        has(unescape(browse_metadata(ns, late, "-H 'PEMRA-PPL: 1'").body), ">0x00</upnp:rating>"));

    // Other properties change for any client.
    const answer titled =
        update(ns, sptv, "<dc:title>pay</dc:title>", "<dc:title>RENAMED</dc:title>");
    EXPECT_EQ(titled.status, 200) << titled.body;
    EXPECT_FALSE(search_title(ns, "RENAMED").empty());

    // A genre edit through the recording's reference in its genre updates the recording, and
    // the categories follow.
    auto children = [&](const std::string &id) {
        return unescape(
            cds(ns, "Browse",
                "<ObjectID>" + id +
                    "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                    "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
                    "<SortCriteria></SortCriteria>",
                "-H 'PEMRA-PPL: 1'")
                .body);
    };
    // The id of the object whose element holds the marker.
    auto id_before = [](const std::string &didl, const std::string &marker) {
        const size_t at = didl.find(marker);
        if (at == std::string::npos) return std::string();
        const size_t start = didl.rfind(" id=\"", at);
        return start == std::string::npos
                   ? std::string()
                   : didl.substr(start + 5, didl.find('"', start + 5) - start - 5);
    };
    const std::string crawled_id = attribute_of(crawled, "id");
    // The crawled recording has no genre of its own and is therefore filed under "Unknown".
    const std::string unknown = id_before(children("CAT-VIDEO-GENRE"), ">Unknown</dc:title>");
    ASSERT_FALSE(unknown.empty()) << children("CAT-VIDEO-GENRE");
    const std::string reference = id_before(children(unknown), "refID=\"" + crawled_id + "\"");
    // Tests for a leading "CAT-", and fails on an empty string too, so it also catches a missing
    // reference.
    ASSERT_EQ(reference.rfind("CAT-", 0), 0u) << children(unknown);
    // A crawled recording belongs to the box: a client's edit is refused and changes nothing,
    // the box's own (with the admin header) is made.
    EXPECT_EQ(error_code(update(ns, reference, "<upnp:genre>Unknown</upnp:genre>",
                                "<upnp:genre>Drama</upnp:genre>")),
              "711");
    EXPECT_FALSE(has(search_title(ns, "CRAWLEDREC"), ">Drama</upnp:genre>"));
    const answer regenred = update(ns, reference, "<upnp:genre>Unknown</upnp:genre>",
                                   "<upnp:genre>Drama</upnp:genre>", "-H 'x-access-mode: admin'");
    ASSERT_EQ(regenred.status, 200) << regenred.body << daemon.output();
    // The genre container is no reference to a recording, so the same edit on it is refused.
    EXPECT_EQ(error_code(update(ns, unknown, "<upnp:genre>Unknown</upnp:genre>",
                                "<upnp:genre>Drama</upnp:genre>")),
              "705");
    // Searched by title rather than through the reference, to show that the edit reached the
    // recording itself.
    EXPECT_TRUE(has(search_title(ns, "CRAWLEDREC"), ">Drama</upnp:genre>"));
    // Looked up only now, since this container is expected as a result of the edit.
    const std::string drama = id_before(children("CAT-VIDEO-GENRE"), ">Drama</dc:title>");
    ASSERT_FALSE(drama.empty()) << children("CAT-VIDEO-GENRE");
    EXPECT_TRUE(has(children(drama), "refID=\"" + crawled_id + "\"")) << children(drama);
    // Together with the check before it this shows a move and not a second entry. It holds as well
    // if the "Unknown" container has gone.
    EXPECT_FALSE(has(children(unknown), "refID=\"" + crawled_id + "\"")) << children(unknown);
    EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
