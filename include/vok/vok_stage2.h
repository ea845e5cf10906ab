/* The stage-2 dispatcher: recognises the model generation, owns the module's allocations
 * and routes every call to its engine. Exported so that a host can drive it without the
 * dorn_v2 operation table. Statuses: 0 success, 1 failure, 2 no decision, 3 keyword
 * detected, 4 bad size or argument, 5 size mismatch, 6 unrecognised or malformed model. */
#ifndef VOK_STAGE2_H
#define VOK_STAGE2_H

#include <stdint.h>

#include "vok/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vok_stage2_struct vok_stage2_struct;

VOK_API int32_t vok_stage2_init(vok_stage2_struct** out, void* reserved1, void* reserved2,
                                void* reserved3, void* blob, uint32_t len_bytes);
VOK_API int32_t vok_stage2_process(vok_stage2_struct* s, void* reserved1, const int16_t* samples,
                                   void* reserved2, uint32_t len_bytes);
VOK_API int32_t vok_stage2_set(vok_stage2_struct* s, uint32_t id, void* payload, uint32_t size);
VOK_API int32_t vok_stage2_get(vok_stage2_struct* s, uint32_t id, void* reply, uint32_t capacity,
                               uint32_t* reply_len);
VOK_API int32_t vok_stage2_get_req(uint32_t request, void* answer, uint32_t bits_per_sample,
                                   uint32_t reserved, const void* format, uint32_t format_size);
VOK_API int32_t vok_stage2_end(vok_stage2_struct* s);
VOK_API void free_vok_stage2_mem(vok_stage2_struct* s);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VOK_STAGE2_H */
