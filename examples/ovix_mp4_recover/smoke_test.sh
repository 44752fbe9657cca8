#!/usr/bin/env bash
# Smoke test of ovix_mp4_recover: ovix_record writes the virtual camera's
# H.264 with the test tone and is killed with SIGKILL after its second
# progress line; the segment it leaves has no index but a journal.
# ovix_mp4_recover must make it a file ffprobe and ffmpeg read cleanly, and
# a second run must find nothing to do.
#   smoke_test.sh OVIX_MP4_RECOVER OVIX_RECORD
set -uo pipefail
recover=$1
record=$2

fail() {
  echo "FAILED: $*"
  exit 1
}

rm -rf killed.mp4 killed.mp4.journal killed.log folder
"$record" -c "ovixcapture Test Pattern" -m "ovixcapture Test Tone" -s 640x480 -f H264 -t 30 -o killed.mp4 \
  >killed.log 2>&1 &
pid=$!
for ((i = 0; i < 200; i++)); do
  grep -q '^00:02 ' killed.log && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
cat killed.log
[[ -f killed.mp4.journal ]] || fail "no journal beside the killed recording"
ffprobe -v error killed.mp4 >/dev/null 2>&1 && fail "the killed recording is readable before recovery"

mkdir -p folder
mv killed.mp4 killed.mp4.journal folder/
out=$("$recover" folder) || fail "exit code $? from $recover"
mv folder/killed.mp4 folder/killed.mp4.journal . 2>/dev/null
echo "$out"
echo "$out" | grep -Eq '^folder/killed\.mp4: recovered [1-9][0-9]* video and [1-9][0-9]* audio samples' ||
  fail "no recovery line"
[[ ! -e killed.mp4.journal ]] || fail "the journal is still there"
probe=$(ffprobe -v error -show_entries stream=codec_name,duration -of csv=p=0 killed.mp4 2>&1) ||
  fail "ffprobe cannot read the recovered file"
echo "$probe" | sed 's/^/ffprobe: /'
[[ $(ffprobe -v error killed.mp4 2>&1) == "" ]] || fail "ffprobe complains"
# Decoded at the file's own time base: a live camera's times are not on a
# 30 fps grid, and ffmpeg's default 1/30 s output clock would merge two.
[[ $(ffmpeg -nostdin -v error -i killed.mp4 -enc_time_base -1 -f null - 2>&1) == "" ]] || fail "ffmpeg complains"
echo "$probe" | awk -F, '$1 == "h264" && $2 >= 1 { v++ } $1 == "aac" && $2 >= 1 { a++ } END { exit !(v == 1 && a == 1) }' ||
  fail "expected H.264 and AAC of at least a second"

again=$("$recover" killed.mp4.journal) || fail "a second run failed"
echo "$again"
echo "$again" | grep -q 'no journal' || fail "a second run did something"
"$recover" missing.mp4 2>/dev/null && fail "a missing file's journal recovered"
echo "ok"
