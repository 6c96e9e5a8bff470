#!/usr/bin/env bash
# What opening an archive costs: processor time, page faults and elapsed time of `ixo-extract --info` and of
# `ixo-extract -t` over one archive, for two programs run alternately in paired rounds (each round runs both,
# perf stat -r runs each). Prints the figures of every round and the medians of the ratios new / old.
# Figures are printed, never checked.
#   bench/open.sh <archive> <new ixo-extract> <old ixo-extract> [rounds, default 7] [runs per round, default 20]
set -euo pipefail
archive="$1"
new="$2"
old="$3"
rounds="${4:-7}"
runs="${5:-20}"
command -v perf >/dev/null || { echo "needs perf" >&2; exit 2; }
for p in "$new" "$old"; do [ -x "$p" ] || { echo "no program at $p" >&2; exit 2; }; done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# task-clock (ms), page faults and elapsed (ms) of runs of: program args...
measure() {
  perf stat -x, -r "$runs" -e task-clock,page-faults -o "$work/stat" "$@" >/dev/null 2>&1
  local tc pf
  tc=$(awk -F, '$3=="task-clock" {print $1}' "$work/stat")
  pf=$(awk -F, '$3=="page-faults" {print $1}' "$work/stat")
  local t0 t1
  t0=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null 2>&1; done
  t1=$(date +%s%N)
  echo "$tc $pf $(( (t1 - t0) / runs / 1000 ))"
}

echo "machine: $(nproc) cores; load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for mode in --info -t; do
  : >"$work/ratios"
  for r in $(seq "$rounds"); do
    read -r nt np ne < <(measure "$new" "$mode" "$archive")
    read -r ot op oe < <(measure "$old" "$mode" "$archive")
    printf '%s round %d: new %.2f ms cpu, %d faults, %.2f ms wall; old %.2f ms cpu, %d faults, %.2f ms wall\n' \
      "$mode" "$r" "$nt" "$np" "$(echo "$ne / 1000" | bc -l)" "$ot" "$op" "$(echo "$oe / 1000" | bc -l)"
    echo "$(echo "$nt / $ot" | bc -l) $(echo "$np / $op" | bc -l) $(echo "$ne / $oe" | bc -l)" >>"$work/ratios"
  done
  med() { cut -d' ' -f"$1" "$work/ratios" | sort -g | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
  printf '%s median new/old: cpu %.3f, faults %.3f, wall %.3f\n' "$mode" "$(med 1)" "$(med 2)" "$(med 3)"
done
