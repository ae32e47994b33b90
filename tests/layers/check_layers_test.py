#!/usr/bin/env python3
"""Runs check_layers.py on small made-up src/ trees."""

from __future__ import annotations

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECKER = Path(__file__).with_name("check_layers.py")

README = """# layers
```layers
util/
quarn_error.*
client/
client/vesk/
reader/
session.*
```
"""

# name -> (files of the tree besides README.md, expected exit code, texts the output must hold)
CASES = {
    "downward and same-layer includes pass": (
        {
            "util/text.h": "",
            "quarn_error.h": '#include "util/text.h"\n',
            "client/http.h": '#include "quarn_error.h"\n#include <vector>\n',
            "client/vesk/transport.h": '#include "client/http.h"\n',
            "reader/inline/provider.h": '#include "reader/result.h"\n#include "client/vesk/transport.h"\n',
            "reader/result.h": '#include "inline/provider.h"\n',
            "session.cc": '#include "reader/result.h"\n#include "quarn/quarn.h"\n',
        },
        0,
        [],
    ),
    "upward include fails and names the edge": (
        {
            "util/text.h": "",
            "client/http.h": '// x\n#include "util/text.h"\n  #  include "session.h"\n',
            "session.h": "",
        },
        1,
        ["src/client/http.h:3 -> session.h", "layer 3 'client/'", "layer 6 'session.*'"],
    ),
    "a parent folder may not include its own higher subfolder": (
        {"client/http.cc": '#include "client/vesk/transport.h"\n', "client/vesk/transport.h": ""},
        1,
        ["src/client/http.cc:1 -> client/vesk/transport.h"],
    ),
    "a quoted include beside the including file wins over src/": (
        {"client/http.cc": '#include "session.h"\n', "client/session.h": "", "session.h": ""},
        0,
        [],
    ),
    "angle-bracket includes of src/ headers count": (
        {"util/text.cc": "#include <reader/result.h>\n", "reader/result.h": ""},
        1,
        ["src/util/text.cc:1 -> reader/result.h"],
    ),
    "a file outside the list fails": (
        {"extra/thing.cc": "", "config.h": ""},
        1,
        ["src/extra/thing.cc: no line", "src/config.h: no line"],
    ),
}


def run_checker(src: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, str(CHECKER), str(src)], capture_output=True,
                          text=True, timeout=60)


def make_tree(root: Path, readme: str | None, files: dict[str, str]) -> Path:
    src = root / "src"
    src.mkdir()
    if readme is not None:
        (src / "README.md").write_text(readme)
    for rel, text in files.items():
        (src / rel).parent.mkdir(parents=True, exist_ok=True)
        (src / rel).write_text(text)
    return src


class CheckLayersTest(unittest.TestCase):
    def test_cases(self) -> None:
        for name, (files, rc, texts) in CASES.items():
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                result = run_checker(make_tree(Path(tmp), README, files))
                self.assertEqual(result.returncode, rc, f"{name}\n{result.stdout}{result.stderr}")
                for text in texts:
                    self.assertIn(text, result.stdout, name)

    def test_bad_layer_lists(self) -> None:
        for name, readme, text in [
            ("missing README", None, "cannot read the layer list"),
            ("no block", "# layers\n", "no ```layers block"),
            ("entry listed twice", "```layers\nutil/\nclient/ util/\n```\n", "'util/' is listed twice"),
            ("nested file pattern", "```layers\nclient/http.*\n```\n", "'client/http.*'"),
        ]:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                result = run_checker(make_tree(Path(tmp), readme, {"util/text.h": ""}))
                self.assertEqual(result.returncode, 2, name)
                self.assertIn(text, result.stderr, name)


if __name__ == "__main__":
    unittest.main()
