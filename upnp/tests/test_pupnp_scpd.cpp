// SCPD reading: actions and state variables with types, defaults, ranges, allowed values and
// eventing flags, from memory and from files, the documents that are refused, text rules
// across feed pieces, and the state-variable array functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/pu_test_support.h"
#include "upnp/pupnp_scpd.h"
#include "util/pu_str_array.h"

namespace {

// The directory macro has to expand to a string literal, because the path is formed by joining it
// to the file name at compile time.
const std::string k_fixture = PU_TEST_FIXTURE_DIR "/scpd_content_directory.xml";

// One line per variable: name, eventing, type, default and range or allowed values.
std::string describe(const pupnp_scpd_state_variable &v) {
    // A null pointer becomes a bare - while an empty string becomes '', so the expected lines tell
    // an absent element from an empty one.
    auto text = [](const char *s) {
        return s == nullptr ? std::string("-") : "'" + std::string(s) + "'";
    };
    // The name and data type go into std::string without a null check, so both must be set. The
    // refusal cases below check that variables lacking either do not get through the parser.
    std::string s = std::string(v.name) + " events=" + std::to_string(v.send_events) +
                    " type=" + v.data_type + " default=" + text(v.default_value);
    // Only the member that is_string selects is read. A boolean such as X_Enabled therefore takes
    // the range branch and prints -..- when it has no limits.
    if (v.is_string) {
        s += " allowed=" + std::to_string(v.allowed.count);
        for (uint32_t i = 0; i < v.allowed.count; ++i) s += " " + text(v.allowed.values[i]);
    } else {
        s += " range=" + text(v.range.minimum) + ".." + text(v.range.maximum) +
             " step=" + text(v.range.step);
    }
    return s;
}

// Copies the names out in stored order, so the result stays usable after the scpd is parsed again,
// reset or freed.
std::vector<std::string> actions(const pupnp_scpd &scpd) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&scpd.action_names.list); ++i)
        out.push_back(pu_str_array_get_pos(&scpd.action_names, i));
    return out;
}

// The array keeps its elements behind an untyped data pointer, hence the cast. With a count of
// zero the loop never touches that pointer, so an emptied array gives an empty vector.
std::vector<std::string> variables(const pupnp_scpd &scpd) {
    std::vector<std::string> out;
    const auto *v = static_cast<const pupnp_scpd_state_variable *>(scpd.state_variables.data);
    for (uint32_t i = 0; i < pu_array_count(&scpd.state_variables); ++i)
        out.push_back(describe(v[i]));
    return out;
}

// Ties init and free to a scope, so a test that leaves early through an ASSERT still releases its
// scpd. Copying is deleted because a copy would share the array pointers and both destructors
// would free them.
class scpd_holder {
public:
    // EXPECT is used because gtest's ASSERT macros cannot be used in a constructor; a failed init
    // is reported but the test goes on.
    scpd_holder() { EXPECT_TRUE(pupnp_scpd_init(&s_)); }
    ~scpd_holder() { pupnp_scpd_free(&s_); }
    scpd_holder(const scpd_holder &) = delete;
    scpd_holder &operator=(const scpd_holder &) = delete;
    pupnp_scpd *get() { return &s_; }
    // Passes the length explicitly. Empty text still arrives as a non-null pointer with length 0,
    // so the null pointer case has to call the parser directly.
    bool parse(const std::string &text) { return pupnp_scpd_parse(&s_, text.data(), text.size()); }

private:
    pupnp_scpd s_;
};

const std::vector<std::string> k_fixture_actions = {"GetSearchCapabilities", "GetSystemUpdateID",
                                                    "Browse", "DestroyObject"};
// Thirteen lines in document order, in the format of describe(). The two adjacent literals of
// A_ARG_TYPE_BrowseFlag form one element. Order matters beyond the comparison: the array test
// expects A_ARG_TYPE_Count at position 8 and removes position 1.
const std::vector<std::string> k_fixture_variables = {
    "SearchCapabilities events=0 type=string default=- allowed=0",
    "SystemUpdateID events=1 type=ui4 default='0' range=-..- step=-",
    "A_ARG_TYPE_ObjectID events=0 type=string default=- allowed=0",
    "A_ARG_TYPE_Result events=0 type=string default=- allowed=0",
    "A_ARG_TYPE_BrowseFlag events=0 type=string default=- allowed=2 'BrowseMetadata' "
    "'BrowseDirectChildren'",
    "A_ARG_TYPE_Filter events=0 type=string default=- allowed=0",
    "A_ARG_TYPE_SortCriteria events=0 type=string default=- allowed=0",
    "A_ARG_TYPE_Index events=0 type=ui4 default=- range=-..- step=-",
    "A_ARG_TYPE_Count events=0 type=ui4 default=- range='0'..'100' step=-",
    "A_ARG_TYPE_UpdateID events=0 type=ui4 default=- range=-..- step=-",
    "X_Mode events=1 type=string default='Normal play' allowed=3 'Normal play' 'Fast' 'Slow'",
    "X_Volume events=0 type=i2 default='-2' range='-10'..'10' step='2'",
    "X_Enabled events=0 type=boolean default='1' range=-..- step=-",
};

TEST(PupnpScpd, ReadsActionsAndStateVariables) {
    const std::string text = pu_testing::read_file(k_fixture);
    ASSERT_GT(text.size(), 1024u);  // more than one feed piece
    scpd_holder scpd;
    ASSERT_TRUE(scpd.parse(text));
    EXPECT_EQ(actions(*scpd.get()), k_fixture_actions);
    EXPECT_EQ(variables(*scpd.get()), k_fixture_variables);
    // A second parse replaces the first.
    ASSERT_TRUE(scpd.parse(text));
    // If the second parse appended instead of replacing, there would be eight names here, not
    // four.
    EXPECT_EQ(actions(*scpd.get()).size(), k_fixture_actions.size());

    // A separate holder, so that nothing read from memory above can stand in for what the file
    // parse delivers.
    scpd_holder from_file;
    ASSERT_TRUE(pupnp_scpd_parse_file(from_file.get(), k_fixture.c_str()));
    EXPECT_EQ(actions(*from_file.get()), k_fixture_actions);
    EXPECT_EQ(variables(*from_file.get()), k_fixture_variables);
    // The holder still has the fixture's four actions at this point. A file that cannot be opened
    // must fail and also leave none of the old content behind.
    EXPECT_FALSE(pupnp_scpd_parse_file(from_file.get(), "/nonexistent/scpd.xml"));
    EXPECT_TRUE(actions(*from_file.get()).empty());
}

// Puts the actions before the state table under one root. Namespace and root name can be replaced
// one at a time, and the closing tag follows the root name, so such a document stays well-formed
// and is wrong in just that respect.
std::string scpd_doc(const std::string &actions, const std::string &table,
                     const std::string &ns = "urn:schemas-upnp-org:service-1-0",
                     const std::string &root = "scpd") {
    return "<?xml version=\"1.0\"?>\n<" + root + " xmlns=\"" + ns + "\">" + actions + table + "</" +
           root + ">";
}

// A minimal action list and, below, a minimal state table. The refusal cases pair one of them with
// a faulty counterpart, so that the counterpart is the reason for the refusal.
const std::string k_actions = "<actionList><action><name>A</name></action></actionList>";
const std::string k_table =
    "<serviceStateTable><stateVariable><name>V</name><dataType>string</dataType>"
    "</stateVariable></serviceStateTable>";

TEST(PupnpScpd, SkipsWhatItDoesNotKnowAndDropsMisplacedLimits) {
    // Hidden, Foreign and Inner sit in elements of another namespace, and Name differs from name
    // in case, so one action name remains. In the table, S has a range though it is a string, N
    // has an allowed list though it is a number, and vendorThing holds a nested dataType that must
    // not replace S's own.
    const std::string doc = scpd_doc(
        "<x:vendor xmlns:x=\"urn:example\"><actionList><action><name>Hidden</name></action>"
        "</actionList></x:vendor>"
        "<actionList><x:action xmlns:x=\"urn:example\"><name>Foreign</name></x:action>"
        "<action><x:extra xmlns:x=\"urn:example\"><name>Inner</name></x:extra>"
        "<name>\r\n\t  Play  it\tnow \r\n</name><argumentList><argument><name>Arg</name>"
        "</argument></argumentList></action><action><Name>NoName</Name></action></actionList>",
        "<serviceStateTable>"
        "<stateVariable sendEvents=\"No\"><name>S</name><dataType>string</dataType>"
        "<allowedValueRange><minimum>1</minimum><maximum>2</maximum></allowedValueRange>"
        "<vendorThing><dataType>ui4</dataType></vendorThing></stateVariable>"
        "<stateVariable sendEvents=\"yes\"><name>N</name><dataType>ui4</dataType>"
        "<allowedValueList><allowedValue>x</allowedValue></allowedValueList>"
        "<defaultValue></defaultValue></stateVariable>"
        "<stateVariable><name>E</name><dataType>string</dataType>"
        "<allowedValueList></allowedValueList></stateVariable>"
        "<stateVariable><name>R</name><dataType>r8</dataType>"
        "<allowedValueRange><step>0.5</step></allowedValueRange></stateVariable>"
        "</serviceStateTable>");
    scpd_holder scpd;
    ASSERT_TRUE(scpd.parse(doc));
    // White space is cut at both ends only; the double space and the tab inside the name stay.
    EXPECT_EQ(actions(*scpd.get()), std::vector<std::string>{"Play  it\tnow"});
    // "No" gives events=0, while E and R have no sendEvents and still give 1, so eventing is on by
    // default. N's empty defaultValue shows as '' and not as -. R has only a step, which leaves
    // both bounds null.
    EXPECT_EQ(variables(*scpd.get()),
              (std::vector<std::string>{"S events=0 type=string default=- allowed=0",
                                        "N events=1 type=ui4 default='' range=-..- step=-",
                                        "E events=1 type=string default=- allowed=0",
                                        "R events=1 type=r8 default=- range=-..- step='0.5'"}));
}

TEST(PupnpScpd, RefusesDocumentsThatAreNoUsableScpd) {
    // Unknown elements are refused inside a range or an allowed list, although the test above has
    // one skipped directly under stateVariable. The cut to 80 characters ends within the opening
    // actionList tag, just before its closing bracket.
    const struct {
        const char *why;
        std::string doc;
    } cases[] = {
        {"root not scpd", scpd_doc(k_actions, k_table, "urn:schemas-upnp-org:service-1-0", "root")},
        {"root in another namespace", scpd_doc(k_actions, k_table, "urn:example")},
        {"root in no namespace",
         "<scpd><actionList><action><name>A</name></action></actionList></scpd>"},
        {"empty state table", scpd_doc(k_actions, "<serviceStateTable/>")},
        {"no state table", scpd_doc(k_actions, "")},
        {"action list without action", scpd_doc("<actionList/>", k_table)},
        {"actions without names", scpd_doc("<actionList><action/></actionList>", k_table)},
        {"variable without name",
         scpd_doc(k_actions,
                  "<serviceStateTable><stateVariable><dataType>ui4</dataType></stateVariable>"
                  "</serviceStateTable>")},
        {"variable without type",
         scpd_doc(k_actions,
                  "<serviceStateTable><stateVariable><name>V</name></stateVariable>"
                  "</serviceStateTable>")},
        {"stranger in a range",
         scpd_doc(k_actions,
                  "<serviceStateTable><stateVariable><name>V</name><dataType>ui4</dataType>"
                  "<allowedValueRange><minimum>0</minimum><middle>5</middle>"
                  "</allowedValueRange></stateVariable></serviceStateTable>")},
        {"stranger in a list",
         scpd_doc(k_actions,
                  "<serviceStateTable><stateVariable><name>V</name><dataType>string</dataType>"
                  "<allowedValueList><allowedValue>a</allowedValue><x:v xmlns:x=\"urn:e\"/>"
                  "</allowedValueList></stateVariable></serviceStateTable>")},
        {"markup inside an allowed value",
         scpd_doc(k_actions,
                  "<serviceStateTable><stateVariable><name>V</name><dataType>string</dataType>"
                  "<allowedValueList><allowedValue>a<b/></allowedValue></allowedValueList>"
                  "</stateVariable></serviceStateTable>")},
        {"not well-formed", scpd_doc(k_actions, k_table).substr(0, 80)},
        {"empty", ""},
    };
    // Each case gets a fresh holder, so no content carries over from the one before.
    for (const auto &c : cases) {
        scpd_holder scpd;
        EXPECT_FALSE(scpd.parse(c.doc)) << c.why;
    }
    scpd_holder scpd;
    EXPECT_FALSE(pupnp_scpd_parse(scpd.get(), nullptr, 0));
    // What was read before the failure stays.
    ASSERT_FALSE(scpd.parse(scpd_doc(k_actions, "<serviceStateTable/>")));
    // The action list comes before the table, so A was already stored when the empty table caused
    // the refusal.
    EXPECT_EQ(actions(*scpd.get()), std::vector<std::string>{"A"});
}

TEST(PupnpScpd, TextAcrossFeedPieces) {
    // Every split of a value's leading white space and text over the 1024-byte boundary.
    for (size_t pad = 990; pad < 1030; ++pad) {
        // The prefix must stay shorter than the smallest pad, since the subtraction below is
        // unsigned and would wrap. It is 232 bytes long, so pad 990 adds 758 spaces.
        std::string prefix =
            "<?xml version=\"1.0\"?>\n<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
            "<actionList><action><name>A</name></action></actionList>"
            "<serviceStateTable><stateVariable><name>V</name>"
            "<dataType>string</dataType><allowedValueList><allowedValue>";
        // The text starts at offset pad. With pad 1020 the first piece ends in "one " and the
        // second starts with "two": that space must survive, while the two after "two" must go.
        // From 1025 on, the leading spaces themselves cross the boundary.
        std::string doc = prefix + std::string(pad - prefix.size(), ' ') + "one two  " +
                          "</allowedValue></allowedValueList></stateVariable></serviceStateTable>"
                          "</scpd>";
        scpd_holder scpd;
        ASSERT_TRUE(scpd.parse(doc)) << pad;
        EXPECT_EQ(variables(*scpd.get()),
                  std::vector<std::string>{"V events=1 type=string default=- allowed=1 'one two'"})
            << pad;
    }
}

TEST(PupnpScpd, StateVariableArrayFunctions) {
    scpd_holder scpd;
    ASSERT_TRUE(pupnp_scpd_parse_file(scpd.get(), k_fixture.c_str()));
    // Points at a member inside the scpd, so it stays valid through the later free, parse and
    // reset.
    pupnp_scpd_state_variable_array *array = &scpd.get()->state_variables;
    const uint32_t count = pu_array_count(array);
    ASSERT_EQ(count, k_fixture_variables.size());
    EXPECT_EQ(pupnp_scpd_state_variable_array_find_name(array, "A_ARG_TYPE_Count"), 8u);
    // A name that is not found is reported as the element count, not as a negative value or an
    // error.
    EXPECT_EQ(pupnp_scpd_state_variable_array_find_name(array, "X_Nothing"), count);

    // Valid positions run from 0 to count - 1, so count itself is refused and nothing is removed.
    EXPECT_FALSE(pupnp_scpd_state_variable_array_remove_object(array, count));
    ASSERT_TRUE(pupnp_scpd_state_variable_array_remove_object(array, 1));
    std::vector<std::string> expected = k_fixture_variables;
    expected.erase(expected.begin() + 1);
    EXPECT_EQ(variables(*scpd.get()), expected);

    // After the removal 12 elements are left. Truncating to the old count of 13 would lengthen the
    // array and is refused; 12 equals the current length and is accepted, and 3 really shortens
    // it.
    EXPECT_FALSE(pupnp_scpd_state_variable_array_truncate_length_object(array, count));
    ASSERT_TRUE(pupnp_scpd_state_variable_array_truncate_length_object(array, count - 1));
    ASSERT_TRUE(pupnp_scpd_state_variable_array_truncate_length_object(array, 3));
    expected.resize(3);
    EXPECT_EQ(variables(*scpd.get()), expected);
    // This form takes no length and empties the array; the free that follows also has to leave
    // data null.
    ASSERT_TRUE(pupnp_scpd_state_variable_array_truncate_object(array));
    EXPECT_EQ(pu_array_count(array), 0u);
    pupnp_scpd_state_variable_array_free_object(array);
    EXPECT_EQ(array->data, nullptr);
    // The freed array is usable again.
    ASSERT_TRUE(pupnp_scpd_parse_file(scpd.get(), k_fixture.c_str()));
    // Reset empties the variables and the action names together, and the holder's destructor still
    // runs its free afterwards.
    pupnp_scpd_reset(scpd.get());
    EXPECT_EQ(pu_array_count(array), 0u);
    EXPECT_TRUE(actions(*scpd.get()).empty());
}

}  // namespace
