# Sourced by the benchmark scripts: the build folder they measure. A folder given is taken as it is (it needs the
# program and the test tools); none given, a release build with the tests is made, or brought up to date, in
# build/bench.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/env.sh"

bench_build() {  # [build dir]
  if [ -n "${1:-}" ]; then
    (cd "$1" && pwd)
    return
  fi
  configure_and_build "$root/build/bench" -DCMAKE_BUILD_TYPE=Release >&2
  echo "$root/build/bench"
}
