# Shortcuts for machines that have make. The two commands themselves are
# ./run.sh and ./test.sh, which need only sh and apt-get.
.PHONY: run test bench fuzz clean

run:
	./run.sh

test:
	./test.sh

# kiv against the raw system-call loops, as one table (see bench/README.md).
bench:
	./scripts/deps.sh bench
	./bench/run

# Every fuzzer for FUZZ_SECONDS seconds each (default 60), see fuzz/run.sh.
fuzz:
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} ./fuzz/run.sh

clean:
	rm -rf build
