#!/usr/bin/env bash
# Sets up a fresh machine, builds, and runs the demo: a gateway simulator
# on loopback and the tools end to end.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
exec build/bin/vexocan demo "$@"
