#!/usr/bin/env bash
# Debian's own checks on a built package: fails on any error or warning of lintian that
# packaging/debian/lintian-accepted.txt does not list with its reason, and when lintian is
# missing or could not check the package (it exits 0 or 1 when it ran, 2 or more when it could
# not). scripts/install-deps.sh installs lintian.
#   scripts/lintian-gate.sh DEB
set -euo pipefail
cd "$(dirname "$0")/.."
fail() { echo "lintian-gate: $*" >&2; exit 1; }
deb=${1:?usage: lintian-gate.sh DEB}
[ -f "$deb" ] || fail "$deb: no such package"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh installs it)"
version=$(lintian --version 2>&1) || fail "lintian --version failed: $version"
[[ "${version,,}" == lintian* ]] || fail "lintian --version gave no version: $version"

err=$(mktemp)
trap 'rm -f "$err"' EXIT
status=0
output=$(lintian --tag-display-limit 0 "$deb" 2>"$err") || status=$?
[ "$status" -le 1 ] || fail "lintian could not check $deb (status $status): $(tail -n 5 "$err")"
findings=$(echo "$output" | grep -E '^[EW]: ' || true)
# Status 1 means it found an error: one it does not name is a failure of its own.
[ "$status" = 0 ] || echo "$findings" | grep -q '^E: ' ||
  fail "lintian failed (status 1) without naming an error: $(tail -n 5 "$err")"

accepted=$(awk '!/^#/ && NF {print $1}' packaging/debian/lintian-accepted.txt)
unlisted=$(echo "$findings" | awk -v ok="$accepted" 'BEGIN {split(ok, t, "\n"); for (i in t) a[t[i]] = 1}
  NF && !($3 in a)')
[ -z "$unlisted" ] || fail "lintian:
$unlisted"
echo "lintian: $version, no unlisted findings"
