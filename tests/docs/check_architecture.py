#!/usr/bin/env python3
"""Keeps docs/architecture.md honest against the tree it describes.

Checks, and prints one line per fault (exit status 1 when there is any):
  * every word in inline backticks names something that exists: a relative path
    (containing "/") must be a file or folder of the repository; anything else must
    occur as a whole word in the repository's sources, scripts, build and data files
    (Markdown prose never counts: the README may still name what the code lost);
  * every name-like word (snake_case or camelCase) in a ```mermaid block does too;
  * every folder src/<m> with a CMakeLists.txt has a row in the module table
    ("| `src/<m>` | ..."), and the first header named in that row (`src/<m>/x.h`)
    opens with a comment saying what the module owns.

Fenced blocks other than mermaid (shell commands, examples) are not checked.
The document itself is not part of the corpus, so a name cannot vouch for itself.

Usage: check_architecture.py ROOT [--doc FILE]
"""

import os
import re
import sys

# Where names may live: the folders that hold the program, its tests and its tools,
# and the texts beside them. Build folders and fuzz corpora are never searched (a
# build folder may hold a copy of the document; corpora hold random bytes).
CORPUS_DIRS = ["src", "tests", "tools", "bench", "fuzz", "packaging", "debian", "scripts", "docs", ".ci"]
CORPUS_TOP_FILES = ["CMakeLists.txt", "skyvane.ini", ".gitignore", ".clang-format"]
SKIP_DIRS = {"corpus", "__pycache__", ".git"}
TEXT_SUFFIXES = {
    ".h", ".hpp", ".cpp", ".cc", ".c", ".in", ".cmake", ".txt", ".md", ".py", ".sh", ".proto",
    ".json", ".ini", ".js", ".html", ".css", ".service", ".install", ".postinst", ".postrm", "",
}
# Prose never vouches for a name: a name the README still mentions may be gone from
# the code, and that is exactly what the check is for.
PROSE_SUFFIXES = {".md"}

WORD = r"[A-Za-z0-9_]"
NAME_LIKE = re.compile(r"^(?=.*[a-z])[A-Za-z_][A-Za-z0-9_]*$")


def is_name_like(word):
    """snake_case, camelCase or PascalCase identifiers: the words that name code."""
    if not NAME_LIKE.match(word):
        return False
    return "_" in word or re.search(r"[a-z][A-Z]", word) is not None


def read_corpus(root, doc_path):
    doc_real = os.path.realpath(doc_path)
    parts = []

    def add(path):
        if os.path.realpath(path) == doc_real:
            return
        name = os.path.basename(path)
        suffix = os.path.splitext(name)[1]
        if suffix in PROSE_SUFFIXES:
            return
        if suffix not in TEXT_SUFFIXES and name not in ("rules", "control", "changelog", "copyright", "format", "run"):
            return
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            return
        if b"\0" in data:
            return
        parts.append(data.decode("utf-8", "replace"))

    for top in CORPUS_TOP_FILES:
        p = os.path.join(root, top)
        if os.path.isfile(p):
            add(p)
    for d in CORPUS_DIRS:
        base = os.path.join(root, d)
        for dirpath, dirnames, filenames in os.walk(base):
            dirnames[:] = sorted(n for n in dirnames if n not in SKIP_DIRS)
            for n in sorted(filenames):
                add(os.path.join(dirpath, n))
    return "\n\0\n".join(parts)


def strip_fences(text):
    """Returns (prose without fenced blocks, list of mermaid block texts)."""
    prose, mermaid = [], []
    block, kind = None, None
    for line in text.splitlines():
        m = re.match(r"^\s*```(\w*)", line)
        if m:
            if block is None:
                block, kind = [], m.group(1)
            else:
                if kind == "mermaid":
                    mermaid.append("\n".join(block))
                block, kind = None, None
            prose.append("")
            continue
        if block is not None:
            block.append(line)
            prose.append("")
        else:
            prose.append(line)
    return "\n".join(prose), mermaid


def backticked_words(prose):
    """(line number, word) for every whitespace-separated word in inline backticks."""
    out = []
    for no, line in enumerate(prose.splitlines(), 1):
        for span in re.findall(r"`([^`]+)`", line):
            for word in span.split():
                out.append((no, word))
    return out


def clean(word):
    w = word.strip(",;:")
    if w.endswith("()"):
        w = w[:-2]
    # [section] key notation and quoted file names
    w = w.strip('"[]')
    return w


def found(word, corpus, cache):
    if word in cache:
        return cache[word]
    if re.fullmatch(WORD + "+", word):
        # A plain identifier: one look-up in the corpus's set of words.
        if "\0words" not in cache:
            cache["\0words"] = set(re.findall(WORD + "+", corpus))
        ok = word in cache["\0words"]
        cache[word] = ok
        return ok
    if word not in corpus:
        cache[word] = False
        return False
    left = "(?<!" + WORD + ")" if re.match(WORD, word[0]) else ""
    right = "(?!" + WORD + ")" if re.match(WORD, word[-1]) else ""
    ok = re.search(left + re.escape(word) + right, corpus) is not None
    cache[word] = ok
    return ok


def check(root, doc_path):
    """Returns the list of faults (empty when the document matches the tree)."""
    faults = []
    with open(doc_path, encoding="utf-8") as f:
        text = f.read()
    corpus = read_corpus(root, doc_path)
    cache = {}
    prose, mermaid = strip_fences(text)

    for no, raw in backticked_words(prose):
        w = clean(raw)
        if not w or not re.search(r"[A-Za-z0-9]", w):
            continue
        if "/" in w and not w.startswith("/") and "://" not in w:
            full = os.path.normpath(os.path.join(root, w.rstrip("/")))
            if os.path.relpath(full, root).startswith(".."):
                # Whether it exists depends on the machine, not on the tree.
                faults.append("line %d: path `%s` is outside the tree" % (no, w))
            elif not os.path.exists(full):
                faults.append("line %d: path `%s` does not exist in the tree" % (no, w))
            continue
        if os.path.exists(os.path.join(root, w)) and not w.startswith("."):
            continue  # a file or folder at the top, such as README.md
        if not found(w, corpus, cache):
            faults.append("line %d: `%s` is missing from the tree" % (no, w))

    for block in mermaid:
        # Labels only: node ids and keywords are the diagram's own words.
        for label in re.findall(r'"([^"]*)"', block):
            for w in re.findall(r"[A-Za-z_][A-Za-z0-9_]*", label):
                if is_name_like(w) and not found(w, corpus, cache):
                    faults.append("diagram: `%s` is missing from the tree" % w)

    src = os.path.join(root, "src")
    rows = {}
    for line in prose.splitlines():
        m = re.match(r"^\|\s*`src/([A-Za-z0-9_]+)`\s*\|", line)
        if m:
            rows[m.group(1)] = line
    for m in sorted(os.listdir(src)) if os.path.isdir(src) else []:
        if not os.path.isfile(os.path.join(src, m, "CMakeLists.txt")):
            continue
        row = rows.get(m)
        if row is None:
            faults.append("module table: no row for `src/%s`" % m)
            continue
        headers = re.findall(r"`(src/%s/[A-Za-z0-9_]+\.h)`" % re.escape(m), row)
        if not headers:
            faults.append("module table: the row of `src/%s` names no main header" % m)
            continue
        path = os.path.join(root, headers[0])
        try:
            with open(path, encoding="utf-8") as f:
                first = f.readline()
        except OSError:
            continue  # reported above as a missing path
        if not first.startswith("//") or len(first.strip("/ \n")) < 10:
            faults.append("`%s` does not open with a comment saying what the module owns" % headers[0])
    return faults


def main(argv):
    args = list(argv[1:])
    doc = None
    if "--doc" in args:
        i = args.index("--doc")
        doc = args[i + 1]
        del args[i:i + 2]
    if len(args) != 1:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    root = args[0]
    doc = doc or os.path.join(root, "docs", "architecture.md")
    faults = check(root, doc)
    for f in faults:
        print("%s: %s" % (os.path.relpath(doc, root) if doc.startswith(root) else doc, f))
    if faults:
        print("%d name(s) of the map do not match the tree" % len(faults))
        return 1
    print("every name of %s exists in the tree" % doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
