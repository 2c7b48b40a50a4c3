#!/usr/bin/env python3
"""The map check must fail on a name the tree lacks, not only pass on a good map.

Runs check_architecture.check() on small trees made here, and once on the real
tree with a copy of the real map that names something made up at run time.
Usage: test_check_architecture.py ROOT
"""

import os
import secrets
import shutil
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written into the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_architecture  # noqa: E402

ROOT = None

GOOD_DOC = """# Map

The decoder calls `foo_doThing()` on every `FooRecord`; see `src/foo/foo.cpp`.

```mermaid
flowchart LR
  a["socket"] --> b["foo_doThing"]
```

```sh
not_checked_here --whatever
```

| Folder | Main header | Owns |
|---|---|---|
| `src/foo` | `src/foo/foo.h` | things |
"""


class MiniTree(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="archcheck-")
        self.write("src/foo/CMakeLists.txt", "add_library(foo foo.cpp)\n")
        self.write("src/foo/foo.h", "// The foo module: owns the things.\n#pragma once\nstruct FooRecord {};\n")
        self.write("src/foo/foo.cpp", "void foo_doThing() {}\n")
        self.write("docs/architecture.md", GOOD_DOC)

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def faults(self):
        return check_architecture.check(self.root, os.path.join(self.root, "docs", "architecture.md"))

    def test_a_map_that_matches_passes(self):
        self.assertEqual(self.faults(), [])

    def test_a_renamed_function_is_reported(self):
        self.write("src/foo/foo.cpp", "void foo_doOtherThing() {}\n")
        f = self.faults()
        self.assertTrue(any("`foo_doThing`" in x and "line 3" in x for x in f), f)
        self.assertTrue(any("diagram" in x and "foo_doThing" in x for x in f), f)

    def test_part_of_a_longer_name_does_not_count(self):
        self.write("src/foo/foo.cpp", "void foo_doThingTwice() {}\n")
        self.assertTrue(any("`foo_doThing`" in x for x in self.faults()))

    def test_a_name_only_the_map_itself_holds_does_not_count(self):
        self.write("src/foo/foo.cpp", "\n")
        self.write("src/foo/foo.h", "// The foo module: owns the things.\n")
        f = self.faults()
        self.assertTrue(any("`FooRecord`" in x for x in f), f)

    def test_a_name_only_the_readme_still_mentions_does_not_count(self):
        self.write("src/foo/foo.cpp", "\n")
        self.write("README.md", "Call foo_doThing() to do the thing.\n")
        self.assertTrue(any("`foo_doThing`" in x for x in self.faults()))

    def test_a_moved_file_is_reported(self):
        os.rename(os.path.join(self.root, "src/foo/foo.cpp"), os.path.join(self.root, "src/foo/bar.cpp"))
        self.write("src/foo/bar.cpp", "void foo_doThing() {}\n")
        self.assertTrue(any("path `src/foo/foo.cpp`" in x for x in self.faults()))

    def test_a_path_outside_the_tree_is_reported_even_when_it_exists(self):
        os.makedirs(os.path.join(self.root, "..", os.path.basename(self.root) + "-beside"), exist_ok=True)
        try:
            self.write("docs/architecture.md", GOOD_DOC + "\nSee `../%s-beside/`.\n" % os.path.basename(self.root))
            self.assertTrue(any("is outside the tree" in x for x in self.faults()))
        finally:
            os.rmdir(os.path.join(self.root, "..", os.path.basename(self.root) + "-beside"))

    def test_a_new_module_without_a_row_is_reported(self):
        self.write("src/baz/CMakeLists.txt", "add_library(baz baz.cpp)\n")
        self.assertTrue(any("no row for `src/baz`" in x for x in self.faults()))

    def test_a_main_header_without_its_comment_is_reported(self):
        self.write("src/foo/foo.h", "#pragma once\nstruct FooRecord {};\n")
        self.assertTrue(any("`src/foo/foo.h` does not open with a comment" in x for x in self.faults()))

    def test_fenced_commands_are_not_names(self):
        self.assertFalse(any("not_checked_here" in x for x in self.faults()))

    def test_a_build_folder_never_vouches_for_a_name(self):
        self.write("src/foo/foo.cpp", "\n")
        self.write("build/copy/foo.cpp", "void foo_doThing() {}\n")
        self.assertTrue(any("`foo_doThing`" in x for x in self.faults()))


class RealTree(unittest.TestCase):
    def test_the_real_map_fails_on_a_made_up_name(self):
        made_up = "velmor_" + secrets.token_hex(6) + "Thread"
        with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
            text = f.read()
        with tempfile.TemporaryDirectory() as d:
            doc = os.path.join(d, "architecture.md")
            with open(doc, "w", encoding="utf-8") as f:
                f.write(text + "\nThe new thread `%s` also runs.\n" % made_up)
            faults = check_architecture.check(ROOT, doc)
        self.assertEqual(len(faults), 1, faults)
        self.assertIn("`%s` is missing from the tree" % made_up, faults[0])


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
