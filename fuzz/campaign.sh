#!/usr/bin/env bash
# A long fuzzing run: every target (or the ones named) for MINUTES each, or until it has run RUNS
# inputs (environment, default 10 million) if that comes first, with ASan+UBSan, each starting
# from its kept corpus in fuzz/corpus/<target>; afterwards the corpus is minimized back into
# fuzz/corpus/<target> so that CI's short runs start from what was found. Prints one line per
# target: executions, coverage (edges), features, corpus size, findings.
#
#   fuzz/campaign.sh [MINUTES] [TARGET...]        (default: 30 minutes, every target)
#
# Crashes are left in build/fuzz/findings/<target>/ for a regression test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
minutes=${1:-30}
runs_cap=${RUNS:-10000000}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(sed -n 's/^quillmere_fuzz(\([a-z0-9_]*\).*/\1/p' fuzz/targets.cmake)
fi

CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLMERE_FUZZ=ON \
  -DQUILLMERE_TESTS=OFF -DQUILLMERE_BENCH=OFF >/dev/null
cmake --build build/fuzz --target "${targets[@]}" >/dev/null

printf '%-18s %12s %8s %8s %8s %s\n' target executions edges features corpus findings
for target in "${targets[@]}"; do
  work=build/fuzz/campaign/$target
  findings=build/fuzz/findings/$target
  kept=fuzz/corpus/$target
  mkdir -p "$work" "$findings" "$kept"
  log=build/fuzz/campaign/$target.log
  "build/fuzz/fuzz/$target" -max_total_time=$((minutes * 60)) -runs="$runs_cap" -max_len=4096 \
    -timeout=10 -print_final_stats=1 -artifact_prefix="$findings/" "$work" "$kept" >"$log" 2>&1 || true
  # Minimize what was found into the kept corpus.
  merged=$(mktemp -d)
  "build/fuzz/fuzz/$target" -merge=1 -max_len=4096 "$merged" "$kept" "$work" >/dev/null 2>&1 || true
  # The hand-written seeds (named files) stay; what the fuzzer found (files named by their
  # SHA-1) is replaced by the minimized set.
  if [[ -n $(ls -A "$merged") ]]; then
    find "$kept" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
    for f in "$merged"/*; do
      [[ -e "$kept/$(basename "$f")" ]] || cp "$f" "$kept"/
    done
  fi
  rm -rf "$merged"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  line=$(grep -E '^#[0-9]+' "$log" | tail -1 || true)
  edges=$(grep -o 'cov: [0-9]*' <<<"$line" | cut -d' ' -f2)
  features=$(grep -o 'ft: [0-9]*' <<<"$line" | cut -d' ' -f2)
  found=$(find "$findings" -type f | wc -l)
  printf '%-18s %12s %8s %8s %8s %s\n' "$target" "${runs:-?}" "${edges:-?}" "${features:-?}" \
    "$(find "$kept" -type f | wc -l)" "$found"
done
echo "logs: $root/build/fuzz/campaign/"
