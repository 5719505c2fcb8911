# Front door: `make run` builds and starts the engine, `make test` builds and
# runs every test. Both install what is missing first.
PRESET ?= default
BUILD_DIR := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test asan asan-subset bench clean

deps:
	@scripts/install-deps

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/apps/quarn/mirravel $(or $(ARGS),headless)

# Libraries whose tests also run under AddressSanitizer and UBSan on every
# `make test`: the concurrency toolkit and the replicated document library,
# whose decoder takes bytes from peers.
ASAN_LIBS ?= quarn_base quarn_rt quarn_crdt

# The sanitizer stage: configure, build the listed libraries' tests, run them.
ASAN_STAGE = cmake --preset asan >/dev/null && \
	cmake --build build/asan -j $(JOBS) --target $(addsuffix _tests,$(ASAN_LIBS)) && \
	cd build/asan && ctest --output-on-failure -j $(JOBS) -L '^($(subst $(eval) ,|,$(ASAN_LIBS)))$$'

# Both stages always run, so a failure in one hides nothing of the other;
# `make test` fails when either did.
test: build
	@status=0; \
	(cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)) || status=1; \
	($(ASAN_STAGE)) || status=1; \
	exit $$status

asan-subset: deps
	@$(ASAN_STAGE)

asan:
	@$(MAKE) build PRESET=asan
	@cd build/asan && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

bench: deps
	@cmake --preset $(PRESET) -DQUARN_BENCH=ON >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quarn_bench
	$(BUILD_DIR)/bench/quarn_bench

clean:
	rm -rf build
