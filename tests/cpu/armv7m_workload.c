/* Ordinary C code compiled twice: for the host, and for the Cortex-M3 to run
 * on the ARMv7-M engine. Both must compute the same results. The mix covers
 * what a compiler emits for everyday code: loops, table switches, 64-bit and
 * soft-float arithmetic from libgcc, bit manipulation, loads and stores of
 * every width. */
#include <stdint.h>

uint32_t wl_crc32(const uint8_t* p, uint32_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < n; i++) {
    crc ^= p[i];
    for (int b = 0; b < 8; b++) crc = (crc >> 1) ^ (0xEDB88320u & -(crc & 1));
  }
  return ~crc;
}

void wl_sort(int32_t* a, uint32_t n) {
  for (uint32_t i = 1; i < n; i++) {
    int32_t v = a[i];
    uint32_t j = i;
    for (; j > 0 && a[j - 1] > v; j--) a[j] = a[j - 1];
    a[j] = v;
  }
}

static uint32_t step(uint32_t x, uint32_t k) {
  switch (k & 7) {
    case 0: return x * 2654435761u + 1;
    case 1: return (x >> 3) | (x << 29);
    case 2: return x ^ (x >> 11);
    case 3: return (uint32_t)((int32_t)x / (int32_t)((k | 1) * 7));
    case 4: return x / ((k & 0xFF) + 3) + (x % 10);
    case 5: return (uint32_t)(((uint64_t)x * 0x9E3779B97F4A7C15ull) >> 32);
    case 6: return (uint32_t)(int16_t)x + (uint32_t)(int8_t)(x >> 8) + (uint16_t)(x >> 3);
    default: return __builtin_clz(x | 1) + __builtin_popcount(x) + x;
  }
}

uint32_t wl_mix(uint32_t seed, uint32_t rounds) {
  uint32_t x = seed;
  for (uint32_t k = 0; k < rounds; k++) x = step(x, k + (x >> 29));
  return x;
}

uint64_t wl_div64(uint64_t a, uint64_t b) { return a / b + a % b; }

int64_t wl_mul64(int64_t a, int64_t b) { return a * b - (a >> 7); }

uint32_t wl_float(uint32_t seed, uint32_t n) {
  float acc = 1.0f;
  for (uint32_t i = 1; i <= n; i++) {
    float v = (float)((seed * i) & 0xFFFF) / 256.0f;
    acc = acc * 0.75f + v / (float)i - (acc > 100.0f ? acc * 0.5f : 0.0f);
  }
  union {
    float f;
    uint32_t u;
  } bits = {acc};
  return bits.u;
}

/* A loop the compiler keeps to a handful of instructions. */
uint32_t wl_count(uint32_t n) {
  volatile uint32_t sink = 0;
  for (uint32_t i = 0; i < n; i++) sink = i;
  return sink;
}
