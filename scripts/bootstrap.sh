#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build and test Vorlit.
# Idempotent: a second run finds everything in place and changes nothing.
set -euo pipefail

root_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
venv="$root_dir/.venv"

# clang, its runtime libraries (libFuzzer, the sanitizers) and llvm-symbolizer
# serve the `fuzz` preset only; every other build uses g++. oneTBB
# (libtbb-dev) is the reference of the graph benchmarks (`bench` preset).
apt_packages=(g++ cmake ninja-build pkg-config libgtest-dev libgmock-dev libbenchmark-dev
              libyaml-dev nlohmann-json3-dev libfmt-dev binutils graphviz
              clang-19 libclang-rt-19-dev llvm-19 libtbb-dev)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "bootstrap: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The module targets CPython 3.12: take the newest 3.12.x that pyenv has.
pyenv_root=${PYENV_ROOT:-}
if [ -z "$pyenv_root" ] && command -v pyenv >/dev/null 2>&1; then pyenv_root=$(pyenv root); fi
[ -n "$pyenv_root" ] || pyenv_root="$HOME/.pyenv"
py312=""
if [ -d "$pyenv_root/versions" ]; then
  ver=$(ls "$pyenv_root/versions" | grep -E '^3\.12\.[0-9]+$' | sort -t. -k3,3n | tail -n 1 || true)
  [ -n "$ver" ] && py312="$pyenv_root/versions/$ver/bin/python3.12"
fi
if [ -z "$py312" ] || [ ! -x "$py312" ]; then
  echo "bootstrap: no Python 3.12.x found under $pyenv_root/versions; install one with pyenv (pyenv install 3.12)" >&2
  exit 1
fi

if [ ! -x "$venv/bin/python" ] || [ "$(readlink -f "$venv/bin/python")" != "$(readlink -f "$py312")" ]; then
  rm -rf "$venv"
  "$py312" -m venv "$venv"
fi
# mypy checks the module's type stub against the example host.
if ! "$venv/bin/python" -c 'import pybind11, numpy, pytest, mypy, sys; sys.exit(0 if pybind11.__version__.startswith("2.13.") else 1)' 2>/dev/null; then
  "$venv/bin/python" -m pip install -q --disable-pip-version-check 'pybind11>=2.13,<2.14' numpy pytest mypy
fi
