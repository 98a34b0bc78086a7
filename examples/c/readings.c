/* One reading sent as a packet and read back, with the reading calls:
 * reading structs in, packet frames out, and back to structs whose texts
 * live in a buffer the caller owns. Uses nothing but the public header.
 * Exits 0 when the reading comes back as sent. */
#include <stdio.h>
#include <string.h>

#include "tesseravolta_veziza.h"

/* Sends one reading from context 1; its packet's bytes go to out. */
static int send_reading(uint64_t compressor, tv_packet_v1* packet, unsigned char* out, size_t cap) {
  tv_sensor_v1 t = {.id = "t", .state = "ok", .unit = "celsius", .value = 21.4};
  tv_reading_v1 r = {.source = 7,
                     .device = "th-0007",
                     .state = "online",
                     .time = 1718236800000,
                     .sensors = &t,
                     .sensor_count = 1};
  tv_send_options_v1 o = {.compressor = compressor, .ctx_id = 1};
  int64_t n = tv_send_readings_v1(&o, &r, 1, packet, out, cap);
  if (tv_is_error_v1(n) || packet->status != TV_OK) {
    fprintf(stderr, "send: %s\n", tv_status_name_v1(tv_is_error_v1(n) ? n : packet->status));
    return 0;
  }
  return 1;
}

/* Receives it in context 2 and prints it. */
static int receive_reading(const tv_packet_v1* packet) {
  tv_receive_options_v1 o = {.ctx_id = 2, .precision = 4};
  tv_received_v1 got;
  char arena[512]; /* the reading's texts and sensors */
  int64_t n = tv_receive_packets_v1(&o, packet, 1, &got, arena, sizeof arena);
  if (tv_is_error_v1(n) || got.status != TV_OK) {
    fprintf(stderr, "receive: %s\n", tv_status_name_v1(tv_is_error_v1(n) ? n : got.status));
    return 0;
  }
  const tv_reading_v1* r = &got.reading;
  printf("%s %s %.0f %s=%g %s\n", r->device, r->state, r->time, r->sensors[0].id,
         r->sensors[0].value, r->sensors[0].unit);
  return strcmp(r->device, "th-0007") == 0 && r->sensors[0].value == 21.4;
}

int main(void) {
  tv_config_v1 config = {.precision = 4, .ms_normalize = 1};
  int64_t compressor = tv_compressor_from_config_v1(&config);
  if (tv_is_error_v1(compressor)) return 1;
  tv_packet_v1 packet;
  unsigned char bytes[512];
  int ok =
      send_reading((uint64_t)compressor, &packet, bytes, sizeof bytes) && receive_reading(&packet);
  tv_compressor_free_v1((uint64_t)compressor);
  return ok ? 0 : 1;
}
