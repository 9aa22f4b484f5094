#!/usr/bin/env bash
# Builds the Debian package and checks it: the files it holds, its dependencies and maintainer
# scripts, the systemd units, plain and template (systemd-analyze verify, warnings count as
# failures, and the settings the services rely on, the drain deadline within the stop time), the
# services' settings file and the sysctl.d file, and that the packaged programs run.
# With --install (root, a machine where it may install): installs it, checks the user, the
# working folder and config.ini (mode 0600, the services' settings), installs it again as an
# upgrade and checks that an edited config.ini is kept, runs flowtap as the service user (also
# with a database file that root owns), removes the package, and removes the user and folder
# again if it created them.
set -euo pipefail
cd "$(dirname "$0")/.."
install_test=0
[ "${1:-}" = --install ] && install_test=1

fail() { echo "check-package: $*" >&2; exit 1; }

deb=$(bash scripts/package-deb.sh | tail -n 1)
[ -f "$deb" ] || fail "no package built"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Files: exactly these, besides directories.
expected="./etc/flowtap/config.sample.ini
./etc/flowtap/config.service.ini
./usr/bin/flowpost
./usr/bin/flowstat
./usr/bin/flowtap
./usr/lib/sysctl.d/60-flowtap.conf
./usr/lib/systemd/system/flowpost.service
./usr/lib/systemd/system/flowpost@.service
./usr/lib/systemd/system/flowtap.service
./usr/lib/systemd/system/flowtap@.service
./usr/share/doc/flowtap/README.md
./usr/share/doc/flowtap/changelog.gz
./usr/share/doc/flowtap/copyright
./usr/share/flowtap/flowtap-alerts.yml
./usr/share/flowtap/grafana-dashboard.json
./usr/share/flowtap/prometheus.yml
./usr/share/man/man1/flowpost.1.gz
./usr/share/man/man1/flowstat.1.gz
./usr/share/man/man1/flowtap.1.gz
./usr/share/man/man5/config.ini.5.gz"
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$actual" = "$expected" ] || fail "files in the package differ:
$(diff <(echo "$expected") <(echo "$actual") || true)"
dpkg-deb -c "$deb" | awk '$6 ~ /usr\/bin\/flow/ && $1 != "-rwxr-xr-x" {exit 1}' ||
  fail "programs are not mode 0755"

# Debian's own checks (lintian): fails on an error or warning not listed with its reason in
# packaging/debian/lintian-accepted.txt, and when lintian is missing or could not run.
bash scripts/lintian-gate.sh "$deb" || fail "lintian gate failed"

depends=$(dpkg-deb -f "$deb" Depends)
for dep in adduser libsqlite3-0 libcurl4; do
  [[ ",$depends" == *", $dep"* || "$depends" == "$dep"* ]] || fail "Depends lacks $dep: $depends"
done
dpkg-deb -e "$deb" "$work/control"
[ "$(cat "$work/control/conffiles")" = "/etc/flowtap/config.sample.ini
/etc/flowtap/config.service.ini" ] || fail "conffiles should list the two settings files alone"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax error"
done

# The units, verified against the packaged programs and the system's own units.
root="$work/root"
dpkg-deb -x "$deb" "$root"
cp -rn --no-dereference /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
unit_dir="$root/usr/lib/systemd/system"
# A template unit is verified as an instance of it.
cp "$unit_dir/flowtap@.service" "$unit_dir/flowtap@check.service"
cp "$unit_dir/flowpost@.service" "$unit_dir/flowpost@check.service"
units=("$unit_dir/flowtap.service" "$unit_dir/flowpost.service"
       "$unit_dir/flowtap@check.service" "$unit_dir/flowpost@check.service")
verify=$(systemd-analyze verify --root="$root" "${units[@]}" 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify warns: $verify"
for unit in "${units[@]}"; do
  folder=/var/lib/flowtap
  [[ "$unit" != *@check.service ]] || folder=/var/lib/flowtap/%i
  for setting in User=flowtap "WorkingDirectory=$folder" Restart=on-failure \
      KillSignal=SIGTERM NoNewPrivileges=yes ProtectSystem=strict \
      "ReadWritePaths=$folder" PrivateTmp=yes ProtectHome=yes CapabilityBoundingSet=; do
    grep -qx "$setting" "$unit" || fail "$(basename "$unit") lacks $setting"
  done
  [[ "$unit" != *@check.service ]] || grep -qx "AssertPathExists=$folder/config.ini" "$unit" ||
    fail "$(basename "$unit") starts without its config.ini"
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)$/\1/p' "$unit")
  [ -n "$stop" ] || fail "$(basename "$unit"): no TimeoutStopSec"
  # flowtap's drain deadline, and a few seconds to keep its state, fit in the unit's stop time,
  # so a stop is never cut short by SIGKILL.
  if [[ "$(basename "$unit")" == flowtap* ]]; then
    drain=$(sed -n 's/^ExecStart=.*--drain-seconds \([0-9]*\).*$/\1/p' "$unit")
    [ -n "$drain" ] && [ $((drain + 3)) -le "$stop" ] ||
      fail "$(basename "$unit"): --drain-seconds '${drain}' does not fit TimeoutStopSec=$stop"
  fi
done
# The services' settings write no line per flow nor per upload, and hold no key that the
# programs do not know (they would warn about it at every start).
service_config="$root/etc/flowtap/config.service.ini"
for setting in "EchoStatements = no" "EchoPayloads = no"; do
  grep -qx "$setting" "$service_config" || fail "config.service.ini lacks '$setting'"
done
grep -qx 'net.core.rmem_max = 33554432' "$root/usr/lib/sysctl.d/60-flowtap.conf" ||
  fail "60-flowtap.conf does not allow the 32 MiB receive buffer"
mkdir "$work/run"
cp "$root/etc/flowtap/config.sample.ini" "$work/run/config.ini"
"$root/usr/bin/flowstat" --help | grep -q '^usage: flowstat' || fail "packaged flowstat does not run"
(cd "$work/run" && "$root/usr/bin/flowtap" --help) | grep -q '^usage: flowtap' ||
  fail "packaged flowtap does not run"
cp "$service_config" "$work/run/config.ini"
warned=$(cd "$work/run" && "$root/usr/bin/flowtap" --host no-such-host.invalid 2>&1 || true)
[[ "$warned" != *"unknown key"* ]] || fail "config.service.ini: $warned"
# The units check the settings before each start with the same command lines: the services'
# settings pass both checks.
for unit in flowtap.service flowpost.service; do
  check=$(sed -n 's/^ExecStartPre=//p' "$unit_dir/$unit")
  [[ "$check" == *" --check-config"* ]] || fail "$unit does not check its settings before a start"
  read -r -a words <<< "$check"
  words[0]="$root${words[0]}"
  checked=$(cd "$work/run" && "${words[@]}" 2>&1) ||
    fail "$unit: $check fails on config.service.ini: $checked"
done
echo "package contents, maintainer scripts and units: ok ($deb)"

[ "$install_test" = 1 ] || exit 0
[ "$(id -u)" = 0 ] || fail "--install needs root"
! dpkg-query -W flowtap >/dev/null 2>&1 || fail "flowtap is installed already; not touching it"
had_user=0; getent passwd flowtap >/dev/null && had_user=1
had_state=0; [ -e /var/lib/flowtap ] && had_state=1
cleanup() {
  dpkg --purge flowtap >/dev/null 2>&1 || true
  [ "$had_state" = 1 ] || rm -rf /var/lib/flowtap
  [ "$had_user" = 1 ] || ! getent passwd flowtap >/dev/null || deluser --quiet --system flowtap 2>/dev/null
  getent group flowtap >/dev/null && [ "$had_user" = 0 ] && delgroup --quiet --system flowtap
  rm -rf "$work"
}
trap cleanup EXIT

mode() { stat -c '%a %U:%G' "$1"; }
dpkg -i "$deb" >/dev/null
[ "$(getent passwd flowtap | cut -d: -f7)" = /usr/sbin/nologin ] || fail "user flowtap has a login shell"
[ "$(id -u flowtap)" -lt 1000 ] || fail "flowtap is not a system user"
[ "$(mode /var/lib/flowtap)" = "750 flowtap:flowtap" ] || fail "/var/lib/flowtap: $(mode /var/lib/flowtap)"
[ -d /var/lib/flowtap/db ] || fail "no /var/lib/flowtap/db"
[ "$(mode /var/lib/flowtap/config.ini)" = "600 flowtap:flowtap" ] ||
  fail "config.ini: $(mode /var/lib/flowtap/config.ini)"
cmp -s /var/lib/flowtap/config.ini /etc/flowtap/config.service.ini ||
  fail "config.ini is not the services' settings"

# An edited config.ini survives an upgrade (dpkg runs the upgrade path for a reinstall too).
sed -i 's/^AuthToken = .*/AuthToken = kept-across-upgrades/' /var/lib/flowtap/config.ini
dpkg -i "$deb" >/dev/null
grep -qx 'AuthToken = kept-across-upgrades' /var/lib/flowtap/config.ini || fail "config.ini replaced by the upgrade"
[ "$(mode /var/lib/flowtap/config.ini)" = "600 flowtap:flowtap" ] ||
  fail "config.ini after the upgrade: $(mode /var/lib/flowtap/config.ini)"

# The installed flowtap runs as the service user in the working folder and creates its store.
status=0
(cd /var/lib/flowtap && timeout -s TERM 2 setpriv --reuid=flowtap --regid=flowtap --init-groups \
  /usr/bin/flowtap --host 127.0.0.1 --port 0 >/dev/null) || status=$?
[ "$status" = 0 ] || [ "$status" = 124 ] || fail "flowtap as user flowtap ended with status $status"
[ -f /var/lib/flowtap/db/pythonsqlite.db ] || fail "flowtap did not create db/pythonsqlite.db"

# A database file left by a run as root: flowtap as the service user says so, and how to mend it.
chown root:root /var/lib/flowtap/db/pythonsqlite.db
said=$(cd /var/lib/flowtap && timeout -s TERM 2 setpriv --reuid=flowtap --regid=flowtap \
  --init-groups /usr/bin/flowtap --host 127.0.0.1 --port 0 || true)
[[ "$said" == *"flowtap cannot write db/pythonsqlite.db: it belongs to root and flowtap runs as flowtap"* ]] ||
  fail "no clear message about a root-owned database: $said"
chown flowtap:flowtap /var/lib/flowtap/db/pythonsqlite.db

dpkg -r flowtap >/dev/null
[ ! -e /usr/bin/flowtap ] || fail "removal left /usr/bin/flowtap"
grep -qx 'AuthToken = kept-across-upgrades' /var/lib/flowtap/config.ini || fail "removal lost config.ini"
echo "install, upgrade, run as flowtap and removal: ok"
