# The two entry points: `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: deps build run test clean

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

clean:
	rm -rf build build-test build-tsan
