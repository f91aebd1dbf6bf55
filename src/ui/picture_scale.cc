#include "ui/picture_scale.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/worker_pool.h"
#include "engine/flat_rows.h"

namespace ui {
namespace {

// One axis of the sampling: for each window pixel the two picture pixels it lies between and the
// weight of the second, in 256ths. Where the picture has two pixels or more, the second always
// follows the first: at the edges, where the sample repeats the edge pixel, the pair is the two
// edge pixels with all the weight on the edge one.
struct Taps {
  std::vector<std::uint32_t> first, second;
  std::vector<std::uint32_t> weight;
  std::vector<std::uint64_t> weight4;  // the weight in each of four 16-bit lanes
  bool pairs = false;                  // the second follows the first everywhere
  bool one_to_one = false;             // every weight 0, each first the one after the last: a copy
};

Taps taps(int from, int to, float place_start, float place_size, std::uint32_t picture_size) {
  Taps t;
  const auto n = static_cast<std::size_t>(std::max(to - from, 0));
  t.first.resize(n);
  t.second.resize(n);
  t.weight.resize(n);
  const double step = static_cast<double>(picture_size) / place_size;
  const auto last = static_cast<std::int64_t>(picture_size) - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (static_cast<double>(from) + static_cast<double>(i) + 0.5 - place_start) * step - 0.5;
    auto left = static_cast<std::int64_t>(std::floor(u));
    auto w = static_cast<std::int64_t>(std::lround((u - static_cast<double>(left)) * 256));
    if (w == 256) {
      ++left;
      w = 0;
    }
    if (last == 0 || left < 0) {
      left = 0;
      w = 0;
    } else if (left >= last) {
      left = last - 1;
      w = 256;
    }
    t.first[i] = static_cast<std::uint32_t>(left);
    t.second[i] = static_cast<std::uint32_t>(std::min(left + 1, last));
    t.weight[i] = static_cast<std::uint32_t>(w);
  }
  t.pairs = last > 0;
  t.one_to_one = true;
  for (std::size_t i = 0; i < n && t.one_to_one; ++i)
    t.one_to_one = t.weight[i] == 0 && t.first[i] == t.first[0] + i;
  t.weight4.resize(n);
  for (std::size_t i = 0; i < n; ++i) t.weight4[i] = t.weight[i] * 0x0001000100010001ull;
  return t;
}

// RGBA (red in the low byte) to the window's B, G, R, X.
inline std::uint32_t to_bgrx(std::uint32_t p) {
  return 0xff000000u | (p & 0xffu) << 16 | (p & 0xff00u) | (p >> 16 & 0xffu);
}

inline std::uint32_t load(const std::uint8_t* row, std::uint32_t x) {
  std::uint32_t p;
  std::memcpy(&p, row + std::size_t{x} * 4, 4);
  return p;
}

// a + (b - a) * w / 256 for the four bytes of two pixels at once, rounded: red and blue in one
// lane pair, green and alpha in the other.
inline std::uint32_t blend(std::uint32_t a, std::uint32_t b, std::uint32_t w) {
  const std::uint32_t v = 256 - w;
  const std::uint32_t rb = (((a & 0xff00ffu) * v + (b & 0xff00ffu) * w + 0x800080u) >> 8) & 0xff00ffu;
  const std::uint32_t ga = (((a >> 8) & 0xff00ffu) * v + ((b >> 8) & 0xff00ffu) * w + 0x800080u) & 0xff00ff00u;
  return rb | ga;
}

// Two rows of pixels blended byte by byte: out = top + (bottom - top) * w / 256, rounded.
void blend_rows(const std::uint32_t* top, const std::uint32_t* bottom, std::uint32_t w, std::uint8_t* out,
                std::size_t n) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i wt = _mm_set1_epi16(static_cast<short>(256 - w)), wb = _mm_set1_epi16(static_cast<short>(w));
  const __m128i half = _mm_set1_epi16(128), zero = _mm_setzero_si128();
  for (; i + 4 <= n; i += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + i));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), wt),
                                    _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), wb)),
                      half),
        8);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), wt),
                                    _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), wb)),
                      half),
        8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i * 4), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; i < n; ++i) {
    const std::uint32_t p = blend(top[i], bottom[i], w);
    std::memcpy(out + i * 4, &p, 4);
  }
}


#if defined(__SSE2__)
// R, G, B, A bytes of four pixels to B, G, R, X.
inline __m128i to_bgrx4(__m128i rgba) {
  const __m128i green = _mm_set1_epi32(0x0000ff00), red = _mm_set1_epi32(0x00ff0000), blue = _mm_set1_epi32(0xff),
                opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
  return _mm_or_si128(_mm_or_si128(_mm_and_si128(rgba, green), opaque),
                      _mm_or_si128(_mm_and_si128(_mm_slli_epi32(rgba, 16), red),
                                   _mm_and_si128(_mm_srli_epi32(rgba, 16), blue)));
}
#endif

// n picture pixels from `src` in the window's byte order: what scaling at one to one comes to.
void copy_across(const std::uint8_t* src, std::size_t n, std::uint32_t* dst) {
  std::size_t c = 0;
#if defined(__SSE2__)
  for (; c + 4 <= n; c += 4)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c),
                     to_bgrx4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c * 4))));
#endif
  for (; c < n; ++c) dst[c] = to_bgrx(load(src, static_cast<std::uint32_t>(c)));
}

// Window pixels c0 .. c0 + n - 1 of one picture row `src`, each between its two picture pixels,
// in the window's byte order.
void blend_across(const std::uint8_t* src, const Taps& xs, std::size_t c0, std::size_t n, std::uint32_t* dst) {
  if (xs.one_to_one) {
    copy_across(src + std::size_t{xs.first[c0]} * 4, n, dst);
    return;
  }
  std::size_t c = 0;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128), full = _mm_set1_epi16(256);
  const std::uint32_t* first = xs.first.data() + c0;
  const std::uint64_t* weight = xs.weight4.data() + c0;
  // Each pair is two neighbouring pixels (see Taps), read as one 8-byte load.
  auto pair = [&](std::size_t k) {
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + std::size_t{first[k]} * 4));
  };
  for (; xs.pairs && c + 4 <= n; c += 4) {
    // [a0 b0 a1 b1] and [a2 b2 a3 b3] into [a0 a1 a2 a3] and [b0 b1 b2 b3].
    const __m128 p01 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(c), pair(c + 1)));
    const __m128 p23 = _mm_castsi128_ps(_mm_unpacklo_epi64(pair(c + 2), pair(c + 3)));
    const __m128i a = _mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i b = _mm_castps_si128(_mm_shuffle_ps(p01, p23, _MM_SHUFFLE(3, 1, 3, 1)));
    const __m128i w_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + c));
    const __m128i w_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + c + 2));
    const __m128i lo = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpacklo_epi8(a, zero), _mm_sub_epi16(full, w_lo)),
                                    _mm_mullo_epi16(_mm_unpacklo_epi8(b, zero), w_lo)),
                      half),
        8);
    const __m128i hi = _mm_srli_epi16(
        _mm_add_epi16(_mm_add_epi16(_mm_mullo_epi16(_mm_unpackhi_epi8(a, zero), _mm_sub_epi16(full, w_hi)),
                                    _mm_mullo_epi16(_mm_unpackhi_epi8(b, zero), w_hi)),
                      half),
        8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + c), to_bgrx4(_mm_packus_epi16(lo, hi)));
  }
#endif
  for (; c < n; ++c)
    dst[c] = to_bgrx(blend(load(src, xs.first[c0 + c]), load(src, xs.second[c0 + c]), xs.weight[c0 + c]));
}

// Whether picture row `row`'s pixels from .. to (inclusive) are one colour, and which (RGBA as
// loaded): what `flat` knows of the row, else what reading it tells.
bool row_of_one_colour(const std::uint8_t* rgba, std::uint32_t width, const engine::FlatRows* flat, std::uint32_t row,
                       std::uint32_t from, std::uint32_t to, std::uint32_t* colour = nullptr) {
  std::uint32_t c = 0;
  const bool one = (flat != nullptr && flat->known(row, from, to, c)) ||
                   engine::one_colour(rgba + (std::size_t{row} * width + from) * 4, std::size_t{to} - from + 1, c);
  if (one && colour != nullptr) *colour = c;
  return one;
}

// Rows below this many pixels in all go on the calling thread alone.
constexpr std::size_t kParallelPixels = 64 * 1024;
constexpr int kBandRows = 16;

}  // namespace

DamageRect covered_pixels(const PicturePlace& place) {
  // A pixel is covered when its centre (x + 0.5) lies in [start, end).
  auto first = [](float start) { return static_cast<int>(std::ceil(start - 0.5f)); };
  return {first(place.x), first(place.y), first(place.x + place.w), first(place.y + place.h)};
}

struct PictureScaler::Sampling {
  std::uint32_t width = 0, height = 0;
  DamageRect area;  // the window pixels the taps are for
  Taps xs, ys;
};

PictureScaler::PictureScaler(std::uint32_t width, std::uint32_t height, const PicturePlace& place,
                             const DamageRect& window) {
  auto s = std::make_unique<Sampling>();
  s->width = width;
  s->height = height;
  if (width != 0 && height != 0 && place.w > 0 && place.h > 0) s->area = meet(covered_pixels(place), window);
  if (!s->area.empty()) {
    s->xs = taps(s->area.x0, s->area.x1, place.x, place.w, width);
    s->ys = taps(s->area.y0, s->area.y1, place.y, place.h, height);
  }
  s_ = std::move(s);
}

PictureScaler::~PictureScaler() = default;
PictureScaler::PictureScaler(PictureScaler&&) noexcept = default;
PictureScaler& PictureScaler::operator=(PictureScaler&&) noexcept = default;

namespace {

// The taps t[from ..] whose two picture pixels both lie in [start, end), as indices into the taps
// (first and second never go down from tap to tap).
std::pair<std::size_t, std::size_t> taps_within(const Taps& t, std::uint32_t start, std::uint32_t end) {
  const auto lo = std::lower_bound(t.first.begin(), t.first.end(), start) - t.first.begin();
  const auto hi = std::lower_bound(t.second.begin(), t.second.end(), end) - t.second.begin();
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(std::max(lo, hi))};
}

}  // namespace

DamageRect PictureScaler::inside(const engine::TileRect& r) const {
  const Sampling& s = *s_;
  if (s.area.empty() || r.w == 0 || r.h == 0) return {};
  const auto [x0, x1] = taps_within(s.xs, r.x, r.x + r.w);
  const auto [y0, y1] = taps_within(s.ys, r.y, r.y + r.h);
  if (x0 >= x1 || y0 >= y1) return {};
  return {s.area.x0 + static_cast<int>(x0), s.area.y0 + static_cast<int>(y0), s.area.x0 + static_cast<int>(x1),
          s.area.y0 + static_cast<int>(y1)};
}

std::optional<std::uint32_t> PictureScaler::known_colour(const DamageRect& area, const engine::FlatRows& flat) const {
  const Sampling& s = *s_;
  const DamageRect a = meet(area, s.area);
  if (a.empty() || a != area) return std::nullopt;
  const std::uint32_t read_from = s.xs.first[static_cast<std::size_t>(a.x0 - s.area.x0)];
  const std::uint32_t read_to = s.xs.second[static_cast<std::size_t>(a.x1 - s.area.x0) - 1];
  std::optional<std::uint32_t> colour;
  std::int64_t checked = -1;  // the last picture row found to be the colour
  for (int y = a.y0; y < a.y1; ++y) {
    const auto r = static_cast<std::size_t>(y - s.area.y0);
    for (const std::uint32_t row : {s.ys.first[r], s.ys.second[r]}) {
      if (row == checked) continue;
      std::uint32_t c = 0;
      if (!flat.known(row, read_from, read_to, c) || (colour && c != *colour)) return std::nullopt;
      colour = c;
      checked = row;
    }
  }
  // Both rows and both columns of every sample of one colour: the blend is that colour.
  return to_bgrx(*colour);
}

bool PictureScaler::reads_one_colour(const std::uint8_t* rgba, const std::vector<DamageRect>& areas,
                                     const engine::FlatRows* flat) const {
  // Rows of one colour cost a fill, less than waking helpers costs: a screen gone one colour is
  // scaled on the calling thread alone. Eight rows of the largest area tell; a wrong guess costs
  // time only.
  const Sampling& s = *s_;
  const auto largest = std::max_element(areas.begin(), areas.end(), [](const DamageRect& a, const DamageRect& b) {
    return std::int64_t{a.x1 - a.x0} * (a.y1 - a.y0) < std::int64_t{b.x1 - b.x0} * (b.y1 - b.y0);
  });
  if (largest == areas.end() || largest->empty()) return false;
  const DamageRect& a = *largest;
  const std::uint32_t read_from = s.xs.first[static_cast<std::size_t>(a.x0 - s.area.x0)];
  const std::uint32_t read_to = s.xs.second[static_cast<std::size_t>(a.x1 - s.area.x0) - 1];
  constexpr int kSamples = 8;
  for (int i = 0; i < kSamples; ++i) {
    const int y = a.y0 + (a.y1 - a.y0 - 1) * i / (kSamples - 1);
    const std::uint32_t picture_row = s.ys.first[static_cast<std::size_t>(y - s.area.y0)];
    if (!row_of_one_colour(rgba, s.width, flat, picture_row, read_from, read_to)) return false;
  }
  return true;
}

void PictureScaler::scale(const std::uint8_t* rgba, const std::vector<DamageRect>& areas, std::uint8_t* out,
                          std::size_t pitch, bool spread, const engine::FlatRows* flat) const {
  const Sampling& s = *s_;
  std::size_t pixels = 0;
  for (const DamageRect& a : areas)
    if (!a.empty()) pixels += static_cast<std::size_t>(a.x1 - a.x0) * static_cast<std::size_t>(a.y1 - a.y0);
  if (pixels == 0 || s.area.empty()) return;
  const Taps& xs = s.xs;
  const Taps& ys = s.ys;
  const DamageRect& all = s.area;
  const std::size_t picture_pitch = std::size_t{s.width} * 4;
  // Rows [from, to) of one area: each picture row it needs scaled across once (and kept while the
  // next window row needs it too), then each window row blended from its two. Only what the weights
  // need is done: a window row on a picture row (weight 0) is that row alone, scaled straight into
  // the window; a picture row of one colour over the pixels the area reads is not scaled across but
  // kept as its colour, and a window row between two such rows is a fill.
  auto rows = [&](const DamageRect& a, int from, int to) {
    const auto c0 = static_cast<std::size_t>(a.x0 - all.x0), c1 = static_cast<std::size_t>(a.x1 - all.x0);
    const std::size_t n = c1 - c0;
    // The picture pixels the area's taps read in a row.
    const std::uint32_t read_from = xs.first[c0], read_to = xs.second[c1 - 1];
    thread_local std::vector<std::uint32_t> kept[2];
    std::int64_t kept_row[2] = {-1, -1};
    bool is_flat[2] = {false, false};  // the kept row is one colour: colour[k], its pixels not written
    std::uint32_t colour[2] = {0, 0};  // in the window's byte order
    for (auto& k : kept)
      if (k.size() < n) k.resize(n);
    auto find = [&](std::uint32_t picture_row) {
      for (int k = 0; k < 2; ++k)
        if (kept_row[k] == picture_row) return k;
      return -1;
    };
    // The slot that holds the picture row scaled across (or its colour).
    auto across = [&](std::uint32_t picture_row) {
      if (const int k = find(picture_row); k >= 0) return k;
      // The slot whose row comes first in the picture is the one no later window row needs.
      const int k = kept_row[0] < kept_row[1] ? 0 : 1;
      kept_row[k] = picture_row;
      std::uint32_t c = 0;
      is_flat[k] = row_of_one_colour(rgba, s.width, flat, picture_row, read_from, read_to, &c);
      if (is_flat[k]) colour[k] = to_bgrx(c);
      else blend_across(rgba + picture_row * picture_pitch, xs, c0, n, kept[k].data());
      return k;
    };
    auto pixels = [&](int k) -> const std::uint32_t* {
      if (is_flat[k]) {
        std::fill_n(kept[k].data(), n, colour[k]);
        is_flat[k] = false;
      }
      return kept[k].data();
    };
    for (int y = from; y < to; ++y) {
      const auto r = static_cast<std::size_t>(y - all.y0);
      auto* dst = out + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(a.x0) * 4;
      if (ys.weight[r] == 0) {
        if (const int k = find(ys.first[r]); k >= 0) {
          if (is_flat[k]) engine::fill_pixels(dst, n, colour[k]);
          else std::memcpy(dst, kept[k].data(), n * 4);
          continue;
        }
        if (std::uint32_t c = 0; row_of_one_colour(rgba, s.width, flat, ys.first[r], read_from, read_to, &c)) {
          engine::fill_pixels(dst, n, to_bgrx(c));
          continue;
        }
        const std::uint8_t* src = rgba + ys.first[r] * picture_pitch;
        if (reinterpret_cast<std::uintptr_t>(dst) % alignof(std::uint32_t) == 0) {
          blend_across(src, xs, c0, n, reinterpret_cast<std::uint32_t*>(dst));
          continue;
        }
      }
      // Window rows go down the picture, so the slot the second row takes is never the first's.
      const int top = across(ys.first[r]);
      const int bottom = across(ys.second[r]);
      if (is_flat[top] && is_flat[bottom]) {
        engine::fill_pixels(dst, n, blend(colour[top], colour[bottom], ys.weight[r]));
        continue;
      }
      blend_rows(pixels(top), pixels(bottom), ys.weight[r], dst, n);
    }
  };
  // Only what lies within the taps' pixels.
  std::vector<DamageRect> within;
  within.reserve(areas.size());
  for (const DamageRect& a : areas)
    if (const DamageRect m = meet(a, all); !m.empty()) within.push_back(m);
  if (!spread || pixels < kParallelPixels || reads_one_colour(rgba, within, flat)) {
    for (const DamageRect& a : within) rows(a, a.y0, a.y1);
    return;
  }
  // Bands of rows across all areas, one chunk each.
  struct Band {
    const DamageRect* area;
    int from, to;
  };
  std::vector<Band> bands;
  for (const DamageRect& a : within)
    for (int y = a.y0; y < a.y1; y += kBandRows) bands.push_back({&a, y, std::min(a.y1, y + kBandRows)});
  core::run_chunks(bands.size(), [&](std::size_t b) { rows(*bands[b].area, bands[b].from, bands[b].to); });
}

void scale_picture(const std::uint8_t* rgba, std::uint32_t width, std::uint32_t height, const PicturePlace& place,
                   const std::vector<DamageRect>& areas, std::uint8_t* out, std::size_t pitch,
                   const engine::FlatRows* flat) {
  PictureScaler(width, height, place, bounding_box(areas)).scale(rgba, areas, out, pitch, true, flat);
}

namespace {
constexpr float kDotRadius = 4, kRingRadius = 5, kRingHalfWidth = 0.75f;
}  // namespace

DamageRect PointerDot::box() const {
  const float r = (kRingRadius + kRingHalfWidth) * scale + 1;
  return pixels_touched(cx - r, cy - r, cx + r, cy + r);
}

void PointerDot::draw(std::uint8_t* out, std::size_t pitch, const DamageRect& clip) const {
  const DamageRect area = meet(box(), clip);
  for (int y = area.y0; y < area.y1; ++y) {
    std::uint8_t* row = out + static_cast<std::size_t>(y) * pitch;
    for (int x = area.x0; x < area.x1; ++x) {
      const float dx = static_cast<float>(x) + 0.5f - cx, dy = static_cast<float>(y) + 0.5f - cy;
      const float d = std::sqrt(dx * dx + dy * dy) / scale;
      // How much of the pixel each shape covers, from its distance to the edge (half a pixel each way).
      const float fill = std::clamp((kDotRadius - d) * scale + 0.5f, 0.0f, 1.0f);
      const float ring = std::clamp((kRingHalfWidth - std::fabs(d - kRingRadius)) * scale + 0.5f, 0.0f, 1.0f);
      std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      for (int c = 0; c < 3; ++c) {
        // The disc: light grey 219 at alpha 180, premultiplied; then the ring: black at alpha 160.
        float v = p[c] * (1 - fill * 180.0f / 255) + 219 * fill;
        v *= 1 - ring * 160.0f / 255;
        p[c] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
      }
    }
  }
}

}  // namespace ui
