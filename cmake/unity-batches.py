#!/usr/bin/env python3
"""Draws a target's unity batches.

    unity-batches.py <batch size> <batch folder> <target> <source list file> [<cache>]

The source list holds one absolute path per line, in build order; a line
that starts with "!" names a source that compiles alone. Writes
<batch folder>/<target>_<n>.cpp for each batch of two or more sources (each
including its sources by a path relative to the folder, so that a clone in
another folder hits the compiler cache; a file whose text is unchanged is
left alone) and prints "B <path>" for each batch file, then "S <path>" for
each source it includes. A source in no batch compiles as it is.

In a batch each source sees what its predecessors declared, so a batch
could quietly change which declaration a name finds. A source therefore
joins the batch before it only if no source there declares for itself
alone, in a namespace this source's code is in (or one around it), a name
that this source looks up unqualified: a name in an unnamed namespace, a
static function or variable, a macro, a namespace-scope alias or
using-declaration (unless this source writes the same one), a function no
header of the project declares, and what a using-directive brings in. A
type counts only where this source declares a type of that name too: one
found in place of another would not compile. The declarations come from
Universal Ctags; where it is missing every source compiles alone, as does a
source whose using-directive names a namespace that neither the project's
headers nor the sources declare. <cache> keeps the headers' names between
runs, and <batch folder>/<target>.names.json the sources'. Clashes between
headers that two sources include are not seen here: the build reports them,
and the source goes alone by hand.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys

# Comments, string and character literals and numbers, skipped; or a name
# with what comes just before it.
TOKEN = re.compile(
    r'R"([^(\s]*)\((?:.|\n)*?\)\1"'
    r'|"(?:\\.|[^"\\\n])*"'
    r"|'(?:\\.|[^'\\\n])*'"
    r"|//[^\n]*|/\*(?:.|\n)*?\*/"
    r"|\d[\w'.]*"
    r"|(?:(::|\.|->)\s*)?([A-Za-z_]\w*)")
LITERALS = re.compile(r"^(std::)?(\w+_)?literals$")
MACRO_CALL = re.compile(r"^[A-Z][A-Z0-9_]*$")
# Declarations that may be repeated word for word in one scope.
REPEATABLE = {"typedef", "alias", "name", "macro", "using"}
NOT_VISIBLE = {"local", "parameter", "member", "namespace", "label"}
TYPES = {"class", "struct", "union", "enum", "typedef", "alias", "namespace"}


def unqualified_names(text):
    """The names a source looks up unqualified: not after "x::", "." or "->"."""
    names = set()
    for m in TOKEN.finditer(text):
        name = m.group(3)
        if name is None:
            continue
        lead = m.group(2)
        if lead in (".", "->"):
            continue
        if lead == "::":
            i = m.start() - 1
            while i >= 0 and text[i].isspace():
                i -= 1
            if i >= 0 and (text[i].isalnum() or text[i] in "_>"):
                continue
        names.add(name)
    return names


def unanon(path):
    return "::".join(p for p in path.split("::") if p and not p.startswith("__anon"))


def prefixes(path):
    parts = path.split("::") if path else []
    return {"::".join(parts[:i]) for i in range(len(parts) + 1)}


class Source:
    def __init__(self, path, words):
        self.path = path
        self.words = words
        self.own = []  # (name, scope, kind, declaration text)
        self.spaces = {""}  # namespaces its code is in, and their parents
        self.types = set()  # the types it declares, in any scope

    def clashes_after(self, earlier):
        """Whether this source, placed after `earlier`, could read differently."""
        # The same alias or using-declaration written here too names the same
        # thing, wherever either stands.
        mine = {(n, t) for n, _, k, t in self.own if k in REPEATABLE}
        declared = {n for n, _, _, _ in self.own} | self.types
        for name, scope, kind, text in earlier.own:
            if name not in self.words or scope not in self.spaces:
                continue
            if kind in REPEATABLE and (name, text) in mine:
                continue
            # A type found in place of another would not compile, so only
            # a type of that name declared here too (which would clash or
            # shadow it) keeps the two apart.
            if kind in TYPES and name not in declared:
                continue
            return True
        return False


def tags(ctags, paths):
    """Universal Ctags' tags of the files: (path, name, line, kind, scope kind,
    scope path, fields)."""
    out = subprocess.run(
        [ctags, "-f", "-", "--languages=C++", "--language-force=C++",
         "--fields=+KZf", "--extras=+r", "--kinds-C++=+pANU", "-L", "-"],
        input="\n".join(paths), capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        cols = line.split("\t")
        if len(cols) < 4:
            continue
        fields = dict(c.split(":", 1) for c in cols[4:] if ":" in c)
        scope_kind, _, scope_path = fields.get("scope", "").partition(":")
        yield cols[1], cols[0], cols[2].strip(), cols[3], scope_kind, scope_path, fields


def members(entries, found):
    """Adds to `found` (namespace -> name -> kind) the names declared right in
    each namespace; a name that is a type in one place and not in another
    counts as not a type."""
    for _, name, _, kind, scope_kind, scope_path, _ in entries:
        if scope_kind not in ("", "namespace") or name.startswith("__anon") or kind == "using":
            continue
        if kind in NOT_VISIBLE - {"namespace"}:
            continue
        if kind in ("function", "prototype") and MACRO_CALL.match(name):
            continue
        names = found.setdefault(unanon(scope_path), {})
        names[name] = kind if names.get(name, kind) in TYPES and kind in TYPES else "function"
    return found


def header_members(ctags, root, cache):
    """members() of the project's headers, kept in `cache` (a JSON file, or
    None) while no header is added, removed or changed."""
    headers = [os.path.join(d, f) for top in ("libs", "tests", "apps")
               for d, _, files in sorted(os.walk(os.path.join(root, top)))
               for f in sorted(files) if f.endswith(".hpp")]
    stamp = hashlib.sha256()
    for h in headers:
        st = os.stat(h)
        stamp.update(f"{h} {st.st_mtime_ns} {st.st_size}\n".encode())
    stamp = stamp.hexdigest()
    if cache:
        try:
            with open(cache) as f:
                kept = json.load(f)
            if kept.get("stamp") == stamp:
                return kept["members"]
        except (OSError, ValueError, KeyError):
            pass
    found = members(tags(ctags, headers), {})
    if cache:
        with open(cache + ".tmp", "w") as f:
            json.dump({"stamp": stamp, "members": found}, f)
        os.replace(cache + ".tmp", cache)
    return found


def stamp_of(path):
    st = os.stat(path)
    return f"{st.st_mtime_ns} {st.st_size} {st.st_ino}"


def source_facts(ctags, paths, cache):
    """Each source's unqualified names and tags, kept in `cache` (a JSON file)
    while the source is unchanged: reading them is most of a run's time, and
    cmake runs this once per target on every configure."""
    try:
        with open(cache) as f:
            kept = json.load(f)
    except (OSError, ValueError):
        kept = {}
    facts, stamps, todo = {}, {}, []
    for path in paths:
        stamps[path] = stamp_of(path)
        k = kept.get(path)
        if isinstance(k, dict) and k.get("stamp") == stamps[path]:
            facts[path] = (set(k["words"]), [tuple(e) for e in k["entries"]])
        else:
            todo.append(path)
    if todo:
        entries = {path: [] for path in todo}
        for e in tags(ctags, todo):
            if e[0] in entries:
                entries[e[0]].append(e)
        for path in todo:
            with open(path, encoding="utf-8", errors="replace") as f:
                facts[path] = (unqualified_names(f.read()), entries[path])
        with open(cache + ".tmp", "w") as f:
            json.dump({p: {"stamp": stamps[p], "words": sorted(w), "entries": e}
                       for p, (w, e) in facts.items()}, f)
        os.replace(cache + ".tmp", cache)
    return facts


def read_tags(sources, entries, in_headers):
    """Fills in each source's own names and namespaces. A function it defines
    that no header of the project declares counts as its own. A
    using-directive counts as declaring, where it stands, every name of its
    namespace that the project's headers or the sources declare; a source
    whose directive names a namespace of neither compiles alone (its `own`
    is None)."""
    by_path = {s.path: s for s in sources}
    spaces = {k: dict(v) for k, v in in_headers.items()}
    members(entries, spaces)
    for path, name, pattern, kind, scope_kind, scope_path, fields in entries:
        src = by_path[path]
        if src.own is None:
            continue
        scope = unanon(scope_path)
        src.spaces |= prefixes(scope)
        if kind == "namespace" and not name.startswith("__anon"):
            src.spaces.add(unanon(f"{scope_path}::{name}" if scope_path else name))
        if kind in TYPES:
            src.types.add(name)  # a local one would shadow (-Wshadow)
        if name.startswith("__anon") or kind in NOT_VISIBLE:
            continue
        if scope_kind not in ("", "namespace"):
            continue
        if kind == "using":
            if LITERALS.match(name):
                continue
            around = sorted(prefixes(scope), key=len, reverse=True)
            target = next((f"{a}::{name}" if a else name for a in around
                           if (f"{a}::{name}" if a else name) in spaces), None)
            if target is None:
                src.own = None
                continue
            for member, member_kind in spaces[target].items():
                src.own.append((member, scope, member_kind if member_kind in TYPES else "using",
                                f"using namespace {target};"))
            continue
        if kind in ("function", "prototype") and MACRO_CALL.match(name):
            continue  # a macro's use, such as TEST(...)
        if kind == "macro" or "__anon" in scope_path or "file" in fields:
            src.own.append((name, scope, kind, pattern))
        elif kind in ("function", "prototype") and name not in in_headers.get(scope, {}):
            src.own.append((name, scope, kind, pattern))


def main():
    size, folder, target, list_file = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    cache = sys.argv[5] if len(sys.argv) > 5 else None
    with open(list_file) as f:
        lines = [l.rstrip("\n") for l in f if l.strip()]
    alone = {l[1:] for l in lines if l.startswith("!")}
    sources = [l.lstrip("!") for l in lines]
    ctags = shutil.which("ctags-universal") or shutil.which("ctags")

    os.makedirs(folder, exist_ok=True)
    parsed = {}
    batchable = [path for path in sources if path not in alone] if ctags else []
    if batchable:
        facts = source_facts(ctags, batchable, os.path.join(folder, f"{target}.names.json"))
        parsed = {path: Source(path, facts[path][0]) for path in batchable}
        root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
        read_tags(list(parsed.values()), [e for path in batchable for e in facts[path][1]],
                  header_members(ctags, root, cache))
    parsed = {p: s for p, s in parsed.items() if s.own is not None}

    batches, current = [], []
    for path in sources:
        src = parsed.get(path)
        if src is None or len(current) == size or any(src.clashes_after(o) for o in current):
            if current:
                batches.append(current)
            current = []
        if src is not None:
            current.append(src)
    if current:
        batches.append(current)
    batches = [[s.path for s in b] for b in batches]

    wanted = set()
    for i, batch in enumerate(b for b in batches if len(b) > 1):
        path = os.path.join(folder, f"{target}_{i}.cpp")
        wanted.add(path)
        text = "".join(f'#include "{os.path.relpath(s, folder)}"\n' for s in batch)
        old = None
        if os.path.exists(path):
            with open(path) as f:
                old = f.read()
        if old != text:
            with open(path, "w") as f:
                f.write(text)
        print(f"B {path}")
        for s in batch:
            print(f"S {s}")
    for stale in os.listdir(folder):
        path = os.path.join(folder, stale)
        if stale.startswith(f"{target}_") and stale.endswith(".cpp") and path not in wanted:
            rest = stale[len(target) + 1:-4]
            if rest.isdigit():
                os.remove(path)


if __name__ == "__main__":
    main()
