#!/usr/bin/env bash
# Installs the Debian packages that building and testing tamblor needs, when any is missing.
# Does nothing when everything is already there; uses sudo when not run as root. Also installs
# the npm packages of the browser test (tests/browser) when its lockfile changed.
# With --bench it also installs what bench/compare.sh measures against (nginx with
# its Lua module, mitmproxy, wrk); `make test` never asks for those.
# With --run it installs only what building the server needs (`make run`): no test
# framework, fuzzing compiler, browser or npm packages.
set -euo pipefail

mode="${1:-}"
packages=(
  g++ cmake make pkg-config
  libsqlite3-dev liblua5.1-0-dev libbz2-dev rapidjson-dev liburiparser-dev libssl-dev libicu-dev
  libjemalloc-dev
)
if [ "$mode" = "--run" ]; then
  TAMBLOR_SKIP_BROWSER_TEST=1
else
  packages+=(googletest libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev bzip2)
fi
# The browser end-to-end test drives Chromium from Node.js. TAMBLOR_SKIP_BROWSER_TEST=1 leaves
# them out; a browser named by TAMBLOR_CHROMIUM needs no package.
if [ "${TAMBLOR_SKIP_BROWSER_TEST:-}" != 1 ]; then
  if [ -z "${TAMBLOR_CHROMIUM:-}" ]; then packages+=(chromium); fi
  command -v node > /dev/null || packages+=(nodejs)
  command -v npm > /dev/null || packages+=(npm)
fi
if [ "$mode" = "--bench" ]; then
  packages+=(nginx-light libnginx-mod-http-lua mitmproxy wrk curl sqlite3 iproute2)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing missing packages: ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo_cmd=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq < /dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" < /dev/null
fi

# The browser test's driver, puppeteer-core at the version its lockfile pins, goes into
# tests/browser/node_modules (git ignores it). npm ci runs again only when the lockfile has
# changed; the driver uses the system's Chromium, so no browser is ever downloaded.
if [ "${TAMBLOR_SKIP_BROWSER_TEST:-}" != 1 ]; then
  browser_test="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
  if ! cmp -s "$browser_test/package-lock.json" "$browser_test/node_modules/.installed-package-lock.json"; then
    echo "Installing the browser test's npm packages (npm ci in tests/browser)"
    (cd "$browser_test" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund < /dev/null)
    cp "$browser_test/package-lock.json" "$browser_test/node_modules/.installed-package-lock.json"
  fi
fi
