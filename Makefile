# ferrow: the two set-up commands are `make demo` and `make test`.
BUILD      ?= build
JOBS       ?= 2
CMAKE_ARGS ?=
# make install: a self-contained folder (the executable, conf/, runtime/, log/);
# DESTDIR stages it below another root.
PREFIX     ?= /opt/ferrow
DESTDIR    ?=
# make bench-e2e: lines per run, codecs (codec:level sets http_compress_level) and data-source shapes.
E2E_LINES    ?= 1000000
E2E_CODECS   ?= none,gzip,gzip:1,lz4,snappy,lzo
E2E_SHAPES   ?= plain,hooks
# make fuzz: its own build directory (clang), seconds per target.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo demo-kafka install package sanitize sanitize-address sanitize-thread fuzz bench bench-e2e clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

configure: deps $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Builds only what the demo runs, then ships sample logs through `ferrow start`.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target ferrow ferrow-receiver
	BUILD=$(BUILD) bash scripts/demo.sh

# The same path with a Kafka source, on librdkafka's mock cluster (ferrow-kafka-mock).
demo-kafka: configure
	cmake --build $(BUILD) -j $(JOBS) --target ferrow ferrow-receiver ferrow-kafka-mock
	BUILD=$(BUILD) bash scripts/demo-kafka.sh

# Keeps an existing conf/daemon.json; see docs/configuration.md.
install: configure
	cmake --build $(BUILD) -j $(JOBS) --target ferrow
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --component tree --prefix "$(PREFIX)"

# The Debian package $(BUILD)/ferrow_<version>_<arch>.deb (/usr/lib/ferrow, /etc/ferrow,
# /var/lib/ferrow, /var/log/ferrow, ferrow.service).
package: configure
	cmake --build $(BUILD) -j $(JOBS) --target ferrow
	cd $(BUILD) && cpack -G DEB

# ASan+UBSan over every test; TSan over the concurrency primitives and the pipeline.
sanitize: sanitize-address sanitize-thread

sanitize-address: deps
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROW_SANITIZE=address -DFERROW_BUILD_BENCH=OFF
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS)

sanitize-thread: deps
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DFERROW_SANITIZE=thread -DFERROW_BUILD_BENCH=OFF
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L tsan

# libFuzzer targets (fuzz/) with ASan+UBSan, built with clang in $(FUZZ_BUILD) and
# run one after the other for $(FUZZ_SECONDS) each; fails on any finding (the
# inputs are kept in $(FUZZ_BUILD)/crashes/). Not part of `make test`.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE= -DFERROW_FUZZ=ON \
	  -DFERROW_BUILD_TESTS=OFF -DFERROW_BUILD_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets
	BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz.sh

bench: build
	@set -e; for b in $$(find $(BUILD)/bench -maxdepth 2 -type f -name 'bench_*' -perm -u+x | sort); do \
	  echo "== $$b"; "$$b"; done; \
	for s in bench/*.sh; do [ -f "$$s" ] || continue; echo "== $$s"; BUILD=$(BUILD) bash "$$s"; done

# One table: codec x data-source shape, sustained and whole-run lines/s, CPU-s
# per million lines, peak RSS (receiver on the same machine, loopback).
bench-e2e: configure
	cmake --build $(BUILD) -j $(JOBS) --target bench_e2e
	$(BUILD)/bench/e2e/bench_e2e --lines $(E2E_LINES) --compress $(E2E_CODECS) --shape $(E2E_SHAPES)

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)
