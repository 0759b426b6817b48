# Everything a fresh Debian machine needs: `make run` and `make test`.
BUILD    ?= build
OUT      ?= $(BUILD)/out
TIME     ?= 10s
JOBS     ?= $(shell nproc)
SIM      := $(BUILD)/sim/kestrel-sim
FIRMWARE := $(BUILD)/firmware/kestrel.elf

.PHONY: all deps configure build run test bench flash clean

all: build

deps:
	@scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p $(OUT)
	$(SIM) --time $(TIME) --serial-log $(OUT)/serial.bin $(FIRMWARE)
	@echo "Files: serial log $(OUT)/serial.bin"

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/kestrel-bench

# Writes the image to a real board through an ST-LINK (stlink-tools).
flash: build
	st-flash --reset write $(BUILD)/firmware/kestrel.bin 0x08000000

clean:
	rm -rf $(BUILD)
