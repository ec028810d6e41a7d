#!/usr/bin/env bash
# tidewend side by side with two servers people would use instead, in one run,
# on the same files and the same back end (wrk on loopback, interleaved runs,
# the median of each):
#   static  a 1 KiB file at 64 and at 256 connections
#   cgi     a small C program (lighttpd's mod_cgi; nginx has no CGI)
#   proxy   a 1 KiB file from a loopback back end (an nginx of its own)
#   idle    1,000 keep-alive connections held open, then a new request
# and prints for each the requests per second, p99, errors and tidewend's ratio.
# Every server writes a line per request to a log file, as nginx does by default
# and tidewend does to its trace log (the back end logs nothing).
# With repeats above 1 the whole set of works runs that many times over against
# the same tidewend process, tidewend's resident memory printed after each work
# and each repeat (two quiet seconds after it), and its growth from the end of
# the first repeat to the end of the last (the first repeat warms caches and
# pools up; after it memory should stay flat). WORKS="proxy-64 ..." runs only the works named (and the
# idle probe only when "idle" is among them).
# The peers come from Debian and are installed here for the benchmark only
# (apt-get, as root); neither is a dependency of the system.
#   bench/tidewend_vs_peers.sh [build-folder] [seconds] [runs] [repeats]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
secs=${2:-10}
runs=${3:-3}
repeats=${4:-1}
bin=$build/platform/tidewend/tidewend
[ -x "$bin" ] || { echo "tidewend_vs_peers: build tidewend first ($bin)" >&2; exit 1; }
for tool in wrk python3 cc; do
  command -v "$tool" >/dev/null || { echo "tidewend_vs_peers: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
need=()
[ -x /usr/sbin/nginx ] || need+=(nginx-light)
[ -x /usr/sbin/lighttpd ] || need+=(lighttpd)
if [ ${#need[@]} -gt 0 ]; then
  echo "tidewend_vs_peers: installing ${need[*]} for the benchmark"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d)
chmod 755 "$work"  # the peers' workers may run as another user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docs" "$work/cgi-bin" "$work/back" "$work/logs" "$work/tmp"
head -c 768 /dev/urandom | base64 -w 0 | head -c 1024 > "$work/docs/1k.txt"
cp "$work/docs/1k.txt" "$work/back/1k.txt"
cat > "$work/hello.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
int main(void) {
    const char* q = getenv("QUERY_STRING");
    printf("Content-Type: text/plain\r\n\r\nhello %s\n", q ? q : "");
    return 0;
}
EOF
cc -O2 -o "$work/cgi-bin/hello" "$work/hello.c"

. "$top/bench/peers.sh"

# The back end every server proxies to.
back_port=$(free_port)
nginx_conf "$work/back.conf" "$back_port" "location / { root $work/back; }" off
/usr/sbin/nginx -c "$work/back.conf" -p "$work" &
pids+=($!)
wait_port "$back_port"

nginx_port=$(free_port)
nginx_conf "$work/nginx.conf" "$nginx_port" "location /docs/ { root $work; }
    location /back/ { proxy_pass http://back/; proxy_http_version 1.1; proxy_set_header Connection \"\"; }" "$work/logs/nginx-access.log"
/usr/sbin/nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

lighttpd_port=$(free_port)
cat > "$work/lighttpd.conf" <<EOF
server.modules = ("mod_alias", "mod_cgi", "mod_proxy", "mod_accesslog")
accesslog.filename = "$work/logs/lighttpd-access.log"
server.document-root = "$work"
server.bind = "127.0.0.1"
server.port = $lighttpd_port
server.errorlog = "$work/logs/lighttpd-error.log"
server.max-connections = 4096
server.max-fds = 8192
server.max-keep-alive-requests = 100000
server.max-keep-alive-idle = 30
server.listen-backlog = 4096
alias.url = ("/cgi-bin/" => "$work/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
\$HTTP["url"] =~ "^/back/" {
  proxy.server = ("" => (("host" => "127.0.0.1", "port" => $back_port)))
  proxy.header = ("map-urlpath" => ("/back/" => "/"))
}
EOF
/usr/sbin/lighttpd -D -f "$work/lighttpd.conf" &
pids+=($!)
wait_port "$lighttpd_port"

tidewend_port=$(free_port)
cat > "$work/tidewend.conf" <<EOF
Port $tidewend_port
MaxActiveThreads 40
KeepAliveTimeout 30
TraceLog $work/logs/tidewend-trace.log
ErrorLog $work/logs/tidewend-error.log
Pass /docs/* $work/docs/*
Exec /cgi-bin/* $work/cgi-bin/*
Proxy /back/* http://127.0.0.1:$back_port/*
EOF
"$bin" -c "$work/tidewend.conf" > "$work/logs/tidewend.out" &
tidewend_pid=$!
pids+=($tidewend_pid)
wait_port "$tidewend_port"

declare -A port=([tidewend]=$tidewend_port [nginx]=$nginx_port [lighttpd]=$lighttpd_port)

# wrk's summary as "requests/s p99-ms errors".
measure() {  # port, path, connections
  wrk -t2 -c"$3" -d"${secs}s" --latency --timeout 5s "http://127.0.0.1:$1$2" | awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /m$/) return v * 60000;
                     if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors/ { gsub(",", ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx/ { err += $5 }
    END { printf "%.0f %.2f %d\n", rps, p99, err }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Each line: work servers... ; each server runs once per round, the rounds interleaved.
works=("static-64 /docs/1k.txt 64" "static-256 /docs/1k.txt 256" "cgi-64 /cgi-bin/hello?x=1 64" "proxy-64 /back/1k.txt 64")
servers_for() { case $1 in cgi-*) echo "tidewend lighttpd" ;; *) echo "tidewend nginx lighttpd" ;; esac; }
rss() { awk '/VmRSS/ { print $2 }' "/proc/$tidewend_pid/status"; }

if [ -n "${WORKS:-}" ]; then
  chosen=()
  for w in "${works[@]}"; do
    set -- $w
    case " $WORKS " in *" $1 "*) chosen+=("$w") ;; esac
  done
  works=("${chosen[@]+"${chosen[@]}"}")
fi
probe_idle() { [ -z "${WORKS:-}" ] || case " $WORKS " in *" idle "*) return 0 ;; *) return 1 ;; esac; }

# The idle probe: how long opening 1,000 connections takes, and how long a new request
# then waits while they are all held, each idle after one request of its own.
cat > "$work/idle.py" <<'EOF'
import socket, sys, time
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % path).encode()
def answer(s):
    data = b""
    while b"\r\n\r\n" not in data:
        got = s.recv(65536)
        if not got: raise IOError("closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length": length = int(v)
    while len(body) < length:
        got = s.recv(65536)
        if not got: raise IOError("closed")
        body += got
    return head.split(b" ")[1]
t0 = time.monotonic()
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port), timeout=60)
    held.append(s)
opened = time.monotonic() - t0
for s in held: s.sendall(req)
for s in held: answer(s)
worst = 0.0
for _ in range(20):
    t = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(req)
        ok = answer(s) == b"200"
        s.close()
    except (OSError, IOError):
        ok = False
    took = time.monotonic() - t if ok else 10.0
    worst = max(worst, took)
print("%.1f %.2f" % (opened * 1000, worst * 1000))
for s in held: s.close()
EOF

echo "wrk -t2, ${secs}s, ${runs} interleaved runs (median) x ${repeats} repeats; 1 KiB file; tidewend with 40 workers"
echo "tidewend resident memory before: $(rss) KiB"
declare -A res
total=$((runs * repeats))
rss_first= rss_last=
for rep in $(seq "$repeats"); do
  for w in "${works[@]}"; do
    set -- $w
    name=$1 path=$2 conns=$3
    for s in $(servers_for "$name"); do
      curl -fsS -o /dev/null "http://127.0.0.1:${port[$s]}$path" || { echo "tidewend_vs_peers: $s cannot serve $path" >&2; exit 1; }
    done
    for r in $(seq "$runs"); do
      for s in $(servers_for "$name"); do
        res[$name.$s.$(((rep - 1) * runs + r))]=$(measure "${port[$s]}" "$path" "$conns")
      done
    done
    echo "tidewend resident memory after $name (repeat $rep): $(rss) KiB"
  done
  if probe_idle; then
    for s in tidewend nginx lighttpd; do
      res[idle.$s.$rep]=$(python3 "$work/idle.py" "${port[$s]}" /docs/1k.txt 1000)
    done
    echo "tidewend resident memory after idle (repeat $rep): $(rss) KiB"
  fi
  sleep 2  # quiet: tidewend hands what its threads freed back to the system
  now=$(rss)
  [ "$rep" -eq 1 ] && rss_first=$now
  rss_last=$now
  echo "tidewend resident memory after repeat $rep: $now KiB"
done
for w in "${works[@]}"; do
  set -- $w
  name=$1
  for s in $(servers_for "$name"); do
    res[$name.$s.rps]=$(for r in $(seq "$total"); do set -- ${res[$name.$s.$r]}; echo "$1"; done | median)
    res[$name.$s.p99]=$(for r in $(seq "$total"); do set -- ${res[$name.$s.$r]}; echo "$2"; done | median)
    res[$name.$s.err]=$(for r in $(seq "$total"); do set -- ${res[$name.$s.$r]}; echo "$3"; done | sort -n | tail -1)
  done
done
if probe_idle; then
  for s in tidewend nginx lighttpd; do
    open_ms=$(for r in $(seq "$repeats"); do set -- ${res[idle.$s.$r]}; echo "$1"; done | median)
    new_ms=$(for r in $(seq "$repeats"); do set -- ${res[idle.$s.$r]}; echo "$2"; done | median)
    res[idle.$s]="$open_ms $new_ms"
  done
fi
if [ "$repeats" -gt 1 ]; then
  echo "tidewend resident memory growth from repeat 1 to repeat $repeats: $((rss_last - rss_first)) KiB" \
    "($rss_first -> $rss_last KiB)"
fi

echo "tidewend resident memory at the end: $(rss) KiB"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
echo
printf '%-11s %-9s %10s %10s %7s %16s %14s\n' work server "req/s" "p99 ms" errors "tidewend ratio" "p99 tw/peer"
for w in "${works[@]}"; do
  set -- $w
  name=$1
  for s in $(servers_for "$name"); do
    printf '%-11s %-9s %10s %10s %7s' "$name" "$s" "${res[$name.$s.rps]}" "${res[$name.$s.p99]}" "${res[$name.$s.err]}"
    if [ "$s" != tidewend ]; then
      printf ' %16s %14s' "$(ratio "${res[$name.tidewend.rps]}" "${res[$name.$s.rps]}")" \
        "$(ratio "${res[$name.tidewend.p99]}" "${res[$name.$s.p99]}")"
    fi
    echo
  done
done
probe_idle || exit 0
echo
printf '%-9s %28s %34s\n' server "open 1,000 connections (ms)" "new request with 1,000 idle (ms)"
for s in tidewend nginx lighttpd; do
  set -- ${res[idle.$s]}
  printf '%-9s %28s %34s\n' "$s" "$1" "$2"
done
