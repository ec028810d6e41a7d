#!/bin/sh
# A build that cannot drop targets without a word:
#   build_guards.sh SOURCE_DIR WORK_DIR
# 1. The plug-in's folder configured without a folder it needs stops the configure, naming it.
# 2. A folder added before a folder whose targets it uses stops the configure (qev_uses, in a
#    small project of two folders laid out in the wrong order).
# 3. A version script that names a function the library does not define stops the link.
set -u
src=$1 work=$2
rm -rf "$work" && mkdir -p "$work" || exit 1
fail() { echo "build_guards: $*" >&2; exit 1; }

out=$(cmake -S "$src" -B "$work/plugin-alone" -G Ninja -DQEV_BENCH=OFF \
  -DQEV_DIRS="i18n;crypto;QZCore;asn1;roded;platform/hostplug;qev_auth/plugin" 2>&1) &&
  fail "the plug-in configured without platform/policy:\n$out"
echo "$out" | grep -q "qev_auth/plugin needs platform/policy: add it to QEV_DIRS" ||
  fail "the configure failed without naming the missing folder:\n$out"

mini=$work/mini
mkdir -p "$mini/user" "$mini/used"
cat > "$mini/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(guards C)
include($src/cmake/qev.cmake)
set(QEV_BUILT_DIRS user used)
foreach(dir IN LISTS QEV_BUILT_DIRS)
  set_property(GLOBAL APPEND PROPERTY QEV_ADDED_DIRS \${dir})
  add_subdirectory(\${dir})
endforeach()
CMAKE
echo 'qev_uses(OPTIONAL used)' > "$mini/user/CMakeLists.txt"
echo 'add_library(used_lib STATIC IMPORTED)' > "$mini/used/CMakeLists.txt"
out=$(cmake -S "$mini" -B "$mini/build" -G Ninja 2>&1) &&
  fail "a folder configured before the folder it uses:\n$out"
echo "$out" | grep -q "user uses the targets of used, which is added after it" ||
  fail "the configure failed without naming the folders:\n$out"

lib=$work/lib
mkdir -p "$lib"
echo 'int built(void) { return 1; }' > "$lib/built.c"
printf '{\n  global:\n    built;\n    not_built;\n  local:\n    *;\n};\n' > "$lib/lib.map"
cat > "$lib/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(versions C)
include($src/cmake/qev.cmake)
add_library(exports SHARED built.c)
qev_version_script(exports \${CMAKE_CURRENT_SOURCE_DIR}/lib.map)
CMAKE
cmake -S "$lib" -B "$lib/build" -G Ninja >/dev/null 2>&1 || fail "the library project does not configure"
out=$(cmake --build "$lib/build" 2>&1) && fail "a version script naming not_built linked:\n$out"
echo "$out" | grep -q "not_built" || fail "the link failed without naming not_built:\n$out"
echo "build_guards: a missing or late folder stops the configure, an unbuilt export the link"
