#!/usr/bin/env bash
# Builds the tests that need real kernel drivers and runs them in the test
# guest (scripts/vm/): a Debian kernel under QEMU with vivid, snd-aloop and
# snd-dummy loaded, all in one boot. Exits non-zero when any of them fails.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/setup.sh
bash scripts/vm/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target vm_alsa_test vm_alsa_render_test vm_v4l2_test
boot=$(date +%s)
bash scripts/vm/run.sh bash scripts/vm/guest_tests.sh build/default
end=$(date +%s)
echo "vm tests: passed; guest $((end - boot)) s, whole step $((end - start)) s"
