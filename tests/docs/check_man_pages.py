#!/usr/bin/env python3
"""The manual pages against the code: every key of the sample skyvane.ini and of the
typed-key table (src/config/check.cpp) is described in its section of skyvane.ini(5),
and every option each program's --help prints is in that program's page. Prints what
is missing and exits 1.

  check_man_pages.py SOURCE_DIR [BIN_DIR]     (a program not built in BIN_DIR is skipped;
                                               without BIN_DIR only the settings)
  check_man_pages.py --self-test SOURCE_DIR   (the check must catch a key and an option
                                               taken out of the real pages)"""
import pathlib
import re
import subprocess
import sys
import tempfile

PROGRAMS = {"skyvane": "skyvane.8", "skyvane-decode": "skyvane-decode.1", "skyvane-replay": "skyvane-replay.1",
            "skyvane-sim": "skyvane-sim.1", "skyvane-feedserver": "skyvane-feedserver.1"}


def plain(roff):
    """The page's words as a reader sees them: escaped hyphens, fonts and zero-width
    marks removed."""
    t = roff.replace("\\-", "-").replace("\\&", "").replace("\\(em", " ")
    return re.sub(r"\\f[BIRP]", "", t)


def sample_keys(sample_text):
    """(section, key) of every key line of the sample, commented-out ones and sections
    included ("#[mlat]", "#mlat_cmd=...")."""
    keys, section = set(), None
    for line in sample_text.splitlines():
        m = re.match(r"^#?\[(\w+)\]\s*$", line)
        if m:
            section = m.group(1)
            continue
        m = re.match(r"^#?([a-z][a-z0-9_]*)=", line)
        if m and section:
            keys.add((section, m.group(1)))
    return keys


def typed_keys(check_cpp):
    return set(re.findall(r'\{"(\w+)", "(\w+)", Kind::', check_cpp))


def page_sections(page_text):
    """The text of each ".SH [section]" of skyvane.ini(5), by section name."""
    out, current = {}, None
    for line in page_text.splitlines():
        m = re.match(r'^\.SH\s+"?\[(\w+)\]"?\s*$', line)
        if m:
            current = m.group(1)
            out[current] = ""
            continue
        if line.startswith(".SH"):
            current = None
        elif current:
            out[current] += line + "\n"
    return {k: plain(v) for k, v in out.items()}


def has_word(text, word):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def missing_keys(root, page_text):
    sections = page_sections(page_text)
    keys = sample_keys((root / "skyvane.ini").read_text()) | typed_keys((root / "src/config/check.cpp").read_text())
    out = []
    for section, key in sorted(keys):
        if section not in sections:
            out.append(f"skyvane.ini(5) has no section [{section}] (for its key {key})")
        elif not has_word(sections[section], key):
            out.append(f"skyvane.ini(5) does not describe [{section}] {key}")
    return out


def help_options(help_text):
    return sorted(set(re.findall(r"(?<![\w-])--?[A-Za-z][A-Za-z0-9-]*", help_text)))


def missing_options(program, help_text, page_text):
    text = plain(page_text)
    return [f"{program} --help lists {o}, its page does not" for o in help_options(help_text) if not has_word(text, o)]


def run_help(binary):
    r = subprocess.run([str(binary), "--help"], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
    return r.stdout + r.stderr


def check(root, bindir):
    problems = missing_keys(root, (root / "docs/man/skyvane.ini.5").read_text())
    if bindir is None:
        return problems
    ran = 0
    for program, page in PROGRAMS.items():
        binary = bindir / program
        if not binary.exists():
            continue
        ran += 1
        help_text = run_help(binary)
        if not help_options(help_text):
            problems.append(f"{program} --help lists no option")
        problems += missing_options(program, help_text, (root / "docs/man" / page).read_text())
    if ran == 0:
        problems.append(f"no program found in {bindir}")
    return problems


def self_test(root):
    page = (root / "docs/man/skyvane.ini.5").read_text()
    failures = []
    if missing_keys(root, page):
        failures.append("the real skyvane.ini(5) should be complete: " + "; ".join(missing_keys(root, page)))
    cut = page.replace(".B source_silence_limit\n", ".B source_silence_limits\n")
    if "skyvane.ini(5) does not describe [network] source_silence_limit" not in missing_keys(root, cut):
        failures.append("a key taken out of its section is not reported")
    # A key described only in another section does not count for its own.
    moved = page.replace(".BR max_clients \", \" max_clients_per_address\n", ".B max_clients_per_address\n")
    if "skyvane.ini(5) does not describe [network] max_clients" not in missing_keys(root, moved):
        failures.append("max_clients, found only as part of max_clients_per_address, is not reported")
    feed = (root / "docs/man/skyvane-feedserver.1").read_text()
    fake_help = "usage: skyvane-feedserver [--port N] [--tls-cert FILE] [-q]\n"
    found = missing_options("skyvane-feedserver", fake_help, feed)
    if "skyvane-feedserver --help lists -q, its page does not" not in found or len(found) != 1:
        failures.append(f"options: expected only -q missing, got {found}")
    with tempfile.TemporaryDirectory() as d:
        if not any("no program found" in p for p in check(root, pathlib.Path(d))):
            failures.append("an empty program folder is not reported")
    return failures


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        failures = self_test(pathlib.Path(sys.argv[2]))
    elif len(sys.argv) in (2, 3) and not sys.argv[1].startswith("-"):
        failures = check(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]) if len(sys.argv) == 3 else None)
    else:
        sys.exit(__doc__)
    for f in failures:
        print(f)
    sys.exit(1 if failures else 0)
