// Tests of the change-event records and their lists: ownership of the strings, truncation and
// removal bounds, and deep copies that leave nothing half owned when memory runs out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "cdsrdb/pcdsrdb_event.h"
#include "util/pu_alloc.h"

namespace {

// Allocation failure injection: the n-th allocation from now on fails.
int allocations_until_failure = -1;
// Counts down to 0 and then returns null for every further call, while a negative counter never
// fails. Starting at 2, two calls succeed as the counter goes 2, 1, 0, and the third gets null.
void *failing_alloc(size_t size) {
    if (allocations_until_failure == 0) return nullptr;
    if (allocations_until_failure > 0) --allocations_until_failure;
    return malloc(size);
}
// Puts the failing handler in place for one scope. The destructor restores normal allocation even
// when an assertion leaves the scope early, so clean-up and later tests are unaffected. Handler
// and counter are global, so instances must not be nested: the inner one would switch the outer
// one off.
struct failing_allocations {
    explicit failing_allocations(int succeed_first) {
        allocations_until_failure = succeed_first;
        pu_alloc_set_alloc_handler(failing_alloc);
    }
    ~failing_allocations() {
        pu_alloc_set_alloc_handler(nullptr);
        allocations_until_failure = -1;
    }
};

// Building a std::string from a null pointer is undefined, so null gets a visible text of its own;
// an absent string then never compares equal to an empty one.
std::string text(const char *s) {
    return s ? std::string(s) : std::string("<null>");
}

class EventListTest : public ::testing::Test {
protected:
    void SetUp() override { pcdsrdb_event_array_init(&list); }
    void TearDown() override { pcdsrdb_event_array_free_object(&list); }

    // The record is not freed after the append: its id string now belongs to the list, and
    // TearDown releases it with the list.
    void add_modified(const char *id, uint32_t update_id) {
        pcdsrdb_event e;
        pcdsrdb_event_init(&e);
        ASSERT_TRUE(pcdsrdb_event_set_object_modified(&e, update_id, id));
        ASSERT_TRUE(pu_array_catn(&list, &e, 1));
    }
    const pcdsrdb_event &at(const pu_array &l, uint32_t i) {
        return *static_cast<const pcdsrdb_event *>(pu_array_get_pos(&l, i));
    }
    // Puts a comma after each id, so three records give "a,b,c," and an empty list gives "". One
    // comparison thus checks number, order and content.
    std::string ids(const pu_array &l) {
        std::string out;
        for (uint32_t i = 0; i < pu_array_count(&l); ++i) out += text(at(l, i).object_id) + ",";
        return out;
    }
    pu_array list;
};

TEST(EventRecordTest, SettersStoreKindAndOnlyTheGivenStrings) {
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    ASSERT_TRUE(pcdsrdb_event_set_object_added(&e, 7, "A1", nullptr, "object.item"));
    EXPECT_EQ(e.kind, PCDSRDB_EVENT_OBJECT_ADDED);
    EXPECT_EQ(e.update_id, 7u);
    EXPECT_EQ(text(e.object_id), "A1");
    EXPECT_EQ(e.parent_id, nullptr);
    EXPECT_EQ(text(e.class_name), "object.item");
    pcdsrdb_event_free(&e);

    pcdsrdb_event_init(&e);
    ASSERT_TRUE(pcdsrdb_event_set_object_added(&e, 8, "A2", "", nullptr));
    EXPECT_EQ(text(e.parent_id), "");  // empty is kept apart from absent
    EXPECT_EQ(e.class_name, nullptr);
    pcdsrdb_event_free(&e);

    pcdsrdb_event_init(&e);
    ASSERT_TRUE(pcdsrdb_event_set_object_deleted(&e, 9, "D"));
    EXPECT_EQ(e.kind, PCDSRDB_EVENT_OBJECT_DELETED);
    // The copy goes in uninitialised, so its null strings below must have been written by the copy
    // function.
    pcdsrdb_event copy;
    ASSERT_TRUE(pcdsrdb_event_copy(&copy, &e));
    EXPECT_EQ(copy.kind, PCDSRDB_EVENT_OBJECT_DELETED);
    EXPECT_EQ(copy.update_id, 9u);
    // Equal text at a different address shows that each record has its own string, which is why
    // both are freed.
    EXPECT_NE(copy.object_id, e.object_id);
    EXPECT_EQ(text(copy.object_id), "D");
    EXPECT_EQ(copy.parent_id, nullptr);
    EXPECT_EQ(copy.class_name, nullptr);
    pcdsrdb_event_free(&copy);
    pcdsrdb_event_free(&e);
}

TEST(EventRecordTest, FailedCopyOwnsNothing) {
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    ASSERT_TRUE(pcdsrdb_event_set_object_added(&e, 1, "id", "parent", "class"));
    // Three strings mean at least three allocations. Letting 0, 1 and 2 of them succeed makes the
    // first, second and third fail in turn.
    for (int ok_first = 0; ok_first < 3; ++ok_first) {
        pcdsrdb_event copy;
        {
            failing_allocations inject(ok_first);
            EXPECT_FALSE(pcdsrdb_event_copy(&copy, &e));
        }
        // The loop never frees the copy, so a string that the failed call had left behind would
        // leak.
        EXPECT_EQ(copy.object_id, nullptr);
        EXPECT_EQ(copy.parent_id, nullptr);
        EXPECT_EQ(copy.class_name, nullptr);
    }
    pcdsrdb_event_free(&e);
}

TEST_F(EventListTest, TruncateBounds) {
    EXPECT_TRUE(pcdsrdb_event_array_truncate_length_object(&list, 0));
    EXPECT_FALSE(pcdsrdb_event_array_truncate_length_object(nullptr, 0));
    add_modified("a", 1);
    add_modified("b", 2);
    add_modified("c", 3);
    // Truncation does not grow a list: 5 is refused for three records and changes nothing, while
    // the current length 3 is accepted.
    EXPECT_FALSE(pcdsrdb_event_array_truncate_length_object(&list, 5));
    EXPECT_EQ(ids(list), "a,b,c,");
    EXPECT_TRUE(pcdsrdb_event_array_truncate_length_object(&list, 3));
    EXPECT_EQ(ids(list), "a,b,c,");
    EXPECT_TRUE(pcdsrdb_event_array_truncate_length_object(&list, 1));
    EXPECT_EQ(ids(list), "a,");
    EXPECT_TRUE(pcdsrdb_event_array_truncate_object(&list));
    EXPECT_EQ(pu_array_count(&list), 0u);
    // An emptied list takes new records without being initialised again.
    add_modified("d", 4);
    EXPECT_EQ(ids(list), "d,");
}

TEST_F(EventListTest, RemoveClosesTheGapAndRefusesPositionsWithoutRecord) {
    add_modified("a", 1);
    add_modified("b", 2);
    add_modified("c", 3);
    EXPECT_TRUE(pcdsrdb_event_array_remove_object(&list, 1));
    EXPECT_EQ(ids(list), "a,c,");
    // Positions that hold no record leave the list usable with all its records.
    EXPECT_FALSE(pcdsrdb_event_array_remove_object(&list, 2));
    // UINT32_MAX + 1 wraps to 0 in 32 bits, so a bounds check that adds one to the position would
    // let this value through.
    EXPECT_FALSE(pcdsrdb_event_array_remove_object(&list, UINT32_MAX));
    EXPECT_EQ(ids(list), "a,c,");
    add_modified("e", 5);
    EXPECT_EQ(ids(list), "a,c,e,");
}

TEST_F(EventListTest, CatCopiesDeeplyInOrder) {
    add_modified("a", 1);
    pcdsrdb_event e;
    pcdsrdb_event_init(&e);
    ASSERT_TRUE(pcdsrdb_event_set_object_added(&e, 2, "b", "0", "object.container"));
    ASSERT_TRUE(pu_array_catn(&list, &e, 1));

    pu_array kept;
    pcdsrdb_event_array_init(&kept);
    ASSERT_TRUE(pcdsrdb_event_array_cat(&kept, &list));
    // The source strings are freed before the copies are read, so a shallow copy would show up as
    // a read of freed memory.
    pcdsrdb_event_array_truncate_object(&list);  // the producer's list goes away
    ASSERT_EQ(pu_array_count(&kept), 2u);
    EXPECT_EQ(ids(kept), "a,b,");
    EXPECT_EQ(text(at(kept, 1).parent_id), "0");
    EXPECT_EQ(text(at(kept, 1).class_name), "object.container");
    EXPECT_EQ(at(kept, 1).update_id, 2u);
    pcdsrdb_event_array_free_object(&kept);
}

TEST_F(EventListTest, FailedCatKeepsWhatWasCopied) {
    add_modified("first", 1);
    add_modified("second", 2);
    add_modified("third", 3);
    pu_array kept;
    pcdsrdb_event_array_init(&kept);
    {
        // The first record needs its string and the array's storage; the second string fails.
        failing_allocations inject(2);
        // A failed append is not rolled back: the fully copied first record stays, and the caller
        // still has to free the target list.
        EXPECT_FALSE(pcdsrdb_event_array_cat(&kept, &list));
    }
    EXPECT_EQ(ids(kept), "first,");
    pcdsrdb_event_array_free_object(&kept);
    pcdsrdb_event_array_free_object(nullptr);
}

TEST_F(EventListTest, AddedAndDeletedRecordsAppendOrLeaveTheListAsItWas) {
    ASSERT_TRUE(pcdsrdb_event_array_add_object_added(&list, 7, "12", "3", "object.item"));
    ASSERT_TRUE(pcdsrdb_event_array_add_object_deleted(&list, 8, "13"));
    ASSERT_EQ(ids(list), "12,13,");
    EXPECT_EQ(at(list, 0).kind, PCDSRDB_EVENT_OBJECT_ADDED);
    EXPECT_EQ(text(at(list, 0).parent_id), "3");
    EXPECT_EQ(text(at(list, 0).class_name), "object.item");
    EXPECT_EQ(at(list, 1).kind, PCDSRDB_EVENT_OBJECT_DELETED);
    EXPECT_EQ(at(list, 1).update_id, 8u);
    EXPECT_EQ(at(list, 1).parent_id, nullptr);
    // Every allocation point in turn fails: the list keeps its two records and nothing leaks.
    for (int ok_first = 0; ok_first < 4; ++ok_first) {
        failing_allocations inject(ok_first);
        // Success means that no allocation point is left to fail, so the loop ends there. How many
        // there are depends on the three strings and on whether the array has to grow.
        if (pcdsrdb_event_array_add_object_added(&list, 9, "14", "3", "object.item")) break;
        EXPECT_EQ(ids(list), "12,13,") << ok_first;
    }
}

}  // namespace
