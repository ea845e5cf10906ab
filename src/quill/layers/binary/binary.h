// binary family: records, constants and declarations (being built).
#ifndef VOK_QUILL_LAYERS_BINARY_H
#define VOK_QUILL_LAYERS_BINARY_H

#include "quill/core/layer.h"

#define QUILL_FAMILY_TABLE "quill/layers/binary/binary.inc"
#include "quill/core/family_declare.h"

#endif  // VOK_QUILL_LAYERS_BINARY_H
