// libFuzzer target: an FST block and the frame scores fed to it, both from the fuzzer. The
// block is loaded through the bounded loader at any address (in an allocation of its exact
// size, so that ASan sees any access outside it), a word may be added at run time, the rows
// are decoded as the FstOP layer decodes them, and the results are read back.
//
// Input: byte 0 flags (bits 0-2 the block's address modulo 8, bit 3 add a word to slot 0 first,
// bit 4 reset to the stored transducer at the end and decode again), byte 1 columns per row
// (1-32), bytes 2-3 the block's length (little-endian), the block, then the scores (one byte
// per column: (b - 128) / 16). Seeds: fuzz/corpus/fst (written by tests/quill/decode/fst).
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/log.h"
#include "quill/decode/fst/fst_core.h"

namespace {

void decode(fst_core::Ctx& c, const std::vector<float>& scores, int32_t cols) {
  for (size_t at = 0; at + static_cast<size_t>(cols) <= scores.size() && !fst_core::finished(c); at += cols)
    fst_core::decode_row(c, scores.data() + at, cols);
  fst_core::build_result_text(c, c.h.result_text, c.h.result_text_size);
  char ring[40];
  fst_core::get_in_chars(c, ring, sizeof ring);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  platform_log_set_quiet(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t misalign = data[0] & 7;
  const int32_t cols = data[1] % 32 + 1;
  const size_t len = static_cast<size_t>(data[2]) | static_cast<size_t>(data[3]) << 8;
  if (size - 4 < len) return 0;
  std::unique_ptr<uint8_t[]> mem(new uint8_t[len + misalign]);
  uint8_t* block = mem.get() + misalign;
  memcpy(block, data + 4, len);
  std::vector<float> scores;
  for (size_t i = 4 + len; i < size && scores.size() < 4096; ++i) scores.push_back((static_cast<int>(data[i]) - 128) / 16.0f);

  BlobReader r(block, len);
  uint8_t* fst = fst_core::load(r);
  if (!fst) return 0;
  int32_t pause = 0;
  fst_core::Ctx c(fst, &pause);
  fst_core::init(c);
  if (data[0] & 8) fst_core::add_dynamic_slot(c, 0, "ab", "word");
  decode(c, scores, cols);
  if (data[0] & 16) {
    fst_core::reset_to_initial(c);
    fst_core::init(c);
    decode(c, scores, cols);
  }
  c.commit();
  return 0;
}
