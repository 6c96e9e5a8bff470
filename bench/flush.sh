#!/usr/bin/env bash
# How small files reach stable storage: the flush calls a run of 20,000 small files makes (also under small descriptor
# limits, where few files can wait for a flush together), and the run's time on the disk while another process writes
# a large file to the same file system, in paired rounds against a second program (an older build). syncfs waits for
# the other writer's data as well, which is what this measures. Figures are printed, never checked.
#   bench/flush.sh [build dir, default: a release build made in build/bench] [older ixo-extract] [rounds, default 5] [MiB the other writer
#                  writes, default 2048] [descriptor limits the calls are also counted under, default "16"]
#                  [descriptor limit of the busy-disk rounds, default none]
# The build folder needs the program and the test tools (ixo-pack), so a build with tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/bench/build_folder.sh"
build="$(bench_build "${1:-}")"
older="${2:-}"
rounds="${3:-5}"
busy_mib="${4:-2048}"
limits="${5-16}"
busy_limit="${6:-}"
extract="$build/src/ixo-extract"
pack="$build/tests/support/ixo-pack"
[ -x "$extract" ] && [ -x "$pack" ] || { echo "needs $extract and $pack (a build with tests)" >&2; exit 2; }
[ -z "$older" ] || [ -x "$older" ] || { echo "no program at $older" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "file system of $work: $(df -T "$work" | awk 'NR == 2 {print $2}'); load average $(cut -d' ' -f1-3 /proc/loadavg)"

# 20,000 files of 200 to 8,000 bytes, 100 to a folder, cut from the bytes of /usr/lib.
python3 "$root/bench/small_tree.py" /usr/lib "$work/small" 20000
"$pack" --codec zstd --level 3 --block-size 16M "$work/small" "$work/small.ixo"

# Counted by the kernel's tracepoints where perf reads them, else by strace, whose slowness makes more groups end
# by their age.
flush_calls=(fsync fdatasync syncfs io_uring_enter)
count_calls() {  # program [descriptor limit]: prints "call count; " for each call made, then the seconds taken
  local run=("$1" "$work/small.ixo" "$work/out") start end
  [ -z "${2:-}" ] || run=(sh -c "ulimit -n $2 && exec \"\$0\" \"\$@\"" "${run[@]}")
  start=$(date +%s%N)
  if perf stat -e syscalls:sys_enter_syncfs -x, -o /dev/null true 2>/dev/null; then
    local events
    events="$(printf 'syscalls:sys_enter_%s,' "${flush_calls[@]}")"
    # ext4 also tells the flushes of single files that io_uring makes, which no system call shows.
    ! perf stat -e ext4:ext4_sync_file_enter -x, -o /dev/null true 2>/dev/null || events+="ext4:ext4_sync_file_enter,"
    perf stat -e "${events%,}" -x, -o "$work/counts" "${run[@]}" >/dev/null 2>&1
    awk -F, '$3 ~ /sys_enter_/ && $1 > 0 {sub(/.*sys_enter_/, "", $3); printf "%s %s; ", $3, $1}
      $3 ~ /ext4_sync_file_enter/ && $1 > 0 {printf "files flushed one by one (ext4) %s; ", $1}' "$work/counts"
  elif command -v strace >/dev/null; then
    strace -f -c -e trace="$(IFS=,; echo "${flush_calls[*]}")" -o "$work/strace" "${run[@]}" >/dev/null 2>&1
    awk '$NF ~ /^(fsync|fdatasync|syncfs|io_uring_enter)$/ {printf "%s %s (strace); ", $NF, $4}' "$work/strace"
  fi
  end=$(date +%s%N)
  [ -d "$work/out" ] && [ "$(find "$work/out" -type f | wc -l)" -eq 20000 ] || printf 'NOT ALL FILES RESTORED; '
  printf '%.2f s' "$(echo "($end - $start) / 1000000000" | bc -l)"
}
for limit in "" $limits; do
  for program in "$extract" ${older:+"$older"}; do
    rm -rf "$work/out"
    sync
    calls="$(count_calls "$program" "$limit")"
    echo "system calls that flush, 20,000 files, $(basename "$(dirname "$(dirname "$program")")")," \
      "$([ -n "$limit" ] && echo "ulimit -n $limit" || echo "default limit"): ${calls:-none}"
  done
done
echo "  (flushes through io_uring show as io_uring_enter calls, several requests a call)"

median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# Seconds of one run while the other writer writes busy_mib MiB (started just before, stopped and removed after).
busy_once() {
  rm -rf "$work/out" "$work/busy"
  sync
  dd if=/dev/zero of="$work/busy" bs=1M count="$busy_mib" status=none &
  local writer=$! start end
  sleep 0.5
  start=$(date +%s%N)
  if [ -n "$busy_limit" ]; then
    sh -c "ulimit -n $busy_limit && exec \"\$0\" \"\$@\"" "$1" "$work/small.ixo" "$work/out" >/dev/null 2>&1
  else
    "$1" "$work/small.ixo" "$work/out" >/dev/null 2>&1
  fi
  end=$(date +%s%N)
  kill "$writer" 2>/dev/null || true
  wait "$writer" 2>/dev/null || true
  echo "scale=4; ($end - $start) / 1000000000" | bc -l
}

[ -n "$older" ] && [ "$rounds" -gt 0 ] || { echo "no older program given, or no rounds: no busy-disk rounds"; exit 0; }
ours=() old=()
for ((r = 0; r < rounds; r++)); do
  if ((r % 2 == 0)); then
    ours+=("$(busy_once "$extract")")
    old+=("$(busy_once "$older")")
  else
    old+=("$(busy_once "$older")")
    ours+=("$(busy_once "$extract")")
  fi
done
ratio="$(for ((r = 0; r < rounds; r++)); do echo "${old[$r]} / ${ours[$r]}" | bc -l; done | median)"
printf 'busy disk (another writer of %s MiB%s): ours %.3f s, older %.3f s (medians); older/ours %.2fx\n' \
  "$busy_mib" "${busy_limit:+, ulimit -n $busy_limit}" "$(printf '%s\n' "${ours[@]}" | median)" \
  "$(printf '%s\n' "${old[@]}" | median)" "$ratio"
rm -rf "$work/out" "$work/busy"
