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

#if defined(__GNUC__)
#define TV_API __attribute__((visibility("default")))
#else
#define TV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version, standardize and placeholders ------------------------------ */

/* Writes "tesseravolta_veziza/0.1.0" and a NUL (26 bytes).
 * @return : 1 when written, 0 when out is null or out_cap < 26. */
TV_API int32_t tv_veziza_version(char* out, size_t out_cap);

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


/* ---- Compressor and compact fact text ----------------------------------- */


/* ---- Decomposition and fusion state handles ----------------------------- */


/* ---- Request operations -------------------------------------------------- */


#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSERAVOLTA_VEZIZA_H_ */
