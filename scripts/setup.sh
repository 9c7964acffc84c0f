#!/usr/bin/env bash
# Installs everything the build needs on a fresh Debian machine, then builds
# and installs the extension into the current Python.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential pkg-config \
  libsodium-dev libre2-dev librust-blake3-dev \
  googletest libgtest-dev \
  clang-format binutils \
  chromium >/dev/null  # opens the HTML review page in the tests

"$PYTHON" -m pip install -q --disable-pip-version-check -r requirements-test.txt
"$PYTHON" -m pip install -q --disable-pip-version-check .
