#!/usr/bin/env bash
# Builds the Debian package of flowtap and flowpost with CPack into build-deb/ and prints its
# path. Only the two programs are built (no tests or benchmarks), as tested (RelWithDebInfo;
# CPack strips them). Optional: a version.
#   scripts/package-deb.sh 0.2.0
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:-0.1.0}
dir=build-deb
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFLOWTAP_BENCH=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_SYSCONFDIR=/etc \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DFLOWTAP_PACKAGE_VERSION="$version" >/dev/null
cmake --build "$dir" -j "$(nproc)" --target flowtap flowpost
rm -f "$dir"/flowtap_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
ls "$PWD/$dir"/flowtap_"$version"_*.deb
