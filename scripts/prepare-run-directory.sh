#!/usr/bin/env bash
# Prepares the working directory that `make run` starts the server in:
#
#   scripts/prepare-run-directory.sh DIR
#
# Creates DIR with "scripts/" (the player's hook scripts) and "cache/data/"
# (the reference-data caches). When DIR/scripts holds no hook script yet, the
# example hook scripts are copied in; a script that is already there is never
# overwritten.
set -euo pipefail

dir="${1:?usage: $0 DIR}"
root="$(cd "$(dirname "$0")/.." && pwd)"

mkdir -p "$dir/scripts" "$dir/cache/data"
if ! compgen -G "$dir/scripts/*.lua" > /dev/null; then
  for example in "$root"/examples/scripts/*.lua; do
    cp -n "$example" "$dir/scripts/"
  done
  echo "Copied the example hook scripts into $dir/scripts/"
fi
