#!/usr/bin/env bash
# scripts/lintian-gate.sh against a stand-in lintian that behaves as each case says: the gate
# passes only when lintian ran and named nothing but accepted tags, and fails, naming why, when
# lintian is missing, gives no version, could not check the package or names another tag.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
touch "$work/flowtap.deb"

# Every program of the system but lintian, for the case without it.
mkdir "$work/nolintian"
for dir in /usr/local/bin /usr/bin /bin; do
  for tool in "$dir"/*; do
    name=${tool##*/}
    [ "$name" = lintian ] || [ -e "$work/nolintian/$name" ] || ln -s "$tool" "$work/nolintian/$name"
  done
done

accepted='W: flowtap: maintainer-script-calls-systemctl [postinst:12]'
# name | expected (pass or a part of the failure message) | version line (- no lintian at all,
# ! --version fails) | stdout (\\n between lines) | stderr | status
cases=(
  "accepted warnings only|pass|Lintian v2.116.3|$accepted|info: checked|0"
  "no findings at all|pass|Lintian v2.116.3|||0"
  "lintian missing|lintian is not installed|-|||0"
  "lintian crashes|could not check|Lintian v2.116.3||internal error: cannot unpack|2"
  "lintian killed|could not check|Lintian v2.116.3|||137"
  "version fails|lintian --version failed|!|||0"
  "version is not lintian's|gave no version|something else|||0"
  "unlisted warning|W: flowtap: binary-without-manpage|Lintian v2.116.3|$accepted\\nW: flowtap: binary-without-manpage usr/bin/flowtap||0"
  "unlisted error|E: flowtap: no-copyright-file|Lintian v2.116.3|E: flowtap: no-copyright-file||1"
  "status 1 without an error|without naming an error|Lintian v2.116.3|$accepted|odd|1"
)

failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r name expected version out err status <<<"$row"
  bin="$work/bin-$RANDOM"
  mkdir "$bin"
  path="$bin:$PATH"
  if [ "$version" = - ]; then
    path="$work/nolintian"
  else
    printf '%b' "$out" >"$bin/out"
    cat >"$bin/lintian" <<SCRIPT
#!/bin/bash
if [ "\$1" = --version ]; then
  [ "$version" = '!' ] && { echo 'cannot start' >&2; exit 2; }
  echo '$version'; exit 0
fi
cat "$bin/out"
echo '$err' >&2
exit $status
SCRIPT
    chmod +x "$bin/lintian"
  fi
  rc=0
  result=$(PATH="$path" bash "$root/scripts/lintian-gate.sh" "$work/flowtap.deb" 2>&1) || rc=$?
  if [ "$expected" = pass ]; then
    [ "$rc" = 0 ] || { echo "FAIL $name: expected a pass, got status $rc: $result"; failures=1; }
  elif [ "$rc" = 0 ]; then
    echo "FAIL $name: expected a failure naming '$expected', it passed: $result"; failures=1
  elif [[ "$result" != *"$expected"* ]]; then
    echo "FAIL $name: the failure does not name '$expected': $result"; failures=1
  fi
done
exit "$failures"
