// Every layer family's header, for the code that walks all families (the registries, the
// inspector, the model packer). A new family adds its header here and its line to
// families.inc.
#ifndef VOK_QUILL_LAYERS_FAMILIES_H
#define VOK_QUILL_LAYERS_FAMILIES_H

#include "quill/decode/hmm/hmm.h"
#include "quill/decode/smm/smm.h"
#include "quill/decode/fst/fst.h"
#include "quill/layers/activation/activation.h"
#include "quill/layers/arithmetic/arithmetic.h"
#include "quill/layers/binary/binary.h"
#include "quill/layers/clp/clp.h"
#include "quill/layers/conv/conv.h"
#include "quill/layers/dense/dense.h"
#include "quill/layers/feature/feature.h"
#include "quill/layers/feature_norm/feature_norm.h"
#include "quill/layers/framer/framer.h"
#include "quill/layers/gru/gru.h"
#include "quill/layers/input_norm/input_norm.h"
#include "quill/layers/lstm/lstm.h"
#include "quill/layers/pcen/pcen.h"
#include "quill/layers/pool/pool.h"
#include "quill/layers/quant/quant.h"
#include "quill/layers/reduce/reduce.h"
#include "quill/layers/shape/shape.h"
#include "quill/layers/softmax/softmax.h"

#endif  // VOK_QUILL_LAYERS_FAMILIES_H
