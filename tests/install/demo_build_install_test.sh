#!/usr/bin/env bash
# `cmake --install` after the demo's build, which makes only the launcher and the demo server:
# everything the install takes from the build folder comes with them. The icon theme pictures and
# the compressed changelog are removed first, as in a build that never made them, and are there
# again when the test ends.
#
#   demo_build_install_test.sh <build folder>
set -uo pipefail
build=$(realpath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/vxh-demo-install-test.XXXXXX")
cleanup() {
  cmake --build "$build" --target vxh_launcher_icons vxh_launcher_changelog >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT

rm -rf "$build/packaging/hicolor" "$build/packaging/hicolor.stamp" "$build/packaging/doc"
# The targets scripts/demo builds.
if ! cmake --build "$build" --target vxh_launcher demo_server >"$work/build.log" 2>&1; then
  tail -n 30 "$work/build.log"
  echo "FAIL: the demo's build" >&2
  exit 1
fi
if ! cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1; then
  tail -n 30 "$work/install.log"
  echo "FAIL: cmake --install after the demo's build" >&2
  exit 1
fi
icons=$(cd "$work/prefix/share/icons/hicolor" 2>/dev/null && ls -d */apps/vxh-launcher.png 2>/dev/null | wc -l)
if [ "$icons" -eq 0 ]; then
  echo "FAIL: no vxh-launcher icon installed" >&2
  exit 1
fi
echo "ok: cmake --install after the demo's build installed the launcher and $icons icon sizes"
