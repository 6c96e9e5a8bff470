# Sourced by bench/extract.sh and bench/faults.sh: the two trees they measure.
#   make_trees WORK FOLDER MIB: WORK/large, regular files of at least 1 MiB under FOLDER, in name order, up to MIB
#   MiB, in their folders; WORK/small, 20,000 files of 200 to 8,000 bytes cut from the large tree's bytes, 100 to
#   a folder.
make_trees() {
  local work="$1" folder="$2" mib="$3" f rel
  mkdir "$work/large"
  find "$folder" -type f -size +1M -print0 2>/dev/null | sort -z |
    while IFS= read -r -d '' f; do
      [ "$(du -sm "$work/large" | cut -f1)" -ge "$mib" ] && break
      rel="${f#"$folder"/}"
      mkdir -p "$work/large/$(dirname "$rel")"
      cp -p "$f" "$work/large/$rel"
    done
  python3 "$(dirname "${BASH_SOURCE[0]}")/small_tree.py" "$work/large" "$work/small" 20000
}
