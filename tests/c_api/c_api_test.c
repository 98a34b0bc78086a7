/* Uses the public header from C and checks a few answers end to end. */
#include <stdio.h>
#include <string.h>

#include "tesseravolta_veziza.h"

static int failures = 0;
#define CHECK(cond)                                                     \
  do {                                                                  \
    if (!(cond)) {                                                      \
      fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
      failures++;                                                       \
    }                                                                   \
  } while (0)

int main(void) {
  char version[32];
  CHECK(tv_veziza_version(version, sizeof version) == 1);
  CHECK(strcmp(version, "tesseravolta_veziza/0.1.0") == 0);

  char out[128];
  CHECK(tv_standardize_json_v1(NULL, 0, out, sizeof out) == 2);
  CHECK(memcmp(out, "{}", 2) == 0);
  CHECK(tv_transporter_send_v1(NULL, 0, NULL, 0) == -61);

  {
    /* "a.b|x>y:1|" decomposes into a 36-byte reply. */
    const char text[] = "a.b|x>y:1|";
    CHECK(tv_auto_decompose_input(text, sizeof text - 1, out, sizeof out) == 36);
    CHECK(tv_auto_decompose_input(text, sizeof text - 1, NULL, 0) == -36);
  }
  {
    uint64_t state = tv_fusion_state_create_v1();
    CHECK(state >= 1000000u);
    CHECK(tv_fusion_state_free_v1(state) == 1);
    CHECK(tv_fusion_state_free_v1(state) == 0);
  }
  {
    /* A second-form batch of no items: flags, full_every, count and root
     * length after the handle and the context; an unknown flag bit is
     * refused. The macros are usable from C. */
    unsigned char req[32] = {0};
    uint64_t handle = tv_compressor_create_v1("\0\0\0\0\0\0\0\0\0\0\0\0\0", 13);
    int i;
    for (i = 0; i < 8; ++i) req[i] = (unsigned char)(handle >> (56 - 8 * i));
    req[19] = TV_BATCH_FLAG_CHECK | TV_BATCH_FLAG_STRICT | TV_BATCH_FLAG_COMPACT;
    CHECK(TV_PIPELINE_BATCH_V2_OUT_BOUND(sizeof req, 0) >= 4);
    CHECK(tv_pipeline_batch_v2(req, sizeof req, out, sizeof out) == 4);
    req[19] = 32;
    CHECK(tv_pipeline_batch_v2(req, sizeof req, out, sizeof out) == 0);
    CHECK(TV_BATCH_PACKET == 0 && TV_BATCH_STRICT_URL == 9);
    CHECK(tv_compressor_free_v1(handle) == 1);
  }

  if (failures == 0) printf("c api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
