#!/usr/bin/env python3
"""The map check must fail on a name the tree lacks, or on an include or circle the map
does not allow, not only pass on a good map.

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


LAYERED_DOC = """# Map

| Folder | Main header | May include |
|---|---|---|
| `src/low` | `src/low/low.h` | nothing |
| `src/high` | `src/high/high.h` | `low` |

CIRCLES
"""


class IncludeRules(unittest.TestCase):
    """The "May include" column and the listed circles against the includes."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="archcheck-")
        for m in ("low", "high"):
            self.write("src/%s/CMakeLists.txt" % m, "add_library(%s %s.cpp)\n" % (m, m))
            self.write("src/%s/%s.h" % (m, m), "// The %s module: owns its part.\n#pragma once\n" % m)
        self.write("src/low/low.cpp", '#include "low/low.h"\n')
        self.write("src/high/high.cpp", '#include "high/high.h"\n#include "low/low.h"\n')
        self.doc("")

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, rel, text):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def doc(self, circles, table=None):
        self.write("docs/architecture.md", (table or LAYERED_DOC).replace("CIRCLES", circles))

    def faults(self):
        return check_architecture.check(self.root, os.path.join(self.root, "docs", "architecture.md"))

    def test_includes_that_follow_the_table_pass(self):
        self.assertEqual(self.faults(), [])

    def test_an_include_of_a_module_the_row_does_not_name_is_reported(self):
        # The lower module reaching up: the fault the table exists to catch.
        self.write("src/low/low.cpp", '#include "low/low.h"\n#include "high/high.h"\n')
        f = self.faults()
        self.assertTrue(any("`src/low/low.cpp` includes `high/high.h`" in x for x in f), f)

    def test_a_row_that_names_a_module_below_it_is_reported(self):
        table = LAYERED_DOC.replace("| `src/low` | `src/low/low.h` | nothing |", "| `src/low` | `src/low/low.h` | `high` |")
        self.doc("", table)
        f = self.faults()
        self.assertTrue(any("`src/low` may include `high`, which the table lists below it" in x for x in f), f)

    def test_a_generated_wire_header_counts_as_its_schema(self):
        self.write("src/high/wire.proto", "message M {}\n")
        self.write("src/low/low.cpp", '#include "low/low.h"\n#include "high/wire.pb.h"\n')
        f = self.faults()
        self.assertTrue(any("`src/low/low.cpp` includes `high/wire.pb.h`" in x for x in f), f)

    def test_a_circle_through_a_source_and_a_header_is_reported_until_listed(self):
        # a.cpp -> b.h and b.cpp -> a.h: neither header includes the other, yet the
        # two units need each other, as the tracker and the positions once did.
        self.write("src/high/a.h", "#pragma once\n")
        self.write("src/high/b.h", "#pragma once\n")
        self.write("src/high/a.cpp", '#include "high/a.h"\n#include "high/b.h"\n')
        self.write("src/high/b.cpp", '#include "high/b.h"\n#include "a.h"\n')
        f = self.faults()
        self.assertTrue(any("circle of includes the map does not list: `src/high/a`, `src/high/b`" in x for x in f), f)
        self.doc("- Circle: `src/high/b.cpp`, `src/high/a.h` (on purpose)\n")
        self.assertEqual(self.faults(), [])

    def test_a_listed_circle_that_is_gone_is_reported(self):
        self.write("src/high/a.cpp", "\n")
        self.write("src/high/b.cpp", "\n")
        self.doc("- Circle: `src/high/a.cpp`, `src/high/b.cpp`\n")
        f = self.faults()
        self.assertTrue(any("lists a circle the includes no longer make" in x for x in f), f)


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

    def include_faults(self, *edits):
        """The include rules of the real map over a copy of the real src/, with each
        (file, line) of edits appended to its file first."""
        with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
            prose = check_architecture.strip_fences(f.read())[0]
        with tempfile.TemporaryDirectory() as d:
            shutil.copytree(os.path.join(ROOT, "src"), os.path.join(d, "src"))
            for rel, line in edits:
                with open(os.path.join(d, rel), "a", encoding="utf-8") as f:
                    f.write(line + "\n")
            return check_architecture.check_includes(d, prose)

    def test_the_real_tree_follows_its_table_and_circles(self):
        self.assertEqual(self.include_faults(), [])

    def test_the_positions_including_the_tracker_again_is_a_circle(self):
        f = self.include_faults(("src/modes/position.cpp", '#include "modes/track.h"'))
        self.assertEqual(f, ["circle of includes the map does not list: `src/modes/position`, `src/modes/track`"])

    def test_the_page_and_the_uat_intake_stay_off_the_network_layer(self):
        f = self.include_faults(("src/web/web_state.cpp", '#include "net/net_io.h"'),
                                ("src/companions/uat.cpp", '#include "net/net_input.h"'))
        self.assertEqual(len(f), 2, f)
        self.assertTrue(all("`net` is not among what" in x for x in f), f)

    def test_each_floor_of_the_feed_stays_below_the_next(self):
        for rel, inc in (("src/link/transport.cpp", "select/select.h"),
                         ("src/select/select.cpp", "companions/uat.h"),
                         ("src/companions/uat.cpp", "control/commands.h"),
                         ("src/control/status.cpp", "main/app.h")):
            with self.subTest(rel=rel):
                f = self.include_faults((rel, '#include "%s"' % inc))
                self.assertTrue(any("`%s` includes `%s`" % (rel, inc) in x for x in f), f)


if __name__ == "__main__":
    ROOT = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
