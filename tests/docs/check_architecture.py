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
    opens with a comment saying what the module owns;
  * the includes follow the table: a file of src/<m> includes ("<n>/...") only the
    modules its row's "May include" cell names (or "everything"), and a row names only
    modules whose rows stand above it, so dependencies point one way;
  * every circle of includes among the files of src/ (a source and its header count
    as one, so a.cpp -> b.h with b.cpp -> a.h is a circle) is one the map lists, as a
    line "- Circle: `src/x/a.cpp`, `src/x/b.cpp`, ..." naming each member once, and
    every circle the map lists is still there.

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
    faults += check_includes(root, prose)
    return faults


INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def source_files(root):
    """Relative paths (from src/) of the program's headers and sources."""
    src = os.path.join(root, "src")
    out = []
    for dirpath, dirnames, filenames in os.walk(src):
        dirnames[:] = sorted(n for n in dirnames if n not in SKIP_DIRS)
        for n in sorted(filenames):
            if os.path.splitext(n)[1] in (".h", ".hpp", ".cpp", ".cc", ".c"):
                out.append(os.path.relpath(os.path.join(dirpath, n), src).replace(os.sep, "/"))
    return out


def includes(root, rel):
    """The quoted includes of src/<rel>, as written."""
    try:
        with open(os.path.join(root, "src", rel), encoding="utf-8", errors="replace") as f:
            return INCLUDE.findall(f.read())
    except OSError:
        return []


def module_rows(prose):
    """(module, allowed set or None for everything) in table order, from the rows whose
    table has a "May include" column."""
    rows, column = [], None
    for line in prose.splitlines():
        if not line.startswith("|"):
            column = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if "May include" in cells:
            column = cells.index("May include")
            continue
        m = re.match(r"^`src/([A-Za-z0-9_]+)`$", cells[0]) if cells else None
        if m and column is not None and column < len(cells):
            cell = cells[column]
            allowed = None if "everything" in cell else set(re.findall(r"`([A-Za-z0-9_]+)`", cell))
            rows.append((m.group(1), allowed))
    return rows


def unit(rel):
    """A source and its header are one unit: the path without its extension."""
    return os.path.splitext(rel)[0]


def circles(units, edges):
    """Strongly connected groups of more than one unit (Tarjan, without recursion)."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = 0
    for start in units:
        if start in index:
            continue
        work = [(start, iter(sorted(edges.get(start, ()))))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on.add(start)
        while work:
            v, it = work[-1]
            w = next(it, None)
            if w is not None:
                if w not in index:
                    index[w] = low[w] = counter
                    counter += 1
                    stack.append(w)
                    on.add(w)
                    work.append((w, iter(sorted(edges.get(w, ())))))
                elif w in on:
                    low[v] = min(low[v], index[w])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[v])
            if low[v] == index[v]:
                group = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    group.append(w)
                    if w == v:
                        break
                if len(group) > 1:
                    out.append(frozenset(group))
    return out


def check_includes(root, prose):
    faults = []
    src = os.path.join(root, "src")
    if not os.path.isdir(src):
        return faults
    modules = {m for m in os.listdir(src) if os.path.isfile(os.path.join(src, m, "CMakeLists.txt"))}
    files = source_files(root)
    known = set(files)
    rows = module_rows(prose)
    place = {m: i for i, (m, _) in enumerate(rows)}
    for i, (m, allowed) in enumerate(rows):
        for n in sorted(allowed or ()):
            if n in place and place[n] >= i:
                faults.append("module table: `src/%s` may include `%s`, which the table lists below it" % (m, n))
    edges = {}
    for rel in files:
        m = rel.split("/")[0]
        for inc in includes(root, rel):
            # The wire schema's generated header stands for its .proto.
            target = inc[:-len(".pb.h")] + ".proto" if inc.endswith(".pb.h") else inc
            if target not in known and not os.path.isfile(os.path.join(src, target)):
                beside = os.path.normpath(os.path.join(os.path.dirname(rel), target)).replace(os.sep, "/")
                target = beside if beside in known else None
            if target is None:
                continue
            if unit(target) != unit(rel):
                edges.setdefault(unit(rel), set()).add(unit(target))
            n = target.split("/")[0]
            if n == m or n not in modules or m not in place:
                continue
            allowed = rows[place[m]][1]
            if allowed is not None and n not in allowed:
                faults.append("`src/%s` includes `%s`: `%s` is not among what `src/%s` may include" % (rel, inc, n, m))
    listed = []
    for line in prose.splitlines():
        mm = re.match(r"^\s*[-*]\s+Circle:\s*(.*)$", line)
        if mm:
            listed.append(frozenset(unit(p[len("src/"):]) for p in re.findall(r"`(src/[^`]+)`", mm.group(1))))
    found = circles(sorted(set(unit(f) for f in files)), edges)
    for c in found:
        if c not in listed:
            faults.append("circle of includes the map does not list: %s" % ", ".join("`src/%s`" % u for u in sorted(c)))
    for c in listed:
        if c not in found:
            faults.append("the map lists a circle the includes no longer make: %s"
                          % ", ".join("`src/%s`" % u for u in sorted(c)))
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
        print("%d fault(s): the map does not match the tree" % len(faults))
        return 1
    print("every name of %s exists in the tree" % doc)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
