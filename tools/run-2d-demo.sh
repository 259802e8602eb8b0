#!/usr/bin/env bash
# Starts the map-server simulator and the viewer in its 2D view against it, and stops the simulator when the
# viewer exits.
#
#   bash tools/run-2d-demo.sh [BUILD_DIR]        (default: build)
#   DEMO_PORT=7021 bash tools/run-2d-demo.sh     (a fixed command port)
#
# The configuration goes to BUILD_DIR/Ini/demo2d.ini (VIEW=MAP2D, servers named by EXTRA) and
# BUILD_DIR/Ini/demo2d-servers.ini (the simulator's ports); the usual viewer.ini and pluginViewer.ini are left alone.
# The view takes commands on a free UDP port (INPORTMAP2D), or on DEMO_PORT when set; the script prints it.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
bin="$build/bin"
for program in viewer map-server-sim; do
  if [ ! -x "$bin/$program" ]; then
    echo "run-2d-demo: $bin/$program is missing; build first (cmake --build $build)" >&2
    exit 2
  fi
done

work="$(mktemp -d)"
# Qt wants a private runtime folder; a session without one gets the work folder (mktemp made it 0700).
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The simulator picks free ports and prints them before "ready".
"$bin/map-server-sim" --topographic 0 --relief 0 --raster 0 --visual off > "$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready$' "$work/sim.log" 2>/dev/null && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready$' "$work/sim.log"; then
  echo "run-2d-demo: the map-server simulator did not start:" >&2
  cat "$work/sim.log" >&2
  exit 1
fi
port() { awk -v role="$1" '$1 == "listening" && $2 == role { print $3 }' "$work/sim.log"; }

mkdir -p "$build/Ini"
cat > "$build/Ini/demo2d-servers.ini" <<EOF
HOSTTOPOGRAPHIC=127.0.0.1
PORTTOPOGRAPHIC=$(port topographic)
HOSTRELIEF=127.0.0.1
PORTRELIEF=$(port relief)
HOSTRASTER=127.0.0.1
PORTRASTER=$(port raster)
EOF
# The command port: DEMO_PORT, or one that is free now (so that a second copy or a busy port leaves no view deaf).
command_port="${DEMO_PORT:-}"
if [ -z "$command_port" ]; then
  command_port="$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("", 0)); print(s.getsockname()[1])')"
fi
cat > "$build/Ini/demo2d.ini" <<EOF
VIEW=MAP2D
INPORTMAP2D=$command_port
EXTRA=demo2d-servers.ini
ARG=-WH 1024 768
EOF

echo "run-2d-demo: map-server-sim on ports $(port topographic), $(port relief), $(port raster); starting the 2D view"
echo "run-2d-demo: commands on UDP port $command_port, for example: python3 tools/send-2d-commands.py --port $command_port"
status=0
"$bin/viewer" demo2d.ini || status=$?
exit "$status"
