"""Fault switches, authentication, the storage endpoint's checks, and TLS."""
import base64
import http.client
import json
import socket
import ssl
import time
import urllib.error
import urllib.request

import pytest
import trustme

from .conftest import StatementClient
from .fixture import start_warehouse

pytestmark = pytest.mark.timeout(60)

ERROR_FORMS = [
    ("flat_503", {"status": 503, "body_form": "flat", "retry_after": "2"},
     {"error_code": "TEMPORARILY_UNAVAILABLE", "message": "The service is temporarily unavailable."}),
    ("nested_429", {"status": 429, "body_form": "nested", "message": "slow down [SQLSTATE: 08001]"},
     {"error": {"error_code": "TEMPORARILY_UNAVAILABLE", "message": "slow down [SQLSTATE: 08001]"}}),
    ("text_500", {"status": 500, "body_form": "text", "message": "plain failure"}, "plain failure"),
    ("raw_400", {"status": 400, "body_form": "raw", "body": "[\"E3\",\"m\"]"}, ["E3", "m"]),
]


@pytest.mark.parametrize("name,rule,expected", ERROR_FORMS, ids=[e[0] for e in ERROR_FORMS])
def test_error_bodies_one_shot(wh, name, rule, expected):
    wh.add_fault({"path": "/statements$", "method": "POST", "action": "error", **rule})
    body = {"warehouse_id": wh.warehouse_id, "statement": "SELECT 1"}
    status, headers, data = wh.request("POST", "/api/2.0/sql/statements", body)
    assert status == rule["status"], name
    got = data.decode() if rule["body_form"] == "text" else json.loads(data)
    assert got == expected, name
    if "retry_after" in rule:
        assert headers.get("Retry-After") == rule["retry_after"]
    # One-shot: the next request goes through.
    assert wh.request("POST", "/api/2.0/sql/statements", body)[0] == 200, name


def test_skip_and_times_counting(wh):
    wh.add_fault({"path": "/sessions$", "action": "error", "status": 503, "skip": 1, "times": 2})
    body = {"warehouse_id": wh.warehouse_id}
    statuses = [wh.request("POST", "/api/2.0/sql/sessions", body)[0] for _ in range(4)]
    assert statuses == [200, 503, 503, 200]
    assert wh.faults()[0]["hits"] == 2
    wh.clear_faults()
    wh.add_fault({"path": "/sessions$", "action": "delay", "seconds": 0.2, "times": -1})
    assert [wh.request("POST", "/api/2.0/sql/sessions", body)[0] for _ in range(2)] == [200, 200]
    assert wh.faults()[0]["hits"] == 2 and wh.faults()[0]["times"] == -1


def test_statement_text_rules_and_sql_error(wh):
    # Only the statement whose text matches is failed, as an engine error.
    wh.add_fault({"path": "/statements$", "method": "POST", "statement": "IN CATALOG `b`",
                  "action": "sql_error", "sql_state": "42704",
                  "error_code": "NO_SUCH_CATALOG_EXCEPTION", "message": "gone"})
    body = {"warehouse_id": wh.warehouse_id, "statement": "SHOW TABLES IN CATALOG `memory`"}
    status, _, data = wh.request("POST", "/api/2.0/sql/statements", body)
    assert (status, json.loads(data)["status"]["state"]) == (200, "SUCCEEDED")
    body["statement"] = "SHOW TABLES IN CATALOG `b`"
    status, _, data = wh.request("POST", "/api/2.0/sql/statements", body)
    answer = json.loads(data)
    assert status == 200
    assert answer["status"] == {"state": "FAILED", "sql_state": "42704", "error": {
        "error_code": "NO_SUCH_CATALOG_EXCEPTION", "message": "gone"}}
    entries = wh.requests(path="/statements$")
    assert [e["fault"] is not None for e in entries] == [False, True]
    assert all(e["done"] >= e["time"] for e in entries)
    with pytest.raises(RuntimeError, match="not a regular expression"):
        wh.add_fault({"path": "x", "action": "delay", "statement": "("})


def test_reset_truncate_and_corrupt(wh):
    body = json.dumps({"warehouse_id": wh.warehouse_id, "statement": "SELECT 1"})
    host, port = wh.url.split("://")[1].rsplit(":", 1)

    def raw_post():
        conn = http.client.HTTPConnection(host, int(port), timeout=10)
        try:
            conn.request("POST", "/api/2.0/sql/statements", body,
                         {"Authorization": f"Bearer {wh.token}", "Content-Type": "application/json"})
            resp = conn.getresponse()
            return resp.status, resp.read()
        finally:
            conn.close()

    wh.add_fault({"path": "/statements$", "action": "reset"})
    with pytest.raises((ConnectionError, http.client.RemoteDisconnected, socket.error)):
        raw_post()
    wh.add_fault({"path": "/statements$", "action": "truncate", "keep_bytes": 10})
    with pytest.raises(http.client.IncompleteRead):
        raw_post()
    wh.add_fault({"path": "/statements$", "action": "corrupt", "offset": 0})
    status, data = raw_post()
    assert status == 200
    with pytest.raises(ValueError):
        json.loads(data)
    assert raw_post()[0] == 200


def test_storage_checks_and_expiry(wh):
    wh.set_config(links_threshold_bytes=0)
    response = StatementClient(wh).execute("SELECT * FROM range(5)")
    link = response["result"]["external_links"][0]
    url, headers = link["external_link"], link["http_headers"]
    assert link["expiration"].endswith("Z")
    assert wh.request("GET", url, auth=False)[0] == 403, "the link header is required"
    status, _, data = wh.request("GET", url, auth=True, headers=headers)
    assert status == 400 and b"InvalidArgument" in data, "no Authorization header on storage"
    tampered = url.replace("X-Expires=", "X-Expires=1")
    assert wh.request("GET", tampered, auth=False, headers=headers)[0] == 403
    wh.add_fault({"path": "^/__storage/", "action": "expire_link"})
    status, _, data = wh.request("GET", url, auth=False, headers=headers)
    assert status == 403 and b"Request has expired" in data
    assert wh.request("GET", url, auth=False, headers=headers)[0] == 200
    wh.add_fault({"path": "^/__storage/", "action": "corrupt"})
    status, _, data = wh.request("GET", url, auth=False, headers=headers)
    assert status == 200 and len(data) == link["byte_count"]
    wh.expire_links()
    status, _, data = wh.request("GET", url, auth=False, headers=headers)
    assert status == 403 and b"Request has expired" in data
    fresh = wh.api("GET", f"/statements/{response['statement_id']}/result/chunks/0")
    new = fresh["external_links"][0]
    assert new["external_link"] != url
    assert wh.request("GET", new["external_link"], auth=False,
                      headers=new["http_headers"])[0] == 200


def test_revoked_links_stay_refused(wh):
    wh.set_config(links_threshold_bytes=0)
    response = StatementClient(wh).execute("SELECT * FROM range(5)")
    link = response["result"]["external_links"][0]
    url, headers = link["external_link"], link["http_headers"]
    wh.add_fault({"path": "^/__storage/", "action": "revoke_link"})
    for _ in range(2):
        status, _, data = wh.request("GET", url, auth=False, headers=headers)
        assert status == 403 and b"Request has expired" in data
    new = wh.api("GET", f"/statements/{response['statement_id']}/result/chunks/0")["external_links"][0]
    assert wh.request("GET", new["external_link"], auth=False, headers=new["http_headers"])[0] == 200


def test_chunk_rules_meet_only_their_chunk(wh):
    # Three chunks of one page; the rules for chunk 1 pass chunks 0 and 2 by,
    # whatever order the downloads come in, and count only chunk 1's.
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=2, links_per_response=3)
    response = StatementClient(wh).execute("SELECT * FROM range(6)")
    links = response["result"]["external_links"]
    assert [link["chunk_index"] for link in links] == [0, 1, 2]
    wh.add_fault({"path": "^/__storage/", "action": "expire_link", "chunk": 1, "times": 2})

    def get(link):
        return wh.request("GET", link["external_link"], auth=False, headers=link["http_headers"])[0]

    assert [get(links[i]) for i in (2, 0, 1, 2, 1, 0, 1)] == [200, 200, 403, 200, 403, 200, 200]
    assert wh.faults()[0]["hits"] == 2
    # A download the warehouse cannot tie to a chunk (an unknown token) never
    # meets a chunk rule.
    wh.add_fault({"path": "^/__storage/", "action": "error", "status": 500, "chunk": 0})
    bogus = links[0]["external_link"].replace("/results/", "/results/x")
    assert wh.request("GET", bogus, auth=False, headers=links[0]["http_headers"])[0] == 403
    assert get(links[0]) == 500
    for bad in (-1, "1", True, 1.5):
        with pytest.raises(RuntimeError, match="-> 400"):
            wh.add_fault({"path": "^/__storage/", "action": "expire_link", "chunk": bad})


def test_storage_stall_and_slow_bodies(wh):
    wh.set_config(links_threshold_bytes=0)
    response = StatementClient(wh).execute("SELECT * FROM range(20000)")
    link = response["result"]["external_links"][0]
    url, headers = link["external_link"], link["http_headers"]
    # A stall sends half the body, then nothing until the connection closes.
    wh.add_fault({"path": "^/__storage/", "action": "stall", "seconds": 5.0})
    with pytest.raises((socket.timeout, TimeoutError, urllib.error.URLError)):
        wh.request("GET", url, auth=False, headers=headers, timeout=0.5)
    # A slow body arrives whole, at the given rate.
    wh.add_fault({"path": "^/__storage/", "action": "slow", "rate": link["byte_count"] * 4})
    started = time.monotonic()
    status, _, data = wh.request("GET", url, auth=False, headers=headers)
    assert status == 200 and len(data) == link["byte_count"]
    assert time.monotonic() - started >= 0.2


def test_link_answer_switches(wh):
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=2, links_per_response=4)
    client = StatementClient(wh)
    response = client.execute("SELECT * FROM range(10)")
    first = response["result"]["external_links"]
    path = f"/statements/{response['statement_id']}/result/chunks/"
    # Fresh links by default; the same ones with links_reuse_url.
    assert wh.api("GET", path + "0")["external_links"][0]["external_link"] != first[0]["external_link"]
    wh.set_config(links_reuse_url=True, links_omit_chunk=2)
    response = client.execute("SELECT * FROM range(10)")
    first = response["result"]["external_links"]
    assert [l["chunk_index"] for l in first] == [0, 1, 2, 3]
    again = wh.api("GET", f"/statements/{response['statement_id']}/result/chunks/0")
    assert [l["chunk_index"] for l in again["external_links"]] == [0, 1, 3]
    assert again["external_links"][0]["external_link"] == first[0]["external_link"]
    wh.set_config(internal_link_only=True)
    response = client.execute("SELECT * FROM range(10)")
    assert set(response["result"]) == {"next_chunk_internal_link"}


def test_link_contract_breaches(wh):
    import pyarrow as pa
    import lz4.frame
    wh.set_config(links_threshold_bytes=0, link_chunk_rows=4, links_per_response=2,
                  links_no_continuation=True, link_short_chunk=1, link_short_chunk_rows=1)
    client = StatementClient(wh)
    response = client.execute("SELECT * FROM range(10)")
    assert "total_chunk_count" not in response["manifest"]
    assert response["manifest"]["total_row_count"] == 10
    result = response["result"]
    assert "next_chunk_index" not in result
    assert all("next_chunk_index" not in l for l in result["external_links"])
    page = wh.api("GET", f"/statements/{response['statement_id']}/result/chunks/2")
    assert [l["chunk_index"] for l in page["external_links"]] == [2]
    assert "next_chunk_index" not in page and "next_chunk_index" not in page["external_links"][0]
    # Chunk 1 declares 4 rows but its body holds one.
    short = result["external_links"][1]
    assert short["row_count"] == 4
    status, _, data = wh.request("GET", short["external_link"], auth=False,
                                 headers=short["http_headers"])
    assert status == 200
    raw = lz4.frame.decompress(data) if response["manifest"].get("result_compression") else data
    assert pa.ipc.open_stream(pa.py_buffer(raw)).read_all().num_rows == 1
    wh.set_config(links_no_continuation=False, link_short_chunk=-1, links_url="ftp://127.0.0.1/x")
    response = client.execute("SELECT * FROM range(10)")
    assert {l["external_link"] for l in response["result"]["external_links"]} == {"ftp://127.0.0.1/x"}
    assert response["result"]["next_chunk_index"] == 2


def test_inline_chunk_contract_breaches(wh):
    import pyarrow as pa
    wh.set_config(links_threshold_bytes=-1, inline_chunk_rows=4, inline_short_chunk=1,
                  inline_short_chunk_rows=1, inline_no_next_chunk=2)
    client = StatementClient(wh)
    response = client.execute("SELECT * FROM range(16)")
    compressed = response["manifest"].get("result_compression") == "LZ4_FRAME"
    sid = response["statement_id"]
    assert response["result"]["next_chunk_index"] == 1
    # Chunk 1 declares 4 rows but holds one; chunk 2 names no next chunk.
    short = wh.api("GET", f"/statements/{sid}/result/chunks/1?row_offset=4")
    assert short["row_count"] == 4 and short["next_chunk_index"] == 2
    assert client.chunk_table(base64.b64decode(short["attachment"]), compressed).num_rows == 1
    last = wh.api("GET", f"/statements/{sid}/result/chunks/2?row_offset=8")
    assert last["row_count"] == 4 and "next_chunk_index" not in last
    assert client.chunk_table(base64.b64decode(last["attachment"]), compressed).num_rows == 4
    assert wh.api("GET", f"/statements/{sid}/result/chunks/3?row_offset=12")["row_count"] == 4
    # Chunk 0, in the statement answer, as a schema-only stream.
    wh.set_config(inline_short_chunk=0, inline_short_chunk_rows=0, inline_no_next_chunk=-1)
    response = client.execute("SELECT * FROM range(16)")
    first = response["result"]
    assert first["row_count"] == 4 and first["next_chunk_index"] == 1
    table = client.chunk_table(base64.b64decode(first["attachment"]), compressed)
    assert table.num_rows == 0 and table.schema.names == ["range"]
    # The statement answer carries chunk 2, or chunk 0 under another row_offset.
    wh.set_config(inline_short_chunk=-1, inline_first_chunk=2)
    first = client.execute("SELECT * FROM range(16)")["result"]
    assert (first["chunk_index"], first["row_offset"], first["next_chunk_index"]) == (2, 8, 3)
    assert client.chunk_table(base64.b64decode(first["attachment"]), compressed)["range"].to_pylist() == \
        [8, 9, 10, 11]
    wh.set_config(inline_first_chunk=-1, inline_first_row_offset=5)
    first = client.execute("SELECT * FROM range(16)")["result"]
    assert (first["chunk_index"], first["row_offset"], first["next_chunk_index"]) == (0, 5, 1)
    # Two empty chunks after the last row, left out of a manifest without a chunk count.
    wh.set_config(inline_first_row_offset=-1, inline_empty_tail=2, manifest_no_chunk_count=True)
    response = client.execute("SELECT * FROM range(16)")
    assert "total_chunk_count" not in response["manifest"]
    assert response["manifest"]["total_row_count"] == 16
    sid = response["statement_id"]
    last = wh.api("GET", f"/statements/{sid}/result/chunks/3?row_offset=12")
    assert last["row_count"] == 4 and last["next_chunk_index"] == 4
    for index in (4, 5):
        empty = wh.api("GET", f"/statements/{sid}/result/chunks/{index}?row_offset=16")
        assert (empty["chunk_index"], empty["row_offset"], empty["row_count"]) == (index, 16, 0)
        assert empty.get("next_chunk_index") == (5 if index == 4 else None)
        table = client.chunk_table(base64.b64decode(empty["attachment"]), compressed)
        assert table.num_rows == 0 and table.schema.names == ["range"]
    status, _, _ = wh.request("GET", f"/api/2.0/sql/statements/{sid}/result/chunks/6")
    assert status == 400


def test_manifest_row_count_is_a_nullable_knob(wh):
    """The knob announces any total, also a negative one, and goes back to the
    result's own with null (as a reset sends it); other knobs stay non-null."""
    client = StatementClient(wh)
    wh.set_config(manifest_row_count=-1)
    assert client.execute("SELECT * FROM range(10)")["manifest"]["total_row_count"] == -1
    wh.set_config(manifest_row_count=None)
    assert client.execute("SELECT * FROM range(10)")["manifest"]["total_row_count"] == 10
    wh.set_config(manifest_row_count=3)
    wh.reset()
    assert wh.config()["manifest_row_count"] is None
    for bad in (dict(manifest_row_count="3"), dict(manifest_row_count=True), dict(manifest_rows_short_by=None)):
        with pytest.raises(RuntimeError, match="-> 400"):
            wh.set_config(**bad)


def test_auth_and_request_log(wh):
    body = {"warehouse_id": wh.warehouse_id}
    for headers in ({}, {"Authorization": "Bearer wrong"}, {"Authorization": f"Basic {wh.token}"}):
        status, _, data = wh.request("POST", "/api/2.0/sql/sessions", body, auth=False,
                                     headers=headers)
        assert status == 401 and json.loads(data)["error_code"] == "UNAUTHENTICATED", headers
    wh.clear_requests()
    wh.request("POST", "/api/2.0/sql/sessions", body, headers={"x-vantrel-org-id": "4242"})
    [entry] = wh.requests()
    assert entry["method"] == "POST" and entry["path"] == "/api/2.0/sql/sessions"
    assert entry["org_id"] == "4242" and json.loads(entry["body"]) == body
    assert entry["status"] == 200
    wh.set_tokens(["other-token"])
    assert wh.request("POST", "/api/2.0/sql/sessions", body)[0] == 401
    assert wh.request("POST", "/api/2.0/sql/sessions", body, auth=False,
                      headers={"Authorization": "Bearer other-token"})[0] == 200


def test_admin_requires_admin_token(wh):
    with pytest.raises(urllib.error.HTTPError) as err:
        urllib.request.urlopen(wh.url + "/__admin/requests", timeout=10)
    assert err.value.code == 401


def test_tls(tmp_path):
    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1", "localhost")
    cert_path, key_path = tmp_path / "cert.pem", tmp_path / "key.pem"
    cert.private_key_and_cert_chain_pem.write_to_path(str(cert_path))
    cert.private_key_pem.write_to_path(str(key_path))
    context = ssl.create_default_context()
    ca.configure_trust(context)
    with start_warehouse("--tls-cert", str(cert_path), "--tls-key", str(key_path),
                         ssl_context=context) as wh:
        assert wh.url.startswith("https://127.0.0.1:")
        rows = StatementClient(wh).read_all(StatementClient(wh).execute("SELECT 7 AS seven"))
        assert rows.to_pylist() == [{"seven": 7}]
        with pytest.raises(urllib.error.URLError):
            urllib.request.urlopen(wh.url + "/__admin/health", timeout=10,
                                   context=ssl.create_default_context())
