#!/usr/bin/env python3
"""Checks how cmake/unity-batches.py draws batches: which sources it keeps
apart, and that it leaves an unchanged batch file alone."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "unity-batches.py")


class Batches(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        self.out = os.path.join(self.root, "unity")

    def tearDown(self):
        self.tmp.cleanup()

    def draw(self, sources, size=4, alone=()):
        """Writes the sources (name -> text) and returns the batches as lists of names."""
        paths = []
        for name, text in sources.items():
            path = os.path.join(self.root, name)
            with open(path, "w") as f:
                f.write(text)
            paths.append(("!" if name in alone else "") + path)
        listing = os.path.join(self.root, "t.sources")
        with open(listing, "w") as f:
            f.write("\n".join(paths) + "\n")
        out = subprocess.run([sys.executable, SCRIPT, str(size), self.out, "t", listing],
                             capture_output=True, text=True, check=True).stdout
        batches = []
        for line in out.splitlines():
            kind, _, path = line.partition(" ")
            if kind == "B":
                batches.append([])
            else:
                batches[-1].append(os.path.basename(path))
        return batches

    def test_which_sources_share_a_batch(self):
        helper = "namespace app { namespace { int to_text(int v) { return v; } } }\n"
        cases = [
            ("a call that would find the other's helper",
             helper, "namespace app { long f(long v) { return to_text(v); } }\n", False),
            ("helpers of one name in both",
             helper, "namespace app { namespace { int to_text(long v) { return 1; } } }\n", False),
            ("a static function's name",
             "static int level() { return 1; }\n", "int g() { return level(); }\n", False),
            ("only a qualified use",
             helper, "namespace app { long f(long v) { return other::to_text(v) + w.to_text; } }\n", True),
            ("only in a comment or a string",
             helper, "// to_text\nconst char* s = \"to_text\"; const char* r = R\"(to_text)\";\n", True),
            ("a helper of another namespace",
             helper, "namespace other { int to_text(int v); int f() { return to_text(1); } }\n", True),
            ("the same alias in both",
             "namespace blog = common::log;\nint a() { return blog::x; }\n",
             "namespace app {\nnamespace blog = common::log;\nint b() { return blog::y; }\n}\n", True),
            ("aliases of one name for different namespaces",
             "namespace blog = common::log;\n", "namespace blog = other::log;\n", False),
            ("a type the other only uses",
             "namespace { struct Rig { int a; }; }\n", "Rig make();\n", True),
            ("types of one name in both",
             "namespace { struct Rig {\n int a; }; }\n", "namespace { struct Rig {\n int b; }; }\n", False),
            ("a local type of the name",
             "namespace { struct Case { int a; }; }\n", "void f() {\n  struct Case { int b; };\n}\n", False),
            ("a macro",
             "#define LIMIT 4\n", "int n = LIMIT;\n", False),
            ("a using-directive for a namespace it does not know",
             "int a();\n", "using namespace other;\nint b();\n", False),
            ("a using-directive that brings in a name the other looks up",
             "namespace lib { int parse(long v); }\nusing namespace lib;\n",
             "int f() { return parse(1); }\n", False),
            ("a using-directive that brings in nothing the other looks up",
             "namespace lib { int parse(long v); }\nusing namespace lib;\n",
             "int f() { return 1; }\n", True),
            ("a using-directive inside a function",
             "namespace lib { int parse(long v); }\nint g() {\n  using namespace lib;\n  return parse(2);\n}\n",
             "int f() { return parse(1); }\n", True),
            ("a literals namespace",
             "int a();\n", "using namespace std::chrono_literals;\nint b();\n", True),
        ]
        for what, first, second, together in cases:
            with self.subTest(what):
                batches = self.draw({"a.cpp": first, "b.cpp": second})
                self.assertEqual(batches == [["a.cpp", "b.cpp"]], together, batches)

    def test_size_and_sources_that_compile_alone(self):
        names = [f"s{i}.cpp" for i in range(7)]
        sources = {n: f"int f{i}();\n" for i, n in enumerate(names)}
        self.assertEqual(self.draw(sources, size=3, alone={"s3.cpp"}),
                         [["s0.cpp", "s1.cpp", "s2.cpp"], ["s4.cpp", "s5.cpp", "s6.cpp"]])
        # A batch of one source is the source itself.
        self.assertEqual(self.draw(sources, size=3, alone={"s1.cpp", "s3.cpp"}),
                         [["s4.cpp", "s5.cpp", "s6.cpp"]])

    def test_an_edited_source_is_read_again(self):
        helper = "namespace { int to_text(int v) { return v; } }\n"
        sources = {"a.cpp": helper, "b.cpp": "int f();\n"}
        self.assertEqual(self.draw(sources), [["a.cpp", "b.cpp"]])
        sources["b.cpp"] = "long f(long v) { return to_text(v); }\n"
        self.assertEqual(self.draw(sources), [])

    def test_batch_files_are_rewritten_only_when_they_change(self):
        sources = {"a.cpp": "int a();\n", "b.cpp": "int b();\n", "c.cpp": "int c();\n"}
        self.draw(sources, size=2)
        first = os.path.join(self.out, "t_0.cpp")
        second = os.path.join(self.out, "t_1.cpp")
        with open(first) as f:
            self.assertEqual(f.read(), '#include "../a.cpp"\n#include "../b.cpp"\n')
        os.utime(first, (1, 1))
        sources["d.cpp"] = "int d();\n"
        self.draw(sources, size=2)
        self.assertEqual(os.stat(first).st_mtime, 1)
        self.assertTrue(os.path.exists(second))
        del sources["d.cpp"]
        os.remove(os.path.join(self.root, "d.cpp"))
        self.draw(sources, size=2)
        self.assertFalse(os.path.exists(second))


if __name__ == "__main__":
    unittest.main()
