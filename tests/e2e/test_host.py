"""The host argument of Session: the forms that reach the server, and the
forms refused locally with a message naming the value (never turned into a
look-up of some other host name)."""
import pytest

from .conftest import quarn

pytestmark = pytest.mark.timeout(60)

PATH = "/sql/1.0/warehouses/w"

REFUSED = [
    ("empty", "", 'invalid host "": no host name'),
    ("ftp scheme", "ftp://127.0.0.1",
     'invalid host "ftp://127.0.0.1": unsupported scheme "ftp"; use https:// or http://'),
    ("scheme only", "https://", 'invalid host "https://": no host name'),
    ("leading space", " 127.0.0.1", 'invalid host " 127.0.0.1": not a valid URL'),
    ("space inside", "127.0.0.1 :80", 'invalid host "127.0.0.1 :80": not a valid URL'),
    ("port out of range", "127.0.0.1:70000",
     'invalid host "127.0.0.1:70000": port 70000 is not a number from 1 to 65535'),
    ("query", "127.0.0.1/?x=1",
     'invalid host "127.0.0.1/?x=1": a query or fragment is not allowed'),
]


@pytest.mark.parametrize("host,message", [r[1:] for r in REFUSED], ids=[r[0] for r in REFUSED])
def test_refused_host_forms(host, message):
    with pytest.raises(quarn.QuarnError) as e:
        quarn.Session(host, PATH, access_token="t")
    assert e.value.code == "InvalidArgument"
    assert e.value.message == message
    assert e.value.http_status is None


# Each form with the warehouse's port filled in.
ACCEPTED = [
    ("http scheme", "http://127.0.0.1:{port}"),
    ("trailing slash", "http://127.0.0.1:{port}/"),
    ("scheme in upper case", "HTTP://127.0.0.1:{port}"),
    ("host name", "http://localhost:{port}"),
]


@pytest.mark.parametrize("form", [r[1] for r in ACCEPTED], ids=[r[0] for r in ACCEPTED])
def test_accepted_host_forms_reach_the_warehouse(wh, form):
    port = wh.url.rsplit(":", 1)[1]
    s = quarn.Session(form.format(port=port), wh.http_path, access_token=wh.token)
    try:
        assert [r["path"] for r in wh.requests(path="/sessions$")] == ["/api/2.0/sql/sessions"]
    finally:
        s.close()


def test_a_base_path_in_the_host_is_kept(wh):
    # The warehouse serves nothing below /base: the refusal shows the request
    # went to the path written in the host.
    with pytest.raises(quarn.QuarnError) as e:
        quarn.Session(wh.url + "/base", wh.http_path, access_token=wh.token)
    assert e.value.http_status == 404
    assert [r["path"] for r in wh.requests()] == ["/base/api/2.0/sql/sessions"]
