"""What every `$BROWSER` program of the sign-in tests does before it signs in."""
from __future__ import annotations

import os
import signal
import sys


def _deadline_passed(signum, frame):
    raise TimeoutError("BROWSER_SIGNIN_DEADLINE passed")


def start(argv: list[str], name: str) -> str | None:
    """The authorization URL of a browser started as `name URL`, or None
    after a usage message. Records the URL in BROWSER_SIGNIN_RECORD when set;
    the caller arms the deadline with `arm_deadline` once it knows it runs."""
    if len(argv) != 2:
        print(f"usage: {name} AUTHORIZATION_URL", file=sys.stderr)
        return None
    record = os.environ.get("BROWSER_SIGNIN_RECORD")
    if record:
        with open(record, "a", encoding="utf-8") as f:
            f.write(argv[1] + "\n")
    return argv[1]


def arm_deadline(default_seconds: int) -> None:
    """Ends the whole run with TimeoutError after BROWSER_SIGNIN_DEADLINE seconds."""
    signal.signal(signal.SIGALRM, _deadline_passed)
    signal.alarm(int(os.environ.get("BROWSER_SIGNIN_DEADLINE", str(default_seconds))))
