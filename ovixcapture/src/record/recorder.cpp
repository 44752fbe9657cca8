/*
 * Video frames are copied into a bounded queue on the caller's thread, and one worker thread takes
 * them in order and routes each, under the configuration lock, to the direct H.264 path or the
 * encoding path. Audio frames skip the queue: they are handled on the caller's thread under the
 * same lock. Start resets all counters and segment state, launches the worker and then reports
 * journals left by unfinished segments. Stop clears running_ and empties the queue before joining
 * the worker, and only then closes the open segment. Every public entry refuses to run on a thread
 * that already holds the configuration lock.
 */
#include "record/recorder.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/sys.h"
#include "platform/base/thread_start.h"
#include "record/aac_encoder.h"
#include "record/mp4_recovery.h"
#include "record/mp4_writer.h"

namespace ovix {
namespace {

constexpr int64_t kDefaultMaxBytes = 1'073'741'824;
constexpr int32_t kDefaultSeconds = 1800;
constexpr int32_t kDefaultBitrate = 8'000'000;

// Bytes of each plane a queued frame keeps; 0 for a plane not copied.
size_t PlaneBytes(const OvixVideoFrame& f, int plane) {
  // The stride is widened to 64 bits before abs, so even the most negative int32 stride gives its
  // true magnitude.
  const auto absStride = [&](int i) { return static_cast<size_t>(std::abs(static_cast<int64_t>(f.stride[i]))); };
  const size_t height = static_cast<size_t>(f.height);
  switch (f.format) {
    case OVIX_FORMAT_MJPG:
    case OVIX_FORMAT_H264:
      // For compressed frames stride[0] is taken as the payload's byte count; zero or below copies
      // nothing.
      return plane == 0 && f.stride[0] > 0 ? static_cast<size_t>(f.stride[0]) : 0;
    case OVIX_FORMAT_NV12: {
      if (plane > 1) return 0;
      // A pitch of 0 or below means the width, as the converter reads it. For example, 1280x720
      // with no chroma pointer and pitch 1280 keeps (720 + 360) * 1280 = 1,382,400 bytes in plane
      // 0.
      const size_t pitch = f.stride[plane] > 0 ? static_cast<size_t>(f.stride[plane]) : static_cast<size_t>(f.width);
      // Without a chroma pointer the chroma rows follow the luma rows in
      // plane 0, and are copied with them.
      if (plane == 0 && !f.data[1]) return (height + (height + 1) / 2) * pitch;
      // The chroma plane has one row per two luma rows, rounded up for an odd height.
      return (plane == 0 ? height : (height + 1) / 2) * pitch;
    }
    default:
      // Packed formats keep height whole rows of |stride| bytes in plane 0 and nothing in the
      // other planes.
      return plane == 0 ? height * absStride(0) : 0;
  }
}

}  // namespace

OvixRecorder::OvixRecorder(std::u16string filePath) : OvixPortBase(OVIX_PORT_RECORDER), filePath_(std::move(filePath)) {}

OvixRecorder::~OvixRecorder() { Stop(); }

std::string OvixRecorder::PathText(const std::u16string& path) const {
  std::string text;
  sys::Utf16ToUtf8(path, text);
  return text;
}

// The packet points at the caller's bytes and is valid only during the callback. pts and dts carry
// the same time, and the frame number is encodedFrames_ as it stands at the call.
void OvixRecorder::ReportVideoSample(const uint8_t* bytes, size_t size, int32_t origin, int64_t time, bool key) {
  if (!videoFn_) return;
  OvixEncodedVideoPacket packet{};
  packet.data = const_cast<uint8_t*>(bytes);
  packet.size = static_cast<int32_t>(size);
  packet.origin = origin;
  packet.pts = packet.dts = time;
  packet.frameNumber = encodedFrames_;
  packet.key = key ? 1 : 0;
  packet.width = width_;
  packet.height = height_;
  videoFn_(&packet, videoUser_);
  ++videoCallbacks_;
}

int OvixRecorder::SetConfig(const OvixRecorderConfig& config) {
  // A callback running on this thread already holds the lock, so ConfigLock would wait forever.
  if (HeldByThisThread()) return OVIX_ERR_FAILED;
  ConfigLock lock(*this);
  // The settings cannot change while a recording runs.
  if (running_) return OVIX_ERR_FAILED;
  // An empty path in the config keeps the current one.
  const size_t length = sys::Utf16Length(config.filePath, OVIX_PATH_SIZE);
  if (length > 0) filePath_.assign(config.filePath, config.filePath + length);
  reserved1_ = config.reserved1 == 0 ? 1 : config.reserved1;
  reserved2_ = config.reserved2 == 0 ? 1 : config.reserved2;
  width_ = config.width;
  height_ = config.height;
  // For example, recordFps 0 and inputFps 25 give 25, and both at 0 give 30.
  targetFps_ = config.recordFps >= 1 ? config.recordFps : (config.inputFps >= 1 ? config.inputFps : 30);
  bitrate_ = config.bitrate > 0 ? config.bitrate : kDefaultBitrate;
  audio_ = config.audio;
  inputMode_ = config.inputMode;
  split_ = config.split;
  maxBytes_ = config.maxBytes;
  // Size splitting with no limit uses 1 GiB and time splitting with no length uses 30 minutes;
  // other modes keep the values given.
  if (split_ == OVIX_RECORD_SPLIT_SIZE && maxBytes_ == 0) maxBytes_ = kDefaultMaxBytes;
  seconds_ = config.seconds;
  if (split_ == OVIX_RECORD_SPLIT_TIME && seconds_ <= 0) seconds_ = kDefaultSeconds;
  OVIX_LOG(kTagRecorder,
           "Recorder config file=%s size=%dx%d inputFps=%d recordFps=%d mode=%s targetFps=%d bitrate=%d audio=%d "
           "inputMode=%d split=%d maxBytes=%llu seconds=%d",
           PathText(filePath_).c_str(), width_, height_, config.inputFps, config.recordFps,
           config.recordFps > 0 ? "custom" : "follow-input", targetFps_, bitrate_, audio_, inputMode_, split_,
           static_cast<unsigned long long>(maxBytes_), seconds_);
  return OVIX_OK;
}

int OvixRecorder::GetStats(OvixRecorderStats& out) {
  if (HeldByThisThread()) return OVIX_ERR_FAILED;
  ConfigLock lock(*this);
  out.inputFrames = inputFrames_;
  out.encodedFrames = encodedFrames_;
  out.droppedFrames = droppedFrames_;
  out.duplicatedFrames = duplicatedFrames_;
  out.videoCallbacks = videoCallbacks_;
  out.audioCallbacks = audioCallbacks_;
  out.targetFps = targetFps_;
  out.width = width_;
  out.height = height_;
  return OVIX_OK;
}

int OvixRecorder::SetVideoCallback(OvixEncodedVideoCallback fn, void* user) {
  if (HeldByThisThread()) return OVIX_ERR_FAILED;
  ConfigLock lock(*this);
  videoFn_ = fn;
  videoUser_ = user;
  OVIX_LOG(kTagRecorder, "Recorder encoded video callback %s", fn ? "enabled" : "disabled");
  return OVIX_OK;
}

int OvixRecorder::SetAudioCallback(OvixEncodedAudioCallback fn, void* user) {
  if (HeldByThisThread()) return OVIX_ERR_FAILED;
  ConfigLock lock(*this);
  audioFn_ = fn;
  audioUser_ = user;
  OVIX_LOG(kTagRecorder, "Recorder encoded audio callback %s", fn ? "enabled" : "disabled");
  return OVIX_OK;
}

int OvixRecorder::Start() {
  // On the worker thread, Start would reach the join of that same thread further down.
  if (HeldByThisThread() || worker_.get_id() == std::this_thread::get_id()) {
    OVIX_LOG(kTagRecorder, "Recorder start refused inside its own callback");
    return OVIX_ERR_FAILED;
  }
  {
    ConfigLock lock(*this);
    if (filePath_.empty()) return OVIX_ERR_INVALID_ARG;
    // A second Start returns success and changes nothing.
    if (running_) {
      // A second start keeps the recording that runs.
      OVIX_LOG(kTagRecorder, "Recorder start ignored: already recording file=%s", PathText(filePath_).c_str());
      return OVIX_OK;
    }
    running_ = true;
    segmentOpen_ = false;
    baseTime_ = -1;
    // The duration is in 100-ns units: 30 fps gives 333,333.
    frameDuration_ = 10'000'000 / (targetFps_ < 1 ? 30 : targetFps_);
    nextTime_ = 0;
    inputFrames_ = encodedFrames_ = droppedFrames_ = duplicatedFrames_ = videoCallbacks_ = audioCallbacks_ = 0;
    havePrevious_ = false;
    previousNv12_.reset();
    audioTime_ = 0;
    segmentIndex_ = 0;
    segmentPath_.clear();
    segmentStart_ = segmentAudioStart_ = segmentFrames_ = segmentPcmSamples_ = 0;
    spsBytes_.clear();
    ppsBytes_.clear();
    units_ = H264Units{};
    streamForm_ = H264InputForm::None;
    directMode_ = directFatal_ = firstSampleLogged_ = splitDue_ = false;
    directBytes_ = 0;
    aacFailed_ = false;
  }
  {
    // The queue flags are set before the thread exists, so the worker's first wait sees no stop
    // request.
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    workerRunning_ = true;
    workerStopRequested_ = false;
  }
  // A thread left from an earlier run is joined before worker_ is started again.
  if (worker_.joinable()) worker_.join();
  if (const int err =
          platform::StartThread(worker_, kTagRecorder, "Recorder worker thread", [this] { WorkerLoop(); });
      err != 0) {
    {
      std::lock_guard lock(queueMutex_);
      workerRunning_ = false;
    }
    ConfigLock lock(*this);
    running_ = false;
    OVIX_LOG(kTagRecorder, "Recorder start failed to create worker thread winerr=%d", err);
    return OVIX_ERR_FAILED;
  }
  std::string target;
  {
    ConfigLock lock(*this);
    target = PathText(filePath_);
    OVIX_LOG(kTagRecorder, "Recorder start file=%s targetFps=%d asyncQueue=%d", target.c_str(), targetFps_,
             kQueueLimit);
  }
  // The folder scan runs after the lock is released.
  ReportUnfinishedSegments(target);
  return OVIX_OK;
}

void OvixRecorder::ReportUnfinishedSegments(const std::string& target) {
  // Segments of an earlier run that ended without completing them (a crash,
  // a kill, a power cut) still have their journals. They are only reported:
  // recovering is the application's or the user's decision.
  const size_t slash = target.rfind('/');
  // For example, "/rec/a.mp4" gives "/rec", "/a.mp4" gives "/", and "a.mp4" gives an empty folder,
  // which is logged as ".".
  const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash == 0 ? 1 : slash);
  const std::vector<std::string> unfinished = FindUnfinishedMp4Segments(folder);
  // Only the first 16 segments are named; the rest are counted.
  constexpr size_t kListed = 16;
  for (size_t i = 0; i < unfinished.size() && i < kListed; ++i) {
    OVIX_LOG(kTagRecorder, "Recorder found unfinished segment of an earlier run: %s (recover it with ovix_mp4_recover)",
             unfinished[i].c_str());
  }
  if (unfinished.size() > kListed) {
    OVIX_LOG(kTagRecorder, "Recorder found %zu more unfinished segments in %s", unfinished.size() - kListed,
             folder.empty() ? "." : folder.c_str());
  }
}

int OvixRecorder::Stop() {
  if (HeldByThisThread() || worker_.get_id() == std::this_thread::get_id()) {
    // Joining the worker from itself, or waiting for the lock this thread holds, would never end.
    OVIX_LOG(kTagRecorder, "Recorder stop refused inside its own callback");
    return OVIX_ERR_FAILED;
  }
  // Frames still waiting are discarded before the worker could take the
  // next one: running is cleared and the queue emptied first, so a worker
  // busy with a frame finds nothing more once it lets go of the lock.
  const bool wasRunning = running_.exchange(false);
  size_t discarded = 0;
  {
    std::lock_guard lock(queueMutex_);
    workerStopRequested_ = true;
    discarded = queue_.size();
    queue_.clear();
  }
  queueCv_.notify_all();
  // The worker may be inside a frame (an encoded-data callback among its
  // steps); say what the stop waits for.
  if (worker_.joinable())
    OVIX_LOG(kTagRecorder, "Recorder stop waiting for the worker thread discardedFrames=%zu", discarded);
  if (worker_.joinable()) worker_.join();
  int64_t dropped = 0;
  {
    std::lock_guard lock(queueMutex_);
    workerRunning_ = false;
    workerStopRequested_ = false;
    dropped = asyncDropped_;
  }
  ConfigLock lock(*this);
  // The segment is closed only when a recording ran or a segment is still open, so Stop on an idle
  // recorder only settles the worker.
  if (wasRunning || segmentOpen_) {
    OVIX_LOG(kTagRecorder, "Recorder stop asyncDropped=%lld", static_cast<long long>(dropped));
    CloseSegment();
  }
  return OVIX_OK;
}

bool OvixRecorder::CopyFrame(const OvixVideoFrame& in, QueuedFrame& out) {
  // All fields are copied first; each pointer is then replaced by one into this entry's own
  // buffer, or left null.
  out.frame = in;
  for (int i = 0; i < 4; ++i) {
    out.frame.data[i] = nullptr;
    if (!in.data[i] || in.width <= 0 || in.height <= 0) continue;
    const size_t bytes = PlaneBytes(in, i);
    if (bytes == 0) continue;
    // A plane with a negative stride (bottom-up rows) starts at its last row
    // in memory: its bytes lie below data[i], so the copy starts from the
    // lowest row and the copied plane keeps the same layout.
    const int64_t stride = in.stride[i];
    // NV12 planes have no bottom-up form: a negative pitch says nothing of
    // where the plane's bytes are, so the frame is not taken.
    if (stride < 0 && in.format == OVIX_FORMAT_NV12) continue;
    const bool upward = stride < 0 && in.format != OVIX_FORMAT_H264 && in.format != OVIX_FORMAT_MJPG;
    // For example, RGB32 4x3 with stride -16: bytes 48, lastRow (48 / 16 - 1) * 16 = 32, so the
    // copy starts 32 bytes below data[0] and the new data[0] is 32 bytes into it.
    const size_t lastRow = upward ? (bytes / static_cast<size_t>(-stride) - 1) * static_cast<size_t>(-stride) : 0;
    const uint8_t* from = in.data[i] - lastRow;
    out.planes[i].assign(from, from + bytes);
    out.frame.data[i] = out.planes[i].data() + lastRow;
  }
  // The frame is refused when plane 0 could not be copied.
  return out.frame.data[0] != nullptr;
}

int OvixRecorder::OnVideoFrame(const OvixVideoFrame* frame) {
  if (!frame) return OVIX_ERR_INVALID_ARG;
  if (!running_.load()) return OVIX_OK;
  // The copy is made before queueMutex_ is taken, so the lock is held only for the push.
  auto entry = std::make_unique<QueuedFrame>();
  if (!CopyFrame(*frame, *entry)) return OVIX_ERR_INVALID_ARG;
  bool discarded = false;
  int64_t dropped = 0;
  {
    std::lock_guard lock(queueMutex_);
    // A frame arriving while the worker is stopping or absent is dropped, yet reported as OK.
    if (!workerRunning_ || workerStopRequested_) return OVIX_OK;
    // A full queue loses its oldest frames, so the newest frame is always kept.
    while (queue_.size() >= static_cast<size_t>(kQueueLimit)) {
      queue_.pop_front();
      ++asyncDropped_;
      discarded = true;
    }
    queue_.push_back(std::move(entry));
    dropped = asyncDropped_;
  }
  // Only drops caused by this call are logged: the 1st, 31st, 61st and so on.
  if (discarded && dropped % 30 == 1)
    OVIX_LOG(kTagRecorder, "Recorder async queue dropped frames=%lld queueLimit=%d", static_cast<long long>(dropped),
             kQueueLimit);
  queueCv_.notify_one();
  return OVIX_OK;
}

void OvixRecorder::WorkerLoop() {
  std::unique_lock queueLock(queueMutex_);
  while (true) {
    queueCv_.wait(queueLock, [&] { return !queue_.empty() || workerStopRequested_; });
    // Stop empties the queue before it signals, so the worker leaves without taking another frame.
    if (queue_.empty()) return;  // stop requested
    std::unique_ptr<QueuedFrame> entry = std::move(queue_.front());
    queue_.pop_front();
    // The queue lock is released during processing so producers can still push.
    queueLock.unlock();
    {
      ConfigLock lock(*this);
      // running_ is checked again under the lock, because Stop may have cleared it while the frame
      // waited.
      if (running_) RouteVideoFrame(entry->frame);
    }
    // The frame's buffers are freed before the queue lock is taken again.
    entry.reset();
    queueLock.lock();
  }
}

int OvixRecorder::RouteVideoFrame(const OvixVideoFrame& frame) {
  // Every routed frame is counted, including those rejected below.
  ++inputFrames_;
  if (frame.format == OVIX_FORMAT_H264) {
    if (inputMode_ == OVIX_RECORD_INPUT_ENCODE) {
      OVIX_LOG(kTagRecorder, "%s", "Recorder cannot re-encode H264 input before the standalone decoder module is enabled.");
      return OVIX_ERR_UNSUPPORTED;
    }
    return ProcessDirectH264Frame(frame);
  }
  // Direct H.264 mode takes only H.264 frames; any other format is rejected here.
  if (inputMode_ == OVIX_RECORD_INPUT_DIRECT_H264) {
    OVIX_LOG(kTagRecorder, "Recorder DIRECT_H264 mode rejects non-H264 frame fmt=%d", frame.format);
    return OVIX_ERR_UNSUPPORTED;
  }
  return ProcessEncodedFrame(frame);
}

int OvixRecorder::OnAudioFrame(const OvixAudioFrame* frame) {
  // A call on a thread that holds the lock is ignored instead of deadlocking.
  if (!frame || HeldByThisThread()) return OVIX_OK;
  ConfigLock lock(*this);
  if (!running_) return OVIX_OK;
  if (segmentOpen_ && writer_) return ProcessDirectAudio(*frame);
  if (segmentOpen_ && sinkWriter_) return ProcessEncoderAudio(*frame);
  if (!segmentOpen_) {
    // Before a segment opens, only positive rates and channel counts are remembered.
    if (frame->sampleRate > 0) audioRate_ = frame->sampleRate;
    if (frame->channels > 0) audioChannels_ = frame->channels;
  }
  return OVIX_OK;
}

}  // namespace ovix
