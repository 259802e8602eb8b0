#!/usr/bin/env bash
# Takes three screenshots of the 3D demo from the running program: noon on the mountain's flank, sunset over the sea
# and the night sky over the mountain. It runs tools/run-3d-demo.sh (the simulator, the viewer and host-sim) with a
# host-sim script that poses the camera, waits until the view has the tiles it wants and grabs the view's window;
# without a display it runs everything under xvfb-run. It prints how long each picture took.
#
#   bash tools/demo3d-screenshots.sh OUT_DIR [BUILD_DIR]     (BUILD_DIR defaults to build)
#
# The pictures go to the folder OUT_DIR names (made when missing); the README's pictures are replaced only when
# that folder is docs/images.
#
# Environment: DEMO_SIZE="640 400" (the window), SHOT_WAIT=300 (the longest wait in seconds for the tiles of each
# picture; the view usually still refines the nearest ground after that), and whatever tools/run-3d-demo.sh takes.
# Writes OUT_DIR/demo3d-noon.png, demo3d-dusk.png and demo3d-night.png.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ $# -lt 1 ] || [ -z "$1" ]; then
  echo "usage: bash tools/demo3d-screenshots.sh OUT_DIR [BUILD_DIR]" >&2
  exit 2
fi
out="$1"
build="$(cd "${2:-$root/build}" && pwd)"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
wait="${SHOT_WAIT:-300}"
if ! [[ "$wait" =~ ^[0-9]+$ ]]; then
  echo "demo3d-screenshots: SHOT_WAIT must be a whole number of seconds, not \"$wait\"" >&2
  exit 2
fi
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Noon at the March equinox: at 45 N the sun stands 45 degrees up in the south at about 09:05 UTC, low enough for
# the ridges' sunlit southern and shaded northern flanks to differ (at midsummer, 68 degrees up, both get nearly
# the same light). On midsummer day the sun sets in the west-north-west at about 16:52 UTC and is 15 degrees below
# the horizon at about 18:40 UTC. Each wait follows the pose before it: it counts the view's readiness only once
# the view has taken that pose.
cat > "$work/shots.txt" <<SCRIPT
rate 10
time 2024-03-20 09:05:00
atmosphere 300
wind 3000 8 270
mode 0
cloud 45.05 45.30 2200 1 20 1200
# Noon: about 1800 m above the crest of a ridge on the mountain's eastern flank, looking west and down along it
# towards the snow-capped summit; the sun from the south lights the ridge's southern flank (left), the northern
# one (right) lies in its shade.
pose 44.9519 45.6470 5278 276 -12 0
wait $wait
grab $out/demo3d-noon.png Viewer
# Dusk: 150 m above the sea off the coast, looking west-north-west over the open sea into the sunset.
time 2024-06-21 16:48:00
pose 43.600 43.400 150 300 -1 0
wait $wait
grab $out/demo3d-dusk.png Viewer
# Night: from the mountain's flank, looking north and up into the stars.
time 2024-06-21 19:40:00
pose 44.620 44.620 4200 350 12 0
wait $wait
grab $out/demo3d-night.png Viewer
quit
SCRIPT

run=(bash "$root/tools/run-3d-demo.sh" "$build")
if [ -z "${DISPLAY:-}" ]; then
  run=(xvfb-run -a -s "-screen 0 1280x1024x24" "${run[@]}")
fi
rm -f "$out"/demo3d-noon.png "$out"/demo3d-dusk.png "$out"/demo3d-night.png
start=$(date +%s)
DEMO_SCRIPT="$work/shots.txt" "${run[@]}" 2>&1 | while IFS= read -r line; do
  case "$line" in
    *"host-sim: saved "*) echo "demo3d-screenshots: $(( $(date +%s) - start )) s: ${line#host-sim: }" ;;
    *"host-sim: waited "*) echo "demo3d-screenshots: ${line#host-sim: }" ;;
  esac
done
for name in noon dusk night; do
  if [ ! -s "$out/demo3d-$name.png" ]; then
    echo "demo3d-screenshots: no $name picture" >&2
    exit 1
  fi
done
