#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quick when all are there.
set -euo pipefail

packages=(g++ cmake make pkg-config libsqlite3-dev libcurl4-openssl-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev clang-14 libclang-rt-14-dev
          clang-tidy clang-format
          python3 openssl ca-certificates sqlite3 systemd dpkg-dev adduser util-linux
          zlib1g-dev nghttp2-server nginx-light
          libmicrohttpd-dev librdkafka-dev
          tinyproxy prometheus lintian scdoc softflowd)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
