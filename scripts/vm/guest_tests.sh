#!/usr/bin/env bash
# Runs inside the test guest (scripts/vm/run.sh): checks that the kernel's
# test drivers are there and runs the kernel-driver test programs of the
# given build tree. Keeps their output in $OVIX_VM_OUT.
set -uo pipefail
build=${1:?usage: guest_tests.sh <build dir>}
out=${OVIX_VM_OUT:-/tmp}
failed=()

# vivid: the capture node and its formats, kept for later comparison.
v4l2-ctl --list-devices > "$out/v4l2-devices.txt" 2>&1
cat "$out/v4l2-devices.txt"
node=""
for dev in /dev/video*; do
  if v4l2-ctl -d "$dev" --info 2>/dev/null | grep -q 'Driver name *: vivid' &&
     v4l2-ctl -d "$dev" --info 2>/dev/null | grep -q 'Video Capture'; then
    node=$dev
    break
  fi
done
if [[ -n $node ]]; then
  v4l2-ctl -d "$node" --list-formats-ext > "$out/v4l2-formats.txt" 2>&1
  echo "vivid capture node $node: $(grep -c "^\s*\[" "$out/v4l2-formats.txt") formats, $(grep -c 'Size:' "$out/v4l2-formats.txt") sizes"
  grep -q "'YUYV'" "$out/v4l2-formats.txt" || failed+=("vivid lists no YUYV")
else
  failed+=("no vivid capture node")
fi

for t in vm_alsa_test vm_alsa_render_test vm_v4l2_test; do
  exe=$build/tests/vm/$t/$t
  echo "== $t"
  if ! (cd "$(dirname "$exe")" && "./$t" --gtest_output="xml:$out/$t.xml"); then
    failed+=("$t")
  fi
done

if ((${#failed[@]} > 0)); then
  printf 'guest: FAILED: %s\n' "${failed[@]}"
  exit 1
fi
echo "guest: all passed"
