#!/usr/bin/env bash
# Generates the HTML reference of the public header with Doxygen into
# build/docs/api/html; any Doxygen warning (an undocumented function, field
# or value, a broken reference) fails it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
rm -rf build/docs/api
mkdir -p build/docs/api
OVIX_DOCS_OUT="$PWD/build/docs/api" doxygen docs/api/Doxyfile
echo "docs: build/docs/api/html/index.html"
