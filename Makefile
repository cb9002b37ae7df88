# The README's commands. Thin wrappers over the CMake presets.
.PHONY: setup build run test web-test asan-test tsan-test bench bench-verify bench-report bench-publish bench-web-packs bench-web-directory bench-web bench-components fuzz build-installed install deb clean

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

# The web client library's tests (clients/web): unit tests under Node, then the browser test,
# which bakes generated worlds with the release build and reads them in headless Chromium.
WEB_TESTS = cd clients/web && node --test test/unit/ && \
  WENDLECROW_BIN=$(CURDIR)/build/release node --test test/browser/

# The web tests run with the release preset only: they test no C++ code, so the sanitizer builds
# would only repeat them.
test: build
	@ctest --preset $(PRESET)
ifeq ($(PRESET),release)
	@$(WEB_TESTS)
endif

web-test: build
	@$(WEB_TESTS)

asan-test:
	@$(MAKE) --no-print-directory test PRESET=asan

# The suite under ThreadSanitizer (the worker pool and everything that runs on it).
tsan-test:
	@$(MAKE) --no-print-directory test PRESET=tsan

# The bake benchmark: a large generated world in the DAT and the archive form, baked and
# re-baked with manifest v2, against the floor (scripts/bench.sh; figures in docs/performance.md).
bench: build
	@scripts/bench.sh $(BIN)

# The verify benchmark (a 100k-resource tree, verified on disk and through nginx over loopback).
bench-verify: build
	@scripts/bench-verify.sh $(BIN)

# The report benchmark: `ls` and `report` (and `report --base`) of the same large tree.
bench-report: build
	@scripts/bench-report.sh $(BIN)

# The publish benchmark (a few-thousand-resource tree to the loopback object store, against
# `aws s3 cp --recursive`, and an unchanged re-publish).
bench-publish: build
	@scripts/bench-publish.sh $(BIN)

# The web reader's packs benchmark: a packed 100k-resource bake read by headless Chromium from
# nginx, one request per shard against the packs (scripts/bench-web-packs.sh).
bench-web-packs: build
	@scripts/bench-web-packs.sh $(BIN)

# The paged directory's benchmark: a new player's area and one resource read through the directory
# against the catalogs and the pack index, a returning player after a release that changes 1% of
# the resources, and the sizes, in headless Chromium throttled to 40 ms and 20 Mbit/s
# (scripts/bench-web-directory.sh; figures in docs/performance.md).
bench-web-directory: build
	@scripts/bench-web-directory.sh $(BIN)

# The browser tests that print figures, at the size their figures are quoted at
# (BAKE_READER_FIGURES=1; the test suite runs them on small loads).
bench-web: build
	@cd clients/web && BAKE_READER_FIGURES=1 WENDLECROW_BIN=$(CURDIR)/$(BIN) \
	  node --test test/browser/store.test.js test/browser/packs.test.js

# Component benchmarks (Google Benchmark).
bench-components: build
	@for b in $(BIN)/bench/*_bench; do $$b; done

# Builds the libFuzzer targets, replays their corpora and fuzzes each for FUZZ_SECONDS seconds
# (FUZZ_TARGETS: names without "_fuzz", default all). See scripts/fuzz.sh.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: setup
	@FUZZ_SECONDS=$(FUZZ_SECONDS) CMAKE_ARGS="$(CMAKE_ARGS)" scripts/fuzz.sh $(FUZZ_TARGETS)

# Builds only what an installation holds: the executable and the compressed documents.
build-installed: setup
	@cmake --preset $(PRESET) $(CMAKE_ARGS) >/dev/null
	@cmake --build --preset $(PRESET) --target packsplit packsplit-docs

# Installs packsplit, its manual page and its bash completion under PREFIX (default /usr/local),
# below DESTDIR when set (staged installs).
PREFIX ?= /usr/local
DESTDIR ?=
install: build-installed
	@DESTDIR="$(DESTDIR)" cmake --install $(BIN) --prefix "$(PREFIX)" --strip

# The Debian package wendlecrow-tools_<version>_<arch>.deb, written to this directory.
deb: build-installed
	@rm -rf $(BIN)/deb
	@cpack --config $(BIN)/CPackConfig.cmake -B $(BIN)/deb >$(BIN)/deb.log 2>&1 || \
	  { cat $(BIN)/deb.log; exit 1; }
	@for f in $(BIN)/deb/*.deb; do mv "$$f" . && echo "$${f##*/}"; done

clean:
	rm -rf build out wendlecrow-tools_*.deb
