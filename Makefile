# Everything a fresh Debian machine needs: `make run` and `make test`.
BUILD    ?= build
OUT      ?= $(BUILD)/out
TIME     ?=
SCENARIO ?= scenarios/demo.yaml
JOBS     ?= $(shell nproc)
SIM      := $(BUILD)/sim/kestrel-sim
FIRMWARE := $(BUILD)/firmware/kestrel.elf

.PHONY: all deps configure build run test test-asan bench flash clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(OUT)
	$(SIM) $(if $(TIME),--time $(TIME)) --scenario $(SCENARIO) \
	  --serial-log $(OUT)/serial.bin --screenshot $(OUT)/screen.png --bus-log $(OUT)/sensor-bus.log $(FIRMWARE)
	@echo "Files: $(OUT)/serial.bin (raw serial bytes, GBK), $(OUT)/screen.png (LCD), $(OUT)/sensor-bus.log (two-wire bus)"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/kestrel-bench

# Writes the image to a real board through an ST-LINK (stlink-tools).
flash: build
	st-flash --reset write $(BUILD)/firmware/kestrel.bin 0x08000000

clean:
	rm -rf $(BUILD)

# The sanitizer build (CMakePresets.json, preset asan): the command-line,
# scenario, PNG and gdb-stub tests and a fixed slice of the fuzzer.
test-asan: deps
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS) -R '^(Cli|Fuzz|Scenario|Durations|Png|GdbStub)'
