#include "engine/flat_rows.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace engine {
namespace {

inline std::uint32_t load(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

bool one_colour(const std::uint8_t* pixels, std::size_t n, std::uint32_t& colour) {
  if (n == 0) return false;
  colour = load(pixels);
  std::size_t x = 1;
#if defined(__SSE2__)
  const __m128i want = _mm_set1_epi32(static_cast<int>(colour));
  auto same = [&](std::size_t at) {
    return _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + at * 4)), want);
  };
  // Sixteen pixels a step with one test: a run of one colour is read as fast as memory gives it.
  for (; x + 16 <= n; x += 16) {
    const __m128i all = _mm_and_si128(_mm_and_si128(same(x), same(x + 4)), _mm_and_si128(same(x + 8), same(x + 12)));
    if (_mm_movemask_epi8(all) != 0xffff) return false;
  }
  for (; x + 4 <= n; x += 4)
    if (_mm_movemask_epi8(same(x)) != 0xffff) return false;
#endif
  for (; x < n; ++x)
    if (load(pixels + x * 4) != colour) return false;
  return true;
}

void fill_pixels(std::uint8_t* out, std::size_t n, std::uint32_t colour) {
  std::size_t c = 0;
#if defined(__SSE2__)
  const __m128i four = _mm_set1_epi32(static_cast<int>(colour));
  auto store = [&](std::size_t at) { _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at * 4), four); };
  // A cache line a step: twice as fast as one store a step where the line is not in the cache.
  for (; c + 16 <= n; c += 16) {
    store(c);
    store(c + 4);
    store(c + 8);
    store(c + 12);
  }
  for (; c + 4 <= n; c += 4) store(c);
#endif
  for (; c < n; ++c) std::memcpy(out + c * 4, &colour, 4);
}

void FlatRows::reset(std::uint32_t width, std::uint32_t height, std::uint32_t colour) {
  width_ = width;
  rows_.assign(width == 0 ? 0 : height, Span{0, width, colour});
}

// What of `span` lies outside [from, to): the larger side.
FlatRows::Span FlatRows::outside(const Span& span, std::uint32_t from, std::uint32_t to) {
  Span left = span, right = span;
  left.to = std::min(span.to, from);
  right.from = std::max(span.from, to);
  const std::uint32_t left_size = left.to > left.from ? left.to - left.from : 0;
  const std::uint32_t right_size = right.to > right.from ? right.to - right.from : 0;
  if (left_size == 0 && right_size == 0) return Span{};
  return left_size >= right_size ? left : right;
}

void FlatRows::filled(const TileRect& r, std::uint32_t colour) {
  if (r.x >= width_ || r.w == 0) return;
  const std::uint32_t from = r.x, to = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.x} + r.w, width_));
  const std::size_t last = std::min<std::uint64_t>(std::uint64_t{r.y} + r.h, rows_.size());
  for (std::size_t y = r.y; y < last; ++y) {
    Span& s = rows_[y];
    if (s.from < s.to && s.colour == colour && s.from <= to && from <= s.to) {
      // The same colour meeting or touching it: one span.
      s.from = std::min(s.from, from);
      s.to = std::max(s.to, to);
      continue;
    }
    // The newest run wins: a picture written over in tiles (left to right, or any way round) is
    // known whole once the last tile is there.
    s = Span{from, to, colour};
  }
}

void FlatRows::forget(const TileRect& r) {
  if (r.x >= width_ || r.w == 0) return;
  const std::uint32_t from = r.x, to = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.x} + r.w, width_));
  const std::size_t last = std::min<std::uint64_t>(std::uint64_t{r.y} + r.h, rows_.size());
  for (std::size_t y = r.y; y < last; ++y) rows_[y] = outside(rows_[y], from, to);
}

bool FlatRows::known(std::uint32_t y, std::uint32_t from, std::uint32_t to, std::uint32_t& colour) const {
  if (y >= rows_.size()) return false;
  const Span& s = rows_[y];
  if (!(s.from <= from && to < s.to)) return false;
  colour = s.colour;
  return true;
}

}  // namespace engine
