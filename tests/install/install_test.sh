#!/usr/bin/env bash
# Installs the build into a throwaway prefix as a user would, then checks what a desktop sees:
# the menu entry passes desktop-file-validate and names an installed command and icon, the
# command on the PATH starts the installed launcher, which finds its pictures and fonts beside it
# (offscreen, against the demo server), and its window's class and taskbar id name that entry.
#
#   install_test.sh <build folder> <demo server program>
set -uo pipefail
build=$(realpath "$1")
demo_server=$(realpath "$2")

work=$(mktemp -d "${TMPDIR:-/tmp}/vxh-install-test.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; exit 1; }

# --- the desktop entry, its command and its icon ---------------------------------------------
entry=$prefix/share/applications/vxh-launcher.desktop
[ -f "$entry" ] || { fail "no desktop entry at $entry"; exit 1; }
if out=$(desktop-file-validate "$entry" 2>&1) && [ -z "$out" ]; then ok "desktop-file-validate"; else fail "desktop-file-validate: ${out:-missing}"; fi
key() { sed -n "s/^$1=//p" "$entry" | head -n1; }
[ "$(key Exec)" = vxh-launcher ] && [ -x "$prefix/bin/vxh-launcher" ] && ok "Exec names bin/vxh-launcher" ||
  fail "Exec=$(key Exec) is not the installed command"
icon=$(key Icon)
sizes=$(cd "$prefix/share/icons/hicolor" 2>/dev/null && ls -d */apps/"$icon".png 2>/dev/null | cut -d/ -f1 | sort -n | tr '\n' ' ')
ico_sizes=$(identify -format '%wx%h\n' "$prefix/lib/vxh-launcher/img/logo.ico" 2>/dev/null | sort -n | tr '\n' ' ')
[ -n "$sizes" ] && [ "$sizes" = "$ico_sizes" ] && ok "Icon=$icon in hicolor at $sizes" ||
  fail "hicolor icon $icon at '$sizes', the window icon has '$ico_sizes'"
grep -aq "application://vxh-launcher.desktop" "$prefix/lib/vxh-launcher/vxh_launcher" && ok "taskbar id names the entry" ||
  fail "the launcher's taskbar signal does not name vxh-launcher.desktop"

# --- the command on the PATH -----------------------------------------------------------------
export PATH=$prefix/bin:$PATH HOME=$work/home QT_QPA_PLATFORM=offscreen
mkdir -p "$HOME" "$work/run"
cd "$work/run" || exit 1
help=$(vxh-launcher --help 2>&1) && [[ $help == "usage: vxh-launcher"* ]] && ok "vxh-launcher --help" ||
  fail "vxh-launcher --help: $help"

# --- the installed launcher against the demo server, offscreen -------------------------------
echo placeholder >"$work/archive.7z" # the file endpoint is not asked for here
"$demo_server" --port 0 --archive "$work/archive.7z" >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
api=""
for _ in $(seq 100); do
  [[ $(head -n1 "$work/server.out") =~ ^listening\ on\ (http://[0-9.:]+/) ]] && api=${BASH_REMATCH[1]} && break
  sleep 0.1
done
[ -n "$api" ] || { cat "$work/server.err"; fail "the demo server did not start"; exit 1; }

VXH_API_URL=$api vxh-launcher --debug >"$work/launcher.out" 2>&1 &
launcher=$!
pids+=($launcher)
# The main window asks for the download count once while it builds its labels (after the logo and
# the icons) and once more when it refreshes them (after the lobby pictures): the second request
# means every picture loaded.
built=0
for _ in $(seq 300); do
  (($(grep -c "GET /get_global_game_stats" "$work/server.err") >= 2)) && built=1 && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
sleep 0.3
if ((built)) && kill -0 "$launcher" 2>/dev/null && ! grep -Eq -- " - (WARNING|ERROR|CRITICAL) - " "$work/launcher.out"; then
  ok "the installed launcher opened its main window with its pictures and fonts"
else
  fail "the installed launcher did not open its main window cleanly; its output:"
  tail -n 30 "$work/launcher.out" >&2
fi

# --- the window's class under a real X server: the entry's StartupWMClass -------------------
wm_class=$(key StartupWMClass)
cat >"$work/class.sh" <<'EOS'
#!/usr/bin/env bash
VXH_API_URL=http://127.0.0.1:9/ vxh-launcher >/dev/null 2>&1 &
for _ in $(seq 100); do
  for id in $(xwininfo -root -children | awk '/^ +0x/ {print $1}'); do
    class=$(xprop -id "$id" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS(STRING) = //p')
    [ -n "$class" ] && echo "$class" && kill $! && exit 0
  done
  sleep 0.1
done
kill $!
EOS
chmod +x "$work/class.sh"
seen=$(env -u QT_QPA_PLATFORM xvfb-run -a -n $((100 + RANDOM % 800)) "$work/class.sh" 2>&1)
[ "$seen" = "\"vxh-launcher\", \"$wm_class\"" ] && ok "window class $seen matches StartupWMClass" ||
  fail "window class '$seen', StartupWMClass '$wm_class'"

exit $((failures > 0))
