# The two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)
# `make fuzz`: seconds per fuzz target, and how many run at once.
FUZZ_SECONDS ?= 1800
FUZZ_PARALLEL ?= $(JOBS)

.PHONY: deps build run test fuzz box clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DENCODERD_TESTS=OFF -DENCODERD_BENCH=ON
	cmake --build build -j $(JOBS)

# The root (./encoderd-root unless ENCODERD_ROOT says otherwise) is not under
# a build tree: `make clean` leaves its settings alone.
run: build
	scripts/run.sh build/encoderd

test: deps
	scripts/test.sh

fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_PARALLEL=$(FUZZ_PARALLEL) scripts/fuzz.sh

# Cross build for the board (aarch64): build-box-aarch64/encoderd.
box:
	JOBS=$(JOBS) scripts/box-build.sh

clean:
	rm -rf build build-test build-tsan build-fuzz build-box build-box-aarch64
