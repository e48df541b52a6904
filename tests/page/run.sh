#!/bin/sh
# Runs the page tests: the launcher page in Debian's Chromium, driven by playwright-core under
# node's test runner. Without node, Chromium or the installed npm packages it says which is
# missing and exits 77, which ctest counts as skipped.
here=$(dirname "$0")
if ! command -v node >/dev/null 2>&1; then
  echo "page tests: skipped: node is not installed"
  exit 77
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "page tests: skipped: /usr/bin/chromium is not installed (apt-get install chromium)"
  exit 77
fi
for package in playwright-core axe-core; do
  if [ ! -d "$here/node_modules/$package" ]; then
    echo "page tests: skipped: tests/page/node_modules/$package is missing (npm ci --prefix tests/page)"
    exit 77
  fi
done
if [ -z "${QUARRYDON_LAUNCHER:-}" ]; then
  echo "page tests: QUARRYDON_LAUNCHER must name the built launcher" >&2
  exit 2
fi
# The tests start the launcher from folders of their own.
QUARRYDON_LAUNCHER=$(realpath "$QUARRYDON_LAUNCHER") || exit 2
export QUARRYDON_LAUNCHER
exec node --test "$here"/*.test.mjs
