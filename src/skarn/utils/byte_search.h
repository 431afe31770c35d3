// Searches of page-sized texts for any of a few bytes, sixteen bytes a step
// where the processor has vector instructions: the anchor scan reads every
// attribute value of a page of megabytes this way.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace skarn::utils {

// The position of the first of `a`, `b`, `c` and `d` in `text` at or after
// `from`, or npos.
inline std::size_t find_first_of4(std::string_view text, std::size_t from, char a, char b, char c,
                                  char d) {
  if (from >= text.size()) return std::string_view::npos;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + from;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  const __m128i vc = _mm_set1_epi8(c);
  const __m128i vd = _mm_set1_epi8(d);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, vc), _mm_cmpeq_epi8(v, vd)));
    if (const int bits = _mm_movemask_epi8(hit))
      return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(__builtin_ctz(bits));
  }
#endif
  for (; p < end; ++p)
    if (*p == a || *p == b || *p == c || *p == d) return static_cast<std::size_t>(p - begin);
  return std::string_view::npos;
}

// Whether `text` holds `byte` or any byte outside ASCII.
inline bool has_byte_or_non_ascii(std::string_view text, char byte) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  const __m128i vb = _mm_set1_epi8(byte);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, vb)))) return true;
  }
#endif
  for (; p < end; ++p)
    if (*p == byte || static_cast<unsigned char>(*p) >= 0x80) return true;
  return false;
}

// Whether `text` holds a byte outside printable ASCII (a control, DEL or
// any byte of a longer character).
inline bool has_non_printable_ascii(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
#if defined(__SSE2__)
  // Signed bytes: those from 0x80 up are negative, so below a blank too.
  const __m128i blank = _mm_set1_epi8(0x20);
  const __m128i tilde = _mm_set1_epi8(0x7E);
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, blank), _mm_cmpgt_epi8(v, tilde))))
      return true;
  }
#endif
  for (; p < end; ++p)
    if (static_cast<unsigned char>(*p) < 0x20 || static_cast<unsigned char>(*p) > 0x7E) return true;
  return false;
}

}  // namespace skarn::utils
