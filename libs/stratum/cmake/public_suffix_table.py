#!/usr/bin/env python3
"""Writes the public-suffix rules of the Public Suffix List into a C++ source.

Usage: public_suffix_table.py <public_suffix_list.dat> <out.cpp>

Each rule becomes the 64-bit FNV-1a hash of its ASCII form (labels outside
ASCII as their punycode A-labels, since a host name on the wire is ASCII),
in one sorted array per kind: plain rules, wildcard rules ("*.ck", stored
without the "*.") and exception rules ("!www.ck", stored without the "!").
Hashes keep the table to 8 bytes a rule; the lookup in public_suffix.cpp
hashes the same way.
"""
import sys

from generated_source import write_if_changed

FNV_OFFSET = 0xCBF29CE484222325
FNV_PRIME = 0x100000001B3
# The list has held well over 9,000 rules for years: far fewer means a cut
# or wrong file, which must not silently weaken the reconnect check.
MIN_RULES = 5000


def fnv1a(text):
    h = FNV_OFFSET
    for b in text.encode("ascii"):
        h = ((h ^ b) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return h


def a_label(label):
    if label.isascii():
        return label
    return "xn--" + label.encode("punycode").decode("ascii")


def read_rules(path):
    kinds = {"plain": set(), "wildcard": set(), "exception": set()}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            # A rule is read up to the first whitespace; "//" starts a comment.
            words = line.split()
            if not words or words[0].startswith("//"):
                continue
            rule = words[0].lower()
            kind = "plain"
            if rule.startswith("!"):
                kind, rule = "exception", rule[1:]
            elif rule.startswith("*."):
                kind, rule = "wildcard", rule[2:]
            labels = rule.split(".")
            if any(not l or "*" in l or "!" in l for l in labels):
                sys.exit(f"{path}:{number}: rule not understood: {words[0]}")
            kinds[kind].add(fnv1a(".".join(a_label(l) for l in labels)))
    return kinds


def main():
    src, out = sys.argv[1], sys.argv[2]
    kinds = read_rules(src)
    total = sum(len(v) for v in kinds.values())
    if total < MIN_RULES:
        sys.exit(f"{src}: only {total} rules; expected the whole Public Suffix List")
    lines = [f"// Generated from {src} at build time; do not edit.",
             '#include "v1/public_suffix.hpp"', "", "#include <cstdint>", "",
             "namespace brovand_stratum::v1::public_suffix {", "", "namespace {"]
    for kind, hashes in kinds.items():
        values = sorted(hashes)
        lines.append(f"constexpr std::uint64_t {kind.upper()}[{max(len(values), 1)}] = {{")
        for i in range(0, len(values), 4):
            lines.append("    " + " ".join(f"0x{v:016x}u," for v in values[i:i + 4]))
        lines.append("};")
        lines.append(f"constexpr std::size_t {kind.upper()}_COUNT = {len(values)};")
    lines += ["}  // namespace", "",
              "const RuleTable& builtin_rules() {",
              "    static constexpr RuleTable TABLE{{PLAIN, PLAIN_COUNT}, {WILDCARD, WILDCARD_COUNT},",
              "                                     {EXCEPTION, EXCEPTION_COUNT}};",
              "    return TABLE;", "}", "",
              "}  // namespace brovand_stratum::v1::public_suffix", ""]
    text = "\n".join(lines)
    write_if_changed(out, text)


if __name__ == "__main__":
    main()
