#!/usr/bin/env python3
"""Generates util/charset/pcu_detector_tables.cpp, the tables of the character-set detector.

Two kinds of table are made here:
- the coding state machines, written out from the byte structure of each encoding below;
- the statistical tables (character frequency orders of the East Asian encodings, the
  hiragana pair categories, the single-byte language models and the Latin-1 model), counted
  from text corpora that Debian packages install (see corpus.TRAINING), converted with
  iconv(1) into each target encoding.

Run it on a Debian system after scripts/install-deps; it needs only Python's standard library,
iconv and dpkg-query, and runs clang-format on its output when that is installed. The output
is deterministic for a given set of installed package versions.
"""

import collections
import os
import shutil
import subprocess
import sys
import unicodedata

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pcu_detector_tables.cpp")

START, ERROR, ITS_ME = 0, 1, 2

# ---------------------------------------------------------------------------------------------
# Coding state machines. Each is given as byte classes (ranges), the character length that a
# class starts in the start state, and the transitions of the intermediate states; any
# transition not listed leads to the error state. The error and it-is-me states are absorbing.


def machine(cname, name, classes, lengths, states):
    """classes: list of (first byte, last byte, class); states: {state: {class: next}}."""
    class_table = [None] * 256
    for lo, hi, cls in classes:
        for b in range(lo, hi + 1):
            class_table[b] = cls
    missing = [b for b in range(256) if class_table[b] is None]
    if missing:
        sys.exit(f"{name}: bytes without class: {missing[:8]}")
    class_count = max(class_table) + 1
    state_count = max(states) + 1
    table = []
    for st in range(state_count):
        for cls in range(class_count):
            if st in (ERROR, ITS_ME):
                table.append(st)
            else:
                table.append(states[st].get(cls, ERROR))
    return dict(cname=cname, name=name, class_table=class_table, class_count=class_count,
                state_table=table, lengths=[lengths.get(c, 1) for c in range(class_count)])


def utf8_machine():
    # 0 ASCII, 1 80-8F, 2 90-9F, 3 A0-BF, 4 illegal, 5 C2-DF, 6 E0, 7 E1-EC EE-EF, 8 ED,
    # 9 F0, 10 F1-F3, 11 F4
    classes = [(0x00, 0x7F, 0), (0x80, 0x8F, 1), (0x90, 0x9F, 2), (0xA0, 0xBF, 3),
               (0xC0, 0xC1, 4), (0xC2, 0xDF, 5), (0xE0, 0xE0, 6), (0xE1, 0xEC, 7),
               (0xED, 0xED, 8), (0xEE, 0xEF, 7), (0xF0, 0xF0, 9), (0xF1, 0xF3, 10),
               (0xF4, 0xF4, 11), (0xF5, 0xFF, 4)]
    cont = {1: 0, 2: 0, 3: 0}
    states = {
        START: {0: START, 5: 3, 6: 4, 7: 6, 8: 5, 9: 7, 10: 9, 11: 8},
        3: {c: START for c in cont},          # one continuation byte left
        4: {3: 3},                            # after E0: A0-BF
        5: {1: 3, 2: 3},                      # after ED: 80-9F (no surrogates)
        6: {c: 3 for c in cont},              # two continuation bytes left
        7: {2: 6, 3: 6},                      # after F0: 90-BF
        8: {1: 6},                            # after F4: 80-8F
        9: {c: 6 for c in cont},              # three continuation bytes left
    }
    return machine("pcu_sm_utf8", "UTF-8", classes, {5: 2, 6: 3, 7: 3, 8: 3, 9: 4, 10: 4, 11: 4},
                   states)


def sjis_machine():
    # 0 00-3F, 1 40-7E, 2 7F, 3 80, 4 81-9F, 5 A0, 6 A1-DF, 7 E0-EF, 8 F0-FC, 9 FD-FF
    classes = [(0x00, 0x3F, 0), (0x40, 0x7E, 1), (0x7F, 0x7F, 2), (0x80, 0x80, 3),
               (0x81, 0x9F, 4), (0xA0, 0xA0, 5), (0xA1, 0xDF, 6), (0xE0, 0xEF, 7),
               (0xF0, 0xFC, 8), (0xFD, 0xFF, 9)]
    states = {
        START: {0: START, 1: START, 2: START, 6: START, 4: 3, 7: 3, 8: 3},
        3: {1: START, 3: START, 4: START, 5: START, 6: START, 7: START, 8: START},
    }
    return machine("pcu_sm_sjis", "Shift_JIS", classes, {4: 2, 7: 2, 8: 2}, states)


def eucjp_machine():
    # 0 ASCII, 1 8E, 2 8F, 3 A1-DF, 4 E0-FE, 5 other
    classes = [(0x00, 0x7F, 0), (0x80, 0x8D, 5), (0x8E, 0x8E, 1), (0x8F, 0x8F, 2),
               (0x90, 0xA0, 5), (0xA1, 0xDF, 3), (0xE0, 0xFE, 4), (0xFF, 0xFF, 5)]
    states = {
        START: {0: START, 1: 3, 2: 5, 3: 4, 4: 4},
        3: {3: START},          # half-width katakana after 8E
        4: {3: START, 4: START},
        5: {3: 4, 4: 4},        # JIS X 0212 after 8F
    }
    return machine("pcu_sm_eucjp", "EUC-JP", classes, {1: 2, 2: 3, 3: 2, 4: 2}, states)


def gb18030_machine():
    # 0 00-2F 3A-3F, 1 30-39, 2 40-7E, 3 7F, 4 80, 5 81-FE, 6 FF
    classes = [(0x00, 0x2F, 0), (0x30, 0x39, 1), (0x3A, 0x3F, 0), (0x40, 0x7E, 2),
               (0x7F, 0x7F, 3), (0x80, 0x80, 4), (0x81, 0xFE, 5), (0xFF, 0xFF, 6)]
    states = {
        START: {0: START, 1: START, 2: START, 3: START, 5: 3},
        3: {2: START, 4: START, 5: START, 1: 4},   # second byte, or a digit of a four-byte code
        4: {5: 5},
        5: {1: START},
    }
    return machine("pcu_sm_gb18030", "gb18030", classes, {5: 2}, states)


def euckr_machine():
    # 0 ASCII, 1 A1-FE, 2 other
    classes = [(0x00, 0x7F, 0), (0x80, 0xA0, 2), (0xA1, 0xFE, 1), (0xFF, 0xFF, 2)]
    states = {START: {0: START, 1: 3}, 3: {1: START}}
    return machine("pcu_sm_euckr", "EUC-KR", classes, {1: 2}, states)


def big5_machine():
    # 0 00-3F, 1 40-7E, 2 7F, 3 80-A0, 4 A1-F9, 5 FA-FE, 6 FF
    classes = [(0x00, 0x3F, 0), (0x40, 0x7E, 1), (0x7F, 0x7F, 2), (0x80, 0xA0, 3),
               (0xA1, 0xF9, 4), (0xFA, 0xFE, 5), (0xFF, 0xFF, 6)]
    states = {START: {0: START, 1: START, 2: START, 4: 3}, 3: {1: START, 4: START, 5: START}}
    return machine("pcu_sm_big5", "Big5", classes, {4: 2}, states)


def euctw_machine():
    # 0 ASCII, 1 8E, 2 A1-B0, 3 B1-FE, 4 other
    classes = [(0x00, 0x7F, 0), (0x80, 0x8D, 4), (0x8E, 0x8E, 1), (0x8F, 0xA0, 4),
               (0xA1, 0xB0, 2), (0xB1, 0xFE, 3), (0xFF, 0xFF, 4)]
    states = {
        START: {0: START, 1: 4, 2: 3, 3: 3},
        3: {2: START, 3: START},
        4: {2: 5},              # plane byte after 8E
        5: {2: 3, 3: 3},
    }
    return machine("pcu_sm_euctw", "x-euc-tw", classes, {1: 4, 2: 2, 3: 2}, states)


def hz_machine():
    # 0 '~', 1 '{', 2 '}', 3 other 21-7E, 4 LF, 5 other ASCII, 6 high bytes
    classes = [(0x00, 0x09, 5), (0x0A, 0x0A, 4), (0x0B, 0x20, 5), (0x21, 0x7A, 3),
               (0x7B, 0x7B, 1), (0x7C, 0x7C, 3), (0x7D, 0x7D, 2), (0x7E, 0x7E, 0),
               (0x7F, 0x7F, 5), (0x80, 0xFF, 6)]
    ascii_mode = {0: 3, 1: START, 2: START, 3: START, 4: START, 5: START}
    states = {
        START: ascii_mode,
        3: {1: 4, 0: START, 4: START},          # after '~': "~{" opens GB mode
        4: {3: 5},                              # GB mode, no pair yet
        5: {0: 7, 1: 7, 2: 7, 3: 7},            # second byte of a pair
        7: {3: 5, 0: 6},                        # GB mode after at least one pair
        6: {2: ITS_ME},                         # "~}" closes GB mode
    }
    return machine("pcu_sm_hz", "HZ-GB-2312", classes, {}, states)


def iso2022cn_machine():
    # 0 ESC, 1 '$', 2 ')', 3 '*', 4 'A', 5 'G', 6 'H', 7 'N', 8 other ASCII, 9 high bytes
    classes = [(0x00, 0x1A, 8), (0x1B, 0x1B, 0), (0x1C, 0x23, 8), (0x24, 0x24, 1),
               (0x25, 0x28, 8), (0x29, 0x29, 2), (0x2A, 0x2A, 3), (0x2B, 0x40, 8),
               (0x41, 0x41, 4), (0x42, 0x46, 8), (0x47, 0x47, 5), (0x48, 0x48, 6),
               (0x49, 0x4D, 8), (0x4E, 0x4E, 7), (0x4F, 0x7F, 8), (0x80, 0xFF, 9)]
    states = {
        START: {c: START for c in range(9) if c != 0} | {0: 3},
        3: {1: 4, 7: START},                    # ESC $, or the single shift ESC N
        4: {2: 5, 3: 6},
        5: {4: ITS_ME, 5: ITS_ME},              # ESC $ ) A, ESC $ ) G
        6: {6: ITS_ME},                         # ESC $ * H
    }
    return machine("pcu_sm_iso2022cn", "ISO-2022-CN", classes, {}, states)


def iso2022jp_machine():
    # 0 ESC, 1 '$', 2 '(', 3 '@', 4 'B', 5 'D', 6 'J', 7 'I', 8 other ASCII, 9 high bytes
    classes = [(0x00, 0x1A, 8), (0x1B, 0x1B, 0), (0x1C, 0x23, 8), (0x24, 0x24, 1),
               (0x25, 0x27, 8), (0x28, 0x28, 2), (0x29, 0x3F, 8), (0x40, 0x40, 3),
               (0x41, 0x41, 8), (0x42, 0x42, 4), (0x43, 0x43, 8), (0x44, 0x44, 5),
               (0x45, 0x48, 8), (0x49, 0x49, 7), (0x4A, 0x4A, 6), (0x4B, 0x7F, 8),
               (0x80, 0xFF, 9)]
    states = {
        START: {c: START for c in range(9) if c != 0} | {0: 3},
        3: {1: 4, 2: 5},
        4: {3: ITS_ME, 4: ITS_ME, 2: 6},        # ESC $ @, ESC $ B, ESC $ (
        5: {4: START, 6: ITS_ME, 7: ITS_ME},    # ESC ( B back to ASCII; ESC ( J, ESC ( I
        6: {5: ITS_ME},                         # ESC $ ( D
    }
    return machine("pcu_sm_iso2022jp", "ISO-2022-JP", classes, {}, states)


def iso2022kr_machine():
    # 0 ESC, 1 '$', 2 ')', 3 'C', 4 other ASCII, 5 high bytes
    classes = [(0x00, 0x1A, 4), (0x1B, 0x1B, 0), (0x1C, 0x23, 4), (0x24, 0x24, 1),
               (0x25, 0x28, 4), (0x29, 0x29, 2), (0x2A, 0x42, 4), (0x43, 0x43, 3),
               (0x44, 0x7F, 4), (0x80, 0xFF, 5)]
    states = {
        START: {0: 3, 1: START, 2: START, 3: START, 4: START},
        3: {1: 4},
        4: {2: 5},
        5: {3: ITS_ME},                         # ESC $ ) C
    }
    return machine("pcu_sm_iso2022kr", "ISO-2022-KR", classes, {}, states)


MACHINES = [utf8_machine, sjis_machine, eucjp_machine, gb18030_machine, euckr_machine,
            big5_machine, euctw_machine, hz_machine, iso2022cn_machine, iso2022jp_machine,
            iso2022kr_machine]

# ---------------------------------------------------------------------------------------------
# Character frequency orders. The order formulas are those of the distribution analyses; the
# table entry at an order is the frequency rank of that character (0 = most frequent).


def scan_chars(data, lead_len):
    """Yields (b1, b2) for each two-byte character; lead_len(data, i) gives lengths."""
    i = 0
    while i < len(data):
        n = lead_len(data, i)
        if n == 2 and i + 1 < len(data):
            yield data[i], data[i + 1]
        i += n


def euc_len(data, i):
    b = data[i]
    if b == 0x8E:
        return 2
    if b == 0x8F:
        return 3
    return 2 if b >= 0xA1 else 1


def euctw_len(data, i):
    b = data[i]
    if b == 0x8E:
        return 4
    return 2 if b >= 0xA1 else 1


def gb18030_len(data, i):
    b = data[i]
    if b < 0x81:
        return 1
    if i + 1 < len(data) and 0x30 <= data[i + 1] <= 0x39:
        return 4
    return 2


def big5_len(data, i):
    return 2 if data[i] >= 0x81 else 1


def jis_order(b1, b2):
    return 94 * (b1 - 0xA1) + b2 - 0xA1 if b1 >= 0xA1 and b2 >= 0xA1 else -1


def euckr_order(b1, b2):
    return 94 * (b1 - 0xB0) + b2 - 0xA1 if b1 >= 0xB0 and b2 >= 0xA1 else -1


def gb2312_order(b1, b2):
    return 94 * (b1 - 0xB0) + b2 - 0xA1 if b1 >= 0xB0 and b2 >= 0xA1 else -1


def big5_order(b1, b2):
    if b1 < 0xA4:
        return -1
    return 157 * (b1 - 0xA4) + (b2 - 0xA1 + 63 if b2 >= 0xA1 else b2 - 0x40)


def euctw_order(b1, b2):
    return 94 * (b1 - 0xC4) + b2 - 0xA1 if b1 >= 0xC4 and b2 >= 0xA1 else -1


FREQ_TABLES = [
    # C name, language, iconv charset, scanner, order, size
    ("pcu_jis_char_freq_order", "ja", "EUC-JP", euc_len, jis_order, 4368),
    ("pcu_euckr_char_freq_order", "ko", "EUC-KR", euc_len, euckr_order, 2352),
    ("pcu_gb2312_char_freq_order", "zh_CN", "GB18030", gb18030_len, gb2312_order, 3760),
    ("pcu_big5_char_freq_order", "zh_TW", "BIG5", big5_len, big5_order, 5376),
    ("pcu_euctw_char_freq_order", "zh_TW", "EUC-TW", euctw_len, euctw_order, 8102),
]


def freq_table(text, charset, lead_len, order_of, size):
    data = corpus.iconv(text, charset)
    counts = collections.Counter()
    for b1, b2 in scan_chars(data, lead_len):
        order = order_of(b1, b2)
        if 0 <= order < size:
            counts[order] += 1
    seen = len(counts)
    if seen < 512:
        sys.exit(f"{charset}: only {seen} distinct characters in the corpus")
    ranked = sorted(range(size), key=lambda o: (-counts[o], o))
    table = [0] * size
    for rank, order in enumerate(ranked):
        table[order] = rank
    total = sum(counts.values())
    top = sum(counts[o] for o in ranked[:512])
    print(f"  {charset}: {total} characters, {seen} distinct, top 512 cover "
          f"{top / total:.3f}", file=sys.stderr)
    return table


# ---------------------------------------------------------------------------------------------
# Hiragana pair categories: 0 never seen, 1 to 5 from the rarest to the most frequent pairs.


def hiragana_table(text):
    counts = collections.Counter()
    prev = -1
    for ch in text:
        order = ord(ch) - 0x3041 if 0x3041 <= ord(ch) <= 0x3093 else -1
        if order >= 0 and prev >= 0:
            counts[(prev, order)] += 1
        prev = order
    total = sum(counts.values())
    table = [0] * (83 * 83)
    running = 0
    for pair, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
        share = running / total
        running += n
        table[pair[0] * 83 + pair[1]] = (5 if share < 0.5 else 4 if share < 0.75 else
                                         3 if share < 0.9 else 2 if share < 0.97 else 1)
    print(f"  hiragana: {total} pairs, {len(counts)} distinct", file=sys.stderr)
    return table


# ---------------------------------------------------------------------------------------------
# Single-byte language models. Letters of the language get orders 0.. by frequency (upper and
# lower case alike); other letters 64 and up; symbols among the high bytes 249 (characters, but
# not letters of the language: a text in another charset that puts letters there scores
# lower), except that high-byte symbols the language's text never uses get order 63, a letter
# that no pair accepts, so that another charset's letters in those places break many pairs;
# digits 252, ASCII punctuation and space 253, CR and LF 254, controls and unassigned bytes 255. The precedence matrix puts the most frequent letter
# pairs that together make up the language's typical positive ratio of all pairs into
# category 3, the next ones up to 99.9 % into category 2, any other pair seen into category 1.

UNLIKELY = 63

SB_LANGUAGES = [
    # language, corpus, typical positive ratio, alphabet, [(C name, engine name, iconv name)]
    ("russian", "ru", 0.976601, "абвгдеёжзийклмнопрстуфхцчшщъыьэюя",
     [("pcu_win1251_russian_model", "windows-1251", "CP1251"),
      ("pcu_koi8r_model", "KOI8-R", "KOI8-R"),
      ("pcu_latin5_russian_model", "ISO-8859-5", "ISO-8859-5"),
      ("pcu_maccyrillic_model", "x-mac-cyrillic", "MAC-CYRILLIC"),
      ("pcu_ibm866_model", "IBM866", "IBM866"),
      ("pcu_ibm855_model", "IBM855", "IBM855")]),
    ("greek", "el", 0.982851, "αβγδεζηθικλμνξοπρσςτυφχψωάέήίόύώϊϋΐΰ",
     [("pcu_latin7_greek_model", "ISO-8859-7", "ISO-8859-7"),
      ("pcu_win1253_greek_model", "windows-1253", "CP1253")]),
    ("bulgarian", "bg", 0.969392, "абвгдежзийклмнопрстуфхцчшщъьюя",
     [("pcu_latin5_bulgarian_model", "ISO-8859-5", "ISO-8859-5"),
      ("pcu_win1251_bulgarian_model", "windows-1251", "CP1251")]),
    ("hebrew", "he", 0.984004, "אבגדהוזחטיךכלםמןנסעףפץצקרשת",
     [("pcu_win1255_hebrew_model", "windows-1255", "CP1255")]),
]


def words_with(text, alphabet):
    """Lower-case words (runs of letters) that contain a letter of the alphabet."""
    word = []
    for ch in text.lower() + " ":
        if ch.isalpha():
            word.append(ch)
            continue
        if word and any(c in alphabet for c in word):
            yield "".join(word)
        word = []


def sb_models(language, text, ratio, alphabet, charsets):
    words = list(words_with(text, alphabet))
    letters = collections.Counter(c for w in words for c in w)
    native = sorted(alphabet, key=lambda c: (-letters[c], c))
    order = {c: i for i, c in enumerate(native)}
    if len(native) >= UNLIKELY:
        sys.exit(f"{language}: alphabet too large for the frequent orders")
    decoded = {cs[2]: corpus.iconv_decode_bytes(cs[2]) for cs in charsets}
    foreign = set()
    for chars in decoded.values():
        for ch in chars:
            if ch and ch.isalpha() and ch.lower() not in order:
                foreign.add(ch.lower())
    all_letters = collections.Counter(text.lower())
    for i, ch in enumerate(sorted(foreign, key=lambda c: (-all_letters[c], c))):
        order[ch] = min(64 + i, 248)

    pairs = collections.Counter()
    for w in words:
        for a, b in zip(w, w[1:]):
            if a in alphabet and b in alphabet:
                pairs[(order[a], order[b])] += 1
    total = sum(pairs.values())
    matrix = [0] * (64 * 64)
    running = 0
    for pair, n in sorted(pairs.items(), key=lambda kv: (-kv[1], kv[0])):
        share = running / total
        running += n
        matrix[pair[0] * 64 + pair[1]] = 3 if share < ratio else 2 if share < 0.999 else 1
    print(f"  {language}: {len(words)} words, {total} letter pairs", file=sys.stderr)

    # Symbols below 2 in 100000 characters count as unused (charset listings in manual
    # pages would otherwise make every symbol look used).
    char_counts = collections.Counter(text)
    used = {ch for ch, n in char_counts.items() if n >= 2e-5 * len(text)}
    maps = []
    for cname, engine_name, iconv_name in charsets:
        char_map = []
        for b, ch in enumerate(decoded[iconv_name]):
            if ch is None:
                char_map.append(255)
            elif ch in "\r\n":
                char_map.append(254)
            elif ch.lower() in order:
                char_map.append(order[ch.lower()])
            elif ch.isdigit():
                char_map.append(252)
            elif unicodedata.category(ch).startswith("C"):
                char_map.append(255)
            elif b >= 0x80:
                char_map.append(249 if ch in used else UNLIKELY)
            else:
                char_map.append(253)
        maps.append((cname, engine_name, char_map))
    return matrix, maps


# ---------------------------------------------------------------------------------------------
# Latin-1 (windows-1252) classes and pair categories. Classes: 0 unassigned, 1 other,
# 2 ASCII capital, 3 ASCII small, 4 accented capital vowel, 5 accented capital other,
# 6 accented small vowel, 7 accented small other. A pair with an unassigned byte is category
# 0 (rules the prober out); frequent pairs are 3, occasional ones 2, rare or unseen ones 1.

LATIN1_VOWELS = "aeiouyæøœ"


def latin1_classes():
    chars = corpus.iconv_decode_bytes("CP1252")
    classes = []
    for b, ch in enumerate(chars):
        if ch is None:
            classes.append(0)
        elif b < 0x80:
            classes.append(2 if "A" <= ch <= "Z" else 3 if "a" <= ch <= "z" else 1)
        elif ch.isalpha():
            base = unicodedata.normalize("NFD", ch)[0].lower()
            vowel = base in LATIN1_VOWELS or ch.lower() in LATIN1_VOWELS
            small = ch == ch.lower()
            classes.append((6 if vowel else 7) if small else (4 if vowel else 5))
        else:
            classes.append(1)
    return classes


def latin1_reduce(data):
    """The bytes as the Latin-1 prober sees them: words outside tags, each with one space."""
    out = bytearray()
    in_tag = False
    word = bytearray()
    for b in data + b" ":
        if in_tag:
            in_tag = b != ord(">")
            continue
        if b == ord("<"):
            in_tag = True
        elif b >= 0x80 or 0x41 <= b <= 0x5A or 0x61 <= b <= 0x7A:
            word.append(b)
            continue
        if word:
            out += word + b" "
            word = bytearray()
    return bytes(out)


def latin1_model(text, classes):
    data = latin1_reduce(corpus.iconv(text, "CP1252"))
    counts = collections.Counter()
    prev = 1
    for b in data:
        counts[(prev, classes[b])] += 1
        prev = classes[b]
    total = sum(counts.values())
    model = []
    for a in range(8):
        for b in range(8):
            share = counts[(a, b)] / total
            model.append(0 if 0 in (a, b) else 3 if share >= 0.003 else 2 if share >= 0.00003
                         else 1)
    print(f"  windows-1252: {total} class pairs", file=sys.stderr)
    return model


# ---------------------------------------------------------------------------------------------
# Output.


def c_array(ctype, name, values, per_line=20):
    lines = [f"const {ctype} {name}[{len(values)}] = {{"]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def main():
    out = ["// Generated by util/charset/tools/gen_tables.py from Debian's text corpora; do not",
           "// edit. See util/charset/README.md for how to regenerate it.",
           '#include "util/charset/pcu_detector_tables.h"', ""]

    for make in MACHINES:
        m = make()
        c = m["cname"]
        out.append(c_array("uint8_t", f"{c}_classes", m["class_table"], 32))
        out.append(c_array("uint8_t", f"{c}_states", m["state_table"], m["class_count"]))
        out.append(c_array("uint8_t", f"{c}_lengths", m["lengths"]))
        out.append(f"const pcu_sm_model {c} = {{{c}_classes, {m['class_count']}, {c}_states, "
                   f"{c}_lengths, \"{m['name']}\"}};")
        out.append("")

    texts = {}

    def text_of(language):
        if language not in texts:
            print(f"reading {language}", file=sys.stderr)
            texts[language] = "\n".join(corpus.language_documents(corpus.TRAINING, language))
        return texts[language]

    for cname, language, charset, lead_len, order_of, size in FREQ_TABLES:
        table = freq_table(text_of(language), charset, lead_len, order_of, size)
        out.append(c_array("uint16_t", cname, table, 16))
        out.append("")

    out.append(c_array("uint8_t", "pcu_hiragana_pair_category", hiragana_table(text_of("ja")),
                       83))
    out.append("")

    for language, source, ratio, alphabet, charsets in SB_LANGUAGES:
        matrix, maps = sb_models(language, text_of(source), ratio, alphabet, charsets)
        out.append(c_array("uint8_t", f"pcu_{language}_precedence", matrix, 64))
        for cname, engine_name, char_map in maps:
            out.append(c_array("uint8_t", f"{cname}_orders", char_map, 16))
            out.append(f"const pcu_sb_model {cname} = {{{cname}_orders, pcu_{language}_precedence, "
                       f"{ratio}f, \"{engine_name}\"}};")
        out.append("")

    classes = latin1_classes()
    out.append(c_array("uint8_t", "pcu_latin1_classes", classes, 32))
    out.append(c_array("uint8_t", "pcu_latin1_model", latin1_model(text_of("western"), classes),
                       8))

    with open(OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")
    if shutil.which("clang-format"):
        subprocess.run(["clang-format", "-i", OUT], check=True)
    print(f"wrote {os.path.normpath(OUT)}", file=sys.stderr)


if __name__ == "__main__":
    main()
