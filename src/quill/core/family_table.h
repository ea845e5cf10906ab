// The layer-family tables: every family folder has a <family>.inc listing its layer types,
// and quill/layers/families.inc lists the families. A consumer (the registries, the family
// headers, the inspector, the model packer) defines the row macros it needs, includes the
// list, and gets one expansion per row; this header gives every macro it leaves undefined
// an empty expansion, and quill/core/family_table_end.h undefines them all again.
//
// Rows:
//   QUILL_LAYER(id, Name, stem)
//       A layer type of both revisions: type id, its layer_name text, and the stem of its
//       functions. Its loaders are stem_load (current revision) and stem_load_v2p1.
//   QUILL_LAYER_CURRENT(id, Name, stem), QUILL_LAYER_V2P1(id, Name, stem)
//       A type of one revision only (default: nothing; QUILL_LAYER expands to both).
//   QUILL_PLAIN_LAYER(id, Name, stem, check)
//       A type without parameters in both revisions: its records are the bare headers, and
//       stem_new, stem_load (and their _v2p1 forms) come from the plain-layer template of
//       quill/core/plain_layer.h; the family writes stem_forward(_v2p1) and the load check
//       `check` (a PlainCheck). Expands to QUILL_LAYER unless defined.
//   QUILL_PARAM(id, Record, RecordV2P1, field, "label", kind)
//       A stored parameter shown by the inspector: the field of both records, its label and
//       its kind (f32, i32, u32).
//   QUILL_PARAM_CURRENT(id, Record, field, "label", kind)
//       A parameter only the current revision's record has.
//   QUILL_LAYER_FLAG(id, bit, "word")
//       A layer flag bit that type `id` gives a meaning (beyond bits 0 and 8, shared by all).
//   QUILL_LAYER_V1(id, Name, stem)
//       A layer type of the legacy runtime (quill/v1/): its type id, its layer_name_v1 text,
//       and the stem of its functions: stem_read_v1 (the builder over a BlobReader the v1
//       registry calls), stem_new_v1 and stem_forward_v1 (exported). The record struct
//       lives in quill/v1/records_v1.h, the adapter in the family's <family>_v1.cc.
//   QUILL_LAYER_V1_UNLOADABLE(id, Name)
//       A legacy type id that has a name but no loader (a model using it is refused).
//   QUILL_PARAM_V1(id, Record, field, "label", kind)
//       A stored parameter of a legacy record (quill/v1/records_v1.h) the inspector shows.
//   QUILL_EXPORT(symbol)
//       An exported function of the family beyond the loaders (and, for plain types, the
//       constructors and forwards) that the rows above imply.
#ifndef QUILL_LAYER_CURRENT
#define QUILL_LAYER_CURRENT(id, Name, stem)
#endif
#ifndef QUILL_LAYER_V2P1
#define QUILL_LAYER_V2P1(id, Name, stem)
#endif
#ifndef QUILL_LAYER
#define QUILL_LAYER(id, Name, stem) QUILL_LAYER_CURRENT(id, Name, stem) QUILL_LAYER_V2P1(id, Name, stem)
#endif
#ifndef QUILL_PLAIN_LAYER
#define QUILL_PLAIN_LAYER(id, Name, stem, check) QUILL_LAYER(id, Name, stem)
#endif
#ifndef QUILL_PARAM
#define QUILL_PARAM(id, Record, RecordV2P1, field, label, kind)
#endif
#ifndef QUILL_PARAM_CURRENT
#define QUILL_PARAM_CURRENT(id, Record, field, label, kind)
#endif
#ifndef QUILL_LAYER_FLAG
#define QUILL_LAYER_FLAG(id, bit, word)
#endif
#ifndef QUILL_LAYER_V1
#define QUILL_LAYER_V1(id, Name, stem)
#endif
#ifndef QUILL_LAYER_V1_UNLOADABLE
#define QUILL_LAYER_V1_UNLOADABLE(id, Name)
#endif
#ifndef QUILL_PARAM_V1
#define QUILL_PARAM_V1(id, Record, field, label, kind)
#endif
#ifndef QUILL_EXPORT
#define QUILL_EXPORT(symbol)
#endif
