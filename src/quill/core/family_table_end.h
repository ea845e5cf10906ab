// Closes an expansion of the layer-family tables (see family_table.h).
#undef QUILL_LAYER_CURRENT
#undef QUILL_LAYER_V2P1
#undef QUILL_LAYER
#undef QUILL_PLAIN_LAYER
#undef QUILL_PARAM
#undef QUILL_PARAM_CURRENT
#undef QUILL_LAYER_FLAG
#undef QUILL_LAYER_V1
#undef QUILL_LAYER_V1_UNLOADABLE
#undef QUILL_PARAM_V1
#undef QUILL_EXPORT
