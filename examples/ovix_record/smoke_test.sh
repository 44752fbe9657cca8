#!/usr/bin/env bash
# Smoke test of ovix_record on the built-in devices.
#   smoke_test.sh OVIX_RECORD timed    3 s, ended by -t
#   smoke_test.sh OVIX_RECORD sigint   -t 30, ended by SIGINT after about 2 s
# ffprobe must find one H.264 and one AAC stream of the expected length, and
# ffmpeg must decode the whole file.
set -uo pipefail
record=$1
mode=$2
devices=(-c "ovixcapture Test Pattern" -m "ovixcapture Test Tone" -s 640x480)

fail() {
  echo "FAILED: $*"
  exit 1
}

# check_file FILE MIN MAX
check_file() {
  local streams
  streams=$(ffprobe -v error -show_entries stream=codec_name,codec_type,duration -of csv=p=0 "$1") ||
    fail "ffprobe cannot read $1"
  echo "$streams" | sed 's/^/ffprobe: /'
  ffmpeg -v error -i "$1" -f null - || fail "ffmpeg cannot decode $1"
  echo "$streams" | awk -F, -v min="$2" -v max="$3" '
    $1 == "h264" && $2 == "video" && $3 >= min && $3 <= max { v++ }
    $1 == "aac" && $2 == "audio" && $3 >= min && $3 <= max { a++ }
    END { exit !(v == 1 && a == 1) }' || fail "expected one H.264 and one AAC stream of $2 to $3 s in $1"
}

case $mode in
timed)
  rm -f timed.mp4
  out=$("$record" "${devices[@]}" -t 3 -o timed.mp4)
  rc=$?
  echo "$out"
  ((rc == 0)) || fail "exit code $rc"
  # Not a terminal: one progress line a second.
  echo "$out" | grep -Eq '^00:02  frames [1-9][0-9]*  dropped [0-9]+  [0-9]+ KiB$' || fail "no progress line"
  echo "$out" | grep -q '^wrote timed.mp4: ' || fail "no summary line"
  check_file timed.mp4 2.5 3.6
  ;;
sigint)
  rm -f sigint.mp4 sigint.log
  "$record" "${devices[@]}" -t 30 -o sigint.mp4 >sigint.log 2>&1 &
  pid=$!
  # The progress line of the second second, at most 20 s away.
  for ((i = 0; i < 200; i++)); do
    grep -q '^00:02 ' sigint.log && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -INT "$pid"
  wait "$pid"
  rc=$?
  cat sigint.log
  ((rc == 0)) || fail "exit code $rc after SIGINT"
  grep -q '^stopping on a signal$' sigint.log || fail "the signal was not noticed"
  check_file sigint.mp4 1.5 10
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok"
