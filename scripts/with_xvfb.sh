#!/usr/bin/env bash
# Runs a command with DISPLAY pointing at a fresh Xvfb (1920x1080, depth 24,
# no TCP) on the first free display from :90 up, stops the server afterwards
# and exits with the command's exit code.
#   bash scripts/with_xvfb.sh ctest --preset default
set -uo pipefail

if (($# == 0)); then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 2
fi
if ! command -v Xvfb >/dev/null; then
  echo "with_xvfb: Xvfb is not installed (scripts/setup.sh installs it)" >&2
  exit 2
fi

first=90
last=199
ready_timeout_s=20
log=$(mktemp /tmp/ovix_xvfb_XXXXXX.log)
ready=$(mktemp /tmp/ovix_xvfb_XXXXXX.ready)
xvfb_pid=""
cmd_pid=""

stop_server() {
  if [[ -n "$xvfb_pid" ]] && kill -0 "$xvfb_pid" 2>/dev/null; then
    kill -TERM "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  xvfb_pid=""
  rm -f "$log" "$ready"
}
# A signal ends the command first, then the server (by the EXIT trap).
on_signal() {
  [[ -n "$cmd_pid" ]] && kill "-$1" "$cmd_pid" 2>/dev/null && wait "$cmd_pid" 2>/dev/null
  exit "$2"
}
trap stop_server EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM

# Starts Xvfb on :$1 and waits until it accepts connections: the server
# writes its display number to -displayfd once it listens. Fails at once when
# the server exits (the display is taken, by a lock file or by another run
# starting at the same moment).
start_on() {
  local n=$1 deadline=$((SECONDS + ready_timeout_s))
  : >"$ready"
  Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp -noreset -displayfd 3 3>"$ready" >"$log" 2>&1 &
  xvfb_pid=$!
  while ((SECONDS < deadline)); do
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      wait "$xvfb_pid" 2>/dev/null
      xvfb_pid=""
      return 1
    fi
    [[ -s "$ready" ]] && return 0
    sleep 0.05
  done
  echo "with_xvfb: Xvfb on :$n did not accept connections within ${ready_timeout_s}s; its output:" >&2
  cat "$log" >&2
  exit 3
}

display=""
for ((n = first; n <= last; n++)); do
  # A lock file or socket, live or stale: taken, try the next one.
  [[ -e /tmp/.X$n-lock || -e /tmp/.X11-unix/X$n ]] && continue
  if start_on "$n"; then
    display=":$n"
    break
  fi
done
if [[ -z "$display" ]]; then
  echo "with_xvfb: no Xvfb could start on any display :$first to :$last; last server output:" >&2
  cat "$log" >&2
  exit 3
fi

# In the background so that a signal reaches the traps while it runs.
DISPLAY=$display "$@" <&0 &
cmd_pid=$!
wait "$cmd_pid"
rc=$?
cmd_pid=""
exit "$rc"
