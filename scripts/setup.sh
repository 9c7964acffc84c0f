#!/usr/bin/env bash
# Sets up a Debian machine (12 or later) to build and run the module: the
# system packages the build needs, then the project's virtual environment
# .venv with the module and what it needs at run time (pyarrow). Afterwards
# .venv/bin/python imports _corbelwick.
#
#   bash scripts/setup.sh           build and install the module
#   bash scripts/setup.sh --test    the same, plus what only the tests need
#                                   (scripts/test.sh calls it so)
#
# The environment is always .venv, made with python3 (or $PYTHON) when it
# does not exist yet: Debian's own python3 refuses pip outside a virtual
# environment, and one rule for every interpreter (pyenv's, Debian's, or
# one of an outer virtual environment) keeps the README's commands the same
# everywhere. Runs as root, or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
VENV=.venv

TEST=0
case "${1:-}" in
  "") ;;
  --test) TEST=1 ;;
  *) echo "usage: bash scripts/setup.sh [--test]" >&2; exit 2 ;;
esac

# Refuses an interpreter older than the module supports before pip would
# fail on it with a message about pyarrow wheels.
check_python() {
  local found
  found=$("$1" -c 'import platform; print(platform.python_version())') ||
    { echo "setup: cannot run $1" >&2; exit 1; }
  if ! "$1" -c 'import sys; sys.exit(sys.version_info < (3, 11))'; then
    echo "setup: corbelwick needs Python 3.11 or newer, but $1 is Python $found." >&2
    echo "setup: install a newer Python and run again with PYTHON=/path/to/python3.11 (or newer)." >&2
    exit 1
  fi
}

if command -v "$PYTHON" >/dev/null; then check_python "$PYTHON"; fi

# System packages. The build's: a compiler, pkg-config, Python's headers and
# venv, libsodium, RE2 and the BLAKE3 C sources. The tests': GoogleTest,
# clang-format, binutils (objdump reads the module's instructions) and
# Chromium (opens the HTML review page).
packages=(build-essential pkg-config python3 python3-dev python3-venv
  libsodium-dev libre2-dev librust-blake3-dev)
if [ "$TEST" = 1 ]; then
  packages+=(googletest libgtest-dev clang-format binutils chromium)
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${packages[@]}" >/dev/null

check_python "$PYTHON"
if [ ! -x "$VENV/bin/python" ]; then
  "$PYTHON" -m venv "$VENV"
fi
check_python "$VENV/bin/python"

pip=("$VENV/bin/python" -m pip install -q --disable-pip-version-check)
"${pip[@]}" -r requirements.txt
if [ "$TEST" = 1 ]; then
  "${pip[@]}" -r requirements-test.txt
fi
# pip builds the module in an isolated environment of its own; the
# constraints pin what it fetches there (the build backend, pyarrow's
# headers, CMake and Ninja).
PIP_CONSTRAINT="$PWD/requirements-build.txt" "${pip[@]}" .
