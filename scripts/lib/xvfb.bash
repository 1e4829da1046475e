# Starts Xvfb on a free display; sourced by scripts/lib/with-virtual-display
# and tests/support/with-test-session.
#
#   velmora_start_xvfb FOLDER [--ends-with-caller] [Xvfb option...]
#
# Xvfb picks a free display itself (-displayfd) and writes its number into
# FOLDER/display, so servers started side by side never share one. It runs in
# a session of its own: a Ctrl-C meant for the programs in the terminal does
# not take the display from under them; whoever starts it ends it. Waits up to
# 60 s (a loaded machine starts Xvfb slowly) for the display's socket, then
# sets velmora_xvfb_pid and velmora_xvfb_display (":N"). On failure it says
# why on standard error and returns 1. --ends-with-caller: the kernel kills
# Xvfb as soon as the calling shell ends, however it ends (a test killed
# outright at its time-out runs no EXIT trap); without it, Xvfb outlives the
# shell until someone ends it (a display shared by several runs).
velmora_start_xvfb() {
  local folder="$1"
  shift
  local with_caller=()
  if [ "${1:-}" = "--ends-with-caller" ]; then
    shift
    with_caller=(setpriv --pdeathsig KILL --)
  fi
  velmora_xvfb_pid=""
  velmora_xvfb_display=""
  if ! command -v Xvfb >/dev/null; then
    echo "Xvfb is not installed (Debian package xvfb)" >&2
    return 1
  fi
  : >"$folder/display"
  setsid "${with_caller[@]}" Xvfb -displayfd 3 -nolisten tcp "$@" >"$folder/xvfb.log" 2>&1 3>"$folder/display" &
  velmora_xvfb_pid=$!
  local _
  for _ in $(seq 1 1200); do
    [ -s "$folder/display" ] && break
    kill -0 "$velmora_xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  local number
  number="$(head -n1 "$folder/display" | tr -d '[:space:]')"
  if [ -z "$number" ]; then
    echo "Xvfb did not start: $(tail -n 3 "$folder/xvfb.log" | tr '\n' ' ')" >&2
    kill "$velmora_xvfb_pid" 2>/dev/null || true
    return 1
  fi
  for _ in $(seq 1 1200); do
    [ -e "/tmp/.X11-unix/X$number" ] && break
    sleep 0.05
  done
  if [ ! -e "/tmp/.X11-unix/X$number" ]; then
    echo "Xvfb's display :$number has no socket" >&2
    kill "$velmora_xvfb_pid" 2>/dev/null || true
    return 1
  fi
  velmora_xvfb_display=":$number"
}

# The first tool that a virtual display needs and that is not installed;
# nothing when all are there.
velmora_missing_display_tool() {
  local tool
  for tool in Xvfb xauth flock setsid; do
    if ! command -v "$tool" >/dev/null; then
      echo "$tool"
      return
    fi
  done
}
