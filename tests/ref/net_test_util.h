// Helpers for the runtime-core tests: an 8-aligned copy of a blob (loading works in place),
// a little-endian byte emitter for tests of byte layouts, and scratch buffers with canaries.
#ifndef VOK_TESTS_QUILL_NN_NET_TEST_UTIL_H
#define VOK_TESTS_QUILL_NN_NET_TEST_UTIL_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// Owns an 8-aligned copy of blob bytes.
class AlignedBlob {
 public:
  explicit AlignedBlob(const std::vector<uint8_t>& b) : words_(b.size() / 8 + 2, 0), size_(b.size()) {
    if (!b.empty()) memcpy(words_.data(), b.data(), b.size());
  }
  uint8_t* data() { return reinterpret_cast<uint8_t*>(words_.data()); }
  uint32_t size() const { return static_cast<uint32_t>(size_); }
  std::vector<uint8_t> bytes() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(words_.data());
    return std::vector<uint8_t>(p, p + size_);
  }

 private:
  std::vector<uint64_t> words_;
  size_t size_;
};

// Appends little-endian fields, for blobs written straight from the record tables.
class Bytes {
 public:
  Bytes& u8(uint8_t v) { return raw(&v, 1); }
  Bytes& u16(uint16_t v) { return raw(&v, 2); }
  Bytes& i16(int16_t v) { return raw(&v, 2); }
  Bytes& u32(uint32_t v) { return raw(&v, 4); }
  Bytes& i32(int32_t v) { return raw(&v, 4); }
  Bytes& u64(uint64_t v) { return raw(&v, 8); }
  Bytes& f32(float v) { return raw(&v, 4); }
  Bytes& zeros(size_t n) {
    b_.resize(b_.size() + n, 0);
    return *this;
  }
  Bytes& str(const std::string& s) { return raw(s.c_str(), s.size() + 1); }
  Bytes& pad8() {
    b_.resize((b_.size() + 7) / 8 * 8, 0);
    return *this;
  }
  Bytes& raw(const void* p, size_t n) {
    const uint8_t* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
    return *this;
  }
  size_t size() const { return b_.size(); }
  void patch_u32(size_t off, uint32_t v) { memcpy(b_.data() + off, &v, 4); }
  const std::vector<uint8_t>& get() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

// A scratch buffer with canary words on both sides of [data(), data() + size).
class CanaryScratch {
 public:
  explicit CanaryScratch(uint32_t size) : size_(size), words_((size + 7) / 8 + 2 * kGuardWords + 16, kCanary) {
    base_ = reinterpret_cast<uint8_t*>(words_.data() + kGuardWords);
    memset(base_, 0, size_);
    // Fill the tail bytes past size_ up to the next word with the canary pattern too.
    for (uint32_t i = size_; i % 8 != 0; ++i) base_[i] = 0xA5;
  }
  uint8_t* data() { return base_; }
  uint32_t size() const { return size_; }
  bool intact() const {
    for (size_t i = 0; i < kGuardWords; ++i)
      if (words_[i] != kCanary) return false;
    const uint8_t* tail = base_ + size_;
    for (uint32_t i = size_; i % 8 != 0; ++i, ++tail)
      if (*tail != 0xA5) return false;
    const size_t first_after = kGuardWords + (size_ + 7) / 8;
    for (size_t i = first_after; i < words_.size(); ++i)
      if (words_[i] != kCanary) return false;
    return true;
  }

 private:
  static constexpr size_t kGuardWords = 16;
  static constexpr uint64_t kCanary = 0xA5A5A5A5A5A5A5A5ull;
  uint32_t size_;
  std::vector<uint64_t> words_;
  uint8_t* base_;
};

#endif  // VOK_TESTS_QUILL_NN_NET_TEST_UTIL_H
