#!/usr/bin/env bash
# scripts/deps, and scripts/demo which runs it first, as a normal user on a machine without sudo (a
# minimal Debian 12 has none): with packages missing, each says what to do instead and which
# packages are missing, and ends with a failure status before anything is built.
#
#   deps_without_sudo_test.sh <source folder>
# Exit status 77: cannot be tried here (root without setpriv, or a temporary folder nobody may enter).
set -uo pipefail
source=$(realpath "$1")

work=$(mktemp -d "${TMPDIR:-/tmp}/vxh-deps-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

as_user=()
if [ "$(id -u)" -eq 0 ]; then
  command -v setpriv >/dev/null || { echo "setpriv is not installed: no normal user to run as"; exit 77; }
  as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  "${as_user[@]}" test -x "$work" || { echo "nobody may not enter $work"; exit 77; }
fi

# The scripts from a folder that the user may read: the checkout may lie where only root may enter.
mkdir "$work/checkout"
cp -r "$source/scripts" "$work/checkout/"
chmod -R a+rX "$work/checkout"

# A dpkg-query that finds no package installed, first on a PATH without sudo.
mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
chmod +x "$work/bin/dpkg-query"
path=$work/bin:$PATH
if command -v sudo >/dev/null; then
  # Every other program of the PATH, through links in one folder.
  mkdir "$work/path"
  IFS=: read -ra dirs <<<"$PATH"
  for dir in "${dirs[@]}"; do
    for program in "$dir"/*; do
      name=${program##*/}
      [ "$name" = sudo ] || [ -e "$work/path/$name" ] || ln -s "$program" "$work/path/$name"
    done
  done
  path=$work/bin:$work/path
fi
chmod -R a+rX "$work/bin"

for script in deps demo; do
  out=$(cd "$work" && "${as_user[@]}" env -i HOME="$work" PATH="$path" "$work/checkout/scripts/$script" 2>&1)
  status=$?
  if ((status == 0 || status == 127)) || [[ $out == *"not found"* ]]; then
    fail "scripts/$script ended with status $status: $out"
    continue
  fi
  ok "scripts/$script ended with status $status"
  for package in build-essential qt6-base-dev libcurl4-openssl-dev libgtest-dev xvfb file; do
    [[ $out == *" $package"* ]] || fail "scripts/$script does not name the missing package $package: $out"
  done
  [[ $out == *"as root"* && $out == *"sudo"* ]] || fail "scripts/$script does not say to run it as root or to install sudo: $out"
  [ ! -e "$work/checkout/build" ] || fail "scripts/$script built something"
done
((failures == 0)) && ok "both say what to do without sudo"
exit $((failures > 0))
