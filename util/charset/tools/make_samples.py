#!/usr/bin/env python3
"""Writes the held-out text samples of the detector's accuracy test.

The samples come from the packages of corpus.HELD_OUT and corpus.HELD_OUT_MIXED, which
gen_tables.py never reads: the test measures the detector on text its tables were not made
from. Every output file in util/charset/tests/fixtures/ holds 100 lines of UTF-8 taken evenly
across the text; the test converts them into each encoding itself.
- heldout_<language>.txt: passages, each long enough to give at least 520 bytes in the
  language's legacy encodings, of consecutive paragraphs in which at least half of the visible
  characters are non-ASCII letters;
- mixed_<language>.txt: passages of the same length of text that mixes the language with
  Latin words, digits and punctuation (not for Korean, see MIXED);
- titles_<language>.txt: clauses of 20 to 60 bytes, as short as tags; titles_latin.txt holds
  English ones with one to five characters outside ASCII (dashes, quotes, arrows, accents).
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus  # noqa: E402

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures")
PASSAGES = 100
MIN_LEGACY_BYTES = 520
# Languages written without spaces between words: wrapped lines join without a blank.
NO_SPACES = {"ja", "zh_CN", "zh_TW"}


def paragraphs(text, language):
    joiner = "" if language in NO_SPACES else " "
    for block in re.split(r"\n\s*\n", text):
        lines = [line.strip() for line in block.splitlines() if line.strip()]
        para = re.sub(r"\s+", " ", joiner.join(lines)).strip()
        if para:
            yield para


def native_share(para):
    visible = [c for c in para if not c.isspace()]
    native = [c for c in visible if ord(c) >= 0x80 and c.isalpha()]
    return len(native) / len(visible) if visible else 0.0


def legacy_bytes(para):
    return sum(1 if ord(c) < 0x80 or 0x400 <= ord(c) < 0x500 else 2 for c in para)


def passages(language):
    paras = []
    for doc in corpus.language_documents(corpus.HELD_OUT, language):
        paras.extend(p for p in paragraphs(doc, language) if native_share(p) >= 0.5)
    result = []
    current = []
    for para in paras:
        current.append(para)
        if legacy_bytes(" ".join(current)) >= MIN_LEGACY_BYTES:
            result.append(" ".join(current))
            current = []
    return evenly(result, PASSAGES, f"{language} passages")


def evenly(items, count, what):
    if len(items) < count:
        sys.exit(f"{what}: only {len(items)} found")
    step = len(items) / count
    return [items[int(i * step)] for i in range(count)]


def ascii_letter_share(para):
    visible = [c for c in para if not c.isspace()]
    return sum(1 for c in visible if c.isascii() and c.isalpha()) / len(visible) if visible else 0


def mixed_passages(language):
    """Runs of paragraphs in which both the language's letters and Latin letters make up at
    least a tenth of the visible characters: text with words, commands, numbers and
    punctuation between the native words, as tags and file names have."""
    paras = []
    for doc in corpus.language_documents(corpus.HELD_OUT_MIXED, language):
        paras.extend(p for p in paragraphs(doc, language)
                     if native_share(p) >= 0.1 and ascii_letter_share(p) >= 0.1)
    result = []
    current = []
    for para in paras:
        current.append(para)
        if legacy_bytes(" ".join(current)) >= MIN_LEGACY_BYTES:
            result.append(" ".join(current))
            current = []
    return evenly(result, PASSAGES, f"{language} mixed passages")


# Languages with mixed passages: Korean has no package with enough of such text besides the
# FAQ, whose passages are the held-out ones, and the installation manual; it gets titles only.
MIXED = ["ja", "zh_CN", "zh_TW", "ru"]

# Short titles: between these many bytes in the legacy encodings (UTF-8 for "latin").
TITLE_MIN, TITLE_MAX = 20, 60
# A Latin title holds one to this many characters outside ASCII.
LATIN_MAX_SYMBOLS = 5


def clauses(para):
    """Pieces of a paragraph between sentence and clause punctuation, section numbers off."""
    for piece in re.split(r"(?<=[.;:!?。，、；：！？])\s*", para):
        piece = re.sub(r"^[\d.]+\s+", "", piece).strip(" ,.;:。，、；：")
        if piece:
            yield piece


def word_window(piece, size_of, anchor):
    """The longest run of whole words around position anchor that fits TITLE_MAX bytes."""
    words = piece.split(" ")
    pos = 0
    for i, w in enumerate(words):
        if pos + len(w) >= anchor:
            break
        pos += len(w) + 1
    lo = hi = i
    while True:
        grown = False
        for nlo, nhi in ((lo, hi + 1), (lo - 1, hi)):
            if 0 <= nlo and nhi < len(words) and size_of(" ".join(words[nlo:nhi + 1])) <= TITLE_MAX:
                lo, hi, grown = nlo, nhi, True
                break
        if not grown:
            return " ".join(words[lo:hi + 1])


def titles(language):
    latin = language == "latin"
    def size_of(t):
        return len(t.encode()) if latin else legacy_bytes(t)
    found = []
    seen = set()
    for doc in corpus.language_documents(corpus.HELD_OUT_MIXED, language):
        for para in paragraphs(doc.replace("\xa0", " "), language):
            for piece in clauses(para):
                if latin:
                    symbols = [i for i, c in enumerate(piece) if not c.isascii()]
                    if not symbols:
                        continue
                    if size_of(piece) > TITLE_MAX:
                        piece = word_window(piece, size_of, symbols[0])
                    count = sum(1 for c in piece if not c.isascii())
                    if not 1 <= count <= LATIN_MAX_SYMBOLS:
                        continue
                elif native_share(piece) < 0.3:
                    continue
                if TITLE_MIN <= size_of(piece) <= TITLE_MAX and piece not in seen:
                    seen.add(piece)
                    found.append(piece)
    return evenly(found, PASSAGES, f"{language} titles")


def write(name, lines):
    path = os.path.join(OUT_DIR, name)
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print(f"{os.path.normpath(path)}: {len(lines)} lines", file=sys.stderr)


def main():
    for language in corpus.HELD_OUT:
        write(f"heldout_{language}.txt", passages(language))
    for language in corpus.HELD_OUT_MIXED:
        if language in MIXED:
            write(f"mixed_{language}.txt", mixed_passages(language))
        write(f"titles_{language}.txt", titles(language))


if __name__ == "__main__":
    main()
