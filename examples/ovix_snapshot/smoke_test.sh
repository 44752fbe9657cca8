#!/usr/bin/env bash
# Smoke test of ovix_snapshot on the built-in test pattern camera: a BMP and
# a JPEG at 640x480, read back by ffprobe (type and size) and decoded by
# ffmpeg; the two pictures show the same colour bars, so they must be close.
set -uo pipefail
snapshot=$1

fail() {
  echo "FAILED: $*"
  exit 1
}

rm -f snap.bmp snap.jpg
for file in snap.bmp:bmp snap.jpg:mjpeg; do
  name=${file%%:*}
  codec=${file##*:}
  "$snapshot" -c "ovixcapture Test Pattern" -s 640x480 "$name" || fail "ovix_snapshot $name"
  got=$(ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 "$name") || fail "ffprobe $name"
  echo "ffprobe $name: $got"
  [[ $got == "$codec,640,480" ]] || fail "expected $codec,640,480"
  ffmpeg -v error -i "$name" -f null - || fail "ffmpeg cannot decode $name"
done
psnr=$(ffmpeg -i snap.bmp -i snap.jpg -lavfi "[0:v]format=yuv444p[a];[1:v]format=yuv444p[b];[a][b]psnr" -f null - 2>&1 |
  sed -n 's/.* average:\([0-9.inf]*\).*/\1/p')
echo "PSNR of the JPEG against the BMP: $psnr dB"
awk -v p="$psnr" 'BEGIN { exit !(p == "inf" || p + 0 >= 20) }' || fail "the JPEG does not show the BMP's picture"
echo "ok"
