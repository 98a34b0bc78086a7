/*
 * tesseravolta_veziza: compact sensor-reading transport, C interface.
 *
 * This header is the whole contract: every record, request and reply the
 * exports read or write is laid out here.
 *
 * The road of a reading
 *   The short road (see "Readings" below): tv_compressor_from_config_v1
 *   once, then tv_send_readings_v1 (reading structs in, packets out) and
 *   tv_receive_packets_v1 (packets in, reading structs out); the texts of a
 *   received reading point into a buffer the caller owns.
 *   The long road, through binary records and JSON:
 *   sender:   tv_compressor_create_v1 (configuration blob, once), then per
 *             batch tv_pipeline_batch_v1 (binary fact records in, one packet
 *             frame per reading out). Or, from compact fact text,
 *             tv_fusion_run_json_v1 (one packet per call).
 *   receiver: tv_fusion_decompress_json_v1 per packet (base64 of the frame
 *             in a JSON request, the reading out as a JSON object), or
 *             tv_fusion_receive_batch_v1 (many frames of one context in,
 *             the same replies out).
 *   Both sides keep their state in a context named by a 64-bit ctx_id; the
 *   first full packet of a source teaches the receiving context its
 *   template, later packets carry only what changed.
 *
 * Sections, in order: version, counters, last error and placeholders;
 * packet frame, checksums, command codes and base62; compressor and compact
 * fact text; decomposition and fusion state handles; limits on learned
 * state; request operations; readings; source keys; registry store.
 *
 * Conventions
 *  - Buffer results: an export that writes a byte string into the caller's
 *    buffer (out, out_cap) returns the number of bytes written (> 0), or
 *    -n when out is null or out_cap < n (nothing is written; the call has
 *    still run in full, state changes included), or 0 on failure. Nothing is
 *    written past the result and no NUL is added, except where noted. A
 *    result longer than 2147483647 bytes gives 0.
 *  - Errors come back in three ways. Exports with a binary result say 0 and
 *    nothing else (each lists its causes below). The JSON request exports
 *    (tv_fusion_run_json_v1, tv_fusion_relay_json_v1,
 *    tv_fusion_decompress_json_v1) reply with one of the fixed error texts
 *    listed at each, under the same convention (positive length when it
 *    fits, its negation when not), and give 0 only where noted. The reading
 *    calls (see "Readings") return a count or a negated status, and give
 *    each reading or packet a status of its own; they do not use the
 *    buffer convention: a call short of room stops before what does not
 *    fit, which it leaves unchanged.
 *  - A null input pointer or an input length of 0 makes a buffer-result
 *    export return 0 without doing anything.
 *  - Integers inside binary records are unsigned and big-endian, without
 *    padding. A "string" is a u32 length L and L bytes of UTF-8 (L may be 0,
 *    no terminator). Records must end exactly after their last field.
 *  - Handles are nonzero 64-bit numbers; 0 never names an object. Handles
 *    are never reused within a process.
 *  - Every export may be called from any thread at any time. The library
 *    allocates nothing the caller frees and keeps no caller pointer (but
 *    the registry store a host sets), and has no set-up or shut-down call:
 *    its process-wide tables live until exit. It starts no threads and
 *    opens no sockets; its only outside effects are the registry files
 *    under the roots a caller names.
 *  - A size read from an input never makes the library allocate more than
 *    the input can fill; a record that declares more than it holds fails.
 *
 * Faults
 *    Nothing an input can cause crosses an export: no C++ exception, no
 *    abort, no read or write outside the caller's buffers. Every failure
 *    that comes from the arguments (null pointers, short buffers, malformed
 *    records, unknown handles, hostile packets) ends in the export's
 *    documented result. Exhausted memory ends the process (abort) instead
 *    of returning, as would a broken internal invariant, a fault no input
 *    can cause; so no caller ever meets a lock or table left half-changed.
 *
 * Stability
 *    The stable v1 surface is the plain packet frame below and the exports
 *    of the first release: tv_veziza_version, tv_crc8, tv_crc16_ccitt_pub,
 *    tv_cmd_is_data, tv_cmd_normalize_data, tv_cmd_secure_variant,
 *    tv_parse_header_min, tv_b62_encode_i64, tv_b62_decode_i64,
 *    tv_compressor_create_v1, tv_compressor_free_v1, tv_compress_fact_v1,
 *    tv_auto_decompose_input, tv_fusion_state_create_v1,
 *    tv_fusion_state_free_v1, tv_fusion_state_seed_v1,
 *    tv_fusion_state_apply_v1, tv_fusion_state_receive_apply_v1,
 *    tv_fusion_run_json_v1, tv_fusion_relay_json_v1,
 *    tv_fusion_decompress_json_v1 and tv_pipeline_batch_v1, with their
 *    records, replies, error texts and the registry file layout. They keep
 *    their declarations and results; a change comes as a new export beside
 *    the old one (as tv_pipeline_batch_v2 beside tv_pipeline_batch_v1), and
 *    anything new on the wire is asked for, never a change of the default.
 *    May still change: the placeholders (tv_standardize_json_v1,
 *    tv_handshake_negotiate_v1, tv_node_*, tv_transporter_*), which will do
 *    real work one day; and what came after the first release, whose
 *    declarations stay but whose records may gain flags, statuses and
 *    fields: tv_counters_json_v1 (keys may be added), tv_last_error_v1 (its
 *    texts are for people), the limits (tv_context_set_limits_v1,
 *    tv_fusion_state_set_limits_v1, tv_registry_file_limit_set_v1), the
 *    check and MAC routes of the frame, the source keys (tv_source_key_*,
 *    tv_context_require_keys_v1, tv_source_replay_*), the registry store
 *    and journal (tv_registry_store_set_v1, tv_context_forget_source_v1,
 *    tv_registry_journal_*, and the journal's file format),
 *    tv_fusion_receive_batch_v1, tv_pipeline_batch_v2, and the reading
 *    calls (tv_compressor_from_config_v1, tv_send_readings_v1,
 *    tv_receive_packets_v1, tv_is_error_v1, tv_status_name_v1), their
 *    structs and statuses.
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

/* ---- Version, counters, last error and placeholders --------------------- */

/* Writes TV_VERSION_TEXT ("tesseravolta_veziza/0.1.0") and a NUL (26 bytes).
 * @return : 1 when written, 0 when out is null or out_cap < 26. */
TV_API int32_t tv_veziza_version(char* out, size_t out_cap);

/* Process-wide counters since the library was loaded, as one JSON object:
 *   {"received":{"full":n,"unchanged":n,"diff":n},      packets read back
 *    "sent":{"full":n,"unchanged":n,"diff":n},          packets made
 *    "errors":{"invalid_json":n,"invalid_packet":n,"packet_too_short":n,
 *              "incomplete_header":n,"unknown_command":n,"crc16_mismatch":n,
 *              "receive_failed":n,"stale_base":n,"unauthenticated":n,
 *              "replay":n,"limit":n,"source_let_go":n,
 *              "source_unnamed":n},  error replies by error
 *    "refused":{"templates":n,"values":n,"signature_bytes":n,
 *               "context_bytes":n,"file_bytes":n},       refusals by limit
 *    "registry":{"loads":n,"load_failures":n,"saves":n,"save_failures":n,
 *                "moved_aside":n,"journal_damage":n,
 *                "journal_full":n},                      registry files
 *    "evicted":{"contexts":n,"sources":n}}               let go to stay bounded
 * Groups and keys come in this order; later versions may add keys.
 * @return : the text length, or its negative when out is null or short. */
TV_API int32_t tv_counters_json_v1(void* out, size_t out_cap);

/* Writes a short reason, and a NUL, for the last failure on this thread of
 * an export that says 0 without a reply text: tv_compressor_create_v1,
 * tv_compress_fact_v1, tv_auto_decompose_input, tv_fusion_state_seed_v1,
 * tv_fusion_state_apply_v1, tv_fusion_state_receive_apply_v1,
 * tv_pipeline_batch_v1, and tv_fusion_run_json_v1, tv_fusion_relay_json_v1
 * and tv_fusion_decompress_json_v1 when they return 0. Examples: "handle 0",
 * "null or empty input", "unknown compressor handle", "malformed fact
 * record". Calls that succeed leave the reason as it was; other exports
 * neither set nor clear it. The texts are for people and may change.
 * @return : the reason's length without the NUL (0: no failure on this
 *           thread yet), or -(length + 1) when out is null or out_cap is
 *           smaller (nothing written). 64 bytes always suffice. */
TV_API int32_t tv_last_error_v1(char* out, size_t out_cap);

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

/* ---- Packet frame, checksums, command codes, base62 ---------------------- */

/* Packet frame, as every sending export writes it and every receiving one
 * reads it. Integers are big-endian; R is the route count, B the body length.
 *
 *   field      bytes  plain          check route      MAC route
 *   cmd          1    63, 127, 170   63, 127, 170     64, 128, 171
 *   R            1    1              2                2, or 3 with a check
 *   routes      4R    aid            check, aid       MAC, [check,] aid
 *   tid          1    template id (0-255)
 *   timestamp    6    48-bit count, the reading's milliseconds
 *   body         B    cmd 63/64: the "aid;" line (aid, ";" and the compact
 *                     fact text); 127/128: nothing; 170/171: the
 *                     differential payload of tv_fusion_state_apply_v1
 *   body CRC     1    CRC-8 of the B body bytes (poly 0x07, init 0x00)
 *   frame CRC    2    CRC-16 of every byte before it (poly 0x1021, init 0xFFFF)
 *
 * A frame is 12 + 4R + B bytes: B + 16 plain, B + 20 with one route in
 * front of the source, B + 24 with both. The last route is always the
 * source, so a receiver that knows neither route in front of it reads every
 * frame as a plain one (a secure code folds to its plain form). The routes
 * in front of the source:
 *  - MAC: route 0 exactly when cmd is 64, 128 or 171 and R >= 2. The first
 *    four bytes, big-endian, of
 *      HMAC-SHA-256(key, frame[0..2) || frame[6 .. len-2))
 *    that is every frame byte except the MAC's own four and the CRC-16
 *    trailer, under the source's 32-byte key (see Source keys below); the
 *    CRC-16 is computed last, over the MAC too.
 *  - check: the route just before the source, when that is not the MAC and
 *    its most significant byte is the marker 0xC4. The other three bytes
 *    (big-endian) are a 24-bit hash of the compact fact text the receiver
 *    must read: for a full packet the body after its first ";" (the whole
 *    body without one), otherwise the text rebuilt from the template with
 *    the time text as the frame carries it (8 base64url characters of the 6
 *    timestamp bytes).
 *    Hash: FNV-1a 32-bit (offset basis 2166136261, prime 16777619,
 *    h = (h ^ byte) * prime over the bytes), folded to 24 bits as
 *    (h >> 24) ^ (h & 0xFFFFFF). A sender asks for it with "check" (fusion
 *    run) or TV_BATCH_FLAG_CHECK (pipeline batch); see "Rebuild check"
 *    below for what a receiver does with it.
 *  - any other route in front of the source is ignored.
 * Example: cmd 63, aid 42, tid 24, time text "AYvP5WgA" and body "abc" give
 *   3F 01 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F 26 EB
 * (CRC-8 0x5F, CRC-16 0x26EB); sealed under the key 00 01 02 ... 1F it is
 *   40 02 D5 25 DE 87 00 00 00 2A 18 01 8B CF E5 68 00 61 62 63 5F CA 41. */

/* Compact frame, for links where every byte costs (radio): the same readings
 * in a few bytes, sent only where a sender asks for it ("compact" in the
 * fusion run, TV_BATCH_FLAG_COMPACT), told apart from the frame above by its
 * first byte: 0xC0 to 0xEF, which no plain frame begins with. Varints are
 * LEB128 (seven bits a byte, least significant first, the top bit set on all
 * but the last byte).
 *
 *   field     bytes   content
 *   first       1     11kksxnn: kk kind (00 full, 01 unchanged,
 *                     10 differential), s sealed, x a flags byte follows,
 *                     nn the source id's bytes less one
 *   flags       1     when x: 00000lta (not 0): a absolute time, t a
 *                     template id byte follows (else the id is 24), l the
 *                     link names the source (no source id follows, nn 0)
 *   source     1-4    aid, big-endian, in as few bytes as it needs; unless l
 *   tid         1     when t
 *   time        -     full: none (the text holds it); with a: 6 bytes, the
 *                     48-bit count; else a varint of n bytes (up to 5): the
 *                     low 7n - 2 bits of time / unit, << 2 | u (units 1 ms,
 *                     10 ms, 1 s, 1 min for u = 0..3), read as the time
 *                     nearest to the last packet of the template that ends
 *                     in them with that packet's remainder by the unit
 *   body        -     full: the compact fact text (no "aid;"); unchanged:
 *                     nothing; differential: mask, then changes
 *   MAC         4     when s: first 4 bytes of HMAC-SHA-256(key, every byte
 *                     before it || L || the reading's text), the source's key
 *   check       3     low 24 bits of CRC-32C (Castagnoli) over every byte
 *                     before it, then L, then, but for a full frame, the
 *                     reading's text
 * L is nothing unless l: see "The link names the source" below.
 * The reading's text is the one the receiver reads: the body of a full frame,
 * else the template filled with the time text (8 base64url characters of
 * the 6 time bytes) and the values. So one check catches both a damaged
 * packet and one read against another base than it was made from (a lost
 * differential packet, a receiver restarted from an older registry): that
 * packet gets "stale_base" and changes nothing. A time field with no base on
 * the receiving side (a template read from a file) is stale too; a sender
 * without one sends the time whole.
 * Differential body. mask: a varint as long as it needs, bit j for the j-th
 * value in this order: the values whose stored text holds no "." in slot
 * order, then the others. changes: per set bit,
 * lowest first, a varint v of n bytes: v & 3 = 3 a text of v >> 2 bytes
 * follows, the new value; otherwise (only where the stored text is a number,
 * a base62 integer as written) a number in steps of 10^k (v & 3 = 0),
 * 10^(k-1) (1) or 1 (2), where k is the number of decimal zeros the stored
 * number ends in (up to 18; 0 for 0), and v >> 2 the low 7n - 2 bits (n up
 * to 9) of the new number's count of steps: it is the number nearest to the
 * stored one that ends in them and keeps its remainder by the step. Numbers
 * and times so read right even against a base a few packets old (a lost
 * packet); where not, the check says so.
 * Example: source 42, time 1700000000000 ms ("AYvP5WgA"):
 *   full "dev7.U.AYvP5WgA|t1>ok.Cel:yC|"     C0 2A, the 29 text bytes, 91 37 0B
 *   a minute later, "yC" (2146) now 2156:   E0 2A 5B 01 30 12 42 B3
 *     (time: minute 28333334, low bits 22, << 2 | 3; mask: the one number;
 *     change: 2156's low bits 12, << 2)
 *   a minute after that, unchanged:         D0 2A 5F 82 0D 3B
 * The link names the source. Where the link already tells the devices apart
 * (a radio's own address, a subject per device), a sender leaves the id out
 * ("link_source" in the fusion run, TV_BATCH_FLAG_LINK_SOURCE beside
 * TV_BATCH_FLAG_COMPACT): the flags byte has l, nn is 0, no source bytes
 * follow. The receiver's caller names the source for each packet ("link_aid"
 * in the decompress request, TV_RECEIVE_FLAG_LINK_AID in the receive batch,
 * tv_receive_linked_packets_v1); a frame with l and no source given is
 * refused as "source_unnamed" (TV_E_SOURCE_UNNAMED) and changes nothing. L,
 * in the check and the MAC, is then the 4 bytes, big-endian, of the source
 * id: of the sender's source on sending, of the caller's on receiving. So a
 * packet delivered for another device than it was sent for fails its check
 * as a damaged one does (a full frame: the CRC16 mismatch reply; others
 * "stale_base") and its MAC, and never reads as that device's reading.
 * Keys, the replay window and keyframes are those of the source named.
 * Example: the readings above, the link naming source 42 (L = 00 00 00 2A):
 *   full                                    C4 04, the 29 text bytes, 4A 6F 34
 *   a minute later, "yC" now 2156:          E4 04 5B 01 30 3D BC 78
 *   a minute after that, unchanged:         D4 04 5F A0 88 3B
 * Reaching back. A changed number is written, by default, in as few low bits
 * as read right against the value the sender sent last; a receiver that lost
 * the packet before may hold a value outside their window, and then stays
 * stale on that value until the source's next full packet (where a plain
 * frame's text would put it right at the value's next change). A sender for
 * a lossy link asks instead ("reach_back" in the fusion run,
 * TV_BATCH_FLAG_REACH_BACK beside TV_BATCH_FLAG_COMPACT) that each changed
 * number be wide enough to be read right from any number the value held
 * since the template's last full packet (in steps of one where the numbers
 * since did not all end in as many decimal zeros; as a text past a range of
 * 2^24 steps): a receiver that lost packets reads each value right at its
 * next change, as with plain frames. The layout is the one above, so every
 * receiver reads such frames without being told. It costs bytes: on a
 * generated day of 300 devices (2 % of the packets lost and 2 % swapped, no
 * keyframes) 16.2 bytes a reading instead of 13.0, and 95 523 stale packets
 * instead of 310 302 (a checked plain frame: 95 521, at 29.1 bytes); with
 * keyframes every 64 packets 15.8 bytes and 49 123 stale instead of 13.7
 * and 118 077. Unchanged frames and full frames are as without it. */

/* CRC-8, MSB first, no reflection, no final XOR (0x07/0x00 is CRC-8/SMBUS).
 * @return : the CRC; init when data is null or len is 0. */
TV_API uint8_t tv_crc8(const void* data, size_t len, uint8_t poly, uint8_t init);

/* CRC-16, MSB first, no reflection, no final XOR (0x1021/0xFFFF is
 * CRC-16/IBM-3740). @return : the CRC; init when data is null or len is 0. */
TV_API uint16_t tv_crc16_ccitt_pub(const void* data, size_t len, uint16_t poly, uint16_t init);

/* The command codes of the data packets (a frame's first byte): full,
 * unchanged, differential, and the secure form of each, one more, which marks
 * a frame that may carry a MAC. */
#define TV_CMD_FULL 63u
#define TV_CMD_FULL_SECURE 64u
#define TV_CMD_UNCHANGED 127u
#define TV_CMD_UNCHANGED_SECURE 128u
#define TV_CMD_DIFFERENTIAL 170u
#define TV_CMD_DIFFERENTIAL_SECURE 171u

/* @return : 1 for the data commands 63, 64, 127, 128, 170, 171; else 0. */
TV_API int32_t tv_cmd_is_data(uint8_t cmd);
/* @return : the plain form (64->63, 128->127, 171->170); any other code unchanged. */
TV_API uint8_t tv_cmd_normalize_data(uint8_t cmd);
/* @return : the secure form (63->64, 127->128, 170->171); any other code unchanged. */
TV_API uint8_t tv_cmd_secure_variant(uint8_t cmd);

/* Reads a frame header into out[0..8]: cmd, base_cmd, secure (1 when cmd is
 * 64, 128 or 171), route_count, tid_offset (4 * route_count + 2), source_aid
 * (the last route id, 0 without routes), tid, timestamp_raw, crc16_ok (1 when
 * the trailer matches). out[9..] untouched.
 * @return : 1, or 0 (nothing written) when packet or out is null, len < 5,
 *           len < 4 * route_count + 12, or out_count < 9. */
TV_API int32_t tv_parse_header_min(const void* packet, size_t len, uint64_t* out, size_t out_count);

/* Writes the base62 text of value and a NUL: "-" for a negative value, then
 * the digits 0-9 a-z A-Z (values 0 to 61), most significant first, "0" for
 * zero; 13 bytes always suffice.
 * @return : 1, or 0 (nothing written) when out is null or too small. */
TV_API int32_t tv_b62_encode_i64(int64_t value, char* out, size_t out_cap);

/* Reads an optional "-" and base62 digits up to the NUL; a text with no NUL
 * in its first 256 bytes fails, and no byte past those is read. *ok (may be
 * null) is 1 on success.
 * @return : the value (wrapping modulo 2^64), or 0 with *ok = 0 on failure. */
TV_API int64_t tv_b62_decode_i64(const char* text, int32_t* ok);

/* ---- Compressor and compact fact text ----------------------------------- */

/* Creates a compressor from a configuration blob:
 *   offset 0  u32 precision      decimals kept for values, 0-18 (the receiver
 *                                reads values with 4: use 4 for round trips)
 *   offset 4  u8  ms_normalize   nonzero: timestamps below 1e11 are seconds
 *                                and become milliseconds
 *   offset 5  u32 N1, then N1 pairs of strings (key, value): the unit table
 *   then      u32 N2, then N2 pairs of strings: the state table
 * The shortest blob is 13 bytes (both counts 0). Keys fold A-Z to a-z (no
 * other byte changes); a later pair for the same folded key replaces the
 * earlier. Lookups are whole-string: a unit name or state word equal to a key
 * after folding is written as the value, anything else as it stands.
 * @return : a new handle (1, 2, ... in creation order), or 0 for a null blob,
 *           one shorter than 13 bytes, precision above 18, a string running
 *           past the end or not UTF-8, or bytes after the last pair. */
TV_API uint64_t tv_compressor_create_v1(const void* config, size_t config_len);

/* Releases a compressor; compressions already running on it finish normally.
 * @return : 1 when the handle was live, 0 for 0, unknown or freed handles. */
TV_API int32_t tv_compressor_free_v1(uint64_t handle);

/* The binary fact record: one reading of one device.
 *   string   device_id
 *   string   device_state      written through the state table
 *   f64      timestamp         IEEE 754 binary64, big-endian; seconds or
 *                              milliseconds since 1970 (see ms_normalize);
 *                              the packet keeps the low 48 bits of the whole
 *                              milliseconds (NaN and negative give 0)
 *   u32      sensor count S, then S sensor entries:
 *     string sensor_id
 *     string sensor_state      written through the state table
 *     f64    value             kept to the compressor's precision
 *     string unit              e.g. "km/h", "1000m"; "" and "unknown" mean
 *                              an unknown unit; names go through the unit table
 *   opt      geohash
 *   opt      url               a leading "https://" is not carried
 *   opt      msg
 * An opt(ional string) is u32 0xFFFFFFFF for absent, else a string (L = 0 is
 * present and empty). The smallest record is 32 bytes. The strings may not
 * hold the compact text's separators ("|" anywhere, "." in ids and states,
 * ">" in sensor ids, ";" and "@") if the reading is to come back as sent.
 *
 * Compact fact text, what tv_compress_fact_v1 writes and what
 * tv_fusion_run_json_v1 takes after "aid;":
 *   device_id "." state "." time "|"          time: 8 base64url characters
 *   per sensor: id ">" state "." unit ":" value "|"
 *                                             value: base62 of value * 10^precision
 *   "&" geohash "|"   "#" base64url(url) "|"   "@" base64url(msg)   (when present)
 *
 * Writes the compact fact text of one binary fact record.
 * @return : bytes written, -needed when out is null or too small (nothing
 *           else happens; the call may be repeated), 0 for handle 0, an
 *           unknown or freed handle, a null or empty or invalid record. */
TV_API int32_t tv_compress_fact_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                   size_t out_cap);

/* ---- Decomposition and fusion state handles ----------------------------- */

/* Splits a UTF-8 compact fact text (an "aid;" prefix is dropped) into its time
 * text, template and values. Reply: u32 T, u32 P, u32 V, T bytes of time text,
 * P bytes of template (the text with "{TS}" in place of the time and a 0x01
 * byte in place of each value: two per sensor, "state.unit" and the value
 * text), then V values each as u32 length and bytes.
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
 * updated even when out is too small: pass 10 bytes plus the values' room.
 * FusionRecord: u8 cmd (63 full, 127 unchanged, 170 differential), u32 tid,
 * u8 flags (0x01 new template, 0x02 values stored, 0x04 full body: set
 * exactly for cmd 63), u32 payload length P, P bytes of payload. The payload
 * of 170 is a value mask of ceil(n/8) bytes (value i is bit i mod 8 of byte
 * ceil(n/8) - 1 - i/8) and then, per changed value in index order, a length
 * byte and the bytes; 63 and 127 have none. Changes that a differential
 * cannot carry (more than 128 values, a changed value above 255 bytes) give
 * a full record instead.
 * @return : FusionRecord length, -needed when out is null or short, 0 for
 *           handle 0, an unknown or freed handle, or a malformed record. */
TV_API int32_t tv_fusion_state_apply_v1(uint64_t handle, const void* in, size_t in_len, void* out,
                                        size_t out_cap);

/* Applies a ReceiveInput record (aid u32, cmd u8, tid u32, u32-length time
 * text, u32-length payload) for cmd 127 or 170 and rebuilds the fact text.
 * The state is updated even when out is too small.
 * @return : text length, -needed when out is null or short, 0 (the state
 *           then unchanged) for handle 0, an unknown handle, a malformed
 *           record, another cmd, a tid the source does not hold, or a
 *           payload that does not fit the template's values. */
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
 *    state holds them (strings, lists and map entries; default 2 GiB). A
 *    context over it lets go of its least recently used sources (they come
 *    back from their registry file when a root is given, and otherwise get
 *    the reply source_let_go until their next full packet; the context
 *    remembers them in 8 to 16 bytes each beside its budget, in at most a
 *    quarter of it and up to 4 million sources); what one source alone could not
 *    hold is refused. What a source costs: for readings of
 *    three to five sensors with a geohash, about 0.95 KB sending (its memo
 *    of the last record included) and 0.69 KB receiving; a receiving context
 *    also keeps the compiled forms of its 4096 most recently read templates
 *    (about 2 KB each, in at most a sixteenth of its budget), and compiles
 *    the form of any other again when it reads it. The default so holds
 *    about 2,200,000 such sources sending and 3,100,000 receiving in one
 *    context.
 * A refused reading or packet changes nothing. The fusion run and fusion
 * decompress reply {"error":"limit","limit":"<name>"}, <name> one of
 * "templates", "values", "signature_bytes", "context_bytes" or
 * "registry_files" (see tv_registry_file_limit_set_v1); the pipeline
 * batch gives the item an empty entry; tv_fusion_state_apply_v1,
 * tv_fusion_state_receive_apply_v1 and tv_fusion_state_seed_v1 return 0.
 * Refusals and let-go sources are counted (tv_counters_json_v1). Registry
 * files past the limits are not loaded.
 *
 * Beyond each context's budget, all contexts and state handles of the
 * process share one budget (TV_LIMIT_PROCESS_BYTES, 4 GiB by default;
 * tv_process_limit_set_v1). A context draws on it in steps of an eighth of
 * what it holds (64 KiB at least) and gives back what it no longer needs;
 * one that gets no more lets go of its own least recently used sources as
 * over its context budget. So the process holds at most about that many
 * bytes of learned state however many contexts there are (2048 by id, and
 * the state handles). */
#define TV_LIMIT_TEMPLATES_PER_SOURCE 256u
#define TV_LIMIT_VALUES_PER_TEMPLATE 1024u
#define TV_LIMIT_SIGNATURE_BYTES 262144u
#define TV_LIMIT_CONTEXT_BYTES 2147483648u
#define TV_LIMIT_PROCESS_BYTES 4294967296ull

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
/* Sets the process budget of learned state across all contexts and state
 * handles; 0 sets the default (TV_LIMIT_PROCESS_BYTES). A budget below what
 * is granted now holds as contexts grow: they then let go of sources.
 * @return : 1. */
TV_API int32_t tv_process_limit_set_v1(uint64_t process_bytes);
/* Bytes of the process budget granted to contexts and state handles now
 * (what they hold, rounded up by their steps). */
TV_API uint64_t tv_process_bytes_v1(void);

/* ---- Request operations -------------------------------------------------- */

/* An output buffer of TV_FUSION_RUN_OUT_BOUND(in_len) bytes always holds the
 * reply of tv_fusion_run_json_v1 / tv_fusion_relay_json_v1. Pass one that
 * large: a size query runs the operation, so a retry would get the packet of
 * the advanced state (an unchanged packet instead of the full one).
 *  - 20: the frame around a body (12 bytes) and two routes of 4, the source
 *    and a sealed frame's MAC. The body is never longer than raw_input (a
 *    differential payload spends fewer bytes a value than the text's
 *    separators), and raw_input is at least 6 bytes shorter than the request
 *    that spells it ([0,""]); a request asking for the check route, the
 *    third route, is at least 29 bytes longer ({"raw_input":"","check":true}).
 *  - 43: the longest fixed error reply, {"error":"limit","limit":"signature_bytes"},
 *    which even the shortest request may get once the host sets a small
 *    limit (a signature_bytes of 1 refuses every template). */
#define TV_FUSION_RUN_OUT_BOUND(in_len) ((in_len) + 20 < 43 ? (size_t)43 : (size_t)(in_len) + 20)

/* Sending side in one call. The reply is a packet frame (see Packet frame
 * above). Request, one JSON object (or the array
 * [ctx_id, raw_input, strategy, src_aid, registry_root], trailing elements
 * optional); other keys are skipped, a repeated key is invalid:
 *   "ctx_id"        u64, default 0 (0 names context 1)
 *   "raw_input"     string, required: "aid;" and a compact fact text
 *   "strategy"      string, default "": "full" or "full_packet" (any case)
 *                   force a full packet
 *   "src_aid"       u32 or null: the source id; absent or null: the decimal
 *                   before the first ";" of raw_input (0 when none)
 *   "registry_root" string or null: directory of the templates' files
 *                   (one per source; absent, null or "": no files)
 *   "check"         true|false, default false: puts the rebuild check route
 *                   in front of the source (see "Rebuild check" below; 4
 *                   bytes more a packet)
 *   "full_every"    u32 K, default 0 (never): keyframes, the packet goes full
 *                   when none of the source's previous K packets was full
 *   "compact"       true|false, default false: the compact frame (see
 *                   Compact frame above) instead of the plain one; it always
 *                   carries its check, so "check" is not read
 *   "link_source"   true|false, default false, true only with "compact": the
 *                   link names the source, so the frame leaves its id out
 *                   (see "The link names the source" above)
 *   "reach_back"    true|false, default false, true only with "compact":
 *                   changes readable from any value since the template's
 *                   last full packet (see "Reaching back" above)
 * The packet is sealed for a keyed source (see Source keys below).
 * Strict mode belongs to tv_pipeline_batch_v2, which has the record: a run
 * request's text is taken as the reading it spells.
 * Reply: the packet frame itself (no JSON), or one of the texts
 *   {"error":"invalid_json"}           (24 bytes) a request that is not as above
 *   {"error":"auto_decompose_failed"}  (33 bytes) raw_input is not compact
 *                                      fact text (no "|", no "." before it)
 *   {"error":"limit","limit":"<name>"} the reading would pass a limit of the
 *                                      context's learned state (see the
 *                                      limits above); nothing changed
 * A source's new template takes the next id from 24 up to 255, then the id
 * of its least recently used template. A reading whose time text does not
 * decode, or a template id above 255 that a host seeded, gets no packet (0).
 * @return : packet or text length; negated when out is short (the state has
 *           advanced anyway: pass TV_FUSION_RUN_OUT_BOUND); 0 when no packet
 *           can be built (also for a source without a key where keys are
 *           required) or in is null/empty. */
TV_API int32_t tv_fusion_run_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);
/* Same operation, same results as tv_fusion_run_json_v1. */
TV_API int32_t tv_fusion_relay_json_v1(const void* in, size_t in_len, void* out, size_t out_cap);

/* Rebuild check (the check route of the Packet frame above). A receiver
 * recomputes the hash on the text it read or rebuilt before it
 * changes any state. On a mismatch tv_fusion_decompress_json_v1 replies
 *   {"__packet_meta__":{...as for a reading, "crc16_ok":true...},"error":"stale_base"}
 * and leaves the context's templates exactly as they were (a full packet's
 * check is settled before the context is even looked up; for an unchanged
 * or differential one, a source file the context read from registry_root
 * just before stays read); the next full packet of that template (see
 * "full_every") puts it right. A 24-bit hash lets about one stale packet in
 * 16.7 million through unnoticed. */

/* Receiving side, one packet per call. Request, one JSON object (or the
 * array [ctx_id, packet_b64, registry_root?]); other keys are skipped:
 *   "ctx_id"        u64, default 0 (0 names context 1)
 *   "packet_b64"    string, required: the frame in standard base64 with "="
 *                   padding, no white space
 *   "registry_root" string or null: where the sender's (or this receiver's
 *                   own) template files are; absent, null or "": no files
 *   "precision"     0..18 or null, default 4: the decimals values are read
 *                   with (the value text n becomes n / 10^precision, so a
 *                   receiver naming the sender's precision gets its values)
 *   "link_aid"      u32 or null, default null: the source the link names,
 *                   read for a compact frame that leaves its id out (see
 *                   "The link names the source" above) and for no other
 * Reply, one compact JSON object, keys in ascending byte order:
 *   "__packet_meta__": {"base_cmd":63|127|170, "cmd":u8, "crc16_ok":true,
 *                       "secure":bool, "source_aid":u32, "tid":u8,
 *                       "timestamp_raw":48-bit integer}
 *   "id"        device_id               "s"        device state as written
 *   "t_raw"     the reading's milliseconds (as in the frame's timestamp)
 *   "sN_id", "sN_s", "sN_u", "sN_v"     sensor N (from 1, in record order):
 *               id, state and unit text as written (unit "Z": unknown), and
 *               the value as a number: the value text read with "precision"
 *               decimals
 *   "geohash", "url" ("https://" and the rest), "msg"   when present
 * Error replies (no other key unless said):
 *   {"error":"invalid_json"}                  (24) a request not as above
 *   {"error":"invalid_packet_b64"}            (30) packet_b64 is not strict base64
 *   {"error":"Packet too short"}              (28) fewer than 5 bytes
 *   {"error":"Incomplete Binary Header"}      (36) fewer than 12 + 4R bytes
 *   {"error":"CRC16 mismatch","__packet_meta__":{... "crc16_ok":false ...}}
 *                                                  nothing is applied
 *   {"error":"unknown_command"}               (27) base command not 63/127/170
 *   {"error":"source_unnamed"}                (26) a compact frame that leaves
 *                                  its source to the link, without "link_aid";
 *                                  nothing is looked up or applied
 *   {"error":"fusion_receive_apply_failed"}   (39) an unchanged or differential
 *                                  packet of a template this context does not
 *                                  hold (no full packet seen, no file found)
 *   {"error":"invalid_precision"}             a "precision" other than 0..18
 *   {"error":"limit","limit":"<name>"}        the packet would pass a limit of
 *                                  the context's learned state (see the limits
 *                                  above) and teaches nothing; a full packet is
 *                                  refused while its body is split, so it costs
 *                                  about twice its size, and one whose body does
 *                                  not decompose is refused the same way when it
 *                                  has more "|" than a template may have values
 *   {"__packet_meta__":{...},"error":"stale_base"}   the rebuild check does
 *                                  not match (see "Rebuild check" above);
 *                                  nothing is applied
 *   {"__packet_meta__":{...},"error":"source_let_go"}   an unchanged or
 *                                  differential packet of a source this
 *                                  context let go to stay within its byte
 *                                  budget (see context_bytes), with no file
 *                                  under registry_root to read it back from:
 *                                  nothing is applied; the source reads again
 *                                  from its next full packet, so its sender
 *                                  should send one (force_full, "strategy")
 * A full packet teaches the context the source's template (and writes its
 * file under registry_root); a differential one updates the stored values.
 * A repeated call with the same packet gives the same reply.
 * @return : reply length (error replies too), -needed when out is null or
 *           short (applied anyway), 0 for null or empty input. */
TV_API int32_t tv_fusion_decompress_json_v1(const void* in, size_t in_len, void* out,
                                            size_t out_cap);

/* Many packets of one context in one call, frame bytes in. Request, integers
 * big-endian:
 *   u64 ctx_id (0 means 1), u32 flags (0 or TV_RECEIVE_FLAG_LINK_AID), u32
 *   precision (0..18, as the decompress request's "precision"; 4 reads values
 *   as that request does by default), u32 packet count N, u32 root length R,
 *   R bytes of registry root directory (none when R is 0, or the bytes are
 *   not UTF-8 or hold a NUL), then N items: u32 length L, L bytes of packet
 *   frame; with TV_RECEIVE_FLAG_LINK_AID each item begins with a u32 aid
 *   more, the source its link names (the decompress request's "link_aid").
 *   Bytes after the N-th item are ignored.
 * Result:
 *   u32 M (M <= N), then M entries in packet order: u32 length, then that many
 *   bytes of the JSON text that tv_fusion_decompress_json_v1 would reply for
 *   that packet with the same context, root and precision, error replies
 *   included ({"error":"Packet too short"}, the CRC16 mismatch object, ...).
 * The packets are applied in order. A packet's reply is built before the
 * packet changes the context; when it does not fit in what is left of
 * out_cap, the call stops there: that packet and the ones after it are not
 * applied, M < N, and the caller sends them again in a new call (with a larger
 * buffer when M is 0). Nothing is applied twice this way. A source whose
 * registry file changed is saved once, at the end of the call, before it
 * returns: what the caller has received is on disk.
 * @return : result length; -needed when not even the count and the first
 *           reply fit (nothing applied; -4 for N = 0 and out_cap below 4);
 *           0 for a malformed request (null or shorter than its header, root
 *           or items, an unknown flag, precision above 18: nothing is
 *           applied and no context is created) or a first reply above
 *           2147483647 bytes. */
TV_API int32_t tv_fusion_receive_batch_v1(const void* in, size_t in_len, void* out, size_t out_cap);
#define TV_RECEIVE_FLAG_LINK_AID 1u /* items begin with the source their link names */

/* An output buffer of TV_PIPELINE_BATCH_OUT_BOUND(in_len, v) bytes always
 * holds the result of tv_pipeline_batch_v1, where v is the length of the
 * longest replacement text in the compressor's unit and state tables (0 when
 * both are empty); the exact limit is 8 + (6 + v) * (in_len - 24 - R). Pass
 * one that large: like a short buffer, a size query runs the whole batch and
 * changes the context for good, so a retry would get other packets.
 *  - 6 + v: a record of L bytes gives at most (6 + v) * L bytes of compact
 *    text. Each table lookup (the device state, each sensor state, each
 *    part of a unit) yields at most the looked-up text plus v bytes, and a
 *    record holds more bytes than lookups; beyond those, a unit part with a
 *    factor comes out at most 13 bytes longer than its two or three bytes, a
 *    value's 8 bytes become at most 12 base62 digits, base64url adds a third
 *    to url and msg, and the separators and the time text are charged to the
 *    20 bytes of every sensor entry and of the header fields. An item's
 *    entry (its length, the frame with a sealed frame's MAC route, and a
 *    body that is "aid;" and the text or a shorter differential payload)
 *    stays within the text plus 35 bytes, less than (6 + v) times the 9 + L
 *    bytes the item takes in the request.
 *  - 8: the result's count and the empty entry of a cut-off item, which may
 *    take no request byte; the macro multiplies the whole in_len, whose
 *    24 + R header bytes pay for them. */
#define TV_PIPELINE_BATCH_OUT_BOUND(in_len, v) ((size_t)(6 + (size_t)(v)) * (size_t)(in_len))

/* Compresses, fusion-encodes and frames a batch of binary fact records in one
 * context. Request:
 *   offset 0   u64 compressor handle (tv_compressor_create_v1)
 *   offset 8   u64 ctx_id (0 means 1)
 *   offset 16  u32 item count N
 *   offset 20  u32 root length R
 *   offset 24  R bytes of registry root directory (none when empty, not UTF-8
 *              or holding a NUL)
 *   then N items: u32 aid, u8 force flag (nonzero: full packet), u32 record
 *              length L, L bytes of binary fact record.
 * Result: u32 N, then per item a u32 length and a packet frame; length 0
 * (no bytes) for an item that gave no packet (an invalid record, or a source
 * past template id 255, a source without a key where keys are required).
 * Frames of keyed sources are sealed (see Source keys below). An item cut off by the end of the
 * input gets one such entry and ends the result; bytes after item N are ignored. The first reading
 * of a source, or one whose template changed, gives cmd 63; the same values again 127; changed
 * values 170. A source whose registry file changed is saved once, at the end of the call, before it
 * returns.
 * @return : result length, -needed when out is null or short (the state has
 *           advanced anyway), 0 for a request shorter than 24 + R bytes, a
 *           compressor handle that is 0, unknown or freed (the context is
 *           then untouched), or a result above 2147483647 bytes. */
TV_API int32_t tv_pipeline_batch_v1(const void* in, size_t in_len, void* out, size_t out_cap);

/* Statuses of tv_pipeline_batch_v2 entries; every one but TV_BATCH_PACKET
 * comes with length 0 and no bytes. */
/* clang-format off */
#define TV_BATCH_PACKET 0           /* the packet frame follows */
#define TV_BATCH_BAD_RECORD 1       /* not a valid binary fact record */
#define TV_BATCH_CUT_OFF 2          /* the input ends inside the item; the last entry */
#define TV_BATCH_NOT_DECOMPOSABLE 3 /* its compact text holds a 0x01 byte or "{TS}" */
#define TV_BATCH_NO_FRAME 4         /* no frame can carry it: template id past 255, size,
                                       or a source without a key where keys are required */
/* Strict mode (flag TV_BATCH_FLAG_STRICT) refuses, before any state change,
 * a record whose compact text would read back as something else; the first
 * refusal in this order is reported: */
#define TV_BATCH_STRICT_SEPARATOR 5 /* "|" or "@" in any text before the message,
                                       "." in the device id or a state text (after
                                       the state table), ">" in a sensor id, a sensor
                                       id beginning with "#" or "&", or a unit text
                                       holding "|" or "@" */
#define TV_BATCH_STRICT_NON_FINITE 6 /* a sensor value that is NaN or infinite */
#define TV_BATCH_STRICT_VALUE_RANGE 7 /* value x 10^precision outside the signed 64-bit range */
#define TV_BATCH_STRICT_TIMESTAMP 8 /* the time in ms (after the seconds rule) not in [0, 2^48) */
#define TV_BATCH_STRICT_URL 9       /* a url that does not begin with "https://" */
#define TV_BATCH_LIMIT 10           /* the reading would pass a limit of the context's
                                       learned state (see the limits above); nothing
                                       changed */
/* Two more strict refusals, reported after those above: a reading whose unit
 * or state a receiver holding the same tables would give back otherwise. A
 * receiver gives back the unit text "Z" as no unit ("" and "unknown" are
 * written "Z"), a replacement text as the key it replaces, spelled as the
 * configuration spelled it (the first such key when several share it), and
 * any other text as it stands. */
#define TV_BATCH_STRICT_UNIT 11  /* "Z", a replacement text, a key spelled otherwise
                                    than in the table, "unknown", a factor or a
                                    prefix the text writes in its own form
                                    ("1000m" is "1,km"), white space around a part */
#define TV_BATCH_STRICT_STATE 12 /* a state (device or sensor) that is a replacement
                                    text, or a key spelled otherwise than in the table */

#define TV_BATCH_FLAG_CHECK 1u  /* put the rebuild check route in every packet */
#define TV_BATCH_FLAG_STRICT 2u /* strict mode */
#define TV_BATCH_FLAG_COMPACT 4u /* compact frames (see Compact frame above) */
#define TV_BATCH_FLAG_LINK_SOURCE 8u /* with _COMPACT only: the link names the source, the
                                        frames leave its id out (see Compact frame) */
#define TV_BATCH_FLAG_REACH_BACK 16u /* with _COMPACT only: changes read right from any value
                                        since the last full packet (see Reaching back) */
/* clang-format on */

/* An output buffer of TV_PIPELINE_BATCH_V2_OUT_BOUND(in_len, v) bytes always
 * holds the result of tv_pipeline_batch_v2 (v as for v1); the exact limit is
 * 9 + (6 + v) * (in_len - 32 - R). The constants are those of
 * TV_PIPELINE_BATCH_OUT_BOUND: an entry's status byte keeps it within the
 * text plus 36 bytes, and the 9 are the count and a cut-off item's status
 * and length, paid for by the 32 + R header bytes. */
#define TV_PIPELINE_BATCH_V2_OUT_BOUND(in_len, v) ((size_t)(6 + (size_t)(v)) * (size_t)(in_len))

/* tv_pipeline_batch_v1 with sending options and a status per item.
 * Request: u64 compressor handle, u64 ctx_id, u32 flags (TV_BATCH_FLAG_*; any
 * other bit set, or TV_BATCH_FLAG_LINK_SOURCE or TV_BATCH_FLAG_REACH_BACK
 * without TV_BATCH_FLAG_COMPACT, makes the request malformed), u32 full_every (keyframes as
 * in the fusion run's "full_every"; 0 never), u32 item count N, u32 root
 * length R, R bytes of registry root, then N items as in v1.
 * Result: u32 N, then per processed item a u8 status (TV_BATCH_*), a u32
 * length and that many bytes of packet frame. An item cut off by the end of
 * the input gets TV_BATCH_CUT_OFF and ends the result.
 * @return : as tv_pipeline_batch_v1, with 0 also for unknown flag bits and a
 *           request shorter than 32 + R bytes. */
TV_API int32_t tv_pipeline_batch_v2(const void* in, size_t in_len, void* out, size_t out_cap);

/* ---- Readings ------------------------------------------------------------ */

/* Readings as structs, for a host that would rather not write binary fact
 * records and read JSON replies. The packets are those of the pipeline
 * batch (tv_pipeline_batch_v2) and the readings those of the receive batch,
 * field for field; both sides keep their state in the same contexts.
 *
 * Each call gives one status: 0 (TV_OK) or a count on success, a negated
 * TV_E_* code on failure, told apart by tv_is_error_v1 and named by
 * tv_status_name_v1 (as zstd's ZSTD_isError and ZSTD_getErrorName). The
 * status of each reading or packet is one of the same codes, not negated.
 * Texts are NUL-terminated UTF-8. The calls keep no pointer they are given.
 *
 *   tv_config_v1 config = {.precision = 4, .ms_normalize = 1};
 *   int64_t compressor = tv_compressor_from_config_v1(&config);
 *   tv_sensor_v1 t = {"t", "ok", "celsius", 21.4};
 *   tv_reading_v1 r = {.source = 7, .device = "th-0007", .state = "online",
 *                      .time = 1718236800000, .sensors = &t, .sensor_count = 1};
 *   tv_send_options_v1 so = {.compressor = (uint64_t)compressor, .ctx_id = 1};
 *   tv_packet_v1 packet;
 *   unsigned char bytes[512];
 *   int64_t n = tv_send_readings_v1(&so, &r, 1, &packet, bytes, sizeof bytes);
 *   if (tv_is_error_v1(n)) puts(tv_status_name_v1(n));
 * (see examples/c/ for both sides.) */

/* Statuses. 1 to 12 are those of the pipeline batch (TV_BATCH_*): */
#define TV_OK 0
#define TV_E_BAD_READING 1 /* a required text null, a text not UTF-8 or past 4 GiB */
#define TV_E_NOT_DECOMPOSABLE 3
#define TV_E_NO_FRAME 4
#define TV_E_STRICT_SEPARATOR 5
#define TV_E_STRICT_NON_FINITE 6
#define TV_E_STRICT_VALUE_RANGE 7
#define TV_E_STRICT_TIMESTAMP 8
#define TV_E_STRICT_URL 9
#define TV_E_LIMIT 10 /* sending or receiving would pass a limit of the context */
#define TV_E_STRICT_UNIT 11
#define TV_E_STRICT_STATE 12
/* A packet refused by the receiver (its error reply in the JSON calls): */
#define TV_E_PACKET_TOO_SHORT 20
#define TV_E_INCOMPLETE_HEADER 21
#define TV_E_CRC16_MISMATCH 22
#define TV_E_STALE_BASE 23 /* the rebuild check or the differential base does not match */
#define TV_E_UNAUTHENTICATED 24
#define TV_E_REPLAY 25
#define TV_E_UNKNOWN_COMMAND 26
#define TV_E_RECEIVE_FAILED 27 /* no such template here, or a body that does not apply */
#define TV_E_SOURCE_LET_GO 28  /* the context let the source go: its sender must send it whole */
#define TV_E_SOURCE_UNNAMED 29 /* a compact frame the link names the source of, and none given */
/* A call that did nothing: */
#define TV_E_ARGUMENT 40   /* a null pointer, unknown flag bits, a precision past 18 */
#define TV_E_BAD_CONFIG 41 /* a table text null or not UTF-8 */
#define TV_E_UNKNOWN_COMPRESSOR 42
#define TV_E_OUT_TOO_SMALL 43   /* the first reading's packet may not fit out */
#define TV_E_ARENA_TOO_SMALL 44 /* the first packet's reading does not fit the arena */
#define TV_E_INTERNAL 45

/* @return : 1 when status (a call's result) is a failure, else 0. */
TV_API int32_t tv_is_error_v1(int64_t status);
/* The name of a status: of code for an entry's status, of -code for a
 * call's failed result ("ok", "bad_reading", "crc16_mismatch",
 * "arena_too_small", ...; "unknown_status" for a code not listed). A call's
 * result that is no error is a count, not a status. A static text, never
 * null. */
TV_API const char* tv_status_name_v1(int64_t status);

typedef struct tv_text_pair_v1 {
  const char* key;
  const char* value;
} tv_text_pair_v1;

/* A compressor's configuration, as in tv_compressor_create_v1's blob. */
typedef struct tv_config_v1 {
  uint32_t precision;           /* decimals kept for values, 0-18 (4 for round trips) */
  int32_t ms_normalize;         /* nonzero: times below 1e11 are seconds */
  const tv_text_pair_v1* units; /* unit_count pairs (may be null when 0) */
  size_t unit_count;
  const tv_text_pair_v1* states; /* state_count pairs (may be null when 0) */
  size_t state_count;
} tv_config_v1;

/* Creates a compressor as tv_compressor_create_v1 does from the same
 * configuration; free it with tv_compressor_free_v1.
 * @return : the handle (> 0), or -TV_E_ARGUMENT (config null, precision
 *           past 18), -TV_E_BAD_CONFIG. */
TV_API int64_t tv_compressor_from_config_v1(const tv_config_v1* config);

typedef struct tv_sensor_v1 {
  const char* id;
  const char* state;
  const char* unit; /* "" or "unknown": no unit */
  double value;
} tv_sensor_v1;

typedef struct tv_reading_v1 {
  uint32_t source;             /* the source id (aid) the packets carry */
  const char* device;          /* the device id */
  const char* state;           /* the device's state */
  double time;                 /* sent: ms, or s below 1e11 with ms_normalize; received: ms */
  const tv_sensor_v1* sensors; /* sensor_count sensors, in order */
  size_t sensor_count;
  const char* geohash; /* null: none (as are url and message) */
  const char* url;
  const char* message;
} tv_reading_v1;

/* A packet frame: bytes and length; status is what its sender or receiver
 * made of it (ignored as input). */
typedef struct tv_packet_v1 {
  const unsigned char* data;
  size_t len;
  int32_t status;
} tv_packet_v1;

typedef struct tv_send_options_v1 {
  uint64_t compressor;       /* a compressor's handle */
  uint64_t ctx_id;           /* the sending context (0 means 1) */
  uint32_t flags;            /* TV_BATCH_FLAG_CHECK, _STRICT, _COMPACT, _LINK_SOURCE,
                                _REACH_BACK */
  uint32_t full_every;       /* keyframes, as in tv_pipeline_batch_v2; 0 never */
  const char* registry_root; /* null or "": no registry files */
} tv_send_options_v1;

/* Sends readings[0 .. count) in order, as tv_pipeline_batch_v2 sends its
 * items: packets[i] is reading i's packet, its bytes in out (data and len,
 * status TV_OK), or data null, len 0 and the status why there is none
 * (TV_E_BAD_READING ... TV_E_LIMIT). A reading's packet takes at most
 * (6 + v) * (9 + r) bytes of out, where r is its binary fact record's
 * length and v the longest replacement text of the configuration; the call
 * stops before the first reading that might not fit what is left, which
 * then changes nothing: send the rest again with more room.
 * @return : the readings answered (count, or fewer when out ran short), or
 *           -TV_E_ARGUMENT (options, or readings or packets with count > 0,
 *           null; flags unknown, or _LINK_SOURCE or _REACH_BACK without
 *           _COMPACT),
 *           -TV_E_UNKNOWN_COMPRESSOR,
 *           -TV_E_OUT_TOO_SMALL (not even the first reading fits). */
TV_API int64_t tv_send_readings_v1(const tv_send_options_v1* options, const tv_reading_v1* readings,
                                   size_t count, tv_packet_v1* packets, void* out, size_t out_cap);

typedef struct tv_receive_options_v1 {
  uint64_t ctx_id;           /* the receiving context (0 means 1) */
  uint32_t precision;        /* decimals values are read with, 0-18: the sender's */
  const char* registry_root; /* null or "": no registry files */
} tv_receive_options_v1;

/* A received packet: its status, header fields and reading. */
typedef struct tv_received_v1 {
  int32_t status;        /* TV_OK, or why the packet was refused (no reading) */
  uint8_t cmd;           /* the frame's command code, 0 when refused */
  uint8_t tid;           /* its template id, 0 when refused */
  size_t arena_bytes;    /* arena bytes the reading takes (with TV_E_ARENA_TOO_SMALL: needs) */
  tv_reading_v1 reading; /* zero when refused; texts and sensors in the arena */
} tv_received_v1;

/* Receives packets[0 .. count) in order (data and len read; status
 * ignored), as tv_fusion_receive_batch_v1 does: received[i] is packet i's
 * reading or the refusal, with the fields its JSON reply holds: device and
 * state null when the packet's text holds no reading header (no "id" in the
 * reply), time NaN without a time ("t_raw"). The reading's sensors and
 * texts are written into arena (arena_cap bytes, any alignment) and stay
 * valid while the caller keeps it: reading after reading, each taking
 * arena_bytes from where the one before it ended, as its sensor array
 * (aligned for tv_sensor_v1) and then its texts in field order (device,
 * state, each sensor's id, state and unit, geohash, url, message), each
 * with a NUL. A reading that does
 * not fit what is left of the arena ends the call before its packet, which
 * then changes nothing: received[n] (n the result) then has the status
 * TV_E_ARENA_TOO_SMALL and in arena_bytes the bytes it needs; receive the
 * rest again into a new arena. A text
 * holding a NUL byte reads in C up to it.
 * @return : the packets answered, or -TV_E_ARGUMENT (options, or packets
 *           or received with count > 0, null; a packet's data null with a
 *           len; precision past 18), -TV_E_ARENA_TOO_SMALL (not even the
 *           first reading fits; received[0] says what it needs, and nothing
 *           changed). */
TV_API int64_t tv_receive_packets_v1(const tv_receive_options_v1* options,
                                     const tv_packet_v1* packets, size_t count,
                                     tv_received_v1* received, void* arena, size_t arena_cap);
/* tv_receive_packets_v1 for packets whose link names their source:
 * link_aids[i] is the source id packet i came from, read for a compact frame
 * that leaves its id out (see "The link names the source" above) and for no
 * other. Without it (tv_receive_packets_v1) such a frame gets
 * TV_E_SOURCE_UNNAMED.
 * @return : as tv_receive_packets_v1; -TV_E_ARGUMENT also for link_aids
 *           null with count > 0. */
TV_API int64_t tv_receive_linked_packets_v1(const tv_receive_options_v1* options,
                                            const uint32_t* link_aids, const tv_packet_v1* packets,
                                            size_t count, tv_received_v1* received, void* arena,
                                            size_t arena_cap);

/* ---- Source keys: authenticated packets --------------------------------- */

/* A context (the ctx_id of the fusion run, the decompress request and the
 * pipeline batch) can hold a 32-byte key per source id (aid). Keys live only
 * in memory: they are never written to a registry file, and they are wiped
 * when removed or replaced. A context that holds keys, or requires them, is
 * never dropped for idleness nor to make room for others (it does not count
 * against the context limit), so its keys cannot lapse and let plain
 * packets through; it becomes an ordinary context again when its last key
 * is removed and it no longer requires keys.
 *
 * Sealed packets. Sending for a keyed source (fusion run, pipeline batch)
 * gives a sealed frame: the secure command code (64, 128, 171 for 63, 127,
 * 170) and the MAC route in front of the others (see Packet frame above for
 * its layout, its code and an example); the source stays the last route, so
 * a receiver without keys decodes it as a plain packet.
 *
 * Receiving (tv_fusion_decompress_json_v1, tv_fusion_receive_batch_v1) for
 * a keyed source, or for any source in a context that requires keys: after
 * the CRC-16 check and before anything changes, a packet without a valid MAC
 * gets
 *   {"__packet_meta__":{...},"error":"unauthenticated"}
 * and a packet whose timestamp is not later than the last one accepted from
 * the source gets {"__packet_meta__":{...},"error":"replay"}; both change
 * nothing else. A packet that is read moves the source's window to its
 * timestamp; one refused for another reason (an unknown template, stale_base,
 * a limit) changes nothing, the window included, and one the receive batch
 * stops before (its reply did not fit) is not spent either. While its reply
 * has not been delivered (out null or short), that same packet may come
 * again for its reply, so the size query of the buffer convention works;
 * once delivered, a repeat is a replay. Sources without a
 * key behave as before (a sealed packet's MAC route is skipped). Sending in
 * a context that requires keys fails (no packet, no state change) for a
 * source without one.
 * With a registry root, a keyed source's window is kept with its templates
 * (a registry document's "replay_window", the last accepted timestamp, after
 * "templates"; a journal entry of its own): every packet a key accepts saves
 * the source, and a context that has not met a keyed source reads its
 * document before checking its first packet, so a receiver started again
 * refuses what it accepted before. Its window is then the later of the
 * key's and the document's; a reset or a set window reaches the document
 * with the source's next save. Documents without a window load as before. */

/* Sets or replaces the key of aid in ctx_id (0 means 1); a replaced key is
 * wiped, the replay window stays.
 * @return : 1, or 0 when key is null or key_len is not 32. */
TV_API int32_t tv_source_key_set_v1(uint64_t ctx_id, uint32_t aid, const void* key, size_t key_len);
/* Wipes and forgets the key of aid and its replay window.
 * @return : 1 when aid had a key, else 0. */
TV_API int32_t tv_source_key_remove_v1(uint64_t ctx_id, uint32_t aid);
/* require nonzero: every source of ctx_id needs a key, for sending and
 * receiving alike; 0 lifts that. @return : 1. */
TV_API int32_t tv_context_require_keys_v1(uint64_t ctx_id, int32_t require);
/* Forgets the last accepted timestamp of aid (a device whose clock went
 * back): its next packet with a valid MAC is accepted whatever its time.
 * @return : 1 when aid has a key, else 0. */
TV_API int32_t tv_source_replay_reset_v1(uint64_t ctx_id, uint32_t aid);
/* The replay window of aid in ctx_id: the timestamp (the frame's 48-bit
 * value) of the last packet accepted from it. With the next export, a host
 * whose receivers share a source (several processes, or contexts that come
 * and go) keeps the window beside the source's registry document and gives
 * it to the context that reads the source next, so a packet accepted by one
 * is a replay for all. Neither creates a context.
 * @return : 1 with *last_ts set; 0 (*last_ts unchanged) when last_ts is
 *           null, ctx_id does not exist, aid has no key, or aid has accepted
 *           no packet since its window was last reset. */
TV_API int32_t tv_source_replay_window_v1(uint64_t ctx_id, uint32_t aid, uint64_t* last_ts);
/* Sets the window of aid in ctx_id to last_ts, as if the packet of that time
 * had been accepted and its reply delivered: only a later timestamp is read
 * next. It may move the window back (the host's copy is the authority).
 * @return : 1, or 0 (nothing changed) when aid has no key in ctx_id or
 *           last_ts is above 2^48 - 1. */
TV_API int32_t tv_source_replay_set_v1(uint64_t ctx_id, uint32_t aid, uint64_t last_ts);

/* ---- Registry store ------------------------------------------------------ */

/* Where the request operations keep each source's registry document (the
 * JSON text of a registry file: {"aid":"7","templates":{"24":{"sig":...,
 * "last_vals_bin":[...]}}}) for a request that names a registry_root. By
 * default that is one file per source under the root directory; a host may
 * keep the documents elsewhere (a database, memory) by setting a store,
 * process-wide. The library keeps the copy of the struct, user included,
 * until the store is changed. With a store set, root is only a name the
 * host's callbacks receive (root_len bytes, not NUL-terminated, never
 * empty); no file is touched.
 *
 * The library calls the callbacks from any thread, while it holds the lock
 * of the context concerned, so they must be thread-safe and must not call
 * the request operations themselves. A save first loads the document
 * again and writes the union of it and the context's templates (the
 * context's changed templates win, templates it does not know are kept);
 * a host whose store is shared between processes makes that load and save
 * one transaction, or accepts that the later of two savers wins. A document
 * that does not load (not a registry, or above 64 MiB) is never replaced:
 * the saves of its source fail until the host repairs or removes it. A
 * document a load would refuse is never saved. */
typedef struct tv_registry_store_v1 {
  void* user; /* handed to both callbacks unchanged */
  /* Copies source aid's document into buf when it fits in cap bytes.
   * @return : the document's length, also when it does not fit (the library
   *           then asks again with a larger buf); -1 when the store holds no
   *           document for aid; any other negative number on a failure. */
  int64_t (*load)(void* user, const char* root, size_t root_len, uint32_t aid, char* buf,
                  size_t cap);
  /* Replaces source aid's document with doc (len bytes, no NUL).
   * @return : 1 when stored; 0 on a failure, the previous document then
   *           left as it was. */
  int32_t (*save)(void* user, const char* root, size_t root_len, uint32_t aid, const char* doc,
                  size_t len);
} tv_registry_store_v1;

/* Sets the process's registry store (copied), or with null goes back to the
 * registry files. Each load or save uses the store set when it starts: a
 * host frees what user points to only once no request that began before
 * the change can still be running.
 * @return : 1 when set, 0 (nothing changed) when a callback is null. */
TV_API int32_t tv_registry_store_set_v1(const tv_registry_store_v1* store);

/* Makes context ctx_id (0 means 1) let go of what it holds of source aid's
 * templates, so that the next request that needs them loads the document
 * again (from the host's store, or the registry file); for a host whose
 * store was changed by someone else (another process) since the context
 * loaded it. The source's key and replay window stay. Does not create a
 * context.
 * @return : 1 when the context held the source, else 0. */
TV_API int32_t tv_context_forget_source_v1(uint64_t ctx_id, uint32_t aid);

/* How many source files one registry root may hold (default 65536), so that
 * peers sending packets for ever new sources cannot fill the disk. Every
 * file the library makes in a root is tallied there, in root/.sources (one
 * byte per file made, shared by every process using the root; a file made
 * by hand is not counted; removing .sources starts the count afresh). Once
 * the tally reaches the limit, a reading or packet that would teach a
 * source with no file in that root is refused with the limit
 * "registry_files" and changes nothing; sources that have a file go on as
 * before. Concurrent writers may pass the limit by the number of them at
 * work. A host's store (tv_registry_store_set_v1) is not limited here.
 * Process-wide; 0 sets the default. @return : 1. */
#define TV_LIMIT_REGISTRY_FILES 65536u
TV_API int32_t tv_registry_file_limit_set_v1(uint64_t files);

/* A registry root's journal, so that a call saving many sources to a root
 * on disk costs one synced append instead of one file rewrite per source.
 * A root is journaled while the regular file root/.journal is there, for
 * every process using it. A call that saves to a journaled root appends one
 * record with the templates it changed for each source and flushes it
 * before it returns; a load reads the source's file and then the journal's
 * entries for it. The file is kept up to 1 MiB ahead of its records with
 * zeros, so that a record's flush writes data only. Once the records pass
 * 32 MiB or 262144 templates, the call that passed it merges the journal
 * into the files and empties it. Journals begun by earlier builds still
 * load and take new records; a journal begun by this one is not read by
 * them (its first bytes, a head, are new), so processes of both must not
 * share a journaled root.
 * A process keeps what it read of a journal in memory bounded whatever the
 * journal's size (at most 524288 templates, about 16 MiB); past that a load
 * reads its source's entries from the file, and the next save merges the
 * journal into the files first, reading it a range of sources at a time. A
 * merge makes no more source files than tv_registry_file_limit_set_v1
 * leaves room for; the other sources stay in the journal. A journal that
 * still cannot be merged takes no more records: those saves fail, counted
 * as "journal_full". A journal's head (its first bytes) is written twice:
 * damage to one copy is counted as "journal_damage" like damaged records,
 * and the next merge keeps the damaged journal as root/.journal.bad-<time>.
 * Until then the files hold what the last merge left: a program that reads
 * the files without this library sees templates as of that merge
 * (tv_registry_journal_fold_v1 brings them up to date). A source only in the
 * journal counts as having a file under tv_registry_file_limit_set_v1. A
 * host's store (tv_registry_store_set_v1) is never journaled. root is
 * root_len bytes (no NUL), as in the requests' registry_root.
 *
 * Journals root from now on: creates root if missing and an empty journal.
 * @return : 1 when root is journaled, 0 when it cannot be. */
TV_API int32_t tv_registry_journal_start_v1(const char* root, size_t root_len);
/* Merges root's journal into the files now and empties it.
 * @return : 1 when done (or root is not journaled); 0 when the journal is
 *           busy or a source's file could not be written (that source stays
 *           in the journal, nothing is lost). */
TV_API int32_t tv_registry_journal_fold_v1(const char* root, size_t root_len);
/* Folds root's journal, then removes it: root is plain files again.
 * @return : 1 when root is no longer journaled; 0 when the fold did not
 *           complete (the journal stays, nothing is lost). */
TV_API int32_t tv_registry_journal_stop_v1(const char* root, size_t root_len);
/* How durable a journal's records are when the call that wrote them returns,
 * process-wide. sync_every_ms 0 (the default): flushed to the disk before
 * every call returns. Otherwise written to the file before the call returns
 * (a crash of the process loses nothing) and flushed at most every
 * sync_every_ms milliseconds, by the first call that writes after that
 * much time, and by every fold, stop and tv_registry_journal_sync_v1; a
 * power loss may lose the records of the last interval, which the check
 * route turns into stale packets, never wrong readings. The library starts
 * no thread: a host that stops writing calls tv_registry_journal_sync_v1.
 * The same setting holds for the deltas of a plain root's large files
 * (<aid>.json.delta beside a file of 64 KiB or more: its saves appended
 * there instead of the file rewritten, until the delta outgrows the file).
 * @return : 1. */
TV_API int32_t tv_registry_journal_durability_v1(uint32_t sync_every_ms);
/* Flushes what root's journal holds to the disk now, and the deltas of
 * root's large files written since their last flush.
 * @return : 1 when done or there is nothing to flush; 0 when a flush failed. */
TV_API int32_t tv_registry_journal_sync_v1(const char* root, size_t root_len);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSERAVOLTA_VEZIZA_H_ */
