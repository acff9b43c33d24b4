// The service adapter: components added to a service, their order, their plug-ins, and the
// dispatch of actions, queries, subscriptions and events to them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "upnp/pupnp.h"
#include "upnp/pupnp_dvc.h"
#include "upnp/pupnp_dvc_service_adapter.h"
#include "upnp/tests/pupnp_test_files.h"
#include "util/http/pu_soap.h"
#include "util/pu_csv.h"

// Gives the event manager type a body that only keeps what evt_handler was handed, so a test can
// call the two message builders itself. It stands outside the unnamed namespace because it has to
// be the same type that the signatures in the ops table name.
struct pupnp_dvc_evtmgr {
    pupnp_dvc_evtmgr_message_builder initial;
    void *initial_argument;
    pupnp_dvc_evtmgr_message_builder change;
    void *change_argument;
};

namespace {

const char *kCds = "urn:upnp-org:serviceId:ContentDirectory";
const char *kOther = "urn:test-org:serviceId:Other";

// Holds the calls in the order they were made. The component callbacks are static functions with
// no way to reach the fixture, so the log is global. SetUp clears it, and add_abc clears it again
// so that "init" lines stay out of the expectations.
std::vector<std::string> g_log;
// Empty means that nothing fails, since log_step compares it with a text that contains at least a
// space.
std::string g_fail;  // "<step> <component>" that fails

// Turns a typed function pointer into the generic one that a query interface returns. The caller
// has to cast it back to its exact type before calling it, as service_fn does for the service's
// functions.
template <typename F>
pupnp_function fn(F f) {
    return reinterpret_cast<pupnp_function>(f);
}

// One component: its name, the actions and variables it claims, whether it accepts
// subscriptions and what it appends to events.
struct component_spec {
    const char *name;
    const char *actions;    // space-separated, " * " claims every action
    // An empty list also makes query_interface withhold both state variable functions, so the
    // component then has no query support at all.
    const char *variables;  // space-separated
    bool accepts;
    const char *initial_event;  // NULL: does not answer; "!" fails
    const char *change_event;
};

// All three claim "Any", so the one that logs it shows which was first in the order, while "A" and
// "B" have a single owner each. For events, a adds text to both messages, b answers neither, and c
// answers only the initial one with an empty text.
const component_spec kA = {"a", " Any A ", " va ", false, "<a/>", "<a2/>"};
const component_spec kB = {"b", " Any B ", " vb ", false, nullptr, nullptr};
const component_spec kC = {"c", " Any ", "", true, "", nullptr};

// Works only after init has stored the spec in the instance. Each component gets an instance of
// its own, so these pointers do not overwrite one another or the adapter's private data.
const component_spec *spec_of(pupnp_dvc_service_instance *ci) {
    return static_cast<const component_spec *>(ci->private_data);
}

// The item is searched for with a space on both sides, so a list must begin and end with one. In "
// Any A " the item "A" is found as " A ", while "An" is not found inside "Any".
bool claims(const char *list, const char *item) {
    return std::string(list).find(std::string(" ") + item + " ") != std::string::npos;
}

// The entry is made before the result is decided, so a failing step is in the log as well. With
// g_fail set to "start c", the call for c logs "start c" and returns false, while the other calls
// still succeed.
bool log_step(const char *step, const component_spec *s) {
    g_log.push_back(std::string(step) + " " + s->name);
    return g_fail != std::string(step) + " " + s->name;
}

// The spec is a template argument because name and query_interface are called without an instance
// and could not find it otherwise. It also gives each component its own query_interface address,
// which the GetComponent test compares.
template <const component_spec *S>
struct component {
    static pu_bool init(pupnp_dvc_service_instance *ci) {
        // private_data is not set before this line, so init reads the spec from S and the later
        // callbacks read it through spec_of. The const_cast only satisfies the void pointer:
        // spec_of makes it const again and nothing writes through it.
        ci->private_data = const_cast<component_spec *>(S);
        return log_step("init", S);
    }
    // There is no result to return, so a g_fail naming this step would have no effect beyond the
    // log entry.
    static void free(pupnp_dvc_service_instance *ci) { log_step("free", spec_of(ci)); }
    static pu_bool start(pupnp_dvc_service_instance *ci) { return log_step("start", spec_of(ci)); }
    static pu_bool stop(pupnp_dvc_service_instance *ci) { return log_step("stop", spec_of(ci)); }
    static const char *name() { return S->name; }
    static pu_bool is_action(pupnp_dvc_service_instance *ci, const char *action,
                             pupnp_dvc_service_upnp_control_request *) {
        return claims(spec_of(ci)->actions, action);
    }
    // Logs the name taken from the request together with the component found through the instance,
    // so an expectation covers both which action arrived and who got it.
    static pu_bool action(pupnp_dvc_service_instance *ci, pupnp_dvc_context *,
                          pupnp_dvc_service_upnp_control_request *request) {
        g_log.push_back(std::string("action ") + request->action_name + " by " + spec_of(ci)->name);
        return true;
    }
    static pu_bool is_variable(pupnp_dvc_service_instance *ci, const char *name) {
        return claims(spec_of(ci)->variables, name);
    }
    static pu_bool query(pupnp_dvc_service_instance *ci, pupnp_dvc_context *,
                         pupnp_dvc_service_upnp_control_request *) {
        g_log.push_back(std::string("query by ") + spec_of(ci)->name);
        return true;
    }
    // Logs before answering, so that components which decline are visible too.
    static pu_bool accept(pupnp_dvc_service_instance *ci, pupnp_dvc_context *,
                          pupnp_dvc_service_upnp_accept_subscription_request *) {
        g_log.push_back(std::string("accept asked of ") + spec_of(ci)->name);
        return spec_of(ci)->accepts;
    }
    // An empty text succeeds and adds nothing, which differs from a failure. The adapter has to
    // notice by itself that no component contributed; NoEventWhenNothingIsAppended relies on this.
    static pu_bool append(const char *text, pu_uchar_array *buffer) {
        if (std::string(text) == "!") return false;
        pu_uchar_array_cats(buffer, text);
        return true;
    }
    // Reached only when initial_event is not null, since query_interface withholds it otherwise.
    // The same holds for change below, and append needs it because it builds a std::string from
    // the pointer.
    static pu_bool initial(pupnp_dvc_service_instance *ci, pu_uchar_array *buffer) {
        return append(spec_of(ci)->initial_event, buffer);
    }
    static pu_bool change(pupnp_dvc_service_instance *ci, pu_uchar_array *buffer) {
        return append(spec_of(ci)->change_event, buffer);
    }
    // Answers by function name, and null means the component does not have that function. The
    // conditions on S make the optional functions differ: b gets no event functions, and c gets
    // neither the state variable functions nor the change event.
    static pupnp_function query_interface(const char *n) {
        std::string name = n;
        if (name == "pupnp_dvc_service_component_init") return fn(init);
        if (name == "pupnp_dvc_service_component_free") return fn(free);
        if (name == "pupnp_dvc_service_component_start") return fn(start);
        if (name == "pupnp_dvc_service_component_stop") return fn(stop);
        // The qualification is needed because the local string called name hides the method.
        if (name == "pupnp_dvc_service_component_get_component_name") return fn(component::name);
        if (name == "pupnp_dvc_service_component_stub_upnp_is_action_supported") {
            return fn(is_action);
        }
        if (name == "pupnp_dvc_service_component_stub_upnp_action") return fn(action);
        // Tests the first character, so "" turns this off. The same condition guards the query
        // function below, which keeps the two present or absent together.
        if (name == "pupnp_dvc_service_component_stub_upnp_is_state_variable_supported" &&
            *S->variables) {
            return fn(is_variable);
        }
        if (name == "pupnp_dvc_service_component_stub_upnp_query" && *S->variables) {
            return fn(query);
        }
        if (name == "pupnp_dvc_service_component_entity_upnp_accept_subscription") {
            return fn(accept);
        }
        if (name == "pupnp_dvc_service_component_append_initial_event_message" &&
            S->initial_event) {
            return fn(initial);
        }
        if (name == "pupnp_dvc_service_component_append_event_message" && S->change_event) {
            return fn(change);
        }
        // A function name that only this component answers, for looking a component up by what it
        // answers. The tests only need a pointer that is not null here, so init serves.
        if (name == std::string("test_only_") + S->name) return fn(init);
        return nullptr;
    }
};

// Components that cannot be added.
pupnp_function qi_nameless(const char *n) {
    // All else is answered as a would answer it, so the missing name is the only reason for a
    // refusal.
    if (std::string(n) == "pupnp_dvc_service_component_get_component_name") return nullptr;
    return component<&kA>::query_interface(n);
}
// Still answers the function that claims actions but not the one that carries them out. Such a
// component could claim an action and then have nothing to run, so it must be refused when it is
// added.
pupnp_function qi_stub_without_action(const char *n) {
    if (std::string(n) == "pupnp_dvc_service_component_stub_upnp_action") return nullptr;
    return component<&kA>::query_interface(n);
}

// The dispatch layer as these tests stand it in.
pu_bool set_persistent(pupnp_dvc_context *, int mode) {
    // The mode is logged as a number, which lets a test check that it was set and that this came
    // before the answer was written.
    g_log.push_back("persistent " + std::to_string(mode));
    return true;
}
// Reports that the fault was written. When an action or query still returns false in a test, that
// result is therefore the adapter's own and not a failed write.
pu_bool write_fault(pupnp_dvc_context *, const char *code, pu_str_array *, pu_uchar_array *) {
    g_log.push_back(std::string("fault ") + code);
    return true;
}
pu_bool write_error(pupnp_dvc_context *, const char *status, const char *) {
    g_log.push_back(std::string("error ") + status);
    return true;
}
// The initialisers go by position. The first two operations are null, so the paths exercised here
// have to do without them.
const pupnp_dvc_request_ops kRequest = {nullptr, nullptr, set_persistent, write_fault, write_error};

// The braces zero the struct, so both builders are null until evt_handler fills them in. The two
// numbers are ignored.
pupnp_dvc_evtmgr *evt_create(pupnp *, uint32_t, uint32_t) {
    return new pupnp_dvc_evtmgr{};
}
// Pairs with the new in evt_create, so a manager has to be released through this table.
void evt_free(pupnp_dvc_evtmgr *m) {
    delete m;
}
// Keeps the bare pointers and replaces earlier ones. The arguments must stay valid for as long as
// a test calls the builders.
pu_bool evt_handler(pupnp_dvc_evtmgr *m, pupnp_dvc_evtmgr_message_builder initial,
                    void *initial_argument, pupnp_dvc_evtmgr_message_builder change,
                    void *change_argument) {
    *m = {initial, initial_argument, change, change_argument};
    return true;
}
// Empties the buffer before writing the opening tag, so one buffer can serve for several messages
// without the previous text in front.
pu_bool set_start(pu_uchar_array *buffer) {
    pu_array_truncate(buffer);
    return pu_uchar_array_cats(buffer, "<ps>");
}
pu_bool set_end(pu_uchar_array *buffer) {
    return pu_uchar_array_cats(buffer, "</ps>");
}
// Filled by position: the handler setter is the eighth entry, after five operations that are left
// null, and the two that open and close a property set come last.
const pupnp_dvc_evtmgr_ops kEvtmgr = {evt_create, evt_free, nullptr,     nullptr,   nullptr,
                                      nullptr,    nullptr,  evt_handler, set_start, set_end};

// One function serves for init, start and stop of the other service, as all three are called with
// an instance and return a result.
pu_bool other_step(pupnp_dvc_service_instance *) {
    return true;
}
void other_free(pupnp_dvc_service_instance *) {}
pu_bool other_http(pupnp_dvc_service_instance *, pupnp_dvc_context *,
                   pupnp_dvc_service_http_request *) {
    return true;
}
// Implements a service directly, without the adapter behind it. It is there so that adding a
// component to a service of the wrong kind can be tried.
pupnp_function qi_other(const char *n) {
    std::string name = n;
    if (name == "pupnp_dvc_service_init" || name == "pupnp_dvc_service_start" ||
        name == "pupnp_dvc_service_stop") {
        return fn(other_step);
    }
    if (name == "pupnp_dvc_service_free") return fn(other_free);
    if (name == "pupnp_dvc_service_http") return fn(other_http);
    return nullptr;
}

// A test normally calls setup, then add_abc, and pupnp_start only where the sorted order matters.
// Actions, queries and subscriptions are then sent straight to the service's functions, with no
// HTTP request involved.
class Adapter : public ::testing::Test {
protected:
    // The two operation tables are installed before a test sets up a stack, so that the stack
    // finds these and not others.
    void SetUp() override {
        g_log.clear();
        g_fail.clear();
        pupnp_parts_set_request(&kRequest);
        pupnp_parts_set_evtmgr(&kEvtmgr);
        pu_str_array_init(&headers);
    }
    void TearDown() override {
        // The stack is freed while the tables are still installed, so that event managers made by
        // evt_create can be released through evt_free. The flag is false for a test that never set
        // up a stack or has already freed it.
        if (inited) pupnp_free(&handle);
        pupnp_parts_set_request(nullptr);
        pupnp_parts_set_evtmgr(nullptr);
        pu_str_array_free(&headers);
    }

    // Sets the stack up with a ContentDirectory hosted by the adapter.
    void setup(const std::string &extra_params = "") {
        // component_order names "b,a" and leaves c out, while add_abc adds a, b, c. A sorted list
        // is thus b, a, c and cannot be mistaken for the order of adding. extra_params must be
        // complete X_param elements, as it is pasted into the list unchanged.
        std::string desc =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\" "
            "xmlns:pemra=\"urn:schemas-harlok-com:device-1-0\"><device>"
            "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
            "<UDN>uuid:cccccccc-0000-0000-0000-000000000003</UDN><serviceList>"
            "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
            "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
            "<SCPDURL>cds.xml</SCPDURL><controlURL>cds/control</controlURL>"
            "<eventSubURL>cds/event</eventSubURL><pemra:X_paramList>"
            "<pemra:X_param><pemra:X_name>component_order</pemra:X_name>"
            "<pemra:X_value>b,a</pemra:X_value></pemra:X_param>" +
            extra_params +
            "</pemra:X_paramList></service>"
            "<pemra:X_service><pemra:X_serviceType>urn:test-org:service:other:1"
            "</pemra:X_serviceType><pemra:X_serviceId>urn:test-org:serviceId:Other"
            "</pemra:X_serviceId><pemra:X_url>/other</pemra:X_url></pemra:X_service>"
            "</serviceList></device></root>\n";
        pupnp_test::write(dir, "desc.xml", desc);
        std::string conf =
            "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-harlok-com:device_conf-1-0\">"
            "<desc_list><desc><path>" +
            dir.file("desc.xml") +
            "</path><location>/dev/desc.xml</location></desc></desc_list></root>";
        ASSERT_TRUE(pupnp_init(&handle, 0, 0));
        // Set at once, because a failing ASSERT below leaves this helper early and TearDown must
        // still free the handle.
        inited = true;
        ASSERT_TRUE(pupnp_dvc_setup(&handle, pupnp_test::write(dir, "conf.xml", conf).c_str()));
        const pupnp_dvc_service_interface cds = {kCds,
                                                 pupnp_dvc_service_adapter_get_query_interface()};
        ASSERT_TRUE(pupnp_dvc_register_service(&handle, &cds));
        const pupnp_dvc_service_interface other = {kOther, qi_other};
        ASSERT_TRUE(pupnp_dvc_register_service(&handle, &other));
    }
    // Only adds the components. They keep the order a, b, c until pupnp_start sorts them, so tests
    // that do not start the stack see that order.
    void add_abc() {
        ASSERT_TRUE(pupnp_dvc_service_adapter_set_component(&handle, kCds,
                                                            component<&kA>::query_interface));
        ASSERT_TRUE(pupnp_dvc_service_adapter_set_component(&handle, kCds,
                                                            component<&kB>::query_interface));
        ASSERT_TRUE(pupnp_dvc_service_adapter_set_component(&handle, kCds,
                                                            component<&kC>::query_interface));
        g_log.clear();
    }
    // Needs setup to have registered the service, since the position found goes straight into
    // pu_array_get_pos.
    pupnp_dvc_service *cds() {
        pu_array *a = pupnp_dvc_get_service_array(&handle);
        return static_cast<pupnp_dvc_service *>(
            pu_array_get_pos(a, pupnp_dvc_service_array_find_service_id(a, kCds)));
    }
    // F has to be the exact type of the function behind the name, as the cast checks nothing. An
    // unknown name gives a null pointer, which must not be called.
    template <typename F>
    F service_fn(const char *name) {
        return reinterpret_cast<F>(cds()->query_interface(name));
    }
    // Fills in only the action name and leaves the rest of the request zero, which is enough
    // because the test components choose by name alone.
    pu_bool action(const char *name) {
        pupnp_dvc_service_upnp_control_request request = {};
        request.action_name = name;
        return service_fn<pupnp_dvc_service_upnp_control_function>("pupnp_dvc_service_upnp_action")(
            &cds()->instance, context, &request);
    }
    pu_bool query(const std::string &body) {
        pupnp_dvc_service_upnp_control_request request = {};
        request.action_name = "QueryStateVariable";
        // The request points into the caller's string and carries its length, so the string has to
        // live until the call returns.
        request.body = reinterpret_cast<const uint8_t *>(body.data());
        request.body_length = static_cast<uint32_t>(body.size());
        return service_fn<pupnp_dvc_service_upnp_control_function>("pupnp_dvc_service_upnp_query")(
            &cds()->instance, context, &request);
    }
    // Builds a complete SOAP request. With a null variable the envelope is still valid but has no
    // varName element, which is one of the cases to be refused.
    static std::string query_body(const char *variable) {
        pu_uchar_array text;
        pu_uchar_array_init(&text);
        pu_soap_envelope_start(&text);
        pu_soap_envelope_request_start(&text, "urn:schemas-upnp-org:control-1-0",
                                       "QueryStateVariable");
        if (variable) {
            pu_uchar_array_cats(&text, "<u:varName>");
            pu_uchar_array_cats(&text, variable);
            pu_uchar_array_cats(&text, "</u:varName>");
        }
        pu_soap_envelope_request_end(&text, "QueryStateVariable");
        pu_soap_envelope_end(&text);
        // Copied by length, so no terminating zero is needed, and copied before the buffer is
        // freed.
        std::string s(static_cast<const char *>(text.data), pu_array_bytes(&text));
        pu_array_free(&text);
        return s;
    }

    // Holds desc.xml and conf.xml. As a member it is destroyed after TearDown, so the files
    // outlast the stack that was set up from them.
    pu_testing::scratch_dir dir;
    pupnp handle = {nullptr};
    // True from a successful pupnp_init until pupnp_free. A test that frees the handle itself must
    // reset it, or TearDown would free it a second time.
    bool inited = false;
    pu_str_array headers;
    int context_storage = 0;
    // The components and request operations above take the context without reading it, so the
    // address of an int is enough. Code that looked inside it could not be tested this way.
    pupnp_dvc_context *context = reinterpret_cast<pupnp_dvc_context *>(&context_storage);
};

TEST_F(Adapter, ComponentOrder) {
    setup();
    add_abc();
    ASSERT_TRUE(pupnp_start(&handle));
    // Named ones first, in the order's sequence, then the rest as they were added.
    EXPECT_EQ(g_log, (std::vector<std::string>{"start b", "start a", "start c"}));
    g_log.clear();
    // b is first and claims "Any", so a and c do not get it although they claim it too. b does not
    // claim "A", so the search moves on to a.
    EXPECT_TRUE(action("Any"));
    EXPECT_TRUE(action("A"));
    EXPECT_EQ(g_log, (std::vector<std::string>{"action Any by b", "action A by a"}));
    g_log.clear();
    // Stopped last first, so a later component may still call an earlier one while it stops.
    ASSERT_TRUE(pupnp_stop(&handle));
    EXPECT_EQ(g_log, (std::vector<std::string>{"stop c", "stop a", "stop b"}));
    g_log.clear();
    // Freed here and not in TearDown so that the log can still be checked. Unlike stopping,
    // freeing goes forward through the list: b, a, c.
    pupnp_free(&handle);
    inited = false;
    EXPECT_EQ(g_log, (std::vector<std::string>{"free b", "free a", "free c"}));
}

TEST_F(Adapter, SortTable) {
    struct sort_case {
        const char *order;
        const char *expected;
    };
    // Names that match no component are passed over, and a repeated name has no further effect.
    // For "x,c,y" only c is found and moves to the front, and a and b follow as they were added,
    // giving "c a b". An empty order changes nothing.
    static const sort_case kCases[] = {
        {"", "a b c"},      {"c", "c a b"},     {"b,a", "b a c"},
        {"x,c,y", "c a b"}, {"c,c,a", "c a b"}, {"c,b,a", "c b a"},
    };
    // A zeroed instance is enough, since the test components use only private_data, which their
    // init sets.
    pupnp_dvc_service_instance instance = {};
    for (const sort_case &k : kCases) {
        pu_array components;
        pu_array_init(&components, sizeof(pupnp_dvc_service_adapter_component));
        for (pupnp_query_interface qi :
             {component<&kA>::query_interface, component<&kB>::query_interface,
              component<&kC>::query_interface}) {
            pupnp_dvc_service_adapter_component c;
            ASSERT_TRUE(pupnp_dvc_service_adapter_component_init(&c, qi, &instance));
            ASSERT_TRUE(pu_array_catn(&components, &c, 1));
        }
        pu_str_array order;
        pu_str_array_init(&order);
        // An empty order skips the split, so the list has no entries for certain.
        if (*k.order) pu_csv_split(k.order, &order);
        ASSERT_TRUE(pupnp_dvc_service_adapter_component_array_sort(&components, &order));
        std::string got;
        for (uint32_t i = 0; i < pu_array_count(&components); ++i) {
            auto *c = static_cast<pupnp_dvc_service_adapter_component *>(
                pu_array_get_pos(&components, i));
            got += std::string(got.empty() ? "" : " ") + c->name;
        }
        EXPECT_EQ(got, k.expected) << k.order;
        pu_str_array_free(&order);
        pupnp_dvc_service_adapter_component_array_free_object(&components);
    }
}

TEST_F(Adapter, FailedComponentStartStopsTheOthers) {
    setup();
    add_abc();
    // c is last in the sorted order, so b and a are already running when it fails. They are
    // stopped in reverse, and c, which never started, gets no stop.
    g_fail = "start c";
    EXPECT_FALSE(pupnp_start(&handle));
    EXPECT_EQ(g_log,
              (std::vector<std::string>{"start b", "start a", "start c", "stop a", "stop b"}));
}

TEST_F(Adapter, GetComponent) {
    setup();
    add_abc();
    // The first function finds a component by its name, the second by the name of a function that
    // the component answers.
    auto get =
        service_fn<pupnp_dvc_service_get_component_function>("pupnp_dvc_service_get_component");
    auto get2 =
        service_fn<pupnp_dvc_service_get_component_function>("pupnp_dvc_service_get_component2");
    ASSERT_NE(get, nullptr);
    ASSERT_NE(get2, nullptr);
    pupnp_query_interface qi = nullptr;
    pupnp_dvc_service_instance *ci = nullptr;
    ASSERT_TRUE(get(&cds()->instance, "b", &qi, &ci));
    EXPECT_EQ(qi, component<&kB>::query_interface);
    // The instance handed back is b's own, with b's spec in it, even though its service pointer is
    // the one shared by the whole service.
    EXPECT_EQ(spec_of(ci), &kB);
    EXPECT_EQ(ci->service, cds()->instance.service);  // a copy of the hosting instance
    EXPECT_FALSE(get(&cds()->instance, "z", &qi, &ci));
    // "test_only_c" is answered by c alone, so a and b have to be passed over. "test_only_z" is
    // answered by none and the lookup fails.
    ASSERT_TRUE(get2(&cds()->instance, "test_only_c", &qi, &ci));
    EXPECT_EQ(qi, component<&kC>::query_interface);
    EXPECT_FALSE(get2(&cds()->instance, "test_only_z", &qi, &ci));
    // The adapter answers nothing else.
    EXPECT_EQ(cds()->query_interface("pupnp_dvc_service_http"), nullptr);
    EXPECT_EQ(cds()->query_interface("pupnp_dvc_service_start_before"), nullptr);
}

TEST_F(Adapter, ComponentsThatCannotBeAdded) {
    setup();
    pupnp_test::log_capture log;
    EXPECT_FALSE(pupnp_dvc_service_adapter_set_component(&handle, kCds, qi_nameless));
    EXPECT_FALSE(pupnp_dvc_service_adapter_set_component(&handle, kCds, qi_stub_without_action));
    EXPECT_TRUE(log.contains("pupnp_dvc_service_component_stub_upnp_action"));
    // Here the component is complete and fails only in its init, which must also keep it out of
    // the list.
    g_fail = "init a";
    EXPECT_FALSE(
        pupnp_dvc_service_adapter_set_component(&handle, kCds, component<&kA>::query_interface));
    // Cleared so that the refusals below can come only from the service id and not from a failing
    // init.
    g_fail.clear();
    EXPECT_FALSE(pupnp_dvc_service_adapter_set_component(&handle, "urn:test-org:serviceId:None",
                                                         component<&kA>::query_interface));
    // A service that the adapter does not host takes no components.
    EXPECT_FALSE(
        pupnp_dvc_service_adapter_set_component(&handle, kOther, component<&kA>::query_interface));
    auto *adapter = static_cast<pupnp_dvc_service_adapter *>(cds()->instance.private_data);
    // The three refusals aimed at this service must leave nothing behind in its list.
    EXPECT_EQ(pu_array_count(&adapter->components), 0u);
}

TEST_F(Adapter, UnclaimedActionIsAFault) {
    setup();
    add_abc();
    // No list contains " Nope ", so the adapter answers for itself. The call returns false
    // although the fault was written, and the persistent mode is set before the fault.
    EXPECT_FALSE(action("Nope"));
    EXPECT_EQ(g_log, (std::vector<std::string>{"persistent 2", "fault 401"}));
}

TEST_F(Adapter, QueryStateVariable) {
    setup();
    add_abc();
    // a and b each claim one variable, and c offers no query functions and has to be passed over
    // without being called.
    EXPECT_TRUE(query(query_body("va")));
    EXPECT_TRUE(query(query_body("vb")));
    EXPECT_EQ(g_log, (std::vector<std::string>{"query by a", "query by b"}));
    struct bad_query {
        std::string body;
        std::vector<std::string> answer;
    };
    // A variable that nobody claims and a request without a variable name both end in a fault. A
    // body that cannot be parsed is not a SOAP request at all, so it gets an HTTP error, with the
    // persistent mode set first.
    const bad_query kCases[] = {
        {query_body("vz"), {"fault 404"}},
        {query_body(nullptr), {"fault 404"}},
        {"<not soap", {"persistent 2", "error 400"}},
    };
    for (const bad_query &c : kCases) {
        g_log.clear();
        EXPECT_FALSE(query(c.body)) << c.body;
        EXPECT_EQ(g_log, c.answer) << c.body;
    }
}

TEST_F(Adapter, AcceptSubscription) {
    setup();
    add_abc();
    auto accept = service_fn<pupnp_dvc_service_upnp_accept_subscription_function>(
        "pupnp_dvc_service_upnp_accept_subscription");
    pupnp_dvc_service_upnp_accept_subscription_request request = {};
    ASSERT_TRUE(pupnp_start(&handle));  // sorts: b, a, c
    g_log.clear();
    // One acceptance is enough: b and a decline, c accepts, and the result is true.
    EXPECT_TRUE(accept(&cds()->instance, context, &request));
    EXPECT_EQ(g_log, (std::vector<std::string>{"accept asked of b", "accept asked of a",
                                               "accept asked of c"}));
    pupnp_stop(&handle);
}

TEST_F(Adapter, EventsAreBuiltFromTheComponents) {
    setup();
    add_abc();
    ASSERT_TRUE(pupnp_dvc_service_adapter_enable_event_message_handler(&handle, kCds));
    EXPECT_FALSE(pupnp_dvc_service_adapter_enable_event_message_handler(&handle, "urn:x"));
    pupnp_dvc_evtmgr *m = cds()->evtmgr;
    ASSERT_NE(m->initial, nullptr);
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    // Captures the buffer by reference, so each call shows what it holds at that moment.
    auto text = [&] {
        return std::string(static_cast<const char *>(buffer.data), pu_array_bytes(&buffer));
    };
    // b has no event function and c adds an empty text, so only a's part stands between the tags.
    ASSERT_TRUE(m->initial(&buffer, m->initial_argument));
    EXPECT_EQ(text(), "<ps><a/></ps>");
    // The buffer still holds the initial message here. The result has no trace of it because
    // set_start truncates first.
    ASSERT_TRUE(m->change(&buffer, m->change_argument));
    EXPECT_EQ(text(), "<ps><a2/></ps>");
    pu_array_free(&buffer);
}

TEST_F(Adapter, NoEventWhenNothingIsAppended) {
    setup();
    // c is the only component, so no other can contribute text. The builders must then return
    // false, or subscribers would be sent a property set with nothing in it.
    ASSERT_TRUE(
        pupnp_dvc_service_adapter_set_component(&handle, kCds, component<&kC>::query_interface));
    ASSERT_TRUE(pupnp_dvc_service_adapter_enable_event_message_handler(&handle, kCds));
    pupnp_dvc_evtmgr *m = cds()->evtmgr;
    pu_uchar_array buffer;
    pu_uchar_array_init(&buffer);
    EXPECT_FALSE(m->initial(&buffer, m->initial_argument));  // c appends ""
    EXPECT_FALSE(m->change(&buffer, m->change_argument));    // c does not answer
    pu_array_free(&buffer);
}

TEST_F(Adapter, PluginDirectoryWithTrailingSlash) {
    // A directory of its own, so that the copied plug-in is the only file the adapter finds there.
    pu_testing::scratch_dir plugins;
    int status = -1;
    pu_testing::run_command(std::string("cp '") + PUPNP_TEST_PLUGIN_DIR +
                                "/pupnptestcomponent.so' '" + plugins.file("comp.so") + "'",
                            &status);
    ASSERT_EQ(status, 0);
    // The slash is part of the value because the adapter appends the file name to it directly.
    setup("<pemra:X_param><pemra:X_name>plugin_dir</pemra:X_name><pemra:X_value>" + plugins.path() +
          "/</pemra:X_value></pemra:X_param>");
    add_abc();
    ASSERT_TRUE(pupnp_start(&handle));
    auto *adapter = static_cast<pupnp_dvc_service_adapter *>(cds()->instance.private_data);
    ASSERT_EQ(pu_array_count(&adapter->components), 4u);
    // The plug-in's component is not named in component_order, so it stays behind b, a and c, at
    // position 3 counted from zero.
    EXPECT_EQ(pupnp_dvc_service_adapter_component_array_find_name(&adapter->components, "plugged"),
              3u);
    EXPECT_EQ(pu_array_count(&adapter->plugins), 1u);
    // Loaded once: a restart keeps the components it has.
    ASSERT_TRUE(pupnp_stop(&handle));
    ASSERT_TRUE(pupnp_start(&handle));
    EXPECT_EQ(pu_array_count(&adapter->components), 4u);
    ASSERT_TRUE(pupnp_stop(&handle));
}

TEST_F(Adapter, PluginDirectoryWithoutTrailingSlashLoadsNothing) {
    pu_testing::scratch_dir plugins;
    int status = -1;
    pu_testing::run_command(std::string("cp '") + PUPNP_TEST_PLUGIN_DIR +
                                "/pupnptestcomponent.so' '" + plugins.file("comp.so") + "'",
                            &status);
    ASSERT_EQ(status, 0);
    setup("<pemra:X_param><pemra:X_name>plugin_dir</pemra:X_name><pemra:X_value>" + plugins.path() +
          "</pemra:X_value></pemra:X_param>");
    // Opened before the start, because that is when the plug-in directory is read.
    pupnp_test::log_capture log;
    // The directory and the name are joined without a separator: that file cannot be opened,
    // so it is skipped like any file that cannot be examined.
    ASSERT_TRUE(pupnp_start(&handle));
    EXPECT_TRUE(log.contains(
        "W: pupnp_dvc_service_adapter: cannot open plugin, skipped: " + plugins.path() + "comp.so"))
        << log.all();
    auto *adapter = static_cast<pupnp_dvc_service_adapter *>(cds()->instance.private_data);
    EXPECT_EQ(pu_array_count(&adapter->plugins), 0u);
    ASSERT_TRUE(pupnp_stop(&handle));
}

}  // namespace
