/* Uses the public header from C and checks a few answers end to end. */
#include <stdio.h>
#include <string.h>

#include "tesseravolta_veziza.h"

static int failures = 0;
#define CHECK(cond)                                             \
  do {                                                          \
    if (!(cond)) {                                              \
      fprintf(stderr, "%s:%d: CHECK(%s)\n", __FILE__, __LINE__, #cond); \
      failures++;                                               \
    }                                                           \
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

  if (failures == 0) printf("c api: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
