// The content-component manager: the registration check, the order of starting and the stop
// of earlier components when one fails, dispatch to the first accepting component, and the
// plug-in folder (skipped entries, a plug-in without create_instance failing every start
// until it is replaced).
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "server/cds/cds_component.h"
#include "testing/pu_test_log.h"
#include "testing/pu_test_support.h"
#include "util/pu_array.h"

namespace {

// Drives a real cds_component_manager with two kinds of component: fakes written here, whose
// answers are set through fields, and plug-ins built as shared objects and copied into a scratch
// folder. The fixture sets up the manager and a service whose parameters name that folder. The
// fakes write their calls into one shared list, so a test can compare the order across components,
// while the number of registered components and loaded libraries shows what the manager accepted.
const char kPlugin[] = PMSD_TEST_PLUGIN_DIR "/cdstestcomponent.so";
const char kNoCreate[] = PMSD_TEST_PLUGIN_DIR "/cdstestnocreate.so";

// A component written in the test: what it accepts and how it answers is set per instance,
// and every call is recorded.
struct fake {
    std::string name;
    std::string prefix;  // accepted object ids begin with it
    // Read at the time of the call, so a test can change an answer after the component was
    // registered.
    bool start_ok = true;
    bool accept_create = true;  // the answer of accept_create_object
    bool action_ok = true;
    bool mask_ok = true;
    // Points to the fixture's list, shared by all fakes that make() creates; note() dereferences
    // it, so it must be set before any recorded call.
    std::vector<std::string> *calls = nullptr;
    std::string mask_seen;
};

// The instance is the fake that the test passed to cds_component_manager_add.
fake *of(cds_component_handle *h) {
    return static_cast<fake *>(h->instance);
}
// Entries read "name:operation", for example "b:stop".
void note(cds_component_handle *h, const std::string &what) {
    of(h)->calls->push_back(of(h)->name + ":" + what);
}
pu_bool f_start(cds_component_handle *h) {
    note(h, "start");
    return of(h)->start_ok;
}
void f_stop(cds_component_handle *h) {
    note(h, "stop");
}
void f_free(cds_component_handle *h) {
    note(h, "free");
}
// Not recorded, so the list shows which component acted and not which were asked. An empty prefix
// would accept every id.
pu_bool f_accept(cds_component_handle *h, const char *id) {
    return strncmp(id, of(h)->prefix.c_str(), of(h)->prefix.size()) == 0;
}
pu_bool f_accept_create(cds_component_handle *h, pupnp_dvc_context *, const char *, const char *) {
    return of(h)->accept_create;
}
// The error code is written in both outcomes, null on success, so a code left from an earlier call
// cannot be mistaken for this one's.
pu_bool f_create(cds_component_handle *h, pupnp_dvc_context *, const char *, const char *,
                 pu_uchar_array *, pu_uchar_array *, const char **error, pu_array *) {
    note(h, "create");
    *error = of(h)->action_ok ? nullptr : "712";
    return of(h)->action_ok;
}
pu_bool f_destroy(cds_component_handle *h, pupnp_dvc_context *, const char *, const char **error,
                  pu_array *) {
    note(h, "destroy");
    *error = of(h)->action_ok ? nullptr : "711";
    return of(h)->action_ok;
}
// Leaves the error code untouched, unlike create and destroy.
pu_bool f_update(cds_component_handle *h, pupnp_dvc_context *, const char *, const char *,
                 const char *, const char **, pu_array *) {
    note(h, "update");
    return of(h)->action_ok;
}
// Appends its name and does not replace the content, so text already in the array shows up in the
// result unless the manager empties it first.
pu_bool f_dir(cds_component_handle *h, const char *, pu_uchar_array *path) {
    pu_uchar_array_cats(path, of(h)->name.c_str());
    return true;
}
// Receives the bare instance and not a handle, so of() cannot be used here.
pu_bool f_mask(void *instance, const char *mask) {
    auto *f = static_cast<fake *>(instance);
    // A std::string must not be built from a null pointer, hence the substitute text.
    f->mask_seen = mask ? mask : "(null)";
    return f->mask_ok;
}

// Lets operations of different signatures be returned through the one generic pointer type; the
// caller must cast back to the right one.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}
// The full interface, and variants with accept_create_object added or free missing.
pupnp_function full_qif(const char *name) {
    // The std::string makes == compare characters; two const char pointers would be compared by
    // address.
    const std::string n = name;
    if (n == pmsd_cds_component_interface_name_start()) return fn(f_start);
    if (n == pmsd_cds_component_interface_name_stop()) return fn(f_stop);
    if (n == pmsd_cds_component_interface_name_free()) return fn(f_free);
    if (n == pmsd_cds_component_interface_name_accept_object_id()) return fn(f_accept);
    if (n == pmsd_cds_component_interface_name_create_object()) return fn(f_create);
    if (n == pmsd_cds_component_interface_name_destroy_object()) return fn(f_destroy);
    if (n == pmsd_cds_component_interface_name_update_object()) return fn(f_update);
    if (n == pmsd_cds_component_interface_name_get_container_dir_path()) return fn(f_dir);
    if (n == pmsd_cds_component_interface_name_set_default_cdsrdb_mask()) return fn(f_mask);
    return nullptr;
}
// Answers one more name and leaves the rest to full_qif, so only components registered with this
// lookup have a say in accept_create.
pupnp_function with_accept_create_qif(const char *name) {
    if (strcmp(name, pmsd_cds_component_interface_name_accept_create_object()) == 0) {
        return fn(f_accept_create);
    }
    return full_qif(name);
}
pupnp_function without_free_qif(const char *name) {
    if (strcmp(name, pmsd_cds_component_interface_name_free()) == 0) return nullptr;
    return full_qif(name);
}

// Holds one manager with its service context, and the arrays that the calls write their results
// into.
class Components : public ::testing::Test {
protected:
    void SetUp() override {
        // The parameters must be ready before a test sets the plug-in folder in them or starts the
        // manager.
        pu_str_array_init(&service.params);
        context.service = &service;
        ASSERT_TRUE(cds_component_manager_init(&manager));
        pu_uchar_array_init(&id);
        pu_uchar_array_init(&result);
        pu_ptr_array_init(&scratch);
    }
    void TearDown() override {
        // The manager is freed first, while the context, the fakes and the call list still exist
        // for the operations it may call on its components.
        cds_component_manager_free(&manager, &context);
        pu_str_array_free(&service.params);
        pu_array_free(&id);
        pu_array_free(&result);
        pu_array_free(&scratch);
    }
    fake *make(const std::string &name, const std::string &prefix) {
        // Held through unique_ptr so that the pointers given to the manager stay valid when the
        // vector grows.
        fakes.push_back(std::make_unique<fake>());
        fake *f = fakes.back().get();
        f->name = name;
        f->prefix = prefix;
        f->calls = &calls;
        return f;
    }
    // The manager's array has two entries per component, so 4 entries count as 2 components.
    uint32_t count() const { return pu_array_count(&manager.components) / 2; }
    bool destroy(const char *object_id, pu_bool *handled, const char **error) {
        return cds_component_manager_destroy_object(&manager, &context, nullptr, object_id, handled,
                                                    error, &scratch);
    }

    pupnp_dvcdsc_service service{};
    pupnp_dvc_service_instance context{};
    cds_component_manager manager;
    std::vector<std::unique_ptr<fake>> fakes;
    std::vector<std::string> calls;
    pu_uchar_array id, result;
    pu_ptr_array scratch;
};

// The mask is set before anything is added, because adding is what passes it on. The same fake is
// tried three times: without a free operation, refusing the mask, and accepting it; the first two
// must leave the count at 0.
TEST_F(Components, RegistrationChecksRequiredOperationsAndTheMask) {
    pu_testing::log_capture log;
    ASSERT_TRUE(cds_component_manager_set_default_cdsrdb_mask(&manager, "pemra:internal"));
    fake *a = make("a", "A-");
    EXPECT_FALSE(cds_component_manager_add(&manager, without_free_qif, a));
    EXPECT_TRUE(
        log.contains("E: cds_component: a content component without the operation "
                     "pmsd_cds_component_free is refused"))
        << log.all();
    EXPECT_EQ(0u, count());
    a->mask_ok = false;
    EXPECT_FALSE(cds_component_manager_add(&manager, full_qif, a));
    EXPECT_EQ(0u, count());
    a->mask_ok = true;
    EXPECT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    EXPECT_EQ("pemra:internal", a->mask_seen);
    EXPECT_EQ(1u, count());
}

// The failing component c is not stopped itself, as its start did not succeed; only b and a are,
// the last started first.
TEST_F(Components, FailedStartStopsTheEarlierComponentsInReverse) {
    fake *a = make("a", "A-");
    fake *b = make("b", "B-");
    fake *c = make("c", "C-");
    c->start_ok = false;
    for (fake *f : {a, b, c}) ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, f));
    EXPECT_FALSE(cds_component_manager_start(&manager, &context, nullptr));
    EXPECT_EQ((std::vector<std::string>{"a:start", "b:start", "c:start", "b:stop", "a:stop"}),
              calls);
}

TEST_F(Components, FirstAcceptingComponentTakesTheAction) {
    fake *a = make("a", "A-");
    // Shares the prefix of s and is registered before it, so s can get the creation only if
    // accept_create_object is respected.
    fake *picky = make("picky", "S-");
    picky->accept_create = false;
    fake *s = make("s", "S-");
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    ASSERT_TRUE(cds_component_manager_add(&manager, with_accept_create_qif, picky));
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, s));
    ASSERT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
    // Drops the start entries, so the comparisons below see only the actions.
    calls.clear();

    // Starts as true, so the later check for false proves something only where it is set again
    // before the call, as for "Z-1".
    pu_bool handled = true;
    const char *error = nullptr;
    // The component that declines the CreateObject is passed over.
    EXPECT_TRUE(cds_component_manager_create_object(&manager, &context, nullptr, "S-1", "<x/>", &id,
                                                    &result, &handled, &error, &scratch));
    EXPECT_TRUE(handled);
    EXPECT_EQ((std::vector<std::string>{"s:create"}), calls);

    // No component accepts: success, not handled.
    handled = true;
    EXPECT_TRUE(destroy("Z-1", &handled, &error));
    EXPECT_FALSE(handled);

    // The accepting component fails: its error, and nobody else is asked.
    calls.clear();
    a->action_ok = false;
    // A failed action counts as not handled; the false return and the error code are what set it
    // apart from an id that nobody accepts.
    EXPECT_FALSE(destroy("A-1", &handled, &error));
    EXPECT_FALSE(handled);
    EXPECT_STREQ("711", error);
    EXPECT_EQ((std::vector<std::string>{"a:destroy"}), calls);

    // Here picky may take the id although it declines creations, since accept_create_object
    // concerns creating only; the test therefore checks just that the update was handled.
    EXPECT_TRUE(cds_component_manager_update_object(&manager, &context, nullptr, "S-2", "", "",
                                                    &handled, &error, &scratch));
    EXPECT_TRUE(handled);

    // Old content must vanish: f_dir appends, so without clearing the result would be "stalea" and
    // not "a".
    pu_uchar_array_cats(&result, "stale");
    ASSERT_TRUE(cds_component_manager_get_container_dir_path(&manager, &context, "A-3", &result));
    // Built from pointer and length, as the length of one byte for "a" shows that no terminating
    // zero is counted.
    EXPECT_EQ("a", std::string(static_cast<char *>(result.data), pu_array_bytes(&result)));
    EXPECT_FALSE(cds_component_manager_get_container_dir_path(&manager, &context, "Z-3", &result));
    EXPECT_EQ(0u, pu_array_bytes(&result));
}

TEST_F(Components, NoPluginFolderSetting) {
    pu_testing::log_capture log;
    fake *a = make("a", "A-");
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    // The null value stands for a setting that was never made. It has to come first, because the
    // parameter set for the empty string stays in the service.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        // Each round gets a fresh manager, so a must be registered again.
        cds_component_manager_free(&manager, &context);
        ASSERT_TRUE(cds_component_manager_init(&manager));
        ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
        if (value) {
            ASSERT_TRUE(pu_param_set(&service.params, "cds_component_plugin_dir", value));
        }
        EXPECT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
        EXPECT_EQ(1u, count());
    }
    EXPECT_TRUE(log.contains("I: cds_component: no plugin dir"));
}

TEST_F(Components, PluginFolderLoadsOnlySafeSharedObjects) {
    pu_testing::scratch_dir dir;
    namespace fs = std::filesystem;
    // The one entry that should load. Each of the others differs from it in a single respect: a
    // leading dot, another extension, write permission for everyone, being a directory, or being a
    // symbolic link.
    fs::copy_file(kPlugin, dir.file("good.so"));
    fs::copy_file(kPlugin, dir.file(".hidden.so"));
    fs::copy_file(kPlugin, dir.file("notes.txt"));
    fs::copy_file(kPlugin, dir.file("loose.so"));
    chmod(dir.file("loose.so").c_str(), 0666);
    fs::create_directory(dir.file("sub.so"));
    fs::create_symlink(dir.file("good.so"), dir.file("link.so"));
    // The setting without its trailing separator still names files inside the folder.
    ASSERT_TRUE(pu_param_set(&service.params, "cds_component_plugin_dir", dir.path().c_str()));
    fake *a = make("a", "A-");
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    ASSERT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
    // The fake a and the component from good.so; the single library confirms that the other
    // entries were not kept open.
    EXPECT_EQ(2u, count());
    EXPECT_EQ(1u, pu_array_count(&manager.libraries));
    pu_bool handled = false;
    const char *error = nullptr;
    // The fake accepts only "A-" ids, so success here with handled set shows that the plug-in's
    // own code ran.
    EXPECT_TRUE(destroy("P-7", &handled, &error));
    EXPECT_TRUE(handled);
    // Loaded once: a second start does not load the folder again.
    cds_component_manager_stop(&manager, &context);
    ASSERT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
    EXPECT_EQ(2u, count());
}

// A folder that others may write could have anything put into it: none of it is loaded,
// and the service starts with its built-in components.
TEST_F(Components, WritablePluginFolderLoadsNothing) {
    pu_testing::log_capture log;
    pu_testing::scratch_dir dir;
    std::filesystem::copy_file(kPlugin, dir.file("good.so"));
    // The file is the same one that loads in the test above; only the folder's mode differs, so
    // the mode must be what keeps it out.
    chmod(dir.path().c_str(), 0777);
    ASSERT_TRUE(pu_param_set(&service.params, "cds_component_plugin_dir", dir.path().c_str()));
    fake *a = make("a", "A-");
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    // A folder refused for its mode does not fail the start, in contrast to a plug-in that cannot
    // be registered.
    EXPECT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
    EXPECT_EQ(1u, count());
    EXPECT_EQ(0u, pu_array_count(&manager.libraries));
    // The folder exists, so the message for a missing one would mislead.
    EXPECT_FALSE(log.contains("plugin dir doesn't exist"));
}

TEST_F(Components, PluginWithoutCreateInstanceFailsEveryStartUntilReplaced) {
    pu_testing::log_capture log;
    pu_testing::scratch_dir dir;
    namespace fs = std::filesystem;
    fs::copy_file(kNoCreate, dir.file("broken.so"));
    ASSERT_TRUE(
        pu_param_set(&service.params, "cds_component_plugin_dir", (dir.path() + "/").c_str()));
    fake *a = make("a", "A-");
    ASSERT_TRUE(cds_component_manager_add(&manager, full_qif, a));
    EXPECT_FALSE(cds_component_manager_start(&manager, &context, nullptr));
    EXPECT_TRUE(log.contains("the component plug-in " + dir.file("broken.so") +
                             " has no pmsd_cds_component_plugin_create_instance"))
        << log.all();
    EXPECT_TRUE(
        log.contains("the component plug-in " + dir.file("broken.so") + " is not registered"));
    // The failed load must not be remembered as done, or this second start would skip the folder
    // and succeed.
    EXPECT_FALSE(cds_component_manager_start(&manager, &context, nullptr));
    // The fake stays registered from before, while nothing of the broken plug-in remains, neither
    // a component nor an open library.
    EXPECT_EQ(1u, count());
    EXPECT_EQ(0u, pu_array_count(&manager.libraries));
    // Nothing was started while the plug-ins failed.
    EXPECT_TRUE(calls.empty());

    fs::remove(dir.file("broken.so"));
    fs::copy_file(kPlugin, dir.file("fixed.so"));
    // The same manager recovers without being initialised again: it reads the folder anew and adds
    // the plug-in to a, which makes 2.
    EXPECT_TRUE(cds_component_manager_start(&manager, &context, nullptr));
    EXPECT_EQ(2u, count());
}

}  // namespace
