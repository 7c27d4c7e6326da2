#include "platform/text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#define OV_AVX2_PATHS 1
#endif

namespace ov {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or the length of the
// maximal invalid prefix as a negative number.
int utf8_sequence(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < lo || b > hi) return -k;
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// UTF-8 checking as a shift-based state machine: each state is a bit offset (a
// multiple of 6) and row[byte] holds the next state at that offset. One shift
// per byte and no branch, so text dense with non-ASCII characters (progress
// bars of block characters) checks fast as well.
enum : std::uint64_t {
  kAccept = 0,
  kReject = 6,
  kNeedOne = 12,
  kNeedTwo = 18,
  kNeedThree = 24,
  kAfterE0 = 30,  // the next byte must be A0..BF (no overlong forms)
  kAfterED = 36,  // 80..9F (no surrogates)
  kAfterF0 = 42,  // 90..BF (no overlong forms)
  kAfterF4 = 48,  // 80..8F (nothing above U+10FFFF)
};

constexpr std::array<std::uint64_t, 256> make_utf8_rows() {
  std::array<std::uint64_t, 256> rows{};
  for (auto& row : rows) {
    for (std::uint64_t state = kAccept; state <= kAfterF4; state += 6) row |= kReject << state;
  }
  auto set = [&](unsigned lo, unsigned hi, std::uint64_t from, std::uint64_t to) {
    for (unsigned b = lo; b <= hi; ++b) rows[b] = (rows[b] & ~(63ULL << from)) | (to << from);
  };
  set(0x00, 0x7F, kAccept, kAccept);
  set(0xC2, 0xDF, kAccept, kNeedOne);
  set(0xE0, 0xE0, kAccept, kAfterE0);
  set(0xE1, 0xEC, kAccept, kNeedTwo);
  set(0xED, 0xED, kAccept, kAfterED);
  set(0xEE, 0xEF, kAccept, kNeedTwo);
  set(0xF0, 0xF0, kAccept, kAfterF0);
  set(0xF1, 0xF3, kAccept, kNeedThree);
  set(0xF4, 0xF4, kAccept, kAfterF4);
  set(0x80, 0xBF, kNeedOne, kAccept);
  set(0x80, 0xBF, kNeedTwo, kNeedOne);
  set(0x80, 0xBF, kNeedThree, kNeedTwo);
  set(0xA0, 0xBF, kAfterE0, kNeedOne);
  set(0x80, 0x9F, kAfterED, kNeedOne);
  set(0x90, 0xBF, kAfterF0, kNeedTwo);
  set(0x80, 0x8F, kAfterF4, kNeedTwo);
  return rows;
}
constexpr auto kUtf8Rows = make_utf8_rows();

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

char32_t decode_at(std::string_view s, size_t i, int len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (len == 1) return b0;
  char32_t c = b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The length of the longest valid UTF-8 prefix of s. Runs of ASCII go sixteen
// bytes a step and common characters are checked inline: the log pump runs all
// server output through here, and this keeps it near copying speed.
size_t valid_utf8_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    if (i + 16 <= n) {
      std::uint64_t lo, hi;
      std::memcpy(&lo, p + i, 8);
      std::memcpy(&hi, p + i + 8, 8);
      lo &= kHighBits;
      hi &= kHighBits;
      if ((lo | hi) == 0) {
        i += 16;
        continue;
      }
      if constexpr (std::endian::native == std::endian::little) {
        i += lo != 0 ? std::countr_zero(lo) / 8 : 8 + std::countr_zero(hi) / 8;
      }
    }
    const unsigned b0 = p[i];
    if (b0 < 0x80) {
      ++i;
    } else if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < n && (p[i + 1] & 0xC0) == 0x80) {
      i += 2;
    } else if (((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) && i + 2 < n &&
               (p[i + 1] & 0xC0) == 0x80 && (p[i + 2] & 0xC0) == 0x80) {
      i += 3;
    } else {
      const int len = utf8_sequence(s, i);
      if (len < 0) return i;
      i += static_cast<size_t>(len);
    }
  }
  return i;
}

#if OV_AVX2_PATHS
// UTF-8 checking thirty-two bytes a step with table lookups (Keiser and Lemire,
// "Validating UTF-8 in less than one instruction per byte", 2021): each byte
// pair's faults are looked up by the first byte's high and low nibble and the
// second byte's high nibble, and must be none unless a lead byte two or three
// places back expects the byte as its continuation. The log pump checks all
// server output, and a download's progress bar is dense with block characters.
enum : std::uint8_t {
  kTooShort = 1 << 0,   // a lead byte not followed by a continuation byte
  kTooLong = 1 << 1,    // ASCII followed by a continuation byte
  kOverlong3 = 1 << 2,  // E0 80..9F
  kTooLarge = 1 << 3,   // F4 90..BF, F5..FF
  kSurrogate = 1 << 4,  // ED A0..BF
  kOverlong2 = 1 << 5,  // C0, C1
  kTooLarge1000 = 1 << 6,
  kOverlong4 = 1 << 6,  // F0 80..8F
  kTwoConts = 1 << 7,   // two continuation bytes: right only after a 3/4-byte lead
  kCarry = kTooShort | kTooLong | kTwoConts,
};

// Chosen at run time: the build targets every x86-64 processor. Nothing on the
// stack may need 32-byte alignment (the tail below is loaded unaligned): GCC
// for 64-bit Windows cannot align the stack beyond 16 bytes.
#define OV_AVX2 __attribute__((target("avx2")))

// A 16-byte table in both lanes: each lane looks up in its own copy.
OV_AVX2 __m256i both_lanes(const std::uint8_t* table) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

OV_AVX2 __m256i nibble_lookup(__m256i table, __m256i nibbles) {
  return _mm256_shuffle_epi8(table, nibbles);
}

// The 32 bytes that end `k` bytes before the end of `in`, with `prev` before it.
template <int k>
OV_AVX2 __m256i shifted_in(__m256i in, __m256i prev) {
  return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - k);
}

OV_AVX2 bool valid_utf8_avx2(const unsigned char* p, size_t n) {
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  constexpr std::uint8_t kCont = kTooLong | kOverlong2 | kTwoConts;
  alignas(16) static constexpr std::uint8_t kByte1High[16] = {
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTooLong,
      kTwoConts,
      kTwoConts,
      kTwoConts,
      kTwoConts,  // continuation bytes
      kTooShort | kOverlong2,
      kTooShort,
      kTooShort | kOverlong3 | kSurrogate,
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
  alignas(16) static constexpr std::uint8_t kByte1Low[16] = {
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,
      kCarry | kOverlong2,
      kCarry,
      kCarry,
      kCarry | kTooLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge,
      kLarge | kSurrogate,
      kLarge,
      kLarge};
  alignas(16) static constexpr std::uint8_t kByte2High[16] = {
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort,
      kCont | kOverlong3 | kTooLarge1000 | kOverlong4,  // 80..8F
      kCont | kOverlong3 | kTooLarge,                   // 90..9F
      kCont | kSurrogate | kTooLarge,                   // A0..BF
      kCont | kSurrogate | kTooLarge,
      kTooShort,
      kTooShort,
      kTooShort,
      kTooShort};
  const __m256i byte_1_high = both_lanes(kByte1High), byte_1_low = both_lanes(kByte1Low),
                byte_2_high = both_lanes(kByte2High);
  // A block ending in a lead byte whose sequence it does not finish.
  alignas(32) static constexpr std::uint8_t kLastComplete[32] = {
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xEF, 0xDF, 0xBF};
  const __m256i last_complete = _mm256_load_si256(reinterpret_cast<const __m256i*>(kLastComplete));
  __m256i prev = _mm256_setzero_si256(), incomplete = _mm256_setzero_si256(),
          error = _mm256_setzero_si256();
  auto check = [&](__m256i in) OV_AVX2 {
    if (_mm256_movemask_epi8(in) == 0) {
      error = _mm256_or_si256(error, incomplete);
      incomplete = _mm256_setzero_si256();
    } else {
      const __m256i prev1 = shifted_in<1>(in, prev);
      const __m256i faults = _mm256_and_si256(
          _mm256_and_si256(
              nibble_lookup(byte_1_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibble)),
              nibble_lookup(byte_1_low, _mm256_and_si256(prev1, low_nibble))),
          nibble_lookup(byte_2_high, _mm256_and_si256(_mm256_srli_epi16(in, 4), low_nibble)));
      const __m256i third = _mm256_subs_epu8(shifted_in<2>(in, prev), _mm256_set1_epi8(0x60));
      const __m256i fourth = _mm256_subs_epu8(shifted_in<3>(in, prev), _mm256_set1_epi8(0x70));
      const __m256i expected = _mm256_and_si256(_mm256_or_si256(third, fourth),
                                                _mm256_set1_epi8(static_cast<char>(0x80)));
      error = _mm256_or_si256(error, _mm256_xor_si256(expected, faults));
      incomplete = _mm256_subs_epu8(in, last_complete);
    }
    prev = in;
  };
  auto clean = [&]() OV_AVX2 { return _mm256_testz_si256(error, error) != 0; };
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    if ((i & 1023) == 992 && !clean()) return false;
  }
  if (i < n) {
    // The rest, padded with NUL (ASCII): a sequence the text ends inside is too short.
    unsigned char last[32] = {};
    std::memcpy(last, p + i, n - i);
    check(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(last)));
  }
  error = _mm256_or_si256(error, incomplete);
  return clean();
}

OV_AVX2 std::size_t find_three_bytes_avx2(std::string_view text, std::string_view needle,
                                          std::size_t i) {
  const char* p = text.data();
  const __m256i b0 = _mm256_set1_epi8(needle[0]);
  const __m256i b1 = _mm256_set1_epi8(needle[1]);
  const __m256i b2 = _mm256_set1_epi8(needle[2]);
  const auto at = [p](std::size_t k, __m256i b) OV_AVX2 {
    return _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)), b);
  };
  for (; i + 34 <= text.size(); i += 32) {
    const __m256i hit = _mm256_and_si256(_mm256_and_si256(at(i, b0), at(i + 1, b1)), at(i + 2, b2));
    if (const int mask = _mm256_movemask_epi8(hit); mask != 0)
      return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
  }
  return text.find(needle, i);
}

bool has_avx2() {
  // Set up explicitly: a static initialiser may run before the library's own.
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

}  // namespace

std::size_t find_three_bytes(std::string_view text, std::string_view needle, std::size_t from) {
#if OV_AVX2_PATHS
  if (needle.size() == 3 && has_avx2()) return find_three_bytes_avx2(text, needle, from);
#endif
  return text.find(needle, from);
}

bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
#if OV_AVX2_PATHS
  if (has_avx2()) return valid_utf8_avx2(p, n);
#endif
  std::uint64_t state = kAccept;
  for (size_t i = 0; i < n;) {
    if (state == kAccept && i + 16 <= n) {
      std::uint64_t lo, hi;
      std::memcpy(&lo, p + i, 8);
      std::memcpy(&hi, p + i + 8, 8);
      if (((lo | hi) & kHighBits) == 0) {
        i += 16;
        continue;
      }
    }
    for (const size_t stop = std::min(n, i + 16); i < stop; ++i) {
      state = kUtf8Rows[p[i]] >> (state & 63);
    }
    state &= 63;
    if (state == kReject) return false;
  }
  return state == kAccept;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    // Copy the longest valid run in one go; most input is valid.
    const size_t j = i + valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, j - i));
    if (j >= bytes.size()) break;
    out.append("\xEF\xBF\xBD");
    i = j + static_cast<size_t>(-utf8_sequence(bytes, j));
  }
  return out;
}

size_t utf8_incomplete_tail(std::string_view bytes) {
  for (size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const size_t i = bytes.size() - k;
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b >= 0x80 && b <= 0xBF) continue;  // a continuation byte: look further back
    if (b < 0xC2 || b > 0xF4) return 0;
    const int n = utf8_sequence(bytes, i);
    return n < 0 && i + static_cast<size_t>(-n) >= bytes.size() ? k : 0;
  }
  return 0;
}

std::string_view trim(std::string_view text) {
  size_t begin = 0, end = text.size();
  while (begin < end) {
    const int n = utf8_sequence(text, begin);
    if (n < 0 || !is_space(decode_at(text, begin, n))) break;
    begin += static_cast<size_t>(n);
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const int n = utf8_sequence(text, start);
    if (n < 0 || start + static_cast<size_t>(n) != end || !is_space(decode_at(text, start, n)))
      break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool json_nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace ov
