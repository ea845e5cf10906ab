// conv family: records, constants and declarations (being built).
#ifndef VOK_QUILL_LAYERS_CONV_H
#define VOK_QUILL_LAYERS_CONV_H

#include "quill/core/layer.h"

#define QUILL_FAMILY_TABLE "quill/layers/conv/conv.inc"
#include "quill/core/family_declare.h"

#endif  // VOK_QUILL_LAYERS_CONV_H
