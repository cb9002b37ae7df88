# The README's commands. Thin wrappers over the CMake presets.
.PHONY: setup build run test asan-test tsan-test bench bench-components fuzz clean

CMAKE_ARGS ?=
PRESET ?= release
BIN := build/$(PRESET)
SAMPLE := build/sample-world

setup:
	@scripts/setup.sh

build: setup
	@cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset $(PRESET)

# The sample world is generated once and again only when the generator changes.
$(SAMPLE)/client_portal.dat: $(BIN)/tools/sample-world
	@mkdir -p $(SAMPLE)
	@$(BIN)/tools/sample-world --output $(SAMPLE) >/dev/null

# Bakes the sample world with default options into ./out.
run: build
	@$(MAKE) --no-print-directory $(SAMPLE)/client_portal.dat
	@$(BIN)/apps/tools/packsplit --eor-portal $(SAMPLE)/client_portal.dat \
	  --eor-cell $(SAMPLE)/client_cell_1.dat --eor-local $(SAMPLE)/client_local_English.dat \
	  --output out

test: build
	@ctest --preset $(PRESET)

asan-test:
	@$(MAKE) --no-print-directory test PRESET=asan

# The suite under ThreadSanitizer (the worker pool and everything that runs on it).
tsan-test:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The bake benchmark (large generated world, v1 and v2 against the floor).
bench: build
	@scripts/bench.sh $(BIN)

# Component benchmarks (Google Benchmark).
bench-components: build
	@for b in $(BIN)/bench/*_bench; do $$b; done

# Builds the libFuzzer targets, replays their corpora and fuzzes each for FUZZ_SECONDS seconds
# (FUZZ_TARGETS: names without "_fuzz", default all). See scripts/fuzz.sh.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz.sh $(FUZZ_TARGETS)

clean:
	rm -rf build out
