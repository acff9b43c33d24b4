// glibc iconv behind the names and byte orders the converter's callers expect; see
// pcu_iconv_private.h for the differences it papers over.
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "util/charset/pcu_iconv_private.h"
#include "util/pu_alloc.h"

namespace {

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// A source that starts with an optional byte-order mark: the names for each byte order.
struct bom_source {
    const char *name;
    const char *big;
    const char *little;
    size_t unit;
};

const bom_source kBomSources[] = {
    {"UTF-16", "UTF-16BE", "UTF-16LE", 2},
    {"UCS-2", "UCS-2BE", "UCS-2LE", 2},
    {"UTF-32", "UTF-32BE", "UTF-32LE", 4},
    {"UCS-4", "UCS-4BE", "UCS-4LE", 4},
};

// A target written in big-endian order, with the byte-order mark that comes first.
struct be_target {
    const char *name;
    const char *glibc;
    const char *bom;
    size_t bom_length;
};

const be_target kBeTargets[] = {
    {"UTF-16", "UTF-16BE", "\xFE\xFF", 2},
    {"UTF-32", "UTF-32BE", "\x00\x00\xFE\xFF", 4},
    {"UCS-2", "UCS-2BE", "", 0},
    {"UCS-4", "UCS-4BE", "", 0},
};

struct alias {
    const char *name;
    const char *glibc;
};

const alias kAliases[] = {
    {"x-mac-cyrillic", "MAC-CYRILLIC"},
    {"x-euc-tw", "EUC-TW"},
};

const char *plain_alias(const char *name) {
    for (const alias &a : kAliases) {
        if (strcasecmp(name, a.name) == 0) return a.glibc;
    }
    return name;
}

}  // namespace

struct pcu_iconv {
    iconv_t cd;         // source in big-endian (or the only) byte order
    iconv_t cd_little;  // a byte-order-marked source in little-endian order, or none
    size_t bom_unit;    // 2 or 4 for a source that may start with a mark, else 0
    const char *bom;    // the mark a target starts with
    size_t bom_length;  // its length, 0 for none
    bool ignore;        // "//IGNORE" target
    bool at_start;      // no input seen since the last reset
    bool bom_pending;   // the target's mark is still to be written
    bool little;        // the source turned out to be little-endian
};

pcu_iconv *pcu_iconv_open(const char *to, const char *from) {
    if (!to || !from) return nullptr;
    char base[96];
    const char *suffix = strstr(to, "//");
    size_t base_length = suffix ? static_cast<size_t>(suffix - to) : strlen(to);
    if (base_length >= sizeof(base)) return nullptr;
    memcpy(base, to, base_length);
    base[base_length] = '\0';
    if (!suffix) suffix = "";

    pcu_iconv *cd = static_cast<pcu_iconv *>(pu_alloc_zero(sizeof(pcu_iconv)));
    if (!cd) return nullptr;
    cd->cd = cd->cd_little = kNoIconv;
    cd->ignore = strcasecmp(suffix, "//IGNORE") == 0;

    const char *target = plain_alias(base);
    for (const be_target &t : kBeTargets) {
        if (strcasecmp(base, t.name) == 0) {
            target = t.glibc;
            cd->bom = t.bom;
            cd->bom_length = t.bom_length;
        }
    }
    char target_name[128];
    if (snprintf(target_name, sizeof(target_name), "%s%s", target, suffix) >=
        static_cast<int>(sizeof(target_name))) {
        pu_alloc_free(cd);
        return nullptr;
    }

    const char *source = plain_alias(from);
    const char *source_little = nullptr;
    for (const bom_source &s : kBomSources) {
        if (strcasecmp(from, s.name) == 0) {
            source = s.big;
            source_little = s.little;
            cd->bom_unit = s.unit;
        }
    }
    cd->cd = iconv_open(target_name, source);
    if (cd->cd != kNoIconv && source_little) cd->cd_little = iconv_open(target_name, source_little);
    if (cd->cd == kNoIconv || (source_little && cd->cd_little == kNoIconv)) {
        pcu_iconv_close(cd);
        return nullptr;
    }
    cd->at_start = true;
    cd->bom_pending = cd->bom_length > 0;
    return cd;
}

void pcu_iconv_close(pcu_iconv *cd) {
    if (!cd) return;
    if (cd->cd != kNoIconv) iconv_close(cd->cd);
    if (cd->cd_little != kNoIconv) iconv_close(cd->cd_little);
    pu_alloc_free(cd);
}

size_t pcu_iconv_conv(pcu_iconv *cd, const char **input, size_t *input_left, char **output,
                      size_t *output_left) {
    if (!input || !*input) {
        iconv(cd->cd, nullptr, nullptr, nullptr, nullptr);
        if (cd->cd_little != kNoIconv) iconv(cd->cd_little, nullptr, nullptr, nullptr, nullptr);
        cd->at_start = true;
        cd->bom_pending = cd->bom_length > 0;
        cd->little = false;
        return 0;
    }
    if (cd->bom_unit && cd->at_start && *input_left >= cd->bom_unit) {
        const unsigned char *b = reinterpret_cast<const unsigned char *>(*input);
        bool big, little;
        if (cd->bom_unit == 2) {
            big = b[0] == 0xFE && b[1] == 0xFF;
            little = b[0] == 0xFF && b[1] == 0xFE;
        } else {
            big = b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF;
            little = b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0;
        }
        cd->little = little;
        if (big || little) {
            *input += cd->bom_unit;
            *input_left -= cd->bom_unit;
        }
        cd->at_start = false;
    }
    if (cd->bom_pending && *input_left > 0) {
        if (*output_left < cd->bom_length) {
            errno = E2BIG;
            return static_cast<size_t>(-1);
        }
        memcpy(*output, cd->bom, cd->bom_length);
        *output += cd->bom_length;
        *output_left -= cd->bom_length;
        cd->bom_pending = false;
    }
    size_t r = iconv(cd->little ? cd->cd_little : cd->cd, const_cast<char **>(input), input_left,
                     output, output_left);
    if (r == static_cast<size_t>(-1) && errno == EILSEQ && cd->ignore && *input_left == 0) return 0;
    return r;
}
