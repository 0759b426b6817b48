# Everything a fresh Debian machine needs: `make run` and `make test`.
BUILD    ?= build
OUT      ?= $(BUILD)/out
TIME     ?=
SCENARIO ?= scenarios/demo.yaml
JOBS     ?= $(shell nproc)
PROBE    ?= st-flash
SIM      := $(BUILD)/sim/kestrel-sim
FIRMWARE := $(BUILD)/firmware/kestrel.elf
# A new build tree uses Ninja: a build with nothing to do takes a fraction of
# a second. An existing tree keeps the generator it was made with. Asked when
# the tree is configured, after `deps` has installed ninja on a new machine.
GENERATOR = $$(command -v ninja >/dev/null && echo -G Ninja)

.PHONY: all deps configure build build-run run live test test-asan bench coverage flash flash-glyphs clean

all: build

deps:
	@scripts/install-deps.sh

# Configured once; later builds re-run CMake by themselves when a
# CMakeLists.txt changes.
configure: deps
	@[ -f $(BUILD)/CMakeCache.txt ] || { echo "Configuring a new build tree in $(BUILD)/ ..." && \
	  cmake -S . -B $(BUILD) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release >/dev/null; }

# A first build takes about a minute on 8 cores: say so before it starts.
FIRST_BUILD_NOTE = $(if $(wildcard $(SIM)),,@echo "Building the simulator, the firmware and the glyph image (a first build takes a minute or more) ...")

build: configure
	$(FIRST_BUILD_NOTE)
	@cmake --build $(BUILD) -j $(JOBS)

# What `make run` runs: the simulator (with the glyph image) and the firmware.
build-run: configure
	$(FIRST_BUILD_NOTE)
	@cmake --build $(BUILD) -j $(JOBS) --target kestrel-sim firmware

run: build-run
	@mkdir -p $(OUT)
	$(SIM) $(if $(TIME),--time $(TIME)) --scenario $(SCENARIO) \
	  --serial-log $(OUT)/serial.bin --screenshot $(OUT)/screen.png --bus-log $(OUT)/sensor-bus.log $(FIRMWARE)
	@echo "Files: $(OUT)/serial.bin (raw serial bytes, GBK), $(OUT)/screen.png (LCD), $(OUT)/sensor-bus.log (two-wire bus)"

# The board in the browser: http://127.0.0.1:$(PORT)/ (Ctrl-C stops).
PORT ?= 8642
live: build
	$(SIM) --live $(PORT) $(FIRMWARE)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/kestrel-bench

# Firmware coverage of the scenario files and the campaigns: lcov tracefiles,
# their sum and an HTML report in $(BUILD)/coverage/ (see README.md).
# COVERAGE_CAMPAIGNS="scenarios/campaigns/*.yaml" adds the 1050-case sweep.
COVERAGE_CAMPAIGNS ?=
coverage: build
	BUILD=$(BUILD) JOBS=$(JOBS) CAMPAIGNS="$(COVERAGE_CAMPAIGNS)" scripts/coverage.sh

# Writes the image to a real board through an ST-LINK and verifies it:
# `make flash` with st-flash (stlink-tools), `make flash PROBE=openocd` with
# OpenOCD's stock ST-LINK and STM32F1 scripts.
flash: configure
	@cmake --build $(BUILD) -j $(JOBS) --target firmware
	@scripts/flash.sh $(PROBE) $(if $(filter openocd,$(PROBE)),$(FIRMWARE),$(BUILD)/firmware/kestrel.bin)

# Puts the glyph store into a real board's SPI flash over its serial port:
# kestrel-loader, then sb (lrzsz), then kestrel again (see README.md).
PORT ?= /dev/ttyUSB0
flash-glyphs: build
	BUILD=$(BUILD) PORT=$(PORT) scripts/flash-glyphs.sh

clean:
	rm -rf $(BUILD)

# The sanitizer build (CMakePresets.json, preset asan): the command-line,
# live-page server, live serial line, HTTP-peer check,
# scenario, campaign-file, PNG, plot and gdb-stub tests and a fixed slice of the fuzzer.
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -R '^(Cli|Fuzz|Scenario|Durations|Png|GdbStub|CampaignFile|CampaignReport|LiveServer|LiveSerial|HttpPeer|Plot)'
