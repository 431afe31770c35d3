#include "standards/unicode_lower.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "standards/text.h"
#include "standards/unicode_lower_tables.h"

namespace skarn::standards::text {

namespace {

namespace tables = unicode_lower_tables;

// A byte that does not start a well-formed UTF-8 sequence, kept apart from
// every code point.
constexpr std::uint32_t RAW_BYTE = 0x80000000;
constexpr std::uint32_t CAPITAL_SIGMA = 0x3A3;
constexpr std::uint32_t SMALL_SIGMA = 0x3C3;
constexpr std::uint32_t FINAL_SIGMA = 0x3C2;

// The length of the well-formed sequence at `i` and its code point, or 0.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static constexpr std::uint32_t SMALLEST[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < SMALLEST[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::vector<std::uint32_t> decode(std::string_view s) {
  std::vector<std::uint32_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::uint32_t cp = c;
    std::size_t n = c < 0x80 ? 1 : decode_at(s, i, cp);
    if (n == 0) {
      out.push_back(RAW_BYTE | c);
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

// A byte kept from text that is not UTF-8 goes back out as it came.
void append_decoded(std::string& out, std::uint32_t cp) {
  if (cp & RAW_BYTE)
    out += static_cast<char>(cp & 0xFF);
  else
    append_utf8(out, cp);
}

template <typename Table>
const auto* entry_for(const Table& table, std::uint32_t cp) {
  auto it = std::upper_bound(std::begin(table), std::end(table), cp,
                             [](std::uint32_t c, const auto& e) { return c < e.first; });
  if (it == std::begin(table)) return static_cast<decltype(&*it)>(nullptr);
  --it;
  return cp <= it->last ? &*it : nullptr;
}

bool in(const auto& ranges, std::uint32_t cp) {
  return !(cp & RAW_BYTE) && entry_for(ranges, cp) != nullptr;
}

std::uint32_t simple_lower(std::uint32_t cp) {
  const tables::Run* run = entry_for(tables::RUNS, cp);
  if (run == nullptr || (cp - run->first) % run->stride != 0) return cp;
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(cp) + run->delta);
}

// A capital sigma is final when a cased character comes before it and none
// after it, characters that are case-ignorable skipped on both sides.
bool final_sigma(const std::vector<std::uint32_t>& cps, std::size_t i) {
  std::size_t j = i;
  while (j > 0 && in(tables::CASE_IGNORABLE, cps[j - 1])) --j;
  if (j == 0 || !in(tables::CASED, cps[j - 1])) return false;
  std::size_t k = i + 1;
  while (k < cps.size() && in(tables::CASE_IGNORABLE, cps[k])) ++k;
  return k == cps.size() || !in(tables::CASED, cps[k]);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return lower(s);
  const std::vector<std::uint32_t> cps = decode(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const std::uint32_t cp = cps[i];
    if (cp == CAPITAL_SIGMA) {
      append_decoded(out, final_sigma(cps, i) ? FINAL_SIGMA : SMALL_SIGMA);
      continue;
    }
    const auto* special = std::find_if(std::begin(tables::SPECIALS), std::end(tables::SPECIALS),
                                       [&](const auto& e) { return e.code_point == cp; });
    if (special != std::end(tables::SPECIALS)) {
      out += special->lower;
      continue;
    }
    append_decoded(out, (cp & RAW_BYTE) ? cp : simple_lower(cp));
  }
  return out;
}

}  // namespace skarn::standards::text
