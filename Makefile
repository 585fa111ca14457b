# Shortcuts for machines that have make. The two commands themselves are
# ./run.sh and ./test.sh, which need only sh and apt-get.
.PHONY: run test bench clean

run:
	./run.sh

test:
	./test.sh

# kiv against the raw system-call loops, as one table (see bench/README.md).
bench:
	./scripts/deps.sh bench
	./bench/run

clean:
	rm -rf build
