// arithmetic family: records, constants and declarations (being built).
#ifndef VOK_QUILL_LAYERS_ARITHMETIC_H
#define VOK_QUILL_LAYERS_ARITHMETIC_H

#include "quill/core/layer.h"

#define QUILL_FAMILY_TABLE "quill/layers/arithmetic/arithmetic.inc"
#include "quill/core/family_declare.h"

#endif  // VOK_QUILL_LAYERS_ARITHMETIC_H
