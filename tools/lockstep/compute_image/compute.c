/* Compute-bound work whose printed results depend on every instruction being
 * right: CRC-32, sorting, 64-bit integer arithmetic, soft-float maths and
 * formatting of floats. ROUNDS sets how long it runs. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

void semihost_write0(const char *text);

static uint32_t rng_state = 2463534242u;
static uint32_t xorshift(void) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 17;
  rng_state ^= rng_state << 5;
  return rng_state;
}

static uint32_t crc_table[256];
static void crc_init(void) {
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    crc_table[i] = c;
  }
}
static uint32_t crc32(uint32_t crc, const void *data, size_t size) {
  const uint8_t *p = data;
  crc = ~crc;
  while (size--) crc = crc_table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

static int compare_ints(const void *a, const void *b) {
  int32_t x = *(const int32_t *)a, y = *(const int32_t *)b;
  return (x > y) - (x < y);
}

static void heap_sort(uint16_t *v, int n) {
  for (int start = n / 2 - 1, end = n; end > 1;) {
    int root;
    if (start >= 0) {
      root = start--;
    } else {
      uint16_t t = v[0];
      v[0] = v[--end];
      v[end] = t;
      root = 0;
    }
    for (;;) {
      int child = 2 * root + 1;
      if (child >= end) break;
      if (child + 1 < end && v[child + 1] > v[child]) ++child;
      if (v[root] >= v[child]) break;
      uint16_t t = v[root];
      v[root] = v[child];
      v[child] = t;
      root = child;
    }
  }
}

static uint64_t gcd64(uint64_t a, uint64_t b) {
  while (b) {
    uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

static uint8_t buffer[8192];
static int32_t numbers[1500];
static uint16_t shorts[1500];
static char text[160];

static uint32_t checksum;
static void report(const char *what) {
  checksum = crc32(checksum, what, strlen(what));
  semihost_write0(what);
}

int main(void) {
  crc_init();
  for (int round = 0; round < ROUNDS; ++round) {
    for (size_t i = 0; i < sizeof buffer; ++i) buffer[i] = (uint8_t)xorshift();
    uint32_t crc = crc32(0, buffer, sizeof buffer);

    for (int i = 0; i < 1500; ++i) numbers[i] = (int32_t)xorshift() >> (i % 7);
    qsort(numbers, 1500, sizeof numbers[0], compare_ints);
    for (int i = 0; i < 1500; ++i) shorts[i] = (uint16_t)xorshift();
    heap_sort(shorts, 1500);
    int sorted = 1;
    for (int i = 1; i < 1500; ++i) sorted &= numbers[i - 1] <= numbers[i] && shorts[i - 1] <= shorts[i];
    uint32_t sort_crc = crc32(crc32(0, numbers, sizeof numbers), shorts, sizeof shorts);

    uint64_t acc = 0x9E3779B97F4A7C15ull;
    int64_t sacc = 0;
    for (int i = 1; i < 400; ++i) {
      uint64_t a = ((uint64_t)xorshift() << 32) | xorshift(), b = ((uint64_t)xorshift() << 16) | (i | 1);
      acc ^= a / b + a % b + gcd64(a, b) + (a * b >> 7);
      sacc += (int64_t)a / -(int64_t)(b | 1) - (int32_t)xorshift() / (i | 1);
    }

    double d = 0;
    float f = 0;
    for (int i = 1; i < 120; ++i) {
      double x = (double)(int32_t)xorshift() / 2147483648.0;
      d += sin(x * 3) * cos(x) + sqrt(fabs(x) + 1e-3) + exp(x) / (1 + log(i + fabs(x))) + atan2(x, 0.5 + i) + pow(1.5, x);
      float y = (float)x;
      f += sinf(y) * y / (1.0f + y * y) + sqrtf(fabsf(y)) - floorf(y * 10.f) / 7.f;
    }

    snprintf(text, sizeof text, "round %d: crc %08lx sort %08lx %s int %08lx%08lx %08lx%08lx\n", round,
             (unsigned long)crc, (unsigned long)sort_crc, sorted ? "sorted" : "UNSORTED", (unsigned long)(acc >> 32),
             (unsigned long)acc, (unsigned long)((uint64_t)sacc >> 32), (unsigned long)sacc);
    report(text);
    snprintf(text, sizeof text, "  float %.9g %.6e %f %g | %.17g %.3f %e\n", (double)f, (double)f * 1e-7, (double)f,
             (double)(f / 3), d, d * 1e6, d / 7e9);
    report(text);
  }
  snprintf(text, sizeof text, "checksum %08lx\n", (unsigned long)checksum);
  semihost_write0(text);
  return 0;
}
