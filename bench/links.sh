#!/usr/bin/env bash
# Time and peak memory of extractions of crafted symbolic links, so that their growth with the number of links
# reads at a glance. Shapes: deep (each link's target is 2,047 pieces that stand nowhere), through (every link
# passes 40 times through one deep link), made (39 times, so that the links are made and followed again once
# made), refused (links whose targets the system refuses, and links judged through their places). For each shape
# and count, one run: its wall seconds, processor seconds, peak memory and exit status.
# Given an older ixo-extract, it runs that too, each run capped by IXO_BENCH_OLD_LIMIT_KB of address space
# (default 8 GiB) and IXO_BENCH_OLD_SECONDS (default 300). Figures are printed, never checked.
#   bench/links.sh [build dir, default: a release build made in build/bench] [counts, default 1000,5000,20000,50000] [older ixo-extract, optional]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/build_folder.sh"
build="$(bench_build "${1:-}")"
counts="${2:-1000,5000,20000,50000}"
older="${3:-}"
old_kb="${IXO_BENCH_OLD_LIMIT_KB:-8388608}"
old_seconds="${IXO_BENCH_OLD_SECONDS:-300}"
extract="$build/src/ixo-extract"
[ -x "$extract" ] || { echo "needs $extract" >&2; exit 2; }
[ -z "$older" ] || [ -x "$older" ] || { echo "no program at $older" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The generator is compiled against this tree's headers, so the libraries must be built from it too.
cmake --build "$build" --target ixo ixo_cm ixo_test_support >/dev/null
cargo_dir="$(sed -n 's/^IXO_CARGO_TARGET_DIR:PATH=//p' "$build/CMakeCache.txt")"
[ -n "$cargo_dir" ] || cargo_dir="$build/cargo"
g++ -std=c++23 -O2 -DNDEBUG -I"$root/src" -I"$root/tests" "$root/bench/links_archive.cpp" \
  "$build/tests/support/libixo_test_support.a" "$build/src/libixo.a" "$build/engine/libixo_cm.a" \
  "$cargo_dir/release/libixo_bridge.a" -lzstd -llzma -lz -ldl -lm -pthread -o "$work/links_archive"

echo "machine: $(nproc) cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
# run PROGRAM ARCHIVE [LIMIT-KB SECONDS]: "wall-s cpu-s peak-MiB status" of one extraction into a new folder.
run() {
  rm -rf "$work/out"
  local limit="${3:-unlimited}" seconds="${4:-0}" status=0 wall user sys kb
  (ulimit -v "$limit"; exec /usr/bin/time -o "$work/time" -f '%e %U %S %M' timeout "$seconds" "$1" -j 2 "$2" \
    "$work/out") >/dev/null 2>&1 || status=$?
  rm -rf "$work/out"
  read -r wall user sys kb < <(tail -1 "$work/time")
  printf '%8.2f %8.2f %9.1f  status %s' "$wall" "$(echo "$user + $sys" | bc -l)" "$(echo "$kb / 1024" | bc -l)" \
    "$status"
}

printf '%-8s %7s %9s | %8s %8s %9s %9s' shape links "archive" "wall s" "cpu s" "peak MiB" ""
[ -n "$older" ] && printf ' | %8s %8s %9s %9s' "old wall" "old cpu" "old MiB" ""
echo
for shape in deep through made refused; do
  for n in ${counts//,/ }; do
    "$work/links_archive" "$shape" "$n" "$work/a.ixo"
    kib=$(($(stat -c %s "$work/a.ixo") / 1024))
    printf '%-8s %7d %8dK | %s' "$shape" "$n" "$kib" "$(run "$extract" "$work/a.ixo")"
    [ -n "$older" ] && printf ' | %s' "$(run "$older" "$work/a.ixo" "$old_kb" "$old_seconds")"
    echo
  done
done
