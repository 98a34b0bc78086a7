/* Sends one reading through the library and receives it again, twice: the
 * first packet is a full one (the receiver learns the source's template),
 * the second, for the same values a minute later, carries no body at all.
 * Uses nothing but the public header.
 *
 *   sender:   tv_compressor_create_v1, then tv_pipeline_batch_v1 over binary
 *             fact records (one here), giving packet frames
 *   receiver: tv_fusion_decompress_json_v1 per packet, giving the reading
 *             as JSON
 *
 * Exits 0 when both readings come back with the values sent. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tesseravolta_veziza.h"

enum { kSenderCtx = 1, kReceiverCtx = 2, kAid = 7 };

/* A byte buffer that the record builders append to. */
typedef struct {
  unsigned char bytes[1024];
  size_t len;
} Buf;

static void put_u32(Buf* b, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b->bytes[b->len++] = (unsigned char)(v >> shift);
}

static void put_u64(Buf* b, uint64_t v) {
  put_u32(b, (uint32_t)(v >> 32));
  put_u32(b, (uint32_t)v);
}

static void put_f64(Buf* b, double v) {
  uint64_t bits;
  memcpy(&bits, &v, sizeof bits);
  put_u64(b, bits);
}

static void put_string(Buf* b, const char* s) {
  const size_t n = strlen(s);
  put_u32(b, (uint32_t)n);
  memcpy(b->bytes + b->len, s, n);
  b->len += n;
}

/* The binary fact record of one reading with one sensor and no geohash, url
 * or message. */
static void fact_record(Buf* b, double ts, double temperature) {
  put_string(b, "th-0007"); /* device_id */
  put_string(b, "online");  /* device_state */
  put_f64(b, ts);           /* seconds; the compressor makes milliseconds */
  put_u32(b, 1);            /* one sensor */
  put_string(b, "t");       /*   sensor_id */
  put_string(b, "ok");      /*   sensor_state */
  put_f64(b, temperature);  /*   value */
  put_string(b, "celsius"); /*   unit */
  put_u32(b, 0xFFFFFFFFu);  /* no geohash */
  put_u32(b, 0xFFFFFFFFu);  /* no url */
  put_u32(b, 0xFFFFFFFFu);  /* no msg */
}

/* Sends one reading: a pipeline batch of one item. Copies the packet frame
 * to packet and returns its length, or 0. */
static size_t send_reading(uint64_t compressor, double ts, double temperature,
                           unsigned char* packet, size_t packet_cap) {
  Buf record = {.len = 0};
  fact_record(&record, ts, temperature);
  Buf request = {.len = 0};
  put_u64(&request, compressor);
  put_u64(&request, kSenderCtx);
  put_u32(&request, 1); /* items */
  put_u32(&request, 0); /* no registry directory */
  put_u32(&request, kAid);
  request.bytes[request.len++] = 0; /* let the encoder choose the packet kind */
  put_u32(&request, (uint32_t)record.len);
  memcpy(request.bytes + request.len, record.bytes, record.len);
  request.len += record.len;

  /* The batch changes the context whatever the buffer: pass the bound. */
  const size_t cap = TV_PIPELINE_BATCH_OUT_BOUND(request.len, 0);
  unsigned char* result = malloc(cap);
  if (result == NULL) return 0;
  const int32_t n = tv_pipeline_batch_v1(request.bytes, request.len, result, cap);
  size_t len = 0;
  if (n >= 8) { /* u32 count, u32 length, frame */
    len = (size_t)result[4] << 24 | (size_t)result[5] << 16 | (size_t)result[6] << 8 | result[7];
    if (len > packet_cap || len + 8 > (size_t)n) len = 0;
    if (len > 0) memcpy(packet, result + 8, len);
  }
  free(result);
  return len;
}

/* Standard base64 with "=" padding, NUL-terminated: the decompress request
 * is JSON, so the frame travels in it as text. */
static void base64(const unsigned char* in, size_t n, char* out) {
  static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < n; i += 3) {
    const uint32_t v = (uint32_t)in[i] << 16 | (i + 1 < n ? (uint32_t)in[i + 1] << 8 : 0) |
                       (i + 2 < n ? in[i + 2] : 0);
    *out++ = abc[v >> 18];
    *out++ = abc[v >> 12 & 63];
    *out++ = i + 1 < n ? abc[v >> 6 & 63] : '=';
    *out++ = i + 2 < n ? abc[v & 63] : '=';
  }
  *out = '\0';
}

/* Receives one packet; writes the reply (NUL-terminated) to reply. */
static int receive_packet(const unsigned char* packet, size_t len, char* reply, size_t cap) {
  char b64[1024];
  char request[1100];
  if (len > 700) return 0;
  base64(packet, len, b64);
  const int n =
      snprintf(request, sizeof request, "{\"ctx_id\":%d,\"packet_b64\":\"%s\"}", kReceiverCtx, b64);
  /* A repeated decompression gives the same reply, so a short buffer could
   * simply be retried with the size returned; this one is large enough. */
  const int32_t got = tv_fusion_decompress_json_v1(request, (size_t)n, reply, cap - 1);
  if (got <= 0) return 0;
  reply[got] = '\0';
  return strstr(reply, "\"error\"") == NULL;
}

int main(void) {
  /* Configuration blob: precision 4 (what the receiver reads), seconds
   * become milliseconds, no unit or state tables. */
  const unsigned char config[13] = {0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  const uint64_t compressor = tv_compressor_create_v1(config, sizeof config);
  if (compressor == 0) return 1;

  static const char* const expected[2] = {"{\"__packet_meta__\":{\"base_cmd\":63,\"cmd\":63,",
                                          "{\"__packet_meta__\":{\"base_cmd\":127,\"cmd\":127,"};
  const char* const reading =
      "\"id\":\"th-0007\",\"s\":\"online\",\"s1_id\":\"t\",\"s1_s\":\"ok\","
      "\"s1_u\":\"celsius\",\"s1_v\":21.5,\"t_raw\":";
  int ok = 1;
  for (int i = 0; i < 2; ++i) {
    unsigned char packet[512];
    char reply[4096];
    const size_t len = send_reading(compressor, 1718236800.0 + 60 * i, 21.5, packet, sizeof packet);
    const int received = len > 0 && receive_packet(packet, len, reply, sizeof reply);
    printf("packet %d: %zu bytes\n  reply: %s\n", i + 1, len, received ? reply : "(none)");
    ok = ok && received && strncmp(reply, expected[i], strlen(expected[i])) == 0 &&
         strstr(reply, reading) != NULL;
  }
  tv_compressor_free_v1(compressor);
  puts(ok ? "the reading came back as sent, twice" : "the reading did not come back as sent");
  return ok ? 0 : 1;
}
