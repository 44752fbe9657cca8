#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (one preset,
# default: "default") on a private Xvfb display, which the window and
# renderer tests draw into (Mesa's llvmpipe where there is no GPU).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
bash scripts/build.sh "$preset"
bash scripts/with_xvfb.sh ctest --preset "$preset" -j "$(nproc)"
