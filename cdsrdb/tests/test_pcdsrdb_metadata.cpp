// Tests of the metadata definitions: the reader of the definition file with its refusals and
// skips, the sort orders and lookups, the installed definition file against the numbering rule
// the older back end relies on, and the property digest against Python's hashlib.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "av/pav_didl_parser.h"
#include "cdsrdb/pcdsrdb_metadata.h"
#include "testing/pu_test_support.h"
#include "util/pu_param.h"

using pu_testing::write_file;

namespace {

// Built from a compile-time directory, so the test finds the file whatever the working directory
// is.
const std::string installed_definitions =
    std::string(PU_TEST_SOURCE_DIR) + "/../schema/cdsrdb_metadata_4_0.xml";

// Loads a definition file for the length of a scope. Both arrays are initialised before the load
// and freed by the destructor whether or not the load succeeded, so a refused file needs no
// clean-up in the test. Check ok before reading entries.
struct loaded {
    pu_str_array namespaces;
    pu_ptr_array definitions;
    bool ok = false;
    explicit loaded(const std::string &path) {
        pu_str_array_init(&namespaces);
        pu_ptr_array_init(&definitions);
        ok = pcdsrdb_metadata_def_load(&namespaces, &definitions, path.c_str());
    }
    ~loaded() {
        pcdsrdb_metadata_array_free(&definitions);
        pu_str_array_free(&namespaces);
    }
    uint32_t count() const { return pu_array_count(&definitions); }
    // The record belongs to the definitions array, so the pointer is valid only as long as this
    // object lives.
    const pcdsrdb_metadata *at(uint32_t i) const {
        return static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&definitions, i));
    }
};

class MetadataFileTest : public ::testing::Test {
public:
    // Each call overwrites the same defs.xml. That works because loaded reads the file completely
    // in its constructor, before the next body is written.
    std::string file(const std::string &body) {
        std::string path = dir.file("defs.xml");
        write_file(path, body);
        return path;
    }
    pu_testing::scratch_dir dir;
};

std::string wrap(const std::string &lists) {
    return "<?xml version=\"1.0\"?><metadataDef>" + lists + "</metadataDef>";
}

TEST_F(MetadataFileTest, LoadsNamespacesAndDefinitionsSortedById) {
    // The ids come as 300 and 100 in one list and 1 in a second list behind the namespaces. The
    // order 1, 100, 300 can therefore only come from a sort over both lists.
    loaded l(file(
        wrap("<metadataList><metadata id=\"300\" name=\"res\" type=\"URI\"/>"
             "<metadata id=\"100\" name=\"dc:title\" type=\"STRING\"/></metadataList>"
             "<namespaceList><namespace prefix=\"dc\" uri=\"http://purl.org/dc/elements/1.1/\"/>"
             "</namespaceList><metadataList><metadata id=\"1\" name=\"@id\" type=\"STRING\"/>"
             "</metadataList>")));
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(l.count(), 3u);
    EXPECT_EQ(l.at(0)->id, 1u);
    EXPECT_STREQ(l.at(1)->name, "dc:title");
    EXPECT_EQ(l.at(2)->type, PAV_DIDL_VALUE_TYPE_URI);
    // One namespace takes two places in the flat string list, with the prefix first, hence a count
    // of 2.
    ASSERT_EQ(pu_array_count(&l.namespaces.list), 2u);
    EXPECT_STREQ(pu_str_array_get_pos(&l.namespaces, 0), "dc");
}

TEST_F(MetadataFileTest, RefusesMalformedOrIncompleteFilesAndSkipsUnknownElements) {
    // Each refused metadata entry differs from a valid one in a single respect, so a failure
    // points at the rule concerned. Unknown elements are skipped with their children where lists
    // or entries are expected, but a child inside a metadata element refuses the whole file.
    struct scenario {
        const char *name;
        std::string body;
        bool ok;
    } scenarios[] = {
        {"other document element", "<metadata/>", false},
        {"not XML", "<metadataDef>", false},
        {"unknown element with children skipped",
         wrap("<metadataList><other><x><y/></x></other><metadata id=\"1\" name=\"@id\" "
              "type=\"STRING\"/></metadataList><unknownList><a/></unknownList>"),
         true},
        {"child inside metadata",
         wrap("<metadataList><metadata id=\"1\" name=\"@id\" type=\"STRING\"><x/></metadata>"
              "</metadataList>"),
         false},
        {"type in lower case",
         wrap("<metadataList><metadata id=\"1\" name=\"@id\" type=\"string\"/></metadataList>"),
         false},
        {"id 0",
         wrap("<metadataList><metadata id=\"0\" name=\"@id\" type=\"STRING\"/></metadataList>"),
         false},
        {"id not a number",
         wrap("<metadataList><metadata id=\"1x\" name=\"@id\" type=\"STRING\"/></metadataList>"),
         false},
        {"name missing", wrap("<metadataList><metadata id=\"1\" type=\"STRING\"/></metadataList>"),
         false},
        {"namespace with only a prefix",
         wrap("<namespaceList><namespace prefix=\"dc\"/></namespaceList>"), false},
    };
    for (const scenario &s : scenarios) {
        loaded l(file(s.body));
        EXPECT_EQ(l.ok, s.ok) << s.name;
    }
    // A file that does not exist is reported through the same false result as a malformed one.
    loaded missing(dir.file("absent.xml"));
    EXPECT_FALSE(missing.ok);
}

TEST_F(MetadataFileTest, SharedIdsSortTheAttributeFormFirstAndLookupsFindIt) {
    loaded l(
        file(wrap("<metadataList><metadata id=\"7\" name=\"res\" type=\"URI\"/>"
                  "<metadata id=\"7\" name=\"item@x\" type=\"STRING\"/>"
                  "<metadata id=\"7\" name=\"@x\" type=\"STRING\"/>"
                  "<metadata id=\"9\" name=\"dc:date\" type=\"STRING\"/></metadataList>")));
    ASSERT_TRUE(l.ok);
    // The file lists res, item@x and @x under id 7. Sorting turns that into @x, item@x, res at
    // positions 0 to 2, which puts id 9 at position 3.
    EXPECT_STREQ(l.at(0)->name, "@x");
    EXPECT_STREQ(l.at(1)->name, "item@x");
    EXPECT_STREQ(pcdsrdb_metadata_array_find_first_by_id(&l.definitions, 7)->name, "@x");
    EXPECT_EQ(pcdsrdb_metadata_array_find_first_by_id(&l.definitions, 8), nullptr);
    // An unknown id gives the number of entries, here 4, as its index, so a caller must compare
    // the result with the count before using it as a position.
    EXPECT_EQ(pcdsrdb_metadata_array_index_by_id(&l.definitions, 8), l.count());
    EXPECT_EQ(pcdsrdb_metadata_array_index_of_id(&l.definitions, 9), 3u);
    EXPECT_STREQ(pcdsrdb_metadata_array_get_by_id(&l.definitions, 9)->name, "dc:date");
    EXPECT_STREQ(pcdsrdb_metadata_array_find_by_name_linear(&l.definitions, "res")->name, "res");

    // This second array holds only pointers to the records owned by l. It is released with
    // pu_array_free, which leaves the records alone, and l has to outlive it.
    pu_ptr_array by_name;
    pu_ptr_array_init(&by_name);
    ASSERT_TRUE(pu_array_cat(&by_name, &l.definitions));
    // The lookup by name is given a list in name order, while the linear lookup above works on the
    // list in id order.
    ASSERT_TRUE(pu_ptr_array_sort2(&by_name, pcdsrdb_metadata_sort_comparator_by_name, nullptr));
    for (uint32_t i = 0; i < l.count(); ++i) {
        const char *name = l.at(i)->name;
        // Comparing pointers checks that the very same record is found, not just one with an equal
        // name.
        EXPECT_EQ(pcdsrdb_metadata_array_find_by_name(&by_name, name), l.at(i)) << name;
    }
    EXPECT_EQ(pcdsrdb_metadata_array_find_by_name(&by_name, "upnp:genre"), nullptr);
    pu_array_free(&by_name);
}

// The id order is a strict weak order for every pair of names, above all for names that
// share an id and a first character ("@a" and "@b", "item@a" and "item@b"): irreflexive,
// antisymmetric, transitive, and a sort with it leaves the list ordered.
TEST(MetadataComparator, ByIdIsAStrictWeakOrderForRandomNames) {
    // With a fixed seed, mt19937 yields the same numbers on every platform, so a failing pair
    // turns up again in the next run. The standard distributions would not guarantee that; the %
    // operator keeps it.
    std::mt19937 random(20261227);
    // Six characters and lengths of 1 to 4 make shared first characters and an '@' at varying
    // places frequent.
    const std::string alphabet = "@i:abz";
    std::vector<std::string> names;
    std::vector<pcdsrdb_metadata> definitions;
    for (int n = 0; n < 300; ++n) {
        std::string name;
        const size_t length = 1 + random() % 4;
        for (size_t k = 0; k < length; ++k) name += alphabet[random() % alphabet.size()];
        names.push_back(name);
    }
    // The records point into the strings through data(), so they are built only once names is
    // complete. A vector that grows moves its strings, and the characters of short strings move
    // with them.
    for (std::string &name : names) {
        // Ids run only from 1 to 3, so about a third of the pairs share an id and are decided by
        // their names.
        definitions.push_back({static_cast<uint32_t>(1 + random() % 3), name.data(), 6});
    }
    auto cmp = [](const pcdsrdb_metadata &a, const pcdsrdb_metadata &b) {
        return pcdsrdb_metadata_sort_comparator_by_id(&a, &b, nullptr);
    };
    for (const pcdsrdb_metadata &a : definitions) {
        ASSERT_EQ(cmp(a, a), 0) << a.name;
        for (const pcdsrdb_metadata &b : definitions) {
            // This asks for mirrored values and not just opposite signs: 1 one way and -2 the
            // other way would fail.
            ASSERT_EQ(cmp(a, b), -cmp(b, a)) << a.id << a.name << " " << b.id << b.name;
        }
    }
    // Transitivity is sampled: 300 records form 27,000,000 ordered triples, of which 20,000 are
    // drawn. The pair check above covers all 90,000 ordered pairs.
    for (int n = 0; n < 20000; ++n) {
        const pcdsrdb_metadata &a = definitions[random() % definitions.size()];
        const pcdsrdb_metadata &b = definitions[random() % definitions.size()];
        const pcdsrdb_metadata &c = definitions[random() % definitions.size()];
        if (cmp(a, b) < 0 && cmp(b, c) < 0) {
            ASSERT_LT(cmp(a, c), 0) << a.name << " " << b.name << " " << c.name;
        }
        // A strict weak order also needs "neither comes first" to be transitive, or groups of
        // equal entries would have no consistent place.
        if (cmp(a, b) == 0 && cmp(b, c) == 0) {
            ASSERT_EQ(cmp(a, c), 0);
        }
    }
    pu_ptr_array list;
    pu_ptr_array_init(&list);
    // The list points at elements of definitions, which must not be resized while the list is in
    // use.
    for (pcdsrdb_metadata &d : definitions) ASSERT_TRUE(pu_ptr_array_cato(&list, &d));
    ASSERT_TRUE(pu_ptr_array_sort2(&list, pcdsrdb_metadata_sort_comparator_by_id, nullptr));
    // Given transitivity, comparing neighbours is enough to establish the order of the whole list.
    for (uint32_t i = 1; i < pu_array_count(&list); ++i) {
        const auto *x = static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&list, i - 1));
        const auto *y = static_cast<const pcdsrdb_metadata *>(pu_ptr_array_get_pos(&list, i));
        EXPECT_LE(pcdsrdb_metadata_sort_comparator_by_id(x, y, nullptr), 0) << i;
    }
    pu_array_free(&list);
}

TEST(MetadataDefinitionFile, FollowsTheNumberingRule) {
    loaded l(installed_definitions);
    ASSERT_TRUE(l.ok);
    std::map<std::string, uint32_t> ids;
    for (uint32_t i = 0; i < l.count(); ++i) {
        // emplace keeps the first id of a repeated name and returns false, which reports the
        // duplicate.
        EXPECT_TRUE(ids.emplace(l.at(i)->name, l.at(i)->id).second) << "twice: " << l.at(i)->name;
    }
    EXPECT_EQ(ids["dc:title"], 100u);
    for (const auto &[name, id] : ids) {
        // The part before '@' selects the rule. Names without '@' have multiples of 100, as
        // dc:title has 100. "@x", "item@x" and "container@x" share one number below 100. An
        // attribute of another element lies in that element's hundred, so for an element with 300
        // it is one of 301 to 399.
        size_t at = name.find('@');
        if (at == std::string::npos) {
            EXPECT_EQ(id % 100, 0u) << name;
        } else if (at == 0 || name.rfind("item@", 0) == 0 || name.rfind("container@", 0) == 0) {
            EXPECT_LT(id, 100u) << name;
            // The '@' is kept, so "item@id" is looked up as "@id".
            std::string own = name.substr(at);
            ASSERT_TRUE(ids.count(own)) << name;
            EXPECT_EQ(ids[own], id) << name;
        } else {
            std::string element = name.substr(0, at);
            // The presence check comes first because operator[] would add a missing name, with id
            // 0, to the map being walked.
            ASSERT_TRUE(ids.count(element)) << name;
            // Integer division compares the hundreds: 305 / 100 and 300 / 100 are both 3.
            EXPECT_EQ(id / 100, ids[element] / 100) << name;
            EXPECT_NE(id, ids[element]) << name;
        }
    }
}

// The digest text Python's hashlib gives for the XOR of MD5 over each (name + value).
std::string python_digest(const std::vector<std::pair<std::string, std::string>> &parts) {
    // XOR starts from 16 zero bytes, so a single part gives its plain MD5, and the order of
    // several parts makes no difference.
    std::string script = "import hashlib,sys\nd=bytes(16)\n";
    for (const auto &[n, v] : parts) {
        // The shell quoting serves as a Python string literal here, so the parts must not contain
        // characters that the two languages quote differently, such as a single quote or a
        // backslash.
        script += "d=bytes(a^b for a,b in zip(d,hashlib.md5(" + pu_testing::shell_quote(n + v) +
                  ".encode()).digest()))\n";
    }
    script += "print(d.hex())\n";
    int status = -1;
    std::string path = "/tmp/pcdsrdb_digest_" + std::to_string(getpid()) + ".py";
    write_file(path, script);
    std::string out = pu_testing::run_command("python3 " + path, &status);
    std::remove(path.c_str());
    EXPECT_EQ(status, 0) << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Parses a document and returns the digest of one property of its first object as text, or "none"
// when the function under test gives no digest. With didl_head, index 0 is the title and index 1
// the element a test adds. The digest is taken before the objects are freed.
std::string digest_of(const std::string &didl, uint32_t property_index) {
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    EXPECT_TRUE(pav_didl_parser_packed_parse(didl.data(), didl.size(), &objects));
    auto *o = static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0));
    uint8_t d[16];
    bool ok = pcdsrdb_didl_property_digest(&o->properties->properties[property_index], d);
    pav_didl_object_array_free_object(&objects);
    if (!ok) return "none";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        // The high half of the byte comes first and the digits are lower case, as in Python's
        // hex(): 0x3f gives "3f".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Leaves the item and DIDL-Lite elements open, so each test has to append both closing tags.
const char *const didl_head =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
    "xmlns:pemra=\"urn:schemas-harlok-com:metadata-1-0/pemra/DIDL-Lite/\">"
    "<item id=\"1\" parentID=\"0\" restricted=\"1\"><dc:title>t</dc:title>";

TEST(PropertyDigest, MatchesHashlibAndIgnoresOrderCountsAndVendorAttributes) {
    std::string a = std::string(didl_head) +
                    "<res protocolInfo=\"http-get:*:video/mpeg:*\" size=\"12\">http://h/a</res>"
                    "</item></DIDL-Lite>";
    // The same res with its attributes in another order, plus updateCount and a pemra attribute.
    // The expected digest contains neither of these two, so they must not count.
    std::string b = std::string(didl_head) +
                    "<res size=\"12\" updateCount=\"3\" pemra:transporter=\"x\" "
                    "protocolInfo=\"http-get:*:video/mpeg:*\">http://h/a</res></item></DIDL-Lite>";
    std::string expected = python_digest(
        {{"res", "http://h/a"}, {"protocolInfo", "http-get:*:video/mpeg:*"}, {"size", "12"}});
    EXPECT_EQ(digest_of(a, 1), expected);
    EXPECT_EQ(digest_of(b, 1), expected);
    EXPECT_EQ(digest_of(a, 0), python_digest({{"dc:title", "t"}}));
    std::string vendor = std::string(didl_head) + "<pemra:info>3</pemra:info></item></DIDL-Lite>";
    // A property whose own element is in the pemra namespace gets no digest at all.
    EXPECT_EQ(digest_of(vendor, 1), "none");
}

TEST(PropertyDigest, ResDigestsAreKeyedByUrl) {
    std::string didl = std::string(didl_head) +
                       "<res protocolInfo=\"a\">http://h/1</res><res protocolInfo=\"b\">http://h/2"
                       "</res></item></DIDL-Lite>";
    pu_array objects;
    pu_array_init(&objects, sizeof(pav_didl_object));
    ASSERT_TRUE(pav_didl_parser_packed_parse(didl.data(), didl.size(), &objects));
    pu_param digests;
    // A pu_param is set up and freed as a string array; the pu_param functions read it as name and
    // value pairs.
    pu_str_array_init(&digests);
    ASSERT_TRUE(pcdsrdb_sqlite_res_digests(
        static_cast<pav_didl_object *>(pu_array_get_pos(&objects, 0)), &digests));
    // Counts pairs: one for each res, with its URL as the name and the digest text as the value.
    EXPECT_EQ(pu_param_length(&digests), 2u);
    EXPECT_EQ(pu_param_get_value_by_name(&digests, "http://h/2"),
              python_digest({{"res", "http://h/2"}, {"protocolInfo", "b"}}));
    pu_str_array_free(&digests);
    pav_didl_object_array_free_object(&objects);
}

}  // namespace
