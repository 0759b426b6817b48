// A two-wire bus master that drives the bus edge by edge as the firmware's
// software primitives do (release = open-drain released, pull = low), with a
// fixed virtual delay between edges. Test infrastructure only.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/base/clock.h"
#include "sim/base/pins.h"
#include "sim/devices/twowire/twowire_bus.h"

namespace kestrel::sim::test {

class BitBangMaster {
 public:
  BitBangMaster(TwoWireBus& bus, Clock& clock, Cycles delay = 70) : bus_(bus), clock_(clock), delay_(delay) {}

  // How the pins drive "1" and "0". Open-drain by default; a test can model
  // a pin configured as push-pull (High) or left as an input (Floating).
  PinDrive high_drive = PinDrive::Released;
  PinDrive low_drive = PinDrive::Low;
  // Override for SDA's "1" only (e.g. a push-pull SDA with an open-drain SCL).
  bool sda_push_pull = false;

  void set_delay(Cycles d) { delay_ = d; }

  // I2C_Config: the pins become outputs at their output level (low at the
  // first call), then a stop leaves the bus idle.
  void config(bool first_call) {
    if (first_call) {
      scl(false);
      sda(false);
    }
    stop();
  }

  void start() {
    sda(true);
    scl(true);
    wait();
    sda(false);
    wait();
    scl(false);
    wait();
  }
  void stop() {
    sda(false);
    scl(true);
    wait();
    sda(true);
  }
  void send_byte(std::uint8_t b) {
    for (int i = 0; i < 8; ++i) {
      sda(b & 0x80);
      wait();
      scl(true);
      wait();
      scl(false);
      if (i == 7) sda(true);
      b = static_cast<std::uint8_t>(b << 1);
      wait();
    }
  }
  // 0 acknowledged, 1 not (the firmware's convention).
  std::uint8_t wait_ack() {
    sda(true);
    wait();
    scl(true);
    wait();
    std::uint8_t r = read_sda() ? 1 : 0;
    scl(false);
    wait();
    return r;
  }
  void ack() {
    sda(false);
    wait();
    scl(true);
    wait();
    scl(false);
    wait();
    sda(true);
  }
  void nack() {
    sda(true);
    wait();
    scl(true);
    wait();
    scl(false);
    wait();
  }
  std::uint8_t read_byte(bool send_ack) {
    std::uint8_t v = 0;
    for (int i = 0; i < 8; ++i) {
      v = static_cast<std::uint8_t>(v << 1);
      scl(true);
      wait();
      if (read_sda()) v |= 1;
      scl(false);
      wait();
    }
    if (send_ack)
      ack();
    else
      nack();
    return v;
  }

  // i2cWrite: 0 when the address was acknowledged, 1 when not.
  int write(std::uint8_t addr, std::uint8_t reg, const std::vector<std::uint8_t>& data) {
    start();
    send_byte(static_cast<std::uint8_t>(addr << 1));
    if (wait_ack()) {
      stop();
      return 1;
    }
    send_byte(reg);
    wait_ack();
    for (auto b : data) {
      send_byte(b);
      if (wait_ack()) {
        stop();
        return 0;
      }
    }
    stop();
    return 0;
  }
  // i2cRead: 0 when the address was acknowledged (buf filled), 1 when not.
  int read(std::uint8_t addr, std::uint8_t reg, std::size_t len, std::vector<std::uint8_t>& buf) {
    start();
    send_byte(static_cast<std::uint8_t>(addr << 1));
    if (wait_ack()) {
      stop();
      return 1;
    }
    send_byte(reg);
    wait_ack();
    start();
    send_byte(static_cast<std::uint8_t>((addr << 1) + 1));
    wait_ack();
    buf.clear();
    while (len) {
      buf.push_back(read_byte(len != 1));
      --len;
    }
    stop();
    return 0;
  }
  // IICreadBytes: every acknowledge ignored; `dev` is the write address byte.
  std::vector<std::uint8_t> read_bytes_ignoring_acks(std::uint8_t dev, std::uint8_t reg, std::size_t len) {
    start();
    send_byte(dev);
    wait_ack();
    send_byte(reg);
    wait_ack();
    start();
    send_byte(static_cast<std::uint8_t>(dev + 1));
    wait_ack();
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < len; ++i) out.push_back(read_byte(i + 1 < len));
    stop();
    return out;
  }

  bool read_sda() const { return bus_.sda().level(clock_.now()); }

 private:
  void wait() { clock_.advance(delay_); }
  void scl(bool high) { bus_.scl().mcu_drive_changed(high ? high_drive : low_drive, clock_.now()); }
  void sda(bool high) {
    PinDrive d = high ? (sda_push_pull ? PinDrive::High : high_drive) : low_drive;
    bus_.sda().mcu_drive_changed(d, clock_.now());
  }

  TwoWireBus& bus_;
  Clock& clock_;
  Cycles delay_;
};

}  // namespace kestrel::sim::test
