#!/usr/bin/env bash
# Builds the library and runs the example hosts against it.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
./scripts/bootstrap.sh
cmake --preset default >/dev/null
cmake --build --preset default --target pipeline_host
LD_BIND_NOW=1 ./build/default/examples/pipeline_host examples/pipeline.yaml
PYTHONPATH=build/default .venv/bin/python examples/pipeline.py
