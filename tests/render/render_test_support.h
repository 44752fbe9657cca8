// What the renderer's tests share: test pictures, copies of delivered
// frames, and the comparison of a presented picture with the CPU model of
// the draw pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovixcapture.h"
#include "render/shader_reference.h"

namespace ovix::test {

struct Picture {
  std::vector<uint8_t> bytes;
  OvixVideoFrame frame{};
};

// A smooth picture with a little noise: smooth so that filtering differs
// from the model only by rounding, noisy so that a wrong texel shows.
// Packed rows; NV12 chroma right after the luma, reached through data[1].
Picture MakePicture(int32_t format, int w, int h, uint32_t seed);

// The text of a smooth, far-from-identity .cube table of n points a side
// over the domain lo..hi in every channel.
std::string CubeText(int n, float lo = 0.0f, float hi = 1.0f);

// An owned, packed copy of a delivered frame (uncompressed formats).
Picture CopyFrame(const OvixVideoFrame& frame);

// Largest difference of any channel, and where (a byte offset).
struct Diff {
  int max = 0;
  size_t at = 0;
};

// Against the model of the draw pass for a w x h target: each pixel is
// compared with the model at its exact sample position and nudged a hair
// either way in u and v (a texel edge that the exact position hits may go
// either way on a GPU). withAlpha false: the alpha channel is not compared
// (a window of 24-bit depth has none).
Diff ToModel(const std::vector<uint8_t>& got, const OvixVideoFrame& frame, int w, int h, DrawReferenceParams p,
             bool withAlpha = true);

// Frame callback that keeps a copy of every frame it is given.
struct Received {
  std::mutex m;
  std::vector<OvixVideoFrame> frames;  // the records as delivered
  std::vector<Picture> copies;         // their pixels
  std::condition_variable cv;
  static void Hook(const OvixVideoFrame* f, void* user);
  size_t Count();
  // Whether n frames arrived within the time.
  bool WaitFor(size_t n, int seconds);
};

// The library initialised, its log on and the virtual devices reset for
// each test; the renders a test makes are destroyed after it.
class RenderFixture : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  OvixPortHandle NewRender(void* window);
  // One frame straight into the port, as a source delivers it; the result
  // the source would get.
  static int Deliver(OvixPortHandle render, const OvixVideoFrame& frame);

  std::vector<OvixPortHandle> ports_;
};

}  // namespace ovix::test
