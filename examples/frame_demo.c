/* Builds a packet frame by hand (header, body, CRC-8, CRC-16) and reads its
 * header back with tv_parse_header_min. */
#include <stdio.h>
#include <string.h>

#include "tesseravolta_veziza.h"

/* Appends each field at a running length n, so the closing CRC-16 can cover all that precedes it,
   then prints the nine parsed header values. */
int main(void) {
  /* Labels by position: names[i] goes with header[i], so the order must follow the parser's slots. */
  static const char* names[9] = {"cmd",         "base_cmd",      "secure",
                                 "route_count", "tid_offset",    "source_aid",
                                 "tid",         "timestamp_raw", "crc16_ok"};
  unsigned char frame[64];
  size_t n = 0;
  const char body[] = "abc";
  const unsigned char ts[6] = {0x01, 0x8B, 0xCF, 0xE5, 0x68, 0x00}; /* 1700000000000 ms */

  frame[n++] = 63; /* full packet */
  frame[n++] = 1;  /* one route AID */
  frame[n++] = 0;
  frame[n++] = 0;
  frame[n++] = 0;
  frame[n++] = 42; /* source 42 */
  frame[n++] = 24; /* template id */
  memcpy(frame + n, ts, 6);
  n += 6;
  /* Length 3 leaves out the string's terminating NUL, as does the CRC-8 below. */
  memcpy(frame + n, body, 3);
  n += 3;
  frame[n] = tv_crc8(body, 3, 0x07, 0x00);
  n++;
  {
    /* Covers 17 bytes: 13 of header, 3 of body, then the CRC-8, which must already be in place. */
    const uint16_t crc = tv_crc16_ccitt_pub(frame, n, 0x1021, 0xFFFF);
    frame[n++] = (unsigned char)(crc >> 8);
    frame[n++] = (unsigned char)crc;
  }

  printf("frame (%zu bytes):", n);
  for (size_t i = 0; i < n; ++i) printf(" %02X", frame[i]);
  printf("\n");

  uint64_t header[9];
  if (tv_parse_header_min(frame, n, header, 9) != 1) {
    fprintf(stderr, "header did not parse\n");
    return 1;
  }
  for (int i = 0; i < 9; ++i) printf("  %-13s %llu\n", names[i], (unsigned long long)header[i]);

  char version[26];
  if (tv_veziza_version(version, sizeof version) == 1) printf("%s\n", version);
  /* Parsing alone isn't success; slot 8, crc16_ok, must be 1. */
  return header[8] == 1 ? 0 : 1;
}
