#!/bin/sh
# The test command: installs what building and testing kiv needs, then builds
# kiv with its tests and runs every test, plain (Release), under
# AddressSanitizer and UndefinedBehaviorSanitizer (Debug) and under
# ThreadSanitizer (Debug, its default options: any report fails the test);
# cross-builds kiv.exe and runs the end-to-end tests that apply to Windows
# (Portable.*) against it under wine; then a short pass of every fuzzer
# (fuzz/run.sh, FUZZ_RUNS executions each).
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

# The Windows build: the same sources cross-compiled, its end-to-end subset
# run under wine, with its report layouts compared to the Linux build's.
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wine >/dev/null; then
	cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
	cmake --build build/windows -j "$JOBS"
	# A wine prefix of the build's own, made before the tests (its first run
	# sets it up and says so), without the .NET and HTML runtimes it would
	# offer to install.
	export WINEPREFIX="$PWD/build/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
	# One wine server for all the tests, started before the first program:
	# left to itself it exits a moment after each program, and a program
	# started just then loses its link to it ("recvmsg: Connection reset by
	# peer").
	mkdir -p "$WINEPREFIX"
	wineserver -p || true
	wine build/windows/kiv.exe --version >/dev/null 2>&1
	status=0
	KIV_E2E_COMMAND="wine $PWD/build/windows/kiv.exe" KIV_E2E_REFERENCE="$PWD/build/release/kiv" \
		build/release/kiv_e2e_tests --gtest_filter='Portable.*' || status=$?
	wineserver -k || true
	[ "$status" -eq 0 ] || exit "$status"
	windows="the Windows build under wine"
else
	windows=""
	echo "Skipped: the Windows build and its end-to-end tests under wine" \
		"(x86_64-w64-mingw32-g++-posix or wine is not installed; scripts/deps.sh windows installs them)."
fi

FUZZ_RUNS=${FUZZ_RUNS:-2000} ./fuzz/run.sh
echo "All tests passed, plain, under ASan+UBSan and TSan${windows:+, and $windows}; the fuzzers found nothing."
