#!/usr/bin/env bash
# Builds the `fuzz` preset (clang, libFuzzer, ASan and UBSan) and runs one
# fuzz target, or every one in turn, for a bounded time:
#
#   ./scripts/fuzz.sh                      every target, 60 seconds each
#   ./scripts/fuzz.sh yaml_description 600 one target, ten minutes
#
# A target starts from its seed corpus (fuzz/corpus/<target>, read only) and
# the inputs earlier local runs found (build/fuzz/corpus/<target>, where new
# ones are written). Inputs are at most 4 KB, and one taking more than a
# second, or the process more than 256 MB (a single allocation above that
# included), is a finding like a crash or a sanitizer report; the input is
# saved under build/fuzz/artifacts/<target>/. ASan's quarantine of freed
# memory is kept at 32 MB, so the memory limit measures what the inputs use
# rather than what the sanitizer keeps back. The exit status is non-zero
# when any target found something.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

target=${1:-all}
seconds=${2:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: seconds must be a whole number, got '$seconds'" >&2
  exit 2
fi

all_targets=()
for source in fuzz/*.cpp; do all_targets+=("$(basename "$source" .cpp)"); done
if [ "$target" = all ]; then
  targets=("${all_targets[@]}")
elif [ -f "fuzz/$target.cpp" ]; then
  targets=("$target")
else
  echo "fuzz: no target '$target'; the targets are: ${all_targets[*]}" >&2
  exit 2
fi

./scripts/bootstrap.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"

build=build/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:quarantine_size_mb=32}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
if [ -x "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-$symbolizer}; fi
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
  dict=()
  [ -f "fuzz/$t.dict" ] && dict=("-dict=fuzz/$t.dict")
  echo "fuzz: $t for ${seconds}s"
  if ! "$build/fuzz/$t" "${dict[@]}" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=256 -timeout=1 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$t/" "$build/corpus/$t" "fuzz/corpus/$t"; then
    failed+=("$t")
  fi
done
if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/artifacts/)" >&2
  exit 1
fi
