"""An S3-compatible object store for linked results: the `moto` server run as a
subprocess, and the warehouse's side of it (upload a result's chunks, hand out
links presigned by the S3 client library).

With the config knob `object_store_url` set to the store's URL, a result delivered
as links is uploaded there when it finishes, and its links are genuine presigned
GET URLs with the store's own expiry, instead of links to the warehouse's own
storage endpoint. The warehouse's fault switches do not reach such downloads.
"""
from __future__ import annotations

import contextlib
import os
import socket
import subprocess
import sys
import threading
import time
import urllib.request

BUCKET = "quarn-results"
_ACCESS = {"aws_access_key_id": "testing", "aws_secret_access_key": "testing",
           "region_name": "us-east-1"}


class S3LinkStore:
    def __init__(self, endpoint: str):
        import boto3
        from botocore.config import Config
        self.client = boto3.client("s3", endpoint_url=endpoint,
                                   config=Config(signature_version="s3v4",
                                                 s3={"addressing_style": "path"}),
                                   **_ACCESS)
        try:
            self.client.create_bucket(Bucket=BUCKET)
        except self.client.exceptions.BucketAlreadyOwnedByYou:
            pass

    def put(self, key: str, data: bytes) -> None:
        self.client.put_object(Bucket=BUCKET, Key=key, Body=data)

    def presign(self, key: str, ttl_seconds: float) -> str:
        return self.client.generate_presigned_url(
            "get_object", Params={"Bucket": BUCKET, "Key": key},
            ExpiresIn=max(1, int(ttl_seconds)))


_stores: dict[str, S3LinkStore] = {}
_stores_lock = threading.Lock()


def store_for(endpoint: str) -> S3LinkStore:
    with _stores_lock:
        store = _stores.get(endpoint)
        if store is None:
            store = _stores[endpoint] = S3LinkStore(endpoint)
        return store


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def start_object_store(startup_timeout: float = 30.0):
    """Runs a moto S3 server on loopback for the block; yields its URL."""
    port = _free_port()
    env = dict(os.environ)
    env.pop("LD_PRELOAD", None)
    proc = subprocess.Popen([sys.executable, "-m", "moto.server", "-H", "127.0.0.1", "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    url = f"http://127.0.0.1:{port}"
    try:
        deadline = time.monotonic() + startup_timeout
        while True:
            try:
                with urllib.request.urlopen(url + "/moto-api/", timeout=1):
                    break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("the object store did not start")
                time.sleep(0.1)
        yield url
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
