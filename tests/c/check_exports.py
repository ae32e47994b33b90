"""Checks that libquarn.so exports exactly the functions quarn.h declares.

usage: check_exports.py LIBRARY HEADER [COUNT]

With COUNT, the header must also declare exactly that many functions."""
from __future__ import annotations

import re
import subprocess
import sys


def main() -> int:
    library, header = sys.argv[1], sys.argv[2]
    expected_count = int(sys.argv[3]) if len(sys.argv) > 3 else None
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.strip()}
    exported -= {"_init", "_fini"}
    text = open(header, encoding="utf-8").read()
    declared = set(re.findall(r"QUARN_EXPORT[^;(]*?\b(quarn_\w+)\s*\(", text))
    if exported != declared:
        print("exported, not declared:", sorted(exported - declared))
        print("declared, not exported:", sorted(declared - exported))
        return 1
    if expected_count is not None and len(declared) != expected_count:
        print(f"{len(declared)} quarn_* functions declared; expected {expected_count}")
        return 1
    print(f"{len(declared)} quarn_* functions declared and exported")
    return 0


if __name__ == "__main__":
    sys.exit(main())
