// Model-information JSON reader: finds one member of the top-level object by its key in a
// byte range (not necessarily NUL-terminated) without building a tree or allocating. The
// engines' get id 12 calls read_json_string. Diagnostics go to standard output.
#ifndef VOK_QUILL2_UTILS_READJSON_H
#define VOK_QUILL2_UTILS_READJSON_H

#include <cstdint>

#include "vok/export.h"

// Looks `key` (NUL-terminated, compared byte for byte with the stored key, no escape
// processing) up among the members of the top-level object of text[0..length). Returns the
// length of the value token (a string token includes its quotes) and points *value_out at its
// first character, or returns -1. The first matching member wins.
VOK_API int32_t read_json(const char* text, int32_t length, const char* key, const char** value_out);

// Finds the value with read_json and copies it NUL-terminated into dst (dst_size bytes).
// A string value loses its quotes and every backslash (escapes are not translated) and the
// result is the number of characters before the NUL; any other value is copied as it stands
// and the result counts the NUL too. -1 on failure; dst may then hold a partial copy.
VOK_API int32_t read_json_string(const char* text, int32_t length, const char* key, char* dst,
                                 int32_t dst_size);

#endif  // VOK_QUILL2_UTILS_READJSON_H
