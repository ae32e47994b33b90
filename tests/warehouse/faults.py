"""Scripted faults and the request log.

A fault rule matches requests by method and a regular expression searched in the
path (and, when given, a second one searched in the SQL text of a statement
request, so that one catalog of a catalog fan-out can be singled out, and, when given, a
chunk index that a storage download must be for, so that a fault meets the same chunk
however concurrent downloads interleave); it lets `skip` matching requests pass, then
applies its action to the next `times` matching requests (-1: every one). Rules are tried in the order they were
added; the first rule that applies wins.
"""
from __future__ import annotations

import base64
import itertools
import re
import threading
import time
from dataclasses import dataclass, field

ACTIONS = ("error", "reset", "truncate", "corrupt", "delay", "expire_link", "revoke_link",
           "stall", "slow", "sql_error")
BODY_FORMS = ("flat", "nested", "array", "text", "empty", "raw")


@dataclass
class FaultRule:
    id: int
    path: str
    action: str
    method: str | None = None
    statement: str | None = None
    chunk: int | None = None
    times: int = 1
    skip: int = 0
    status: int = 503
    body_form: str = "flat"
    error_code: str | None = "TEMPORARILY_UNAVAILABLE"
    message: str | None = "The service is temporarily unavailable."
    sql_state: str | None = None
    body: str | None = None
    retry_after: str | None = None
    headers: dict = field(default_factory=dict)
    seconds: float = 1.0
    keep_bytes: int | None = None
    offset: int | None = None
    rate: int = 1 << 20
    hits: int = 0
    _pattern: re.Pattern | None = None
    _statement_pattern: re.Pattern | None = None

    @classmethod
    def from_json(cls, rule_id: int, spec: dict) -> "FaultRule":
        if not isinstance(spec, dict):
            raise ValueError("a fault rule is a JSON object")
        allowed = {"path", "action", "method", "statement", "chunk", "times", "skip", "status", "body_form",
                   "error_code", "message", "sql_state", "body", "retry_after", "headers",
                   "seconds", "keep_bytes", "offset", "rate"}
        unknown = set(spec) - allowed
        if unknown:
            raise ValueError(f"unknown fault keys: {sorted(unknown)}")
        if not isinstance(spec.get("path"), str):
            raise ValueError("fault 'path' (a regular expression) is required")
        if spec.get("action") not in ACTIONS:
            raise ValueError(f"fault 'action' must be one of {ACTIONS}")
        rule = cls(id=rule_id, path=spec["path"], action=spec["action"])
        for key in allowed - {"path", "action"}:
            if key in spec:
                setattr(rule, key, spec[key])
        if rule.retry_after is not None:
            rule.retry_after = str(rule.retry_after)
        if rule.body_form not in BODY_FORMS:
            raise ValueError(f"fault 'body_form' must be one of {BODY_FORMS}")
        if not isinstance(rule.times, int) or not isinstance(rule.skip, int) \
                or not isinstance(rule.status, int):
            raise ValueError("fault 'times', 'skip' and 'status' are integers")
        if rule.chunk is not None and (not isinstance(rule.chunk, int)
                                       or isinstance(rule.chunk, bool) or rule.chunk < 0):
            raise ValueError("fault 'chunk' is a chunk index (an integer from 0)")
        if rule.method is not None:
            rule.method = str(rule.method).upper()
        try:
            rule._pattern = re.compile(rule.path)
        except re.error as exc:
            raise ValueError(f"fault 'path' is not a regular expression: {exc}") from exc
        if rule.statement is not None:
            if not isinstance(rule.statement, str):
                raise ValueError("fault 'statement' is a regular expression")
            try:
                rule._statement_pattern = re.compile(rule.statement)
            except re.error as exc:
                raise ValueError(f"fault 'statement' is not a regular expression: {exc}") from exc
        return rule

    def to_json(self) -> dict:
        out = {k: v for k, v in self.__dict__.items() if not k.startswith("_")}
        return out

    def error_body(self) -> tuple[bytes, str]:
        """(body, content type) of an "error" action."""
        if self.body_form == "raw":
            return (self.body or "").encode(), "application/json"
        if self.body_form == "empty":
            return b"", "text/plain"
        if self.body_form == "text":
            return (self.message or "").encode(), "text/plain"
        import json
        err = {k: v for k, v in (("error_code", self.error_code), ("message", self.message),
                                 ("sql_state", self.sql_state)) if v is not None}
        if self.body_form == "nested":
            return json.dumps({"error": err}).encode(), "application/json"
        if self.body_form == "array":
            return (json.dumps([self.error_code, self.message, self.sql_state]).encode(),
                    "application/json")
        return json.dumps(err).encode(), "application/json"


class FaultTable:
    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._rules: list[FaultRule] = []
        self._ids = itertools.count(1)

    def add(self, spec: dict) -> FaultRule:
        with self._lock:
            rule = FaultRule.from_json(next(self._ids), spec)
            self._rules.append(rule)
            return rule

    def remove(self, rule_id: int) -> bool:
        with self._lock:
            before = len(self._rules)
            self._rules = [r for r in self._rules if r.id != rule_id]
            return len(self._rules) != before

    def clear(self) -> None:
        with self._lock:
            self._rules = []

    def list(self) -> list[dict]:
        with self._lock:
            return [r.to_json() for r in self._rules]

    def take(self, method: str, path: str, statement: str | None = None,
             chunk: int | None = None) -> FaultRule | None:
        """The rule to apply to this request, with its counters advanced. `statement` is
        the SQL text of a statement request (None for any other request); a rule with a
        statement pattern matches only requests whose text it is found in. `chunk` is the
        chunk index of a storage download through a link this warehouse minted (None for
        any other request); a rule with a chunk matches only downloads of that chunk."""
        with self._lock:
            for rule in self._rules:
                if rule.method not in (None, "*", method) or not rule._pattern.search(path):
                    continue
                if rule._statement_pattern is not None and (
                        statement is None or not rule._statement_pattern.search(statement)):
                    continue
                if rule.chunk is not None and rule.chunk != chunk:
                    continue
                if rule.times == 0:
                    continue
                if rule.skip > 0:
                    rule.skip -= 1
                    continue
                if rule.times > 0:
                    rule.times -= 1
                rule.hits += 1
                return rule
            return None


class RequestLog:
    def __init__(self, limit: int = 100_000) -> None:
        self._lock = threading.Lock()
        self._entries: list[dict] = []
        self._seq = itertools.count(1)
        self._limit = limit

    def record(self, method: str, path: str, query: str, query_params: dict, headers: dict,
               body: bytes) -> dict:
        try:
            text, encoding = body.decode("utf-8"), "utf-8"
        except UnicodeDecodeError:
            text, encoding = base64.b64encode(body).decode(), "base64"
        lower = {k.lower(): v for k, v in headers.items()}
        entry = {"seq": next(self._seq), "time": time.monotonic(), "method": method, "path": path,
                 "query": query, "query_params": query_params, "headers": headers,
                 "body": text, "body_encoding": encoding,
                 "org_id": lower.get("x-vantrel-org-id"), "fault": None, "status": None,
                 "done": None}
        with self._lock:
            self._entries.append(entry)
            if len(self._entries) > self._limit:
                del self._entries[: len(self._entries) - self._limit]
        return entry

    def entries(self, since: int = 0, path: str | None = None) -> list[dict]:
        pattern = re.compile(path) if path else None
        with self._lock:
            return [dict(e) for e in self._entries
                    if e["seq"] > since and (pattern is None or pattern.search(e["path"]))]

    def clear(self) -> None:
        with self._lock:
            self._entries = []
