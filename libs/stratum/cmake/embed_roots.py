#!/usr/bin/env python3
"""Writes the public root certificates of a PEM bundle into a C++ source.

Usage: embed_roots.py <bundle.pem> <out.cpp>

The certificates are stored in their binary (DER) form, one after another:
the PEM text is base64 with line breaks and armour lines, a third larger
than the certificates it carries. Each block is checked to be one whole
DER structure, so the reader can walk the blob certificate by certificate.
"""
import base64
import re
import sys

from generated_source import write_if_changed


def der_length(der):
    """The length of the DER element at the start of `der`, header included."""
    if len(der) < 2 or der[0] != 0x30:
        raise ValueError("not a DER sequence")
    first = der[1]
    if first < 0x80:
        return 2 + first
    count = first & 0x7F
    if count == 0 or count > 4 or len(der) < 2 + count:
        raise ValueError("bad DER length")
    return 2 + count + int.from_bytes(der[2:2 + count], "big")


def main():
    bundle_path, out_path = sys.argv[1], sys.argv[2]
    with open(bundle_path, encoding="ascii") as f:
        bundle = f.read()
    blocks = re.findall(r"-----BEGIN CERTIFICATE-----([^-]+)-----END CERTIFICATE-----", bundle)
    if not blocks:
        sys.exit(f"no certificate found in {bundle_path}")
    blob = bytearray()
    for block in blocks:
        der = base64.b64decode("".join(block.split()), validate=True)
        if der_length(der) != len(der):
            sys.exit(f"a certificate in {bundle_path} is not one whole DER structure")
        blob += der
    lines = []
    for start in range(0, len(blob), 32):
        chunk = blob[start:start + 32]
        lines.append('    "' + "".join(f"\\x{b:02x}" for b in chunk) + '"')
    text = (
        f"// Generated from {bundle_path} at build time; do not edit.\n"
        '#include "v1/builtin_roots.hpp"\n\n'
        "namespace brovand_stratum::v1::connection::detail {\n\n"
        "namespace {\n"
        f"// {len(blocks)} certificates.\n"
        "constexpr char ROOTS[] =\n" + "\n".join(lines) + ";\n"
        "}  // namespace\n\n"
        "std::string_view builtin_roots_der() { return {ROOTS, sizeof(ROOTS) - 1}; }\n\n"
        "}  // namespace brovand_stratum::v1::connection::detail\n"
    )
    write_if_changed(out_path, text)


if __name__ == "__main__":
    main()
