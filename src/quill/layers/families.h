// Every layer family's header, for the code that walks all families (the registries, the
// inspector, the model packer). A new family adds its header here and its line to
// families.inc.
#ifndef VOK_QUILL_LAYERS_FAMILIES_H
#define VOK_QUILL_LAYERS_FAMILIES_H

#include "quill/decode/fst/fst.h"
#include "quill/layers/activation/activation.h"
#include "quill/layers/arithmetic/arithmetic.h"
#include "quill/layers/binary/binary.h"
#include "quill/layers/conv/conv.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/gru/gru.h"
#include "quill/layers/input_norm/input_norm.h"
#include "quill/layers/lstm/lstm.h"
#include "quill/layers/pool/pool.h"
#include "quill/layers/quant/quant.h"
#include "quill/layers/reduce/reduce.h"
#include "quill/layers/shape/shape.h"
#include "quill/layers/softmax/softmax.h"

#endif  // VOK_QUILL_LAYERS_FAMILIES_H
