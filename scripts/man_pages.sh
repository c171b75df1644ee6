#!/usr/bin/env bash
# Rewrites docs/zebenc.1 and docs/zebdec.1 from the programs' option tables.
# Usage: scripts/man_pages.sh (uses build/, or $ZEB_BUILD_DIR)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZEB_BUILD_DIR:-$root/build}"
cmake --build "$build" --target man_pages -j4 >/dev/null
for program in zebenc zebdec; do
  "$build/tools/man_pages" "$program" > "$root/docs/$program.1"
  echo "wrote docs/$program.1"
done
