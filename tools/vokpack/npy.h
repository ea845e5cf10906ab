// A small reader and writer of NumPy .npy files for the model tools: C-order, little-endian
// float32, int16 and int32 arrays (format versions 1 to 3). Anything else is refused with a
// message that says what the file holds and what to convert it to.
#ifndef VOK_TOOLS_VOKPACK_NPY_H
#define VOK_TOOLS_VOKPACK_NPY_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace voknpy {

enum class Dtype { kFloat32, kInt16, kInt32 };

struct Array {
  Dtype dtype = Dtype::kFloat32;
  std::vector<int64_t> shape;  // () for a scalar
  std::vector<uint8_t> data;   // little-endian elements, C order
  int64_t elements() const;
};

class NpyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* dtype_name(Dtype d);  // "float32", "int16", "int32"
size_t dtype_bytes(Dtype d);

// Reads a whole file; throws NpyError with the path and the reason.
Array read_npy(const std::string& path);
// Parses the bytes of a .npy file; `what` names it in errors.
Array parse_npy(const std::vector<uint8_t>& bytes, const std::string& what);
// Writes a version 1.0 file; throws NpyError when the file cannot be written.
void write_npy(const std::string& path, const Array& a);

}  // namespace voknpy

#endif  // VOK_TOOLS_VOKPACK_NPY_H
