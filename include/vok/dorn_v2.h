/* Host interface of the vok keyword-detection module.
 *
 * The host finds dorn_v2_get_static_properties and dorn_v2_init by name, hands the model blob
 * over as property 0x10006 at init and then drives the module through the six-entry operation
 * table stored in the instance. All records are 64-bit little-endian layouts shared with the
 * host. Statuses at this boundary: 0 success, 1 failure, 4 unsupported; the detailed reason
 * for a failure is in the module's log (vok/vok_log.h).
 *
 * A session (examples/vok_detect.c is a complete one):
 *   dorn_v2_module m = {0};                        16 bytes, the host's
 *   dorn_v2_property p = {DORN_V2_PROPERTY_MODEL, 0, {blob, size, size}};
 *   dorn_v2_property_list l = {1, 0, &p};
 *   dorn_v2_init(&m, &l);                          0, or 1 with the reason in the log
 *   for each 10 ms of 16 kHz mono 16-bit PCM (160 samples):
 *     m.vtbl->process(&m, input, NULL);            input[0] -> stream with one buffer
 *     m.vtbl->get_param(&m, DORN_V2_PARAM_DETECTIONS, NULL, &reply);
 *     after a detection: m.vtbl->set_param(&m, DORN_V2_PARAM_RESET, NULL, &none);
 *   m.vtbl->end(&m);
 *
 * The operation table (dorn_v2_vtbl, in this order):
 *   process(self, input, output)   input[0] is a dorn_v2_stream; each of its buffers (16-bit
 *       PCM at 16 000 Hz, any length, actual_len in bytes) advances the detector in order.
 *       0 also when a keyword was detected: the verdict is read with get_param. 1 on a null
 *       instance or stream, an instance without a live init, or an engine failure (the
 *       buffers after the failing one are not processed). output is not used.
 *   end(self)                      releases everything the module allocated; the blob is the
 *       host's. 0, or 1 (nothing released) when the instance holds no live model.
 *   set_param(self, id, port_info, payload)   port_info is ignored. The payload's size is its
 *       max_len (not its actual_len). 0 success, 1 refused.
 *   get_param(self, id, port_info, payload)   the reply goes to payload->data, whose max_len is
 *       the capacity; actual_len receives the reply length. 0 success, 1 refused.
 *   set_properties, get_properties: return 4 (unsupported); dorn_v2_get_static_properties too.
 *
 * Parameter ids (payload layouts; "level" is the sensitivity 0..99, higher is stricter,
 * default 75; "frames" count 10 ms feature frames, 3 for the first frame after init or reset):
 *   1  VERSION      get, 8 bytes: u32 0, u32 0x05010203. set: accepted, no effect.
 *   3               set: accepted, no effect. get: refused.
 *   4  LEVEL        set, 8 bytes: u32 (ignored), u32 level 0..99, for keyword 0 (above 99: 1).
 *                   get, 8 bytes: bytes 4-7 receive keyword 0's level (bytes 0-3 untouched).
 *   5  RESET        set, no payload (payload may be NULL): back to the state right after
 *                   init, keeping the levels. get: refused.
 *   7  DETECTION    get, max_len at least 28: the dorn_v2_detection_record below, for keyword
 *                   0; actual_len is set to 292 (the engine's full record), not 28.
 *                   set: accepted, no effect.
 *   9  LEGACY       set, 8 bytes: legacy (LYR3) engine only; 1 on other models. get: refused.
 *   10 LEVEL_TABLE  get, 400 bytes: 100 f32 thresholds, one per level (VOK4, LYR3 models;
 *                   1 on VOK5). set: accepted, no effect.
 *   0x100 KEYWORD_LEVEL   set, 8 bytes: u32 keyword, u32 level 0..99. get, 8 bytes: the u32
 *                   keyword at bytes 0-3 in, its level at bytes 4-7 out. A keyword the model
 *                   does not have: 1. For keyword 0 the same as id 4.
 *   0x101 DETECTIONS      get: dorn_v2_detections, every keyword (below).
 * Any other id: set returns 0 without effect, get returns 1.
 *
 * Behaviours that callers rely on and that are kept as they are:
 *  - get_param 7 (detection) writes 28 bytes (words at bytes 8 to 27) but sets the reply's
 *    actual_len to 292, the length of the engine's full record;
 *  - set_param takes its payload size from the buffer's max_len, not its actual_len;
 *  - set_param with an id the module does not know returns 0 (success) and does nothing;
 *  - a failed dorn_v2_init leaves the instance's stage2 word null, and a successful
 *    dorn_v2_end clears it, so that any later call through the table returns 1.
 *
 * The model blob is host memory: it must stay allocated and writable from dorn_v2_init until
 * dorn_v2_end returns, because the engines keep their state inside it. It must be 8-byte
 * aligned (a blob at another address is refused with 1). For the same reason one blob serves
 * one live instance at a time: two instances initialised on the same blob share (and
 * corrupt) one engine state, and after one of them ends the other reads freed memory. A
 * blob may be initialised again once its instance has ended. Instances on different blobs
 * are independent and may run in different threads; one instance must not be entered by
 * two threads at once. */
#ifndef VOK_DORN_V2_H
#define VOK_DORN_V2_H

#include <stddef.h>
#include <stdint.h>

#include "vok/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Property id whose payload is the model blob. */
#define DORN_V2_PROPERTY_MODEL 0x10006u

/* Parameter ids of set_param / get_param. */
#define DORN_V2_PARAM_VERSION 1u
#define DORN_V2_PARAM_LEVEL 4u       /* 8 bytes: u32 (ignored on set), u32 level 0..99 */
#define DORN_V2_PARAM_RESET 5u       /* no payload */
#define DORN_V2_PARAM_DETECTION 7u   /* detection record, at least 28 bytes */
#define DORN_V2_PARAM_LEGACY 9u      /* legacy engine only, 8 bytes */
#define DORN_V2_PARAM_LEVEL_TABLE 10u /* 400 bytes: 100 f32 thresholds (VOK4, LYR3) */
/* Beside those, every keyword of a model with several (the ids above answer for keyword 0): */
#define DORN_V2_PARAM_KEYWORD_LEVEL 0x100u /* 8 bytes: u32 keyword, u32 level 0..99 */
#define DORN_V2_PARAM_DETECTIONS 0x101u    /* get: dorn_v2_detections */
#define DORN_V2_MAX_KEYWORDS 8

typedef struct dorn_v2_buffer {
  void* data;
  uint32_t actual_len;  /* bytes */
  uint32_t max_len;     /* bytes */
} dorn_v2_buffer;

typedef struct dorn_v2_property {
  uint32_t id;
  uint32_t pad;
  dorn_v2_buffer payload;
} dorn_v2_property;

typedef struct dorn_v2_property_list {
  uint32_t count;
  uint32_t pad;
  dorn_v2_property* props;
} dorn_v2_property_list;

typedef struct dorn_v2_stream {
  uint8_t host[16]; /* host fields, never read by the module */
  dorn_v2_buffer* buffers;
  uint32_t num_buffers;
  uint32_t pad;
} dorn_v2_stream;

struct dorn_v2_vtbl;

/* Module instance: allocated and owned by the host (16 bytes). */
typedef struct dorn_v2_module {
  const struct dorn_v2_vtbl* vtbl; /* written by dorn_v2_init before anything is checked */
  void* stage2;                    /* dispatcher record; null unless an init succeeded */
} dorn_v2_module;

typedef uint32_t (*dorn_v2_process_fn)(dorn_v2_module* self, dorn_v2_stream** input,
                                       dorn_v2_stream** output);
typedef uint32_t (*dorn_v2_end_fn)(dorn_v2_module* self);
typedef uint32_t (*dorn_v2_param_fn)(dorn_v2_module* self, uint32_t param_id, void* port_info,
                                     dorn_v2_buffer* payload);
typedef uint32_t (*dorn_v2_props_fn)(dorn_v2_module* self, dorn_v2_property_list* props);

/* The operation table, one static read-only instance shared by all modules. */
typedef struct dorn_v2_vtbl {
  dorn_v2_process_fn process;
  dorn_v2_end_fn end;
  dorn_v2_param_fn set_param;
  dorn_v2_param_fn get_param;
  dorn_v2_props_fn set_properties;
  dorn_v2_props_fn get_properties;
} dorn_v2_vtbl;

/* Reply of get_param DORN_V2_PARAM_DETECTION (id 7), word by word, for keyword 0. The host
 * provides at least 28 bytes; words 0 and 1 are the host's (the graph-model engine reads
 * word 1: 0x574152, "RAW", asks for raw scores in words 3 and 6 instead of levels). */
typedef struct dorn_v2_detection_record {
  uint32_t reserved;       /* bytes 0-3: not written */
  uint32_t score_format;   /* bytes 4-7: not written; 0 for levels */
  uint32_t detected;       /* bytes 8-11: 1 when the best confidence since reset reached the
                              threshold of the level, else 0 */
  int32_t best_level;      /* bytes 12-15: the best confidence since reset, as a level */
  int32_t start_frame;     /* bytes 16-19: the keyword's first frame (-1: not detected) */
  int32_t detected_frame;  /* bytes 20-23: frame of the first crossing since reset (-1: none) */
  int32_t current_level;   /* bytes 24-27: the latest frame's confidence, as a level */
} dorn_v2_detection_record;

/* One keyword's entry in the reply of get_param DORN_V2_PARAM_DETECTIONS (32 bytes). Frames
 * count the module's 10 ms feature frames; the first frame after init or reset is 3. */
typedef struct dorn_v2_keyword_detection {
  uint32_t keyword;            /* index 0..count-1 */
  uint32_t detected;           /* 1: the best confidence since reset reached the threshold */
  int32_t start_frame;         /* keyword's first frame (-1: not detected) */
  int32_t detected_frame;      /* frame of the first crossing since reset (-1: not detected) */
  int32_t threshold_level;     /* this keyword's level 0..99 */
  int32_t best_level;          /* best confidence since reset, as a level */
  int32_t current_level;       /* latest frame's confidence, as a level */
  int32_t best_confidence_q20; /* best confidence times 2^20 (0 for single-keyword generations) */
} dorn_v2_keyword_detection;

/* Reply of get_param DORN_V2_PARAM_DETECTIONS: the header and count entries. The buffer's
 * max_len must hold at least 8 + 32 * count bytes (a whole dorn_v2_detections always does);
 * actual_len receives exactly that. */
typedef struct dorn_v2_detections {
  uint32_t count; /* the model's keyword count, 1..8 */
  uint32_t reserved;
  dorn_v2_keyword_detection keywords[DORN_V2_MAX_KEYWORDS];
} dorn_v2_detections;

VOK_API uint32_t dorn_v2_get_static_properties(dorn_v2_property_list* init_props,
                                               dorn_v2_property_list* out_props);
VOK_API uint32_t dorn_v2_init(dorn_v2_module* self, dorn_v2_property_list* props);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L)
#ifdef __cplusplus
#define VOK_STATIC_ASSERT static_assert
#else
#define VOK_STATIC_ASSERT _Static_assert
#endif
VOK_STATIC_ASSERT(sizeof(dorn_v2_buffer) == 16, "dorn_v2_buffer is 16 bytes");
VOK_STATIC_ASSERT(offsetof(dorn_v2_buffer, actual_len) == 8 && offsetof(dorn_v2_buffer, max_len) == 12,
                  "dorn_v2_buffer offsets");
VOK_STATIC_ASSERT(sizeof(dorn_v2_property) == 24 && offsetof(dorn_v2_property, payload) == 8,
                  "dorn_v2_property layout");
VOK_STATIC_ASSERT(sizeof(dorn_v2_property_list) == 16 && offsetof(dorn_v2_property_list, props) == 8,
                  "dorn_v2_property_list layout");
VOK_STATIC_ASSERT(offsetof(dorn_v2_stream, buffers) == 16 && offsetof(dorn_v2_stream, num_buffers) == 24,
                  "dorn_v2_stream layout");
VOK_STATIC_ASSERT(sizeof(dorn_v2_module) == 16 && offsetof(dorn_v2_module, stage2) == 8,
                  "dorn_v2_module layout");
VOK_STATIC_ASSERT(sizeof(dorn_v2_vtbl) == 48, "six entries");
VOK_STATIC_ASSERT(sizeof(dorn_v2_detection_record) == 28 && offsetof(dorn_v2_detection_record, detected) == 8 &&
                      offsetof(dorn_v2_detection_record, current_level) == 24,
                  "dorn_v2_detection_record layout");
VOK_STATIC_ASSERT(sizeof(dorn_v2_keyword_detection) == 32 && offsetof(dorn_v2_keyword_detection, best_confidence_q20) == 28,
                  "dorn_v2_keyword_detection layout");
VOK_STATIC_ASSERT(sizeof(dorn_v2_detections) == 264 && offsetof(dorn_v2_detections, keywords) == 8,
                  "dorn_v2_detections layout");
#undef VOK_STATIC_ASSERT
#endif

#endif /* VOK_DORN_V2_H */
