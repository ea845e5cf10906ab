// Model-information JSON reader: lookups, copies and the diagnostics printed on standard
// output, one table row per case. Each text is copied into a buffer of exactly its length
// (no NUL), so the sanitizer build catches any read past the end.
#include "quill2/utils/readjson.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Drops the "<path>readjson.cc:<line> " prefix of each diagnostic; line numbers may move.
std::string normalise(const std::string& out) {
  static const std::string marker = "quill2/utils/readjson.cc:";
  std::string s = out;
  for (size_t at; (at = s.find(marker)) != std::string::npos;) {
    size_t begin = at, end = at + marker.size();
    while (begin > 0 && s[begin - 1] != '\n' && s[begin - 1] != ' ') --begin;
    while (end < s.size() && isdigit(static_cast<unsigned char>(s[end]))) ++end;
    if (end < s.size() && s[end] == ' ') ++end;
    s.erase(begin, end - begin);
  }
  return s;
}

struct Case {
  const char* text;
  const char* key;
  int32_t len;          // read_json's result
  int32_t offset;       // where the value starts (when len >= 0)
  const char* scan_out;  // what read_json prints (read_json_string prints it too)
  int32_t dst_size;
  int32_t copied;       // read_json_string's result
  const char* dst;      // the destination afterwards (when copied >= 0), up to its NUL
  const char* copy_out; // what the copy adds to the output
};

const Case kCases[] = {
    // Lookups that succeed.
    {R"({"a":1,"b":"x"})", "b", 3, 11, "", 16, 1, "x", ""},
    {R"({"a":1,"b":"x"})", "a", 1, 5, "", 16, 2, "1", ""},
    {R"({"a":1 "b":2})", "b", 1, 11, "", 16, 2, "2", ""},
    {R"({"a":[1,"]",3],"b":true})", "b", 4, 19, "", 16, 5, "true", ""},
    {R"({"x":[{"b":1}],"b":2})", "b", 1, 19, "", 16, 2, "2", ""},
    {R"({"a":1,"a":2})", "a", 1, 5, "", 16, 2, "1", ""},
    {R"({"a":1} "b":2})", "b", 1, 12, "", 16, 2, "2", ""},
    {" \t\r\n{ \"a\" :\n 1.5e-3 , \"b\" : null }", "b", 4, 28, "", 16, 5, "null", ""},
    {R"({"a":{"k":"}"},"z":0})", "a", 9, 5, "", 16, 10, R"({"k":"}"})", ""},
    {R"({"a":-2.5E+3,"z":0})", "a", 7, 5, "", 16, 8, "-2.5E+3", ""},
    // Odd literals are reported and still returned.
    {R"({"a":1x})", "a", 2, 5, "what's this <1x> ??? ", 16, 3, "1x", ""},
    {R"({"a":1.})", "a", 2, 5, "what's this <1.> ??? ", 16, 3, "1.", ""},
    {R"({"a":})", "a", 0, 5, "what's this <> ??? ", 16, 1, "", ""},
    // String copies: backslashes dropped, escapes not translated, exact fit.
    {R"({"a":"q\"r"})", "a", 6, 5, "", 16, 3, "q\"r", ""},
    {R"({"a":"x\ny\\"})", "a", 8, 5, "", 16, 4, "xny\\", ""},
    {R"({"a":"abcd"})", "a", 6, 5, "", 5, 4, "abcd", ""},
    {R"({"a":"abcd"})", "a", 6, 5, "", 4, -1, "", "copy_string d>=dst_end\n"},
    {R"({"a":"abcd"})", "a", 6, 5, "", 0, 0, "", ""},
    {R"({"a":""})", "a", 2, 5, "", 1, 0, "", ""},
    {R"({"a":123})", "a", 3, 5, "", 4, 4, "123", ""},
    {R"({"a":123})", "a", 3, 5, "", 3, -1, "", "copy_data n >= (dst_end-dst)\n"},
    // Keys that are not there, or only inside values.
    {R"({"a":1})", "b", -1, 0, "", 16, -1, "", ""},
    {R"({"a":{"b":2}})", "b", -1, 0, "", 16, -1, "", ""},
    {R"({"ab":1})", "a", -1, 0, "", 16, -1, "", ""},
    {"{ ", "a", -1, 0, "", 16, -1, "", ""},
    // Malformed texts.
    {"", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {" \n ", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {"[1]", "a", -1, 0, "read_json !IS_BEGIN_OBJECT(read(p))\n", 16, -1, "", ""},
    {"{}", "a", -1, 0, "read_json !IS_BEGIN_STRING(read(p))\n", 16, -1, "", ""},
    {R"({"a":1,})", "b", -1, 0, "read_json !IS_BEGIN_STRING(read(p))\n", 16, -1, "", ""},
    {R"({"a":1)", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {R"({"a":1 )", "b", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {R"({"a":)", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {R"({"a":  )", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
    {R"({"a" 1})", "a", -1, 0, "read_json p>=end || !IS_NAME_SEPARATOR(read(p))\n", 16, -1, "", ""},
    {R"({"a")", "a", -1, 0, "read_json p>=end || !IS_NAME_SEPARATOR(read(p))\n", 16, -1, "", ""},
    {R"({"a\")", "a", -1, 0,
     "get_string_length s>=src_end || !IS_END_STRING(read(s))\nread_json key_len == READ_FAILED\n", 16, -1, "",
     ""},
    {R"({"a":"xyz)", "a", -1, 0,
     "get_string_length s>=src_end || !IS_END_STRING(read(s))\nread_json val_len == READ_FAILED\n", 16, -1, "",
     ""},
    {R"({"a":[1,[2]})", "a", -1, 0, "read_json val_len == READ_FAILED\n", 16, -1, "", ""},
    {R"({"a":[1,2])", "a", -1, 0, "read_json val_len == READ_FAILED\n", 16, -1, "", ""},
    {R"({"a":{"b":"}")", "a", -1, 0, "read_json val_len == READ_FAILED\n", 16, -1, "", ""},
    {R"({"a":"x")", "a", -1, 0, "read_json p>=end\n", 16, -1, "", ""},
};

TEST(ReadJson, Cases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "text " << c.text << " key " << c.key << " dst_size " << c.dst_size);
    const std::string s = c.text;
    std::vector<char> text(s.begin(), s.end());
    const auto len = static_cast<int32_t>(text.size());
    const char* value = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_json(text.data(), len, c.key, &value), c.len);
    EXPECT_EQ(normalise(testing::internal::GetCapturedStdout()), c.scan_out);
    if (c.len >= 0) {
      EXPECT_EQ(value, text.data() + c.offset);
    }

    std::vector<char> dst(c.dst_size > 0 ? c.dst_size : 0, '#');
    testing::internal::CaptureStdout();
    EXPECT_EQ(read_json_string(text.data(), len, c.key, dst.empty() ? nullptr : dst.data(), c.dst_size), c.copied);
    EXPECT_EQ(normalise(testing::internal::GetCapturedStdout()), std::string(c.scan_out) + c.copy_out);
    if (c.copied >= 0 && !dst.empty()) {
      EXPECT_STREQ(dst.data(), c.dst);
    }
  }
}

TEST(ReadJson, DiagnosticsNameFileLineAndFunction) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_json("{}", 2, "a", nullptr), -1);
  const std::string out = testing::internal::GetCapturedStdout();
  // "<path ending in quill2/utils/readjson.cc>:<line> read_json <condition>\n"
  const size_t colon = out.find("quill2/utils/readjson.cc:");
  ASSERT_NE(colon, std::string::npos) << out;
  EXPECT_EQ(out.find(' '), out.find(' ', colon));  // no space inside the path
  const size_t line_at = colon + strlen("quill2/utils/readjson.cc:");
  size_t digits = 0;
  while (isdigit(static_cast<unsigned char>(out[line_at + digits]))) ++digits;
  EXPECT_GT(digits, 0u) << out;
  EXPECT_EQ(out.substr(line_at + digits), " read_json !IS_BEGIN_STRING(read(p))\n");
}

TEST(ReadJson, StaysInsideTheGivenLength) {
  // The text goes on past the length; only the first 6 bytes count.
  const char text[] = R"({"a":1,"b":2})";
  testing::internal::CaptureStdout();
  EXPECT_EQ(read_json(text, 6, "a", nullptr), -1);
  EXPECT_EQ(read_json(text, -5, "a", nullptr), -1);
  EXPECT_EQ(normalise(testing::internal::GetCapturedStdout()), "read_json p>=end\nread_json p>=end\n");
  // A string destination of size 0 stores nothing, not even the NUL.
  char dst[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(read_json_string(R"({"a":"xy"})", 10, "a", dst, 0), 0);
  EXPECT_EQ(dst[0], '#');
}

}  // namespace
