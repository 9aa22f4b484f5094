#!/usr/bin/env bash
# Builds the Debian package of flowtap and flowpost with CPack and prints its path. Only the two
# programs are built (no tests or benchmarks), as tested (Release; CPack strips them), in
# build-deb/, or in the build folder PACKAGE_BUILD names (CI packages the programs its tests ran:
# PACKAGE_BUILD=build; that folder's install paths become the package's). Optional: a version.
#   scripts/package-deb.sh 0.2.0
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:-0.1.0}
dir=${PACKAGE_BUILD:-build-deb}
options=(-DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc
         -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DFLOWTAP_PACKAGE_VERSION="$version")
[ -n "${PACKAGE_BUILD:-}" ] || options+=(-DCMAKE_BUILD_TYPE=Release -DFLOWTAP_BENCH=OFF)
cmake -S . -B "$dir" "${options[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target flowtap flowpost flowstat man_pages debian_changelog >&2
rm -f "$dir"/flowtap_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/flowtap_"$version"_*.deb
