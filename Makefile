# Shortcuts for machines that have make. The two commands themselves are
# ./run.sh and ./test.sh, which need only sh and apt-get.
.PHONY: run test bench deb windows fuzz clean

run:
	./run.sh

test:
	./test.sh

# kiv against the raw system-call loops, as one table (see bench/README.md).
bench:
	./scripts/deps.sh bench
	./bench/run

# A Debian package of kiv alone (no test libraries needed), in build/pkg.
deb:
	./scripts/deps.sh deb
	cmake -S . -B build/pkg -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
	cmake --build build/pkg -j "$$(nproc)"
	cd build/pkg && cpack -G DEB
	@ls build/pkg/*.deb

# kiv.exe for 64-bit Windows, cross-built with mingw-w64 (see README.md for
# running it under wine).
windows:
	./scripts/deps.sh windows
	cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
		-DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF
	cmake --build build/windows -j 4
	@echo "Built build/windows/kiv.exe"

# Every fuzzer for FUZZ_SECONDS seconds each (default 60), see fuzz/run.sh.
fuzz:
	FUZZ_SECONDS=$${FUZZ_SECONDS:-60} ./fuzz/run.sh

clean:
	rm -rf build
