# Front door: `make run` builds and starts the engine, `make test` builds and
# runs every test. Both install what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test asan bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/apps/quarn/mirravel $(ARGS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

asan:
	@$(MAKE) test PRESET=asan

bench: deps
	@cmake --preset $(PRESET) -DQUARN_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quarn_bench
	$(BUILD_DIR)/bench/quarn_bench

clean:
	rm -rf build
