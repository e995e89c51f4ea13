#!/usr/bin/env bash
# Installs the Debian packages that building and testing tamblor needs, when any is missing.
# Does nothing when everything is already there; uses sudo when not run as root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libsqlite3-dev liblua5.1-0-dev libbz2-dev rapidjson-dev liburiparser-dev libssl-dev libicu-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  bzip2
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq < /dev/null
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
