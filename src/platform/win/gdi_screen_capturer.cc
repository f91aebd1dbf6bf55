// Screen capture on Windows: DXGI desktop duplication (the system tells what changed, and the
// picture comes from the GPU's own copy of the desktop) with GDI's BitBlt as the fallback.
#include "platform/win/win_util.h"  // first: the Windows headers below need it

#include <d3d11.h>
#include <dxgi1_2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/screen_capturer.h"

namespace platform {
namespace {

// The part of the screen to capture: `area`'s answer, or the primary monitor (whose top left is
// the virtual screen's origin).
core::Result<ScreenRect> capture_area(const ScreenAreaSource& area) {
  std::optional<ScreenRect> rect;
  if (area) rect = area();
  else
    rect = ScreenRect{0, 0, static_cast<std::uint32_t>(::GetSystemMetrics(SM_CXSCREEN)),
                      static_cast<std::uint32_t>(::GetSystemMetrics(SM_CYSCREEN))};
  if (!rect) return core::io_error("the screen's size cannot be read");
  if (rect->width == 0 || rect->height == 0) return core::not_found("the screen has no size");
  return *rect;
}

// Holds a vector that a later picture may reuse.
class Spare {
 public:
  std::vector<std::uint8_t> take(std::size_t size) {
    std::vector<std::uint8_t> v = std::move(spare_);
    v.resize(size);
    return v;
  }
  void give(ScreenFrame&& frame) {
    auto bytes = std::move(frame.pixels);
    if (bytes.size() > spare_.capacity()) spare_ = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  }

 private:
  std::vector<std::uint8_t> spare_;
};

class GdiCapturer : public ScreenCapturer {
 public:
  explicit GdiCapturer(ScreenAreaSource area) : area_(std::move(area)) {}
  ~GdiCapturer() override { drop_bitmap(); }

  core::Result<std::optional<ScreenFrame>> capture() override {
    auto rect = capture_area(area_);
    if (!rect) return rect.error();
    // The input desktop may have changed (a locked screen, a prompt): this thread follows it.
    win::follow_input_desktop();
    HDC screen = ::GetDC(nullptr);
    if (!screen) return core::io_error("the screen cannot be opened (GetDC)");
    if (!memory_dc_ || size_.width != rect->width || size_.height != rect->height) {
      drop_bitmap();
      if (!make_bitmap(screen, rect->width, rect->height)) {
        ::ReleaseDC(nullptr, screen);
        return core::io_error("no bitmap for the screen's picture");
      }
    }
    const BOOL copied = ::BitBlt(memory_dc_, 0, 0, static_cast<int>(rect->width), static_cast<int>(rect->height),
                                 screen, rect->x, rect->y, SRCCOPY | CAPTUREBLT);
    ::ReleaseDC(nullptr, screen);
    if (!copied) return win::last_error("BitBlt");
    ::GdiFlush();
    ScreenFrame frame;
    frame.width = rect->width;
    frame.height = rect->height;
    const std::size_t size = std::size_t{rect->width} * rect->height * 4;
    auto bytes = spare_.take(size);
    std::memcpy(bytes.data(), bits_, size);
    for (std::size_t i = 3; i < size; i += 4) bytes[i] = 0;  // the unused byte stays zero
    frame.pixels = std::move(bytes);
    return std::optional<ScreenFrame>(std::move(frame));
  }

  void recycle(ScreenFrame&& frame) override { spare_.give(std::move(frame)); }

 private:
  bool make_bitmap(HDC screen, std::uint32_t width, std::uint32_t height) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = static_cast<LONG>(width);
    info.bmiHeader.biHeight = -static_cast<LONG>(height);  // rows top-down
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    memory_dc_ = ::CreateCompatibleDC(screen);
    if (!memory_dc_) return false;
    bitmap_ = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits_, nullptr, 0);
    if (!bitmap_) return false;
    old_ = ::SelectObject(memory_dc_, bitmap_);
    size_ = ScreenRect{0, 0, width, height};
    return true;
  }
  void drop_bitmap() {
    if (memory_dc_ && old_) ::SelectObject(memory_dc_, old_);
    if (bitmap_) ::DeleteObject(bitmap_);
    if (memory_dc_) ::DeleteDC(memory_dc_);
    memory_dc_ = nullptr;
    bitmap_ = nullptr;
    old_ = nullptr;
    bits_ = nullptr;
    size_ = {};
  }

  ScreenAreaSource area_;
  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  void* bits_ = nullptr;
  ScreenRect size_;
  Spare spare_;
};

template <typename T>
struct Released {
  T* p = nullptr;
  Released() = default;
  Released(const Released&) = delete;
  Released& operator=(const Released&) = delete;
  ~Released() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** out() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
};

class DxgiCapturer : public ScreenCapturer {
 public:
  explicit DxgiCapturer(ScreenAreaSource area) : area_(std::move(area)) {}
  ~DxgiCapturer() override {
    if (holding_) duplication_->ReleaseFrame();
  }

  core::Status open() {
    D3D_FEATURE_LEVEL level{};
    HRESULT hr = ::D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                     device_.out(), &level, context_.out());
    if (FAILED(hr)) return failed("D3D11CreateDevice", hr);
    Released<IDXGIDevice> dxgi;
    if (FAILED(hr = device_->QueryInterface(__uuidof(IDXGIDevice), reinterpret_cast<void**>(dxgi.out()))))
      return failed("IDXGIDevice", hr);
    Released<IDXGIAdapter> adapter;
    if (FAILED(hr = dxgi->GetAdapter(adapter.out()))) return failed("GetAdapter", hr);
    Released<IDXGIOutput> output;
    if (FAILED(hr = adapter->EnumOutputs(0, output.out()))) return failed("EnumOutputs", hr);
    Released<IDXGIOutput1> output1;
    if (FAILED(hr = output->QueryInterface(__uuidof(IDXGIOutput1), reinterpret_cast<void**>(output1.out()))))
      return failed("IDXGIOutput1", hr);
    if (FAILED(hr = output1->DuplicateOutput(device_.p, duplication_.out()))) return failed("DuplicateOutput", hr);
    return {};
  }

  core::Result<std::optional<ScreenFrame>> capture() override {
    auto rect = capture_area(area_);
    if (!rect) return rect.error();
    if (holding_) {
      duplication_->ReleaseFrame();
      holding_ = false;
    }
    DXGI_OUTDUPL_FRAME_INFO info{};
    Released<IDXGIResource> resource;
    HRESULT hr = duplication_->AcquireNextFrame(0, &info, resource.out());
    if (hr == DXGI_ERROR_WAIT_TIMEOUT) {
      if (!first_) return std::optional<ScreenFrame>();
      hr = duplication_->AcquireNextFrame(100, &info, resource.out());
    }
    if (FAILED(hr)) return failed("AcquireNextFrame", hr);
    holding_ = true;
    if (info.LastPresentTime.QuadPart == 0 && !first_) return std::optional<ScreenFrame>();  // the pointer only
    Released<ID3D11Texture2D> texture;
    if (FAILED(hr = resource->QueryInterface(__uuidof(ID3D11Texture2D), reinterpret_cast<void**>(texture.out()))))
      return failed("ID3D11Texture2D", hr);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (rect->x < 0 || rect->y < 0 || rect->x + rect->width > desc.Width || rect->y + rect->height > desc.Height)
      return core::io_error("the capture area lies off the duplicated screen");
    if (!staging_.p || staging_width_ != desc.Width || staging_height_ != desc.Height) {
      desc.Usage = D3D11_USAGE_STAGING;
      desc.BindFlags = 0;
      desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      desc.MiscFlags = 0;
      desc.MipLevels = 1;
      desc.ArraySize = 1;
      desc.SampleDesc = {1, 0};
      if (FAILED(hr = device_->CreateTexture2D(&desc, nullptr, staging_.out()))) return failed("CreateTexture2D", hr);
      staging_width_ = desc.Width;
      staging_height_ = desc.Height;
    }
    context_->CopyResource(staging_.p, texture.p);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (FAILED(hr = context_->Map(staging_.p, 0, D3D11_MAP_READ, 0, &mapped))) return failed("Map", hr);
    ScreenFrame frame;
    frame.width = rect->width;
    frame.height = rect->height;
    auto bytes = spare_.take(std::size_t{rect->width} * rect->height * 4);
    for (std::uint32_t row = 0; row < rect->height; ++row) {
      const auto* from = static_cast<const std::uint8_t*>(mapped.pData) + (rect->y + row) * mapped.RowPitch +
                         std::size_t{static_cast<std::uint32_t>(rect->x)} * 4;
      std::uint8_t* to = bytes.data() + std::size_t{row} * rect->width * 4;
      std::memcpy(to, from, std::size_t{rect->width} * 4);
      for (std::uint32_t x = 3; x < rect->width * 4; x += 4) to[x] = 0;
    }
    context_->Unmap(staging_.p, 0);
    frame.pixels = std::move(bytes);
    if (!first_) frame.changed_areas = changed_areas(info, *rect);
    first_ = false;
    return std::optional<ScreenFrame>(std::move(frame));
  }

  void recycle(ScreenFrame&& frame) override { spare_.give(std::move(frame)); }

 private:
  // What the system says changed since the last frame (moved and redrawn rectangles), in picture
  // pixels; none (anywhere) when it cannot be read.
  std::optional<std::vector<ScreenRect>> changed_areas(const DXGI_OUTDUPL_FRAME_INFO& info, const ScreenRect& area) {
    if (info.TotalMetadataBufferSize == 0) return std::vector<ScreenRect>{};
    metadata_.resize(info.TotalMetadataBufferSize);
    std::vector<RECT> rects;
    UINT used = 0;
    auto* moves = reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(metadata_.data());
    if (FAILED(duplication_->GetFrameMoveRects(static_cast<UINT>(metadata_.size()), moves, &used))) return std::nullopt;
    for (UINT i = 0; i < used / sizeof(DXGI_OUTDUPL_MOVE_RECT); ++i) rects.push_back(moves[i].DestinationRect);
    auto* dirty = reinterpret_cast<RECT*>(metadata_.data());
    if (FAILED(duplication_->GetFrameDirtyRects(static_cast<UINT>(metadata_.size()), dirty, &used))) return std::nullopt;
    rects.insert(rects.end(), dirty, dirty + used / sizeof(RECT));
    std::vector<ScreenRect> out;
    const LONG right = area.x + static_cast<LONG>(area.width), bottom = area.y + static_cast<LONG>(area.height);
    for (const RECT& r : rects) {
      const LONG l = std::max<LONG>(r.left, area.x), t = std::max<LONG>(r.top, area.y);
      const LONG rr = std::min<LONG>(r.right, right), b = std::min<LONG>(r.bottom, bottom);
      if (l < rr && t < b)
        out.push_back(ScreenRect{l - area.x, t - area.y, static_cast<std::uint32_t>(rr - l),
                                 static_cast<std::uint32_t>(b - t)});
    }
    return out;
  }

  static core::Error failed(const char* step, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    return core::unsupported(std::string("DXGI ") + step + " failed (" + code + ")");
  }

  ScreenAreaSource area_;
  Released<ID3D11Device> device_;
  Released<ID3D11DeviceContext> context_;
  Released<IDXGIOutputDuplication> duplication_;
  Released<ID3D11Texture2D> staging_;
  UINT staging_width_ = 0, staging_height_ = 0;
  bool holding_ = false;
  bool first_ = true;
  std::vector<std::uint8_t> metadata_;
  Spare spare_;
};

}  // namespace

core::Result<std::unique_ptr<ScreenCapturer>> open_dxgi_capturer(ScreenAreaSource area) {
  auto capturer = std::make_unique<DxgiCapturer>(std::move(area));
  if (auto opened = capturer->open(); !opened) return opened.error();
  return std::unique_ptr<ScreenCapturer>(std::move(capturer));
}

core::Result<std::unique_ptr<ScreenCapturer>> open_gdi_capturer(ScreenAreaSource area) {
  return std::unique_ptr<ScreenCapturer>(std::make_unique<GdiCapturer>(std::move(area)));
}

core::Result<std::unique_ptr<ScreenCapturer>> open_snapshot_capturer() { return open_gdi_capturer(); }

std::unique_ptr<FallbackScreenCapturer> make_screen_capture(const std::string&, bool use_fast, core::Clock& clock,
                                                            FallbackScreenCapturer::MethodReport report,
                                                            ScreenAreaSource area) {
  FallbackScreenCapturer::Opener fast = [use_fast, area]() -> core::Result<std::unique_ptr<ScreenCapturer>> {
    if (!use_fast) return core::not_found("DXGI switched off");
    return open_dxgi_capturer(area);
  };
  return std::make_unique<FallbackScreenCapturer>(std::string(kDxgiMethod), std::move(fast),
                                                  std::string(kGdiMethod), [area] { return open_gdi_capturer(area); },
                                                  clock, std::move(report));
}

}  // namespace platform
