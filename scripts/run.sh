#!/usr/bin/env bash
# The main job: builds the host program and the stand-in SDK when needed, then
# runs zvscan over the sample tree with both scanners and prints its findings.
# Usage: scripts/run.sh [zvscan option]...   (build directory: $ZV_BUILD_DIR, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZV_BUILD_DIR:-build}
bash scripts/deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target zvscan
# The sample tree's facts (scan type, autorun ids, signers) come from its own facts file, named here:
# zvscan reads facts only from the file --facts names.
echo "+ $build/bin/zvscan --sdk $build/sdk --facts host/samples/facts.txt $* host/samples"
status=0
"$build/bin/zvscan" --sdk "$build/sdk" --facts host/samples/facts.txt "$@" host/samples || status=$?
echo "zvscan exit status: $status (0 nothing found, 1 found, 2 error)"
# Findings in the samples are what the job is for; only an error fails it.
[ "$status" -le 1 ]
