#!/usr/bin/env bash
# The Debian package as cpack makes it from the build: it carries its copyright file (machine-
# readable, with the window font's licence) and its changelog where Debian looks for them, and
# lintian finds no error in it.
#
#   deb_package_test.sh <build folder>
set -uo pipefail
build=$(realpath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/vxh-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work" >"$work/cpack.log" 2>&1; then
  tail -n 30 "$work/cpack.log"
  fail "cpack -G DEB"
  exit 1
fi
deb=$(ls "$work"/*.deb)
name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
dpkg-deb -x "$deb" "$work/root"
doc=$work/root/usr/share/doc/$name

# --- the copyright file ----------------------------------------------------------------------
copyright=$doc/copyright
if [ -f "$copyright" ]; then
  ok "usr/share/doc/$name/copyright"
  head -n1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
    ok "copyright is machine-readable" || fail "copyright does not name the machine-readable format"
  # The font's paragraph names its files and its licence, whose text follows in full.
  awk -v RS= '/^Files: img\/fonts\// && /\nLicense: OFL-1.1($|\n)/' "$copyright" | grep -q . &&
    ok "the font's paragraph names OFL-1.1" || fail "no paragraph for img/fonts/ under OFL-1.1"
  grep -q '^ SIL OPEN FONT LICENSE' "$copyright" && ok "the font's licence text" || fail "no OFL text in copyright"
else
  fail "no usr/share/doc/$name/copyright"
fi

# --- the changelog ---------------------------------------------------------------------------
changelog=$doc/changelog.gz
[ -f "$doc/changelog.Debian.gz" ] && changelog=$doc/changelog.Debian.gz
if [ -f "$changelog" ]; then
  gunzip -c "$changelog" >"$work/changelog"
  latest=$(dpkg-parsechangelog -l "$work/changelog" -S Version 2>&1)
  [ "$latest" = "$version" ] && ok "${changelog##*/} names the package's version $version" ||
    fail "${changelog##*/} names $latest, the package is $version"
else
  fail "no usr/share/doc/$name/changelog.gz nor changelog.Debian.gz"
fi

# --- lintian ---------------------------------------------------------------------------------
if command -v lintian >/dev/null; then
  # In the throwaway folder: lintian leaves a file in the temporary folder at each run.
  TMPDIR=$work lintian "$deb" >"$work/lintian.out" 2>&1
  if grep -q '^E: ' "$work/lintian.out"; then
    fail "lintian reports errors:"
    grep '^E: ' "$work/lintian.out" >&2
  else
    ok "lintian reports no error ($(grep -c '^W: ' "$work/lintian.out") warnings)"
  fi
else
  fail "lintian is not installed (scripts/deps installs it)"
fi

exit $((failures > 0))
