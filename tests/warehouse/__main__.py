"""Start the test warehouse by hand:  python -m tests.warehouse [--port N] [...]

Prints one JSON line on stdout once it accepts connections, e.g.
{"url": "http://127.0.0.1:40123", "host": "127.0.0.1", "port": 40123, "token": "...",
 "admin_token": "...", "warehouse_id": "quarn-test-warehouse",
 "http_path": "/sql/1.0/warehouses/quarn-test-warehouse"}
and runs until it gets SIGTERM or SIGINT.
"""
from __future__ import annotations

import argparse
import asyncio
import json
import signal
import ssl
import sys

from .config import WarehouseConfig
from .server import Warehouse


def parse_args(argv: list[str] | None = None) -> argparse.Namespace:
    p = argparse.ArgumentParser(prog="python -m tests.warehouse",
                                description="Local test warehouse (DuckDB behind the "
                                            "statement REST interface).")
    p.add_argument("--host", default="127.0.0.1", help="loopback address to bind "
                   "(127.0.0.1 or ::1)")
    p.add_argument("--port", type=int, default=0, help="port (default: a free port)")
    p.add_argument("--token", help="accepted bearer token (default: random)")
    p.add_argument("--admin-token", help="admin API token (default: random)")
    p.add_argument("--warehouse-id", default="quarn-test-warehouse")
    p.add_argument("--database", default=":memory:", help="DuckDB database (default in memory)")
    p.add_argument("--tls-cert", help="PEM certificate chain: serve https")
    p.add_argument("--tls-key", help="PEM private key for --tls-cert")
    p.add_argument("--config", default="{}", help="JSON object of config knobs to set at start")
    p.add_argument("--init-sql", action="append", default=[],
                   help="SQL run once before serving (repeatable)")
    p.add_argument("--verbose", action="store_true", help="aiohttp access log on stderr")
    args = p.parse_args(argv)
    if args.host not in ("127.0.0.1", "::1", "localhost"):
        p.error("the test warehouse only listens on loopback")
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    return args


async def serve(args: argparse.Namespace) -> None:
    config = WarehouseConfig()
    config.update(json.loads(args.config))
    warehouse = Warehouse(token=args.token, admin_token=args.admin_token,
                          warehouse_id=args.warehouse_id, database=args.database,
                          config=config, verbose=args.verbose)
    for sql in args.init_sql:
        warehouse.engine.db.execute(sql)
    ssl_context = None
    if args.tls_cert:
        ssl_context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ssl_context.load_cert_chain(args.tls_cert, args.tls_key)
    await warehouse.start(args.host, args.port, ssl_context)
    sys.stdout.write(json.dumps(warehouse.info()) + "\n")
    sys.stdout.flush()
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    await warehouse.stop()


def main(argv: list[str] | None = None) -> None:
    asyncio.run(serve(parse_args(argv)))


if __name__ == "__main__":
    main()
