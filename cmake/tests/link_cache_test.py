#!/usr/bin/env python3
"""Checks which entries cmake/link-cache.py removes when it trims."""

import importlib.util
import os
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "link-cache.py")
spec = importlib.util.spec_from_file_location("link_cache", SCRIPT)
link_cache = importlib.util.module_from_spec(spec)
spec.loader.exec_module(link_cache)


class Trim(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.root = self.tmp.name
        os.makedirs(os.path.join(self.root, "entries", "ab"))
        os.makedirs(os.path.join(self.root, "memo"))
        self.tree = os.path.join(self.root, "tree")
        os.makedirs(self.tree)

    def tearDown(self):
        self.tmp.cleanup()

    def entry(self, name, used_s, held_by_tree=False):
        base = os.path.join(self.root, "entries", "ab", name)
        with open(base + ".out", "wb") as f:
            f.write(b"x" * 1000)
        with open(base + ".log", "wb") as f:
            f.write(b"1000 0\n")
        if held_by_tree:
            os.link(base + ".out", os.path.join(self.tree, name))
        os.utime(base + ".out", (used_s, used_s))
        return base

    def test_removes_the_least_recently_used_entries_only_the_cache_holds(self):
        held = self.entry("held", 100, held_by_tree=True)
        oldest = self.entry("oldest", 200)
        older = self.entry("older", 300)
        newest = self.entry("newest", 400)
        # Room for two entries: the entry a build tree holds costs nothing
        # and stays, though it was used longest ago.
        link_cache.trim(self.root, 2000)
        self.assertTrue(os.path.exists(held + ".out"))
        self.assertFalse(os.path.exists(oldest + ".out"))
        self.assertFalse(os.path.exists(oldest + ".log"))
        self.assertTrue(os.path.exists(older + ".out"))
        self.assertTrue(os.path.exists(newest + ".out"))

    def test_an_entry_the_tree_let_go_of_counts_again(self):
        held = self.entry("held", 100, held_by_tree=True)
        self.entry("newest", 400)
        os.unlink(os.path.join(self.tree, "held"))
        link_cache.trim(self.root, 1000)
        self.assertFalse(os.path.exists(held + ".out"))


if __name__ == "__main__":
    unittest.main()
