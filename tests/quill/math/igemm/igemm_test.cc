// The integer matrix products against a plain 128-bit triple loop wrapped to 32 bits: every
// member, every flag combination and odd strides (unaligned byte steps, transposed and
// negative ones), sizes around the vector widths; the vectorised dot product against the
// portable one; the stated values and sums that overflow 32 bits.
#include "quill/math/igemm/igemm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quill/math/igemm/igemm_core.h"

namespace {

// About one value in four is a limit of T: r = 4 gives the maximum and r = 8 the minimum, while r
// = 5 makes a second draw and keeps its low bits. The caller's generator is advanced, so the seed
// and the order of the calls fix the data.
template <class T>
std::vector<T> fill(size_t n, std::mt19937& rng, bool extremes) {
  std::vector<T> v(n);
  for (auto& x : v) {
    const uint32_t r = rng();
    // Mostly random, some at the type's limits so that 32-bit sums overflow.
    x = extremes && (r & 3) == 0 ? ((r & 4) ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min())
                                 : static_cast<T>(rng());
  }
  return v;
}

// Reference: C[m*cm + n*cn] = sum A(m, k) B(k, n) exactly, then wrapped to 32 bits.
template <class TA, class TB>
void reference(int M, int N, int K, const uint8_t* A, ptrdiff_t am, ptrdiff_t ak, const uint8_t* B,
               ptrdiff_t bn, ptrdiff_t bk, int32_t* C, ptrdiff_t cm, ptrdiff_t cn) {
  // Each operand has one byte step per index, so transposed, padded and backward layouts all go
  // through this one loop. The steps of C count int32_t elements instead.
  for (int m = 0; m < M; ++m)
    for (int n = 0; n < N; ++n) {
      // Starts from zero for each element and replaces what C held, so K = 0 stores zeros and
      // nothing is accumulated.
      __int128 s = 0;
      for (int k = 0; k < K; ++k) {
        TA a;
        TB b;
        // Steps can be odd numbers of bytes, so the operands are copied out; reading through a TA
        // or TB pointer would need aligned addresses.
        std::memcpy(&a, A + m * am + k * ak, sizeof a);
        std::memcpy(&b, B + n * bn + k * bk, sizeof b);
        // Widening a before the multiplication keeps the usual int and unsigned promotions from
        // overflowing or changing a sign.
        s += static_cast<__int128>(a) * b;
      }
      // Going through the unsigned types keeps the low 32 bits: 3 * 2^30 becomes 0xC0000000, which
      // reads as -2^30.
      C[m * cm + n * cn] = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(s)));
    }
}

// The product is M by N, summed over K terms.
struct Dims {
  int M, N, K;
};
// K sits on and beside 8, 16 and 32 to reach both full vectors and leftovers. K = 0 covers the
// empty sum, and the entries with 70 make one side of C much longer than the other.
constexpr Dims kDims[] = {{1, 1, 1}, {2, 3, 0}, {3, 2, 1}, {1, 7, 7}, {5, 6, 15}, {4, 4, 16}, {3, 5, 17},
                          {7, 3, 33}, {9, 70, 8}, {70, 2, 9}, {2, 2, 100}};

// The first three integers are the transpose flags of A, B and C, then come M, N and K.
template <class TA, class TB>
using Packed = void (*)(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const TA*, const TB*, int32_t*);
// The order of the steps differs between operands: A takes its m step and then its k step, but B
// takes its k step first and its n step second. Steps of A and B are bytes, those of C are
// elements.
template <class TA, class TB>
using Strided = void (*)(int32_t, int32_t, int32_t, const TA*, int32_t, int32_t, const TB*, int32_t, int32_t,
                         int32_t*, int32_t, int32_t);

// Turns each flag combination into explicit steps for reference() and demands an identical C, with
// the surrounding guard words included.
template <class TA, class TB>
void check_packed(Packed<TA, TB> fn, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (const Dims& d : kDims) {
    for (int flags = 0; flags < 8; ++flags) {
      const bool ta = flags & 1, tb = flags & 2, tc = flags & 4;
      SCOPED_TRACE(testing::Message() << d.M << "x" << d.N << "x" << d.K << " flags " << flags);
      // The extra element keeps the vector from being empty when K = 0, where data() could be
      // null.
      const auto A = fill<TA>(size_t(d.M) * d.K + 1, rng, true);
      const auto B = fill<TB>(size_t(d.N) * d.K + 1, rng, true);
      // want is copied from C before either side runs, so both hold the same filler. A missed
      // element or a write into the last two words then shows up in the comparison.
      std::vector<int32_t> C(size_t(d.M) * d.N + 2, -12345), want = C;
      constexpr ptrdiff_t sa = sizeof(TA), sb = sizeof(TB);
      // Plain A is M rows of K values and plain B is K rows of N values. For 5x6x15 with int16_t,
      // A steps 30 bytes per m and 2 per k, and B steps 2 per n and 12 per k; a flag swaps the
      // roles.
      reference<TA, TB>(d.M, d.N, d.K, reinterpret_cast<const uint8_t*>(A.data()), ta ? sa : d.K * sa,
                        ta ? d.M * sa : sa, reinterpret_cast<const uint8_t*>(B.data()), tb ? d.K * sb : sb,
                        tb ? sb : d.N * sb, want.data(), tc ? 1 : d.N, tc ? d.M : 1);
      // The values 2 and 4 are non-zero but even, so they have to act as "not transposed", while
      // 3, 5 and -1 have to act as "transposed".
      fn(flags & 1 ? 3 : 2, flags & 2 ? 5 : 0, flags & 4 ? -1 : 4, d.M, d.N, d.K, A.data(), B.data(), C.data());
      ASSERT_EQ(C, want);  // only bit 0 of each flag counts; the guard words stay
    }
  }
}

// Runs the members that take explicit steps over five layouts of A and B, each with a plain and a
// transposed C.
template <class TA, class TB>
void check_strided(Strided<TA, TB> fn, uint32_t seed) {
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  for (const Dims& d : kDims) {
    // Contiguous along k, along m/n, padded and odd (unaligned) byte steps, a negative step.
    struct Steps {
      ptrdiff_t am, ak, bn, bk;
    };
    const ptrdiff_t sa = sizeof(TA), sb = sizeof(TB);
    // The fourth layout has steps unrelated to the element size, so neither index is contiguous.
    // The last one walks A backwards over m and B backwards over k.
    const Steps steps[] = {{d.K * sa, sa, d.K * sb, sb},
                           {sa, d.M * sa, sb, d.N * sb},
                           {(d.K + 3) * sa + 1, sa, (d.K + 1) * sb + 3, sb},
                           {3, 7 * d.M + 5, 5, 11 * d.N + 1},
                           {-(d.K * sa), sa, d.K * sb, -(d.N * sb)}};
    for (const Steps& s : steps) {
      SCOPED_TRACE(testing::Message() << d.M << "x" << d.N << "x" << d.K << " steps " << s.am << "," << s.ak << ","
                                      << s.bn << "," << s.bk);
      // Finds the lowest and highest byte offset at which an element starts. The offset is linear
      // in both indices, so checking the four corners is enough: 4 rows at -32 and 16 columns at 2
      // give 0, -96, 30 and -66, hence -96 to 30.
      auto span = [](int rows, ptrdiff_t r, int ks, ptrdiff_t k) {
        ptrdiff_t lo = 0, hi = 0;
        for (ptrdiff_t v : {ptrdiff_t{0}, (rows - 1) * r, (ks - 1) * k, (rows - 1) * r + (ks - 1) * k}) {
          lo = std::min(lo, v);
          hi = std::max(hi, v);
        }
        return std::pair{lo, hi};
      };
      // K = 0 is measured as one column, since ks - 1 would otherwise be -1 and stretch the span
      // the wrong way.
      const auto [alo, ahi] = span(d.M, s.am, std::max(d.K, 1), s.ak);
      const auto [blo, bhi] = span(d.N, s.bn, std::max(d.K, 1), s.bk);
      // The span ends where the last element starts, so the 8 spare bytes hold that element, which
      // is at most 4 bytes wide.
      std::vector<uint8_t> abuf(ahi - alo + 8), bbuf(bhi - blo + 8);
      for (auto& v : abuf) v = static_cast<uint8_t>(rng());
      for (auto& v : bbuf) v = static_cast<uint8_t>(rng());
      // alo is zero or negative, so this moves the base forward: with alo = -96, element (0, 0)
      // lies 96 bytes in and the lowest one at the start of the buffer.
      const uint8_t* A = abuf.data() - alo;
      const uint8_t* B = bbuf.data() - blo;
      for (int cmode = 0; cmode < 2; ++cmode) {
        const ptrdiff_t cm = cmode ? 1 : d.N, cn = cmode ? d.M : 1;  // transposed C with cmode
        std::vector<int32_t> C(size_t(d.M) * d.N + 1, -12345), want = C;
        reference<TA, TB>(d.M, d.N, d.K, A, s.am, s.ak, B, s.bn, s.bk, want.data(), cm, cn);
        // B's k step goes before its n step here, the reverse of the call to reference() above.
        fn(d.M, d.N, d.K, reinterpret_cast<const TA*>(A), static_cast<int32_t>(s.am), static_cast<int32_t>(s.ak),
           reinterpret_cast<const TB*>(B), static_cast<int32_t>(s.bk), static_cast<int32_t>(s.bn), C.data(),
           static_cast<int32_t>(cm), static_cast<int32_t>(cn));
        ASSERT_EQ(C, want) << "cmode " << cmode;
      }
    }
  }
}

// The template arguments fix the function pointer type, so a pair that does not match the member's
// operand types fails to compile. Separate seeds give each member its own data.
TEST(Igemm, PackedMembers) {
  check_packed<int8_t, int8_t>(gemm_s32_s8_s8, 1);
  check_packed<int8_t, int16_t>(gemm_s32_s8_s16, 2);
  check_packed<int8_t, int32_t>(gemm_s32_s8_s32, 3);
  check_packed<int16_t, int16_t>(gemm_s32_s16_s16, 4);
  check_packed<int16_t, int32_t>(gemm_s32_s16_s32, 5);
  check_packed<uint8_t, int8_t>(gemm_s32_u8_s8, 6);
  check_packed<uint8_t, int16_t>(gemm_s32_u8_s16, 7);
  check_packed<uint8_t, int32_t>(gemm_s32_u8_s32, 8);
  check_packed<uint16_t, int8_t>(gemm_s32_u16_s8, 9);
  check_packed<uint16_t, int16_t>(gemm_s32_u16_s16, 10);
  check_packed<uint16_t, int32_t>(gemm_s32_u16_s32, 11);
}

// Covers the packed pairs plus int8_t by uint8_t and int16_t by int8_t.
TEST(Igemm, StridedMembers) {
  check_strided<uint8_t, int8_t>(dw_igemm_s32_u8_v2p1s8, 21);
  check_strided<uint8_t, int16_t>(dw_igemm_s32_u8_v2p1s16, 22);
  check_strided<uint8_t, int32_t>(dw_igemm_s32_u8_v2p1s32, 23);
  check_strided<uint16_t, int8_t>(dw_igemm_s32_u16_v2p1s8, 24);
  check_strided<uint16_t, int16_t>(dw_igemm_s32_u16_v2p1s16, 25);
  check_strided<uint16_t, int32_t>(dw_igemm_s32_u16_v2p1s32, 26);
  check_strided<int8_t, uint8_t>(dw_igemm_s32_s8_v2p1u8, 27);
  check_strided<int8_t, int8_t>(dw_igemm_s32_s8_v2p1s8, 28);
  check_strided<int8_t, int16_t>(dw_igemm_s32_s8_v2p1s16, 29);
  check_strided<int8_t, int32_t>(dw_igemm_s32_s8_v2p1s32, 30);
  check_strided<int16_t, int8_t>(dw_igemm_s32_s16_v2p1s8, 31);
  check_strided<int16_t, int16_t>(dw_igemm_s32_s16_v2p1s16, 32);
  check_strided<int16_t, int32_t>(dw_igemm_s32_s16_v2p1s32, 33);
}

// The vector unit's dot product against the plain loop, every length up to 70, at every
// byte offset, with values at the types' limits (lane sums overflow and wrap).
template <class TA, class TB>
void check_dot(uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> a(70 * sizeof(TA) + 8), b(70 * sizeof(TB) + 8);
  for (int round = 0; round < 4; ++round) {
    // Round 0 uses one repeated byte, so all products share a sign and nothing cancels: for int8_t
    // each one is -128 * -128 = 16384.
    for (auto& v : a) v = round == 0 ? 0x80 : static_cast<uint8_t>(rng());
    for (auto& v : b) v = round == 0 ? (std::is_signed_v<TB> ? 0x80 : 0xFF) : static_cast<uint8_t>(rng());
    // The offsets of a and b always add up to 3, so one of the two addresses is odd and the other
    // even relative to its buffer.
    for (int off = 0; off < 4; ++off)
      for (int K = 0; K <= 70; ++K)
        ASSERT_EQ((igemm::dot_simd<TA, TB>(a.data() + off, b.data() + 3 - off, K)),
                  (igemm::dot_portable<TA, TB>(a.data() + off, b.data() + 3 - off, K)))
            << "K " << K << " offset " << off << " round " << round;
  }
}

// Uses the same 13 type pairs as the strided members.
TEST(Igemm, SimdDotMatchesPortable) {
  check_dot<int8_t, int8_t>(41);
  check_dot<int8_t, uint8_t>(42);
  check_dot<int8_t, int16_t>(43);
  check_dot<int8_t, int32_t>(44);
  check_dot<int16_t, int8_t>(45);
  check_dot<int16_t, int16_t>(46);
  check_dot<int16_t, int32_t>(47);
  check_dot<uint8_t, int8_t>(48);
  check_dot<uint8_t, int16_t>(49);
  check_dot<uint8_t, int32_t>(50);
  check_dot<uint16_t, int8_t>(51);
  check_dot<uint16_t, int16_t>(52);
  check_dot<uint16_t, int32_t>(53);
}

TEST(Igemm, TextCases) {
  const uint8_t a = 255;
  const int8_t b = -1;
  int32_t c = 0;
  // Gives -255 only if a is read as unsigned; as a signed byte, 255 would be -1 and the product 1.
  gemm_s32_u8_s8(0, 0, 0, 1, 1, 1, &a, &b, &c);
  EXPECT_EQ(c, -255);
  // transC with M = 2, N = 3 writes C as 3 rows of 2.
  const int16_t A[2 * 2] = {1, 2, 3, 4}, B[2 * 3] = {1, 0, 2, 0, 1, 3};
  int32_t C[6] = {};
  // The product is {1, 2, 8} over {3, 4, 18}; reading it column by column gives the expected
  // order, with 8 = 1*2 + 2*3 and 18 = 3*2 + 4*3.
  gemm_s32_s16_s16(0, 0, 1, 2, 3, 2, A, B, C);
  EXPECT_EQ(std::vector<int32_t>(C, C + 6), (std::vector<int32_t>{1, 3, 2, 4, 8, 18}));
  // A C column step of M and row step of 1 write C transposed.
  int32_t D[6] = {};
  // Rows of A are 4 bytes apart and rows of B 6, being two and three int16_t values; the last two
  // arguments count int32_t elements.
  dw_igemm_s32_s16_v2p1s16(2, 3, 2, A, 4, 2, B, 6, 2, D, 1, 2);
  EXPECT_EQ(std::vector<int32_t>(D, D + 6), (std::vector<int32_t>{1, 3, 2, 4, 8, 18}));
  // K = 0 zeroes every element; M or N below 1 writes nothing.
  int32_t E[4] = {7, 7, 7, 7};
  // Null operands are passed because no term is read when K = 0.
  gemm_s32_s8_s8(0, 0, 0, 2, 2, 0, nullptr, nullptr, E);
  EXPECT_EQ(std::vector<int32_t>(E, E + 4), (std::vector<int32_t>(4, 0)));
  dw_igemm_s32_s8_v2p1s8(2, 2, -1, nullptr, 0, 0, nullptr, 0, 0, E + 0, 2, 1);
  EXPECT_EQ(E[3], 0);
  int32_t F[2] = {7, 7};
  gemm_s32_s8_s8(0, 0, 0, 0, 2, 3, nullptr, nullptr, F);
  dw_igemm_s32_s8_v2p1s8(2, 0, 3, nullptr, 0, 0, nullptr, 0, 0, F, 1, 1);
  dw_igemm_s32_s8_v2p1s8(0, 2, 3, nullptr, 0, 0, nullptr, 0, 0, F, 1, 1);
  EXPECT_EQ(F[0], 7);
  // Sums beyond 32 bits wrap: 3 * (-32768 * -32768) = 3 * 2^30.
  const int16_t big[3] = {-32768, -32768, -32768};
  int32_t g = 0;
  gemm_s32_s16_s16(0, 1, 0, 1, 1, 3, big, big, &g);
  EXPECT_EQ(g, static_cast<int32_t>(3u << 30));
  const int32_t w[2] = {INT32_MAX, 3};
  const uint16_t u[2] = {65535, 2};
  gemm_s32_u16_s32(0, 1, 0, 1, 1, 2, u, w, &g);
  // Modulo 2^32 the first product is 2^31 - 65535, so the wrapped sum is 2147418119, still
  // positive.
  EXPECT_EQ(g, static_cast<int32_t>(static_cast<uint32_t>(65535u * 2147483647u + 6u)));
}

}  // namespace
