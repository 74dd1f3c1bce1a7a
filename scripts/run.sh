#!/usr/bin/env bash
# Sets up the machine, builds the release binaries and shows both programs at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
if [[ -f scripts/demo-sidecar.sh ]]; then
  bash scripts/demo-sidecar.sh
fi
exec bash scripts/demo-mirelo.sh
