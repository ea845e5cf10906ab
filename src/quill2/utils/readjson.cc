// Model-information JSON reader: one forward scan over the top-level object, values skipped
// by token (strings with escapes, arrays and objects by a depth counter, literals up to a
// terminator). Every index is checked against the end of the text before it is read.
#include "quill2/utils/readjson.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int32_t READ_FAILED = -1;

// "<file>:<line> <function> <condition>" on standard output.
#define JSON_CHECK_FAILED(cond) std::printf("%s:%d %s %s\n", __FILE__, __LINE__, __func__, cond)

inline bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_literal_end(char c) { return is_ws(c) || c == ',' || c == ']' || c == '}'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Steps p over whitespace, never beyond end.
inline int32_t skip_ws(const char* t, int32_t p, int32_t end) {
  while (p < end && is_ws(t[p])) ++p;
  return p;
}

// Length of the string token at t[p] (an opening quote), both quotes included. A backslash
// makes the scan jump over the next character.
int32_t get_string_length(const char* t, int32_t p, int32_t end) {
  int32_t s = p + 1;
  while (s < end && t[s] != '"') s += (t[s] == '\\') ? 2 : 1;
  if (s >= end || t[s] != '"') {
    JSON_CHECK_FAILED("s>=src_end || !IS_END_STRING(read(s))");
    return READ_FAILED;
  }
  return s - p + 1;
}

// Length of the array or object token at t[p] (its opening bracket), up to and including
// the bracket that closes it; brackets inside strings are not counted. A token that is not
// closed before the last character of the text fails.
int32_t get_nested_length(const char* t, int32_t p, int32_t end, char open, char close) {
  int32_t depth = 1;
  bool in_string = false;
  for (int32_t s = p + 1; s < end; ++s) {
    const char c = t[s];
    if (in_string) {
      if (c == '\\') ++s;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      // The value must leave at least one character after it.
      return s + 1 < end ? s - p + 1 : READ_FAILED;
    }
  }
  return READ_FAILED;
}

// Checks a literal token: null, true, false or a number of the loose form
// [+-]digit (digit | .digit | [eE][+-]digit)*.
bool is_known_literal(const char* v, int32_t n) {
  if ((n == 4 && memcmp(v, "null", 4) == 0) || (n == 4 && memcmp(v, "true", 4) == 0) ||
      (n == 5 && memcmp(v, "false", 5) == 0))
    return true;
  int32_t i = 0;
  if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
  if (i >= n || !is_digit(v[i])) return false;
  ++i;
  while (i < n) {
    if (is_digit(v[i])) {
      ++i;
    } else if (v[i] == '.' && i + 1 < n && is_digit(v[i + 1])) {
      i += 2;
    } else if (v[i] == 'e' || v[i] == 'E') {
      ++i;
      if (i < n && (v[i] == '+' || v[i] == '-')) ++i;
      if (i >= n || !is_digit(v[i])) return false;
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

int32_t copy_data(const char* s, int32_t n, char* dst, int32_t dst_size) {
  if (n >= dst_size) {
    JSON_CHECK_FAILED("n >= (dst_end-dst)");
    return READ_FAILED;
  }
  memcpy(dst, s, static_cast<size_t>(n));
  dst[n] = '\0';
  return n + 1;
}

int32_t copy_string(const char* s, int32_t n, char* dst, int32_t dst_size) {
  if (n < 2 || s[0] != '"' || s[n - 1] != '"') {
    JSON_CHECK_FAILED("!IS_BEGIN_STRING(read(s)) || !IS_END_STRING(read(s+n-1))");
    return READ_FAILED;
  }
  if (dst_size < 1) return 0;
  int32_t d = 0;
  for (int32_t i = 1; i < n - 1; ++i) {
    if (s[i] == '\\' && ++i >= n - 1) break;  // a lone trailing backslash is dropped
    if (d >= dst_size - 1) {  // the character would take the byte the NUL needs
      JSON_CHECK_FAILED("d>=dst_end");
      return READ_FAILED;
    }
    dst[d++] = s[i];
  }
  dst[d] = '\0';
  return d;
}

}  // namespace

int32_t read_json(const char* text, int32_t length, const char* key, const char** value_out) {
  if (text == nullptr || key == nullptr || length < 1) {
    JSON_CHECK_FAILED("p>=end");
    return READ_FAILED;
  }
  const char* t = text;
  const int32_t end = length;
  int32_t p = skip_ws(t, 0, end);
  if (p >= end) {
    JSON_CHECK_FAILED("p>=end");
    return READ_FAILED;
  }
  if (t[p] != '{') {
    JSON_CHECK_FAILED("!IS_BEGIN_OBJECT(read(p))");
    return READ_FAILED;
  }
  p = skip_ws(t, p + 1, end);
  if (p >= end) return READ_FAILED;
  const size_t key_chars = strlen(key);

  for (;;) {
    // Here p < end.
    if (t[p] != '"') {
      JSON_CHECK_FAILED("!IS_BEGIN_STRING(read(p))");
      return READ_FAILED;
    }
    const int32_t key_at = p;
    const int32_t key_len = get_string_length(t, p, end);
    if (key_len == READ_FAILED) {
      JSON_CHECK_FAILED("key_len == READ_FAILED");
      return READ_FAILED;
    }
    p = skip_ws(t, p + key_len, end);
    if (p >= end || t[p] != ':') {
      JSON_CHECK_FAILED("p>=end || !IS_NAME_SEPARATOR(read(p))");
      return READ_FAILED;
    }
    ++p;
    if (p >= end) {
      JSON_CHECK_FAILED("p>=end");
      return READ_FAILED;
    }
    p = skip_ws(t, p, end);
    if (p >= end) {
      JSON_CHECK_FAILED("p>=end");
      return READ_FAILED;
    }

    const int32_t val_at = p;
    int32_t val_len;
    const char first = t[p];
    if (first == '"' || first == '[' || first == '{') {
      val_len = first == '"'   ? get_string_length(t, p, end)
                : first == '[' ? get_nested_length(t, p, end, '[', ']')
                               : get_nested_length(t, p, end, '{', '}');
      if (val_len == READ_FAILED) {
        JSON_CHECK_FAILED("val_len == READ_FAILED");
        return READ_FAILED;
      }
    } else {
      int32_t s = p;
      while (s < end && !is_literal_end(t[s])) ++s;
      val_len = s - p;
      if (!is_known_literal(t + p, val_len)) std::printf("what's this <%.*s> ??? ", static_cast<int>(val_len), t + p);
    }
    p += val_len;
    if (p >= end) {
      JSON_CHECK_FAILED("p>=end");
      return READ_FAILED;
    }

    if (static_cast<size_t>(key_len) == key_chars + 2 && memcmp(t + key_at + 1, key, key_chars) == 0) {
      if (value_out) *value_out = t + val_at;
      return val_len;
    }

    p = skip_ws(t, p, end);
    if (p >= end) {
      JSON_CHECK_FAILED("p>=end");
      return READ_FAILED;
    }
    if (t[p] == ',' || t[p] == '}') {
      p = skip_ws(t, p + 1, end);
      if (p >= end) return READ_FAILED;  // the key is not there
    }
  }
}

int32_t read_json_string(const char* text, int32_t length, const char* key, char* dst, int32_t dst_size) {
  const char* v = nullptr;
  const int32_t n = read_json(text, length, key, &v);
  if (n < 0) return n;
  if (dst == nullptr) dst_size = 0;  // nothing may be stored through a null destination
  if (v[0] != '"') return copy_data(v, n, dst, dst_size);
  return copy_string(v, n, dst, dst_size);
}
