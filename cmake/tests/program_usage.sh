#!/bin/sh
# Each program given answers like a command-line tool: -h and --help print its usage on standard
# output and exit 0; an unknown switch prints the usage on standard error, nothing on standard
# output (but the line "USAGE: NAME -?" that scripts read), and exits non-zero; none of them writes a file (a key file named "-h", say).
#   program_usage.sh PROGRAM...
fail=0
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
export KESTRANE_REGISTRY="$work/no-registry.reg"
unset QUERY_STRING
for prog in "$@"; do
  name=$(basename "$prog")
  for arg in -h --help --no-such-switch; do
    (cd "$work" && "$prog" "$arg" >"$work/.out" 2>"$work/.err" </dev/null)
    rc=$?
    if [ "$arg" = --no-such-switch ]; then
      [ "$rc" -ne 0 ] || { echo "$name $arg: exit 0"; fail=1; }
      # The one exception: the line "USAGE: NAME -?" that scripts read (qltconfigutil).
      if [ -s "$work/.out" ] && [ "$(cat "$work/.out")" != "USAGE: $name -?" ]; then
        echo "$name $arg: wrote to standard output:"; cat "$work/.out"; fail=1
      fi
      grep -qi usage "$work/.err" || { echo "$name $arg: no usage on standard error:"; cat "$work/.err"; fail=1; }
    else
      [ "$rc" -eq 0 ] || { echo "$name $arg: exit $rc"; fail=1; }
      grep -qi usage "$work/.out" || { echo "$name $arg: no usage on standard output:"; cat "$work/.out"; fail=1; }
    fi
    left=$(ls -A "$work" | grep -v '^\.out$' | grep -v '^\.err$')
    [ -z "$left" ] || { echo "$name $arg: left files: $left"; fail=1; rm -rf "$work"/* ; }
  done
done
[ "$fail" = 0 ] && echo "program_usage: $# programs answer -h, --help and an unknown switch"
exit "$fail"
