#!/usr/bin/env bash
# Runs the installer on a display (Xvfb), finds its SDL message box by its
# caption, closes it with its OK button, and checks the run; then a run
# whose box lists many files, which must still fit on the screen.
# Exits 77 (skipped) where Xvfb or its helpers are missing.
set -u
setup=$1
for tool in Xvfb xwininfo xdotool; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -e /usr/lib/x86_64-linux-gnu/libSDL2-2.0.so.0 ] || ldconfig -p | grep -q libSDL2-2.0.so.0 ||
  { echo "skipped: SDL2 is not installed"; exit 77; }

work=$(mktemp -d)
pid= xvfb=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own: Xvfb picks the first free number and writes it once
# it accepts connections, so the box can only appear on this server.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
[ -s "$work/display" ] && kill -0 "$xvfb" 2>/dev/null || { echo "FAIL: Xvfb did not start"; exit 1; }
export DISPLAY=:$(cat "$work/display")

mkdir "$work/kit" && cp "$setup" "$work/kit/setup" && echo 'int a;' >"$work/kit/a.h" && echo lib >"$work/kit/k.lib"
(cd "$work/kit" && exec ./setup >"$work/stdout") &
pid=$!

# The box is a top-level window named after the caption; wait_for_window
# sets window to its id, or to nothing after 90 seconds.
wait_for_window() {
  window=
  for _ in $(seq 900); do
    window=$(xwininfo -root -tree | awk '/"setup"/ {print $1; exit}')
    [ -n "$window" ] && return
    sleep 0.1
  done
}
wait_for_window
[ -n "$window" ] || { echo "FAIL: no window captioned setup"; xwininfo -root -tree; exit 1; }
kill -0 "$pid" 2>/dev/null || { echo "FAIL: the installer did not wait for the box"; exit 1; }
sleep 0.3

# Click the OK button: it sits centred in the lower part of the box, and a
# click beside it does nothing, so walk up from the bottom edge until the
# box goes.
read -r width height < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
for ((y = height - 4; y > height / 3; y -= 4)); do
  xdotool mousemove --window "$window" $((width / 2)) "$y" click 1
  sleep 0.2
  kill -0 "$pid" 2>/dev/null || break
done
kill -0 "$pid" 2>/dev/null && { echo "FAIL: the OK button did not close the box"; exit 1; }
wait "$pid"; status=$?
[ "$status" -eq 0 ] || { echo "FAIL: exit code $status"; exit 1; }
[ ! -s "$work/stdout" ] || { echo "FAIL: the message went to the terminal: $(cat "$work/stdout")"; exit 1; }
[ -f "$work/kit/INCLUDE/a.h" ] && [ -f "$work/kit/LIB/k.lib" ] && [ ! -e "$work/kit/a.h" ] ||
  { echo "FAIL: files not moved"; ls -R "$work/kit"; exit 1; }
echo "box 'setup' shown and closed with OK; files moved"

# A long list of files left behind (names Windows cannot carry stay where
# they are): its box is wrapped, as Windows wraps it, not one line wider
# than the screen.
mkdir "$work/list"
for i in $(seq 1000 1200); do : >"$work/list/name$i:.h"; done
cp "$setup" "$work/list/setup"
(cd "$work/list" && exec ./setup >"$work/stdout") &
pid=$!
wait_for_window
[ -n "$window" ] || { echo "FAIL: no window for the list"; exit 1; }
read -r width height < <(xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
[ "$width" -le 1024 ] && [ "$height" -le 768 ] ||
  { echo "FAIL: the list's box is ${width}x${height} on a 1024x768 screen"; exit 1; }
xdotool key --window "$window" Return 2>/dev/null
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && { echo "FAIL: Return did not close the list's box"; exit 1; }
wait "$pid"; status=$? pid=
[ "$status" -eq 1 ] || { echo "FAIL: exit code $status for a run that left files behind"; exit 1; }
echo "the list's box is ${width}x${height}, within the screen"
