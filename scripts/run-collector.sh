#!/usr/bin/env bash
# Installs what is missing, builds, prepares a working folder (run/ by default) with a sample
# config.ini and the db folder, and starts flowtap there. Arguments go to flowtap.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
echo "Building flowtap and flowpost into build/ (a few minutes the first time)" >&2
bash "$root/scripts/build.sh" build >&2
work="${FLOWTAP_WORKDIR:-$root/run}"
mkdir -p "$work/db"
if [ ! -f "$work/config.ini" ]; then
  install -m 600 "$root/config.sample.ini" "$work/config.ini"
fi
cd "$work"
echo "flowtap in $work (settings: config.ini, flows: db/pythonsqlite.db); Ctrl+C stops it" >&2
exec "$root/build/collector/flowtap" "$@"
