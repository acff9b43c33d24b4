// Fuzzes the access-control service's request and response parsers with outside SOAP bodies.
// The first byte chooses the parser; the rest is the body. Whatever parses is made again and
// must parse back to the same values; device lists read from a response go through the client
// list, whose three lists must come out of equal length.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz/fuzz_soap_codec.h"
#include "server/services/pacs_action.h"

namespace {

using fuzz_soap_codec::buffers;
using fuzz_soap_codec::check;

// The result is passed on together with length(), so no terminating zero is needed after the body.
const char *text(const pu_uchar_array &body) {
    return reinterpret_cast<const char *>(body.data);
}
size_t length(const pu_uchar_array &body) {
    return body.used;
}
// A null on either side counts as a difference. A parser that reports success but leaves a value
// unset therefore fails the check instead of crashing strcmp.
bool same(const char *a, const char *b) {
    return a != nullptr && b != nullptr && !strcmp(a, b);
}

// Splits the three lists into entries and tests the list's bounds. A refused response must leave
// the list empty, not partly filled.
void client_list(const char *macs, const char *names, const char *urls) {
    pacs_client_list list;
    pacs_client_list_init(&list);
    if (pacs_client_list_set_response(&list, macs, names, urls)) {
        const uint32_t count = pacs_client_list_get_length(&list);
        for (uint32_t i = 0; i < count; ++i) {
            pacs_client_list_entry entry;
            check(pacs_client_list_get(&list, i, &entry));
            check(entry.mac != nullptr && entry.friendly_name != nullptr &&
                  entry.dvcdsc_url != nullptr);
        }
        pacs_client_list_entry entry;
        // The index just past the end must be refused. For an empty list this is index 0, and the
        // loop above does not run.
        check(!pacs_client_list_get(&list, count, &entry));
    } else {
        check(pacs_client_list_get_length(&list) == 0);
    }
    pacs_client_list_free(&list);
}

using list_parser = pu_bool (*)(const char *, size_t, pu_param *, const char **, const char **,
                                const char **);
using list_maker = pu_bool (*)(pu_uchar_array *, uint32_t, const char *, const char *,
                               const char *);

// Shared by the allow list and deny list responses, which differ only in the parser and maker
// passed in.
void device_lists(buffers &b, const char *body, size_t size, list_parser parse, list_maker make) {
    const char *macs = nullptr, *names = nullptr, *urls = nullptr;
    // Rejecting a malformed body is a normal outcome, so the input simply ends here. Once a body
    // has parsed, a failure in the later steps is an error.
    if (!parse(body, size, &b.first, &macs, &names, &urls)) return;
    client_list(macs, names, urls);
    check(make(&b.body, 1, macs, names, urls));
    const char *m2 = nullptr, *n2 = nullptr, *u2 = nullptr;
    // Parses into b.second because the strings from the first parse are still needed for the
    // comparison below.
    check(parse(text(b.body), length(b.body), &b.second, &m2, &n2, &u2));
    check(same(macs, m2) && same(names, n2) && same(urls, u2));
}

using empty_parser = pu_bool (*)(const char *, size_t, pu_param *);
using empty_maker = pu_bool (*)(pu_uchar_array *, uint32_t);

// For messages that carry no values: there is nothing to compare, so the test is that the body
// made is accepted by its own parser.
void empty(buffers &b, const char *body, size_t size, empty_parser parse, empty_maker make) {
    if (!parse(body, size, &b.first)) return;
    check(make(&b.body, 1));
    check(parse(text(b.body), length(b.body), &b.second));
}

using one_parser = pu_bool (*)(const char *, size_t, pu_param *, const char **);
using one_maker = pu_bool (*)(pu_uchar_array *, uint32_t, const char *);

// For messages with a single string value, which must survive being made into a body and parsed
// again, including whatever characters the maker has to escape.
void one(buffers &b, const char *body, size_t size, one_parser parse, one_maker make) {
    const char *value = nullptr, *again = nullptr;
    if (!parse(body, size, &b.first, &value)) return;
    check(make(&b.body, 1, value));
    check(parse(text(b.body), length(b.body), &b.second, &again));
    check(same(value, again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // The copy gives the body a terminating zero, which the fuzzer's data lacks. Zero bytes inside
    // the input are kept, and n counts them but not the terminator.
    const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *body = input.c_str();
    const size_t n = input.size();
    buffers b;
    // The remainder is 0 to 13, so each byte value reaches a case: 13 gives case 13, 14 gives case
    // 0 again and 255 gives case 3. Adding a parser means raising the divisor, which also changes
    // the parser that existing inputs reach.
    switch (data[0] % 14) {
        // Written out because this request carries two strings, which none of the helpers above
        // handles.
        case 0: {
            const char *macs = nullptr, *permission = nullptr;
            if (!pacs_parse_set_permissions(body, n, &b.first, &macs, &permission)) break;
            check(pacs_make_set_permissions(&b.body, 1, macs, permission));
            const char *m2 = nullptr, *p2 = nullptr;
            check(pacs_parse_set_permissions(text(b.body), length(b.body), &b.second, &m2, &p2));
            check(same(macs, m2) && same(permission, p2));
            break;
        }
        case 1:
            empty(b, body, n, pacs_parse_set_permissions_response,
                  pacs_make_set_permissions_response);
            break;
        case 2:
            one(b, body, n, pacs_parse_remove_entries, pacs_make_remove_entries);
            break;
        case 3:
            empty(b, body, n, pacs_parse_remove_entries_response,
                  pacs_make_remove_entries_response);
            break;
        case 4:
            empty(b, body, n, pacs_parse_get_allow_list, pacs_make_get_allow_list);
            break;
        case 5:
            device_lists(b, body, n, pacs_parse_get_allow_list_response,
                         pacs_make_get_allow_list_response);
            break;
        case 6:
            empty(b, body, n, pacs_parse_get_deny_list, pacs_make_get_deny_list);
            break;
        case 7:
            device_lists(b, body, n, pacs_parse_get_deny_list_response,
                         pacs_make_get_deny_list_response);
            break;
        case 8:
            one(b, body, n, pacs_parse_set_default_permission, pacs_make_set_default_permission);
            break;
        case 9:
            empty(b, body, n, pacs_parse_set_default_permission_response,
                  pacs_make_set_default_permission_response);
            break;
        case 10:
            empty(b, body, n, pacs_parse_get_default_permission, pacs_make_get_default_permission);
            break;
        case 11:
            one(b, body, n, pacs_parse_get_default_permission_response,
                pacs_make_get_default_permission_response);
            break;
        case 12:
            empty(b, body, n, pacs_parse_get_permissions_update_id,
                  pacs_make_get_permissions_update_id);
            break;
        case 13: {
            // The two start out different on purpose. If both parses succeeded without storing a
            // number, 0 and 1 would be compared and the check below would fail; equal starting
            // values would hide that.
            uint32_t id = 0, again = 1;
            if (!pacs_parse_get_permissions_update_id_response(body, n, &b.first, &id)) break;
            check(pacs_make_get_permissions_update_id_response(&b.body, 1, id));
            check(pacs_parse_get_permissions_update_id_response(text(b.body), length(b.body),
                                                                &b.second, &again));
            check(id == again);
            break;
        }
    }
    // Rejected bodies return 0 as well, so libFuzzer may keep them in its corpus when they reach
    // new code.
    return 0;
}
