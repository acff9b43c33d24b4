// The checks of uploaded DIDL-Lite objects, on objects parsed from text: a table of new
// objects with the rule each one breaks, the properties' own rules, and the createClass rules
// of containers.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "av/pmsd_didl_check.h"

namespace {

// Feeds small DIDL-Lite fragments through the real parser and checks what the validity functions
// say about the result. A fragment is wrapped in a root element that declares the namespaces,
// parsed into an object that frees itself, and passed on as a pointer. The tests first assert that
// parsing worked, so a refusal by the parser is not mistaken for a refusal by the check. Whole
// objects come first, then single properties, then the classes a container lets clients create.
std::string didl(const std::string &object) {
    return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
           "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
           "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">" +
           object + "</DIDL-Lite>";
}

// Holds the one object parsed from a fragment and frees it on destruction. Parsing failure, no
// object, or more than one object all show up as a null get().
class parsed {
public:
    explicit parsed(const std::string &object) {
        // Initialised before parsing because the destructor frees the array whether or not the
        // parse succeeded.
        pu_array_init(&objects_, sizeof(pav_didl_object));
        std::string text = didl(object);
        ok_ = pav_didl_parser_packed_parse(text.data(), text.size(), &objects_) &&
              pu_array_count(&objects_) == 1;
    }
    ~parsed() { pav_didl_object_array_free_object(&objects_); }
    // The pointer leads into objects_, so it is valid only while this parsed lives.
    const pav_didl_object *get() const {
        return ok_ ? static_cast<const pav_didl_object *>(pu_array_get_pos(&objects_, 0)) : nullptr;
    }

private:
    pu_array objects_;
    bool ok_ = false;
};

// Leaves the item element open: each case appends its properties and must close it with </item>.
// The id is present but empty, which the check of new objects accepts, whereas a missing id is
// refused.
const std::string kItem = "<item id=\"\" parentID=\"3\" restricted=\"0\">";
const std::string kTitle = "<dc:title>t</dc:title>";
const std::string kMusic = "<upnp:class>object.item.audioItem.musicTrack</upnp:class>";

TEST(DidlCheck, NewObjects) {
    // Everything a storageVolume needs. A storageSystem needs storageMaxPartition too, so the same
    // text passes for the one and fails for the other.
    const std::string storage =
        "<upnp:storageTotal>-1</upnp:storageTotal><upnp:storageUsed>-1</upnp:storageUsed>"
        "<upnp:storageFree>-1</upnp:storageFree><upnp:storageMedium>UNKNOWN</upnp:storageMedium>";
    // Most refused rows differ from an accepted one in a single point, so the result can be put
    // down to one rule. The title rows sit on both sides of the limit: 1024 bytes pass and 1025 do
    // not. Repeating a property depends on its name: two genres pass, two albums fail.
    struct {
        std::string object;
        bool valid;
        const char *why;
    } cases[] = {
        {kItem + kTitle + kMusic + "<res protocolInfo=\"*:*:audio/mpeg:*\"></res></item>", true,
         "an item with an empty res"},
        {"<item parentID=\"3\" restricted=\"0\">" + kTitle + kMusic + "</item>", false, "no id"},
        {"<item id=\"\" restricted=\"0\">" + kTitle + kMusic + "</item>", false, "no parentID"},
        {"<item id=\"\" parentID=\"3\">" + kTitle + kMusic + "</item>", false, "no restricted"},
        {kItem + kMusic + "</item>", false, "no title"},
        {kItem + kTitle + "</item>", false, "no class"},
        {kItem + kTitle + "<upnp:class>object.container</upnp:class></item>", false,
         "a container class on an item"},
        {kItem + kTitle + kMusic + "<upnp:album>a</upnp:album><upnp:album>b</upnp:album></item>",
         false, "two albums"},
        {kItem + kTitle + kMusic + "<upnp:genre>a</upnp:genre><upnp:genre>b</upnp:genre></item>",
         true, "two genres"},
        {kItem + kTitle + kMusic +
             "<desc id=\"a\" nameSpace=\"urn:x\"></desc><desc id=\"b\" nameSpace=\"urn:x\">v</desc>"
             "</item>",
         true, "two desc blocks, one empty"},
        {kItem + kTitle + kMusic +
             "<upnp:createClass includeDerived=\"1\">object.item</upnp:createClass></item>",
         false, "createClass on an item"},
        {kItem + "<dc:title>" + std::string(1024, 'x') + "</dc:title>" + kMusic + "</item>", true,
         "a title of 1024 bytes"},
        {kItem + "<dc:title>" + std::string(1025, 'x') + "</dc:title>" + kMusic + "</item>", false,
         "a title of 1025 bytes"},
        {"<container id=\"\" parentID=\"3\" restricted=\"0\">" + kTitle +
             "<upnp:class>object.container.storageFolder</upnp:class>"
             "<upnp:storageUsed>-1</upnp:storageUsed></container>",
         true, "a storage folder"},
        {"<container id=\"\" parentID=\"3\" restricted=\"0\">" + kTitle +
             "<upnp:class>object.container.storageFolder</upnp:class></container>",
         false, "a storage folder without storageUsed"},
        {"<container id=\"\" parentID=\"3\" restricted=\"0\">" + kTitle +
             "<upnp:class>object.container.storageFolder</upnp:class>"
             "<upnp:storageUsed>100</upnp:storageUsed></container>",
         false, "a storage value other than -1"},
        {"<container id=\"\" parentID=\"3\" restricted=\"0\">" + kTitle +
             "<upnp:class>object.container.storageVolume</upnp:class>" + storage + "</container>",
         true, "a storage volume"},
        {"<container id=\"\" parentID=\"3\" restricted=\"0\">" + kTitle +
             "<upnp:class>object.container.storageSystem</upnp:class>" + storage + "</container>",
         false, "a storage system without storageMaxPartition"},
    };
    for (const auto &c : cases) {
        parsed o(c.object);
        // The table has invalid objects, not unparsable ones; a null here means the parser refused
        // the text and the check never ran.
        ASSERT_NE(o.get(), nullptr) << c.why;
        EXPECT_EQ(pmsd_didl_is_valid_new_object(o.get()), c.valid) << c.why;
    }
}

TEST(DidlCheck, Properties) {
    // Emptiness is judged per property: an empty res value and an empty importUri pass, but an
    // empty size or album does not. Formats are strict too: 2024-05-07 passes, while 2024-05-7
    // fails for its one-digit day.
    struct {
        std::string property;
        bool valid;
    } cases[] = {
        {"<res protocolInfo=\"*:*:video/mpeg:*\" duration=\"0:01:02.500\"></res>", true},
        {"<res protocolInfo=\"*:*:video/mpeg:*\" duration=\"62s\">u</res>", false},
        {"<res>u</res>", false},
        {"<res protocolInfo=\"*:*:video/mpeg:*\" importUri=\"\"></res>", true},
        {"<res protocolInfo=\"*:*:video/mpeg:*\" size=\"\"></res>", false},
        {"<dc:date>2024-05-07</dc:date>", true},
        {"<dc:date>2024/05/07</dc:date>", false},
        {"<dc:date>2024-05-7</dc:date>", false},
        {"<upnp:album></upnp:album>", false},
        {"<upnp:searchClass>object.item</upnp:searchClass>", false},
    };
    for (const auto &c : cases) {
        // The property under test goes after the title and the class, which puts it at index 2.
        parsed o(kItem + kTitle + kMusic + c.property + "</item>");
        ASSERT_NE(o.get(), nullptr) << c.property;
        // Three means title, class and the tested property. A property dropped by the parser would
        // leave two, and index 2 below would be past the end.
        ASSERT_EQ(o.get()->properties->count, 3u) << c.property;
        const pav_didl_object_property *p = &o.get()->properties->properties[2];
        EXPECT_EQ(pmsd_didl_is_valid_property(p), c.valid) << c.property;
    }
    // The parser drops a desc without an id, so that one is built by hand.
    pav_didl_object_attribute ns[] = {{pav_didl_get_attribute_name("nameSpace"), "urn:x"}};
    // One attribute, nameSpace, and no id.
    pav_didl_object_attribute_array ns_only = {1, ns};
    // Points at the local arrays above and is not owned by a parsed, so nothing has to be freed.
    pav_didl_object_property desc = {pav_didl_get_element_name("desc"), "", &ns_only};
    EXPECT_FALSE(pmsd_didl_is_valid_property(&desc));
    // The multi-value rule behind the table of new objects: desc may repeat, dc:title may not.
    EXPECT_TRUE(pmsd_didl_is_multi_valued_property("desc"));
    EXPECT_FALSE(pmsd_didl_is_multi_valued_property("dc:title"));
    EXPECT_TRUE(pmsd_didl_is_class_property("upnp:searchClass"));
    EXPECT_FALSE(pmsd_didl_is_class_property("upnp:genre"));
    EXPECT_TRUE(pmsd_didl_is_required_property("dc:title", "object.item"));
    // Whether a property is required depends on the class: storageMaxPartition is needed by a
    // storageSystem but not by a storageVolume.
    EXPECT_TRUE(pmsd_didl_is_required_property("upnp:storageMaxPartition",
                                               "object.container.storageSystem"));
    EXPECT_FALSE(pmsd_didl_is_required_property("upnp:storageMaxPartition",
                                                "object.container.storageVolume"));
    // A storageFolder must have storageUsed, as the table of new objects shows, but not
    // storageTotal.
    EXPECT_FALSE(
        pmsd_didl_is_required_property("upnp:storageTotal", "object.container.storageFolder"));
}

TEST(DidlCheck, CreatableClasses) {
    // Like kItem, this leaves its element open so that createClass entries can be added.
    const std::string head = "<container id=\"c\" parentID=\"0\" restricted=\"0\">" + kTitle +
                             "<upnp:class>object.container</upnp:class>";
    // Has no createClass entry, which restricts nothing: videoItem is accepted below.
    parsed open(head + "</container>");
    // includeDerived="yes" counts as true, so musicTrack is accepted under audioItem. With "0"
    // only the named class counts: imageItem is accepted and imageItem.photo refused.
    parsed audio(head +
                 "<upnp:createClass includeDerived=\"yes\">object.item.audioItem</upnp:createClass>"
                 "<upnp:createClass includeDerived=\"0\">object.item.imageItem</upnp:createClass>"
                 "</container>");
    // "TRUE" is not taken as either value, and the whole entry stops counting: even the exact
    // class object.item is refused, which a plain "0" would have allowed.
    parsed unreadable(
        head +
        "<upnp:createClass includeDerived=\"TRUE\">object.item</upnp:createClass></container>");
    // Also has no createClass, but is refused where the open container is accepted, because an
    // item cannot hold children.
    parsed item(kItem + kTitle + kMusic + "</item>");
    struct {
        // A reference, because parsed frees its array in the destructor and defines no copy
        // constructor; the table must not copy it.
        const parsed &container;
        const char *cls;
        bool creatable;
    } cases[] = {
        {open, "object.item.videoItem", true},
        {audio, "object.item.audioItem.musicTrack", true},
        {audio, "object.item.audioItem", true},
        {audio, "object.item.imageItem", true},
        {audio, "object.item.imageItem.photo", false},
        {audio, "object.item.videoItem", false},
        {unreadable, "object.item", false},
        {item, "object.item", false},
    };
    for (const auto &c : cases) {
        ASSERT_NE(c.container.get(), nullptr);
        EXPECT_EQ(pmsd_didl_is_creatable_class(c.container.get(), c.cls), c.creatable) << c.cls;
    }
}

}  // namespace
