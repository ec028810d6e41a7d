#!/usr/bin/env bash
# Whole-process load: requests per second for one static file served by
# tidewend, without a plug-in and with the sample plug-in's PreExit and
# Authorization steps on every request, in one run (wrk on loopback). Each
# worker thread carries one connection at a time, so wrk opens as many
# connections as there are workers.
#   bench/tidewend_load.sh [build-folder] [seconds]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${2:-5}
bin=$build/platform/tidewend/tidewend
plugin=$build/platform/tidewend/libtidewend_sample_plugin.so
command -v wrk >/dev/null || { echo "tidewend_load: wrk is missing (scripts/install-deps)" >&2; exit 1; }
[ -x "$bin" ] && [ -f "$plugin" ] || { echo "tidewend_load: build tidewend first ($bin)" >&2; exit 1; }

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/docs"
head -c 4096 /dev/urandom | base64 > "$work/docs/file.txt"

run() {  # name, extra config lines
  local name=$1 extra=$2
  printf 'Port 0\nMaxActiveThreads 8\n%s\nPass /docs/* %s/docs/*\n' "$extra" "$work" > "$work/$name.conf"
  "$bin" -c "$work/$name.conf" > "$work/$name.out" &
  pid=$!
  for _ in $(seq 100); do grep -q serving "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  local url
  url=$(sed -n 's/^tidewend: serving \(.*\)\/$/\1/p' "$work/$name.out")
  [ -n "$url" ] || { echo "tidewend_load: $name did not start" >&2; exit 1; }
  local rps
  rps=$(wrk -t2 -c8 -d"${secs}s" "$url/docs/file.txt" | awk '/Requests\/sec/ {print $2}')
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  printf '%-22s %12s requests/s\n' "$name" "$rps"
}

echo "static file of $(wc -c < "$work/docs/file.txt") bytes, ${secs}s each, wrk -t2 -c8"
run "without-plugin" ""
run "with-sample-plugin" "$(printf 'ServerInit %s:Sample_Init bench\nPreExit %s:Sample_PreExit\nAuthorization * %s:Sample_Authorize\nProtection P {\n}\nProtect /docs/* P\n' "$plugin" "$plugin" "$plugin")"
