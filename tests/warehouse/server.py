"""The test warehouse's HTTP side: the statement REST interface under "/api/2.0/sql",
a presigned-link storage endpoint under "/__storage", and the admin API under
"/__admin" (faults, request log, config, holds).

Thread-safety: every handler runs on the one asyncio loop; the session and statement
tables are touched only there. DuckDB work runs on `executor` threads (engine.py).
"""
from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import re
import secrets
import socket
import ssl
import struct
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from datetime import datetime, timezone
from typing import Callable

from aiohttp import web

from .config import WarehouseConfig
from .engine import (CANCELED, CLOSED, FAILED, PENDING, RUNNING, SUCCEEDED, TERMINAL, Engine,
                     Statement)
from .faults import FaultTable, RequestLog
from .oauth import DISCOVERY_PATH, TOKEN_PATH, JwtIssuerAuth, azure_login_redirect

API = "/api/2.0/sql"
_WAIT = re.compile(r"(\d+)s")


class BearerTokenAuth:
    """Accepts "Authorization: Bearer <token>" for any of the configured tokens.

    An authenticator is any callable taking the aiohttp request and returning True
    when the request may proceed; replace `Warehouse.authenticator` to add methods.
    """

    def __init__(self, tokens: list[str]):
        self.tokens = list(tokens)

    def __call__(self, request: web.Request) -> bool:
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return False
        given = header[len("Bearer "):].encode()
        return any(hmac.compare_digest(given, t.encode()) for t in self.tokens)


def service_error(status: int, error_code: str, message: str, headers: dict | None = None):
    body = json.dumps({"error_code": error_code, "message": message})
    return web.Response(status=status, text=body, content_type="application/json",
                        headers=headers)


class ApiError(Exception):
    def __init__(self, status: int, error_code: str, message: str):
        super().__init__(message)
        self.status, self.error_code, self.message = status, error_code, message


@dataclass
class Link:
    statement_id: str
    chunk_index: int
    expires: float      # refused from this instant on (admin may move it earlier)
    key: str            # value of the header the download must carry
    signed: int         # the X-Expires value in the URL, covered by X-Signature


def _rfc3339(ts: float) -> str:
    return datetime.fromtimestamp(ts, timezone.utc).isoformat(timespec="milliseconds") \
        .replace("+00:00", "Z")


class Warehouse:
    def __init__(self, token: str | None = None, warehouse_id: str = "quarn-test-warehouse",
                 database: str = ":memory:", config: WarehouseConfig | None = None,
                 admin_token: str | None = None, workers: int = 64, verbose: bool = False):
        self.token = token or secrets.token_urlsafe(24)
        self.admin_token = admin_token or secrets.token_urlsafe(24)
        self.warehouse_id = warehouse_id
        self.config = config or WarehouseConfig()
        self.default_config = self.config.snapshot()
        self.authenticator: Callable[[web.Request], bool] = BearerTokenAuth([self.token])
        # When set, "/aad/auth" redirects to the Microsoft sign-in page of this tenant.
        self.azure_tenant: str | None = None
        self.engine = Engine(database)
        self.executor = ThreadPoolExecutor(max_workers=workers,
                                           thread_name_prefix="warehouse-sql")
        self.faults = FaultTable()
        self.requests = RequestLog()
        self.sessions: dict = {}
        self.statements: dict[str, Statement] = {}
        self.links: dict[str, Link] = {}
        self._link_secret = secrets.token_bytes(32)
        self.base_url = ""
        self.verbose = verbose
        self._runner: web.AppRunner | None = None
        self.loop: asyncio.AbstractEventLoop | None = None

    # ---- lifecycle ---------------------------------------------------------

    def make_app(self) -> web.Application:
        app = web.Application(middlewares=[self._middleware], client_max_size=64 << 20)
        r = app.router
        r.add_post(f"{API}/sessions", self.create_session)
        r.add_delete(f"{API}/sessions/{{session_id}}", self.delete_session)
        r.add_post(f"{API}/statements", self.execute_statement)
        r.add_get(f"{API}/statements/{{statement_id}}", self.get_statement)
        r.add_post(f"{API}/statements/{{statement_id}}/cancel", self.cancel_statement)
        r.add_delete(f"{API}/statements/{{statement_id}}", self.close_statement)
        r.add_get(f"{API}/statements/{{statement_id}}/result/chunks/{{chunk_index}}",
                  self.get_chunk)
        r.add_get("/__storage/results/{token}", self.storage_get)
        r.add_get("/__admin/health", self.admin_health)
        r.add_get("/__admin/config", self.admin_get_config)
        r.add_patch("/__admin/config", self.admin_patch_config)
        r.add_post("/__admin/faults", self.admin_add_fault)
        r.add_get("/__admin/faults", self.admin_list_faults)
        r.add_delete("/__admin/faults", self.admin_clear_faults)
        r.add_delete("/__admin/faults/{rule_id}", self.admin_delete_fault)
        r.add_get("/__admin/requests", self.admin_requests)
        r.add_delete("/__admin/requests", self.admin_clear_requests)
        r.add_get("/__admin/holds", self.admin_holds)
        r.add_get("/__admin/holds/{name}", self.admin_wait_hold)
        r.add_post("/__admin/holds/{name}/release", self.admin_release_hold)
        r.add_post("/__admin/links/expire", self.admin_expire_links)
        r.add_put("/__admin/canned/{name}", self.admin_put_canned)
        r.add_get("/__admin/sessions", self.admin_sessions)
        r.add_get("/__admin/statements", self.admin_statements)
        r.add_put("/__admin/auth", self.admin_auth)
        r.add_put("/__admin/auth/issuer", self.admin_auth_issuer)
        r.add_get("/__admin/auth/accepted", self.admin_auth_accepted)
        r.add_put("/__admin/auth/azure", self.admin_auth_azure)
        r.add_post("/__admin/reset", self.admin_reset)
        return app

    async def start(self, host: str = "127.0.0.1", port: int = 0,
                    ssl_context: ssl.SSLContext | None = None) -> str:
        self.loop = asyncio.get_running_loop()
        if self.verbose:
            self._runner = web.AppRunner(self.make_app())
        else:
            self._runner = web.AppRunner(self.make_app(), access_log=None)
        await self._runner.setup()
        site = web.TCPSite(self._runner, host, port, ssl_context=ssl_context)
        await site.start()
        bound = site._server.sockets[0].getsockname()
        scheme = "https" if ssl_context else "http"
        shown = f"[{bound[0]}]" if ":" in bound[0] else bound[0]
        self.base_url = f"{scheme}://{shown}:{bound[1]}"
        return self.base_url

    async def stop(self) -> None:
        for stmt in list(self.statements.values()):
            self.engine.cancel(stmt)
        self.engine.reset_holds()
        if self._runner is not None:
            await self._runner.cleanup()
        self.executor.shutdown(wait=False, cancel_futures=True)

    def info(self) -> dict:
        """What a harness needs to reach this warehouse (printed as the JSON line)."""
        port = int(self.base_url.rsplit(":", 1)[1])
        return {"url": self.base_url, "host": self.base_url.split("://")[1].rsplit(":", 1)[0],
                "port": port, "token": self.token, "admin_token": self.admin_token,
                "warehouse_id": self.warehouse_id,
                "http_path": f"/sql/1.0/warehouses/{self.warehouse_id}"}

    # ---- middleware: log, faults, auth -------------------------------------

    @web.middleware
    async def _middleware(self, request: web.Request, handler):
        path = request.path
        if path.startswith("/__admin/"):
            given = request.headers.get("X-Warehouse-Admin", "").encode()
            if not hmac.compare_digest(given, self.admin_token.encode()):
                return service_error(401, "UNAUTHENTICATED", "admin token required")
            try:
                return await handler(request)
            except ApiError as exc:
                return service_error(exc.status, exc.error_code, exc.message)
        body = await request.read()
        entry = self.requests.record(request.method, path, request.query_string,
                                     {k: v for k, v in request.query.items()},
                                     dict(request.headers), body)
        try:
            response = await self._handle(request, path, body, entry, handler)
        finally:
            entry["done"] = time.monotonic()
        return response

    @staticmethod
    def _statement_text(method: str, path: str, body: bytes) -> str | None:
        """The SQL text of a statement request, for faults that single out statements."""
        if method != "POST" or not path.endswith("/statements"):
            return None
        try:
            text = json.loads(body).get("statement")
        except (ValueError, AttributeError):
            return None
        return text if isinstance(text, str) else None

    def _download_chunk(self, path: str) -> int | None:
        """The chunk index of a storage download through a link minted here."""
        prefix = "/__storage/results/"
        if not path.startswith(prefix):
            return None
        link = self.links.get(path[len(prefix):])
        return link.chunk_index if link is not None else None

    async def _handle(self, request: web.Request, path: str, body: bytes, entry: dict, handler):
        rule = self.faults.take(request.method, path,
                                self._statement_text(request.method, path, body),
                                self._download_chunk(path))
        if rule is not None:
            entry["fault"] = rule.id
            if rule.action == "delay":
                await asyncio.sleep(float(rule.seconds))
            elif rule.action == "error":
                headers = dict(rule.headers)
                if rule.retry_after is not None:
                    headers["Retry-After"] = rule.retry_after
                data, ctype = rule.error_body()
                entry["status"] = rule.status
                return web.Response(status=rule.status, body=data, headers=headers,
                                    content_type=ctype)
            elif rule.action == "reset":
                self._reset_connection(request)
                entry["status"] = 0
                raise asyncio.CancelledError()
            elif rule.action == "expire_link":
                request["force_expired"] = True
            elif rule.action == "revoke_link":
                request["revoke_link"] = True
            elif rule.action == "sql_error":
                request["sql_error"] = rule
        if path == "/aad/auth" and self.azure_tenant is not None:
            entry["status"] = 302
            return azure_login_redirect(self.azure_tenant)
        if isinstance(self.authenticator, JwtIssuerAuth):
            if path == DISCOVERY_PATH:
                entry["status"] = 302
                return self.authenticator.discovery_redirect()
            if path == TOKEN_PATH and request.method == "POST":
                response = await self.authenticator.forward_token_request(body)
                entry["status"] = response.status
                return response
        if not path.startswith("/__storage/") and not self.authenticator(request):
            entry["status"] = 401
            return service_error(401, "UNAUTHENTICATED",
                                 "Credential was not sent or was of an unsupported type "
                                 "for this API.")
        try:
            response = await handler(request)
        except ApiError as exc:
            response = service_error(exc.status, exc.error_code, exc.message)
        except web.HTTPException as exc:
            response = service_error(exc.status, "ENDPOINT_NOT_FOUND" if exc.status == 404
                                     else "BAD_REQUEST", f"{exc.reason}: {request.method} {path}")
        entry["status"] = response.status
        if rule is not None and rule.action in ("truncate", "corrupt"):
            await self._send_damaged(request, response, rule)
            raise asyncio.CancelledError()
        if rule is not None and rule.action in ("stall", "slow"):
            await self._send_paced(request, response, rule)
            raise asyncio.CancelledError()
        return response

    @staticmethod
    def _reset_connection(request: web.Request) -> None:
        transport = request.transport
        if transport is None:
            return
        sock = transport.get_extra_info("socket")
        if sock is not None:
            try:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass
        transport.abort()

    async def _send_damaged(self, request: web.Request, response: web.Response, rule) -> None:
        """Write the response by hand, truncated or with one byte flipped, then close."""
        body = bytes(response.body or b"")
        if rule.action == "truncate":
            keep = rule.keep_bytes if rule.keep_bytes is not None else len(body) // 2
            sent = body[:max(0, min(keep, len(body)))]
        else:
            sent = bytearray(body)
            if sent:
                at = rule.offset if rule.offset is not None else len(sent) // 2
                at = min(max(at, 0), len(sent) - 1)
                sent[at] ^= 0xFF
            sent = bytes(sent)
        head = [f"HTTP/1.1 {response.status} {response.reason}",
                f"Content-Type: {response.content_type}",
                f"Content-Length: {len(body)}", "Connection: close", "", ""]
        transport = request.transport
        if transport is not None and not transport.is_closing():
            transport.write("\r\n".join(head).encode() + sent)
            # A graceful close after a short body: the peer sees fewer bytes than
            # Content-Length announced (an incomplete read), not a reset.
            transport.close()

    async def _send_paced(self, request: web.Request, response: web.Response, rule) -> None:
        """Write the response by hand: "stall" sends the head and `keep_bytes` (default
        half) of the body, then nothing for `seconds` before closing; "slow" sends the
        whole body at `rate` bytes per second."""
        body = bytes(response.body or b"")
        head = [f"HTTP/1.1 {response.status} {response.reason}",
                f"Content-Type: {response.content_type}",
                f"Content-Length: {len(body)}", "Connection: close", "", ""]
        transport = request.transport
        if transport is None or transport.is_closing():
            return
        transport.write("\r\n".join(head).encode())
        if rule.action == "stall":
            keep = rule.keep_bytes if rule.keep_bytes is not None else len(body) // 2
            transport.write(body[:max(0, min(keep, len(body)))])
            await asyncio.sleep(float(rule.seconds))
        else:
            rate = max(1, int(rule.rate))
            step = max(1, rate // 20)
            for at in range(0, len(body), step):
                if transport.is_closing():
                    return
                transport.write(body[at:at + step])
                await asyncio.sleep(step / rate)
        if not transport.is_closing():
            transport.close()

    # ---- request parsing ---------------------------------------------------

    @staticmethod
    async def _json_object(request: web.Request) -> dict:
        raw = await request.read()
        try:
            body = json.loads(raw or b"{}")
        except (json.JSONDecodeError, UnicodeDecodeError) as exc:
            raise ApiError(400, "MALFORMED_REQUEST", f"Could not parse request body: {exc}")
        if not isinstance(body, dict):
            raise ApiError(400, "MALFORMED_REQUEST", "Request body must be a JSON object")
        return body

    @staticmethod
    def _opt(body: dict, key: str, kind, what: str):
        value = body.get(key)
        if value is not None and (not isinstance(value, kind) or isinstance(value, bool)
                                  and kind is not bool):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", f"'{key}' must be {what}")
        return value

    def _check_warehouse(self, warehouse_id) -> None:
        if warehouse_id != self.warehouse_id:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST",
                           f"Warehouse {warehouse_id!r} does not exist.")

    # ---- sessions ----------------------------------------------------------

    async def create_session(self, request: web.Request):
        body = await self._json_object(request)
        self._check_warehouse(self._opt(body, "warehouse_id", str, "a string"))
        catalog = self._opt(body, "catalog", str, "a string")
        schema = self._opt(body, "schema", str, "a string")
        confs = self._opt(body, "session_confs", dict, "an object") or {}
        if not all(isinstance(v, str) for v in confs.values()):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "'session_confs' values must be strings")
        try:
            session = await asyncio.get_running_loop().run_in_executor(
                self.executor, self.engine.open_session, catalog, schema, confs)
        except Exception as exc:
            raise ApiError(404, "NO_SUCH_CATALOG_EXCEPTION",
                           f"Cannot use catalog/schema: {exc}")
        self.sessions[session.session_id] = session
        return web.json_response({"session_id": session.session_id})

    async def delete_session(self, request: web.Request):
        self._check_warehouse(request.query.get("warehouse_id"))
        session = self.sessions.get(request.match_info["session_id"])
        if session is None or not session.open:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", "Session does not exist.")
        session.open = False
        for stmt in self.statements.values():
            if stmt.session is session:
                self.engine.cancel(stmt)

        def close() -> None:
            with session.exec_lock:
                session.conn.close()
        asyncio.get_running_loop().run_in_executor(self.executor, close)
        return web.json_response({})

    # ---- statements --------------------------------------------------------

    async def execute_statement(self, request: web.Request):
        body = await self._json_object(request)
        self._check_warehouse(self._opt(body, "warehouse_id", str, "a string"))
        sql = self._opt(body, "statement", str, "a string")
        if sql is None:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "'statement' is required")
        session_id = self._opt(body, "session_id", str, "a string")
        session = None
        if session_id:
            session = self.sessions.get(session_id)
            if session is None or not session.open:
                raise ApiError(404, "RESOURCE_DOES_NOT_EXIST",
                               f"Session {session_id} does not exist or was closed.")
        disposition = self._opt(body, "disposition", str, "a string") or "INLINE"
        if disposition not in ("INLINE", "EXTERNAL_LINKS", "INLINE_OR_EXTERNAL_LINKS"):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", f"Unknown disposition {disposition}")
        fmt = self._opt(body, "format", str, "a string") or "ARROW_STREAM"
        if fmt != "ARROW_STREAM":
            raise ApiError(400, "INVALID_PARAMETER_VALUE",
                           f"format {fmt} is not supported by this warehouse")
        wait_text = self._opt(body, "wait_timeout", str, "a string")
        if wait_text is None:
            wait = self.config.default_wait_timeout_seconds
        else:
            m = _WAIT.fullmatch(wait_text)
            if not m or not (int(m.group(1)) == 0 or 5 <= int(m.group(1)) <= 50):
                raise ApiError(400, "INVALID_PARAMETER_VALUE",
                               "wait_timeout must be 0s or between 5s and 50s")
            wait = float(m.group(1))
        on_wait = self._opt(body, "on_wait_timeout", str, "a string") or "CONTINUE"
        if on_wait not in ("CONTINUE", "CANCEL"):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "on_wait_timeout must be CONTINUE or CANCEL")
        row_limit = self._opt(body, "row_limit", int, "an integer")
        if row_limit is not None and row_limit < 0:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "row_limit must not be negative")
        compression = self._opt(body, "result_compression", str, "a string")
        if compression not in (None, "LZ4_FRAME", "NONE"):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", f"Unknown result_compression {compression}")
        params = self._opt(body, "parameters", list, "a list") or []
        for p in params:
            if not isinstance(p, dict) or not isinstance(p.get("type", "STRING"), str) \
                    or not isinstance(p.get("value"), (str, type(None))) \
                    or not isinstance(p.get("name"), (str, type(None))) \
                    or not (p.get("ordinal") is None or (isinstance(p["ordinal"], int)
                                                         and not isinstance(p["ordinal"], bool))):
                raise ApiError(400, "INVALID_PARAMETER_VALUE",
                               "each parameter is an object {name|ordinal, type, value}")
        self._opt(body, "query_tags", list, "a list")
        stmt = Statement(statement_id=secrets.token_hex(16), sql=sql, session=session,
                         request=body, config=self.config.snapshot(),
                         loop=asyncio.get_running_loop())
        self.statements[stmt.statement_id] = stmt
        failure = request.get("sql_error")
        if failure is not None:
            # The statement is accepted and then fails as an engine error would.
            stmt.error = {"message": failure.message or "", "error_code": failure.error_code,
                          "sql_state": failure.sql_state}
            stmt.finish(FAILED)
            return web.json_response(self._statement_body(stmt))
        asyncio.get_running_loop().run_in_executor(self.executor, self.engine.run, stmt)
        if wait > 0:
            try:
                await asyncio.wait_for(stmt.done.wait(), wait)
            except asyncio.TimeoutError:
                if on_wait == "CANCEL":
                    self.engine.cancel(stmt)
        return web.json_response(self._statement_body(stmt))

    def _lookup(self, request: web.Request) -> Statement:
        stmt = self.statements.get(request.match_info["statement_id"])
        if stmt is None:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", "Statement does not exist.")
        return stmt

    async def get_statement(self, request: web.Request):
        return web.json_response(self._statement_body(self._lookup(request)))

    async def cancel_statement(self, request: web.Request):
        self.engine.cancel(self._lookup(request))
        return web.json_response({})

    async def close_statement(self, request: web.Request):
        stmt = self._lookup(request)
        self.engine.cancel(stmt)
        with stmt.lock:
            stmt.state = CLOSED
            stmt.result = None
        stmt.loop.call_soon_threadsafe(stmt.done.set)
        return web.json_response({})

    def _statement_body(self, stmt: Statement) -> dict:
        with stmt.lock:
            state, result, error = stmt.state, stmt.result, stmt.error
        status: dict = {"state": state}
        body = {"statement_id": stmt.statement_id, "status": status}
        if state == FAILED and error:
            status["error"] = {"error_code": error["error_code"], "message": error["message"]}
            status["sql_state"] = error["sql_state"]
        if state != SUCCEEDED:
            return body
        if stmt.num_modified_rows is not None:
            status["num_modified_rows"] = stmt.num_modified_rows
        if result is None:
            body["manifest"] = {"format": "ARROW_STREAM",
                                "schema": {"column_count": 0, "columns": []},
                                "total_chunk_count": 0, "total_row_count": 0,
                                "total_byte_count": 0, "truncated": False}
            return body
        from .results import manifest_columns
        columns = manifest_columns(result.schema)
        manifest = {"format": "ARROW_STREAM",
                    "schema": {"column_count": len(columns), "columns": columns},
                    "total_chunk_count": len(result.chunks), "total_row_count": result.total_rows,
                    "total_byte_count": result.total_bytes, "truncated": result.truncated,
                    "chunks": [{"chunk_index": c.index, "row_offset": c.row_offset,
                                "row_count": c.row_count, "byte_count": len(c.data)}
                               for c in result.chunks]}
        if result.compressed:
            manifest["result_compression"] = "LZ4_FRAME"
        if stmt.links_mode and stmt.config.links_no_continuation:
            del manifest["total_chunk_count"]
        manifest["total_row_count"] -= min(stmt.config.manifest_rows_short_by, result.total_rows)
        if stmt.config.manifest_row_count is not None:
            manifest["total_row_count"] = stmt.config.manifest_row_count
        if stmt.config.manifest_no_row_count:
            del manifest["total_row_count"]
        if stmt.config.manifest_no_chunk_count:
            manifest.pop("total_chunk_count", None)
        body["manifest"] = manifest
        form = stmt.config.finished_answer
        if form == "no_chunk_count":
            manifest["total_chunk_count"] = 0
        if form in ("no_result", "closed_no_result"):
            if form == "closed_no_result":
                status["state"] = CLOSED
            return body
        if result.chunks and stmt.config.internal_link_only:
            body["result"] = {"next_chunk_internal_link":
                              f"{API}/statements/{stmt.statement_id}/result/chunks/0"}
        elif result.chunks:
            if stmt.links_mode:
                links, next_index = self._links(stmt, 0, first=True)
                data = {"external_links": links}
                if next_index is not None and not stmt.config.links_no_continuation:
                    data["next_chunk_index"] = next_index
                body["result"] = data
            else:
                first = stmt.config.inline_first_chunk
                body["result"] = self._inline_chunk(stmt, first if 0 <= first < len(result.chunks) else 0)
                if stmt.config.inline_first_row_offset >= 0:
                    body["result"]["row_offset"] = stmt.config.inline_first_row_offset
                if form == "empty_attachment":
                    body["result"]["attachment"] = ""
        return body

    def _inline_chunk(self, stmt: Statement, index: int) -> dict:
        """The answer carrying inline chunk `index`; past the last chunk, one of
        the empty chunks of inline_empty_tail."""
        from .results import keep_rows
        chunks = stmt.result.chunks
        if index < len(chunks):
            chunk = chunks[index]
            data = {"chunk_index": chunk.index, "row_offset": chunk.row_offset,
                    "row_count": chunk.row_count, "byte_count": len(chunk.data)}
            attachment = chunk.data
            if index == stmt.config.inline_short_chunk:
                attachment = keep_rows(chunk.data, stmt.result.compressed, stmt.config.inline_short_chunk_rows)
        else:
            attachment = keep_rows(chunks[0].data, stmt.result.compressed, 0)
            data = {"chunk_index": index, "row_offset": stmt.result.total_rows, "row_count": 0,
                    "byte_count": len(attachment)}
        if index + 1 < len(chunks) + stmt.config.inline_empty_tail \
                and index != stmt.config.inline_no_next_chunk:
            data["next_chunk_index"] = index + 1
        data["attachment"] = base64.b64encode(attachment).decode()
        return data

    def _links(self, stmt: Statement, start: int, first: bool = False) -> tuple[list[dict], int | None]:
        chunks = stmt.result.chunks
        end = min(len(chunks), start + stmt.config.links_per_response)
        now = time.time()
        if len(self.links) > 10_000:
            self.links = {t: l for t, l in self.links.items() if l.expires > now}
        out = []
        for chunk in chunks[start:end]:
            if not first and chunk.index == stmt.config.links_omit_chunk:
                continue
            if not first and stmt.config.links_reuse_url and chunk.index in stmt.minted:
                out.append(stmt.minted[chunk.index])
                continue
            expires = now + stmt.config.link_ttl_seconds
            if stmt.config.object_store_url:
                from .object_store import store_for
                url = store_for(stmt.config.object_store_url).presign(
                    f"{stmt.statement_id}/{chunk.index}", stmt.config.link_ttl_seconds)
                entry = {"external_link": url, "expiration": _rfc3339(now + int(max(1, stmt.config.link_ttl_seconds))),
                         "chunk_index": chunk.index, "row_offset": chunk.row_offset,
                         "row_count": chunk.row_count, "byte_count": len(chunk.data)}
                if chunk.index + 1 < len(chunks):
                    entry["next_chunk_index"] = chunk.index + 1
                stmt.minted.setdefault(chunk.index, entry)
                out.append(entry)
                continue
            token = secrets.token_urlsafe(18)
            link = Link(stmt.statement_id, chunk.index, expires, secrets.token_hex(16),
                        int(expires))
            self.links[token] = link
            sig = self._sign(token, int(expires))
            entry = {"external_link": f"{self.base_url}/__storage/results/{token}"
                                      f"?X-Expires={int(expires)}&X-Signature={sig}",
                     "expiration": _rfc3339(expires), "chunk_index": chunk.index,
                     "row_offset": chunk.row_offset, "row_count": chunk.row_count,
                     "byte_count": len(chunk.data),
                     "http_headers": {stmt.config.link_header_name: link.key}}
            if chunk.index + 1 < len(chunks):
                entry["next_chunk_index"] = chunk.index + 1
            stmt.minted.setdefault(chunk.index, entry)
            out.append(entry)
        for entry in out:
            if stmt.config.links_no_continuation:
                entry.pop("next_chunk_index", None)
            if stmt.config.links_url:
                entry["external_link"] = stmt.config.links_url
        return out, (end if end < len(chunks) else None)

    def _sign(self, token: str, expires: int) -> str:
        return hmac.new(self._link_secret, f"{token}:{expires}".encode(),
                        hashlib.sha256).hexdigest()

    async def get_chunk(self, request: web.Request):
        stmt = self._lookup(request)
        try:
            index = int(request.match_info["chunk_index"])
        except ValueError:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "chunk index must be an integer")
        with stmt.lock:
            state, result = stmt.state, stmt.result
        if state == CLOSED:
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", "Statement was closed.")
        if state != SUCCEEDED or result is None:
            raise ApiError(400, "INVALID_STATE",
                           f"Statement is {state}; result chunks are not available.")
        count = len(result.chunks) + (0 if stmt.links_mode else stmt.config.inline_empty_tail)
        if not 0 <= index < count:
            raise ApiError(400, "INVALID_PARAMETER_VALUE",
                           f"chunk index {index} is out of range (0..{count - 1})")
        if stmt.links_mode:
            links, next_index = self._links(stmt, index)
            body = {"statement_id": stmt.statement_id, "external_links": links}
            if next_index is not None and not stmt.config.links_no_continuation:
                body["next_chunk_index"] = next_index
            return web.json_response(body)
        offset_text = request.query.get("row_offset")
        if offset_text is not None and stmt.config.strict_row_offset:
            try:
                offset = int(offset_text)
            except ValueError:
                raise ApiError(400, "INVALID_PARAMETER_VALUE", "row_offset must be an integer")
            first_row = result.chunks[index].row_offset if index < len(result.chunks) else result.total_rows
            if offset != first_row:
                raise ApiError(400, "INVALID_PARAMETER_VALUE",
                               f"row_offset {offset} does not start chunk {index} (expected {first_row})")
        answer = index
        wrong = stmt.config.inline_wrong_chunk_answer
        if index == stmt.config.inline_wrong_chunk and 0 <= wrong < len(result.chunks):
            with stmt.lock:
                times = stmt.config.inline_wrong_chunk_times
                if times < 0 or stmt.wrong_chunk_answers < times:
                    stmt.wrong_chunk_answers += 1
                    answer = wrong
        body = {"statement_id": stmt.statement_id}
        body.update(self._inline_chunk(stmt, answer))
        body.pop("byte_count", None)
        return web.json_response(body)

    # ---- storage (presigned links) -----------------------------------------

    @staticmethod
    def _storage_error(status: int, code: str, message: str) -> web.Response:
        xml = ('<?xml version="1.0" encoding="UTF-8"?>\n'
               f"<Error><Code>{code}</Code><Message>{message}</Message></Error>")
        return web.Response(status=status, text=xml, content_type="application/xml")

    async def storage_get(self, request: web.Request):
        token = request.match_info["token"]
        link = self.links.get(token)
        try:
            expires = int(request.query.get("X-Expires", ""))
        except ValueError:
            expires = -1
        if link is None or not hmac.compare_digest(
                request.query.get("X-Signature", ""), self._sign(token, expires)) \
                or expires != link.signed:
            return self._storage_error(403, "SignatureDoesNotMatch",
                                       "The request signature we calculated does not match "
                                       "the signature you provided.")
        if "Authorization" in request.headers:
            return self._storage_error(400, "InvalidArgument",
                                       "Only one auth mechanism allowed.")
        if request.get("revoke_link"):
            # Refused as expired from now on, whatever its expiration says.
            link.expires = min(link.expires, time.time())
        if request.get("force_expired") or time.time() >= link.expires:
            return self._storage_error(403, "AccessDenied", "Request has expired")
        stmt = self.statements.get(link.statement_id)
        if stmt is None or stmt.result is None or stmt.state != SUCCEEDED:
            return self._storage_error(404, "NoSuchKey", "The specified key does not exist.")
        header = stmt.config.link_header_name
        if not hmac.compare_digest(request.headers.get(header, ""), link.key):
            return self._storage_error(403, "AccessDenied",
                                       f"Missing or wrong {header} header")
        data = stmt.result.chunks[link.chunk_index].data
        if link.chunk_index == stmt.config.link_short_chunk:
            from .results import keep_rows
            data = keep_rows(data, stmt.result.compressed, stmt.config.link_short_chunk_rows)
        return web.Response(body=data, content_type="application/octet-stream")

    # ---- admin -------------------------------------------------------------

    async def admin_health(self, request):
        return web.json_response({"ok": True})

    async def admin_get_config(self, request):
        return web.json_response(self.config.to_dict())

    async def admin_patch_config(self, request):
        body = await self._json_object(request)
        try:
            self.config.update(body)
        except ValueError as exc:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", str(exc))
        return web.json_response(self.config.to_dict())

    async def admin_add_fault(self, request):
        body = await self._json_object(request)
        try:
            rule = self.faults.add(body)
        except ValueError as exc:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", str(exc))
        return web.json_response(rule.to_json())

    async def admin_list_faults(self, request):
        return web.json_response({"faults": self.faults.list()})

    async def admin_clear_faults(self, request):
        self.faults.clear()
        return web.json_response({})

    async def admin_delete_fault(self, request):
        try:
            rule_id = int(request.match_info["rule_id"])
        except ValueError:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "fault id must be an integer")
        if not self.faults.remove(rule_id):
            raise ApiError(404, "RESOURCE_DOES_NOT_EXIST", "no such fault")
        return web.json_response({})

    async def admin_requests(self, request):
        try:
            since = int(request.query.get("since", "0"))
            entries = self.requests.entries(since, request.query.get("path"))
        except (ValueError, re.error) as exc:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", str(exc))
        return web.json_response({"requests": entries})

    async def admin_clear_requests(self, request):
        self.requests.clear()
        return web.json_response({})

    async def admin_holds(self, request):
        with self.engine.holds_lock:
            holds = {name: h.describe() for name, h in self.engine.holds.items()}
        return web.json_response({"holds": holds})

    async def admin_wait_hold(self, request):
        """Current state of a hold; with ?wait_arrived=N waits (up to ?timeout= seconds,
        default 10) until N statements have reached it."""
        hold = self.engine.hold(request.match_info["name"])
        try:
            want = int(request.query.get("wait_arrived", "0"))
            timeout = float(request.query.get("timeout", "10"))
        except ValueError:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "wait_arrived/timeout must be numbers")
        deadline = time.monotonic() + timeout
        while hold.arrived < want and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return web.json_response(hold.describe())

    async def admin_release_hold(self, request):
        self.engine.release_hold(request.match_info["name"])
        return web.json_response({})

    async def admin_expire_links(self, request):
        for link in self.links.values():
            link.expires = min(link.expires, time.time() - 1)
        return web.json_response({"expired": len(self.links)})

    async def admin_sessions(self, request):
        return web.json_response({"sessions": [s.describe() for s in self.sessions.values()]})

    async def admin_statements(self, request):
        return web.json_response({"statements": [s.describe() for s in self.statements.values()]})

    async def admin_auth(self, request):
        body = await self._json_object(request)
        tokens = body.get("tokens")
        if not isinstance(tokens, list) or not all(isinstance(t, str) and t for t in tokens):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "'tokens' must be a list of strings")
        self.authenticator = BearerTokenAuth(tokens)
        return web.json_response({})

    async def admin_auth_issuer(self, request):
        """Accept only tokens of an OAuth issuer: {"issuer": URL}."""
        body = await self._json_object(request)
        issuer = body.get("issuer")
        if not isinstance(issuer, str) or not issuer:
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "'issuer' must be a URL")
        loop = asyncio.get_running_loop()
        self.authenticator = await loop.run_in_executor(None, JwtIssuerAuth, issuer)
        return web.json_response({})

    async def admin_auth_azure(self, request):
        """{"tenant": T}: "/aad/auth" redirects to T's sign-in page; null stops it."""
        body = await self._json_object(request)
        tenant = body.get("tenant")
        if tenant is not None and not isinstance(tenant, str):
            raise ApiError(400, "INVALID_PARAMETER_VALUE", "'tenant' must be a string or null")
        self.azure_tenant = tenant
        return web.json_response({})

    async def admin_auth_accepted(self, request):
        """How many distinct issuer tokens were accepted so far."""
        accepted = getattr(self.authenticator, "accepted", set())
        return web.json_response({"accepted": len(accepted)})

    async def admin_put_canned(self, request):
        body = await self._json_object(request)
        stream = self._opt(body, "ipc_base64", str, "a string")
        try:
            stored = self.engine.canned.put(request.match_info["name"],
                                            base64.b64decode(stream or "", validate=True))
        except ValueError as exc:  # bad base64, a stream pyarrow cannot read
            raise ApiError(400, "INVALID_PARAMETER_VALUE", str(exc))
        return web.json_response(stored)

    async def admin_reset(self, request):
        """Back to the start: faults, request log, config, holds and auth token."""
        self.faults.clear()
        self.requests.clear()
        self.config.update(self.default_config.to_dict())
        self.engine.reset_holds()
        self.engine.canned.clear()
        self.authenticator = BearerTokenAuth([self.token])
        self.azure_tenant = None
        return web.json_response({})
