#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test under a virtual X server; fails when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
# Include layering first: a wrong include fails the run before anything is built.
bash tools/check-layering.sh
bash tools/setup-debian.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja
cmake --build build -j "$jobs"

export XDG_RUNTIME_DIR="$PWD/build/xdg-runtime"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

# libFuzzer targets (clang, ASan+UBSan), each run briefly.
cmake -S . -B build-fuzz -G Ninja -DVIEWER_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "$jobs"
fuzz_failed=0
for fuzzer in build-fuzz/bin/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  echo "== $(basename "$fuzzer")"
  if ! "$fuzzer" -max_total_time="${FUZZ_SECONDS:-20}" -rss_limit_mb=2048 -print_final_stats=0 \
        -artifact_prefix=build-fuzz/ 2>build-fuzz/"$(basename "$fuzzer")".log; then
    tail -40 build-fuzz/"$(basename "$fuzzer")".log
    fuzz_failed=1
  fi
done

cd build
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure -j "$jobs" --timeout 600
[ "$fuzz_failed" -eq 0 ] || { echo "a fuzzer found a fault"; exit 1; }
