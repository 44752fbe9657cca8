#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (one preset,
# default: "default") on a private Xvfb display, which the window and
# renderer tests draw into (Mesa's llvmpipe where there is no GPU). The
# screenshots the window tests take are gathered into build/<preset>/artifacts.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
bash scripts/setup.sh
bash scripts/build.sh "$preset"
status=0
bash scripts/with_xvfb.sh ctest --preset "$preset" -j "$(nproc)" || status=$?
mkdir -p "build/$preset/artifacts"
find "build/$preset/tests" -path '*/artifacts/*.png' -exec cp {} "build/$preset/artifacts/" \;
echo "test: screenshots in build/$preset/artifacts: $(ls "build/$preset/artifacts" | tr '\n' ' ')"
exit "$status"
