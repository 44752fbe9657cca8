// The file source: plays a media file into the port graph as a live source.
// A reader thread decodes the first video stream to NV12 and the first audio
// stream to 16-bit PCM into two bounded queues; one delivery thread per
// stream releases each entry when its time stamp falls due on a clock started
// at open, through the source's two outputs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/port_base.h"
#include "file/nv12_pack.h"
#include "platform/base/hresult.h"

namespace ovix {

namespace platform {
class SourceReader;
}

// One output of a file source: a plain port that the file source owns and
// lends to the application, which may connect it and set its callbacks but
// not destroy it.
class OvixFileOutput final : public OvixPortBase {
 public:
  explicit OvixFileOutput(int32_t type) : OvixPortBase(type) {}
  bool IsBorrowed() const override { return true; }
  using OvixPortBase::DeliverAudio;
  using OvixPortBase::DeliverVideo;
};

class OvixFileSource final : public OvixPortBase {
 public:
  // Applies the defaults and limits of the queue sizes.
  explicit OvixFileSource(const OvixFileSourceConfig& config);
  ~OvixFileSource() override;

  int Start() override;
  int Stop() override;

  OvixFileOutput& VideoOutput() { return videoOut_; }
  OvixFileOutput& AudioOutput() { return audioOut_; }
  const OvixFileSourceConfig& Config() const { return config_; }

  // 0 when the file was opened; the copy is made either way.
  int GetInfo(OvixFileSourceInfo& out);
  void SetEventCallback(OvixFileSourceEventCallback fn, void* user);
  int Pause(bool pause);
  int Seek(int64_t position);
  int64_t Position() const { return position_.load(std::memory_order_acquire); }
  // Off: every entry goes out as soon as it is decoded, for measuring the
  // decode alone. On by default; not offered through the C interface.
  void SetPacing(bool paced) { paced_.store(paced, std::memory_order_release); }

 private:
  struct VideoEntry {
    std::vector<uint8_t> picture;
    int32_t width = 0, height = 0, stride = 0;
    int64_t timestamp = 0;
    int64_t frameIndex = 0;
    uint64_t generation = 0;
  };
  struct AudioEntry {
    std::vector<uint8_t> pcm;
    int32_t sampleRate = 0, channels = 0, bitsPerSample = 16;
    int64_t timestamp = 0;
    uint64_t generation = 0;
  };
  // What opening found, kept by the reader thread.
  struct OpenedStreams {
    int32_t video = -1;
    int32_t audio = -1;
  };

  int StopLocked();
  // Marks the calling thread as one of this source's own threads.
  void MarkOwnThread();
  // Wakes every wait; the state lock must not be held.
  void Broadcast();
  void RaiseEvent(int32_t type, int32_t value, int64_t detail);
  // Under the state lock.
  void ResetClockLocked(int64_t mediaBase);
  bool SeekPending() const { return seekRequest_.load(std::memory_order_acquire) >= 0; }
  bool StopRequested() const { return stopRequested_.load(std::memory_order_acquire); }

  // Reader thread (file_source_reader.cpp).
  void ReaderThread();
  HRESULT Open(platform::SourceReader& reader, OvixFileSourceInfo& info, OpenedStreams& streams, Nv12Layout& layout);
  HRESULT ConfigureVideo(platform::SourceReader& reader, int32_t stream, OvixFileSourceInfo& info, Nv12Layout& layout);
  HRESULT ConfigureAudio(platform::SourceReader& reader, int32_t stream, OvixFileSourceInfo& info);
  // The reading loop; the failing step's name and result, or null at stop.
  const char* ReadLoop(platform::SourceReader& reader, const OpenedStreams& streams, const Nv12Layout& layout,
                       HRESULT& hr);
  void QueuePicture(const uint8_t* data, uint32_t length, const Nv12Layout& layout, int64_t timestamp);
  void QueueAudio(const uint8_t* data, uint32_t length, int64_t timestamp);
  void FailReading(const char* step, HRESULT hr);

  // Delivery threads (file_source_delivery.cpp).
  void VideoDeliveryThread();
  void AudioDeliveryThread();
  // Waits until an entry of time stamp t is due; false to drop it. Under the
  // state lock (lock).
  bool WaitUntilDue(std::unique_lock<std::mutex>& lock, int64_t t, int64_t lead, uint64_t generation);
  // After a delivered entry of the current generation: the position and,
  // now and then, its event.
  void AdvancePosition(int64_t timestamp, uint64_t generation);
  // Queue empty and the end reached: report it once, then wait for a seek
  // or the stop. Under the state lock (lock).
  void AwaitAfterEnd(std::unique_lock<std::mutex>& lock);

  OvixFileSourceConfig config_;
  std::u16string path_;
  std::string logPath_;
  OvixFileOutput videoOut_{OVIX_PORT_FILE_VIDEO_OUTPUT};
  OvixFileOutput audioOut_{OVIX_PORT_FILE_AUDIO_OUTPUT};

  // Start and Stop run one at a time; they alone touch the threads.
  std::mutex lifecycle_;
  std::thread reader_, videoThread_, audioThread_;

  std::mutex mutex_;  // the state lock
  std::condition_variable changed_;
  std::deque<VideoEntry> videoQueue_;
  std::deque<AudioEntry> audioQueue_;
  // Pictures already delivered, kept to be filled again.
  std::vector<std::vector<uint8_t>> sparePictures_;
  OvixFileSourceInfo info_{};
  bool opened_ = false;
  HRESULT openResult_ = 0;
  int64_t clockBaseNs_ = 0;
  int64_t mediaBase_ = 0;
  int64_t pauseStartNs_ = 0;
  int videoInDelivery_ = 0;
  int audioInDelivery_ = 0;
  int64_t lastPositionEvent_ = -1;
  bool endReported_ = false;
  bool paused_ = false;
  OvixFileSourceEventCallback eventFn_ = nullptr;
  void* eventUser_ = nullptr;

  std::atomic<bool> paced_{true};
  std::atomic<bool> running_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> endReached_{false};
  std::atomic<bool> failed_{false};
  std::atomic<int64_t> seekRequest_{-1};
  std::atomic<int64_t> position_{0};
  std::atomic<uint64_t> generation_{0};

  // Reader thread only.
  int64_t frameNumber_ = 0;
  bool layoutLogged_ = false;
};

}  // namespace ovix
