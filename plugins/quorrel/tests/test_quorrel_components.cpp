// The plug-in's entry and its "hdrl" component in a stack of the test's own, without network:
// a ContentDirectory hosted by the service adapter with a stand-in for the ContentDirectory
// entity (a content database that knows the containers of some folders, and the upload
// folder), the library loaded as the daemon loads it. The test program is linked like the
// daemon, so it exports what the plug-in calls.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "cdsrdb/pcdsrdb.h"
#include "control/hdrl_entity.h"
#include "server/cds/cds_entity.h"
#include "server/recorder/phdrl_cds_action.h"
#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/pupnp_svcmgr.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/pu_alloc.h"
#include "util/pu_array.h"

namespace {

constexpr const char *kCds = "urn:upnp-org:serviceId:ContentDirectory";
// The same text serves three ends: entity_dir() hands it out as the upload folder, one test uses
// it as a key in g_db.containers, and the marker file of the last test holds it.
constexpr const char *kUpload = "/box/upload/";

// The plug-in's record, as its library lays it out.
struct plugin_destination {
    // Order and types must match the library's record field for field, since the tests size their
    // arrays with this struct and read what the component wrote through it.
    char *dest_id;
    char *name;
    char *path;
    // Null while no container is known for the folder, which the tests tell apart from an empty
    // string.
    char *container_id;
    uint8_t dtcp_support;
};

// --- The ContentDirectory entity's stand-in ------------------------------------------------

struct fake_db {
    // Carries just the table of operations that SetUp fills. The callbacks ignore the pointer they
    // get and work on g_db itself.
    pcdsrdb base{};
    std::map<std::string, std::string> containers;  // folder -> container id
    // Raised by db_connect and lowered by db_disconnect, so a value other than 0 after a call
    // means that a connection was left open or closed twice.
    int open_connections = 0;
    bool refuse_begin = false;
};
fake_db g_db;
bool g_upload_folder_known = true;
// One object is handed out for every connection. Leaks show in the counter, not in the pointer.
pcdsrdb_connection g_connection;

pcdsrdb_connection *db_connect(pcdsrdb *) {
    ++g_db.open_connections;
    return &g_connection;
}
void db_disconnect(pcdsrdb *, pcdsrdb_connection *) {
    --g_db.open_connections;
}
// A begin without the read flag fails too, so the component has to ask for read access to get any
// container id.
pu_bool db_begin(pcdsrdb *, pcdsrdb_connection *, uint32_t flags) {
    return (flags & PCDSRDB_READ) != 0 && !g_db.refuse_begin;
}
pu_bool db_rollback(pcdsrdb *, pcdsrdb_connection *) {
    return true;
}
// Tells failure from absence: a parent other than "0" fails, while an unknown path succeeds and
// leaves id as it was. With only "/a/" in the map, a look-up of "/b/" returns true and appends
// nothing.
pu_bool db_id_by_path(pcdsrdb *, pcdsrdb_connection *, const char *parent, const char *path,
                      pu_uchar_array *id) {
    if (std::string(parent) != "0") return false;
    const auto it = g_db.containers.find(path);
    return it == g_db.containers.end() || pu_uchar_array_cats(id, it->second.c_str());
}

pcdsrdb *entity_db(pupnp_dvc_service_instance *) {
    return &g_db.base;
}
// Appends the upload folder for this one id; another id, or a cleared g_upload_folder_known,
// counts as failure.
pu_bool entity_dir(pupnp_dvc_service_instance *, const char *id, pu_uchar_array *dir) {
    return g_upload_folder_known && std::string(id) == "DLNA.ORG_AnyContainer" &&
           pu_uchar_array_cats(dir, kUpload);
}
pu_bool entity_init(pupnp_dvc_service_instance *) {
    return true;
}
void entity_free(pupnp_dvc_service_instance *) {}
pu_bool entity_start(pupnp_dvc_service_instance *) {
    return true;
}
pu_bool entity_stop(pupnp_dvc_service_instance *) {
    return true;
}
const char *entity_name() {
    return "cds";
}

// Drops the signature so that functions of different types fit one return type. Whoever calls the
// result must cast it back to the type it was defined with.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

pupnp_function entity(const char *name) {
    const std::string n = name;
    if (n == pupnp_dvc_service_component_interface_name_init()) return fn(entity_init);
    if (n == pupnp_dvc_service_component_interface_name_free()) return fn(entity_free);
    if (n == pupnp_dvc_service_component_interface_name_start()) return fn(entity_start);
    if (n == pupnp_dvc_service_component_interface_name_stop()) return fn(entity_stop);
    if (n == pupnp_dvc_service_component_interface_name_get_component_name()) {
        return fn(entity_name);
    }
    if (n == pmsd_cds_entity_interface_name_get_pcdsrdb()) return fn(entity_db);
    if (n == pmsd_cds_entity_interface_name_get_container_dir_path()) return fn(entity_dir);
    return nullptr;
}

// Fails every allocation while set: the components cannot be added.
bool g_no_memory = false;
// Installed for a single load_ call; g_no_memory makes it refuse from the first request on.
void *allocate(size_t size) {
    return g_no_memory ? nullptr : malloc(size);
}

// These four signatures have to match the component's own functions, because hdrl<F>() casts to
// them and the compiler cannot check the match.
typedef pu_bool (*list_function)(pupnp_dvc_service_instance *, pu_array *);
typedef void (*free_function)(pu_array *);
typedef pu_bool (*list_action)(pupnp_dvc_service_instance *, pu_uchar_array *, const char **,
                               pu_uchar_array *);
typedef pu_bool (*info_action)(pupnp_dvc_service_instance *, const char *, pu_uchar_array *,
                               const char **, pu_uchar_array *);
typedef pu_bool (*container_action)(pupnp_dvc_service_instance *, const char *, const char *,
                                    pu_uchar_array *, const char **, pu_uchar_array *);

class Components : public ::testing::Test {
protected:
    void SetUp() override {
        // Linked like the daemon: the recorder-link objects are in the program.
        pu_bool (*volatile linked)(digital_media_server *) = hdrl_register_service;
        (void)linked;
        g_db = fake_db{};
        g_db.base.ops.create_connection = db_connect;
        g_db.base.ops.free_connection = db_disconnect;
        g_db.base.ops.begin_with_flags = db_begin;
        g_db.base.ops.rollback = db_rollback;
        g_db.base.ops.get_object_id_by_path = db_id_by_path;
        g_upload_folder_known = true;
        // RTLD_NOW makes a symbol that the program does not export fail here, with a message from
        // dlerror, and not in the middle of a test. RTLD_LOCAL keeps the library's own symbols out
        // of the global scope, so the entry is fetched with dlsym.
        library_ = dlopen(QUORREL_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library_, nullptr) << dlerror();
        load_ =
            reinterpret_cast<pupnp_component_plugin_load_function>(dlsym(library_, "load_plugin"));
        ASSERT_NE(load_, nullptr);
    }
    // The order matters: components are stopped, then the handle is freed, and the library is
    // closed last, because the components' code lives in it and must stay mapped until nothing can
    // call it. The flags let this run after a set-up that ended early.
    void TearDown() override {
        if (started_) {
            // Counts down without passing below zero in an unsigned type: three components give 2,
            // 1, 0, and none gives no round at all.
            for (uint32_t i = count(); i-- > 0;) {
                pupnp_dvc_service_adapter_component_stop(component(i));
            }
        }
        if (inited_) pupnp_free(&handle_);
        if (library_ != nullptr) dlclose(library_);
    }

    // Builds a stack with one ContentDirectory service: the description with params goes to a
    // file, the configuration points to that file, and the adapter is registered before entity
    // becomes its first component. It has to run before load_, which adds to that adapter.
    void setup(const std::string &params) {
        const std::string desc =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<UDN>uuid:7d1c2b3a-0000-4000-8000-00000000a101</UDN><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:2</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
            "<SCPDURL>cds.xml</SCPDURL><controlURL>cds/control</controlURL>"
            "<eventSubURL>cds/event</eventSubURL><pemra:X_paramList>" +
            params + "</pemra:X_paramList></service></serviceList></device></root>\n";
        pupnp_test::write(dir_, "desc.xml", desc);
        const std::string conf =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
            dir_.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>";
        ASSERT_TRUE(pupnp_init(&handle_, 0, 0));
        // Set at once, so that TearDown frees the handle even if one of the next assertions ends
        // this function.
        inited_ = true;
        ASSERT_TRUE(pupnp_dvc_setup(&handle_, pupnp_test::write(dir_, "conf.xml", conf).c_str()));
        const pupnp_dvc_service_interface cds = {kCds,
                                                 pupnp_dvc_service_adapter_get_query_interface()};
        ASSERT_TRUE(pupnp_dvc_register_service(&handle_, &cds));
        ASSERT_TRUE(pupnp_dvc_service_adapter_set_component(&handle_, kCds, entity));
    }
    // Finds the service by its id and takes the adapter from the instance's private data, so it
    // can be used once setup() has registered the service.
    pupnp_dvc_service_adapter *adapter() {
        pu_array *services = pupnp_dvc_get_service_array(&handle_);
        auto *s = static_cast<pupnp_dvc_service *>(
            pu_array_get_pos(services, pupnp_dvc_service_array_find_service_id(services, kCds)));
        return static_cast<pupnp_dvc_service_adapter *>(s->instance.private_data);
    }
    uint32_t count() { return pu_array_count(&adapter()->components); }
    pupnp_dvc_service_adapter_component *component(uint32_t i) {
        return static_cast<pupnp_dvc_service_adapter_component *>(
            pu_array_get_pos(&adapter()->components, i));
    }
    std::string name(uint32_t i) { return component(i)->name; }
    // Starts in list order and stops at the first failure. started_ is then still false and
    // TearDown stops nothing, so a test that expects a failure must itself stop the components
    // that did start.
    bool start() {
        for (uint32_t i = 0; i < count(); ++i) {
            if (!pupnp_dvc_service_adapter_component_start(component(i))) return false;
        }
        started_ = true;
        return true;
    }
    // Gives null when there is no "hdrl" component, which the search reports as an index not below
    // count(). F must be the exact type behind the interface name.
    template <typename F>
    F hdrl(const char *interface_name) {
        const uint32_t i =
            pupnp_dvc_service_adapter_component_array_find_name(&adapter()->components, "hdrl");
        if (i >= count()) return nullptr;
        return reinterpret_cast<F>(
            pupnp_query_interface_get(component(i)->query_interface, interface_name));
    }
    // Does not check the index, so it needs a load that has added "hdrl".
    pupnp_dvc_service_instance *hdrl_instance() {
        return &component(pupnp_dvc_service_adapter_component_array_find_name(
                              &adapter()->components, "hdrl"))
                    ->instance;
    }
    // Nothing is escaped: name and value go into the XML as they are and must not hold markup
    // characters.
    static std::string param(const std::string &name, const std::string &value) {
        return "<pemra:X_param><pemra:X_name>" + name + "</pemra:X_name><pemra:X_value>" + value +
               "</pemra:X_value></pemra:X_param>";
    }

    pu_testing::scratch_dir dir_;
    pupnp handle_{};
    bool inited_ = false, started_ = false;
    void *library_ = nullptr;
    pupnp_component_plugin_load_function load_ = nullptr;
};

TEST_F(Components, TheStubThenTheComponentAndOnlyOnce) {
    setup(param("hdrl_storage-A", "path:/a/"));
    ASSERT_TRUE(load_(&handle_, kCds));
    // The entity from setup() is at 0, and the load added two more behind it.
    ASSERT_EQ(count(), 3u);
    EXPECT_EQ(name(1), "hdrl_stub");
    EXPECT_EQ(name(2), "hdrl");
    // An "hdrl" component is there already (the daemon's own, or this one): nothing is added.
    ASSERT_TRUE(load_(&handle_, kCds));
    EXPECT_EQ(count(), 3u);
    EXPECT_TRUE(start());
}

TEST_F(Components, AStubThatCannotBeAddedFailsTheLoadBeforeTheComponent) {
    setup(param("hdrl_storage-A", "path:/a/"));
    // The handler is in place for the load alone. It is taken out before the checks, so that
    // TearDown works with normal allocation.
    pu_alloc_set_alloc_handler(allocate);
    g_no_memory = true;
    const pu_bool loaded = load_(&handle_, kCds);
    g_no_memory = false;
    pu_alloc_set_alloc_handler(nullptr);
    EXPECT_FALSE(loaded);
    // Just the entity is left: had the load gone on after the stub failed, "hdrl" might be in the
    // list without it.
    ASSERT_EQ(count(), 1u);
    EXPECT_EQ(name(0), "cds");
}

TEST_F(Components, TheListForOtherComponentsHoldsUnresolvedOnesAsClones) {
    setup(param("hdrl_storage-A", "path:/a/") + param("hdrl_storage-B", "path:/b/") +
          param("hdrl_storage-Up", "path:Default,dtcp_support:1"));
    // "/b/" is left out on purpose, so storage B has a folder but no container.
    g_db.containers = {{"/a/", "7"}, {kUpload, "9"}};
    ASSERT_TRUE(load_(&handle_, kCds));
    ASSERT_TRUE(start());
    auto list = hdrl<list_function>(hdrl_entity_interface_name_get_record_destination_array());
    ASSERT_NE(list, nullptr);
    pu_array got;
    pu_array_init(&got, sizeof(plugin_destination));
    ASSERT_TRUE(list(hdrl_instance(), &got));
    ASSERT_EQ(pu_array_count(&got), 3u);
    struct row {
        const char *name, *path, *container;
        uint8_t dtcp;
    };
    // Up shows that the path is reported as configured, while its container comes from the real
    // folder: "Default" leads to /box/upload/, and the database gives "9" for that. B must come
    // with a null container and not be dropped.
    const row rows[] = {{"A", "/a/", "7", 0}, {"B", "/b/", nullptr, 0}, {"Up", "Default", "9", 1}};
    for (uint32_t i = 0; i < 3; ++i) {
        auto *d = static_cast<plugin_destination *>(pu_array_get_pos(&got, i));
        EXPECT_STREQ(d->name, rows[i].name);
        EXPECT_STREQ(d->path, rows[i].path);
        EXPECT_STREQ(d->container_id, rows[i].container);
        EXPECT_EQ(d->dtcp_support, rows[i].dtcp);
        EXPECT_EQ(strlen(d->dest_id), 32u);
        // The list holds copies that belong to the caller, so the strings are released one by one
        // before the array itself.
        pu_alloc_free(d->dest_id);
        pu_alloc_free(d->name);
        pu_alloc_free(d->path);
        pu_alloc_free(d->container_id);
    }
    pu_array_free(&got);
    EXPECT_EQ(g_db.open_connections, 0);

    // A folder that becomes a container is found by the next resolution; the container action
    // uses what the last one stored.
    auto get_list = hdrl<list_action>(phdrl_cds_action_name_x_hd_lnk_get_record_destinations());
    auto get_container =
        hdrl<container_action>(phdrl_cds_action_name_x_hd_lnk_get_record_container_id());
    ASSERT_NE(get_list, nullptr);
    ASSERT_NE(get_container, nullptr);
    pu_uchar_array out, description;
    pu_uchar_array_init(&out);
    pu_uchar_array_init(&description);
    const char *error = nullptr;
    pu_array one;
    pu_array_init(&one, sizeof(plugin_destination));
    ASSERT_TRUE(list(hdrl_instance(), &one));
    // Position 1 is B, as the list keeps the order of the parameters. The id is copied into a
    // string because the record is freed just below.
    const std::string id_b = static_cast<plugin_destination *>(pu_array_get_pos(&one, 1))->dest_id;
    for (uint32_t i = 0; i < pu_array_count(&one); ++i) {
        auto *d = static_cast<plugin_destination *>(pu_array_get_pos(&one, i));
        for (char *s : {d->dest_id, d->name, d->path, d->container_id}) pu_alloc_free(s);
    }
    pu_array_free(&one);
    EXPECT_FALSE(get_container(hdrl_instance(), id_b.c_str(), "", &out, &error, &description));
    EXPECT_STREQ(error, "720");
    // The database alone changes nothing for the container action: it still fails on the next
    // line, and gives "8" once get_list has resolved the destinations again.
    g_db.containers["/b/"] = "8";
    EXPECT_FALSE(get_container(hdrl_instance(), id_b.c_str(), "", &out, &error, &description));
    ASSERT_TRUE(get_list(hdrl_instance(), &out, &error, &description));
    // Removes the list's text, so that the comparison below sees the container id alone.
    pu_array_truncate(&out);
    ASSERT_TRUE(get_container(hdrl_instance(), id_b.c_str(), "", &out, &error, &description));
    EXPECT_STREQ(pu_uchar_array_str(&out), "8");

    // Without the upload folder the resolution fails, and so does the list (no error code of
    // its own: the front answers 501).
    g_upload_folder_known = false;
    // Cleared because the failed container calls left a code here, and the check is that the list
    // sets none.
    error = nullptr;
    EXPECT_FALSE(get_list(hdrl_instance(), &out, &error, &description));
    EXPECT_EQ(error, nullptr);
    pu_array none;
    pu_array_init(&none, sizeof(plugin_destination));
    EXPECT_FALSE(list(hdrl_instance(), &none));
    pu_array_free(&none);
    // A database that cannot be read leaves every destination without container, not failed.
    g_upload_folder_known = true;
    g_db.refuse_begin = true;
    ASSERT_TRUE(get_list(hdrl_instance(), &out, &error, &description));
    // The blank at the end matters: it matches an element that goes on with attributes but not the
    // plural RecordDestinations. Destinations without a container are thus left out of the
    // action's text.
    EXPECT_EQ(std::string(pu_uchar_array_str(&out)).find("RecordDestination "), std::string::npos)
        << pu_uchar_array_str(&out);
    // The connection must be given back even when the read could not begin on it.
    EXPECT_EQ(g_db.open_connections, 0);
    pu_array_free(&out);
    pu_array_free(&description);
}

TEST_F(Components, TheUploadFolderFallbackAndAStorageWithoutPath) {
    struct row {
        std::string params;
        bool starts;
        uint32_t destinations;
    };
    const std::string marker = dir_.file("upload_dir");
    ASSERT_TRUE(pu_testing::write_file(marker, "/box/upload/\n"));
    const std::string empty = dir_.file("empty");
    ASSERT_TRUE(pu_testing::write_file(empty, ""));
    // A missing or empty marker file is no error and gives no destination. A storage without path
    // fails the start, even with a usable marker beside it. In the last row the configured storage
    // replaces the fallback: one destination, not two.
    const row rows[] = {
        {param("upload_dir_path", marker), true, 1},
        {param("upload_dir_path", empty), true, 0},
        {param("upload_dir_path", dir_.file("missing")), true, 0},
        {param("hdrl_storage-X", "dtcp_support:1") + param("upload_dir_path", marker), false, 0},
        {param("hdrl_storage-X", "path:/x/") + param("upload_dir_path", marker), true, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.params);
        // Each row needs a new stack, so the fixture's own steps are run again by hand. TearDown
        // does not reset the members, hence the lines after it; dir_ stays, so the marker files
        // are still there for later rows.
        TearDown();
        inited_ = started_ = false;
        library_ = nullptr;
        SetUp();
        setup(r.params);
        ASSERT_TRUE(load_(&handle_, kCds));
        ASSERT_EQ(start(), r.starts);
        if (!r.starts) {
            // start() gave up at "hdrl", the last in the list, so the ones before it are running
            // and TearDown will not stop them.
            for (uint32_t i = 0; i < count(); ++i) {
                if (name(i) != "hdrl") pupnp_dvc_service_adapter_component_stop(component(i));
            }
            continue;
        }
        auto list = hdrl<list_function>(hdrl_entity_interface_name_get_record_destination_array());
        pu_array got;
        pu_array_init(&got, sizeof(plugin_destination));
        ASSERT_TRUE(list(hdrl_instance(), &got));
        EXPECT_EQ(pu_array_count(&got), r.destinations);
        for (uint32_t i = 0; i < pu_array_count(&got); ++i) {
            auto *d = static_cast<plugin_destination *>(pu_array_get_pos(&got, i));
            // Without a configured storage the one destination comes from the marker file and
            // carries these fixed names.
            if (r.params.find("hdrl_storage-") == std::string::npos) {
                EXPECT_STREQ(d->name, "Storage");
                EXPECT_STREQ(d->path, "Default");
            }
            for (char *s : {d->dest_id, d->name, d->path, d->container_id}) pu_alloc_free(s);
        }
        pu_array_free(&got);
    }
}

}  // namespace
