#!/usr/bin/env bash
# Page faults, processor time and memset calls of `ixo-extract -t` over a tree of large files and a tree of
# 20,000 small files (the trees of bench/extract.sh), for this build and, given one, an older build: the median
# of the rounds of each, the two programs run alternately. memset calls are counted by a small library loaded with
# LD_PRELOAD (bench/memset_count.c), in a run of their own, since counting slows every call down.
# Figures are printed, never checked.
#   bench/faults.sh [build dir, default: a release build made in build/bench] [folder of large files, default /usr/lib] [MiB of it, default 256]
#                   [rounds, default 5] [older ixo-extract to compare, optional]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/build_folder.sh"
source "$root/bench/trees.sh"
build="$(bench_build "${1:-}")"
folder="${2:-/usr/lib}"
mib="${3:-256}"
rounds="${4:-5}"
older="${5:-}"
extract="$build/src/ixo-extract"
pack="$build/tests/support/ixo-pack"
[ -x "$extract" ] && [ -x "$pack" ] || { echo "needs $extract and $pack (a build with tests)" >&2; exit 2; }
[ -z "$older" ] || [ -x "$older" ] || { echo "no program at $older" >&2; exit 2; }
command -v perf >/dev/null || { echo "needs perf" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cc -O2 -shared -fPIC -o "$work/memset_count.so" "$root/bench/memset_count.c"

echo "machine: $(nproc) cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
make_trees "$work" "$folder" "$mib"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# "faults msec" of one -t run.
counts() {
  perf stat -x, -e page-faults,task-clock "$1" -t "$2" 2>&1 >/dev/null |
    awk -F, '$3 == "page-faults" {f = $1} $3 == "task-clock" {t = $1} END {printf "%d %.0f\n", f, t}'
}

for tree in large small; do
  "$pack" --codec zstd --level 3 --block-size 16M "$work/$tree" "$work/$tree.ixo"
  echo "$tree tree: $(find "$work/$tree" -type f | wc -l) files, $(du -sb --apparent-size "$work/$tree" | cut -f1) bytes"
  progs=("$extract")
  [ -n "$older" ] && progs+=("$older")
  declare -A faults=() msec=()
  for ((r = 0; r < rounds; r++)); do
    for ((k = 0; k < ${#progs[@]}; k++)); do
      i=$(((k + r) % ${#progs[@]}))
      read -r f t < <(counts "${progs[$i]}" "$work/$tree.ixo")
      faults[$i]+="$f "
      msec[$i]+="$t "
    done
  done
  for ((i = 0; i < ${#progs[@]}; i++)); do
    label=ours; [ "$i" = 1 ] && label=older
    m="$(LD_PRELOAD="$work/memset_count.so" "${progs[$i]}" -t "$work/$tree.ixo" 2>&1 >/dev/null | grep '^memset:')"
    printf '  %-5s page faults %7d, processor time %5d ms (medians); %s\n' "$label" \
      "$(tr ' ' '\n' <<<"${faults[$i]}" | grep . | median)" "$(tr ' ' '\n' <<<"${msec[$i]}" | grep . | median)" "$m"
  done
  unset faults msec
  rm -f "$work/$tree.ixo"
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
