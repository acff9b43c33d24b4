#!/usr/bin/env python3
"""Writes the held-out text samples of the detector's accuracy test.

The samples come from the packages of corpus.HELD_OUT, which gen_tables.py never reads:
the test measures the detector on text its tables were not made from. Each output file
util/charset/tests/fixtures/heldout_<language>.txt holds 100 passages in UTF-8, one a line,
each long enough to give at least 520 bytes in the language's legacy encodings; the test
converts them into each encoding itself. Passages are runs of consecutive paragraphs in which
at least half of the visible characters are non-ASCII letters, taken evenly across the text.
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
    if len(result) < PASSAGES:
        sys.exit(f"{language}: only {len(result)} passages")
    step = len(result) / PASSAGES
    return [result[int(i * step)] for i in range(PASSAGES)]


def main():
    for language in corpus.HELD_OUT:
        chosen = passages(language)
        path = os.path.join(OUT_DIR, f"heldout_{language}.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(chosen) + "\n")
        print(f"{os.path.normpath(path)}: {len(chosen)} passages", file=sys.stderr)


if __name__ == "__main__":
    main()
