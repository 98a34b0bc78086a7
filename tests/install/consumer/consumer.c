/* Built against an installed tree (CMake package or pkg-config): reads the
 * version and compresses one fact record. */
#include <stdio.h>
#include <string.h>

#include <tesseravolta_veziza.h>

int main(void) {
  char version[26];
  if (tv_veziza_version(version, sizeof version) != 1) return 1;

  /* Precision 0, no ms normalisation, empty tables. */
  static const unsigned char blob[13] = {0};
  /* dev7 / ONLINE / 1700000000.0 / one sensor t1 ok 21.456 celsius. */
  static const unsigned char record[] = {
      0,    0,    0,    4,    'd',  'e',  'v',  '7',  0,    0,    0,    6,    'O',  'N',  'L',
      'I',  'N',  'E',  0x41, 0xD9, 0x54, 0xFC, 0x40, 0,    0,    0,    0,    0,    0,    1,
      0,    0,    0,    2,    't',  '1',  0,    0,    0,    2,    'o',  'k',  0x40, 0x35, 0x74,
      0xBC, 0x6A, 0x7E, 0xF9, 0xDB, 0,    0,    0,    7,    'c',  'e',  'l',  's',  'i',  'u',
      's',  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  static const char expected[] = "dev7.ONLINE.AABlU_EA|t1>ok.celsius:l|";

  const uint64_t handle = tv_compressor_create_v1(blob, sizeof blob);
  char text[64];
  const int32_t n = tv_compress_fact_v1(handle, record, sizeof record, text, sizeof text);
  tv_compressor_free_v1(handle);
  if (n != (int32_t)(sizeof expected - 1) || memcmp(text, expected, (size_t)n) != 0) {
    fprintf(stderr, "unexpected compact text\n");
    return 1;
  }
  printf("%s: %.*s\n", version, (int)n, text);
  return 0;
}
