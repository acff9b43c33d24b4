// Hook lists (pairs, order, stopping, guarded changes from other threads), the resource flags,
// and the manager with its walks and calling protocol over scripted populators.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "av/pav_didl_parser.h"
#include "av/pav_didl_writer.h"
#include "av/pav_xml.h"
#include "metadata/pmetadata_common_populator.h"
#include "metadata/pmetadata_populator_manager.h"
#include "util/pu_alloc.h"

namespace {

// Drives hook lists, a real populator and the populator manager through their C entry points, and
// judges them mainly by the order of calls that reach the test's own callbacks. Hooks append to
// calls the text passed as their user pointer, while the scripted populators append a verb and
// their name to log_. Both logs are globals shared between tests, so the fixtures clear them in
// SetUp. The manager destroys the populators added to it, which is why most tests never free a
// fake themselves.
std::vector<std::string> calls;

// The user pointer is read as a C string, so a test must register this hook with a terminated char
// array. Returning true lets the walk go on to the next pair.
pu_bool record_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *user) {
    calls.push_back(static_cast<const char *>(user));
    return true;
}

// Records itself before it returns false, so the hook that stops a walk still shows up as the last
// entry in calls.
pu_bool failing_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *user) {
    calls.push_back(static_cast<const char *>(user));
    return false;
}

class PmetadataHookList : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        list_ = pmetadata_populator_hook_list_create();
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override { list_->destroy(list_); }
    // Null arguments are enough here because the hooks in these tests read nothing but their own
    // user pointer.
    pu_bool invoke() { return list_->invoke(list_, nullptr, nullptr, nullptr, nullptr); }
    pmetadata_populator_hook_list *list_ = nullptr;
};

TEST_F(PmetadataHookList, PairsAreAddedOnceAndCalledInOrder) {
    // Arrays rather than literals, because the user argument is a non-const void pointer. Their
    // addresses also serve as the identity of the pair.
    char a[] = "a", b[] = "b";
    EXPECT_TRUE(invoke()) << "an empty list succeeds";
    EXPECT_TRUE(list_->add(list_, record_hook, a));
    // The same function with the same user pointer is already in the list: the call still reports
    // success, but the walk below yields "a" once, not twice.
    EXPECT_TRUE(list_->add(list_, record_hook, a));
    EXPECT_TRUE(list_->add(list_, record_hook, b));
    EXPECT_TRUE(invoke());
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));

    calls.clear();
    char x[] = "x";
    EXPECT_TRUE(list_->remove(list_, record_hook, x)) << "a missing pair is not an error";
    // A pair is the function together with its user pointer, so failing_hook with a matches
    // nothing in the list, and that too counts as success.
    EXPECT_TRUE(list_->remove(list_, failing_hook, a));
    // One remove is enough although the pair was added twice, since the second add stored nothing;
    // only "b" is left to run.
    EXPECT_TRUE(list_->remove(list_, record_hook, a));
    EXPECT_TRUE(invoke());
    EXPECT_EQ(calls, (std::vector<std::string>{"b"}));
}

TEST_F(PmetadataHookList, FirstFalseStopsTheWalk) {
    char a[] = "a", b[] = "b", c[] = "c";
    ASSERT_TRUE(list_->add(list_, record_hook, a));
    ASSERT_TRUE(list_->add(list_, failing_hook, b));
    ASSERT_TRUE(list_->add(list_, record_hook, c));
    EXPECT_FALSE(invoke());
    // The hook returning false is the last one called: c is registered behind it and leaves no
    // entry.
    EXPECT_EQ(calls, (std::vector<std::string>{"a", "b"}));
}

// Writes through the user pointer, so a call made after the owner has deleted its counter would
// touch freed memory. The counter is atomic because another thread may read or free-run beside it.
pu_bool counting_hook(pmetadata_populator *, pmedia_metadata *, xmlDoc *, void *, void *user) {
    ++*static_cast<std::atomic<int> *>(user);
    return true;
}

TEST_F(PmetadataHookList, ChangedWhileAnotherThreadInvokes) {
    // One thread adds and removes hooks with its own user data while this one invokes; a hook
    // must never run with user data whose pair was already removed.
    constexpr int kRounds = 2000;
    std::atomic<int> own{0};
    // This pair stays in the list for the whole test, so each walk must hit it exactly once,
    // however the other pair comes and goes.
    ASSERT_TRUE(list_->add(list_, counting_hook, &own));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        for (int i = 0; i < kRounds && !stop; ++i) {
            // A new heap counter for each round gives each pair its own lifetime; a shared one
            // would hide a call that comes too late.
            auto *counter = new std::atomic<int>(0);
            ASSERT_TRUE(list_->add(list_, counting_hook, counter));
            ASSERT_TRUE(list_->remove(list_, counting_hook, counter));
            // After remove has returned the hook is never called with this counter again.
            delete counter;
        }
    });
    // Bounds the loop if the changer slows it down a lot. The steady clock is used because it does
    // not jump when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int invoked = 0;
    while (invoked < kRounds && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(invoke());
        ++invoked;
    }
    // The flag lets the changer leave before it has done all its rounds. It must be joined before
    // this function returns, since its lambda uses these locals by reference.
    stop = true;
    changer.join();
    // Compared with the walks actually made, not with kRounds, because the deadline may have ended
    // the loop early.
    EXPECT_EQ(own.load(), invoked);
}

TEST(PmetadataPopulator, FlagsAndHookTypes) {
    pmetadata_populator *p = pmetadata_common_populator_create();
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->is_external_resource_enabled(p));
    EXPECT_TRUE(p->is_internal_resource_enabled(p));
    // The setters return the populator they were given. The checks mix the function pointers, the
    // free functions and the plain field, to show that they all work on the same state.
    EXPECT_EQ(pmetadata_populator_set_internal_resource_enabled(p, false), p);
    EXPECT_FALSE(pmetadata_populator_is_internal_resource_enabled(p));
    EXPECT_EQ(p->internal_resource_enabled, 0);
    EXPECT_EQ(p->set_external_resource_enabled(p, false), p);
    EXPECT_FALSE(p->is_external_resource_enabled(p));

    char user[] = "u";
    EXPECT_TRUE(p->add_hook(p, "post_populate", record_hook, user));
    // Hook type names are matched with case, so this spelling is an unknown type and is refused
    // instead of being treated as "post_populate".
    EXPECT_FALSE(p->add_hook(p, "Post_Populate", record_hook, user));
    // A type that this populator does not offer is refused as well, even when the hook and user
    // pointer are valid.
    EXPECT_FALSE(p->add_hook(p, "pmetadata_albumart_populator_hook_type_post_add_albumart",
                             record_hook, user));
    EXPECT_FALSE(p->remove_hook(p, "POST_POPULATE", record_hook, user));
    // Added above under the literal name and removed here under the name the function returns, so
    // the two must denote the same hook type.
    EXPECT_TRUE(
        p->remove_hook(p, pmetadata_populator_hook_type_post_populate(), record_hook, user));
    p->destroy(p);
}

// A scripted populator: its answers are fixed, its calls are recorded.
struct fake_populator {
    // Must stay the first member: the manager only sees a pointer to the head, and fake() casts
    // that pointer back to the whole struct.
    pmetadata_populator head;
    const char *name;
    bool target;
    // Given when fake_check is called with existing zero, as it is for a new object;
    // answer_existing is given for any other value. Zero means no populate call, 1 asks for one
    // and 2 asks for a reparse.
    int32_t answer_new;
    int32_t answer_existing;
    bool populate_result;
    bool supports;
    // NULL makes fake_list fail, which is how a test scripts a populator that breaks off a list
    // walk.
    const char *info;
    bool destroyed_flag;
};

// A global rather than a fixture member, because the fakes are plain C callbacks without access to
// the fixture, and because fake_destroy still writes to it during TearDown.
std::vector<std::string> log_;

fake_populator *fake(pmetadata_populator *p) {
    return reinterpret_cast<fake_populator *>(p);
}

// The name is read before the block is released. Freeing the head pointer frees the whole fake, as
// the head lies at the start of the allocation; the name itself is not owned.
void fake_destroy(pmetadata_populator *p) {
    log_.push_back(std::string("destroy ") + fake(p)->name);
    pu_alloc_free(p);
}
// Leaves no log entry, so a populator that is not a target shows up only as a missing "check"
// line.
pu_bool fake_is_target(pmetadata_populator *p, pmedia_source *, const char *, xmlDoc *) {
    return fake(p)->target;
}
int32_t fake_check(pmetadata_populator *p, pmedia_source *, const char *, xmlDoc *,
                   int32_t existing) {
    log_.push_back(std::string("check ") + fake(p)->name);
    return existing ? fake(p)->answer_existing : fake(p)->answer_new;
}
// Does the target test itself, since the manager calls this entry without relying on is_target
// first. A fake with target false and answer 2 therefore logs "stored" but answers none.
int32_t fake_check_stored(pmetadata_populator *p, pmedia_source *, const char *,
                          const pav_didl_object *) {
    log_.push_back(std::string("stored ") + fake(p)->name);
    return fake(p)->target ? fake(p)->answer_existing : pmetadata_check_update_none;
}
// Logged before the result is returned, so a failed attempt is just as visible as a successful
// one.
pu_bool fake_populate(pmetadata_populator *p, pmedia_metadata *, xmlDoc *) {
    log_.push_back(std::string("populate ") + fake(p)->name);
    return fake(p)->populate_result;
}
pu_bool fake_supports(pmetadata_populator *p, const char *) {
    return fake(p)->supports;
}
// On a NULL info nothing is appended and false is returned; otherwise the result is that of the
// append.
pu_bool fake_list(pmetadata_populator *p, const char *, pu_str_array *list) {
    return fake(p)->info != nullptr && pu_str_array_cato(list, fake(p)->info);
}

// Builds a fake on zeroed memory, runs the head init and only then fills in the entries, so that
// the init cannot undo them. check_stored_object is left alone, and tests that want it set it
// themselves. The caller owns the result until it is added to a manager.
pmetadata_populator *make_fake(const char *name, bool target, int32_t answer_new,
                               int32_t answer_existing, bool populate_result) {
    auto *f = static_cast<fake_populator *>(pu_alloc_zero(sizeof(fake_populator)));
    pmetadata_populator_head_init(&f->head, name);
    f->head.destroy = fake_destroy;
    f->head.is_target = fake_is_target;
    f->head.check_update = fake_check;
    f->head.populate = fake_populate;
    f->head.is_mime_type_supported = fake_supports;
    f->head.get_protocol_info_list = fake_list;
    // The same two callbacks serve the protocol info and the upload entries, so supports and info
    // steer both kinds of list.
    f->head.is_upload_mime_type_supported = fake_supports;
    f->head.get_upload_profile_list = fake_list;
    f->name = name;
    f->target = target;
    f->answer_new = answer_new;
    f->answer_existing = answer_existing;
    f->populate_result = populate_result;
    f->supports = true;
    return &f->head;
}

class PmetadataManager : public ::testing::Test {
protected:
    void SetUp() override {
        log_.clear();
        pmetadata_populator_manager_init(&manager_);
        pmetadata_resource_url_base_init(&base_);
        pmedia_metadata_init(&metadata_);
    }
    void TearDown() override {
        // The manager goes first because its populators may still hold a pointer to base_.
        pmetadata_populator_manager_free(&manager_);
        pmetadata_resource_url_base_free(&base_);
    }
    void add(pmetadata_populator *p) {
        ASSERT_TRUE(pmetadata_populator_manager_add_populator(&manager_, p));
    }
    pmetadata_populator_manager manager_;
    pmetadata_resource_url_base base_;
    pmedia_metadata metadata_;
};

// The returned number steers the walk: zero ends it, any other value lets it continue, and the
// walk hands back the last value it got.
int32_t visit(pmetadata_populator *p, void *user) {
    log_.push_back(std::string("visit ") + p->id);
    return *static_cast<int32_t *>(user);
}

TEST_F(PmetadataManager, ForEachAndUrlBase) {
    // 7 rather than 1 shows that the visitor's own value is returned and not a plain true. An
    // empty manager has no such value and gives 0.
    int32_t go_on = 7;
    EXPECT_EQ(pmetadata_populator_manager_for_each(&manager_, visit, &go_on), 0);
    pmetadata_populator *early = make_fake("a", true, 1, 0, true);
    add(early);
    EXPECT_EQ(early->resource_url_base, nullptr) << "added before the base is set";
    pmetadata_populator_manager_set_resource_url_base(&manager_, &base_);
    // The base is copied into a populator when it is added, so it has to be set on the manager
    // before the populators that need it.
    EXPECT_EQ(early->resource_url_base, nullptr) << "earlier populators are not told";
    pmetadata_populator *late = make_fake("b", true, 1, 0, true);
    add(late);
    EXPECT_EQ(late->resource_url_base, &base_);
    EXPECT_EQ(pmetadata_populator_manager_for_each(&manager_, visit, &go_on), 7);
    EXPECT_EQ(log_, (std::vector<std::string>{"visit a", "visit b"}));
    log_.clear();
    int32_t stop = 0;
    EXPECT_EQ(pmetadata_populator_manager_for_each(&manager_, visit, &stop), 0);
    EXPECT_EQ(log_, (std::vector<std::string>{"visit a"}));

    log_.clear();
    // Freeing destroys the populators in the order they were added.
    pmetadata_populator_manager_free(&manager_);
    EXPECT_EQ(log_, (std::vector<std::string>{"destroy a", "destroy b"}));
    // TearDown frees the manager again, so it is put back into its initial state first.
    pmetadata_populator_manager_init(&manager_);
}

TEST_F(PmetadataManager, ProtocolInfoListsFollowTheOrder) {
    pmetadata_populator *a = make_fake("a", true, 1, 0, true);
    pmetadata_populator *b = make_fake("b", true, 1, 0, true);
    pmetadata_populator *c = make_fake("c", true, 1, 0, true);
    fake(a)->info = "*:*:audio/mpeg:DLNA.ORG_PN=MP3";
    // Makes the walk pass over b without asking it for a list, so its info text must not appear in
    // the result.
    fake(b)->supports = false;
    fake(b)->info = "skipped";
    fake(c)->info = "*:*:audio/mpeg:DLNA.ORG_PN=MP3X";
    add(a);
    add(b);
    add(c);
    pu_str_array list;
    pu_str_array_init(&list);
    ASSERT_TRUE(pmetadata_populator_manager_get_protocol_info_list(&manager_, "audio/mpeg", &list));
    // a and c each add one entry and b adds none, so position 1 holds the text of c.
    ASSERT_EQ(pu_array_count(&list.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&list, 1), "*:*:audio/mpeg:DLNA.ORG_PN=MP3X");
    // A populator that fails stops the walk.
    fake(a)->info = nullptr;
    pu_str_array_truncate(&list);
    // a now fails, and c, which still has info to give, is not reached. Had the walk gone on, the
    // list would hold one entry instead of none.
    EXPECT_FALSE(
        pmetadata_populator_manager_get_upload_profile_list(&manager_, "audio/mpeg", &list));
    EXPECT_EQ(pu_array_count(&list.list), 0u);
    pu_str_array_free(&list);
}

TEST_F(PmetadataManager, NewObjectRunsEveryWillingTarget) {
    add(make_fake("a", true, 1, 0, false));  // its failure does not stop the others
    add(make_fake("b", false, 1, 0, true));  // not a target
    add(make_fake("c", true, 0, 0, true));   // does not want to populate
    add(make_fake("d", true, 1, 0, true));
    // New objects are checked with existing zero, so answer_new decides: a and d answer 1 and are
    // populated, c answers 0 and is only checked, and b is dropped at the silent target test.
    pmetadata_populator_manager_populate_new(&manager_, &metadata_, nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"check a", "populate a", "check c", "check d",
                                              "populate d"}));
}

TEST_F(PmetadataManager, UpdateGoesOnPastAFailedPopulator) {
    add(make_fake("a", true, 1, 1, false));
    add(make_fake("b", true, 1, 0, true));
    add(make_fake("c", true, 1, 1, true));
    pu_bool changed = false, reparse = false;
    // Here answer_existing decides. a wants an update but fails, b answers 0, and c succeeds,
    // which alone is enough to set changed.
    pmetadata_populator_manager_update(&manager_, &metadata_, nullptr, &changed, &reparse);
    EXPECT_EQ(log_, (std::vector<std::string>{"check a", "populate a", "check b", "check c",
                                              "populate c"}));
    EXPECT_TRUE(changed);
    EXPECT_FALSE(reparse);

    // Only failures: nothing changed.
    log_.clear();
    // Position 2 is c, as the array keeps the order of adding. With c failing like a, no populate
    // call succeeds, and changed, still true from the first run, must be reset.
    fake(reinterpret_cast<pmetadata_populator *>(pu_ptr_array_get_pos(&manager_.populators, 2)))
        ->populate_result = false;
    pmetadata_populator_manager_update(&manager_, &metadata_, nullptr, &changed, &reparse);
    EXPECT_FALSE(changed);
}

TEST_F(PmetadataManager, ReparseStopsUpdateAndCheck) {
    add(make_fake("a", true, 1, 0, true));
    // Has the reparse answer 2 but is not a target, so it must not trigger a reparse; the one that
    // does is c.
    add(make_fake("b", false, 1, 2, true));
    add(make_fake("c", true, 1, 2, true));
    add(make_fake("d", true, 1, 1, true));
    // Starts as true to show that the update writes false even when it breaks off for a reparse.
    pu_bool changed = true, reparse = false;
    pmetadata_populator_manager_update(&manager_, &metadata_, nullptr, &changed, &reparse);
    EXPECT_TRUE(reparse);
    EXPECT_FALSE(changed);
    // d would accept an update but is never asked, and a reparse answer leads to no populate call
    // at all.
    EXPECT_EQ(log_, (std::vector<std::string>{"check a", "check c"}));

    log_.clear();
    EXPECT_EQ(pmetadata_populator_manager_check_update(&manager_, nullptr, "audio/mpeg", nullptr),
              pmetadata_check_update_reparse);
    EXPECT_EQ(log_, (std::vector<std::string>{"check a", "check c"}));
    // With the answer of c set to 0 the walk gets past it to d, whose answer 1 becomes the result.
    fake(reinterpret_cast<pmetadata_populator *>(pu_ptr_array_get_pos(&manager_.populators, 2)))
        ->answer_existing = 0;
    EXPECT_EQ(pmetadata_populator_manager_check_update(&manager_, nullptr, "audio/mpeg", nullptr),
              pmetadata_check_update_update);
}

// Populators with the parsed-object check are asked without a document; the document is made
// once, from the object, when the first populator without it is reached, and handed back.
TEST_F(PmetadataManager, StoredObjectCheckMakesTheDocumentOnlyWhenNeeded) {
    const char text[] =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
        "<item id=\"FS-7\" parentID=\"FS-1\"><dc:title>t</dc:title></item></DIDL-Lite>";
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ASSERT_TRUE(pav_didl_parser_packed_parse2(text, sizeof text - 1, true, &objects));
    ASSERT_EQ(pu_array_count(&objects), 1u);
    // Points into the array, so objects must stay alive until the last row has run.
    const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&objects, 0));
    struct populator_row {
        const char *name;
        bool stored_check;  // has check_stored_object
        bool target;
        int32_t answer;
    };
    // Traces of the rows: in the first, b is not a target and its 2 counts as 0. In the second,
    // the 2 from a ends the walk before b would need a document. In the third, b needs one and its
    // 1 ends the walk before c. In the fourth, a is no target, b causes the document and c still
    // answers from the object.
    struct row {
        std::vector<populator_row> populators;
        int32_t answer;
        bool document;
        std::vector<std::string> calls;
    } rows[] = {
        {{{"a", true, true, 0}, {"b", true, false, 2}}, 0, false, {"stored a", "stored b"}},
        {{{"a", true, true, 2}, {"b", false, true, 1}}, 2, false, {"stored a"}},
        {{{"a", true, true, 0}, {"b", false, true, 1}, {"c", true, true, 2}},
         1,
         true,
         {"stored a", "check b"}},
        {{{"a", false, false, 2}, {"b", false, true, 0}, {"c", true, true, 1}},
         1,
         true,
         {"check b", "stored c"}},
        {{}, 0, false, {}},
    };
    for (const row &r : rows) {
        // Destroys the fakes of the row before, which writes "destroy" entries; the log is
        // therefore cleared only after the new fakes are in place.
        pmetadata_populator_manager_free(&manager_);
        pmetadata_populator_manager_init(&manager_);
        for (const populator_row &p : r.populators) {
            pmetadata_populator *f = make_fake(p.name, p.target, 1, p.answer, true);
            if (p.stored_check) f->check_stored_object = fake_check_stored;
            add(f);
        }
        log_.clear();
        xmlDoc *doc = nullptr;
        // No row expects -1, so an answer that was never written would be noticed, even where 0 is
        // expected.
        int32_t answer = -1;
        ASSERT_TRUE(pmetadata_populator_manager_check_stored_object(
            &manager_, nullptr, "audio/mpeg", object, &doc, &answer));
        EXPECT_EQ(answer, r.answer) << r.calls.size();
        EXPECT_EQ(doc != nullptr, r.document) << r.calls.size();
        EXPECT_EQ(log_, r.calls);
        // A document that was made belongs to the caller, who has to free it.
        if (doc != nullptr) {
            xmlNode *item = pav_xml_find_element(xmlDocGetRootElement(doc)->children, "item");
            ASSERT_NE(item, nullptr);
            xmlChar *id = xmlGetProp(item, reinterpret_cast<const xmlChar *>("id"));
            EXPECT_STREQ(reinterpret_cast<const char *>(id), "FS-7");
            xmlFree(id);
            xmlFreeDoc(doc);
        }
    }
    pav_didl_object_array_free_object(&objects);
}

// Whitespace-only text beside elements carries nothing a reader of the document looks at, and
// where the reader keeps it depends on its context.
void drop_blank_text(xmlNode *node) {
    for (xmlNode *c = node->children; c != nullptr;) {
        // Fetched first because c may be freed below, after which its next pointer can't be read.
        xmlNode *next = c->next;
        // Blank text that is an only child is kept, since it is the value of its element. In "<a>
        // <b/> </a>" both blanks have b beside them and go; in "<a> </a>" the blank stays.
        if (c->type == XML_TEXT_NODE && xmlIsBlankNode(c) &&
            (c->prev != nullptr || next != nullptr)) {
            // xmlFreeNode does not detach a node, so without this the parent and siblings would
            // keep pointers to freed memory.
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        } else if (c->type == XML_ELEMENT_NODE) {
            drop_blank_text(c);
        }
        c = next;
    }
}

// The element below the root as libxml writes it, blank text beside elements left out: equal
// for two documents with the same elements, names, namespaces and texts.
std::string dump_object(xmlDoc *doc) {
    xmlNode *root = doc != nullptr ? xmlDocGetRootElement(doc) : nullptr;
    xmlNode *object = root != nullptr ? root->children : nullptr;
    while (object != nullptr && object->type != XML_ELEMENT_NODE) object = object->next;
    // A missing document, root or element gives an empty string, so two failures would compare as
    // equal. The caller therefore checks separately that its text is not empty.
    if (object == nullptr) return "";
    // Changes the document itself, not a copy.
    drop_blank_text(object);
    xmlBuffer *buffer = xmlBufferCreate();
    xmlNodeDump(buffer, doc, object, 0, 0);
    std::string out(reinterpret_cast<const char *>(xmlBufferContent(buffer)));
    xmlBufferFree(buffer);
    return out;
}

// The document handed to populators without the parsed-object check reads as the stored
// text form parsed: names and their namespaces, attribute and element texts with the
// characters XML escapes, titles first in reverse order, a kept raw desc as markup.
TEST_F(PmetadataManager, StoredObjectDocumentReadsAsItsTextForm) {
    const char head[] =
        "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
        "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
        "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
        "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" "
        "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\" "
        "xmlns:microsoft=\"urn:schemas-microsoft-com:WMPNSS-1-0/\">";
    const char *const objects[] = {
        "<item id=\"FS-7\" parentID=\"FS-1\" restricted=\"1\" pemra:file=\"/a &amp; b/c.mp3\" "
        "pemra:timestamp=\"1700000000\"><dc:title>one</dc:title><dc:title>two &lt;3&gt;</dc:title>"
        "<upnp:class>object.item.audioItem.musicTrack</upnp:class>"
        "<res protocolInfo=\"http-get:*:audio/mpeg:*\" size=\"12\" pemra:populator=\"x\">"
        "http://h/a?b=1&amp;c=2</res><upnp:albumArtURI "
        "dlna:profileID=\"JPEG_TN\">u</upnp:albumArtURI>"
        "<upnp:genre></upnp:genre></item>",
        "<container id=\"FS-2\" parentID=\"0\" childCount=\"3\"><dc:title>line&#13;\nbreak"
        "</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>",
        "<item id=\"FS-9\" parentID=\"FS-1\"><dc:title>d</dc:title><upnp:class>object.item"
        "</upnp:class><desc id=\"Artist\" "
        "nameSpace=\"urn:schemas-microsoft-com:WMPNSS-1-0/\"><microsoft:artistPerformer>A &amp; "
        "B</microsoft:artistPerformer></desc></item>",
    };
    // Has no parsed-object check, which forces the manager to make a document for each object.
    pmetadata_populator *f = make_fake("a", true, 1, 0, true);
    add(f);
    for (const char *o : objects) {
        const std::string text = std::string(head) + o + "</DIDL-Lite>";
        pu_array parsed;
        pu_array_init(&parsed, sizeof(pav_didl_object));
        ASSERT_TRUE(pav_didl_parser_packed_parse2(text.data(), text.size(), true, &parsed)) << o;
        ASSERT_EQ(pu_array_count(&parsed), 1u) << o;
        const auto *object = static_cast<const pav_didl_object *>(pu_array_get_pos(&parsed, 0));
        pu_uchar_array written;
        pu_uchar_array_init(&written);
        // The expected side is written from the same parsed object, not taken from the input text,
        // so the comparison covers only how the object is turned into a document.
        ASSERT_TRUE(pav_didl_object_make_xml(object, &written));
        xmlDoc *expected =
            pav_xml_parse_memory(static_cast<const char *>(written.data), pu_array_bytes(&written));
        pu_array_free(&written);
        xmlDoc *doc = nullptr;
        int32_t answer = -1;
        ASSERT_TRUE(pmetadata_populator_manager_check_stored_object(
            &manager_, nullptr, "audio/mpeg", object, &doc, &answer));
        ASSERT_NE(doc, nullptr) << o;
        const std::string built = dump_object(doc);
        EXPECT_FALSE(built.empty()) << o;
        EXPECT_EQ(built, dump_object(expected)) << o;
        xmlNode *item = xmlDocGetRootElement(doc)->children;
        while (item != nullptr && item->type != XML_ELEMENT_NODE) item = item->next;
        ASSERT_NE(item, nullptr);
        // Names are looked up as well as dumped: an unprefixed attribute and a prefixed element
        // must both be found by the pav_xml helpers.
        EXPECT_NE(pav_xml_find_attribute(item, "id"), nullptr) << o;
        pu_uchar_array value;
        pu_uchar_array_init(&value);
        EXPECT_NE(pav_xml_get_element_value2(item->children, "upnp:class", &value), nullptr) << o;
        pu_array_free(&value);
        xmlFreeDoc(doc);
        xmlFreeDoc(expected);
        pav_didl_object_array_free_object(&parsed);
    }
}

// A populator made without the optional entry keeps it NULL.
TEST_F(PmetadataManager, HeadInitLeavesTheStoredObjectCheckUnset) {
    pmetadata_populator *f = make_fake("a", true, 1, 0, true);
    EXPECT_EQ(f->check_stored_object, nullptr);
    // This fake was never added to the manager, so the test has to destroy it.
    f->destroy(f);
}

}  // namespace
