# The two entry points: `make run` builds kiv and runs a short default job,
# `make test` builds and runs every test, plain and under ASan+UBSan.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
ASAN_BUILD ?= build/asan
RUN_DIR ?= $(shell mktemp -d /tmp/kiv-run.XXXXXX)

.PHONY: all deps build build-asan run test test-release test-asan bench clean

all: build

deps:
	@./scripts/deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./scripts/default-job.sh $(BUILD)/kiv $(RUN_DIR)

test-release: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

test: test-release test-asan

# kiv against the raw system-call loops, as one table (see bench/README.md).
bench: deps
	./bench/run

clean:
	rm -rf build
