// Tests of URIs: the five-part split and its inverse, resolution against a base, path
// trimming, percent-coding, the decoder for file paths, query strings and file URIs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/http/pu_uri.h"

namespace {

// Makes a std::string copy of the array's text, so the result can be compared or kept after the
// array changes.
std::string str(const pu_uchar_array &a) {
    return pu_uchar_array_str(&a);
}

std::vector<std::string> strings(const pu_str_array &a) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < pu_array_count(&a.list); ++i)
        out.push_back(pu_str_array_get_pos(&a, i));
    return out;
}

// Frees the URI in the destructor, because a failing ASSERT returns from the test at once and
// would skip a free call at its end. Text does the same for byte arrays.
struct Uri {
    Uri() { pu_uri_init(&u); }
    ~Uri() { pu_uri_free(&u); }
    pu_uri u;
};

struct Text {
    Text() { pu_uchar_array_init(&a); }
    ~Text() { pu_array_free(&a); }
    pu_uchar_array a;
};

// For a good row, a part missing from the text is expected as an empty string, not null. Rows with
// ok false leave the other fields null and unread.
struct ParseCase {
    const char *text;
    bool ok;
    const char *scheme, *host, *port, *path, *query;
    const char *back;  // pu_uri_to_string, when it differs from text
};

TEST(Uri, ParseTable) {
    // Brackets are stripped from the host and put back by the inverse. An empty port loses its
    // colon, a missing path becomes "/", and a relative path gains a leading slash, while "*"
    // stays alone. Case and leading zeros survive, as in port "0080". The port 4294967377 is 2^32
    // + 81, so a 32-bit parser that wrapped around would take it for 81.
    const ParseCase cases[] = {
        {"http://[fe80::1]:8200/a%20b?x=1", true, "http", "fe80::1", "8200", "/a%20b", "x=1",
         nullptr},
        {"/upnp/control?x", true, "", "", "", "/upnp/control", "x", nullptr},
        {"*", true, "", "", "", "*", "", nullptr},
        {"http://host", true, "http", "host", "", "/", "", "http://host/"},
        {"HTTP://Host:80/p", true, "HTTP", "Host", "80", "/p", "", nullptr},
        {"http://h:/p", true, "http", "h", "", "/p", "", "http://h/p"},
        {"rel/x?q=1", true, "", "", "", "/rel/x", "q=1", "/rel/x?q=1"},
        {"", true, "", "", "", "/", "", "/"},
        {"http://h/p?", true, "http", "h", "", "/p", "", "http://h/p"},
        {"http://h/a?b?c", true, "http", "h", "", "/a", "b?c", nullptr},
        {"http://h:8080?x=/y", true, "http", "h", "8080", "/", "x=/y", "http://h:8080/?x=/y"},
        // A "://" inside a relative target's query is no scheme.
        {"/go?to=http://evil/x", true, "", "", "", "/go", "to=http://evil/x", nullptr},
        {"http://h:65535/", true, "http", "h", "65535", "/", "", nullptr},
        {"http://[::1]:0080/", true, "http", "::1", "0080", "/", "", nullptr},
        {"http://h:80a/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://[fe80::1/x", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://[]:80/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://h:-1/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        // Userinfo is no part of a host; nothing but a port may follow a bracketed host; a
        // port is at most 65535.
        {"http://user@host/p", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://u:pw@host:80/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://@host/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://[::1]x/p", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://[::1]]:80/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://h:65536/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://h:4294967377/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
        {"http://[::1]:99999/", false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        Uri u;
        ASSERT_EQ(c.ok, pu_uri_parse(&u.u, c.text));
        if (!c.ok) {
            // After a failed parse the getters return null, which tells failure apart from the
            // empty string of an absent part.
            EXPECT_EQ(nullptr, pu_uri_get_protocol(&u.u));
            EXPECT_EQ(nullptr, pu_uri_get_path(&u.u));
            continue;
        }
        EXPECT_STREQ(c.scheme, pu_uri_get_protocol(&u.u));
        EXPECT_STREQ(c.host, pu_uri_get_host(&u.u));
        EXPECT_STREQ(c.port, pu_uri_get_port(&u.u));
        EXPECT_STREQ(c.path, pu_uri_get_path(&u.u));
        EXPECT_STREQ(c.query, pu_uri_get_query(&u.u));
        Text t;
        ASSERT_TRUE(pu_uri_to_string(&u.u, &t.a));
        // Rebuilding the text from its parts must give the input again, or the normalized form in
        // back where the row has one.
        EXPECT_EQ(c.back ? c.back : c.text, str(t.a));
    }
}

TEST(Uri, FailedParseEmptiesEarlierResult) {
    Uri u;
    ASSERT_TRUE(pu_uri_parse(&u.u, "http://a/b"));
    // The port "x" is not a number, so this parse fails, and the host "a" from the first parse
    // must be gone. An emptied URI cannot be turned into text, yet the same object accepts a new
    // parse.
    EXPECT_FALSE(pu_uri_parse(&u.u, "http://a:x/b"));
    EXPECT_EQ(nullptr, pu_uri_get_host(&u.u));
    Text t;
    EXPECT_FALSE(pu_uri_to_string(&u.u, &t.a));
    ASSERT_TRUE(pu_uri_parse(&u.u, "/again"));
    EXPECT_STREQ("/again", pu_uri_get_path(&u.u));
}

TEST(Uri, ResolveTable) {
    struct Case {
        const char *base, *ref;
        bool ok;
        const char *out;
    };
    // A relative reference replaces what follows the last slash of the base path: "/desc/root.xml"
    // with "icon.png" gives "/desc/icon.png". Dot segments are joined but not collapsed, so
    // "../up" stays in the result. Without a base, a relative name or a full URI passes through
    // unchanged, but "/abs" fails for want of a host, as do bases that lack "://" or a host.
    const Case cases[] = {
        {"http://h:1/desc/root.xml", "/d.xml", true, "http://h:1/d.xml"},
        {"http://h:1/desc/root.xml", "icon.png", true, "http://h:1/desc/icon.png"},
        {"http://h:1", "icon.png", true, "http://h:1/icon.png"},
        {"http://h:1", "/x", true, "http://h:1/x"},
        {"http://h/a/b", "http://other/y", true, "http://other/y"},
        {"http://h/a/b", "../up", true, "http://h/a/../up"},
        {nullptr, "icon.png", true, "icon.png"},
        {nullptr, "http://x/y", true, "http://x/y"},
        {nullptr, "/abs", false, nullptr},
        {"nocolon", "/x", false, nullptr},
        {"http:/single", "/x", false, nullptr},
        {"http://", "/x", false, nullptr},
    };
    for (const Case &c : cases) {
        // A null base is printed as "(none)", since building a std::string from a null pointer is
        // undefined.
        SCOPED_TRACE(std::string(c.base ? c.base : "(none)") + " + " + c.ref);
        Text t;
        ASSERT_EQ(c.ok, pu_uri_resolve(c.base, c.ref, &t.a));
        if (c.ok) {
            EXPECT_EQ(c.out, str(t.a));
        }
    }
}

TEST(Uri, TrimPathPrefix) {
    struct Case {
        const char *in;
        bool ok;
        const char *out;
    };
    // Scheme and host are cut while the query stays, and a URI without a path yields "/". For file
    // URIs the slash before an encoded drive such as "C%3a" is dropped too, while "/home/x" keeps
    // its own.
    const Case cases[] = {
        {"/already/path", true, "/already/path"},
        {"http://h:80/a/b?c", true, "/a/b?c"},
        {"http://h", true, "/"},
        {"file:///C%3a%2fdir/x", true, "C%3a%2fdir/x"},
        {"file:///home/x", true, "/home/x"},
        {"relative/x", false, nullptr},
        {"http://", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // The function edits its argument in place, so each row works on a writable copy. The
        // string's recorded length does not follow the edit, hence the comparison as C strings.
        std::string buf = c.in;
        ASSERT_EQ(c.ok, pu_uri_trim_path_prefix(buf.data()));
        if (c.ok) {
            EXPECT_STREQ(c.out, buf.c_str());
        }
    }
    EXPECT_FALSE(pu_uri_trim_path_prefix(nullptr));
}

TEST(Uri, EscapeAndUnescape) {
    Text t;
    // The plain form writes a space as "+" and the component form as "%20"; both escape the slash,
    // with lower-case hex digits. One Text serves all the calls, as each replaces the earlier
    // result.
    ASSERT_TRUE(pu_uri_escape("a b/c", &t.a));
    EXPECT_EQ("a+b%2fc", str(t.a));
    ASSERT_TRUE(pu_uri_escape_uri_component("a b/c", &t.a));
    EXPECT_EQ("a%20b%2fc", str(t.a));
    // Unreserved characters pass unchanged, while the one UTF-8 character at the end is escaped
    // byte by byte into three groups.
    ASSERT_TRUE(pu_uri_escape_uri_component("-_.~AZaz09\xe3\x81\x82", &t.a));
    EXPECT_EQ("-_.~AZaz09%e3%81%82", str(t.a));

    struct Case {
        const char *in;
        bool ok;
        const char *out;
    };
    // A percent sign without two hex digits after it is kept as it stands, so "100%" and "%g1x"
    // come back unchanged. An encoded zero byte is an error, because it would cut the resulting C
    // string short.
    const Case cases[] = {
        {"a+b%2fc", true, "a b/c"}, {"%41%4a%4A", true, "AJJ"}, {"100%", true, "100%"},
        {"%4", true, "%4"},         {"%zz%", true, "%zz%"},     {"%g1x", true, "%g1x"},
        {"%00", false, nullptr},    {"a%00b", false, nullptr},  {"", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        ASSERT_EQ(c.ok, pu_uri_unescape(c.in, &t.a));
        if (c.ok) {
            EXPECT_EQ(c.out, str(t.a));
        }
    }
}

TEST(Uri, EscapeRoundTripOfEveryByte) {
    std::string all;
    // Zero is left out because it ends a C string. Values above 127 turn negative where char is
    // signed, so the round trip also covers bytes an escaper could mishandle as negative numbers.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    Text enc, dec;
    ASSERT_TRUE(pu_uri_escape(all.c_str(), &enc.a));
    ASSERT_TRUE(pu_uri_unescape(pu_uchar_array_str(&enc.a), &dec.a));
    EXPECT_EQ(all, str(dec.a));
    ASSERT_TRUE(pu_uri_escape_uri_component(all.c_str(), &enc.a));
    // The component form escapes "/" too, which a file path decoder refuses inside a segment.
    EXPECT_FALSE(pu_uri_unescape_path(pu_uchar_array_str(&enc.a), &dec.a));
}

TEST(Uri, UnescapePathForFiles) {
    struct Case {
        const char *in;
        bool ok;
        const char *out;
    };
    // Here "+" stays a plus, unlike in pu_uri_unescape. A segment that decodes to ".." is refused,
    // so "%2e%2e" and "%2E." fail like the raw form, while "..b" and "c.." are ordinary names. An
    // encoded slash is refused since decoding it would add a separator inside a segment.
    const Case cases[] = {
        {"/music/a%20b+c.mp3", true, "/music/a b+c.mp3"},
        {"/a/./b", true, "/a/./b"},
        {"/a/..b/c..", true, "/a/..b/c.."},
        {"/a/../etc/passwd", false, nullptr},
        {"/a/%2e%2e/etc", false, nullptr},
        {"/a/%2E./etc", false, nullptr},
        {"/..", false, nullptr},
        {"..", false, nullptr},
        {"/a%2fb", false, nullptr},
        {"/a%2Fb", false, nullptr},
        {"/a%00", false, nullptr},
        {"/", true, "/"},
        {"", true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        Text t;
        ASSERT_EQ(c.ok, pu_uri_unescape_path(c.in, &t.a));
        if (c.ok) {
            EXPECT_EQ(c.out, str(t.a));
        }
    }
}

TEST(Uri, EscapedTests) {
    EXPECT_TRUE(pu_uri_is_escaped("a%2fb"));
    EXPECT_FALSE(pu_uri_is_escaped("a%2"));
    EXPECT_FALSE(pu_uri_is_escaped("a%zz"));
    // One valid escape makes the text count as already escaped, despite its raw space; escaping it
    // again would turn "%20" into "%2520".
    EXPECT_FALSE(pu_uri_should_escape("a%20b c"));
    EXPECT_TRUE(pu_uri_should_escape("a b"));
    EXPECT_FALSE(pu_uri_should_escape("plain-text_1.~"));
}

TEST(Uri, EscapeComponents) {
    pu_str_array in, out;
    pu_str_array_init(&in);
    pu_str_array_init(&out);
    pu_str_array_cato(&in, "a b");
    // An empty entry must come out as an empty entry, so that output positions match the input.
    // The "stale" entry below checks that old output is cleared and not appended to.
    pu_str_array_cato(&in, "");
    pu_str_array_cato(&in, "x/y");
    pu_str_array_cato(&out, "stale");
    ASSERT_TRUE(pu_uri_escape_uri_components(&in, &out));
    EXPECT_EQ((std::vector<std::string>{"a%20b", "", "x%2fy"}), strings(out));
    pu_str_array_free(&in);
    pu_str_array_free(&out);
}

TEST(Uri, Query) {
    pu_param list;
    pu_str_array_init(&list);
    // The list is flat, each name followed by its value, so five pairs give ten strings. A pair
    // splits at its first "=", which leaves "x=y" as the value of d, and both "%41" and "+" are
    // decoded.
    ASSERT_TRUE(pu_uri_parse_query2("a=1&b=&c=%41&d=x=y&e=a+b", &list));
    EXPECT_EQ((std::vector<std::string>{"a", "1", "b", "", "c", "A", "d", "x=y", "e", "a b"}),
              strings(list));
    // Each pair needs an "=", so a bare name, an empty query and a trailing "&" all fail, as does
    // an encoded zero byte.
    EXPECT_FALSE(pu_uri_parse_query2("a=1&b", &list));
    EXPECT_FALSE(pu_uri_parse_query2("", &list));
    EXPECT_FALSE(pu_uri_parse_query2("a=1&", &list));
    EXPECT_FALSE(pu_uri_parse_query2("a&b=1", &list));
    EXPECT_FALSE(pu_uri_parse_query2("a=%00", &list));
    pu_str_array_free(&list);

    pu_str_array names, values;
    pu_str_array_init(&names);
    pu_str_array_init(&values);
    // This form fills two parallel lists in which equal positions belong together. Repeated names
    // are kept in order, and names are decoded as well: "%79" becomes "y".
    ASSERT_TRUE(pu_uri_parse_query("x=1&x=2&%79=", &names, &values));
    EXPECT_EQ((std::vector<std::string>{"x", "x", "y"}), strings(names));
    EXPECT_EQ((std::vector<std::string>{"1", "2", ""}), strings(values));
    pu_str_array_free(&names);
    pu_str_array_free(&values);
}

TEST(Uri, FileUris) {
    struct Case {
        const char *path;
        bool ok;
        const char *out;
    };
    // Slashes stay as separators, but "#" and "?" must be escaped, or a reader would take them for
    // the start of a fragment or a query. A relative path has no file URI.
    const Case cases[] = {
        {"/a b/c", true, "file:///a%20b/c"},
        {"/dir/", true, "file:///dir/"},
        {"/", true, "file:///"},
        {"/x#y?z", true, "file:///x%23y%3fz"},
        {"relative/x", false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        Text t;
        ASSERT_EQ(c.ok, pu_uri_path_to_file_uri(c.path, &t.a));
        if (c.ok) {
            EXPECT_EQ(c.out, str(t.a));
        }
    }
    // The slash and 4094 letters make 4095 characters, the longest path accepted; with its
    // terminator that fills 4096 bytes. One more letter is refused.
    std::string longest = "/" + std::string(4094, 'a');
    std::string too_long = longest + "a";
    Text t;
    EXPECT_TRUE(pu_uri_path_to_file_uri(longest.c_str(), &t.a));
    EXPECT_FALSE(pu_uri_path_to_file_uri(too_long.c_str(), &t.a));
    EXPECT_TRUE(pu_uri_is_supported_path("/x"));
    EXPECT_FALSE(pu_uri_is_supported_path("x"));
}

}  // namespace
