#!/usr/bin/env bash
# What the plug-in costs a request: one static 1 KiB page served by tidewend without the
# plug-in, then through QEVAUTH with a real policy store on a public area (shared
# unauthenticated credentials), with basic authentication (the user cache's copy after the
# first request) and with a login-session cookie from a form login; then a junction of the
# plug-in to a back end, side by side with nginx's proxy_pass to the same back end without
# any access control (the server people would put in front instead). wrk on loopback.
# Prints requests per second, p99 latency, the ratio and the added p99 (to the plain host;
# the junction's to nginx), the server's resident memory after each run, and the processor
# time the server spent on a request (which a busy machine moves less than the rate).
#   bench/qevauth_load.sh [build-folder] [seconds] [connections]
# LOGGING_FLAGS lists the plug-in's logging_flags to run each case of the plug-in with
# (default "EWI E EW": the plug-in's own default, errors only, errors and warnings); each
# such case is printed with its flags. The last column is what a request adds to the
# server's logs, in bytes (nginx: its access log). The server, wrk and the back end run on separate processors
# (SERVER_CPUS, default 0-3; LOAD_CPUS, default 4-5; BACK_CPUS, default 6-7), so that the
# figures of one run compare. nginx comes from Debian (nginx-light) and is installed here for
# the benchmark only, as bench/tidewend_vs_peers.sh does; it is no dependency of the system.
# REPEATS runs each case that many times on the same server (default 1).
# ROUNDS runs the whole set of cases that many times in turn (default 1), each ratio to its
# own round's plain host (or nginx), then prints each case's median ratio and processor time:
# a load on the machine that comes and goes then moves a round, not the figures.
# PERF_CASE names one case's configuration (plain, public, basic, session, proxy, junction): perf
# records its server with call graphs while wrk runs (PERF_EVENT: which event, default the
# processor cycles), into PERF_OUT (default ./perf.data).
# CASES lists the cases to run (default all: plain public basic session proxy junction low; proxy
# is tidewend's own Proxy rule to the back end without the plug-in; proxy and junction also run
# nginx, their yardstick; low runs the plain host and the public area with 1 and with 4
# connections, where what an answer waits for shows, and prints their median and p99 latency).
# The ratio of a case is to the plain host's run when plain is among them.
# CALLGRIND_CASE names one case whose server runs under valgrind's callgrind, counting only
# what a request costs (inside the connection's serving) once a warm-up run of
# CALLGRIND_WARMUP seconds (default 3) is over; the case then prints the instructions per
# request, a figure that the machine's load does not move. Its requests/s say nothing.
# CALLGRIND_OUT: the profile (default ./callgrind.out).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
secs=${2:-5}
conns=${3:-64}
flags_list=${LOGGING_FLAGS:-EWI E EW}
flags=${flags_list%% *}
server_cpus=${SERVER_CPUS:-0-3}
load_cpus=${LOAD_CPUS:-4-5}
back_cpus=${BACK_CPUS:-6-7}
repeats=${REPEATS:-1}
rounds=${ROUNDS:-1}
cases=" ${CASES:-plain public basic session proxy junction low} "
want() { [[ "$cases" == *" $1 "* ]]; }
for tool in wrk curl taskset python3; do
  command -v "$tool" >/dev/null || { echo "qevauth_load: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done
if [ ! -x /usr/sbin/nginx ]; then
  echo "qevauth_load: installing nginx-light for the benchmark"
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nginx-light >/dev/null
fi
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j3 --target tidewend QEVAUTH zqadmin >/dev/null
build=$(cd "$build" && pwd)
bin=$build/platform/tidewend/tidewend
lib=$build/qev_auth/plugin/libQEVAUTH.so
zq=$build/platform/policy/zqadmin

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers may run as another user
pid=""
back_pid=""
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$back_pid" ] && kill "$back_pid" 2>/dev/null
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -p "$work/docs/public" "$work/docs/private" "$work/pages" "$work/back/back" "$work/tmp" "$work/logs"
page=$(head -c 1024 /dev/zero | tr '\0' 'x')
for d in public private; do printf '%s' "$page" > "$work/docs/$d/page.html"; done
printf '%s' "$page" > "$work/back/back/page.html"
printf '<html><body><form method="post"><input name="UserID"><input name="Password" type="password"></form></body></html>\n' \
  > "$work/pages/login.html"
cp "$work/pages/login.html" "$work/pages/login_error.html"

. "$top/bench/peers.sh"

# The back end of the junction and of nginx's proxy_pass: an nginx of its own, logging nothing.
back_port=$(free_port)
nginx_workers=2 nginx_conf "$work/back.conf" "$back_port" "location / { root $work/back; }" off
taskset -c "$back_cpus" /usr/sbin/nginx -c "$work/back.conf" -p "$work" &
back_pid=$!
wait_port "$back_port"

# The policy store: one user; the public area open to everyone, the private one to that user.
export KESTRANE_POLICY_STORE=$work/policy.db
admin=(-a sec_master -p bench-Admin1)
user=bench
password=Load-pass1
"$zq" "${admin[@]}" admin init >/dev/null
"$zq" "${admin[@]}" objectspace create /JXproxy "bench objects" 10 >/dev/null
"$zq" "${admin[@]}" user create "$user" "$password" >/dev/null
"$zq" "${admin[@]}" acl create open >/dev/null
"$zq" "${admin[@]}" acl modify open set any-other Tr >/dev/null
"$zq" "${admin[@]}" acl modify open set unauthenticated Tr >/dev/null
"$zq" "${admin[@]}" acl attach /JXproxy open >/dev/null
"$zq" "${admin[@]}" acl create private >/dev/null
"$zq" "${admin[@]}" acl modify private set any-other T >/dev/null
"$zq" "${admin[@]}" acl modify private set unauthenticated T >/dev/null
"$zq" "${admin[@]}" acl modify private set user "$user" Tr >/dev/null
printf '[aznapi-configuration]\npolicy-store = %s\n' "$work/policy.db" > "$work/qltzqazn.conf"
: > "$work/usermap.conf"

# kestraneproxy.conf of one case: name, with the plug-in (1) or not (0), login method
# (basic, forms, or junction: basic with the junction /back to the back end).
write_conf() {
  local name=$1 plugin=$2 method=$3
  {
    printf 'Port 0\nBindAddress 127.0.0.1\nMaxActiveThreads %s\n' "$conns"
    printf 'TraceLog %s/%s.trace\nErrorLog %s/%s.error\n' "$work" "$name" "$work" "$name"
    if [ "$plugin" = 1 ]; then
      printf 'ServerInit %s:Wardex_Init %s/%s.qevas\n' "$lib" "$work" "$name"
      printf 'PreExit %s:Wardex_PreExit\nAuthorization * %s:Wardex_Authorize\n' "$lib" "$lib"
      printf 'ServerTerm %s:Wardex_Term\n' "$lib"
      printf 'Datamorph %s:Wardex_TransOpen:Wardex_TransWrite:Wardex_TransClose:Wardex_TransError\n' "$lib"
      printf 'Protection WARDEX {\nServerId Wardex\nAuthType Basic\n}\nProtect * WARDEX\n'
    fi
    printf 'Pass /docs/* %s/docs/*\nAddType .html text/html\n' "$work"
    # Names the back end, so that tidewend keeps its connections to it open.
    printf 'Proxy /pool/* http://127.0.0.1:%s/*\n' "$back_port"
  } > "$work/$name.conf"
  cat > "$work/$name.qevas" <<CONF
AuthMethod Tessaly
Tessaly_User_Registry none
Tessaly_DB_Mode local
Tessaly_SSL_File $work/qltzqazn.conf
ObjectSpace_File $work/$name.osdef
UserMap_File $work/usermap.conf
CONF
  cat > "$work/$name.osdef" <<CONF
[Global]
objectspace_branch_root = /JXproxy/
objectspace_branch_reverse = reverse/
objectspace_branch_forward = forward/
login_method = ${method/junction/basic}
form_login_file = $work/pages/login.html
form_login_errorfile = $work/pages/login_error.html
reverse_dns_lookup = no
logging_flags = $flags
CONF
  if [ "$method" = junction ]; then
    # Every host is the back-end server's; its junction /back routes to the back end.
    cat >> "$work/$name.osdef" <<CONF

[Local]
domains = proxy.local

[Remote: /JXproxy/back]
domains = *

[Junction: /JXproxy/back:/back = http://127.0.0.1:$back_port/back]
CONF
  else
    printf '\n[Local]\ndomains = 127.0.0.1\n' >> "$work/$name.osdef"
  fi
}

url=""
current=""
start() {  # name: starts tidewend on its configuration, sets url
  local name=$1
  current=$name
  if [ "${CALLGRIND_CASE:-}" = "$name" ]; then
    taskset -c "$server_cpus" valgrind --tool=callgrind --callgrind-out-file="${CALLGRIND_OUT:-$PWD/callgrind.out}" \
      --toggle-collect='TwPlainServer::Serve*' "$bin" -c "$work/$name.conf" > "$work/$name.out" 2>&1 &
  else
    taskset -c "$server_cpus" "$bin" -c "$work/$name.conf" > "$work/$name.out" 2>&1 &
  fi
  pid=$!
  for _ in $(seq 1200); do grep -q serving "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  url=$(sed -n 's/^tidewend: serving \(.*\)\/$/\1/p' "$work/$name.out")
  [ -n "$url" ] || { echo "qevauth_load: $name did not start" >&2; cat "$work/$name.out" >&2; exit 1; }
  # The private area's object names the host with its port.
  # (No object holds the name until a request maps to it, which zqadmin warns of.)
  "$zq" "${admin[@]}" acl attach "/JXproxy/reverse/${url#http://}/docs/private" private >/dev/null 2>&1
}
stop() {
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  # A case's logs go with it: what the next case writes then finds as little waiting for the
  # disk as this one did.
  rm -f "$work/$current.trace" "$work/$current.error"
  if [ "${CALLGRIND_CASE:-}" = "$current" ] && [ -n "$served" ]; then
    local ir
    ir=$(callgrind_annotate "${CALLGRIND_OUT:-$PWD/callgrind.out}" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); v = $1} END {print v}')
    awk -v n="$current" -v i="${ir:-0}" -v c="$served" 'BEGIN { printf "%-26s %12.0f instructions per request (callgrind, %d requests)\n", n, i / c, c }'
  fi
  served=""
}
# Resident memory of a server (nginx: its master and workers), in MB.
resident() {  # pid
  local kib=0 p v
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    v=$(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || true)
    kib=$((kib + ${v:-0}))
  done
  awk -v k="$kib" 'BEGIN { printf "%.1f", k / 1024 }'
}

# Processor time a server (nginx: its master and workers) has used so far, in clock ticks.
cputicks() {  # pid
  local t=0 p v
  for p in $1 $(pgrep -P "$1" 2>/dev/null || true); do
    # utime and stime: the fields after the parenthesised name, which may hold blanks.
    v=$(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}' || true)
    t=$((t + ${v:-0}))
  done
  echo "$t"
}
hz=$(getconf CLK_TCK)

# Bytes the server under test has written to its logs so far.
logbytes() {
  local f total=0
  if [ "$current" = nginx ]; then f="$work/logs/nginx-access.log $work/logs/nginx-$nginx_port-error.log"
  else f="$work/$current.trace $work/$current.error"; fi
  for f in $f; do [ -f "$f" ] && total=$((total + $(stat -c %s "$f"))); done
  echo "$total"
}

served=""
base_rps="" base_p99="" ratio_rps="" ratio_p99="" last_rps="" last_p99=""
# name, path, then curl/wrk header arguments; checks that the page itself comes back first.
measure_once() {
  local name=$1 path=$2
  shift 2
  local got
  got=$(curl -s --noproxy '*' --max-time 10 "$@" "$url$path")
  [ "$got" = "$page" ] || { echo "qevauth_load: $name does not serve the page: ${got:0:200}" >&2; exit 1; }
  local out rps p99 perf_pid="" ticks
  if [ "${CALLGRIND_CASE:-}" = "$current" ]; then
    # The first requests on each request stack open its store connection, the first logins
    # hash their passwords: what is counted starts after a run of requests that did so.
    taskset -c "$load_cpus" wrk -t2 -c"$conns" -d"${CALLGRIND_WARMUP:-3}s" "$@" "$url$path" >/dev/null
    callgrind_control -z "$pid" >/dev/null
    served=0
  fi
  ticks=$(cputicks "$pid")
  local logged
  logged=$(logbytes)
  if [ -n "${PERF_CASE:-}" ] && [ "$PERF_CASE" = "$current" ]; then
    perf record ${PERF_EVENT:+-e "$PERF_EVENT"} --call-graph "${PERF_GRAPH:-fp}" -p "$pid" -o "${PERF_OUT:-perf.data}" -- sleep "$secs" >/dev/null 2>&1 &
    perf_pid=$!
  fi
  out=$(taskset -c "$load_cpus" wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" "$url$path")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "qevauth_load: $name had error replies:" >&2; echo "$out" >&2; exit 1
  fi
  ticks=$(($(cputicks "$pid") - ticks))
  logged=$(($(logbytes) - logged))
  [ -z "$perf_pid" ] || wait "$perf_pid" || true
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0;
             else if (v ~ /s$/) v = v * 1000; printf "%.3f", v}' <<<"$out")
  if [ -z "$base_rps" ]; then base_rps=$rps; base_p99=$p99; fi
  local br=${ratio_rps:-$base_rps} bp=${ratio_p99:-$base_p99}
  local count
  count=$(awk '/requests in/ {print $1}' <<<"$out")
  if [ "${CALLGRIND_CASE:-}" = "$current" ]; then served=$((served + count))
  else served=$((${served:-0} + count + 1)); fi  # wrk's and the check's
  awk -v n="$name" -v r="$rps" -v p="$p99" -v br="$br" -v bp="$bp" -v m="$(resident "$pid")" \
    -v c="$count" -v t="$ticks" -v hz="$hz" -v l="$logged" \
    'BEGIN { printf "%-30s %12.0f %10.3f %8.3f %+12.3f %10s %10.1f %10.0f\n", n, r, p, r / br, p - bp, m, t * 1e6 / hz / c, l / c }'
  awk -v n="$name" -v r="$rps" -v br="$br" -v p="$p99" -v bp="$bp" -v c="$count" -v t="$ticks" -v hz="$hz" -v l="$logged" \
    'BEGIN { printf "%s\t%.3f\t%.3f\t%.1f\t%.0f\n", n, r / br, p - bp, t * 1e6 / hz / c, l / c }' >> "$work/rounds.tsv"
  last_rps=$rps last_p99=$p99
}
# measure_once REPEATS times on the same server, so that its resident memory shows whether it
# grows from run to run.
measure() {
  local name=$1 i
  shift
  if [ "$repeats" -le 1 ]; then measure_once "$name" "$@"; return; fi
  for i in $(seq "$repeats"); do measure_once "$name #$i" "$@"; done
}

echo "1 KiB page, ${secs}s each, wrk -t2 -c$conns on cpus $load_cpus, server on $server_cpus, back end on $back_cpus;"
echo "$conns workers, plug-in cases with logging_flags $flags_list; ratio and added p99 to the plain host, the junction's to nginx"
printf '%-30s %12s %10s %8s %12s %10s %10s %10s\n' case "requests/s" "p99 ms" ratio "added p99 ms" "RSS MB" "cpu us/req" "log B/req"

# name, with the plug-in (1) or not (0), login method, label, path, then wrk and curl arguments.
run_case() {
  local name=$1 plugin=$2 method=$3 label=$4 path=$5
  shift 5
  write_conf "$name" "$plugin" "$method"
  start "$name"
  measure "$label" "$path" "$@"
  stop
}

for round in $(seq "$rounds"); do
  base_rps="" base_p99="" ratio_rps="" ratio_p99=""
  [ "$rounds" -le 1 ] || echo "round $round"
  if want plain; then run_case plain 0 basic "without plug-in" /docs/public/page.html; fi
  for flags in $flags_list; do
    if want public; then run_case public 1 basic "plug-in, public area, $flags" /docs/public/page.html; fi
    if want basic; then
      run_case basic 1 basic "plug-in, basic login, $flags" /docs/private/page.html \
        -H "Authorization: Basic $(printf '%s:%s' "$user" "$password" | base64)"
    fi

    if want session; then
      write_conf session 1 forms
      start session
      cookie=$(curl -s --noproxy '*' --max-time 10 -o /dev/null -D - -H 'Cookie: Wardex-PreLogin=ON' \
        --data "UserID=$user&Password=$password" "$url/docs/private/page.html" |
        sed -n 's/^Set-Cookie: Wardex-Authorization=\([^;]*\).*/\1/p' | tr -d '\r' | head -1)
      [ -n "$cookie" ] || { echo "qevauth_load: the form login gave no session cookie" >&2; exit 1; }
      measure "plug-in, session cookie, $flags" /docs/private/page.html -H "Cookie: Wardex-Authorization=$cookie"
      stop
    fi
  done
  if want proxy || want junction; then
    # nginx's proxy_pass to the back end without access control: the junction's yardstick.
    nginx_port=$(free_port)
    current=nginx
    nginx_workers=4 nginx_conf "$work/front.conf" "$nginx_port" "location /back/ { proxy_pass http://back; proxy_http_version 1.1; proxy_set_header Connection \"\"; }" "$work/logs/nginx-access.log"
    taskset -c "$server_cpus" /usr/sbin/nginx -c "$work/front.conf" -p "$work" &
    pid=$!
    wait_port "$nginx_port"
    url=http://127.0.0.1:$nginx_port
    measure "nginx proxy_pass" /back/page.html
    stop
    ratio_rps=$last_rps ratio_p99=$last_p99

    # tidewend's own Proxy rule to the same back end, without the plug-in: what the host's
    # forwarding costs by itself, so that the junction's figure can be read as host and plug-in.
    if want proxy; then run_case proxy 0 basic "tidewend proxy, no plug-in" /pool/back/page.html; fi
    if want junction; then
      for flags in $flags_list; do run_case junction 1 junction "plug-in, junction, $flags" /back/page.html; done
    fi
  fi
done

# The plain host and the public area at low load: requests/s, p50 and p99 in microseconds.
low_case() {  # name, plug-in, label, connections
  local name=$1 plugin=$2 label=$3 c=$4 out
  write_conf "$name" "$plugin" basic
  start "$name"
  out=$(taskset -c "$load_cpus" wrk -t1 -c"$c" -d"${secs}s" --latency "$url/docs/public/page.html")
  stop
  awk -v n="$label, $c conn" '
    function us(v) { if (v ~ /us$/) return v + 0; if (v ~ /ms$/) return v * 1000; if (v ~ /s$/) return v * 1e6; return v }
    /Requests\/sec/ { r = $2 } $1 == "50%" { p50 = us($2) } $1 == "99%" { p99 = us($2) }
    END { printf "%-26s %12.0f %10.1f %10.1f\n", n, r, p50, p99 }' <<<"$out"
}
if want low; then
  flags=${flags_list%% *}
  printf '%-26s %12s %10s %10s\n' "low load" "requests/s" "p50 us" "p99 us"
  for round in $(seq "$rounds"); do
    for c in 1 4; do
      low_case plain 0 "without plug-in" "$c"
      low_case public 1 "plug-in, public area" "$c"
    done
  done
fi

if [ "$rounds" -gt 1 ] && [ -f "$work/rounds.tsv" ]; then
  echo "median of $rounds rounds (ratio, added p99 ms, cpu us/req, log B/req):"
  # Each case's rounds in the order they ran, then the middle one of each column.
  awk -F'\t' '{ n[$1]++; r[$1, n[$1]] = $2; p[$1, n[$1]] = $3; t[$1, n[$1]] = $4; l[$1, n[$1]] = $5; if (!seen[$1]++) order[++k] = $1 }
    function median(a, name, count,   i, j, v, tmp) {
      for (i = 1; i <= count; i++) v[i] = a[name, i] + 0
      for (i = 2; i <= count; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { tmp = v[j]; v[j] = v[j - 1]; v[j - 1] = tmp }
      return count % 2 ? v[(count + 1) / 2] : (v[count / 2] + v[count / 2 + 1]) / 2
    }
    END { for (i = 1; i <= k; i++) { m = order[i]
      printf "%-30s %8.3f %+12.3f %10.1f %10.0f\n", m, median(r, m, n[m]), median(p, m, n[m]), median(t, m, n[m]), median(l, m, n[m]) } }' "$work/rounds.tsv"
fi
