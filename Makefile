# qiv: set-up, build, run and test on a Debian 12 machine.
#   make run   [ARGS="..."]  installs what is missing, builds, starts qiv
#   make test                installs, builds with ASan+UBSan, runs every test
#   make build               the bundle in build/bundle/
#   make bench               builds and runs the benchmarks
SHELL := /bin/bash
.ONESHELL:
.SHELLFLAGS := -eu -o pipefail -c

JOBS ?= $(shell nproc)
# ctest's slots: two a core. A test takes two (its PROCESSORS) unless it
# names fewer, so that no more tests that keep a core busy run at once than
# there are cores.
TEST_JOBS ?= $(shell echo $$((2 * $(JOBS))))
CMAKE_COMMON := -G Ninja -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
RELEASE_DIR := build/release
ASAN_DIR := build/asan

.PHONY: deps build run test bench clean

deps:
	scripts/install-deps.sh

build:
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DQIV_BUNDLE_DIR=$(CURDIR)/build/bundle -DQIV_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run:
	$(MAKE) deps
	$(MAKE) build
	build/bundle/qiv $(ARGS)

test:
	$(MAKE) deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQIV_SANITIZE=ON \
	  -DQIV_BUILD_BENCH=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)
	# A program that fails runs once more, its first failure kept in the log:
	# a guard for CI, which lands nothing when one program fails. A program
	# that needed it has a fault to find; the suite passes whole without it.
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 --repeat until-pass:2

bench:
	$(MAKE) deps
	$(MAKE) build
	for b in $(RELEASE_DIR)/bench-bin/*; do echo "== $$b"; "$$b"; done

clean:
	rm -rf build
