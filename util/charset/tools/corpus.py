"""Reading the text corpora that Debian packages install, for the detector's table generator
and for the held-out test samples.

Every source names the Debian package it comes from; files are found with dpkg-query so that
only that package's files are read. The two scripts that use this module read disjoint
packages: gen_tables.py builds the tables from TRAINING, make_samples.py writes test samples
from HELD_OUT, so the accuracy test never measures text the tables were made from.
"""

import gettext
import gzip
import html.parser
import re
import subprocess
import sys

# Packages whose gettext catalogues (.mo files) give everyday interface text in many
# languages. All of them are part of any Debian system or listed in scripts/install-deps.
MO_PACKAGES = [
    "coreutils", "bash", "libc-l10n", "dpkg", "tar", "findutils", "grep", "sed",
    "diffutils", "apt", "iso-codes",
]

# language -> list of (kind, package, path filter)
TRAINING = {
    "ja": [("man", "manpages-ja", "/ja/"), ("mo", None, "/ja/")],
    "zh_CN": [("man", "manpages-zh", "/zh_CN/"), ("mo", None, "/zh_CN/")],
    "zh_TW": [("man", "manpages-zh", "/zh_TW/"), ("mo", None, "/zh_TW/")],
    "ko": [("mo", None, "/ko/")],
    "ru": [("man", "manpages-ru", "/ru/"), ("mo", None, "/ru/")],
    "el": [("man", "manpages-el", "/el/"), ("mo", None, "/el/")],
    "bg": [("words", "wbulgarian", "/dict/bulgarian"), ("mo", None, "/bg/")],
    "he": [("hunspell", "hunspell-he", "he_IL.dic"), ("mo", None, "/he/")],
    "western": [("mo", None, "/de/"), ("mo", None, "/fr/"), ("mo", None, "/es/"),
                ("mo", None, "/it/"), ("mo", None, "/pt/")],
}

HELD_OUT = {
    "ja": [("text", "debian-faq-ja", ".txt.gz")],
    "zh_CN": [("text", "debian-faq-zh-cn", ".txt.gz")],
    "zh_TW": [("html", "debian-reference-zh-tw", ".html")],
    "ko": [("text", "debian-faq-ko", ".txt.gz")],
    "ru": [("text", "debian-faq-ru", ".txt.gz")],
}

# Text unlike the passages above, from yet other packages: running text that mixes the
# language with Latin words, digits and punctuation (manuals with commands and package names),
# and short titles. "latin" is English text with the few typographic symbols it holds.
HELD_OUT_MIXED = {
    "ja": [("html-inline", "installation-guide-amd64", "/ja/"),
           ("html-inline", "maint-guide-ja", ".ja.html"),
           ("html-inline", "debian-reference-ja", ".ja.html")],
    "zh_CN": [("html-inline", "installation-guide-amd64", "/zh_CN/"),
              ("html-inline", "maint-guide-zh-cn", ".zh-cn.html")],
    "zh_TW": [("html-inline", "maint-guide-zh-tw", ".zh-tw.html")],
    "ko": [("html-inline", "installation-guide-amd64", "/ko/")],
    "ru": [("html-inline", "installation-guide-amd64", "/ru/")],
    "latin": [("html-inline", "debian-reference-en", ".en.html"),
              ("html-inline", "installation-guide-amd64", "/en/")],
}


def package_files(package):
    try:
        out = subprocess.run(["dpkg-query", "-L", package], check=True, capture_output=True,
                             text=True).stdout
    except subprocess.CalledProcessError:
        sys.exit(f"package {package} is not installed (run scripts/install-deps)")
    return sorted(p for p in out.splitlines() if p)


def read_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    if path.endswith(".gz"):
        data = gzip.decompress(data)
    return data


# Macros whose arguments are running text; all other requests are dropped.
_TEXT_MACROS = {"SH", "SS", "B", "I", "BR", "IR", "RB", "RI", "BI", "IB", "SM", "TP", "IP"}


def strip_roff(text):
    """Running text of a manual page: requests dropped, font and character escapes removed."""
    out = []
    for line in text.splitlines():
        if line.startswith((".", "'")):
            m = re.match(r"[.'][ \t]*(\S*)(.*)", line)
            if not m or m.group(1) not in _TEXT_MACROS:
                continue
            line = m.group(2).replace('"', " ")
        line = re.sub(r"\\\".*", "", line)
        line = re.sub(r"\\f(\[[^\]]*\]|\(..|.)", "", line)
        line = re.sub(r"\\[*n](\(..|\[[^\]]*\]|.)", " ", line)
        line = re.sub(r"\\(\(..|\[[^\]]*\])", " ", line)
        line = re.sub(r"\\s[-+]?\d+", "", line)
        line = re.sub(r"\\.", lambda e: "-" if e.group(0) == "\\-" else "", line)
        out.append(line)
    return "\n".join(out)


class _HtmlText(html.parser.HTMLParser):
    def __init__(self, skipped):
        super().__init__(convert_charrefs=True)
        self.parts = []
        self.skip = 0
        self.skipped = skipped

    def handle_starttag(self, tag, attrs):
        if tag in self.skipped:
            self.skip += 1
        if tag in ("p", "div", "br", "li", "h1", "h2", "h3", "h4", "tr", "dt", "dd"):
            self.parts.append("\n\n")

    def handle_endtag(self, tag):
        if tag in self.skipped and self.skip:
            self.skip -= 1

    def handle_data(self, data):
        if not self.skip:
            self.parts.append(data)


def html_text(data, keep_inline_code=False):
    """Running text of a page; inline code (commands, file names) is kept when asked."""
    skipped = ("script", "style", "pre") if keep_inline_code else ("script", "style", "pre", "code")
    parser = _HtmlText(skipped)
    parser.feed(data)
    return "".join(parser.parts)


def mo_text(path):
    with open(path, "rb") as f:
        catalog = gettext.GNUTranslations(f)._catalog
    return "\n".join(v for k, v in sorted(catalog.items(), key=lambda kv: str(kv[0])) if k)


def read_source(kind, package, path_filter):
    """Text of one source as a list of documents (one string per file)."""
    docs = []
    packages = MO_PACKAGES if kind == "mo" else [package]
    for pkg in packages:
        for path in package_files(pkg):
            if path_filter not in path:
                continue
            if kind == "mo":
                if path.endswith(".mo"):
                    docs.append(mo_text(path))
            elif kind == "man":
                if re.search(r"\.\d\w*(\.gz)?$", path):
                    try:
                        docs.append(strip_roff(read_bytes(path).decode("utf-8", "ignore")))
                    except (OSError, EOFError):
                        continue
            elif kind == "words":
                docs.append(read_bytes(path).decode("utf-8", "ignore"))
            elif kind == "hunspell":
                lines = read_bytes(path).decode("utf-8", "ignore").splitlines()[1:]
                docs.append("\n".join(line.split("/")[0] for line in lines))
            elif kind == "text":
                docs.append(read_bytes(path).decode("utf-8", "ignore"))
            elif kind in ("html", "html-inline") and path.endswith(".html"):
                docs.append(html_text(read_bytes(path).decode("utf-8", "ignore"),
                                      keep_inline_code=kind == "html-inline"))
    if not docs:
        sys.exit(f"no text found for {kind} {package} {path_filter}")
    return docs


def language_documents(table, language):
    docs = []
    for kind, package, path_filter in table[language]:
        docs.extend(read_source(kind, package, path_filter))
    return docs


def iconv(text, charset):
    """The text converted with iconv(1); characters the target lacks are left out."""
    return subprocess.run(["iconv", "-c", "-f", "UTF-8", "-t", charset], input=text.encode(),
                          capture_output=True).stdout


def iconv_decode_bytes(charset):
    """For each byte 0..255 the character it stands for in a single-byte charset, or None."""
    data = bytearray()
    for b in range(256):
        if b != 0x0A:
            data += bytes([b]) + b"\n"
    out = subprocess.run(["iconv", "-c", "-f", charset, "-t", "UTF-8"], input=bytes(data),
                         capture_output=True).stdout.decode("utf-8")
    pieces = out.split("\n")
    result = []
    i = 0
    for b in range(256):
        if b == 0x0A:
            result.append("\n")
            continue
        piece = pieces[i]
        i += 1
        result.append(piece if len(piece) == 1 else None)
    return result
