#!/usr/bin/env bash
# Starts the map-server simulator, the viewer in its 3D view against it and host-sim flying the camera over the
# simulator's terrain; stops all of them when the viewer exits (or this script is interrupted).
#
#   bash tools/run-3d-demo.sh [BUILD_DIR]        (default: build)
#
# Environment:
#   DEMO_PORT=7031            a fixed command port (default: a free one; the script prints it)
#   DEMO_SCRIPT=FILE          the host-sim script (default: tools/host-sim/demo3d.txt)
#   DEMO_SIZE="640 400"       the window size
#   DEMO_FOREST=1             the simulator sends forests and grass (map-server-sim --forest; the first tiles take
#                             longer: every tree resource costs imposter captures without a GPU)
#   DEMO_SIM_OPTIONS="..."    further map-server-sim options, e.g. its faults ("--malformed garbage --fault-mode 5
#                             --fault-count 3") or "--log-requests"
#   VIEWER_SCENE_TILE_SLOTS   passed on; unset it becomes 256 tile slots (the sky's tables are made on their own
#                             thread, a small set first, and kept in BUILD_DIR/Data for the next start)
#
# The configuration goes to BUILD_DIR/Ini/demo3d.ini (VIEW=MAP3D, servers named by EXTRA) and
# BUILD_DIR/Ini/demo3d-servers.ini (the simulator's ports); the usual viewer.ini and pluginViewer.ini are left alone.
# The simulator's lines go to BUILD_DIR/demo3d-sim.log.
# When the script has run, the view keeps its last picture until its window is closed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bin"
script="${DEMO_SCRIPT:-$root/tools/host-sim/demo3d.txt}"
size="${DEMO_SIZE:-640 400}"
for program in viewer map-server-sim host-sim; do
  if [ ! -x "$bin/$program" ]; then
    echo "run-3d-demo: $bin/$program is missing; build first (cmake --build $build)" >&2
    exit 2
  fi
done
if [ ! -r "$script" ]; then
  echo "run-3d-demo: cannot read the host-sim script $script" >&2
  exit 2
fi
if ! [[ "$size" =~ ^[0-9]+\ [0-9]+$ ]]; then
  echo "run-3d-demo: DEMO_SIZE must be \"WIDTH HEIGHT\", not \"$size\"" >&2
  exit 2
fi

work="$(mktemp -d)"
# Qt wants a private runtime folder; a session without one gets the work folder (mktemp made it 0700).
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}"
sim_log="$build/demo3d-sim.log"
sim_pid=""
viewer_pid=""
host_pid=""
stop() {
  local pid="$1"
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  stop "$host_pid"
  stop "$viewer_pid"
  stop "$sim_pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The simulator picks free ports and prints them before "ready".
sim_options=(--topographic off --relief 0 --raster 0 --visual 0 --imagery)
if [ "${DEMO_FOREST:-0}" = 1 ]; then
  sim_options+=(--forest)
fi
if [ -n "${DEMO_SIM_OPTIONS:-}" ]; then
  read -r -a extra_options <<< "$DEMO_SIM_OPTIONS"
  sim_options+=("${extra_options[@]}")
fi
"$bin/map-server-sim" "${sim_options[@]}" > "$sim_log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$sim_log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready$' "$sim_log"; then
  echo "run-3d-demo: the map-server simulator did not start:" >&2
  cat "$sim_log" >&2
  exit 1
fi
port() { awk -v role="$1" '$1 == "listening" && $2 == role { print $3 }' "$sim_log"; }

mkdir -p "$build/Ini"
cat > "$build/Ini/demo3d-servers.ini" <<INI
HOSTRELIEF=127.0.0.1
PORTRELIEF=$(port relief)
HOSTRASTER=127.0.0.1
PORTRASTER=$(port raster)
HOSTVISUAL=127.0.0.1
PORTVISUAL=$(port visual)
INI
command_port="${DEMO_PORT:-}"
if [ -z "$command_port" ]; then
  command_port="$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')"
fi
cat > "$build/Ini/demo3d.ini" <<INI
VIEW=MAP3D
INPORTMAP3D=$command_port
EXTRA=demo3d-servers.ini
ARG=-WH $size
INI

export VIEWER_SCENE_TILE_SLOTS="${VIEWER_SCENE_TILE_SLOTS:-256}"
echo "run-3d-demo: map-server-sim on ports $(port relief), $(port raster), $(port visual); starting the 3D view"
echo "run-3d-demo: commands on UDP port $command_port; host-sim plays $script"
"$bin/viewer" demo3d.ini &
viewer_pid=$!
# host-sim starts once the view listens on its command port, so that the script's time of day and first
# commands are not lost (bounded: a view that never listens ends the demo).
port_taken() {
  python3 - "$1" <<'PY'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
try:
    s.bind(("", int(sys.argv[1])))
except OSError:
    sys.exit(0)
sys.exit(1)
PY
}
listening=""
for _ in $(seq 1200); do
  if port_taken "$command_port"; then listening=1; break; fi
  kill -0 "$viewer_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$listening" ]; then
  echo "run-3d-demo: the 3D view did not open its command port $command_port" >&2
  exit 1
fi
"$bin/host-sim" --port "$command_port" "$script" &
host_pid=$!

status=0
wait "$viewer_pid" || status=$?
viewer_pid=""
exit "$status"
