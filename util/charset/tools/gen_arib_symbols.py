#!/usr/bin/env python3
"""Generates the two tables of ARIB STD-B24's additional symbols:

- util/charset/pcu_arib_extended_table.inc: what the ARIB decoder gives for each of the 658
  cells of rows 85, 86 and 90 to 94 (the additional symbols set and the same rows of the Kanji
  set), as initializer lines {row, cell, UTF-16 unit}; unit 0 for a cell without a character;
- server/recorder/dmspu_arib_symbol_table.inc: the 642 symbol characters of the server's metadata with
  their text forms, as initializer lines {symbol in UTF-8, text form in UTF-8 or NULL}.

The symbol characters are fixed by the server: 219 characters that Unicode has (rows 0-218
below) and 423 private use characters. The cell chart, which cell holds which character, is
ARIB STD-B24's; it is read here through Debian's libaribb24 (package libaribb24-0), which
decodes each cell to its Unicode character (Unicode 5.2 and later for the marks).

A cell gets its own character when that is one of rows 0-218; every other cell that has a
character takes a private use character, in row/cell order: the 37 broadcast marks of row 90
cells 48-84 take U+E0F8-U+E19C (the characters whose text forms are "[HV]" to "(他)"), the
cells before them take private use characters upwards from U+E080, the cells after them
upwards from U+E19D. Cells without a character in the chart give nothing.

Usage: gen_arib_symbols.py          write both files
       gen_arib_symbols.py --check  exit 1 when the files differ from what would be written,
                                    77 when libaribb24 is not installed
The script also checks what the server relies on and stops with a message when the chart does
not give it: the fixed cells, every cell's character one of the symbols, no two cells alike,
and the same chart through the Kanji set.
"""

import ctypes
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
DECODER_TABLE = os.path.join(ROOT, "util", "charset", "pcu_arib_extended_table.inc")
SYMBOL_TABLE = os.path.join(ROOT, "server", "recorder", "dmspu_arib_symbol_table.inc")

ROWS = (85, 86, 90, 91, 92, 93, 94)


def span(first, last):
    return list(range(first, last + 1))


# Rows 0-119: symbols that Unicode has, in the server's order.
FIRST = ([0x00A9, 0x00AE] + span(0x00BC, 0x00BE) + [0x203C, 0x2113] + span(0x2153, 0x215B) +
         span(0x2160, 0x216B) + span(0x2460, 0x247F) + span(0x2488, 0x2490) +
         [0x25B6, 0x25C0] + span(0x2600, 0x2602) + [0x2660, 0x2663, 0x2665, 0x2666, 0x266C] +
         span(0x2776, 0x277F) + [0x3016, 0x3017, 0x3036] + span(0x322A, 0x3233) +
         [0x3236, 0x3237, 0x3239, 0x3371] + span(0x337B, 0x337E) +
         [0x338F, 0x3390, 0x339D, 0x339E] + span(0x33A0, 0x33A2) + [0x33A4, 0x33A5, 0x33CA])

# Rows 0-119 whose text form is the symbol itself.
SELF_TEXT = set([0x203C, 0x2113] + span(0x2160, 0x216B) + span(0x2460, 0x2473) +
                span(0x2600, 0x2602) + [0x266C] + span(0x2776, 0x277F) +
                [0x3016, 0x3017, 0x3036, 0x322A] + span(0x3230, 0x3233) +
                [0x3236, 0x3237, 0x3239, 0x3371, 0x338F, 0x3390, 0x339D, 0x339E] +
                span(0x33A0, 0x33A2) + [0x33A4, 0x33A5, 0x33CA])

# Rows 120-218: CJK ideographs.
IDEOGRAPHS = [int(x, 16) for x in """
4EFD 4EFF 4F9A 4FC9 509C 511E 51BC 5307 5361 536C 544D 5496 549C 54A9 550E 554A 5672 56E4
5733 5734 5880 59E4 5A23 5A55 5BEC 5EAC 5F34 5F45 5FB7 6017 6130 6624 66C8 66FA 66FB 6911
693B 6A45 6A91 6BF1 6CE0 6D2E 6DBF 6DCA 6DF8 6F5E 6FF9 7064 7147 71C1 7200 739F 73A8 73C9
73D6 741B 7421 7426 742A 742C 7439 744B 7575 7581 7772 78C8 78E0 79DA 7A1E 7B7F 7C31 7D8B
7FA1 8118 813A 82AE 84DC 8559 85CE 87EC 880B 88F5 8AF6 8DCE 8FF6 90DD 9127 91B2 9233 9288
9321 9348 9592 96DE 9940 9AD9 9DD7 9EB4 9EB5""".split()]

# Rows 219-641: private use characters.
PRIVATE = span(0xE080, 0xE0FF) + span(0xE180, 0xE1FF) + span(0xE280, 0xE2FF) + span(0xE380, 0xE3A6)

# The broadcast marks, U+E0F8 upwards, with their text forms.
MARKS = ["[HV]", "[SD]", "[Ｐ]", "[Ｗ]", "[MV]", "[手]", "[字]", "[双]", "[デ]", "[Ｓ]", "[二]",
         "[多]", "[解]", "[SS]", "[Ｂ]", "[Ｎ]", "■", "●", "[天]", "[交]", "[映]", "[無]", "[料]",
         "[鍵]", "[前]", "[後]", "[再]", "[新]", "[初]", "[終]", "[生]", "[販]", "[声]", "[吹]",
         "[PPV]", "(秘)", "(他)"]
MARK_FIRST = 0xE0F8
MARK_CELLS = [(90, cell) for cell in span(48, 84)]


def symbol_rows():
    """The 642 rows: (code point, text form or None)."""
    rows = [(c, chr(c) if c in SELF_TEXT else None) for c in FIRST]
    rows += [(c, None) for c in IDEOGRAPHS]
    marks = PRIVATE[PRIVATE.index(MARK_FIRST):][:len(MARKS)]
    texts = dict(zip(marks, MARKS))
    rows += [(c, texts.get(c)) for c in PRIVATE]
    if len(FIRST) != 120 or len(IDEOGRAPHS) != 99 or len(PRIVATE) != 423 or len(rows) != 642:
        sys.exit("the symbol rows are not 120 + 99 + 423")
    if len(SELF_TEXT) != 70 or marks[-1] != 0xE19C:
        sys.exit("the text forms are not as the server has them")
    return rows


class Chart:
    """ARIB STD-B24's cell chart, read through libaribb24."""

    def __init__(self):
        try:
            lib = ctypes.CDLL("libaribb24.so.0")
        except OSError:
            print("libaribb24.so.0 is not installed (Debian package libaribb24-0)")
            sys.exit(77)
        lib.arib_instance_new.restype = ctypes.c_void_p
        lib.arib_instance_new.argtypes = [ctypes.c_void_p]
        lib.arib_instance_destroy.argtypes = [ctypes.c_void_p]
        lib.arib_get_decoder.restype = ctypes.c_void_p
        lib.arib_get_decoder.argtypes = [ctypes.c_void_p]
        lib.arib_initialize_decoder.argtypes = [ctypes.c_void_p]
        lib.arib_finalize_decoder.argtypes = [ctypes.c_void_p]
        lib.arib_decode_buffer.restype = ctypes.c_size_t
        lib.arib_decode_buffer.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                           ctypes.c_char_p, ctypes.c_size_t]
        self.lib = lib
        self.instance = lib.arib_instance_new(None)
        self.decoder = lib.arib_get_decoder(self.instance)

    def cell(self, final_byte, row, cell):
        """The character of a cell through the set with that final byte, or None."""
        data = bytes([0x1B, 0x24, final_byte, row + 0x20, cell + 0x20])
        out = ctypes.create_string_buffer(64)
        self.lib.arib_initialize_decoder(self.decoder)
        n = self.lib.arib_decode_buffer(self.decoder, data, len(data), out, len(out))
        self.lib.arib_finalize_decoder(self.decoder)
        text = out.raw[:n].decode("utf-8")
        if len(text) > 1:
            sys.exit("cell %d/%d gives more than one character" % (row, cell))
        return ord(text) if text else None


def decoder_units(chart, symbols):
    """{(row, cell): UTF-16 unit or 0} by the rule in the module text."""
    own = set(c for c, _ in symbols[:219])
    units = {}
    next_private = 0
    for row in ROWS:
        for cell in range(1, 95):
            c = chart.cell(0x3B, row, cell)
            if c != chart.cell(0x42, row, cell):
                sys.exit("cell %d/%d differs between the two sets" % (row, cell))
            if c is None:
                units[(row, cell)] = 0
                continue
            if c in own:
                units[(row, cell)] = c
                continue
            if (row, cell) == MARK_CELLS[0]:
                at = PRIVATE.index(MARK_FIRST)
                if next_private > at:
                    sys.exit("the cells before the marks need more than U+E080-U+E0F7")
                next_private = at
            if next_private >= len(PRIVATE):
                sys.exit("more cells than private use characters")
            units[(row, cell)] = PRIVATE[next_private]
            next_private += 1
    return units


def check(units, symbols):
    given = {(85, 1): 0xE080, (85, 2): 0xE081, (85, 3): 0x4EFD}
    for i, cell in enumerate(MARK_CELLS):
        given[cell] = MARK_FIRST + i if i < 8 else 0xE180 + i - 8
    for cell, unit in given.items():
        if units[cell] != unit:
            sys.exit("cell %d/%d gives U+%04X, not U+%04X" % (cell + (units[cell], unit)))
    known = set(c for c, _ in symbols)
    used = [u for u in units.values() if u]
    if any(u not in known for u in used) or len(set(used)) != len(used):
        sys.exit("the cells do not map one-to-one onto symbols")
    return len(used)


def c_string(text):
    return '"' + "".join("\\x%02x" % b if b >= 0x80 or b in (0x22, 0x5C) else chr(b)
                         for b in text.encode("utf-8")) + '"'


def render(units, symbols):
    header = ("// Generated by util/charset/tools/gen_arib_symbols.py from ARIB STD-B24's cell "
              "chart as\n// libaribb24 decodes it; do not edit.\n")
    decoder = header + "".join("{%d, %d, 0x%04X},\n" % (row, cell, units[(row, cell)])
                               for row in ROWS for cell in range(1, 95))
    table = header + "".join("{%s, %s},\n" % (c_string(chr(c)),
                                              c_string(t) if t is not None else "nullptr")
                             for c, t in symbols)
    return decoder, table


def main():
    symbols = symbol_rows()
    chart = Chart()
    units = decoder_units(chart, symbols)
    assigned = check(units, symbols)
    outputs = dict(zip((DECODER_TABLE, SYMBOL_TABLE), render(units, symbols)))
    if "--check" in sys.argv[1:]:
        stale = [p for p, text in outputs.items()
                 if not os.path.exists(p) or open(p, encoding="utf-8").read() != text]
        for p in stale:
            print("%s is not what the generator writes" % os.path.relpath(p, ROOT))
        sys.exit(1 if stale else 0)
    for path, text in outputs.items():
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    print("%d of %d cells have a character; %d symbols" % (assigned, len(units), len(symbols)))


if __name__ == "__main__":
    main()
