// Helpers shared by the ContentDirectory and ConnectionManager codec tests: every codec
// function is wrapped, from its own signature, into one uniform shape that takes and gives its
// arguments as texts, so that one table row per action drives every test. Bodies that the
// parsers read are also written here by hand, independently of the makers.
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "util/pu_array.h"
#include "util/pu_param.h"
#include "util/pu_str_array.h"

namespace pav_testing {

using texts = std::vector<std::string>;

// Argument kinds as the signatures give them.
enum class kind { text, u32, i32 };

template <typename T>
constexpr kind kind_of() {
    if constexpr (std::is_same_v<T, uint32_t>) return kind::u32;
    if constexpr (std::is_same_v<T, int32_t>) return kind::i32;
    return kind::text;
}

template <typename T>
T from_text(const std::string &s) {
    if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<uint32_t>(strtoull(s.c_str(), nullptr, 10));
    } else if constexpr (std::is_same_v<T, int32_t>) {
        return static_cast<int32_t>(strtoll(s.c_str(), nullptr, 10));
    } else {
        return s.c_str();
    }
}

template <typename T>
std::string to_text(const T &v) {
    if constexpr (std::is_same_v<T, const char *>) {
        return v == nullptr ? "(null)" : v;
    } else {
        return std::to_string(v);
    }
}

// A maker: (buffer, version, arguments as texts) -> the maker's result.
using maker = std::function<const char *(pu_uchar_array *, int, const texts &)>;
// A parser: (body, argument list, out arguments as texts) -> the parser's result.
using parser = std::function<bool(const std::string &, pu_param *, texts *)>;

template <typename... A, size_t... I>
const char *call_maker(const char *(*fn)(pu_uchar_array *, int, A...), pu_uchar_array *buffer,
                       int version, const texts &values, std::index_sequence<I...>) {
    return fn(buffer, version, from_text<A>(values[I])...);
}

template <typename... A>
maker wrap_maker(const char *(*fn)(pu_uchar_array *, int, A...)) {
    return [fn](pu_uchar_array *buffer, int version, const texts &values) -> const char * {
        if (values.size() != sizeof...(A)) return nullptr;
        return call_maker(fn, buffer, version, values, std::index_sequence_for<A...>{});
    };
}

template <typename... A>
parser wrap_parser(pu_bool (*fn)(const char *, size_t, pu_param *, A *...)) {
    return [fn](const std::string &body, pu_param *arguments, texts *out) -> bool {
        std::tuple<A...> values{};
        bool ok = std::apply(
            [&](A &...v) { return fn(body.data(), body.size(), arguments, &v...); }, values);
        out->clear();
        std::apply([&](const A &...v) { (out->push_back(to_text(v)), ...); }, values);
        return ok;
    };
}

template <typename... A>
std::vector<kind> kinds_of(const char *(*)(pu_uchar_array *, int, A...)) {
    return {kind_of<A>()...};
}

// One action of a codec: what the table of the service says about it, and its five functions.
struct action_row {
    const char *name;
    const char *(*action_name)(void);
    std::vector<const char *> in;
    std::vector<const char *> out;
    maker make_request;
    parser parse_request;
    maker make_response;
    parser parse_response;
    std::vector<kind> in_kinds;
    std::vector<kind> out_kinds;
};

// PAV_ACTION_ROW(service, snake_name, "Name", {in names}, {out names})
#define PAV_ACTION_ROW(service, snake, name, ...)                               \
    pav_testing::action_row {                                                   \
        name, pav_##service##_action_name_##snake, __VA_ARGS__,                 \
            pav_testing::wrap_maker(pav_##service##_make_##snake),              \
            pav_testing::wrap_parser(pav_##service##_parse_##snake),            \
            pav_testing::wrap_maker(pav_##service##_make_##snake##_response),   \
            pav_testing::wrap_parser(pav_##service##_parse_##snake##_response), \
            pav_testing::kinds_of(pav_##service##_make_##snake),                \
            pav_testing::kinds_of(pav_##service##_make_##snake##_response)      \
    }

// A hand-written envelope: the action element (with "Response" for a response) in the service
// type, then the given (name, already escaped text) pairs in the given order.
inline std::string envelope(const std::string &service_type, const std::string &action,
                            bool response,
                            const std::vector<std::pair<std::string, std::string>> &args) {
    std::string element = "u:" + action + (response ? "Response" : "");
    std::string s =
        "<?xml version=\"1.0\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">"
        "<s:Body><" +
        element + " xmlns:u=\"" + service_type + "\">";
    for (const auto &a : args) s += "<" + a.first + ">" + a.second + "</" + a.first + ">";
    return s + "</" + element + "></s:Body></s:Envelope>";
}

// A pu_param that frees itself.
class param_list {
public:
    param_list() { pu_str_array_init(&p_); }
    ~param_list() { pu_str_array_free(&p_); }
    param_list(const param_list &) = delete;
    param_list &operator=(const param_list &) = delete;
    pu_param *get() { return &p_; }

private:
    pu_param p_;
};

// A byte buffer that frees itself.
class byte_buffer {
public:
    byte_buffer() { pu_uchar_array_init(&b_); }
    ~byte_buffer() { pu_array_free(&b_); }
    byte_buffer(const byte_buffer &) = delete;
    byte_buffer &operator=(const byte_buffer &) = delete;
    pu_uchar_array *get() { return &b_; }
    std::string str() const {
        return std::string(static_cast<const char *>(b_.data ? b_.data : ""), b_.used);
    }

private:
    pu_uchar_array b_;
};

// The service type getter of a codec and the versions it knows.
struct service {
    const char *(*urn)(int);
    int versions;
};

// A distinct sample value for argument i of the given kind: texts carry markup characters,
// quotes, a CR LF line end, a tab and non-ASCII text inside; numbers are the extremes.
inline std::string sample(kind k, size_t i) {
    switch (k) {
        case kind::u32:
            return i % 2 == 0 ? "4294967295" : std::to_string(i);
        case kind::i32:
            return i % 2 == 0 ? "-2147483648" : std::to_string(2147483647 - i);
        case kind::text:
            break;
    }
    return "v" + std::to_string(i) + " <a href=\"x&amp;y\">'\u00e9'</a>\r\n\tend";
}

inline texts samples(const std::vector<kind> &kinds) {
    texts v;
    for (size_t i = 0; i < kinds.size(); ++i) v.push_back(sample(kinds[i], i));
    return v;
}

// Plain values for hand-written bodies (nothing to escape).
inline texts plain(const std::vector<kind> &kinds) {
    texts v;
    for (size_t i = 0; i < kinds.size(); ++i)
        v.push_back(kinds[i] == kind::text ? "t" + std::to_string(i) : std::to_string(i + 7));
    return v;
}

inline std::vector<std::pair<std::string, std::string>> pairs(
    const std::vector<const char *> &names, const texts &values) {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < names.size(); ++i) out.emplace_back(names[i], values[i]);
    return out;
}

// Every maker writes its action in the version's service type, and its parser gives back
// exactly the values it was given.
// "Action Argument" for every argument of kind `numeric`, in table order; no argument of the
// table may be of kind `foreign` (the other service's number kind).
inline std::vector<std::string> numeric_arguments(const std::vector<action_row> &rows, kind numeric,
                                                  kind foreign) {
    std::vector<std::string> found;
    for (const auto &row : rows) {
        for (bool response : {false, true}) {
            const auto &names = response ? row.out : row.in;
            const auto &kinds = response ? row.out_kinds : row.in_kinds;
            EXPECT_EQ(names.size(), kinds.size()) << row.name;
            for (size_t i = 0; i < names.size() && i < kinds.size(); ++i) {
                EXPECT_NE(kinds[i], foreign) << row.name << " " << names[i];
                if (kinds[i] == numeric) found.push_back(std::string(row.name) + " " + names[i]);
            }
        }
    }
    return found;
}

inline void check_round_trips(const std::vector<action_row> &rows, const service &svc) {
    for (const action_row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(row.action_name(), row.name);
        EXPECT_EQ(row.in.size(), row.in_kinds.size());
        EXPECT_EQ(row.out.size(), row.out_kinds.size());
        for (int version = 1; version <= svc.versions; ++version) {
            for (bool response : {false, true}) {
                SCOPED_TRACE(std::string(response ? "response" : "request") + " version " +
                             std::to_string(version));
                const auto &kinds = response ? row.out_kinds : row.in_kinds;
                const texts values = samples(kinds);
                byte_buffer buffer;
                pu_uchar_array_cats(buffer.get(), "old content");
                const char *text = (response ? row.make_response : row.make_request)(
                    buffer.get(), version, values);
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(text, buffer.get()->data);
                EXPECT_EQ(strlen(text), buffer.get()->used);  // the NUL is not counted
                const std::string body = buffer.str();
                std::string start = "<u:" + std::string(row.name) + (response ? "Response" : "") +
                                    " xmlns:u=\"" + svc.urn(version) + "\">";
                EXPECT_NE(body.find(start), std::string::npos) << body;
                EXPECT_EQ(body.find("old content"), std::string::npos);
                param_list arguments;
                texts parsed;
                EXPECT_TRUE((response ? row.parse_response : row.parse_request)(
                    body, arguments.get(), &parsed))
                    << body;
                EXPECT_EQ(parsed, values);
            }
        }
    }
}

// Versions the service does not have give no body.
inline void check_unknown_versions(const std::vector<action_row> &rows, const service &svc) {
    for (const action_row &row : rows) {
        for (int version : {0, -1, svc.versions + 1}) {
            byte_buffer buffer;
            EXPECT_EQ(row.make_request(buffer.get(), version, samples(row.in_kinds)), nullptr)
                << row.name << " " << version;
            EXPECT_EQ(row.make_response(buffer.get(), version, samples(row.out_kinds)), nullptr)
                << row.name << " " << version;
        }
    }
}

// Arguments are found by name: reversed order changes nothing, an extra argument nothing in a
// response but refuses a request; a missing argument fails, whether the count is kept by a
// stranger or drops by one.
inline void check_argument_sets(const std::vector<action_row> &rows, const service &svc) {
    const std::string type = svc.urn(1);
    for (const action_row &row : rows) {
        for (bool response : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (response ? " response" : " request"));
            const auto &names = response ? row.out : row.in;
            const auto &kinds = response ? row.out_kinds : row.in_kinds;
            const parser &parse = response ? row.parse_response : row.parse_request;
            const texts values = plain(kinds);
            param_list arguments;
            texts parsed;

            auto args = pairs(names, values);
            std::reverse(args.begin(), args.end());
            EXPECT_TRUE(parse(envelope(type, row.name, response, args), arguments.get(), &parsed));
            EXPECT_EQ(parsed, values);
            args.emplace_back("X_Extra", "1");
            EXPECT_EQ(parse(envelope(type, row.name, response, args), arguments.get(), &parsed),
                      response);

            for (size_t i = 0; i < names.size(); ++i) {
                SCOPED_TRACE(names[i]);
                auto renamed = pairs(names, values);
                renamed[i].first = "X_" + renamed[i].first;  // count kept, name missing
                EXPECT_FALSE(
                    parse(envelope(type, row.name, response, renamed), arguments.get(), &parsed));
                auto dropped = pairs(names, values);
                dropped.erase(dropped.begin() + static_cast<long>(i));
                EXPECT_FALSE(
                    parse(envelope(type, row.name, response, dropped), arguments.get(), &parsed));
            }
            EXPECT_FALSE(parse("<u:NotAnEnvelope/>", arguments.get(), &parsed));
            EXPECT_FALSE(
                parse(envelope(type, row.name, response, pairs(names, values)).substr(0, 120),
                      arguments.get(), &parsed));
        }
    }
}

// Every numeric argument of every action, request and response, accepts the good spellings
// (text, value read) and refuses the bad ones.
inline void check_numbers(const std::vector<action_row> &rows, const service &svc, kind k,
                          const std::vector<std::pair<std::string, std::string>> &good,
                          const std::vector<std::string> &bad) {
    const std::string type = svc.urn(1);
    for (const action_row &row : rows) {
        for (bool response : {false, true}) {
            const auto &names = response ? row.out : row.in;
            const auto &kinds = response ? row.out_kinds : row.in_kinds;
            const parser &parse = response ? row.parse_response : row.parse_request;
            for (size_t i = 0; i < names.size(); ++i) {
                if (kinds[i] != k) continue;
                SCOPED_TRACE(std::string(row.name) + (response ? " response " : " request ") +
                             names[i]);
                texts values = plain(kinds);
                param_list arguments;
                texts parsed;
                for (const auto &g : good) {
                    values[i] = g.first;
                    EXPECT_TRUE(parse(envelope(type, row.name, response, pairs(names, values)),
                                      arguments.get(), &parsed))
                        << "'" << g.first << "'";
                    ASSERT_EQ(parsed.size(), names.size());
                    EXPECT_EQ(parsed[i], g.second) << "'" << g.first << "'";
                }
                for (const auto &b : bad) {
                    values[i] = b;
                    EXPECT_FALSE(parse(envelope(type, row.name, response, pairs(names, values)),
                                       arguments.get(), &parsed))
                        << "'" << b << "'";
                }
            }
        }
    }
}

}  // namespace pav_testing
