/*
 * Builds test pictures, cube texts and comparisons against the reference draw, and provides the
 * fixture the render tests share. MakePicture and CopyFrame lay out packed formats as a single
 * plane with PackedRow's width, and NV12 as a luma plane followed by an interleaved chroma plane.
 * ToModel compares captured bytes with ReferenceDraw output. Received collects hooked frames under
 * a mutex so that a test thread can wait for them, and RenderFixture starts the library with
 * logging, resets the virtual platform, and destroys every registered port on teardown.
 */
#include "render/render_test_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "core/port_registry.h"
#include "platform/virtual/control.h"
#include "render/video_render.h"

namespace ovix::test {

namespace {

// Bytes per row: 2 per pixel for YUY2, 3 for RGB24, 4 for RGB32 and 1 otherwise, which covers
// NV12's luma plane.
int PackedRow(int32_t format, int w) {
  switch (format) {
    case OVIX_FORMAT_YUY2: return 2 * w;
    case OVIX_FORMAT_RGB24: return 3 * w;
    case OVIX_FORMAT_RGB32: return 4 * w;
    default: return w;
  }
}

}  // namespace

Picture MakePicture(int32_t format, int w, int h, uint32_t seed) {
  Picture p;
  const int stride = PackedRow(format, w);
  // Each chroma row holds a U,V pair for every two columns, so the width rounds up to even (w = 33
  // gives 34 bytes) over (h + 1) / 2 rows.
  const int chromaStride = (w + 1) / 2 * 2;
  const size_t lumaBytes = static_cast<size_t>(stride) * h;
  const size_t chromaBytes = format == OVIX_FORMAT_NV12 ? static_cast<size_t>(chromaStride) * ((h + 1) / 2) : 0;
  p.bytes.resize(lumaBytes + chromaBytes);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    const size_t row = i < lumaBytes ? i / stride : (i - lumaBytes) / chromaStride;
    const size_t col = i < lumaBytes ? i % stride : (i - lumaBytes) % chromaStride;
    // The base is 28..227, varying with column, row and byte lane, and the seeded noise adds
    // -2..2, so every byte lies in 26..229, well away from 0 and 255.
    const int base = static_cast<int>((col * 7 + row * 5 + (i % 4) * 40) % 200) + 28;
    p.bytes[i] = static_cast<uint8_t>(base + static_cast<int>(rng() % 5) - 2);
  }
  p.frame.data[0] = p.bytes.data();
  p.frame.stride[0] = stride;
  if (format == OVIX_FORMAT_NV12) {
    p.frame.data[1] = p.bytes.data() + lumaBytes;
    p.frame.stride[1] = chromaStride;
  }
  p.frame.width = w;
  p.frame.height = h;
  p.frame.format = format;
  p.frame.timestamp = 123456789;
  p.frame.frameIndex = seed;
  return p;
}

// Writes n^3 entries in red-fastest order with DOMAIN lines; each entry is 1 - 0.8R, G squared, (B
// + R) / 2 of the grid's normalised coordinates, and n must be at least 2 to avoid dividing by
// zero.
std::string CubeText(int n, float lo, float hi) {
  std::string t = "LUT_3D_SIZE " + std::to_string(n) + "\n";
  char line[128];
  std::snprintf(line, sizeof line, "DOMAIN_MIN %g %g %g\nDOMAIN_MAX %g %g %g\n", lo, lo, lo, hi, hi, hi);
  t += line;
  for (int b = 0; b < n; ++b)
    for (int g = 0; g < n; ++g)
      for (int r = 0; r < n; ++r) {
        const double R = r / (n - 1.0), G = g / (n - 1.0), B = b / (n - 1.0);
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f\n", 1.0 - 0.8 * R, G * G, 0.5 * (B + R));
        t += line;
      }
  return t;
}

Picture CopyFrame(const OvixVideoFrame& f) {
  Picture p;
  p.frame = f;
  const int row = PackedRow(f.format, f.width);
  // A stride of zero or less is read as the packed row width; the copy is always tightly packed.
  const int stride = f.stride[0] > 0 ? f.stride[0] : row;
  const bool nv12 = f.format == OVIX_FORMAT_NV12;
  const int chromaRow = (f.width + 1) / 2 * 2;
  const int chromaRows = (f.height + 1) / 2;
  const size_t luma = static_cast<size_t>(row) * f.height;
  p.bytes.resize(luma + (nv12 ? static_cast<size_t>(chromaRow) * chromaRows : 0));
  for (int y = 0; y < f.height; ++y) std::memcpy(&p.bytes[static_cast<size_t>(row) * y], f.data[0] + stride * y, row);
  p.frame.data[0] = p.bytes.data();
  p.frame.stride[0] = row;
  p.frame.data[1] = nullptr;
  p.frame.stride[1] = 0;
  if (nv12) {
    // With no second plane, chroma is taken to start right after the luma rows, and its stride
    // defaults to the frame width.
    const uint8_t* chroma = f.data[1] ? f.data[1] : f.data[0] + static_cast<ptrdiff_t>(stride) * f.height;
    const int chromaStride = f.stride[1] > 0 ? f.stride[1] : f.width;
    for (int y = 0; y < chromaRows; ++y)
      std::memcpy(&p.bytes[luma + static_cast<size_t>(chromaRow) * y], chroma + chromaStride * y, chromaRow);
    p.frame.data[1] = p.bytes.data() + luma;
    p.frame.stride[1] = chromaRow;
  }
  return p;
}

Diff ToModel(const std::vector<uint8_t>& got, const OvixVideoFrame& frame, int w, int h, DrawReferenceParams p,
             bool withAlpha) {
  // Nine reference draws with u and v offsets of 0 and ±1e-5, so that a pixel lying on a sampling
  // boundary may match any one of them.
  std::vector<std::vector<uint8_t>> models;
  for (double du : {0.0, 1e-5, -1e-5})
    for (double dv : {0.0, 1e-5, -1e-5}) {
      p.offsetU = du;
      p.offsetV = dv;
      models.push_back(ReferenceDraw(frame, w, h, p));
    }
  // A size mismatch returns 1000, above any possible byte difference.
  if (got.size() != models[0].size()) return {1000, 0};
  const size_t channels = withAlpha ? 4 : 3;
  Diff d;
  // For each 4-byte pixel, keeps the model whose worst channel is smallest and returns the largest
  // such value over all pixels with its byte index; alpha counts only when withAlpha is set.
  for (size_t px = 0; px < got.size(); px += 4) {
    Diff best{1000, px};
    for (const auto& m : models) {
      Diff worst{0, px};
      for (size_t i = px; i < px + channels; ++i) {
        const int v = std::abs(static_cast<int>(got[i]) - static_cast<int>(m[i]));
        if (v > worst.max) worst = {v, i};
      }
      if (worst.max < best.max) best = worst;
    }
    if (best.max > d.max) d = best;
  }
  return d;
}

void Received::Hook(const OvixVideoFrame* f, void* user) {
  auto* r = static_cast<Received*>(user);
  // The bytes are copied before the lock is taken; the descriptor as given and the owning copy are
  // both stored, then waiters are woken.
  Picture copy = CopyFrame(*f);
  std::lock_guard lock(r->m);
  r->frames.push_back(*f);
  r->copies.push_back(std::move(copy));
  r->cv.notify_all();
}

// False if n frames have not arrived within the given seconds.
bool Received::WaitFor(size_t n, int seconds) {
  std::unique_lock lock(m);
  return cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return frames.size() >= n; });
}

size_t Received::Count() {
  std::lock_guard lock(m);
  return frames.size();
}

void RenderFixture::SetUp() {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  ASSERT_EQ(OVIX_EnableLog(1), OVIX_OK);
  virt::Reset();
}

void RenderFixture::TearDown() {
  for (OvixPortHandle h : ports_) OVIX_DestroyPort(h);
  virt::Reset();
}

OvixPortHandle RenderFixture::NewRender(void* window) {
  OvixPortHandle h = OVIX_CreateVideoRender(window);
  EXPECT_NE(h, nullptr);
  ports_.push_back(h);
  return h;
}

int RenderFixture::Deliver(OvixPortHandle render, const OvixVideoFrame& frame) {
  auto port = LivePortAs<OvixVideoRender>(render);
  // Returns -100 when no live render port is found for the handle.
  return port ? port->OnVideoFrame(&frame) : -100;
}

}  // namespace ovix::test
