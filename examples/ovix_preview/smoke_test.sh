#!/usr/bin/env bash
# Smoke test of ovix_preview under the test display: two seconds of the test
# pattern through an identity LUT with a text overlay; the render must have
# shown frames.
set -uo pipefail
preview=$1

# A 2x2x2 identity table (red changes fastest).
printf 'LUT_3D_SIZE 2\n0 0 0\n1 0 0\n0 1 0\n1 1 0\n0 0 1\n1 0 1\n0 1 1\n1 1 1\n' >identity.cube
out=$("$preview" -c "ovixcapture Test Pattern" -s 640x480 --seconds 2 --text hello --lut identity.cube </dev/null)
rc=$?
echo "$out"
if ((rc != 0)); then
  echo "FAILED: exit code $rc"
  exit 1
fi
if ! echo "$out" | grep -Eq '^time is up: the render showed [1-9][0-9]* frames'; then
  echo "FAILED: no frame shown"
  exit 1
fi
echo "ok"
