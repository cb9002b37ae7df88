# The README's commands. Thin wrappers over the CMake presets.
.PHONY: setup build run test asan-test bench fuzz clean

CMAKE_ARGS ?=
PRESET ?= release

setup:
	@scripts/setup.sh

build: setup
	@cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset $(PRESET)

# Builds and runs the tool. Prints the help until the sample world exists.
run: build
	@build/$(PRESET)/apps/tools/packsplit --help

test: build
	@ctest --preset $(PRESET)

asan-test:
	@$(MAKE) --no-print-directory test PRESET=asan

# Builds the libFuzzer targets, replays their corpora and fuzzes each for FUZZ_SECONDS seconds
# (FUZZ_TARGETS: names without "_fuzz", default all). See scripts/fuzz.sh.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz.sh $(FUZZ_TARGETS)

clean:
	rm -rf build out
