// reduce family: records, constants and declarations (being built).
#ifndef VOK_QUILL_LAYERS_REDUCE_H
#define VOK_QUILL_LAYERS_REDUCE_H

#include "quill/core/layer.h"

#define QUILL_FAMILY_TABLE "quill/layers/reduce/reduce.inc"
#include "quill/core/family_declare.h"

#endif  // VOK_QUILL_LAYERS_REDUCE_H
