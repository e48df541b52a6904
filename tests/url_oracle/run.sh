#!/bin/sh
# Runs the differential test of parse_url against Node's URL class. Without node it says so and
# exits 77, which ctest counts as skipped.
if ! command -v node >/dev/null 2>&1; then
  echo "url_oracle: skipped: node is not installed"
  exit 77
fi
exec node "$(dirname "$0")/compare.mjs" "$@"
