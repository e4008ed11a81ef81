#!/usr/bin/env bash
# Sets up, builds and runs every test: the normal build, the sanitizer build
# (ASan + UBSan) and the bounded fuzz runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

# Every C++ source keeps the project's format.
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# TAMBA_JOBS caps the parallel build and test jobs on a shared machine.
# By default one job per core, and no more than one per 2.5 GiB of memory: the
# sanitizer build compiles in up to 2 GiB and links the library in 3.5 GiB.
mem_jobs=$(awk '/MemAvailable/ { n = int($2 / 2621440); print (n < 1 ? 1 : n) }' /proc/meminfo)
cores=$(nproc)
jobs=${TAMBA_JOBS:-$((cores < mem_jobs ? cores : mem_jobs))}
run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DTAMBA_LINE_TABLES=ON "$@"
  cmake --build "$dir" -j "$jobs"
}
# The three builds take about 18 GB together, more than a CI machine may have
# free: each stage's folder (its own, not the developer's build/) goes once
# its suite has passed. TAMBA_KEEP_BUILDS=1 keeps them; a failed stage's
# folder always stays.
passed() {
  if [[ ${TAMBA_KEEP_BUILDS:-0} != 1 ]]; then rm -rf "$1"; fi
}

run_suite build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir build-test -j "$jobs" --output-on-failure --no-tests=error
passed build-test

run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DTAMBA_SANITIZE=ON -DTAMBA_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" ctest --test-dir build-asan -j "$jobs" --output-on-failure --no-tests=error
passed build-asan

cmake -S . -B build-fuzz -G Ninja -DTAMBA_LINE_TABLES=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMBA_FUZZ=ON -DTAMBA_TESTS=OFF -DTAMBA_BENCH=OFF -DTAMBA_RUNNER=OFF
cmake --build build-fuzz -j "$jobs" --target fuzzers
# Listed first, not piped into grep -q: under pipefail an early grep exit would
# fail the listing and skip the fuzz runs without a word.
fuzz_list=$(ctest --test-dir build-fuzz -N -L fuzz)
if grep -q 'Test *#' <<<"$fuzz_list"; then
  ctest --test-dir build-fuzz -j "$jobs" -L fuzz --output-on-failure
fi
passed build-fuzz
