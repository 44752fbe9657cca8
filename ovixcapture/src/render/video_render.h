// The video sink that shows frames in an application window. It renders on
// the thread that delivers the frame (no render thread, no queue): a frame
// that arrives while another is being drawn is dropped. Each frame is
// brought on the CPU to the optional target size and format, uploaded,
// drawn by the library's own shaders (colour conversion and the 3D LUT on
// the GPU) and presented; then the frame callback gets the frame as drawn.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/port_base.h"
#include "platform/gpu/gpu_device.h"
#include "platform/gpu/window_system.h"
#include "platform/media/sink_writer.h"
#include "render/gpu_osd_canvas.h"
#include "video/cube_lut.h"

namespace ovix {

struct RenderParams;

class OvixVideoRender final : public OvixPortBase {
 public:
  // The colour configuration a render starts with and returns to in
  // pipeline mode 0.
  static constexpr OvixColorConfig kInitialColor{1, 0, 0, 0, 0, 1.0f};

  explicit OvixVideoRender(void* hwnd);
  ~OvixVideoRender() override;

  int OnVideoFrame(const OvixVideoFrame* frame) override;
  // Audio for the GPU recorder of the final frame.
  int OnAudioFrame(const OvixAudioFrame* frame) override;

  void SetConfig(const OvixVideoRenderConfig& cfg);
  void SetInterpolationMode(int mode);
  void SetPipelineMode(int mode);
  int PipelineMode() const { return pipelineMode_.load(std::memory_order_acquire); }
  void SetLutConfig(const OvixColorConfig& cfg);
  int LoadCubeFile(const OvixWChar* path);
  void ClearLut();

  uint64_t Drops() const { return drops_.load(std::memory_order_relaxed); }

  // GPU recorder of the final frame (render_gpu_recorder.cpp).
  void StartGpuRecord(const OvixGpuRecordConfig& cfg);
  void StopGpuRecord();
  bool IsGpuRecording() const { return recActive_.load(std::memory_order_acquire); }
  // Queues a GPU overlay command for the next overlay pass, without waiting
  // for the renderer; every command but clear switches to pipeline mode 1.
  void QueueGpuOsd(GpuOsdCommand command);

 private:
  // One frame under the render lock, from the window check to the present;
  // the result of the frame and whether the callback is to be called.
  int RenderLocked(const OvixVideoFrame& frame, bool& callBack);

  // Device objects (render_device.cpp).
  int BindDevice(const platform::WindowSize& client);
  int CreateDevice(const platform::WindowSize& client);
  int EnsureBackBuffer(const platform::WindowSize& client);
  int DrawAndPresent(bool& drawn);
  void ReleaseAll();

  // Frame textures, upload and the draw pass (render_frame_upload.cpp).
  int EnsureFrameTextures(int width, int height, int32_t format);
  int Upload(const OvixVideoFrame& frame);
  int DrawPass(platform::GpuRenderTarget* target, int width, int height, bool nearest);
  platform::GpuPixelShader* PixelShaderFor(const RenderParams& p);
  void ReleaseFrameTextures();

  // GPU overlay (render_gpu_osd.cpp): drawn over a target in pipeline mode
  // 1; emptied (queue and items) and its GPU objects released by the switch
  // to mode 0; only its GPU objects released by release-all.
  int DrawGpuOsd(platform::GpuRenderTarget* target, int width, int height);
  void ClearGpuOsd();
  void ReleaseGpuOsd();
  void ApplyGpuOsdCommands();
  int EnsureGpuOsd(int width, int height);

  // GPU final-frame recorder (render_gpu_recorder.cpp): fed each final
  // frame; its objects released (an open file finalised) by release-all,
  // which keeps it active, and by the switch to mode 0, which stops it.
  int WriteFinalFrame();
  bool GpuRecorderActive() const;
  void StopGpuRecorder();
  void ReleaseGpuRecorder();

  // --- Snapshots (render_snapshot.cpp) ---------------------------------
 public:
  // Writes the shown picture to path as format 1 BMP or 2 JPEG; waits for a
  // frame in progress and holds the render lock to the end.
  int SaveSnapshot(const OvixWChar* path, int format);

 private:
  // The CPU copy of the last drawn frame, replaced by every drawn frame of
  // an uncompressed format; its buffers only grow.
  struct StoredFrame {
    std::vector<uint8_t> plane0, chroma;  // chroma: NV12 only
    OvixVideoFrame record{};              // strides packed when none given; data unset
  };
  void StoreDrawnFrame(const OvixVideoFrame& frame);
  bool FinalFrameReadable() const;
  int ReadBackFinalFrame();
  int SaveBgraImage(const OvixWChar* path, int format, const uint8_t* pixels, int width, int height, int stride);
  StoredFrame stored_;  // under the render lock
  // --- end of snapshots ------------------------------------------------

  // Colour pipeline (render_color_pipeline.cpp).
  void ApplyLutQueue();
  // Queues dropping the table and disabling the LUT; with config, also that
  // whole configuration.
  void QueueLutClear(const OvixColorConfig* config);
  bool TryApplyLutQueue();
  int EnsureLutTexture();
  int EnsureFinalTexture(int width, int height);
  void ReleaseFinalTexture();
  bool LutReady() const;

  void* const hwnd_;
  std::mutex renderLock_;
  std::atomic<uint64_t> drops_{0};

  // Published without the render lock: the next frame takes them.
  std::mutex targetLock_;
  OvixVideoRenderConfig target_{0, 0, 0};
  std::atomic<int> pipelineMode_;

  // Under the render lock.
  int interpolationMode_ = 2;

  // Device objects, under the render lock.
  std::unique_ptr<platform::GpuDevice> device_;
  std::unique_ptr<platform::GpuSwapChain> swapChain_;
  std::unique_ptr<platform::GpuRenderTarget> backBufferView_;
  std::unique_ptr<platform::GpuVertexShader> vertexShader_;
  std::unique_ptr<platform::GpuPixelShader> pixelShader_;
  std::unique_ptr<platform::GpuCompiledShader> vertexCode_;  // linked into every pixel program
  std::map<int, std::unique_ptr<platform::GpuPixelShader>> pixelVariants_;  // null: could not be made
  std::unique_ptr<platform::GpuSampler> linearSampler_, pointSampler_, lutSampler_;
  std::unique_ptr<platform::GpuConstantBuffer> constants_;
  int backBufferWidth_ = 0, backBufferHeight_ = 0;

  std::unique_ptr<platform::GpuTexture> frameTexture_, chromaTexture_;
  std::unique_ptr<platform::GpuShaderView> frameView_, chromaView_;
  int textureWidth_ = 0, textureHeight_ = 0;
  int32_t textureFormat_ = 0;

  std::unique_ptr<platform::GpuTexture> finalTexture_;
  std::unique_ptr<platform::GpuRenderTarget> finalTarget_;
  std::unique_ptr<platform::GpuShaderView> finalView_;
  int finalWidth_ = 0, finalHeight_ = 0;

  // LUT: pending state under lutLock_, applied state under the render lock.
  std::mutex lutLock_;
  std::shared_ptr<const OvixRenderLutData> pendingTable_;
  std::u16string pendingPath_;
  bool pendingCube_ = false, pendingClear_ = false, pendingConfig_ = false;
  OvixColorConfig pendingColor_{};

  OvixColorConfig appliedColor_{};
  std::shared_ptr<const OvixRenderLutData> appliedTable_;
  std::u16string appliedPath_;
  std::unique_ptr<platform::GpuTexture> lutTexture_;
  std::unique_ptr<platform::GpuShaderView> lutView_;
  int lutTextureSize_ = 0;

  // GPU recorder state, under the render lock (the active flag is also read
  // without it).
  int EnsureGpuWriter(int width, int height);
  std::atomic<bool> recActive_{false};
  std::u16string recPath_;
  int recFps_ = 30, recBitrate_ = 0;
  int64_t recDuration_ = 0;
  int64_t recVideoTime_ = 0, recAudioTime_ = 0;        // since the start
  int64_t recVideoBase_ = 0, recAudioBase_ = 0;        // of the open file
  bool recAudioWanted_ = false, recAudioReady_ = false, recMismatchLogged_ = false;
  int recSampleRate_ = 48000, recChannels_ = 2, recAacBitrate_ = 128000;
  uint64_t recAudioFrames_ = 0;
  std::unique_ptr<platform::SinkWriter> recWriter_;
  uint32_t recVideoStream_ = 0, recAudioStream_ = 0;
  bool recStaging_ = false;
  int recWidth_ = 0, recHeight_ = 0;  // the writer's picture (even)
  int recFiles_ = 0;                  // files begun since the start
  std::vector<uint8_t> recBgra_, recNv12_;
  // GPU overlay: the command queue under osdLock_ (taken after the render
  // lock, and only to move the queue out); the rest under the render lock.
  std::mutex osdLock_;
  std::vector<GpuOsdCommand> osdQueue_;
  std::vector<GpuOsdItem> osdItems_;  // sorted by layer
  bool osdDirty_ = true;
  GpuOsdCanvas osdCanvas_;
  std::unique_ptr<platform::GpuTexture> osdTexture_;
  std::unique_ptr<platform::GpuShaderView> osdView_;
  int osdWidth_ = 0, osdHeight_ = 0;
  std::unique_ptr<platform::GpuPixelShader> osdShader_;
  std::unique_ptr<platform::GpuBlendState> osdBlend_;

  // CPU buffers, reused frame to frame.
  std::vector<uint8_t> TakeBuffer();
  void GiveBackBuffer(std::vector<uint8_t>&& buffer);
  std::mutex bufferLock_;
  std::vector<std::vector<uint8_t>> freeBuffers_;  // converted-frame buffers
  std::vector<uint8_t> staging_;                   // BGRA, under the render lock
};

}  // namespace ovix
