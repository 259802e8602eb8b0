#!/usr/bin/env bash
# Fails when a source file includes a file of a layer it must not see, or when a source file of a library folder is
# named in no list of its folder's CMake files. Usage: tools/check-layering.sh [source root]
#
# Layers, lowest first; each may include its own files and those of the layers named after it:
#   geo         geo/                                          -
#   net         net/                                          geo
#   glcore      app/ files listed in viewer_glcore            geo net
#   view2d      view2d/                                       geo net glcore
#   scene_core  scene3d/core/                                 geo net glcore
#   terrain     terrain/                                      geo net glcore scene_core
#   render      render/                                       geo net glcore scene_core
#   scene_top   the other scene3d/ files                      geo net glcore scene_core terrain render
#   shell       the other app/ files                          every layer
# The glcore list is the SOURCES of viewer_library(viewer_glcore ...) in app/CMakeLists.txt. A CMake file names
# files relative to its own folder (scene3d/core/CMakeLists.txt names the files of scene3d/core/).
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

folders=(app geo net view2d scene3d terrain render)

cmake_files=()
sources=()
while IFS= read -r -d '' f; do
  f=${f#./}
  case $f in
    *.cmake | */CMakeLists.txt) cmake_files+=("$f") ;;
    *) sources+=("$f") ;;
  esac
done < <(find "${folders[@]}" -maxdepth 2 -type f \( -name CMakeLists.txt -o -name '*.cmake' \) -print0 | sort -z
         find "${folders[@]}" -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cpp' -o -name '*.inl' \) -print0 |
           sort -z)

awk -v ncmake="${#cmake_files[@]}" '
  BEGIN {
    allowed["geo"] = "geo"
    allowed["net"] = "geo net"
    allowed["glcore"] = "geo net glcore"
    allowed["view2d"] = "geo net glcore view2d"
    allowed["scene_core"] = "geo net glcore scene_core"
    allowed["terrain"] = "geo net glcore scene_core terrain"
    allowed["render"] = "geo net glcore scene_core render"
    allowed["scene_top"] = "geo net glcore scene_core terrain render scene_top"
    allowed["shell"] = "geo net glcore view2d scene_core terrain render scene_top shell"
    bad = 0
    fileIndex = 0
  }
  function folderOf(path,   d) { d = path; sub(/\/.*$/, "", d); return d }
  function dirOf(path,   d) { d = path; sub(/\/[^\/]*$/, "", d); return d }
  function layer(path) {
    if (path ~ /^geo\//) return "geo"
    if (path ~ /^net\//) return "net"
    if (path ~ /^view2d\//) return "view2d"
    if (path ~ /^terrain\//) return "terrain"
    if (path ~ /^render\//) return "render"
    if (path ~ /^app\//) return (path in glcore) ? "glcore" : "shell"
    if (path ~ /^scene3d\/core\//) return "scene_core"
    if (path ~ /^scene3d\//) return "scene_top"
    return ""
  }
  function exists(path,   line, r) {
    r = (getline line < path)
    close(path)
    return r >= 0
  }
  function complain(text) {
    print "check-layering: " text > "/dev/stderr"
    bad = 1
  }
  FNR == 1 {
    fileIndex++
    cmake = fileIndex <= ncmake
    folder = folderOf(FILENAME)
    dir = dirOf(FILENAME)
    # The folder of the CMake file below the top folder ("core/" for scene3d/core/CMakeLists.txt).
    subdir = (dir == folder) ? "" : substr(dir, length(folder) + 2) "/"
    if (!cmake) {
      from = layer(FILENAME)
      if (!((folder, substr(FILENAME, length(folder) + 2)) in named))
        complain(FILENAME " is named in no source list of the CMake files of " folder "/")
    }
    block = ""
  }
  # CMake files: every file name they hold, and the files of the glcore library that splits app/.
  cmake {
    if ($0 ~ /^viewer_library\(viewer_glcore([ \t]|$)/) block = "glcore"
    text = $0
    while (match(text, /[A-Za-z0-9_.\/${}-]+\.(h|hpp|cpp|inl)([^A-Za-z0-9_]|$)/)) {
      name = substr(text, RSTART, RLENGTH)
      text = substr(text, RSTART + RLENGTH)
      sub(/[^A-Za-z0-9_]$/, "", name)
      sub(/^\$\{CMAKE_CURRENT_(SOURCE|LIST)_DIR\}\//, "", name)
      named[folder, subdir name] = 1
      if (block == "glcore") glcore[folder "/" subdir name] = 1
    }
    if (block != "" && $0 ~ /\)[ \t]*$/) block = ""
    next
  }
  /^[ \t]*#[ \t]*include[ \t]*[<"][^>"]+[>"]/ {
    target = $0
    sub(/^[^<"]*[<"]/, "", target)
    sub(/[>"].*$/, "", target)
    if (target !~ /\//) {
      # A name without a folder is a file beside the includer (or a generated or system header).
      if (!exists(dir "/" target)) next
      target = dir "/" target
    }
    to = layer(target)
    if (to != "" && index(" " allowed[from] " ", " " to " ") == 0)
      complain(FILENAME ":" FNR " includes " target " (" from " may include only: " allowed[from] ")")
  }
  END { exit bad }' "${cmake_files[@]}" "${sources[@]}" || {
  echo "check-layering: include layering broken (see tools/check-layering.sh for the layers)" >&2
  exit 1
}
echo "check-layering: ${#sources[@]} files, layering kept"
