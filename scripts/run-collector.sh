#!/usr/bin/env bash
# Installs what is missing, builds, prepares a working folder (run/ by default) with a sample
# config.ini and the db folder, and starts flowtap there. Arguments go to flowtap.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" build >/dev/null
work="${FLOWTAP_WORKDIR:-$root/run}"
mkdir -p "$work/db"
if [ ! -f "$work/config.ini" ]; then
  install -m 600 "$root/config.sample.ini" "$work/config.ini"
fi
cd "$work"
echo "flowtap in $work (settings: config.ini, flows: db/pythonsqlite.db); Ctrl+C stops it" >&2
exec "$root/build/collector/flowtap" "$@"
