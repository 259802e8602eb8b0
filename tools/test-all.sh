#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test under a virtual X server; fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Include layering first: a wrong include fails the run before anything is built.
bash tools/check-layering.sh
bash tools/setup-debian.sh

jobs=$(nproc)
# The disk left for the build trees, in the log of every run.
df -h . | tail -n 1
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"

export XDG_RUNTIME_DIR="$PWD/build/xdg-runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# libFuzzer targets (clang, ASan+UBSan), each run briefly.
cmake -S . -B build-fuzz -G Ninja -DVIEWER_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs"
# Each fuzzer runs for a fixed wall time, so they run side by side, one per processor.
run_fuzzer() {
  local fuzzer=$1 name
  name=$(basename "$fuzzer")
  if "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix=build-fuzz/ 2>build-fuzz/"$name".log; then
    echo "== $name: passed"
  else
    echo "== $name: FAILED"
    tail -40 build-fuzz/"$name".log
    return 1
  fi
}
export -f run_fuzzer
fuzz_failed=0
find build-fuzz/bin -maxdepth 1 -name 'fuzz_*' -type f -executable -print0 | sort -z |
  xargs -0 -r -n 1 -P "$jobs" bash -c 'run_fuzzer "$1"' _ || fuzz_failed=1

cd build
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" --timeout 600
[ "$fuzz_failed" -eq 0 ] || { echo "a fuzzer found a fault"; exit 1; }
