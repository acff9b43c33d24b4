// The adapter between the converter and glibc's iconv. The converter's callers name character
// sets as GNU libiconv understands them; glibc differs in a few places, and this adapter makes
// those names behave the libiconv way:
// - "UCS-2", "UCS-4", "UTF-16" and "UTF-32" read a leading byte-order mark and are big-endian
//   without one (glibc takes the host's byte order);
// - as targets, "UTF-16" and "UTF-32" write a big-endian byte-order mark and big-endian units
//   (glibc writes the host's order), "UCS-2" and "UCS-4" big-endian units without a mark;
// - "x-mac-cyrillic" and "x-euc-tw", names the detector reports, are glibc's "MAC-CYRILLIC"
//   and "EUC-TW";
// - with "//IGNORE" glibc converts everything it can and then still reports EILSEQ; the
//   adapter reports success when all input was consumed.
// Character sets glibc lacks (HZ) fail to open. Names are matched without regard to case, as
// both iconv implementations do.
#pragma once

#include <stddef.h>

struct pcu_iconv;

// Opens a conversion; the target may end in "//TRANSLIT" or "//IGNORE". NULL on failure.
pcu_iconv *pcu_iconv_open(const char *to, const char *from);
void pcu_iconv_close(pcu_iconv *cd);
// iconv(3) semantics: converts and advances the four values; (size_t)-1 with errno on a
// stop. A NULL input (or *input) resets the shift and byte-order-mark state.
size_t pcu_iconv_conv(pcu_iconv *cd, const char **input, size_t *input_left, char **output,
                      size_t *output_left);
