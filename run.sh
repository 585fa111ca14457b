#!/bin/sh
# The run command: installs what building kiv needs, builds kiv alone
# (Release, without the tests) and runs a short default job.
# JOBS sets the build's parallelism (default: every CPU).
set -e
cd "$(dirname "$0")"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
BUILD=build/release
./scripts/deps.sh run
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
cmake --build "$BUILD" -j "$JOBS" --target kiv
./scripts/default-job.sh "$BUILD/kiv"
echo
echo "kiv is built: $PWD/$BUILD/kiv"
echo "Help: $BUILD/kiv --help (program options), $BUILD/kiv --cmdhelp=all (job options);"
echo "README.md shows example runs."
