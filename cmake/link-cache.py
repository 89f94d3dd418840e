#!/usr/bin/env python3
"""Runs a link through a cache of finished programs.

CMake puts this in front of every program link (CMAKE_CXX_LINKER_LAUNCHER):

    link-cache.py <compiler driver> <link arguments...>

ccache makes a fresh checkout's compiles cheap, but every program is linked
again: the daemon's whole-program (LTO) link alone takes minutes on two cores,
and each sanitizer test program is a link of a gigabyte. When the objects come
from the compiler cache they are byte for byte the ones an earlier link read,
so that link's output can be reused.

The key covers everything the link reads: each argument as written, the
contents of every file an argument names (objects, archives and the members
a thin archive names, libraries given by path, linker scripts), the toolchain (the driver's configuration and
version, the linkers, the runtime libraries it adds by itself) and the
environment variables that steer the driver. Anything else, such as a
response file, links without the cache.

Entries are hard links to the outputs where possible, so the cache costs no
space while a build tree holds the same file. Before a real link the old
output is removed, so no linker writes into a file the cache shares, and an
output taken from the cache is a fresh link to it, never written in place.

    BROVAND_LINK_CACHE=0           links without the cache
    BROVAND_LINK_CACHE_DIR=DIR     where entries live (default
                                   $XDG_CACHE_HOME/brovand-link or
                                   ~/.cache/brovand-link)
    BROVAND_LINK_CACHE_MAX_GB=N    size of the entries only the cache holds,
                                   kept after a store (default 16)
"""

import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

VERSION = b"brovand-link-cache 1\n"
ENVIRONMENT = ("LIBRARY_PATH", "GCC_EXEC_PREFIX", "COMPILER_PATH", "LD_RUN_PATH", "SOURCE_DATE_EPOCH",
               "LD_LIBRARY_PATH")
# What the driver adds to every link on its own, located through it.
RUNTIME_FILES = ("libstdc++.so", "libstdc++.a", "libgcc_s.so", "libgcc.a", "libasan.so", "libubsan.so",
                 "liblto_plugin.so", "libatomic.so", "crtbegin.o", "crtend.o", "libc.so", "libm.so")
CHUNK = 1 << 20


def cache_dir():
    explicit = os.environ.get("BROVAND_LINK_CACHE_DIR")
    if explicit:
        return explicit
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "brovand-link")


def run_plain(argv):
    os.execvp(argv[0], argv)


def file_digest(path, memo_dir):
    """Content hash of a file, remembered by its inode, size and times."""
    st = os.stat(path)
    ident = f"{os.path.realpath(path)}\0{st.st_dev}\0{st.st_ino}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ctime_ns}"
    memo = os.path.join(memo_dir, hashlib.sha256(ident.encode()).hexdigest())
    try:
        with open(memo, "r", encoding="ascii") as f:
            value = f.read().strip()
        if len(value) == 64:
            return value
    except OSError:
        pass
    h = hashlib.blake2b(digest_size=32)
    with open(path, "rb") as f:
        while True:
            block = f.read(CHUNK)
            if not block:
                break
            h.update(block)
    value = h.hexdigest()
    write_atomic(memo, value.encode())
    return value


def write_atomic(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def stat_line(path):
    try:
        real = os.path.realpath(path)
        st = os.stat(real)
        return f"{path} -> {real} {st.st_size} {st.st_mtime_ns}\n"
    except OSError:
        return f"{path} missing\n"


def runtime_paths(driver, memo_dir):
    """Where the driver finds the files it adds to a link; asked once per
    driver build, while the files themselves are checked on every link."""
    memo = os.path.join(memo_dir, "runtime-" + hashlib.sha256(stat_line(shutil.which(driver) or driver).encode()).hexdigest())
    try:
        with open(memo, "r", encoding="utf-8") as f:
            lines = f.read().split("\n")
        if len(lines) == len(RUNTIME_FILES) + 1 and lines[-1] == "end":
            return lines[:-1]
    except OSError:
        pass
    found = [subprocess.run([driver, f"-print-file-name={name}"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, check=False).stdout.decode().strip()
             for name in RUNTIME_FILES]
    write_atomic(memo, "\n".join(found + ["end"]).encode())
    return found


def toolchain_identity(driver, args, memo_dir):
    h = hashlib.sha256()
    probe = subprocess.run([driver, "-v"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    h.update(probe.stdout)
    h.update(stat_line(shutil.which(driver) or driver).encode())
    for path in runtime_paths(driver, memo_dir):
        h.update(stat_line(path).encode())
    linkers = {"ld", "ld.bfd"}
    for a in args:
        if a.startswith("-fuse-ld="):
            linkers.add("ld." + a.split("=", 1)[1])
    for linker in sorted(linkers):
        path = shutil.which(linker)
        h.update(stat_line(path).encode() if path else f"{linker} missing\n".encode())
    return h.hexdigest()


def thin_members(path):
    """The files a thin archive names (paths as stored, relative to its
    folder unless absolute), or None for any other file. A thin archive holds
    only its symbol index and its members' names, so the members' contents
    belong in the key too."""
    with open(path, "rb") as f:
        if f.read(8) != b"!<thin>\n":
            return None
        data = f.read()
    members = []
    long_names = b""
    pos = 0
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        pos += 60
        name = header[:16].rstrip(b" ")
        size = int(header[48:58].strip() or b"0")
        if name in (b"/", b"/SYM64/", b"//"):
            # The index and the name table are the only members stored inline.
            if name == b"//":
                long_names = data[pos:pos + size]
            pos += size + (size & 1)
            continue
        # "/N" is an offset into the name table (GNU ar may leave a "/" at
        # the end of the field).
        offset = name[1:].rstrip(b" /")
        if name.startswith(b"/") and offset.isdigit():
            start = int(offset)
            end = long_names.find(b"/\n", start)
            name = long_names[start:end if end >= 0 else len(long_names)]
        elif name.endswith(b"/"):
            name = name[:-1]
        members.append(os.fsdecode(name))
    return members


def pieces(arg):
    """The parts of an argument that may name files: the argument itself, the
    comma-separated parts of -Wl, and what follows '=' in each."""
    parts = [arg]
    if arg.startswith("-Wl,"):
        parts += arg[4:].split(",")
    parts += [p.split("=", 1)[1] for p in list(parts) if "=" in p]
    return parts


def link_key(driver, args, output, memo_dir):
    h = hashlib.sha256(VERSION)
    h.update(toolchain_identity(driver, args, memo_dir).encode())
    for name in ENVIRONMENT:
        h.update(f"env {name}={os.environ.get(name, '')}\n".encode())
    h.update(f"cwd-relative output {output}\n".encode())
    skip_next = False
    for a in args:
        h.update(b"arg " + a.encode() + b"\n")
        if skip_next:  # the output itself
            skip_next = False
            continue
        if a == "-o":
            skip_next = True
            continue
        for p in pieces(a):
            if p and os.path.isfile(p):
                h.update(f"file {p} {file_digest(p, memo_dir)}\n".encode())
                for m in thin_members(p) or ():
                    member = os.path.join(os.path.dirname(p), m)
                    digest = file_digest(member, memo_dir) if os.path.isfile(member) else "missing"
                    h.update(f"member {m} {digest}\n".encode())
    return h.hexdigest()


def output_of(args):
    for i, a in enumerate(args):
        if a == "-o" and i + 1 < len(args):
            return args[i + 1]
        if a.startswith("-o") and len(a) > 2:
            return None  # joined form: not used by CMake; link plainly
    return None


def place(src, dst):
    """Puts a cached output at dst as a new directory entry."""
    tmp = f"{dst}.link-cache-{os.getpid()}"
    try:
        os.link(src, tmp)
    except OSError:
        shutil.copy2(src, tmp)
    os.replace(tmp, dst)


def record_of(st):
    """What an entry's output must still be when it is reused."""
    return f"{st.st_size} {st.st_mtime_ns}\n".encode()


def store(entry, output, log):
    """Keeps the output and, in the .log beside it, its size and time and the
    link's messages. A hit checks the output against them, so an entry whose
    file something changed in place is never reused."""
    os.makedirs(os.path.dirname(entry), exist_ok=True)
    tmp = f"{entry}.tmp-{os.getpid()}.out"
    try:
        try:
            os.link(output, tmp)
        except OSError:
            shutil.copy2(output, tmp)
        write_atomic(entry + ".log", record_of(os.stat(tmp)) + log)
        os.replace(tmp, entry + ".out")
    except OSError:
        try:
            os.unlink(tmp)
        except OSError:
            pass


def reusable(entry):
    """The link's messages when the entry's output is as it was stored."""
    try:
        with open(entry + ".log", "rb") as f:
            record, _, messages = f.read().partition(b"\n")
        st = os.stat(entry + ".out")
    except OSError:
        return None
    if st.st_size == 0 or record + b"\n" != record_of(st):
        return None
    return messages


def sweep_memo(memo_dir):
    """A remembered file hash names an inode that a later build replaces; the
    ones not written for a week are dropped. The folder holds one file per
    object a link read, so it is swept at most once a day, not on every
    store."""
    stamp = os.path.join(memo_dir, ".swept")
    now = time.time()
    try:
        if now - os.stat(stamp).st_mtime < 24 * 3600:
            return
    except OSError:
        pass
    write_atomic(stamp, b"")
    stale = now - 7 * 24 * 3600
    try:
        for name in os.listdir(memo_dir):
            path = os.path.join(memo_dir, name)
            try:
                if os.stat(path).st_mtime < stale:
                    os.unlink(path)
            except OSError:
                pass
    except OSError:
        pass


def trim(root, keep_bytes):
    """Removes the least recently used entries that only the cache holds
    until those take at most keep_bytes. An entry a build tree also holds
    (a second link) costs no space: removing it would free nothing, and the
    next clone of that tree's commit would link again."""
    entries = []
    total = 0
    for dirpath, _, files in os.walk(os.path.join(root, "entries")):
        for name in files:
            if not name.endswith(".out"):
                continue
            path = os.path.join(dirpath, name)
            try:
                st = os.stat(path)
            except OSError:
                continue
            if st.st_nlink > 1:
                continue
            entries.append((st.st_atime, st.st_size, path))
            total += st.st_size
    sweep_memo(os.path.join(root, "memo"))
    entries.sort()
    for _, size, path in entries:
        if total <= keep_bytes:
            break
        for p in (path, path[:-4] + ".log"):
            try:
                os.unlink(p)
            except OSError:
                pass
        total -= size


def main():
    argv = sys.argv[1:]
    if not argv:
        print("usage: link-cache.py <compiler> <link arguments...>", file=sys.stderr)
        return 2
    driver, args = argv[0], argv[1:]
    output = output_of(args)
    if (os.environ.get("BROVAND_LINK_CACHE", "1") == "0" or output is None
            or any(a.startswith("@") for a in args)):
        run_plain(argv)

    root = cache_dir()
    memo_dir = os.path.join(root, "memo")
    try:
        os.makedirs(memo_dir, exist_ok=True)
        key = link_key(driver, args, output, memo_dir)
    except OSError:
        run_plain(argv)
    entry = os.path.join(root, "entries", key[:2], key)

    messages = reusable(entry)
    if messages is not None:
        try:
            place(entry + ".out", output)
            st = os.stat(entry + ".out")
            # Last use for the trim; the time the record holds stays.
            os.utime(entry + ".out", ns=(time.time_ns(), st.st_mtime_ns))
            sys.stderr.buffer.write(messages)
            return 0
        except OSError:
            pass  # fall through to a real link

    try:
        os.unlink(output)
    except FileNotFoundError:
        pass
    linked = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, check=False)
    sys.stderr.buffer.write(linked.stdout)
    if linked.returncode != 0:
        return linked.returncode
    st = os.stat(output)
    if stat.S_ISREG(st.st_mode):
        store(entry, output, linked.stdout)
        keep = float(os.environ.get("BROVAND_LINK_CACHE_MAX_GB", "16")) * (1 << 30)
        trim(root, keep)
    return 0


if __name__ == "__main__":
    sys.exit(main())
