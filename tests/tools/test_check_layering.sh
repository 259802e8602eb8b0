#!/usr/bin/env bash
# tools/check-layering.sh on copies of the source folders: the tree as it is passes, each planted include against
# the layering fails naming the planted line, and each planted include the layering allows passes.
# Usage: test_check_layering.sh <source root>
set -uo pipefail

root=$(cd "${1:-"$(dirname "$0")/../.."}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A copy of the source folders with one file in each part of the 3D view, each named in its library's list.
base=$work/base
mkdir -p "$base/tools"
cp "$root/tools/check-layering.sh" "$base/tools/"
for folder in app geo net view2d scene3d terrain render; do
  cp -r "$root/$folder" "$base/"
done
add_listed() { # <folder> <target> <file>
  printf '#pragma once\n' >"$base/$1/$3"
  sed -i "/^viewer_library($2\$/{n;s/\$/ $3/}" "$base/$1/CMakeLists.txt"
}
add_listed scene3d/core viewer_scene3d_core SceneCore.h
add_listed scene3d viewer_scene3d SceneTop.h
add_listed terrain viewer_terrain TerrainTile.h
add_listed render viewer_render RenderPass.h

failures=0
run_check() { # <tree> -> output in $out, status in $status
  out=$(bash "$1/tools/check-layering.sh" "$1" 2>&1)
  status=$?
}

run_check "$base"
if [ "$status" -ne 0 ]; then
  echo "FAIL: the unchanged tree does not pass:"
  echo "$out"
  exit 1
fi

# <expect: fail|pass> <file that gets the line> <line>
cases=(
  "fail net/VisualTypes.h #include \"app/GLCurrent.h\""
  "fail net/CVisualController.cpp #include \"view2d/CViewer2D.h\""
  "fail net/CDataManagerExt.cpp #include \"scene3d/core/SceneCore.h\""
  "fail geo/Vector3D.h #include \"net/VisualTypes.h\""
  "fail geo/CGeoCamera3D.cpp #include <app/IViewer.h>"
  "fail app/GLCurrent.h #include \"view2d/CRuler.h\""
  "fail app/CSynchroViewer.cpp #include \"render/RenderPass.h\""
  "fail app/GLExtensions.cpp #include \"app/FrameWnd3D.h\""
  "fail view2d/CRuler.cpp #include \"scene3d/core/SceneCore.h\""
  "fail view2d/CRuler.cpp #include \"terrain/TerrainTile.h\""
  "fail view2d/CViewer2D.h #include \"app/FrameWnd2D.h\""
  "fail terrain/TerrainTile.h #include \"scene3d/SceneTop.h\""
  "fail terrain/TerrainTile.h #include \"view2d/CRuler.h\""
  "fail terrain/TerrainTile.h #include \"render/RenderPass.h\""
  "fail render/RenderPass.h #include \"scene3d/SceneTop.h\""
  "fail render/RenderPass.h #include \"terrain/TerrainTile.h\""
  "fail scene3d/core/SceneCore.h #include \"terrain/TerrainTile.h\""
  "fail scene3d/core/SceneCore.h #include \"render/RenderPass.h\""
  "fail scene3d/core/SceneCore.h #include \"scene3d/SceneTop.h\""
  "fail scene3d/core/CTileCache.h #include \"scene3d/CGeoScene3D_2.h\""
  "fail scene3d/SceneTop.h #include \"view2d/CRuler.h\""
  "pass net/VisualTypes.h #include \"geo/Vector3D.h\""
  "pass view2d/CRuler.cpp #include \"app/GLCurrent.h\""
  "pass terrain/TerrainTile.h #include \"scene3d/core/SceneCore.h\""
  "pass render/RenderPass.h #include \"SceneCore.h\""
  "pass scene3d/SceneTop.h #include \"terrain/TerrainTile.h\""
  "pass scene3d/SceneTop.h #include \"scene3d/core/SceneCore.h\""
  "pass scene3d/core/SceneCore.h #include \"CTileCache.h\""
  "pass scene3d/SceneTop.h #include \"render/RenderPass.h\""
  "pass app/FrameWnd3D.cpp #include \"scene3d/SceneTop.h\""
  "pass app/ViewFactory2D.cpp #include \"view2d/CRuler.h\""
)

# All planted includes go into one copy each (the check reports every wrong include, not only the first): every
# refused line is named by file and line, nothing else is refused, and the allowed lines pass.
fail_tree=$work/fail
pass_tree=$work/pass
cp -r "$base" "$fail_tree"
cp -r "$base" "$pass_tree"
expected=()
for entry in "${cases[@]}"; do
  read -r expect file line <<<"$entry"
  if [ "$expect" = fail ]; then
    printf '%s\n' "$line" >>"$fail_tree/$file"
    expected+=("check-layering: $file:$(wc -l <"$fail_tree/$file") includes ")
  else
    printf '%s\n' "$line" >>"$pass_tree/$file"
  fi
done

run_check "$fail_tree"
if [ "$status" -eq 0 ]; then
  echo "FAIL: the planted includes are not refused"
  failures=$((failures + 1))
fi
for prefix in "${expected[@]}"; do
  if ! grep -qF "$prefix" <<<"$out"; then
    echo "FAIL: not refused: ${prefix#check-layering: }"
    failures=$((failures + 1))
  fi
done
refused=$(grep -c ' includes ' <<<"$out" || true)
if [ "$refused" -ne "${#expected[@]}" ]; then
  echo "FAIL: $refused includes refused, ${#expected[@]} planted:"
  echo "$out"
  failures=$((failures + 1))
fi

run_check "$pass_tree"
if [ "$status" -ne 0 ]; then
  echo "FAIL: allowed includes refused:"
  echo "$out"
  failures=$((failures + 1))
fi

# A source file that no list names is reported (the lists decide the layer of app/ files), in the top part of
# scene3d/ and in its core folder, whose own CMakeLists.txt names its files.
printf '#pragma once\n' >"$base/scene3d/Unlisted.h"
printf '#pragma once\n' >"$base/scene3d/core/UnlistedCore.h"
run_check "$base"
for unlisted in scene3d/Unlisted.h scene3d/core/UnlistedCore.h; do
  if [ "$status" -eq 0 ] || ! grep -q "$unlisted is named in no source list" <<<"$out"; then
    echo "FAIL: the unlisted file $unlisted is not reported"
    echo "$out"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all ${#cases[@]} planted includes and the unlisted files judged as expected"
