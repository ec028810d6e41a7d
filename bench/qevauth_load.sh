#!/usr/bin/env bash
# What the plug-in costs a request: one static 1 KiB page served by tidewend without the
# plug-in, then through QEVAUTH with a real policy store on a public area (shared
# unauthenticated credentials), with basic authentication (the user cache's copy after the
# first request) and with a login-session cookie from a form login; wrk on loopback, one run.
# Prints requests per second, p99 latency, the ratio to the plain host and the added p99.
#   bench/qevauth_load.sh [build-folder] [seconds] [connections]
# LOGGING_FLAGS sets the plug-in's logging_flags (default "E": errors only, as a busy
# installation runs; "EWI" is the plug-in's own default).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
secs=${2:-5}
conns=${3:-64}
flags=${LOGGING_FLAGS:-E}
command -v wrk >/dev/null || { echo "qevauth_load: wrk is missing (scripts/install-deps)" >&2; exit 1; }
command -v curl >/dev/null || { echo "qevauth_load: curl is missing (scripts/install-deps)" >&2; exit 1; }
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$top" -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" -j3 --target tidewend QEVAUTH zqadmin >/dev/null
build=$(cd "$build" && pwd)
bin=$build/platform/tidewend/tidewend
lib=$build/qev_auth/plugin/libQEVAUTH.so
zq=$build/platform/policy/zqadmin

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/docs/public" "$work/docs/private" "$work/pages"
page=$(head -c 1024 /dev/zero | tr '\0' 'x')
for d in public private; do printf '%s' "$page" > "$work/docs/$d/page.html"; done
printf '<html><body><form method="post"><input name="UserID"><input name="Password" type="password"></form></body></html>\n' \
  > "$work/pages/login.html"
cp "$work/pages/login.html" "$work/pages/login_error.html"

# The policy store: one user; the public area open to everyone, the private one to that user.
export KESTRANE_POLICY_STORE=$work/policy.db
admin=(-a sec_master -p bench-Admin1)
user=bench
password=bench-Pass1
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

# kestraneproxy.conf of one case: name, with the plug-in (1) or not (0), login method.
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
login_method = $method
form_login_file = $work/pages/login.html
form_login_errorfile = $work/pages/login_error.html
reverse_dns_lookup = no
logging_flags = $flags

[Local]
domains = 127.0.0.1
CONF
}

url=""
start() {  # name: starts tidewend on its configuration, sets url
  local name=$1
  "$bin" -c "$work/$name.conf" > "$work/$name.out" 2>&1 &
  pid=$!
  for _ in $(seq 200); do grep -q serving "$work/$name.out" 2>/dev/null && break; sleep 0.05; done
  url=$(sed -n 's/^tidewend: serving \(.*\)\/$/\1/p' "$work/$name.out")
  [ -n "$url" ] || { echo "qevauth_load: $name did not start" >&2; cat "$work/$name.out" >&2; exit 1; }
  # The private area's object names the host with its port.
  "$zq" "${admin[@]}" acl attach "/JXproxy/reverse/${url#http://}/docs/private" private >/dev/null
}
stop() {
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
}

base_rps="" base_p99=""
# name, path, then curl/wrk header arguments; checks that the page itself comes back first.
measure() {
  local name=$1 path=$2
  shift 2
  local got
  got=$(curl -s --noproxy '*' --max-time 10 "$@" "$url$path")
  [ "$got" = "$page" ] || { echo "qevauth_load: $name does not serve the page: ${got:0:200}" >&2; exit 1; }
  local out rps p99
  out=$(wrk -t2 -c"$conns" -d"${secs}s" --latency "$@" "$url$path")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "qevauth_load: $name had error replies:" >&2; echo "$out" >&2; exit 1
  fi
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v = $2; if (v ~ /us$/) v = v / 1000; else if (v ~ /ms$/) v = v + 0;
             else if (v ~ /s$/) v = v * 1000; printf "%.3f", v}' <<<"$out")
  if [ -z "$base_rps" ]; then base_rps=$rps; base_p99=$p99; fi
  awk -v n="$name" -v r="$rps" -v p="$p99" -v br="$base_rps" -v bp="$base_p99" \
    'BEGIN { printf "%-24s %12.0f %10.3f %8.3f %+12.3f\n", n, r, p, r / br, p - bp }'
}

echo "1 KiB static page, ${secs}s each, wrk -t2 -c$conns, $conns workers, logging_flags $flags"
printf '%-24s %12s %10s %8s %12s\n' case "requests/s" "p99 ms" ratio "added p99 ms"

write_conf plain 0 basic
start plain
measure "without plug-in" /docs/public/page.html
stop

write_conf public 1 basic
start public
measure "plug-in, public area" /docs/public/page.html
stop

write_conf basic 1 basic
start basic
measure "plug-in, basic login" /docs/private/page.html -H "Authorization: Basic $(printf '%s:%s' "$user" "$password" | base64)"
stop

write_conf session 1 forms
start session
cookie=$(curl -s --noproxy '*' --max-time 10 -o /dev/null -D - -H 'Cookie: Wardex-PreLogin=ON' \
  --data "UserID=$user&Password=$password" "$url/docs/private/page.html" |
  sed -n 's/^Set-Cookie: Wardex-Authorization=\([^;]*\).*/\1/p' | tr -d '\r' | head -1)
[ -n "$cookie" ] || { echo "qevauth_load: the form login gave no session cookie" >&2; exit 1; }
measure "plug-in, session cookie" /docs/private/page.html -H "Cookie: Wardex-Authorization=$cookie"
stop
