#!/bin/sh
# Compiler launcher of the precompiled-header donors: removes the compile's
# output (-o) and runs the rest of the command.
#
# Rebuilding a precompiled header with the old one still in place goes wrong
# twice: GCC reads the old header.gch for the header it is compiling (the new
# file then depends on the old one's bytes), and ccache, seeing a .gch beside
# the header, treats the compile as a user of that precompiled header and
# hashes it. The key then changes with every rebuild, the cache misses, and
# every unit that includes the new header misses too, in this tree and in a
# fresh clone. Without the old file the compile is the one a fresh clone
# makes, so both share one cache entry.
prev=
for arg in "$@"; do
  if [ "$prev" = "-o" ]; then
    rm -f -- "$arg"
  fi
  prev=$arg
done
exec "$@"
