// The file-system content component on a real content database and real folders: the ids it
// takes, clean-up of interrupted uploads at start, CreateObject of upload targets and folders
// with their names, the upload timer, the pre- and post-upload handlers, the default upload
// folder, DestroyObject with deferred folder removal, and UpdateObject. Uploads are parsed by
// the server's parser registry and populated by its whole populator chain, so the uploaded
// bodies are real media.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "av/pav_didl_format.h"
#include "av/pav_didl_parser.h"
#include "crawler/pcrawler_fs_cds.h"
#include "server/app/dms_populators.h"
#include "server/app/dms_registries.h"
#include "server/fs/pmsd_cds_component_fs.h"
#include "server/fs/pmsd_upload_wait.h"
#include "server/tests/categorizer_db.h"
#include "server/tests/cds_entity_fixture.h"
#include "testing/pu_test_support.h"
#include "upnp/pupnp_dvc_context.h"
#include "upnp/pupnp_dvcdsc.h"
#include "util/pu_file.h"
#include "util/pu_str.h"
#include "util/pu_time.h"

namespace {

// Bodies are pasted in as they stand, without escaping, so callers pass finished markup: a
// quotation mark inside an attribute value has to arrive as an entity, as in the protected upload
// test. The root declares the dc, upnp, dlna and pemra prefixes because the bodies use them
// without declarations of their own.
std::string didl(const std::string &body) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
           "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">" +
           body + "</DIDL-Lite>";
}

// The text PARENT is a placeholder that create() replaces with the container's id. The id stays
// empty because the server assigns it; a body with an id of its own is refused with 712. The res
// element is closed without a URL, which is the shape that CreateObject turns into an upload
// target here.
std::string item_body(const std::string &title, const std::string &protocol_info,
                      const std::string &cls = "object.item.videoItem",
                      const std::string &res_extra = "", const std::string &attrs = "") {
    // attrs and res_extra are joined directly behind a closing quotation mark, so a non-empty
    // value must begin with a space, as in " size=\"-1\"".
    return "<item id=\"\" parentID=\"PARENT\" restricted=\"0\"" + attrs + "><dc:title>" + title +
           "</dc:title><upnp:class>" + cls + "</upnp:class><res protocolInfo=\"" + protocol_info +
           "\"" + res_extra + "/></item>";
}

// The profile named here is in the upload profile list that both fixtures give the component.
// Without it CreateObject would answer 712, as it does for the unknown profile NOPE.
const char kMp4[] = "http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5";

// A 0.4 s MP4 of 64x48 baseline AVC and mono AAC (4.8 KB), made once by
//   ffmpeg -f lavfi -i testsrc=size=64x48:rate=10 -f lavfi -i sine=frequency=440:sample_rate=22050
//     -t 0.4 -pix_fmt yuv420p -c:v libx264 -preset veryfast -profile:v baseline -level 3.0
//     -b:v 64k -c:a aac -b:a 24k -ac 1 -movflags +faststart -fflags +bitexact -map_metadata -1
const std::string &clip() {
    // The file is read once, at the first call, and the same bytes then serve as the body to
    // upload and as the expected content afterwards.
    static const std::string bytes =
        pu_testing::read_file(std::string(PU_TEST_FIXTURE_DIR) + "/upload_clip.mp4");
    return bytes;
}

// Sets or clears the immutable flag; false when the file system or the caller cannot.
bool set_immutable(const std::string &path, bool on) {
    // The flag ioctls work on a descriptor, and read access is enough to obtain one. O_NONBLOCK
    // keeps the open from waiting if the path names something like a FIFO.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    // The flags are read, changed in one bit and written back, so other attributes of the inode
    // stay as they were. If the read fails, nothing is written and the caller gets false, on which
    // the tests skip or fail.
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    return ok;
}

class ComponentFs : public ::testing::Test {
protected:
    // The order follows the dependencies: the database before the crawler, the populators before
    // they are handed to the crawler, and the parent container before the share below it. The
    // component is created but not started, so a test can still change parameters, listings or
    // shares before it calls start().
    void SetUp() override {
        db = pu_categorizer_test::open_database(dir.file("cds.db"));
        ASSERT_NE(db, nullptr);
        ASSERT_TRUE(pupnp_init(&device, 0, 0));
        ASSERT_TRUE(pcrawler_fs_init(&crawler, db));
        pcrawler_fs_set_restricted(&crawler, false);
        ASSERT_TRUE(dms_parser_factories_init(&parsers));
        ASSERT_TRUE(dms_populators_init(&populators));
        dms_populators_config config = {};
        config.base_path = "/media/";
        ASSERT_TRUE(dms_populators_setup(&populators, &config));
        ASSERT_TRUE(dms_populators_set_restricted(&populators, 0));
        ASSERT_FALSE(clip().empty()) << "the upload fixture is missing";
        pcrawler_fs_set_populator_manager(&crawler, &populators.manager);
        // The trailing slash belongs to the path, because the tests form file names by plain
        // concatenation and compare them with the stored pemra:file values, which end in a slash
        // for folders. upload_dir is only a name at this point; no folder is made for it here.
        share = dir.file("share") + "/";
        ASSERT_TRUE(pu_dir_make(share.c_str()));
        upload_dir = share + "uploads/new/";
        // FS-Folder has to be in the store before the share's container can be created below it.
        // It is restricted, which is why the refusal test gets 713 for an item put directly into
        // it.
        write_objects(
            {"<container id=\"FS-Folder\" parentID=\"0\" restricted=\"1\"><dc:title>"
             "Folder</dc:title><upnp:class>object.container</upnp:class></container>"});
        share_id = make_container("FS-Folder", share);
        pupnp_dvcdsc_service_init(&service);
        // The component finds both paths in the service parameters when it starts. The first names
        // the listing of uploads in progress, the second the store of folders that still have to
        // be removed.
        pu_param_set(&service.params, "uploading_files_path", dir.file("uploading").c_str());
        pu_param_set(&service.params, "remove_directory_db_path", dir.file("rmdir.db").c_str());
        // The store's template, as the box ships it beside the store.
        int status = -1;
        // The template is built beside the store's path under the same name plus .bak. Both paths
        // are quoted since the command goes through a shell, and the status begins at -1 so that a
        // command that does not report one fails the check below.
        pu_testing::run_command("sqlite3 -batch " +
                                    pu_testing::shell_quote(dir.file("rmdir.db.bak")) + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        make_component();
        ASSERT_TRUE(pmsd_cds_component_fs_set_populator_manager(component, &populators.manager));
        // The list is separated by commas. LPCM serves the linear PCM test and JPEG_LRG the photo
        // that goes into a new album.
        ASSERT_TRUE(pmsd_cds_component_fs_set_upload_profiles(
            component, "AVC_MP4_MP_SD_AAC_MULT5,LPCM,JPEG_LRG"));
        // Both handlers get the fixture as their user pointer and read shares and upload_dir when
        // they are called. A test can therefore change either member after the start and the next
        // request sees the new value.
        ASSERT_TRUE(pmsd_cds_component_fs_set_sync_dir_list_handler(component, sync_dirs, this));
        ASSERT_TRUE(pmsd_cds_component_fs_set_upload_dir_handler(component, upload_dir_of, this));
    }
    // Creation is separate from SetUp because the retry test frees its component and makes a
    // second one on the same database and service. That second component has the crawler and the
    // parsers but no populators, profiles or folder handlers, which is enough for a start that
    // finishes old removals.
    void make_component() {
        component = pmsd_cds_component_fs_create(&device, db);
        ASSERT_NE(component, nullptr);
        handle = {component, &service};
        ASSERT_TRUE(pmsd_cds_component_fs_set_crawler(component, &crawler));
        ASSERT_TRUE(pmsd_cds_component_fs_set_parser_factories(component, parsers.list));
    }
    // The order matters. Immutable flags go first, or the scratch files could not be deleted. The
    // component is stopped while the device still exists, and the device with its scheduler is
    // freed before the component that the upload timers serve. The database is closed last because
    // the component and the crawler were created on it.
    void TearDown() override {
        for (const auto &p : immutable) set_immutable(p, false);
        if (started) pmsd_cds_component_fs_stop(&handle);
        pupnp_free(&device);
        // SetUp may have ended at a failed assertion before the component existed, and the same
        // holds for the database below.
        if (component != nullptr) pmsd_cds_component_fs_free(&handle);
        pupnp_dvcdsc_service_free(&service);
        pcrawler_fs_free(&crawler);
        dms_populators_free(&populators);
        dms_parser_factories_free(&parsers);
        if (db != nullptr) pcdsrdb_free(db);
    }
    // The flag is set after the assertion, so a failed start leaves it false and TearDown makes no
    // stop call. A test that stops the component itself has to clear the flag, or TearDown would
    // stop it a second time.
    void start() {
        ASSERT_TRUE(pmsd_cds_component_fs_start(&handle));
        started = true;
    }
    // The result is false while shares is empty, which is the default. The test of the default
    // upload folder fills the list before it starts the component.
    static pu_bool sync_dirs(void *, pu_str_array *out, void *user) {
        auto *self = static_cast<ComponentFs *>(user);
        for (const auto &d : self->shares) pu_str_array_cato(out, d.c_str());
        return !self->shares.empty();
    }
    static pu_bool upload_dir_of(void *, void *, pu_uchar_array *out, void *user) {
        auto *self = static_cast<ComponentFs *>(user);
        // The buffer belongs to the caller and may hold an earlier path. It is emptied first so
        // that the new path does not end up behind the old one.
        pu_array_truncate(out);
        return pu_uchar_array_cats0(out, self->upload_dir.c_str());
    }

    // Objects go straight into the database, past the component's checks. That lets a test fix
    // values a client cannot choose in CreateObject, such as the id, pemra:file or
    // dlna:dlnaManaged. All of them share one transaction and are created in list order, so a
    // parent must stand before its children.
    void write_objects(const std::vector<std::string> &objects) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        ASSERT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        for (const auto &o : objects) {
            const std::string text = didl(o);
            ASSERT_TRUE(pcdsrdb_create_object(db, c, text.data(), text.size())) << o;
        }
        ASSERT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
    }
    // The container is made by the crawler's own function, so it is stored as a crawl would store
    // it, with the folder's path attached. The destroy test depends on this: another host gets 711
    // for the share's container and the box gets 713.
    std::string make_container(const std::string &parent, const std::string &path) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_WRITE));
        pu_uchar_array id, text;
        pu_uchar_array_init(&id);
        pu_uchar_array_init(&text);
        pu_bool vetoed = false;
        EXPECT_TRUE(pcrawler_fs_cds_create_container(&crawler, db, c, parent.c_str(), path.c_str(),
                                                     nullptr, &id, &text, &vetoed));
        EXPECT_TRUE(pcdsrdb_commit(db, c));
        pcdsrdb_free_connection(db, c);
        // The id is copied into a string before the array that holds it is freed.
        std::string out = pu_uchar_array_str(&id);
        pu_array_free(&id);
        pu_array_free(&text);
        return out;
    }
    // The stored object's DIDL-Lite ("" when it does not exist).
    std::string stored(const std::string &id) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        std::string out;
        // A failed browse leaves the result empty, and the tests use that to check that an object
        // is gone.
        if (pcdsrdb_browse_metadata(db, c, nullptr, nullptr, id.c_str(), "*", nullptr, &text,
                                    nullptr)) {
            // The length is taken up to the first NUL but at most to the used size, so the string
            // has no terminator inside it and the read stays within the array.
            out.assign(static_cast<const char *>(text.data),
                       strnlen(static_cast<const char *>(text.data), text.used));
        }
        // The transaction only read, so it is ended by a rollback; there is nothing to commit.
        pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
        pu_array_free(&text);
        return out;
    }
    // The result holds the ids of the direct children, in the order in which the browse returns
    // them. The AnyContainer test walks down the tree with it, one level at a time.
    std::vector<std::string> children(const std::string &id) {
        pcdsrdb_connection *c = pcdsrdb_create_connection(db);
        EXPECT_TRUE(pcdsrdb_begin_with_flags(db, c, PCDSRDB_READ));
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_array objs;
        pu_array_init(&objs, sizeof(pav_didl_object));
        EXPECT_TRUE(pmsd_cds_rdb_browse_children(db, c, id.c_str(), 0, 0, "*", nullptr, nullptr,
                                                 &objs, &text));
        std::vector<std::string> out;
        for (uint32_t i = 0; i < pu_array_count(&objs); ++i) {
            auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&objs, i));
            // An object may come without an attribute list, so the pointer is tested before the
            // count. The id is found by name, since its position in the list is not fixed here.
            for (uint32_t k = 0; o->attributes && k < o->attributes->count; ++k) {
                if (strcmp(o->attributes->attributes[k].name, "id") == 0) {
                    out.push_back(o->attributes->attributes[k].value);
                }
            }
        }
        // The ids are already copied into strings, so the parsed objects and the text behind them
        // can be released.
        pav_didl_object_array_free_object(&objs);
        pu_array_free(&text);
        pcdsrdb_rollback(db, c);
        pcdsrdb_free_connection(db, c);
        return out;
    }
    // This is a plain text search that returns the first match in the document, with entities left
    // undecoded. The leading space and the following =" keep a name from matching the end of a
    // longer one: for id the key is ' id="', which is not found inside ' parentID="FS-1"'. An
    // absent attribute and an empty one both give "".
    static std::string attribute(const std::string &text, const std::string &name) {
        const std::string key = " " + name + "=\"";
        const size_t at = text.find(key);
        if (at == std::string::npos) return "";
        const size_t start = at + key.size();
        return text.substr(start, text.find('"', start) - start);
    }

    // id and result are filled on success only. code holds the error code, or stays empty when the
    // component set none.
    struct created {
        bool ok = false;
        std::string code, id, result;
    };
    // Sends a body through CreateObject without a context, that is, as a call of the box itself.
    // Network access to CreateObject is covered by the entity test at the end.
    created create(const std::string &container, const std::string &body) {
        std::string b = body;
        const size_t at = b.find("PARENT");
        // The first PARENT is replaced, six characters long; the search is case-sensitive, so the
        // attribute name parentID is not touched. A body without the placeholder passes unchanged.
        if (at != std::string::npos) b.replace(at, 6, container);
        const std::string elements = didl(b);
        pu_uchar_array id, result;
        pu_uchar_array_init(&id);
        pu_uchar_array_init(&result);
        const char *code = nullptr;
        created out;
        out.ok = pmsd_cds_component_fs_create_object(
            &handle, nullptr, container.c_str(), elements.c_str(), &id, &result, &code, nullptr);
        out.code = code != nullptr ? code : "";
        if (out.ok) {
            out.id = pu_uchar_array_str(&id);
            out.result.assign(static_cast<const char *>(result.data), result.used);
        }
        pu_array_free(&id);
        pu_array_free(&result);
        return out;
    }

    // The transporter's part: pre-upload, the body into the target, post-upload.
    struct object_holder {
        // The constructor and destructor pair the array's set-up and release, so helpers can
        // return early without leaking. The upload events borrow the object from here, so a holder
        // has to outlive the event that points into it.
        object_holder() { pu_array_init(&a, sizeof(pav_didl_object)); }
        ~object_holder() { pav_didl_object_array_free_object(&a); }
        pav_didl_object *first() { return static_cast<pav_didl_object *>(pu_array_get_pos(&a, 0)); }
        pu_array a;
    };
    // Parses what the store holds now and succeeds if that is exactly one object. An object that
    // has been removed gives empty text and therefore false.
    bool load(const std::string &id, object_holder *o) {
        const std::string text = stored(id);
        return !text.empty() && pav_didl_parser_packed_parse(text.data(), text.size(), &o->a) &&
               pu_array_count(&o->a) == 1;
    }
    // Begins an upload without finishing it. The test of the pending limit uses this to show that
    // the beginning alone frees a place.
    bool pre_upload(const std::string &id) {
        object_holder o;
        if (!load(id, &o)) return false;
        pmsd_file_transporter_upload_event event{o.first(), 0, nullptr, nullptr};
        return pmsd_cds_component_fs_pre_upload_handler(&event, component);
    }
    // result selects which outcome is played and is passed on to the post-upload handler: 3 writes
    // the body to the target, 2 writes it to the side file with .ifo added, and 1 stands for a
    // failed transfer, for which no file is written.
    bool upload(const std::string &id, const std::string &body, int32_t result = 3) {
        object_holder o;
        if (!load(id, &o)) return false;
        pmsd_file_transporter_upload_event event{o.first(), 0, nullptr, nullptr};
        if (!pmsd_cds_component_fs_pre_upload_handler(&event, component)) return false;
        // The path comes from the store because the target has a generated name until the
        // post-upload handler gives it the one made from the title.
        const std::string target = attribute(stored(id), "pemra:file");
        if (result != 1 && !pu_testing::write_file(result == 2 ? target + ".ifo" : target, body)) {
            return false;
        }
        event.result = result;
        return pmsd_cds_component_fs_post_upload_handler(&event, component);
    }
    // The find function reports a missing id by an index outside the list, hence the comparison
    // with the count. The pointer goes into the component's own array, so it should not be kept
    // across calls that add or remove timers.
    pmsd_upload_wait *timer_of(const std::string &id) {
        const uint32_t i = pmsd_upload_wait_list_find(&component->upload_timers, id.c_str());
        return i < pu_array_count(&component->upload_timers)
                   ? static_cast<pmsd_upload_wait *>(pu_array_get_pos(&component->upload_timers, i))
                   : nullptr;
    }
    // Makes the target's timer due and runs the task thread's round.
    void expire(const std::string &id) {
        pmsd_upload_wait *w = timer_of(id);
        ASSERT_NE(w, nullptr);
        pupnp_schedtaskmgr *sched = pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(&device));
        // The due time is moved to one second before now, on the same monotonic clock that the
        // scheduler uses, so that the next round finds the task overdue without any waiting.
        ASSERT_TRUE(pupnp_schedtaskmgr_modify_scheduled_task(
            sched, static_cast<uint32_t>(w->task_id), pu_time_monotonic_sec(nullptr) - 1));
        // The timer is looked up again before each round because running the task may remove it
        // from the list. The limit of three rounds keeps a timer that stays from looping for ever;
        // the caller checks what the expiry did.
        for (int i = 0; i < 3 && timer_of(id) != nullptr; ++i) pupnp_schedtaskmgr_process(sched);
    }
    // Hidden names are included, so temporary upload files and folders set aside for removal show
    // up. The names are sorted because the directory order is not defined. A folder that cannot be
    // opened gives an empty list.
    std::vector<std::string> files_in(const std::string &path) {
        std::vector<std::string> out;
        pu_dir d = nullptr;
        if (!pu_dir_open(&d, path.c_str())) return out;
        for (const char *n = pu_dir_read(d); n != nullptr; n = pu_dir_read(d)) {
            if (strcmp(n, ".") != 0 && strcmp(n, "..") != 0) out.push_back(n);
        }
        pu_dir_close(d);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Asks the component's own store whether the path is noted for a later removal. Callers do
    // this while the component is started. The transaction changes nothing and is rolled back.
    bool pending_removal(const std::string &path) {
        prdb *store = component->rmdir_mgr.store;
        pu_bool found = false;
        EXPECT_TRUE(prdb_begin(store));
        EXPECT_TRUE(prdb_exists(store, path.c_str(), &found));
        prdb_rollback(store);
        return found;
    }
    // A request from another host: a context whose peer the component cannot take for the box.
    // The box's own calls (and the server's) come without a context.
    enum origin { kOtherHost, kBox };
    struct context_holder {
        explicit context_holder(origin from)
            : c(from == kOtherHost ? pupnp_dvc_context_create() : nullptr) {}
        ~context_holder() {
            if (c != nullptr) pupnp_dvc_context_free(c);
        }
        pupnp_dvc_context *c;
    };
    // Success and error code are folded into one string, so that a test needs a single comparison
    // and a mismatch prints the code. A failure without a code shows as "?".
    std::string destroy(const std::string &id, origin from = kOtherHost) {
        const char *code = nullptr;
        context_holder context(from);
        if (pmsd_cds_component_fs_destroy_object(&handle, context.c, id.c_str(), &code, nullptr)) {
            return "ok";
        }
        return code != nullptr ? code : "?";
    }
    // current and next are the lists of old and new tag values of the UpdateObject action,
    // separated by commas. The result is "ok" or the code, as in destroy().
    std::string update(const std::string &id, const std::string &current, const std::string &next,
                       origin from = kOtherHost) {
        const char *code = nullptr;
        context_holder context(from);
        if (pmsd_cds_component_fs_update_object(&handle, context.c, id.c_str(), current.c_str(),
                                                next.c_str(), &code, nullptr)) {
            return "ok";
        }
        return code != nullptr ? code : "?";
    }

    // Members are destroyed in reverse order, so the folder declared first outlives the others,
    // and it is still there throughout TearDown.
    pu_testing::scratch_dir dir;
    pcdsrdb *db = nullptr;
    pupnp device{};
    pcrawler_fs crawler{};
    dms_parser_factories parsers{};
    dms_populators populators{};
    pupnp_dvcdsc_service service;
    pmsd_cds_component_fs *component = nullptr;
    cds_component_handle handle{};
    bool started = false;
    std::string share, share_id, upload_dir;
    std::vector<std::string> shares = {};
    // Paths whose immutable flag is set at the moment. TearDown clears the flag on each; a test
    // that clears it itself empties the list.
    std::vector<std::string> immutable;
};

template <typename F>
F fn(const char *name) {
    // The lookup returns one generic pointer type for every interface name. The caller states the
    // real function type, which the compiler cannot check against the name, so the two must be
    // chosen together.
    return reinterpret_cast<F>(pmsd_cds_component_fs_get_query_interface(name));
}

TEST_F(ComponentFs, QueryInterfaceAndAcceptedIds) {
    EXPECT_NE(pmsd_cds_component_fs_get_query_interface(pmsd_cds_component_interface_name_start()),
              nullptr);
    // An interface that the component does not offer is reported as null. The id checks below need
    // no started component.
    EXPECT_EQ(pmsd_cds_component_fs_get_query_interface(
                  pmsd_cds_component_interface_name_accept_create_object()),
              nullptr);
    auto accept = fn<cds_component_accept_object_id_function>(
        pmsd_cds_component_interface_name_accept_object_id());
    ASSERT_NE(accept, nullptr);
    EXPECT_TRUE(accept(&handle, "FS-Folder"));
    EXPECT_TRUE(accept(&handle, "DLNA.ORG_AnyContainer"));
    EXPECT_FALSE(accept(&handle, "CAT-VIDEO"));
    pu_uchar_array id;
    pu_uchar_array_init(&id);
    const char *code = nullptr;
    // References to file-system objects are refused with 720 even though the container named here
    // exists.
    EXPECT_FALSE(pmsd_cds_component_fs_create_reference(&handle, nullptr, share_id.c_str(), "x",
                                                        &id, &code, nullptr));
    EXPECT_STREQ(code, "720");
    pu_array_free(&id);
}

TEST_F(ComponentFs, StartNeedsTheRemovalStore) {
    // The parameter is removed after SetUp, so the missing store path is the one difference from a
    // start that works. start() is not used because it asserts success.
    pu_param_remove(&service.params, "remove_directory_db_path");
    EXPECT_FALSE(pmsd_cds_component_fs_start(&handle));
}

TEST_F(ComponentFs, InterruptedUploadsAreCleanedAtTheFirstStart) {
    const std::string file = share + ".1b2c.mp4";
    write_objects({"<item id=\"FS-123\" parentID=\"" + share_id +
                   "\" restricted=\"0\"><dc:title>t</dc:title><upnp:class>object.item.videoItem"
                   "</upnp:class></item>"});
    ASSERT_TRUE(pu_testing::write_file(file, "x"));
    ASSERT_TRUE(pu_testing::write_file(file + ".ifo", "x"));
    ASSERT_TRUE(pu_testing::write_file(share + "keep.mp4", "x"));
    // The listing holds two lines for each upload, the object's id and its temporary file. The
    // extra empty lines at the end must be ignored. keep.mp4 lies in the same folder but is not
    // listed, which shows that the clean-up goes by the listing and not by what it finds in the
    // folder.
    ASSERT_TRUE(pu_testing::write_file(dir.file("uploading"), "FS-123\n" + file + "\n\n\n"));
    start();
    EXPECT_EQ(stored("FS-123"), "");
    EXPECT_FALSE(pu_file_is_file(file.c_str()));
    EXPECT_FALSE(pu_file_is_file((file + ".ifo").c_str()));
    EXPECT_TRUE(pu_file_is_file((share + "keep.mp4").c_str()));
    EXPECT_EQ(pu_testing::read_file(dir.file("uploading")), "");
}

// The limit counts bytes, and a cut must fall between characters. Two characters of three bytes
// each under a limit of 5 leave the first, 3 bytes long; one such character under a limit of 2
// leaves nothing, which is a failure. Slashes, dots, question marks and control characters become
// underscores, so "../../" turns into six of them. Broken UTF-8 and an empty title fail.
TEST(ComponentFsNames, FileNamesFromTitles) {
    const struct {
        std::string title;
        size_t limit;
        bool ok;
        std::string name;
    } kCases[] = {
        {"a/b.c?", 100, true, "a_b_c_"},
        {"../../etc/passwd", 100, true, "______etc_passwd"},
        {"tab\there\x7f", 100, true, "tab_here_"},
        {"\xe6\x97\xa5\xe6\x9c\xac", 100, true, "\xe6\x97\xa5\xe6\x9c\xac"},
        {"\xe6\x97\xa5\xe6\x9c\xac", 5, true, "\xe6\x97\xa5"},
        {"abcdef", 3, true, "abc"},
        {"bad\xff", 100, false, ""},
        {"\xe6\x97", 100, false, ""},
        {"", 100, false, ""},
        {"\xe6\x97\xa5", 2, false, ""},
    };
    for (const auto &c : kCases) {
        pu_uchar_array out;
        pu_uchar_array_init(&out);
        const bool ok =
            pmsd_cds_component_fs_append_file_name(&out, c.title.data(), c.title.size(), c.limit);
        EXPECT_EQ(ok, c.ok) << c.title;
        // The output is compared on success only, because nothing is expected of its content after
        // a failure.
        if (ok) {
            EXPECT_EQ(std::string(static_cast<const char *>(out.data), out.used), c.name);
        }
        pu_array_free(&out);
    }
}

TEST_F(ComponentFs, UploadTargetIsCreatedListedAndRegisteredUnderItsTitle) {
    start();
    created c = create(share_id, item_body("a/b.c?", kMp4));
    ASSERT_TRUE(c.ok) << c.code;
    const std::string text = stored(c.id);
    const std::string temporary = attribute(text, "pemra:file");
    // rfind with position 0 tests for a prefix. The temporary file lies in the destination folder
    // itself under a name that begins with a dot and already has the final extension.
    EXPECT_EQ(temporary.rfind(share + ".", 0), 0u) << temporary;
    EXPECT_TRUE(pu_str_end(temporary.c_str(), ".mp4"));
    struct stat st {};
    ASSERT_EQ(stat(temporary.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permission bits, so the comparison also
    // notices set-id or sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(attribute(text, "dlna:dlnaManaged"), "00000014");
    EXPECT_EQ(attribute(text, "protocolInfo"), "*:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5");
    // The upload address is made of the populators' base path, the new object's id and the
    // extension.
    EXPECT_NE(attribute(text, "importUri").find("/media/" + c.id + ".mp4"), std::string::npos);
    // The listing is on disk as soon as the target exists, in the id and path layout that the
    // clean-up at start reads. The next check shows that the working file used for writing it does
    // not stay behind.
    EXPECT_EQ(pu_testing::read_file(dir.file("uploading")), c.id + "\n" + temporary + "\n");
    EXPECT_FALSE(pu_file_is_file(dir.file(".tmp.uploading").c_str()));
    pmsd_upload_wait *w = timer_of(c.id);
    ASSERT_NE(w, nullptr);
    pu_scheduled_task task;
    ASSERT_TRUE(pupnp_schedtaskmgr_get_scheduled_task(w->manager, static_cast<uint32_t>(w->task_id),
                                                      &task));
    // The task's time is on the monotonic clock in whole seconds. The wait is 35 seconds, and 34
    // is accepted because the clock may tick between the creation and this check.
    const int64_t due = task.time - pu_time_monotonic_sec(nullptr);
    EXPECT_GE(due, 34);
    EXPECT_LE(due, 35);

    ASSERT_TRUE(upload(c.id, clip()));
    EXPECT_EQ(timer_of(c.id), nullptr);
    const std::string registered = stored(c.id);
    // The title "a/b.c?" gives the base name a_b_c_, to which the extension is added. The object
    // itself keeps the title as the client wrote it, as the check on dc:title shows.
    EXPECT_EQ(attribute(registered, "pemra:file"), share + "a_b_c_.mp4");
    EXPECT_EQ(pu_testing::read_file(share + "a_b_c_.mp4"), clip());
    EXPECT_NE(registered.find("a/b.c?</dc:title>"), std::string::npos) << registered;
    // The server's parsers and the MP4 populator described the uploaded file.
    EXPECT_EQ(attribute(registered, "resolution"), "64x48") << registered;
    EXPECT_EQ(attribute(registered, "duration"), "0:00:00.400");
    EXPECT_EQ(attribute(registered, "size"), std::to_string(clip().size()));
    EXPECT_FALSE(pu_file_is_file(temporary.c_str()));
    EXPECT_EQ(pu_testing::read_file(dir.file("uploading")), "");

    // The same title again gets the numbered variant; a foreign file that holds the next
    // number is left alone.
    created second = create(share_id, item_body("a/b.c?", kMp4));
    // The number is put between the base name and the extension. The second upload finds
    // a_b_c_.mp4 taken and gets 0; the third finds 0 and 1 taken and gets 2. The number 1 belongs
    // to a file that has no object, so names must be tested against the disk and not just against
    // the store.
    ASSERT_TRUE(second.ok);
    ASSERT_TRUE(upload(second.id, clip()));
    EXPECT_EQ(attribute(stored(second.id), "pemra:file"), share + "a_b_c_0.mp4");
    ASSERT_TRUE(pu_testing::write_file(share + "a_b_c_1.mp4", "someone else's"));
    created third = create(share_id, item_body("a/b.c?", kMp4));
    ASSERT_TRUE(third.ok);
    ASSERT_TRUE(upload(third.id, clip()));
    EXPECT_EQ(attribute(stored(third.id), "pemra:file"), share + "a_b_c_2.mp4");
    EXPECT_EQ(pu_testing::read_file(share + "a_b_c_1.mp4"), "someone else's");
    // A title that tries to leave the folder names a file inside it.
    created escape = create(share_id, item_body("../../x", kMp4));
    ASSERT_TRUE(escape.ok);
    ASSERT_TRUE(upload(escape.id, clip()));
    EXPECT_EQ(attribute(stored(escape.id), "pemra:file"), share + "______x.mp4");
}

TEST_F(ComponentFs, TimerRemovesTargetAndLatePostIsRefused) {
    start();
    created c = create(share_id, item_body("late", kMp4));
    ASSERT_TRUE(c.ok) << c.code;
    const std::string temporary = attribute(stored(c.id), "pemra:file");
    // The expiry has to undo all that CreateObject made: the object, the temporary file and the
    // entry in the listing.
    expire(c.id);
    EXPECT_EQ(stored(c.id), "");
    EXPECT_FALSE(pu_file_is_file(temporary.c_str()));
    EXPECT_EQ(pu_testing::read_file(dir.file("uploading")), "");
    // The transporter still holds the object it resolved before the timer fired.
    object_holder o;
    // The object is written by hand because load() reads the store, where it no longer exists. The
    // pre-upload handler must refuse it by its id, or a late body would be received for a target
    // that is gone.
    const std::string text = didl("<item id=\"" + c.id + "\" parentID=\"" + share_id +
                                  "\" restricted=\"0\"><dc:title>late</dc:title></item>");
    ASSERT_TRUE(pav_didl_parser_packed_parse(text.data(), text.size(), &o.a));
    pmsd_file_transporter_upload_event event{o.first(), 0, nullptr, nullptr};
    EXPECT_FALSE(pmsd_cds_component_fs_pre_upload_handler(&event, component));
}

TEST_F(ComponentFs, StopCleansTargetsWhoseTimersAreDiscarded) {
    start();
    created c = create(share_id, item_body("pending", kMp4));
    ASSERT_TRUE(c.ok);
    const std::string temporary = attribute(stored(c.id), "pemra:file");
    pmsd_cds_component_fs_stop(&handle);
    started = false;
    // Resetting the scheduler after the stop discards whatever tasks are left in it. The target is
    // checked after both steps, and neither the object nor its file may have survived them.
    pupnp_schedtaskmgr_reset(pupnp_taskmgr_get_schedtaskmgr(pupnp_get_taskmgr(&device)));
    EXPECT_EQ(stored(c.id), "");
    EXPECT_FALSE(pu_file_is_file(temporary.c_str()));
}

TEST_F(ComponentFs, FailedPostAndSideFile) {
    start();
    created failed = create(share_id, item_body("broken", kMp4));
    ASSERT_TRUE(failed.ok);
    const std::string temporary = attribute(stored(failed.id), "pemra:file");
    // The handler returns true although the transfer failed: dealing with the failure, which means
    // removing the object and the file, is what succeeded.
    EXPECT_TRUE(upload(failed.id, "", 1));
    EXPECT_EQ(stored(failed.id), "");
    EXPECT_FALSE(pu_file_is_file(temporary.c_str()));

    // Content that the parser refuses is not registered: the object, the file under its final
    // name and the listing are gone.
    created junk = create(share_id, item_body("junk", kMp4));
    ASSERT_TRUE(junk.ok);
    const std::string junk_temporary = attribute(stored(junk.id), "pemra:file");
    // Here the transfer succeeds but the content cannot be registered, so the handler itself
    // returns false. The file may already have its final name by then, which is why junk.mp4 is
    // checked as well as the temporary name.
    EXPECT_FALSE(upload(junk.id, "not a movie"));
    EXPECT_EQ(stored(junk.id), "");
    EXPECT_FALSE(pu_file_is_file(junk_temporary.c_str()));
    EXPECT_FALSE(pu_file_is_file((share + "junk.mp4").c_str()));
    EXPECT_EQ(pu_testing::read_file(dir.file("uploading")), "");

    // The empty dlna:importIfoFileURI attribute asks for a second upload address, for the side
    // file. CreateObject then makes two files, the target and the same name with .ifo added.
    created rec = create(
        share_id, item_body("rec", kMp4, "object.item.videoItem", " dlna:importIfoFileURI=\"\""));
    ASSERT_TRUE(rec.ok) << rec.code;
    const std::string tmp = attribute(stored(rec.id), "pemra:file");
    EXPECT_TRUE(pu_file_is_file((tmp + ".ifo").c_str()));
    // The side file comes first and does not complete the object. Once the content follows, both
    // files get the name made from the title, so rec.mp4 and rec.mp4.ifo stay a pair.
    ASSERT_TRUE(upload(rec.id, "side", 2));
    EXPECT_NE(attribute(stored(rec.id), "dlna:ifoFileURI"), "");
    EXPECT_NE(timer_of(rec.id), nullptr);  // armed again for the content
    ASSERT_TRUE(upload(rec.id, clip()));
    EXPECT_EQ(pu_testing::read_file(share + "rec.mp4"), clip());
    EXPECT_EQ(pu_testing::read_file(share + "rec.mp4.ifo"), "side");
}

TEST_F(ComponentFs, ProtectedUploadRegisteredFromTheTransportersDidl) {
    start();
    // The quotation marks within the protocolInfo are entities because the value stands inside an
    // attribute.
    created c = create(share_id, item_body("Rec",
                                           "http-get:*:application/x-dtcp1;"
                                           "CONTENTFORMAT=&quot;video/mpeg&quot;:*"));
    ASSERT_TRUE(c.ok) << c.code;
    const std::string target = stored(c.id);
    EXPECT_EQ(attribute(target, "pemra:transporter"), "dtcp");
    EXPECT_TRUE(pu_str_end(attribute(target, "pemra:file").c_str(), ".dtcp"));
    object_holder o;
    ASSERT_TRUE(load(c.id, &o));
    pmsd_file_transporter_upload_event event{o.first(), 0, nullptr, nullptr};
    ASSERT_TRUE(pmsd_cds_component_fs_pre_upload_handler(&event, component));
    // The body is not a media file, and registration still has to succeed: the description of a
    // protected upload comes from the DIDL-Lite that the event carries, not from parsing the file.
    ASSERT_TRUE(pu_testing::write_file(attribute(target, "pemra:file"), "protected"));
    const std::string content =
        didl("<item id=\"" + c.id + "\" parentID=\"" + share_id +
             "\" restricted=\"0\"><dc:title>From the stream</dc:title><upnp:class>"
             "object.item.videoItem</upnp:class><upnp:channelNr>7</upnp:channelNr><res "
             "protocolInfo=\"http-get:*:application/x-dtcp1;CONTENTFORMAT=video/mpeg:*\" "
             "dlna:cleartextSize=\"1000000\" duration=\"0:00:10.000\"/></item>");
    // The handler fills this object with the registered item for its caller, who must initialise
    // it before and free it afterwards. The event holds plain pointers to it and to the content
    // string, so both have to live until the handler returns.
    pav_didl_object out;
    pav_didl_object_init(&out);
    event.result = 3;
    event.didl = content.c_str();
    event.out = &out;
    ASSERT_TRUE(pmsd_cds_component_fs_post_upload_handler(&event, component));
    const std::string text = stored(c.id);
    EXPECT_EQ(attribute(text, "pemra:file"), share + "Rec.dtcp");
    // 1000000 bytes of clear text over 10 seconds give 100000. The size of the stored file, nine
    // bytes, plays no part in it.
    EXPECT_EQ(attribute(text, "bitrate"), "100000") << text;  // cleartext bytes per second
    EXPECT_EQ(attribute(text, "pemra:transporter"), "dtcp");
    EXPECT_NE(text.find("Rec</dc:title>"), std::string::npos) << "the client's title wins";
    EXPECT_NE(text.find(">7</upnp:channelNr>"), std::string::npos);
    ASSERT_NE(out.name, nullptr);
    EXPECT_STREQ(out.name, "item");
    pav_didl_object_free(&out);
}

TEST_F(ComponentFs, LinearPcmUploads) {
    start();
    // A rate of 32000 is refused although the profile is allowed, so the parameters of the MIME
    // type are checked in addition to the profile name.
    created bad = create(share_id, item_body("pcm",
                                             "http-get:*:audio/L16;rate=32000;channels=1:"
                                             "DLNA.ORG_PN=LPCM",
                                             "object.item.audioItem.musicTrack"));
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.code, "712");
    created c = create(share_id, item_body("pcm",
                                           "http-get:*:audio/L16;rate=48000;channels=1:"
                                           "DLNA.ORG_PN=LPCM",
                                           "object.item.audioItem.musicTrack"));
    ASSERT_TRUE(c.ok) << c.code;
    // Raw PCM has no header, so rate and channels come from the protocolInfo. One second is 48000
    // samples of 2 bytes on 1 channel, or 96000 bytes; the expected bitrate is therefore 96000,
    // counted in bytes per second, and the duration 1000 ms.
    ASSERT_TRUE(upload(c.id, std::string(96000, '\0')));
    const std::string text = stored(c.id);
    EXPECT_EQ(attribute(text, "bitrate"), "96000") << text;
    EXPECT_EQ(attribute(text, "sampleFrequency"), "48000");
    EXPECT_EQ(attribute(text, "nrAudioChannels"), "1");
    char one_second[32];
    EXPECT_EQ(attribute(text, "duration"),
              std::string(one_second, pav_didl_duration_fmt(one_second, 1000)));
    EXPECT_NE(attribute(text, "protocolInfo").find("audio/L16;rate=48000;channels=1"),
              std::string::npos);
}

TEST_F(ComponentFs, CreateObjectRefusals) {
    start();
    // Each row differs from an acceptable request in the one point that its label names. 713
    // stands for a restricted parent, 710 for a container that does not exist, and 712 for
    // metadata that the component does not take.
    const struct {
        const char *what;
        std::string container, body, code;
    } kCases[] = {
        {"under the root", "FS-Folder", item_body("t", kMp4), "713"},
        {"missing parent", "FS-999999", item_body("t", kMp4), "710"},
        {"res with a URL", share_id,
         "<item id=\"\" parentID=\"PARENT\" restricted=\"0\"><dc:title>t</dc:title><upnp:class>"
         "object.item.videoItem</upnp:class><res protocolInfo=\"" +
             std::string(kMp4) + "\">http://evil/x.mp4</res></item>",
         "712"},
        {"restricted", share_id,
         "<item id=\"\" parentID=\"PARENT\" restricted=\"1\"><dc:title>t</dc:title><upnp:class>"
         "object.item.videoItem</upnp:class><res protocolInfo=\"" +
             std::string(kMp4) + "\"/></item>",
         "712"},
        {"unknown profile", share_id, item_body("t", "http-get:*:video/mp4:DLNA.ORG_PN=NOPE"),
         "712"},
        {"two channels too many", share_id,
         item_body("t", "http-get:*:audio/L16;rate=44100;channels=3:DLNA.ORG_PN=LPCM",
                   "object.item.audioItem"),
         "712"},
        {"broadcast class", share_id, item_body("t", kMp4, "object.item.videoItem.videoBroadcast"),
         "712"},
        {"id given", share_id,
         "<item id=\"FS-1\" parentID=\"PARENT\" restricted=\"0\"><dc:title>t</dc:title>"
         "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
             std::string(kMp4) + "\"/></item>",
         "712"},
        {"size not a number", share_id,
         item_body("t", kMp4, "object.item.videoItem", " size=\"-1\""), "712"},
    };
    for (const auto &c : kCases) {
        created r = create(c.container, c.body);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
    }
    // files_in also lists hidden names, so a temporary file left by any of the refused requests
    // would be found here.
    EXPECT_EQ(files_in(share), std::vector<std::string>{}) << "nothing left on disk";
}

// Upload targets waiting for their body are bounded in all: the next item is refused for want
// of room (HTTP 503 at the stub) and leaves nothing behind; folders are no targets, and a POST
// that begins makes room again.
TEST_F(ComponentFs, PendingUploadsAreBoundedInAll) {
    start();
    std::vector<std::string> ids;
    // Fills the limit exactly, and each of these creations must still succeed. The first one
    // beyond it is the one refused.
    for (uint32_t i = 0; i < PMSD_CDS_COMPONENT_FS_MAX_PENDING_UPLOADS; ++i) {
        created c = create(share_id, item_body("t" + std::to_string(i), kMp4));
        ASSERT_TRUE(c.ok) << i << " " << c.code;
        ids.push_back(c.id);
    }
    const size_t files = files_in(share).size();
    created refused = create(share_id, item_body("over", kMp4));
    EXPECT_FALSE(refused.ok);
    EXPECT_STREQ(refused.code.c_str(), cds_component_error_code_busy());
    EXPECT_EQ(files_in(share).size(), files) << "no temporary file for the refused target";
    created folder = create(share_id,
                            "<container id=\"\" parentID=\"PARENT\" restricted=\"0\">"
                            "<dc:title>F</dc:title><upnp:class>object.container</upnp:class>"
                            "</container>");
    EXPECT_TRUE(folder.ok) << folder.code;
    // The pre-upload handler alone gives the place back; this upload is not finished, and its body
    // is not written.
    ASSERT_TRUE(pre_upload(ids.front()));
    created next = create(share_id, item_body("next", kMp4));
    EXPECT_TRUE(next.ok) << next.code;
}

TEST_F(ComponentFs, ProtocolInfoKeepsOnlyKnownParameters) {
    start();
    created c =
        create(share_id, item_body("p", std::string(kMp4) + ";DLNA.ORG_OP=01;DLNA.ORG_FLAGS=" +
                                            "01700000000000000000000000000000"));
    ASSERT_TRUE(c.ok) << c.code;
    // The operation and flags parameters that the client sent are dropped and the profile is kept.
    // The first two fields become wildcards, as for other upload targets.
    EXPECT_EQ(attribute(stored(c.id), "protocolInfo"),
              "*:*:video/mp4:DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5");
}

TEST_F(ComponentFs, ClientCannotChooseTheFile) {
    start();
    created c = create(share_id,
                       "<item id=\"\" parentID=\"PARENT\" restricted=\"0\" "
                       "pemra:file=\"/etc/passwd\"><dc:title>x</dc:title><upnp:class>"
                       "object.item.videoItem</upnp:class><res protocolInfo=\"" +
                           std::string(kMp4) + "\" pemra:file=\"/etc/shadow\"/></item>");
    ASSERT_TRUE(c.ok) << c.code;
    const std::string text = stored(c.id);
    // The client's path is tried on the item and on the res element. The stored file must lie in
    // the share, and the second check finds a path that survived in any other place of the object.
    EXPECT_EQ(attribute(text, "pemra:file").rfind(share, 0), 0u);
    EXPECT_EQ(text.find("/etc/"), std::string::npos);
}

TEST_F(ComponentFs, FoldersAreNamedFromTheTitleInsideTheParent) {
    start();
    const std::string album =
        "<container id=\"\" parentID=\"PARENT\" restricted=\"0\"><dc:title>TITLE</dc:title>"
        "<upnp:class>object.container.album.photoAlbum</upnp:class></container>";
    // The folder's title replaces the word TITLE, five characters long. PARENT stays in the text,
    // because create() fills it in later.
    auto body = [&](const std::string &title) {
        std::string b = album;
        b.replace(b.find("TITLE"), 5, title);
        return b;
    };
    created first = create(share_id, body("Trip"));
    ASSERT_TRUE(first.ok) << first.code;
    const std::string text = stored(first.id);
    // A folder's path ends in a slash, which also lets an item's file name be added to it
    // directly.
    EXPECT_EQ(attribute(text, "pemra:file"), share + "Trip/");
    EXPECT_TRUE(pu_file_is_dir((share + "Trip").c_str()));
    EXPECT_EQ(attribute(text, "dlna:dlnaManaged"), "0000001f");
    EXPECT_NE(text.find("object.container.album.photoAlbum</upnp:createClass>"), std::string::npos);
    EXPECT_NE(text.find("object.item.imageItem.photo</upnp:createClass>"), std::string::npos);
    // The numbering is that of files, but without an extension the number goes at the end: Trip is
    // taken, so the second folder is Trip0.
    created second = create(share_id, body("Trip"));
    ASSERT_TRUE(second.ok);
    EXPECT_EQ(attribute(stored(second.id), "pemra:file"), share + "Trip0/");
    created escape = create(share_id, body("../../outside"));
    ASSERT_TRUE(escape.ok);
    EXPECT_EQ(attribute(stored(escape.id), "pemra:file"), share + "______outside/");
    EXPECT_FALSE(pu_file_is_dir(dir.file("outside").c_str()));
    // An item into the new album is an upload into its folder.
    created photo = create(first.id, item_body("p", "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG",
                                               "object.item.imageItem.photo"));
    ASSERT_TRUE(photo.ok) << photo.code;
    EXPECT_EQ(attribute(stored(photo.id), "pemra:file").rfind(share + "Trip/.", 0), 0u);
}

TEST_F(ComponentFs, AnyContainerMakesTheUploadFolders) {
    // The share is announced before the start. The default folder must lie below one of these
    // folders, as the refusals at the end of the test show.
    shares = {share};
    start();
    created c = create("DLNA.ORG_AnyContainer", item_body("up", kMp4));
    ASSERT_TRUE(c.ok) << c.code;
    EXPECT_TRUE(pu_file_is_dir((share + "uploads/new").c_str()));
    // Two levels are missing, uploads and new. Each must get a folder on disk and a container of
    // its own, linked from the share downwards, and the item must hang below the last one.
    const std::vector<std::string> below_share = children(share_id);
    ASSERT_EQ(below_share.size(), 1u);
    EXPECT_EQ(attribute(stored(below_share[0]), "pemra:file"), share + "uploads/");
    const std::vector<std::string> below_uploads = children(below_share[0]);
    ASSERT_EQ(below_uploads.size(), 1u);
    EXPECT_EQ(attribute(stored(below_uploads[0]), "pemra:file"), share + "uploads/new/");
    EXPECT_EQ(attribute(stored(c.id), "parentID"), below_uploads[0]);

    pu_uchar_array path;
    pu_uchar_array_init(&path);
    // Asking for the path resolves the default folder a second time. It must find the containers
    // made before, so the share still has one child afterwards.
    ASSERT_TRUE(
        pmsd_cds_component_fs_get_container_dir_path(&handle, "DLNA.ORG_AnyContainer", &path));
    EXPECT_STREQ(pu_uchar_array_str(&path), (share + "uploads/new/").c_str());
    pu_array_free(&path);
    EXPECT_EQ(children(share_id).size(), 1u) << "resolved again, nothing made twice";

    upload_dir = dir.file("elsewhere/");
    created outside = create("DLNA.ORG_AnyContainer", item_body("up", kMp4));
    EXPECT_FALSE(outside.ok);
    EXPECT_EQ(outside.code, "720");
    // A bare comparison of leading characters without the separating slash would accept
    // share-other as part of share.
    upload_dir = dir.file("share-other/");  // a name that only begins like the share
    EXPECT_EQ(create("DLNA.ORG_AnyContainer", item_body("up", kMp4)).code, "720");
}

TEST_F(ComponentFs, DestroyItemsAndFolders) {
    start();
    created c = create(share_id, item_body("gone", kMp4));
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(upload(c.id, clip()));
    // destroy() acts as another host unless told otherwise. An uploaded object counts as the
    // client's own, so its removal is allowed and takes the file along.
    EXPECT_EQ(destroy(c.id), "ok");
    EXPECT_EQ(stored(c.id), "");
    EXPECT_FALSE(pu_file_is_file((share + "gone.mp4").c_str()));

    // A client's own object whose dlnaManaged forbids destroying it.
    ASSERT_TRUE(pu_testing::write_file(share + "managed.mp4", "x"));
    // pemra:persistAcrossCrawls marks the object as a client's own, so the refusal has to come
    // from dlna:dlnaManaged. 00000010 lacks the bit of value 4 that uploaded items have in
    // 00000014, and the answer is 720 in place of the 711 given for crawled objects.
    write_objects({"<item id=\"FS-m\" parentID=\"" + share_id +
                   "\" restricted=\"0\" dlna:dlnaManaged=\"00000010\" "
                   "pemra:persistAcrossCrawls=\"1\" pemra:file=\"" +
                   share +
                   "managed.mp4\"><dc:title>m</dc:title><upnp:class>object.item.videoItem"
                   "</upnp:class></item>"});
    EXPECT_EQ(destroy("FS-m"), "720");
    EXPECT_NE(stored("FS-m"), "");
    EXPECT_TRUE(pu_file_is_file((share + "managed.mp4").c_str()));
    // What a crawl made belongs to the box: other hosts may neither destroy nor edit it, even
    // when its dlnaManaged (written before crawls left the bits out) would allow it.
    ASSERT_TRUE(pu_testing::write_file(share + "crawled.mp4", "x"));
    write_objects({"<item id=\"FS-c\" parentID=\"" + share_id +
                   "\" restricted=\"0\" dlna:dlnaManaged=\"00000014\" pemra:file=\"" + share +
                   "crawled.mp4\"><dc:title>c</dc:title><upnp:class>object.item.videoItem"
                   "</upnp:class></item>"});
    EXPECT_EQ(destroy("FS-c"), "711");
    EXPECT_EQ(update("FS-c", "<dc:title>c</dc:title>", "<dc:title>new</dc:title>"), "711");
    EXPECT_NE(stored("FS-c").find("<dc:title>c</dc:title>"), std::string::npos);
    EXPECT_TRUE(pu_file_is_file((share + "crawled.mp4").c_str()));
    EXPECT_EQ(destroy(share_id), "711");  // a shared folder's own container
    // The box itself may.
    EXPECT_EQ(update("FS-c", "<dc:title>c</dc:title>", "<dc:title>new</dc:title>", kBox), "ok");
    EXPECT_EQ(destroy("FS-c", kBox), "ok");
    EXPECT_FALSE(pu_file_is_file((share + "crawled.mp4").c_str()));
    EXPECT_EQ(destroy(share_id, kBox), "713");  // a share's folder stays, even for the box
    EXPECT_EQ(destroy("FS-Folder"), "711");
    EXPECT_EQ(destroy("FS-nothing"), "701");

    created folder = create(share_id,
                            "<container id=\"\" parentID=\"PARENT\" restricted=\"0\">"
                            "<dc:title>album</dc:title><upnp:class>object.container"
                            "</upnp:class></container>");
    ASSERT_TRUE(folder.ok);
    // The subfolder and its file are on disk only and have no objects in the store. Destroying the
    // folder must still remove the whole tree, and the listing at the end shows that no renamed
    // remainder is left in the share.
    ASSERT_TRUE(pu_dir_make((share + "album/sub").c_str()));
    ASSERT_TRUE(pu_testing::write_file(share + "album/sub/f.jpg", "x"));
    EXPECT_EQ(destroy(folder.id), "ok");
    EXPECT_FALSE(pu_file_is_dir((share + "album").c_str()));
    EXPECT_EQ(files_in(share), std::vector<std::string>{"managed.mp4"});
}

TEST_F(ComponentFs, UndeletableChildIsRetriedAtTheNextStart) {
    start();
    created folder = create(share_id,
                            "<container id=\"\" parentID=\"PARENT\" restricted=\"0\">"
                            "<dc:title>stuck</dc:title><upnp:class>object.container"
                            "</upnp:class></container>");
    ASSERT_TRUE(folder.ok);
    const std::string child = share + "stuck/child.jpg";
    ASSERT_TRUE(pu_testing::write_file(child, "x"));
    // Permission bits do not hold root back, so root needs the immutable flag to make the file
    // undeletable. For other users it is enough to take write permission from the folder, since
    // deleting a file changes its folder.
    if (geteuid() == 0) {
        if (!set_immutable(child, true))
            GTEST_SKIP() << "the file system cannot make a file immutable";
        immutable.push_back(child);
    } else {
        ASSERT_EQ(chmod((share + "stuck").c_str(), 0555), 0);
    }
    // The destroy succeeds although the child cannot be deleted. The folder is renamed to a hidden
    // .tmp. name within the share, so its old name is free at once, and the new path is noted in
    // the store for a later attempt.
    EXPECT_EQ(destroy(folder.id), "ok");
    EXPECT_EQ(stored(folder.id), "");
    EXPECT_FALSE(pu_file_is_dir((share + "stuck").c_str()));
    const std::vector<std::string> left = files_in(share);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(".tmp.", 0), 0u);
    const std::string moved = share + left[0];
    EXPECT_TRUE(pending_removal(moved));

    // Freed, then the next start deletes it and forgets it.
    pmsd_cds_component_fs_stop(&handle);
    started = false;
    EXPECT_TRUE(pu_file_is_dir(moved.c_str())) << "still stuck at the stop";
    if (geteuid() == 0) {
        // The file was moved together with its folder, so its flag is cleared under the new path.
        // The path kept in the list no longer exists, hence the list is emptied.
        ASSERT_TRUE(set_immutable(moved + "/child.jpg", false));
        immutable.clear();
    } else {
        ASSERT_EQ(chmod(moved.c_str(), 0755), 0);
    }
    // The first component is freed before the second is made. The database, the service parameters
    // and the removal store on disk carry over, which is what a restart of the server would keep.
    pmsd_cds_component_fs_free(&handle);
    make_component();
    start();
    EXPECT_FALSE(pu_file_is_dir(moved.c_str()));
    EXPECT_FALSE(pending_removal(moved));
}

TEST_F(ComponentFs, UndeletableFileFailsTheDestroy) {
    start();
    created c = create(share_id, item_body("fixed", kMp4));
    ASSERT_TRUE(c.ok);
    ASSERT_TRUE(upload(c.id, clip()));
    const std::string file = share + "fixed.mp4";
    if (geteuid() == 0) {
        if (!set_immutable(file, true))
            GTEST_SKIP() << "the file system cannot make a file immutable";
        immutable.push_back(file);
    } else {
        ASSERT_EQ(chmod(share.c_str(), 0555), 0);
    }
    // A single file has no deferred removal: if it cannot be deleted, the action fails with 715
    // and the file stays where it is.
    EXPECT_EQ(destroy(c.id), "715") << stored(c.id);
    EXPECT_TRUE(pu_file_is_file(file.c_str()));
    // Write permission returns before TearDown, or the share's content could not be deleted with
    // the scratch folder.
    if (geteuid() != 0) chmod(share.c_str(), 0755);
}

TEST_F(ComponentFs, UpdateObject) {
    start();
    // A client's own object (created over the network), so that other hosts may edit it.
    write_objects({"<item id=\"FS-u\" parentID=\"" + share_id +
                   "\" restricted=\"0\" pemra:persistAcrossCrawls=\"1\" pemra:file=\"" + share +
                   "u.mp3\"><dc:title>Old</dc:title><upnp:class>object.item.audioItem.musicTrack"
                   "</upnp:class><upnp:artist>A</upnp:artist></item>"});
    EXPECT_EQ(update("FS-u", "<dc:title>Old</dc:title>", "<dc:title>New</dc:title>"), "ok");
    const std::string text = stored("FS-u");
    EXPECT_NE(text.find("New</dc:title>"), std::string::npos) << text;
    // The edited element itself gets the pemra:persistAcrossCrawls mark, in addition to the one
    // that the item already has.
    EXPECT_NE(text.find("<dc:title pemra:persistAcrossCrawls=\"1\">New"), std::string::npos)
        << text;
    // The rows run in order on the same object and rely on the title New set above. An empty
    // current value adds an element: a further artist is accepted, a second title is not. An empty
    // new value removes one, which fails with 704 for the required title. Two old values against
    // three new ones give 706, and an update that changes nothing gives 501.
    const struct {
        std::string current, next, code;
    } kCases[] = {
        {"<dc:title>New</dc:title>", "<dc:title>New</dc:title>", "501"},
        {"<dc:title>New</dc:title>", "", "704"},
        {"", "<upnp:artist>B</upnp:artist>", "ok"},
        {"", "<dc:title>Second</dc:title>", "703"},
        {"<dc:title>Nope</dc:title>", "<dc:title>X</dc:title>", "702"},
        {"<upnp:class>object.item.audioItem.musicTrack</upnp:class>",
         "<upnp:class>object.item</upnp:class>", "705"},
        {"<dc:title>New</dc:title>,<upnp:artist>A</upnp:artist>", "a,b,c", "706"},
        {"", "", "600"},
        {"", "<upnp:storageUsed>1</upnp:storageUsed>", "705"},
        {"", "<dc:date>not a date</dc:date>", "703"},
    };
    for (const auto &c : kCases) {
        EXPECT_EQ(update("FS-u", c.current, c.next), c.code) << c.current << " -> " << c.next;
    }
    EXPECT_EQ(update("FS-none", "<dc:title>a</dc:title>", "<dc:title>b</dc:title>"), "701");
}

}  // namespace

// The component registered with a started ContentDirectory entity: the entity hands it the
// actions on its ids, with the service's parameters, also from a network client.
class EntityWithComponentFs : public pu_cds_test::CdsEntity {
protected:
    // The template of the removal store is made before anything is started, because the component
    // looks for the store when it starts. The base fixture then supplies the database and the
    // entity instance used below.
    void SetUp() override {
        int status = -1;
        pu_testing::run_command("sqlite3 -batch " +
                                    pu_testing::shell_quote(dir.file("rmdir.db.bak")) + " < " +
                                    pu_testing::shell_quote(std::string(PU_TEST_SOURCE_DIR) +
                                                            "/../../cdsrdb/kv/prdb_data.sql"),
                                &status);
        ASSERT_EQ(status, 0);
        CdsEntity::SetUp();
        ASSERT_TRUE(pupnp_init(&device, 0, 0));
        ASSERT_TRUE(pcrawler_fs_init(&crawler, db));
        pcrawler_fs_set_restricted(&crawler, false);
        ASSERT_TRUE(dms_populators_init(&populators));
        dms_populators_config config = {};
        config.base_path = "/media/";
        ASSERT_TRUE(dms_populators_setup(&populators, &config));
        share = dir.file("share") + "/";
        ASSERT_TRUE(pu_dir_make(share.c_str()));
        // FS-Folder comes first as the parent of FS-share. The share's container is written
        // directly with its pemra:file, not made by the crawler, so that the test knows its id in
        // advance.
        write(
            {"<container id=\"FS-Folder\" parentID=\"0\" restricted=\"1\"><dc:title>Folder"
             "</dc:title><upnp:class>object.container</upnp:class></container>",
             "<container id=\"FS-share\" parentID=\"FS-Folder\" restricted=\"0\" "
             "pemra:file=\"" +
                 share +
                 "\"><dc:title>share</dc:title><upnp:class>object.container</upnp:class>"
                 "</container>"});
        pmsd_cds_component_fs *component = pmsd_cds_component_fs_create(&device, db);
        ASSERT_NE(component, nullptr);
        ASSERT_TRUE(pmsd_cds_component_fs_set_crawler(component, &crawler));
        ASSERT_TRUE(pmsd_cds_component_fs_set_populator_manager(component, &populators.manager));
        ASSERT_TRUE(
            pmsd_cds_component_fs_set_upload_profiles(component, "AVC_MP4_MP_SD_AAC_MULT5"));
        // The entity gets the lookup function and the component as a pair, and reaches the
        // component's operations by interface name.
        ASSERT_TRUE(content_directory_service_register_cds_component(
            pmsd_cds_component_fs_get_query_interface, component));
        // The switch takes no instance, so it applies beyond this fixture. TearDown turns it off
        // again to leave later tests as they were.
        content_directory_service_set_upload_enabled(true);
        // Started again so that the manager starts the component with the service's parameters.
        ASSERT_TRUE(pmsd_cds_entity_stop(&instance));
        ASSERT_TRUE(pmsd_cds_entity_start(&instance));
    }
    void TearDown() override {
        content_directory_service_set_upload_enabled(false);
        // The entity is stopped here, while the device and the crawler that the component uses
        // still exist. started belongs to the base fixture and is cleared so that its TearDown
        // does not see a running entity.
        if (started) pmsd_cds_entity_stop(&instance);
        started = false;
        pupnp_free(&device);
        CdsEntity::TearDown();
        pcrawler_fs_free(&crawler);
        dms_populators_free(&populators);
    }
    // Adds the component's two paths to the base fixture's parameters. They must be part of the
    // service from the beginning, since the component reads them from there at its start.
    std::vector<std::pair<std::string, std::string>> params() override {
        auto p = CdsEntity::params();
        p.emplace_back("uploading_files_path", dir.file("uploading"));
        p.emplace_back("remove_directory_db_path", dir.file("rmdir.db"));
        return p;
    }

    pupnp device{};
    pcrawler_fs crawler{};
    dms_populators populators{};
    std::string share;
};

TEST_F(EntityWithComponentFs, NetworkUploadTargetThroughTheEntity) {
    // The request carries a network peer, so the entity treats both actions as coming from another
    // host, unlike the calls through create() above.
    pu_cds_test::request r(pu_cds_test::kNetworkPeer);
    const std::string elements = didl(
        "<item id=\"\" parentID=\"FS-share\" restricted=\"0\"><dc:title>clip</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class><res protocolInfo=\"" +
        std::string(kMp4) + "\"/></item>");
    pu_uchar_array id, result, description;
    pu_uchar_array_init(&id);
    pu_uchar_array_init(&result);
    pu_uchar_array_init(&description);
    const char *code = nullptr;
    ASSERT_TRUE(action_create_object(&instance, &r.value, "FS-share", elements.c_str(), &id,
                                     &result, &code, &description))
        << (code != nullptr ? code : "");
    const std::string new_id = pu_uchar_array_str(&id);
    EXPECT_EQ(new_id.rfind("FS-", 0), 0u);
    const std::string listed = pu_testing::read_file(dir.file("uploading"));
    ASSERT_EQ(listed.rfind(new_id + "\n" + share + ".", 0), 0u) << listed;
    // The listing is the id, a newline, the path and a newline. The path therefore begins one
    // character after the id, and its length is the total less the id and two newlines: an id of 4
    // characters in a listing of 26 leaves a path of 20.
    const std::string temporary =
        listed.substr(new_id.size() + 1, listed.size() - new_id.size() - 2);
    EXPECT_TRUE(pu_file_is_file(temporary.c_str()));

    pu_uchar_array path;
    pu_uchar_array_init(&path);
    ASSERT_TRUE(pmsd_cds_entity_get_get_container_dir_path(&instance, "FS-share", &path));
    EXPECT_STREQ(pu_uchar_array_str(&path), share.c_str());

    // The code is cleared so that a failure message below cannot show one left from the creation.
    code = nullptr;
    // The same client may withdraw a target whose body has not arrived. The temporary file goes
    // with the object, without waiting for the upload timer.
    EXPECT_TRUE(action_destroy_object(&instance, &r.value, new_id.c_str(), &code, &description))
        << (code != nullptr ? code : "");
    EXPECT_FALSE(pu_file_is_file(temporary.c_str()));
    pu_array_free(&path);
    pu_array_free(&id);
    pu_array_free(&result);
    pu_array_free(&description);
}
