// .npy reading and writing: the magic, the version, the header dictionary (a Python literal
// with 'descr', 'fortran_order' and 'shape'), then the raw elements.
#include "npy.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

namespace voknpy {
namespace {

// The array holds seven bytes because of the literal's terminating zero, so the reader compares
// and the writer emits exactly 6.
constexpr char kMagic[] = "\x93NUMPY";

// Being [[noreturn]] lets callers use it as the last statement of a branch, as in the version and
// element type chains of parse_npy.
[[noreturn]] void fail(const std::string& what, const std::string& why) { throw NpyError(what + ": " + why); }

// The value text of one key of the header dictionary, e.g. "'<f4'", "False" or "(2, 3)".
std::string dict_value(const std::string& header, const std::string& key, const std::string& what) {
  size_t at = std::string::npos;
  for (const char* q : {"'", "\""}) {
    at = header.find(std::string(q) + key + q);
    if (at != std::string::npos) {
      // Steps over the key and both its quotes, so the search for the colon starts after the key.
      at += key.size() + 2;
      break;
    }
  }
  if (at == std::string::npos) fail(what, "the .npy header has no '" + key + "' entry");
  at = header.find(':', at);
  if (at == std::string::npos) fail(what, "malformed .npy header");
  ++at;
  while (at < header.size() && isspace(static_cast<unsigned char>(header[at]))) ++at;
  size_t end = at;
  if (at < header.size() && header[at] == '(') {
    // A tuple must be cut at its parenthesis, since the general case below would stop at the first
    // comma and turn "(2, 3)" into "(2".
    end = header.find(')', at);
    if (end == std::string::npos) fail(what, "malformed shape in the .npy header");
    ++end;
  } else if (at < header.size() && (header[at] == '\'' || header[at] == '"')) {
    end = header.find(header[at], at + 1);
    if (end == std::string::npos) fail(what, "malformed .npy header");
    ++end;
  } else {
    while (end < header.size() && header[end] != ',' && header[end] != '}') ++end;
  }
  std::string v = header.substr(at, end - at);
  while (!v.empty() && isspace(static_cast<unsigned char>(v.back()))) v.pop_back();
  return v;
}

}  // namespace

int64_t Array::elements() const {
  // Starting from 1 gives an empty shape, a scalar, one element; a zero dimension gives none.
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

const char* dtype_name(Dtype d) {
  switch (d) {
    case Dtype::kFloat32: return "float32";
    case Dtype::kInt16: return "int16";
    case Dtype::kInt32: return "int32";
  }
  return "?";
}

size_t dtype_bytes(Dtype d) { return d == Dtype::kInt16 ? 2 : 4; }

Array parse_npy(const std::vector<uint8_t>& bytes, const std::string& what) {
  if (bytes.size() < 10 || memcmp(bytes.data(), kMagic, 6) != 0) fail(what, "not a .npy file (no \\x93NUMPY magic)");
  const int major = bytes[6];
  size_t header_len = 0, header_at = 0;
  if (major == 1) {
    header_len = bytes[8] | (bytes[9] << 8);
    header_at = 10;
  } else if (major == 2 || major == 3) {
    if (bytes.size() < 12) fail(what, "truncated .npy header");
    // The top byte is widened before its shift, because shifting it by 24 as an int could reach
    // the sign bit.
    header_len = bytes[8] | (bytes[9] << 8) | (bytes[10] << 16) | (static_cast<size_t>(bytes[11]) << 24);
    header_at = 12;
  } else {
    fail(what, ".npy format version " + std::to_string(major) + " is not supported (1 to 3 are)");
  }
  // The subtraction cannot wrap: the size checks above guarantee at least header_at bytes.
  if (header_len > bytes.size() - header_at) fail(what, "truncated .npy header");
  const std::string header(reinterpret_cast<const char*>(bytes.data() + header_at), header_len);

  Array a;
  std::string descr = dict_value(header, "descr", what);
  if (descr.size() >= 2 && (descr.front() == '\'' || descr.front() == '"')) descr = descr.substr(1, descr.size() - 2);
  if (descr == "<f4") a.dtype = Dtype::kFloat32;
  else if (descr == "<i2") a.dtype = Dtype::kInt16;
  else if (descr == "<i4") a.dtype = Dtype::kInt32;
  else
    fail(what, "element type '" + descr +
                   "' is not supported: use little-endian float32 ('<f4'), int16 ('<i2') or int32 ('<i4'), "
                   "e.g. numpy.save(path, array.astype('<f4'))");
  const std::string fortran = dict_value(header, "fortran_order", what);
  if (fortran == "True") fail(what, "the array is stored in Fortran order; save numpy.ascontiguousarray(array) instead");
  if (fortran != "False") fail(what, "malformed fortran_order in the .npy header");
  const std::string shape = dict_value(header, "shape", what);
  // A value that starts with '(' was cut by dict_value just after its ')', so the last character
  // is the closing parenthesis and the loop below stops before it.
  if (shape.size() < 2 || shape.front() != '(') fail(what, "malformed shape in the .npy header");
  size_t i = 1;
  // Commas and spaces are skipped as separators, so "(2, 3)" yields 2 and 3, "(3,)" yields 3
  // alone, and "()" leaves the shape empty.
  while (i < shape.size() - 1) {
    while (i < shape.size() - 1 && (isspace(static_cast<unsigned char>(shape[i])) || shape[i] == ',')) ++i;
    if (i >= shape.size() - 1) break;
    if (!isdigit(static_cast<unsigned char>(shape[i]))) fail(what, "malformed shape " + shape + " in the .npy header");
    int64_t v = 0;
    while (i < shape.size() - 1 && isdigit(static_cast<unsigned char>(shape[i]))) {
      v = v * 10 + (shape[i] - '0');
      // Checked after each digit, so v is at most 2^40 before the next multiplication by ten and
      // cannot overflow.
      if (v > (int64_t{1} << 40)) fail(what, "shape " + shape + " is too large");
      ++i;
    }
    if (i < shape.size() - 1 && shape[i] == 'L') ++i;  // Python 2 long suffix
    a.shape.push_back(v);
  }
  const int64_t n = a.elements();
  const size_t data_at = header_at + header_len;
  const uint64_t want = static_cast<uint64_t>(n) * dtype_bytes(a.dtype);
  // The match must be exact: trailing bytes are refused as well as missing ones. A float32 array
  // of shape (2, 3) needs 6 * 4 = 24.
  if (bytes.size() - data_at != want)
    fail(what, "holds " + std::to_string(bytes.size() - data_at) + " data bytes, but its shape " + shape + " of " +
                   dtype_name(a.dtype) + " needs " + std::to_string(want));
  a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_at), bytes.end());
  return a;
}

Array read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, "cannot open the weight file");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) fail(path, "cannot read the weight file");
  return parse_npy(bytes, path);
}

void write_npy(const std::string& path, const Array& a) {
  std::string header = std::string("{'descr': '") +
                       (a.dtype == Dtype::kFloat32 ? "<f4" : a.dtype == Dtype::kInt16 ? "<i2" : "<i4") +
                       "', 'fortran_order': False, 'shape': (";
  for (size_t i = 0; i < a.shape.size(); ++i) header += (i ? ", " : "") + std::to_string(a.shape[i]);
  // In Python "(3)" is a plain number; the comma makes it a one-element tuple.
  if (a.shape.size() == 1) header += ",";
  header += "), }";
  while ((10 + header.size() + 1) % 64 != 0) header += ' ';
  // The padding loop already counted this byte. For float32 (2, 3) the dictionary is 59
  // characters; 58 spaces and the newline make 118, and with the 10 bytes before it the data
  // starts at 128.
  header += '\n';
  std::ofstream out(path, std::ios::binary);
  if (!out) fail(path, "cannot write");
  out.write(kMagic, 6);
  // Version 1.0 goes with a two-byte header length, written low byte first below, as parse_npy
  // reads it.
  const char ver[2] = {1, 0};
  out.write(ver, 2);
  const uint16_t len = static_cast<uint16_t>(header.size());
  const char lenb[2] = {static_cast<char>(len & 0xFF), static_cast<char>(len >> 8)};
  out.write(lenb, 2);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  out.write(reinterpret_cast<const char*>(a.data.data()), static_cast<std::streamsize>(a.data.size()));
  if (!out) fail(path, "cannot write");
}

}  // namespace voknpy
