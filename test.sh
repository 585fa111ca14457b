#!/bin/sh
# The test command: installs what building and testing kiv needs, then builds
# kiv with its tests and runs every test, plain (Release), under
# AddressSanitizer and UndefinedBehaviorSanitizer (Debug) and under
# ThreadSanitizer (Debug, its default options: any report fails the test);
# then a short pass of every fuzzer (fuzz/run.sh, FUZZ_RUNS executions each).
# JOBS sets the build's and the tests' parallelism (default: every CPU).
set -e
cd "$(dirname "$0")"
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
./scripts/deps.sh test

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=ON
cmake --build build/release -j "$JOBS"
(cd build/release && ctest --output-on-failure -j "$JOBS")

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON -DKIV_TESTS=ON
cmake --build build/asan -j "$JOBS"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j "$JOBS")

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON -DKIV_TESTS=ON
cmake --build build/tsan -j "$JOBS"
(cd build/tsan && ctest --output-on-failure -j "$JOBS")

FUZZ_RUNS=${FUZZ_RUNS:-2000} ./fuzz/run.sh
echo "All tests passed, plain, under ASan+UBSan and TSan; the fuzzers found nothing."
