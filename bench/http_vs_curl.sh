#!/bin/sh
# Runs the HTTP comparison (bench/http_vs_curl.cc) from the repository root:
#   bench/http_vs_curl.sh [BUILD_DIR] [-- program arguments]
# Installs Debian's nginx when none is there (needs root and apt-get).
set -eu
build=${1:-build}
[ $# -gt 0 ] && shift
[ "${1:-}" = "--" ] && shift
if ! command -v nginx >/dev/null 2>&1 && [ ! -x /usr/sbin/nginx ]; then
  echo "installing nginx-light" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null
fi
cmake --build "$build" --target quarn_bench_http_vs_curl >/dev/null
exec "$build/bench/quarn_bench_http_vs_curl" "$@"
