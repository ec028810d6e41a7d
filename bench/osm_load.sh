#!/usr/bin/env bash
# One qevosm pass over a generated tree served by lighttpd with dirquery into an empty policy
# store, then a second pass with nothing changed; prints the time per directory of each.
# The time per directory should stay flat as the tree grows (no quadratic scan of the object
# space), and the unchanged pass should be no slower than the first.
#   bench/osm_load.sh [build-folder] [directories...]   (default: 10000 100000)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(10000 100000)
qevosm=$build/osm/qevosm
dirquery=$build/dirquery/dirquery
zqadmin=$build/platform/policy/zqadmin
lighttpd=/usr/sbin/lighttpd
for f in "$qevosm" "$dirquery" "$zqadmin" "$lighttpd"; do
  [ -x "$f" ] || { echo "osm_load: $f is missing (build, scripts/install-deps)" >&2; exit 1; }
done

work=$(mktemp -d)
pid=""
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/cgi-bin" "$work/windir"
cp "$dirquery" "$work/cgi-bin/dirquery"
export KESTRANE_WINDIR=$work/windir KESTRANE_REGISTRY=$work/registry.reg

# A tree of n directories, ten below each, numbered breadth first.
make_tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
paths = [root]
for i in range(1, n + 1):
    p = os.path.join(paths[(i - 1) // 10], "d%d" % i)
    os.mkdir(p)
    paths.append(p)
PY
}

now() { date +%s.%N; }

printf '%-12s %14s %14s\n' directories "first us/dir" "unchanged us/dir"
for n in "${sizes[@]}"; do
  rm -rf "$work/www" "$work/policy.db"*
  mkdir "$work/www"
  make_tree "$work/www" "$n"
  printf '[server]\ndocroot=%s\n' "$work/www" > "$work/windir/dirquery.cfg"
  cat > "$work/lighttpd.conf" <<CONF
server.document-root = "$work/www"
server.bind = "127.0.0.1"
server.port = $port
server.errorlog = "$work/error.log"
server.modules = ("mod_alias", "mod_cgi", "mod_setenv")
alias.url = ("/cgi-bin/" => "$work/cgi-bin/")
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
setenv.add-environment = ("KESTRANE_WINDIR" => "$work/windir")
CONF
  "$lighttpd" -D -f "$work/lighttpd.conf" &
  pid=$!
  for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.05; done
  export KESTRANE_POLICY_STORE=$work/policy.db
  "$zqadmin" -a sec_master -p bench-secret admin init > /dev/null
  cat > "$work/osdef.conf" <<CONF
[Local: /JXproxy/bench]
update_admin_userid = sec_master
update_admin_password = bench-secret
query_command = http://127.0.0.1:$port/cgi-bin/dirquery?dirlist=/
CONF
  t0=$(now)
  (cd "$work" && "$qevosm" -run -infile osdef.conf > "$work/pass1.out") || { cat "$work/pass1.out" >&2; exit 1; }
  t1=$(now)
  (cd "$work" && "$qevosm" -run -infile osdef.conf > "$work/pass2.out") || { cat "$work/pass2.out" >&2; exit 1; }
  t2=$(now)
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""
  awk -v n="$n" -v a="$t0" -v b="$t1" -v c="$t2" \
    'BEGIN { printf "%-12d %14.1f %14.1f\n", n, (b - a) * 1e6 / n, (c - b) * 1e6 / n }'
done
