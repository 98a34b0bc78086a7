/*
 * tesseravolta_veziza: compact sensor-reading transport, C interface.
 *
 * Conventions
 *  - Buffer results: an export that writes a byte string into the caller's
 *    buffer (out, out_cap) returns the number of bytes written (> 0), or
 *    -n when out is null or out_cap < n (nothing is written; the call has
 *    still run in full, state changes included), or 0 on failure. Nothing is
 *    written past the result and no NUL is added, except where noted.
 *  - A null input pointer or an input length of 0 makes a buffer-result
 *    export return 0 without doing anything.
 *  - Integers inside binary records are big-endian.
 *  - Handles are nonzero 64-bit numbers; 0 never names an object.
 *  - Every export may be called from any thread at any time. The library
 *    allocates nothing the caller frees and keeps no caller pointer.
 */
#ifndef TESSERAVOLTA_VEZIZA_H_
#define TESSERAVOLTA_VEZIZA_H_

#include <stddef.h>
#include <stdint.h>

#include "tesseravolta_veziza_version.h"

#if defined(__GNUC__)
#define TV_API __attribute__((visibility("default")))
#else
#define TV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version, standardize and placeholders ------------------------------ */

/* Writes TV_VERSION_TEXT ("tesseravolta_veziza/0.1.0") and a NUL (26 bytes).
 * @return : 1 when written, 0 when out is null or out_cap < 26. */
TV_API int32_t tv_veziza_version(char* out, size_t out_cap);

/* Process-wide counters since the library was loaded, as one JSON object:
 *   {"received":{"full":n,"unchanged":n,"diff":n},      packets read back
 *    "sent":{"full":n,"unchanged":n,"diff":n},          packets made
 *    "errors":{"invalid_json":n,"invalid_packet":n,"packet_too_short":n,
 *              "incomplete_header":n,"unknown_command":n,"crc16_mismatch":n,
 *              "receive_failed":n,"stale_base":n,"unauthenticated":n,
 *              "replay":n,"limit":n},                    error replies by error
 *    "refused":{"templates":n,"values":n,"signature_bytes":n,
 *               "context_bytes":n,"file_bytes":n},       refusals by limit
 *    "registry":{"loads":n,"load_failures":n,"saves":n,"save_failures":n,
 *                "moved_aside":n},                       registry files
 *    "evicted":{"contexts":n,"sources":n}}               let go to stay bounded
 * Groups and keys come in this order; later versions may add keys.
 * @return : the text length, or its negative when out is null or short. */
TV_API int32_t tv_counters_json_v1(void* out, size_t out_cap);

/* Writes "{}" whatever the input. @return : 2, or -2 when out is short. */
TV_API int32_t tv_standardize_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);

/* Not implemented: each writes {"ok":false,"error":"<name>_not_implemented"}.
 * @return : the text length (64, 63, 64, 63, 63, 61), or its negative when
 *           out is null or short. The input is never read. */
TV_API int32_t tv_handshake_negotiate_v1(const void* in, size_t in_len, void* out, size_t out_cap);
TV_API int32_t tv_node_dispatch_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);
TV_API int32_t tv_node_ensure_id_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);
TV_API int32_t tv_node_transmit_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);
TV_API int32_t tv_transporter_listen_v1(const void* in, size_t in_len, void* out, size_t out_cap);
TV_API int32_t tv_transporter_send_v1(const void* in, size_t in_len, void* out, size_t out_cap);

/* ---- Checksums, command codes, frame header, base62 ---------------------- */

/* CRC-8, MSB first, no reflection, no final XOR (0x07/0x00 is CRC-8/SMBUS).
 * @return : the CRC; init when data is null or len is 0. */
TV_API uint8_t tv_crc8(const void* data, size_t len, uint8_t poly, uint8_t init);

/* CRC-16, MSB first, no reflection, no final XOR (0x1021/0xFFFF is
 * CRC-16/IBM-3740). @return : the CRC; init when data is null or len is 0. */
TV_API uint16_t tv_crc16_ccitt_pub(const void* data, size_t len, uint16_t poly, uint16_t init);

/* @return : 1 for the data commands 63, 64, 127, 128, 170, 171; else 0. */
TV_API int32_t tv_cmd_is_data(uint8_t cmd);
/* @return : the plain form (64->63, 128->127, 171->170); any other code unchanged. */
TV_API uint8_t tv_cmd_normalize_data(uint8_t cmd);
/* @return : the secure form (63->64, 127->128, 170->171); any other code unchanged. */
TV_API uint8_t tv_cmd_secure_variant(uint8_t cmd);

/* Reads a frame header into out[0..8]: cmd, base_cmd, secure, route_count,
 * tid_offset, source_aid, tid, timestamp_raw, crc16_ok. out[9..] untouched.
 * @return : 1, or 0 (nothing written) when packet or out is null, len < 5,
 *           len < 4 * route_count + 12, or out_count < 9. */
TV_API int32_t tv_parse_header_min(const void* packet, size_t len, uint64_t* out, size_t out_count);

/* Writes the base62 text of value and a NUL; 13 bytes always suffice.
 * @return : 1, or 0 (nothing written) when out is null or too small. */
TV_API int32_t tv_b62_encode_i64(int64_t value, char* out, size_t out_cap);

/* Reads an optional "-" and base62 digits up to the NUL; a text with no NUL
 * in its first 256 bytes fails, and no byte past those is read. *ok (may be
 * null) is 1 on success.
 * @return : the value (wrapping modulo 2^64), or 0 with *ok = 0 on failure. */
TV_API int64_t tv_b62_decode_i64(const char* text, int32_t* ok);


/* ---- Compressor and compact fact text ----------------------------------- */

/* Creates a compressor from a configuration blob: precision (u32, 0-18),
 * ms_normalize flag (u8), then the unit and state tables (u32 count, then
 * pairs of u32-length-prefixed UTF-8 key and value). Keys fold A-Z to a-z.
 * @return : a new handle (1, 2, ... in creation order, never reused), or 0
 *           for a null, malformed or over-long blob. */
TV_API uint64_t tv_compressor_create_v1(const void* config, size_t config_len);

/* Releases a compressor; compressions already running on it finish normally.
 * @return : 1 when the handle was live, 0 for 0, unknown or freed handles. */
TV_API int32_t tv_compressor_free_v1(uint64_t handle);

/* Writes the compact fact text of one binary fact record.
 * @return : bytes written, -needed when out is null or too small, 0 for
 *           handle 0, an unknown handle, a null or empty or invalid record. */
TV_API int32_t tv_compress_fact_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                   size_t out_cap);

/* ---- Decomposition and fusion state handles ----------------------------- */

/* Splits a UTF-8 compact fact text (an "aid;" prefix is dropped) into its time
 * text, template and values. Reply: u32 T, u32 P, u32 V, T bytes of time text,
 * P bytes of template, then V values each as u32 length and bytes.
 * @return : reply length, -needed when out is null or short, 0 for input that
 *           is not UTF-8 or does not decompose (no "|", no "." before it, or
 *           a 0x01 byte or "{TS}" after the prefix). */
TV_API int32_t tv_auto_decompose_input(const void* in, size_t in_len, void* out, size_t out_cap);

/* Creates an empty fusion state.
 * @return : its handle (1000000 or more); never 0. */
TV_API uint64_t tv_fusion_state_create_v1(void);

/* Releases a fusion state; a call still using it finishes on its own.
 * @return : 1 when the handle was live, 0 otherwise (and for handle 0). */
TV_API int32_t tv_fusion_state_free_v1(uint64_t handle);

/* Replaces one source's templates with a SeedInput record (aid u32, count u32,
 * per template: tid u32, u32-length signature, u32 value count, u32-length
 * values), which must end exactly after its last template.
 * @return : 1 on success, 0 on failure (the state is then unchanged). */
TV_API int32_t tv_fusion_state_seed_v1(uint64_t handle, const void* in, size_t in_len);

/* Encodes a reading given as an ApplyInput record (aid u32, force_full u8,
 * u32-length signature, u32 value count, u32-length values). The state is
 * updated even when out is too small.
 * @return : FusionRecord length, -needed when out is null or short, 0 on failure. */
TV_API int32_t tv_fusion_state_apply_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                        size_t out_cap);

/* Applies a ReceiveInput record (aid u32, cmd u8, tid u32, u32-length time
 * text, u32-length payload) for cmd 127 or 170 and rebuilds the fact text.
 * The state is updated even when out is too small.
 * @return : text length, -needed when out is null or short, 0 on failure (the
 *           state is then unchanged). */
TV_API int32_t tv_fusion_state_receive_apply_v1(uint64_t handle, const void* in, size_t in_len,
                                                void* out, size_t out_cap);


/* ---- Limits on learned state --------------------------------------------- */

/* What one context (or state handle) may learn from the readings it sends
 * and the packets it receives. A field of 0 takes its default.
 *  - templates_per_source: templates one source holds (default 256, the ids a
 *    frame can name). Sending, a new signature past the limit, or past id
 *    255, takes over the id of the source's least recently used template
 *    among 0..255 (its signature is forgotten; the full packet announces the
 *    id again); a source seeded with ids above 255 counts on, and past the
 *    limit its new signatures are refused. Receiving, a full packet for a
 *    new template id past the limit is refused.
 *  - values_per_template: values one template holds (default 1024).
 *  - signature_bytes: bytes of one template text (default 262144).
 *  - context_bytes: bytes the context's templates hold, counted as the
 *    state holds them (strings, lists and map entries; default 64 MiB). A
 *    context over it lets go of its least recently used sources (they come
 *    back from their registry file when a root is given); what one source
 *    alone could not hold is refused.
 * A refused reading or packet changes nothing. The fusion run and fusion
 * decompress reply {"error":"limit","limit":"<name>"}, <name> one of
 * "templates", "values", "signature_bytes", "context_bytes"; the pipeline
 * batch gives the item an empty entry; tv_fusion_state_apply_v1,
 * tv_fusion_state_receive_apply_v1 and tv_fusion_state_seed_v1 return 0.
 * Refusals and let-go sources are counted (tv_counters_json_v1). Registry
 * files past the limits are not loaded. */
#define TV_LIMIT_TEMPLATES_PER_SOURCE 256u
#define TV_LIMIT_VALUES_PER_TEMPLATE 1024u
#define TV_LIMIT_SIGNATURE_BYTES 262144u
#define TV_LIMIT_CONTEXT_BYTES 67108864u

typedef struct tv_limits_v1 {
  uint32_t templates_per_source;
  uint32_t values_per_template;
  uint32_t signature_bytes;
  uint32_t reserved; /* must be 0 */
  uint64_t context_bytes;
} tv_limits_v1;

/* Sets the limits of context ctx_id (0 means 1), creating the context when
 * new. They hold for what is learned from then on; lower byte budgets let go
 * of sources at once. A context dropped after an idle hour, or to make room
 * for a new one, comes back with the defaults.
 * @return : 1, or 0 when limits is null or reserved is not 0. */
TV_API int32_t tv_context_set_limits_v1(uint64_t ctx_id, const tv_limits_v1* limits);
/* The same for a state made by tv_fusion_state_create_v1.
 * @return : 1, or 0 for handle 0, an unknown handle, a null limits or a
 *           reserved field that is not 0. */
TV_API int32_t tv_fusion_state_set_limits_v1(uint64_t handle, const tv_limits_v1* limits);

/* ---- Request operations -------------------------------------------------- */

/* An output buffer of TV_FUSION_RUN_OUT_BOUND(in_len) bytes always holds the
 * reply of tv_fusion_run_json_v1 / tv_fusion_relay_json_v1. Pass one that
 * large: a size query runs the operation, so a retry would get the packet of
 * the advanced state (an unchanged packet instead of the full one). */
#define TV_FUSION_RUN_OUT_BOUND(in_len) ((in_len) + 16 < 33 ? (size_t)33 : (size_t)(in_len) + 16)

/* Sending side in one call. Request: {"ctx_id":u64, "raw_input":"aid;text",
 * "strategy":"full"|"full_packet"|..., "src_aid":u32|null,
 * "registry_root":dir|null} or the array [ctx_id, raw_input, ...].
 * @return : packet length (raw frame bytes), or the length of
 *           {"error":"invalid_json"} / {"error":"auto_decompose_failed"} /
 *           {"error":"limit","limit":"<name>"} (see the limits above);
 *           negated when out is short (the state has advanced anyway);
 *           0 when the packet cannot be built (a template id above 255 that
 *           a host seeded, bad time text) or in is null/empty. */
TV_API int32_t tv_fusion_run_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);
/* Same operation, same results as tv_fusion_run_json_v1. */
TV_API int32_t tv_fusion_relay_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);

/* Applies one packet, {"ctx_id":u64,"packet_b64":"<base64>","registry_root":"<dir>"|null}
 * or [ctx_id, packet_b64, root?], to the context and replies with its reading as JSON.
 * A full packet past the context's limits gets {"error":"limit","limit":"<name>"}
 * and teaches nothing; it is refused while its body is split, so it costs
 * about twice its size. One whose body does not decompose is refused the
 * same way when it has more "|" than a template may have values.
 * @return : reply length ({"error":...} replies too), -needed when out is null or short
 *           (applied anyway; a repeat gives the same reply), 0 for null or empty input. */
TV_API int32_t tv_fusion_decompress_json_v1(const void* in, size_t in_len, void* out,
                                            size_t out_cap);

/* An output buffer of TV_PIPELINE_BATCH_OUT_BOUND(in_len, v) bytes always
 * holds the result of tv_pipeline_batch_v1, where v is the length of the
 * longest replacement text in the compressor's unit and state tables (0 when
 * both are empty); the exact limit is 8 + (6 + v) * (in_len - 24 - R). Pass
 * one that large: like a short buffer, a size query runs the whole batch and
 * changes the context for good, so a retry would get other packets. */
#define TV_PIPELINE_BATCH_OUT_BOUND(in_len, v) ((size_t)(6 + (size_t)(v)) * (size_t)(in_len))

/* Compresses, fusion-encodes and frames a batch of binary fact records in one
 * context. Request: u64 compressor handle, u64 ctx_id (0 means 1), u32 item
 * count N, u32 root length R, R bytes of registry root directory (none when
 * empty, not UTF-8 or holding a NUL), then N items: u32 aid, u8 force flag
 * (nonzero: full packet), u32 record length L, L bytes of fact record.
 * Result: u32 N, then per item a u32 length and a packet frame; length 0
 * (no bytes) for an item that gave no packet. An item cut off by the end of
 * the input gets one such entry and ends the result; bytes after item N are
 * ignored.
 * @return : result length, -needed when out is null or short (the state has
 *           advanced anyway), 0 for a request shorter than 24 + R bytes, a
 *           compressor handle that is 0, unknown or freed (the context is
 *           then untouched), or a result above 2147483647 bytes. */
TV_API int32_t tv_pipeline_batch_v1(const void* in, size_t in_len, void* out, size_t out_cap);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSERAVOLTA_VEZIZA_H_ */
