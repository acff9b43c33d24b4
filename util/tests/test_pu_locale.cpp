// The process locale: parsing of locale descriptions, and the locale found for environments
// and process locales (the environment of each case is set and restored by the test).
#include <gtest/gtest.h>
#include <locale.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "util/pu_locale.h"

namespace {

// Feeds locale descriptions to pu_locale_parse and compares the name/value list with a map, then
// checks which locale pu_locale_get picks from the process and the environment. The helper here
// copies the list's strings into the map before it frees the list, and a repeated name keeps its
// last value. The tests share the process locale and three environment variables, so Environment
// restores the variables and the test that changes the locale sets it back to "C".
std::map<std::string, std::string> parsed(const char *text, bool *ok) {
    pu_param list;
    pu_str_array_init(&list);
    *ok = pu_locale_parse(text, &list);
    std::map<std::string, std::string> out;
    for (uint32_t i = 0; i < pu_param_length(&list); ++i)
        out[pu_param_get_name(&list, int32_t(i))] = pu_param_get_value(&list, int32_t(i));
    pu_str_array_free(&list);
    return out;
}

using Pairs = std::map<std::string, std::string>;
const std::string k_none = PU_LOCALE_NOT_DEFINED_NAME;

TEST(PuLocale, Parse) {
    bool ok = false;
    EXPECT_EQ(parsed("LC_CTYPE=ja_JP.UTF-8;LC_NUMERIC=C", &ok),
              (Pairs{{"LC_CTYPE", "ja_JP.UTF-8"}, {"LC_NUMERIC", "C"}}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(parsed("ja_JP", &ok), (Pairs{{k_none, "ja_JP"}}));
    // A trailing semicolon opens one more item, which is empty and has no name. The empty text in
    // the next case gives the same single item.
    EXPECT_EQ(parsed("a=b;", &ok), (Pairs{{"a", "b"}, {k_none, ""}}));
    EXPECT_EQ(parsed("", &ok), (Pairs{{k_none, ""}}));
    // A second equals sign is dropped and the text after it joins the value, so "y=z" becomes
    // "yz".
    EXPECT_EQ(parsed("x=y=z", &ok), (Pairs{{"x", "yz"}}));
    EXPECT_EQ(parsed("a=1;a=2", &ok), (Pairs{{"a", "2"}}));
    EXPECT_TRUE(ok);
    // Names and values of 128 characters are refused, and a value of 127 still fits.
    parsed((std::string(128, 'n') + "=v").c_str(), &ok);
    EXPECT_FALSE(ok);
    parsed(("n=" + std::string(128, 'v')).c_str(), &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(parsed(("n=" + std::string(127, 'v')).c_str(), &ok).size(), 1u);
    EXPECT_TRUE(ok);

    // The list is emptied first.
    pu_param list;
    pu_str_array_init(&list);
    ASSERT_TRUE(pu_locale_parse("a=1;b=2", &list));
    ASSERT_TRUE(pu_locale_parse("c=3", &list));
    EXPECT_EQ(pu_param_length(&list), 1u);
    pu_str_array_free(&list);
}

// Sets the locale variables for one case and restores them afterwards.
class Environment {
public:
    Environment(const char *lc_all, const char *lc_messages, const char *lang) {
        // All three variables are saved before the first one is changed.
        for (const char *name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char *v = getenv(name);
            // Unset and empty are kept apart, so an unset variable is removed again and not
            // restored as an empty one.
            saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        set("LC_ALL", lc_all);
        set("LC_MESSAGES", lc_messages);
        set("LANG", lang);
    }
    ~Environment() {
        for (auto &[name, value] : saved_) set(name.c_str(), value ? value->c_str() : nullptr);
    }

private:
    static void set(const char *name, const char *value) {
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// Turns a null field into visible text, so that null and non-null fields compare as strings and
// print in failures.
std::string part(const char *p) {
    return p ? p : "(none)";
}

TEST(PuLocale, FromTheEnvironmentOfAProcessThatNeverChoseOne) {
    // The cases below need a process still in the "C" locale, because a chosen locale would win
    // over the variables.
    ASSERT_STREQ(setlocale(LC_ALL, nullptr), "C");
    // The first non-empty value of LC_ALL, LC_MESSAGES and LANG decides. With "", "fr_FR" and
    // "ja_JP" the result is fr and FR. Language names are cut to two letters with their case kept,
    // so "Japan" gives "Ja", while "POSIX" and "c" give no fields.
    const struct {
        const char *lc_all, *lc_messages, *lang;
        bool ok;
        const char *language, *territory, *codeset, *modifier;
    } cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", true, "ja", "JP", "UTF-8", nullptr},
        {"de_DE.ISO-8859-1@euro", nullptr, "ja_JP", true, "de", "DE", "ISO-8859-1", "euro"},
        {"", "fr_FR", "ja_JP", true, "fr", "FR", nullptr, nullptr},
        {nullptr, nullptr, "japanese.euc", true, "ja", nullptr, "euc", nullptr},
        {nullptr, nullptr, "Japan", true, "Ja", nullptr, nullptr, nullptr},
        {nullptr, nullptr, "en", true, "en", nullptr, nullptr, nullptr},
        {nullptr, nullptr, "POSIX", true, nullptr, nullptr, nullptr, nullptr},
        {"c", nullptr, nullptr, true, nullptr, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, true, nullptr, nullptr, nullptr, nullptr},
        {"", "", "", true, nullptr, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(part(c.lc_all) + " " + part(c.lc_messages) + " " + part(c.lang));
        Environment env(c.lc_all, c.lc_messages, c.lang);
        pu_locale loc;
        ASSERT_EQ(pu_locale_get(&loc), c.ok);
        EXPECT_EQ(part(loc.language), part(c.language));
        EXPECT_EQ(part(loc.territory), part(c.territory));
        EXPECT_EQ(part(loc.codeset), part(c.codeset));
        EXPECT_EQ(part(loc.modifier), part(c.modifier));
    }
}

TEST(PuLocale, NameLengthLimit) {
    std::string longest = "xx_" + std::string(123, 'Y');  // 126 characters
    {
        // The inner scope restores LANG before the second Environment saves it.
        Environment env(nullptr, nullptr, longest.c_str());
        pu_locale loc;
        ASSERT_TRUE(pu_locale_get(&loc));
        EXPECT_EQ(part(loc.territory), std::string(123, 'Y'));
    }
    std::string too_long = longest + "Z";
    Environment env(nullptr, nullptr, too_long.c_str());
    pu_locale loc;
    EXPECT_FALSE(pu_locale_get(&loc));
    // A refused name of 127 characters must still leave the language null.
    EXPECT_EQ(loc.language, nullptr);
}

TEST(PuLocale, AChosenProcessLocaleWins) {
    // A failed setlocale leaves the locale unchanged, so skipping needs no reset.
    if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "C.UTF-8 is not installed";
    Environment env(nullptr, nullptr, "ja_JP.UTF-8");
    pu_locale loc;
    bool ok = pu_locale_get(&loc);
    // Resets before the assertions, since a failing ASSERT_TRUE returns at once and would leave
    // the locale set for later tests.
    setlocale(LC_ALL, "C");
    ASSERT_TRUE(ok);
    EXPECT_EQ(part(loc.language), "C");
    EXPECT_EQ(part(loc.codeset), "UTF-8");
    EXPECT_EQ(loc.territory, nullptr);
}

}  // namespace
