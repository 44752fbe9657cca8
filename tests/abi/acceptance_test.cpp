// The first complete path through the shared library, by its C interface
// alone: start up, list the built-in devices, push frames through a frame
// source and a mux, receive them by callback, shut down.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ovixcapture.h"

namespace {

// Holds the frameIndex of every frame the mux callback delivers, in arrival order, so the test can
// compare the whole sequence at once.
struct Received {
  std::vector<int64_t> indices;
};

// Casts user back to the Received given to OVIX_SetVideoFrameCallback and appends the frame's
// index; it keeps no pointer to the frame, so nothing is read after the callback returns.
void OnFrame(const OvixVideoFrame* frame, void* user) {
  static_cast<Received*>(user)->indices.push_back(frame->frameIndex);
}

TEST(Acceptance, FrameSourceThroughMuxToCallback) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixDeviceInfo info;
  ASSERT_GE(OVIX_GetVideoDeviceCount(), 1);
  // Each list is read at its last index, count - 1, where the built-in device named below is
  // expected; only the video count is asserted to be at least one beforehand.
  ASSERT_EQ(OVIX_GetVideoDeviceInfo(OVIX_GetVideoDeviceCount() - 1, &info), OVIX_OK);
  EXPECT_STREQ(info.name, "ovixcapture Test Pattern");
  ASSERT_EQ(OVIX_GetAudioInputDeviceInfo(OVIX_GetAudioInputDeviceCount() - 1, &info), OVIX_OK);
  EXPECT_STREQ(info.name, "ovixcapture Test Tone");
  ASSERT_EQ(OVIX_GetAudioRenderDeviceInfo(OVIX_GetAudioRenderDeviceCount() - 1, &info), OVIX_OK);
  EXPECT_STREQ(info.name, "ovixcapture Null Speaker");

  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  OvixPortHandle mux = OVIX_CreateVideoMux();
  ASSERT_NE(source, nullptr);
  ASSERT_NE(mux, nullptr);
  // Frames pushed into the source reach OnFrame only through this link to the mux, whose callback
  // is set next.
  ASSERT_EQ(OVIX_Connect(source, mux), OVIX_OK);
  Received received;
  ASSERT_EQ(OVIX_SetVideoFrameCallback(mux, OnFrame, &received), OVIX_OK);

  // 64 x 48 pixels at two bytes each for YUY2 is 6144 bytes, and one row is 64 * 2 = 128 bytes,
  // the stride set below.
  std::vector<uint8_t> pixels(64 * 48 * 2);
  for (int64_t i = 0; i < 10; ++i) {
    OvixVideoFrame frame;
    std::memset(&frame, 0, sizeof frame);
    frame.data[0] = pixels.data();
    frame.stride[0] = 64 * 2;
    frame.width = 64;
    frame.height = 48;
    frame.format = OVIX_FORMAT_YUY2;
    frame.frameIndex = i;
    ASSERT_EQ(OVIX_PushVideoFrame(source, &frame), OVIX_OK);
  }
  // Checked straight after the last push with no wait, so each frame must reach the callback
  // before its push returns.
  EXPECT_EQ(received.indices, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(mux), OVIX_OK);
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
  // After OVIX_Shutdown a new port can no longer be created; the call must return null.
  EXPECT_EQ(OVIX_CreateVideoMux(), nullptr);
}

// A render without a window converts each frame to its target and hands it
// to its callback: YUY2 black (16, 128, 128) becomes opaque black RGB32.
TEST(Acceptance, FrameSourceThroughRenderToCallback) {
  ASSERT_EQ(OVIX_Init(), OVIX_OK);
  OvixPortHandle source = OVIX_CreateVideoFrameSource();
  OvixPortHandle render = OVIX_CreateVideoRender(nullptr);
  ASSERT_NE(render, nullptr);
  ASSERT_EQ(OVIX_Connect(source, render), OVIX_OK);
  // The 32 x 16 RGB32 target is half the 64 x 48 source in each direction, so the render both
  // scales and converts.
  const OvixVideoRenderConfig target = {32, 16, OVIX_FORMAT_RGB32};
  ASSERT_EQ(OVIX_SetVideoRenderConfig(render, &target), OVIX_OK);
  struct Seen {
    int frames = 0;
    bool black = true;
  } seen;
  auto onFrame = [](const OvixVideoFrame* f, void* user) {
    auto* s = static_cast<Seen*>(user);
    ++s->frames;
    if (f->width != 32 || f->height != 16 || f->format != OVIX_FORMAT_RGB32) s->black = false;
    // Checks all 32 * 16 = 512 pixels at four bytes each: the first three must be 0 and the fourth
    // 255; the loop stops at the first mismatch or when size or format was already wrong.
    for (int i = 0; i < 32 * 16 && s->black; ++i)
      s->black = f->data[0][4 * i] == 0 && f->data[0][4 * i + 1] == 0 && f->data[0][4 * i + 2] == 0 &&
                 f->data[0][4 * i + 3] == 255;
  };
  ASSERT_EQ(OVIX_SetVideoFrameCallback(render, onFrame, &seen), OVIX_OK);
  std::vector<uint8_t> pixels(64 * 48 * 2);
  // Even bytes become 16 and odd bytes 128, so each four-byte YUY2 group reads 16, 128, 16, 128:
  // both pixels' luma is 16 and both chroma values are 128.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = i % 2 ? 128 : 16;
  OvixVideoFrame frame;
  // Unlike the first test, stride[0] stays 0 from this memset.
  std::memset(&frame, 0, sizeof frame);
  frame.data[0] = pixels.data();
  frame.width = 64;
  frame.height = 48;
  frame.format = OVIX_FORMAT_YUY2;
  // The same frame is pushed three times; each push must produce one callback, giving 3.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(OVIX_PushVideoFrame(source, &frame), OVIX_OK);
  EXPECT_EQ(seen.frames, 3);
  EXPECT_TRUE(seen.black);
  EXPECT_EQ(OVIX_DestroyPort(source), OVIX_OK);
  EXPECT_EQ(OVIX_DestroyPort(render), OVIX_OK);
  EXPECT_EQ(OVIX_Shutdown(), OVIX_OK);
}

}  // namespace
