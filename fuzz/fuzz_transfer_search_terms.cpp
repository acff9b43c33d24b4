// Fuzzes the TransferTool's title search: the input is a "value" text of comma-separated terms.
// When the criteria are made, the content database's SearchCriteria parser must accept them as
// one dc:title "contains" per term, in order, each holding its term once its escapes are undone,
// and one "item@refID exists false"; refused texts are those of no term, of more than
// TRANSFER_TOOL_SEARCH_TERMS_MAX terms or of a term longer than TRANSFER_TOOL_SEARCH_TERM_MAX.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "av/pav_didl_name.h"
#include "cdsrdb/pcdsrdb_sqlite2_search.h"
#include "transfer/tool/transfer_tool_local.h"
#include "util/pu_csv.h"
#include "util/pu_str_array.h"

namespace {

void check(bool condition) {
    if (!condition) abort();
}

std::string unescape(const char *value) {
    std::string out;
    for (const char *p = value; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0') ++p;
        out += *p;
    }
    return out;
}

// The relations of the tree from left to right.
void relations(const pcdsrdb_sqlite2_search_node *n,
               std::vector<const pcdsrdb_sqlite2_search_node *> *out) {
    if (n == nullptr) return;
    if (n->kind == PCDSRDB_SQLITE2_SEARCH_RELATION) {
        out->push_back(n);
        return;
    }
    relations(n->left, out);
    relations(n->right, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string value(reinterpret_cast<const char *>(data),
                            strnlen(reinterpret_cast<const char *>(data), size));
    std::string criteria;
    const char *status = nullptr;
    const bool made = transfer_tool_make_title_criteria(value.c_str(), &criteria, &status);
    pu_str_array terms;
    pu_str_array_init(&terms);
    check(pu_csv_split(value.c_str(), &terms));
    const uint32_t n = pu_array_count(&terms.list);
    bool acceptable = n > 0 && n <= TRANSFER_TOOL_SEARCH_TERMS_MAX;
    for (uint32_t i = 0; i < n; ++i) {
        acceptable =
            acceptable && strlen(pu_str_array_get_pos(&terms, i)) <= TRANSFER_TOOL_SEARCH_TERM_MAX;
    }
    check(made == acceptable);
    if (!made) {
        check(status != nullptr && strcmp(status, "400") == 0);
        pu_str_array_free(&terms);
        return 0;
    }
    pcdsrdb_sqlite2_search_node *tree = nullptr;
    check(pcdsrdb_sqlite2_search_parse(criteria.c_str(), &tree) && tree != nullptr);
    std::vector<const pcdsrdb_sqlite2_search_node *> list;
    relations(tree, &list);
    check(list.size() == n + 1);
    for (uint32_t i = 0; i < n; ++i) {
        check(list[i]->op == PCDSRDB_SQLITE2_SEARCH_OP_CONTAINS);
        check(list[i]->property == pav_didl_property_name_dc_title());
        check(unescape(list[i]->value) == pu_str_array_get_pos(&terms, i));
    }
    check(list[n]->op == PCDSRDB_SQLITE2_SEARCH_OP_EXISTS);
    check(strcmp(list[n]->value, "false") == 0);
    pcdsrdb_sqlite2_search_node_free(tree);
    pu_str_array_free(&terms);
    return 0;
}
