#!/bin/sh
# Builds the fuzzers (clang, in build/fuzz) and runs every one over its seed
# corpus in fuzz/corpus/NAME. FUZZ_SECONDS=n runs each for n seconds (what
# `make fuzz` does, default 60); FUZZ_RUNS=n stops each after n executions
# (the test command's short pass). FUZZ_TARGETS="a b" runs only those.
# Prints executions and crashes per target; fails when any target found a
# crash, a leak or a hang (its input is then in build/fuzz/crashes/NAME/).
set -e
cd "$(dirname "$0")/.."
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}
./scripts/deps.sh fuzz
CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIV_FUZZ=ON \
	-DKIV_TESTS=OFF >/dev/null
cmake --build build/fuzz -j "$JOBS" >/dev/null

if [ -n "${FUZZ_RUNS:-}" ]; then
	limit="-runs=$FUZZ_RUNS"
else
	limit="-max_total_time=${FUZZ_SECONDS:-60}"
fi
targets=${FUZZ_TARGETS:-$(cd fuzz && ls *_fuzz.cc | sed 's/_fuzz\.cc$//')}
failed=0
printf '%-10s %12s %8s\n' target executions crashes
for t in $targets; do
	work=build/fuzz/corpus/$t
	crashes=build/fuzz/crashes/$t
	mkdir -p "$work" "$crashes"
	log=build/fuzz/$t.log
	status=0
	# The tree's corpus is read only; what the fuzzer adds goes to build/.
	"./build/fuzz/${t}_fuzz" $limit -max_len=200000 -timeout=20 -rss_limit_mb=2048 \
		-print_final_stats=1 -artifact_prefix="$crashes/" "$work" "fuzz/corpus/$t" \
		>"$log" 2>&1 || status=$?
	execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
	# libFuzzer also keeps inputs that took long ("slow-unit-"): not findings.
	found=$(ls "$crashes" | grep -vc '^slow-unit-' || true)
	printf '%-10s %12s %8s\n' "$t" "${execs:-?}" "$found"
	if [ "$status" -ne 0 ]; then
		failed=1
		echo "$t failed (status $status); the end of $log:"
		tail -40 "$log"
	fi
done
exit $failed
