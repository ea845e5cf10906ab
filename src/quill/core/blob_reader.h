// Bounds-checked reader over a model blob. Every loader reads the blob through it: each call
// either succeeds and advances, or fails and leaves the position where it was. No code
// outside this reader adds offsets to blob pointers.
#ifndef VOK_QUILL_CORE_BLOB_READER_H
#define VOK_QUILL_CORE_BLOB_READER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

class BlobReader {
 public:
  BlobReader() : base_(nullptr), size_(0) {}
  BlobReader(uint8_t* base, size_t size) : base_(base), size_(base ? size : 0) {}

  size_t offset() const { return pos_; }
  size_t size() const { return size_; }
  size_t remaining() const { return size_ - pos_; }
  uint8_t* base() const { return base_; }
  // Address of the current position (valid while remaining() > 0, or one past the end).
  uint8_t* here() const { return base_ + pos_; }

  // Address of an absolute offset within [0, size] (size: one past the end), or null.
  uint8_t* at(size_t off) const { return off <= size_ ? base_ + off : nullptr; }

  // True when n more bytes are available from the current position.
  bool has(size_t n) const { return n <= size_ - pos_; }

  bool skip(size_t n) {
    if (!has(n)) return false;
    pos_ += n;
    return true;
  }

  // Moves to an absolute offset within [0, size].
  bool seek(size_t off) {
    if (off > size_) return false;
    pos_ = off;
    return true;
  }

  // Aligns the position (measured from the blob's start) up to a multiple of `to` (> 0).
  bool align(size_t to) {
    size_t pad = (to - pos_ % to) % to;
    return skip(pad);
  }

  // Little-endian scalar reads by value (the blob need not be aligned for these).
  template <class T>
  bool value(T* out) {
    if (!has(sizeof(T))) return false;
    memcpy(out, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }
  bool u32(uint32_t* out) { return value(out); }
  bool i32(int32_t* out) { return value(out); }
  bool u16(uint16_t* out) { return value(out); }

  // Reads a scalar at an absolute offset without moving.
  template <class T>
  bool peek_at(size_t off, T* out) const {
    if (off > size_ || sizeof(T) > size_ - off) return false;
    memcpy(out, base_ + off, sizeof(T));
    return true;
  }

  // A record in place: bounds and alignment of T checked.
  template <class T>
  bool record(T** out) {
    if (!has(sizeof(T)) || !aligned_for<T>()) return false;
    *out = reinterpret_cast<T*>(base_ + pos_);
    pos_ += sizeof(T);
    return true;
  }

  // A record in place at an absolute offset, without moving: bounds and alignment checked.
  template <class T>
  bool view_at(size_t off, T** out) const {
    if (off > size_ || sizeof(T) > size_ - off) return false;
    if (reinterpret_cast<uintptr_t>(base_ + off) % alignof(T) != 0) return false;
    *out = reinterpret_cast<T*>(base_ + off);
    return true;
  }

  // n records in place: n * sizeof(T) overflow checked first.
  template <class T>
  bool array(size_t n, T** out) {
    if (n != 0 && n > (size_ - pos_) / sizeof(T)) return false;
    if (!aligned_for<T>()) return false;
    *out = reinterpret_cast<T*>(base_ + pos_);
    pos_ += n * sizeof(T);
    return true;
  }

  // Raw bytes in place.
  bool bytes(size_t n, uint8_t** out) {
    if (!has(n)) return false;
    *out = base_ + pos_;
    pos_ += n;
    return true;
  }

  // A sub-reader over the next n bytes (offsets inside it count from its own start); the
  // parent advances past them.
  bool sub(size_t n, BlobReader* out) {
    if (!has(n)) return false;
    *out = BlobReader(base_ + pos_, n);
    pos_ += n;
    return true;
  }

 private:
  template <class T>
  bool aligned_for() const {
    return reinterpret_cast<uintptr_t>(base_ + pos_) % alignof(T) == 0;
  }

  uint8_t* base_;
  size_t size_;
  size_t pos_ = 0;
};

#endif  // VOK_QUILL_CORE_BLOB_READER_H
