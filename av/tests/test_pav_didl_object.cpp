// DIDL-Lite objects: class derivation, equality, the dlnaManaged checks, lookups by name and
// the object-array operations.
#include <gtest/gtest.h>

#include <string>

#include "av/pav_didl_name.h"
#include "av/pav_didl_object.h"
#include "av/tests/pav_didl_test_util.h"

namespace {

using pav_testing::attr;
using pav_testing::didl;
using pav_testing::object_array;

// The rows pin the match to whole dot-separated parts. "object.item.video" is a textual prefix of
// "object.item.videoItem", and "object.itemx" starts with "object.item", yet both must give false.
// A class counts as derived from itself, and the empty base matches nothing.
TEST(PavDidlObject, ClassDerivation) {
    const struct {
        const char *cls;
        const char *base;
        bool derived;
    } cases[] = {
        {"object.item.videoItem", "object.item", true},
        {"object.item.videoItem", "object.item.videoItem", true},
        {"object.item.videoItem", "object.item.video", false},
        {"object.item.videoItem.movie", "object", true},
        {"object.item", "object.item.videoItem", false},
        {"object.itemx", "object.item", false},
        {"object.item", "", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(pav_didl_class_is_derived_from(c.cls, c.base), c.derived)
            << c.cls << " / " << c.base;
    }
    object_array a;
    ASSERT_TRUE(
        a.parse(didl("<item><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
                     "<upnp:class>object.item.videoItem</upnp:class></item><item/>")));
    EXPECT_TRUE(pav_didl_object_is_derived_from(&a[0], "object.item.audioItem"));
    EXPECT_FALSE(pav_didl_object_is_derived_from(&a[0], "object.item.videoItem"))
        << "only the first class counts";
    // The second item has no upnp:class at all, so it is not even derived from the root class
    // "object".
    EXPECT_FALSE(pav_didl_object_is_derived_from(&a[1], "object"));
}

// Object 0 is the reference and the others differ from it in one respect each: 1 swaps the two
// properties, 4 changes the id, 5 the element name, 7 only the case of the title, and 6 adds an
// attribute. Object 2 is an exact repeat.
TEST(PavDidlObject, EqualityFollowsOrder) {
    object_array a;
    ASSERT_TRUE(a.parse(didl(
        "<item id=\"1\"><dc:title>t</dc:title><upnp:genre>g</upnp:genre></item>"
        "<item id=\"1\"><upnp:genre>g</upnp:genre><dc:title>t</dc:title></item>"
        "<item id=\"1\"><dc:title>t</dc:title><upnp:genre>g</upnp:genre></item>"
        "<item id=\"1\"><dc:title>t</dc:title><upnp:genre genre=\"x\">g</upnp:genre></item>"
        "<item id=\"2\"><dc:title>t</dc:title><upnp:genre>g</upnp:genre></item>"
        "<container id=\"1\"><dc:title>t</dc:title><upnp:genre>g</upnp:genre></container>"
        "<item id=\"1\" restricted=\"1\"><dc:title>t</dc:title><upnp:genre>g</upnp:genre></item>"
        "<item id=\"1\"><dc:title>T</dc:title><upnp:genre>g</upnp:genre></item>")));
    ASSERT_EQ(a.size(), 8u);
    EXPECT_TRUE(pav_didl_object_equal(&a[0], &a[2]));
    for (uint32_t i : {1u, 4u, 5u, 6u, 7u}) {
        EXPECT_FALSE(pav_didl_object_equal(&a[0], &a[i])) << i;
    }
    // "genre" is not an attribute name, so object 3 equals object 0.
    EXPECT_TRUE(pav_didl_object_equal(&a[0], &a[3]));
}

// The _ok columns are the return values and the columns beside them the flag that is written. For
// a container with restricted="0", 00000001 and 00000008 give upload, 00000006 gives destroy, and
// a malformed value makes both calls fail. For an item the upload call succeeds with false in all
// rows, even with the seven-digit value that makes the destroy call fail.
TEST(PavDidlObject, ManagedFlags) {
    const struct {
        const char *element;
        const char *attributes;
        bool destroy_ok, destroy;
        bool upload_ok, upload;
    } cases[] = {
        {"item", "restricted=\"0\" dlna:dlnaManaged=\"00000004\"", true, true, true, false},
        {"item", "restricted=\"1\" dlna:dlnaManaged=\"00000004\"", true, false, true, false},
        {"item", "dlna:dlnaManaged=\"00000004\"", false, false, true, false},
        {"item", "restricted=\"0\"", true, false, true, false},
        {"item", "restricted=\"0\" dlna:dlnaManaged=\"0000004\"", false, false, true, false},
        {"item", "restricted=\"maybe\"", false, false, true, false},
        {"container", "restricted=\"false\" dlna:dlnaManaged=\"00000001\"", true, false, true,
         true},
        {"container", "restricted=\"0\" dlna:dlnaManaged=\"00000008\"", true, false, true, true},
        {"container", "restricted=\"0\" dlna:dlnaManaged=\"00000006\"", true, true, true, false},
        {"container", "restricted=\"true\" dlna:dlnaManaged=\"0000000F\"", true, false, true,
         false},
        {"container", "restricted=\"0\"", true, false, true, false},
        {"container", "dlna:dlnaManaged=\"00000001\"", false, false, false, false},
        {"container", "restricted=\"0\" dlna:dlnaManaged=\"xyz\"", false, false, false, false},
    };
    for (const auto &c : cases) {
        object_array a;
        const std::string body = std::string("<") + c.element + " " + c.attributes + "/>";
        ASSERT_TRUE(a.parse(didl(body))) << body;
        // The flag starts as true before each call, so an expected false proves that the call
        // wrote it.
        pu_bool flag = true;
        EXPECT_EQ(pav_didl_object_is_managed_destroy(&a[0], &flag), c.destroy_ok) << body;
        // After a failed call the flag is not looked at: callers may rely on it only when the
        // function returns true.
        if (c.destroy_ok) {
            EXPECT_EQ(flag, c.destroy) << body;
        }
        flag = true;
        EXPECT_EQ(pav_didl_object_is_managed_upload(&a[0], &flag), c.upload_ok) << body;
        if (c.upload_ok) {
            EXPECT_EQ(flag, c.upload) << body;
        }
    }
}

TEST(PavDidlObject, LookupsByInternedName) {
    object_array a;
    ASSERT_TRUE(a.parse(
        didl("<item id=\"1\"><res>a</res><dc:title>t</dc:title><res>b</res><res>c</res></item>")));
    const pav_didl_object_property_array *p = a[0].properties;
    const char *res = pav_didl_element_name_res();
    EXPECT_EQ(pav_didl_object_property_array_count(p, res), 3u);
    // The index counts only the properties of the given name. The title between the first two res
    // elements is skipped, so 0, 1 and 2 give a, b and c, and 3 is one past the end.
    EXPECT_STREQ(pav_didl_object_property_array_find(p, res, 2)->value, "c");
    EXPECT_EQ(pav_didl_object_property_array_find(p, res, 3), nullptr);
    EXPECT_EQ(pav_didl_object_property_array_count(nullptr, res), 0u);
    EXPECT_EQ(pav_didl_object_property_array_find(nullptr, res, 0), nullptr);
    // The copy has the same characters at another address, so it matches nothing. Callers have to
    // pass the pointer that the name functions return, not a string of their own.
    const std::string copy = "res";
    EXPECT_EQ(pav_didl_object_property_array_count(p, copy.c_str()), 0u)
        << "names compare by pointer";
    EXPECT_EQ(pav_didl_object_attribute_array_get_value(nullptr, pav_didl_attribute_name_id()),
              nullptr);
    pav_didl_object_attribute_array empty = {0, nullptr};
    EXPECT_EQ(pav_didl_object_attribute_array_get_value(&empty, pav_didl_attribute_name_id()),
              nullptr);
}

TEST(PavDidlObject, ArrayOperations) {
    object_array a;
    ASSERT_TRUE(a.parse(didl("<item id=\"c\"/><item id=\"a\"/><item/><item id=\"b\"/>")));
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(pav_didl_object_array_find_id(a.get(), "a"), 1u);
    EXPECT_EQ(pav_didl_object_array_find_id(a.get(), "b"), 3u);
    // An id that is not found yields the number of objects, here 4, so a result must be compared
    // with the size before it is used as an index.
    EXPECT_EQ(pav_didl_object_array_find_id(a.get(), "z"), 4u);

    // Both comparators receive the attribute name through their untyped context argument. The cast
    // only removes const to fit that parameter.
    void *id = const_cast<char *>(pav_didl_attribute_name_id());
    EXPECT_LT(pav_didl_object_array_sort_comparator_by_attr(&a[1], &a[0], id), 0);
    EXPECT_GT(pav_didl_object_array_sort_comparator_by_attr(&a[0], &a[1], id), 0);
    // Object 2 has no id. A missing value sorts before any present one, and two missing values are
    // equal, which keeps the order consistent for sorting.
    EXPECT_EQ(pav_didl_object_array_sort_comparator_by_attr(&a[2], &a[2], id), 0);
    EXPECT_EQ(pav_didl_object_array_sort_comparator_by_attr(&a[2], &a[0], id), -1);
    EXPECT_EQ(pav_didl_object_array_sort_comparator_by_attr(&a[0], &a[2], id), 1);
    // The find comparator takes the bare key first and the object second. Against the object
    // without an id it returns 1, so the key sorts after it, in agreement with the order used by
    // the sort.
    EXPECT_EQ(pav_didl_object_array_find_comparator_by_attr("a", &a[1], id), 0);
    EXPECT_EQ(pav_didl_object_array_find_comparator_by_attr("a", &a[2], id), 1);
    ASSERT_TRUE(pu_array_sort(a.get(), pav_didl_object_array_sort_comparator_by_attr, id));
    // The sorted order is no id, a, b, c.
    EXPECT_EQ(attr(a[0], pav_didl_attribute_name_id()), nullptr);
    EXPECT_STREQ(attr(a[1], pav_didl_attribute_name_id()), "a");
    EXPECT_STREQ(attr(a[3], pav_didl_attribute_name_id()), "c");

    // Removing index 1 takes out "a" and moves the later objects down, which leaves no id, b, c.
    // Index 3 now equals the size and is refused.
    ASSERT_TRUE(pav_didl_object_array_remove_object(a.get(), 1));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_STREQ(attr(a[1], pav_didl_attribute_name_id()), "b");
    EXPECT_FALSE(pav_didl_object_array_remove_object(a.get(), 3));

    // Truncation can only shorten. A length of 4 for 3 objects is refused and leaves the array as
    // it was, an equal length succeeds without a change, and the form without a length empties the
    // array.
    EXPECT_FALSE(pav_didl_object_array_truncate_length_object(a.get(), 4));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(pav_didl_object_array_truncate_length_object(a.get(), 3));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_TRUE(pav_didl_object_array_truncate_length_object(a.get(), 1));
    EXPECT_EQ(a.size(), 1u);
    EXPECT_TRUE(pav_didl_object_array_truncate_object(a.get()));
    EXPECT_EQ(a.size(), 0u);
}

// An array whose failed flag is set still frees its objects (checked by the leak sanitizer).
TEST(PavDidlObject, FreesObjectsOfAFailedArray) {
    // A plain pu_array is used here so that the test makes the freeing call itself. The array is
    // marked as failed only after the parse, when it already holds two objects.
    pu_array a;
    pu_array_init(&a, sizeof(pav_didl_object));
    const std::string text = didl("<item id=\"1\"/><item id=\"2\"/>");
    ASSERT_TRUE(pav_didl_parser_packed_parse(text.data(), text.size(), &a));
    pu_array_fail(&a);
    pav_didl_object_array_free_object(&a);
    EXPECT_EQ(a.data, nullptr);
}

TEST(PavDidlObject, InitFreeAndCopyWithoutOperations) {
    pav_didl_object o;
    pav_didl_object_init(&o);
    EXPECT_EQ(o.name, nullptr);
    EXPECT_EQ(o.storage, nullptr);
    pav_didl_object d;
    // An initialised object has no copy operation, so the copy reports false, as it does for a
    // null source. The destination needs no initialisation beforehand and is not freed after a
    // failed copy.
    EXPECT_FALSE(pav_didl_object_copy(&o, &d));
    EXPECT_FALSE(pav_didl_object_copy(nullptr, &d));
    // Freeing accepts null as well as an object that has no free operation.
    pav_didl_object_free(nullptr);
    pav_didl_object_free(&o);
}

}  // namespace
