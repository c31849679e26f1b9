#!/bin/sh
# Fails when a C++ file of the project does not match .clang-format (prints the files).
set -u
cd "$(dirname "$0")/.."
bad=""
for f in $(git ls-files '*.cpp' '*.hpp'); do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || bad="$bad $f"
done
if [ -n "$bad" ]; then
  echo "not formatted (run clang-format -i):$bad"
  exit 1
fi
