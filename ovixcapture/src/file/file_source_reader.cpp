// The file source's reader thread: opening the file and choosing its
// streams, then decoding into the bounded queues until stopped, with seeks
// carried out here.
#include <cstdlib>
#include <set>

#include "core/log.h"
#include "core/log_tags.h"
#include "file/file_source.h"
#include "platform/base/media_runtime.h"
#include "platform/base/sys.h"
#include "platform/media/source_reader.h"

namespace ovix {

namespace {

// The stream scan in Open stops at this index even when the reader has more streams.
constexpr uint32_t kMaxStreams = 128;

// Gives the HRESULT's bits as unsigned for the %08X in log lines.
inline unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// An aperture usable as the visible part of a coded picture: offsets rounded
// to the nearest whole pixel, every value then rounded down to even.
bool VisibleFromAperture(const std::optional<platform::VideoArea>& area, int32_t codedWidth, int32_t codedHeight,
                         Nv12Layout& layout) {
  // An aperture that is missing, or whose blob is shorter than 16 bytes, is rejected.
  if (!area || area->blobSize < 16) return false;
  // A fraction at or above 0x8000 rounds the offset up: an offset of 3 with fraction 0x8000
  // becomes 4.
  const int32_t x = area->offsetX + (area->offsetXFract >= 0x8000 ? 1 : 0);
  const int32_t y = area->offsetY + (area->offsetYFract >= 0x8000 ? 1 : 0);
  // Width and height above 1 keep the evened size at 2 or more.
  if (x < 0 || y < 0 || area->width <= 1 || area->height <= 1) return false;
  // The fit is checked in 64 bits before evening, and evening only shrinks the area, so the result
  // stays inside the coded picture. Example: 8,0 1904x1080 fits inside 1920x1088 and is kept,
  // while an x of 5 would become 4.
  if (static_cast<int64_t>(x) + area->width > codedWidth || static_cast<int64_t>(y) + area->height > codedHeight)
    return false;
  // layout is written only on success, so a rejected candidate leaves the earlier values for the
  // next one.
  layout.visibleX = x & ~1;
  layout.visibleY = y & ~1;
  layout.visibleWidth = area->width & ~1;
  layout.visibleHeight = area->height & ~1;
  return true;
}

}  // namespace

// Returns MF_E_INVALIDSTREAMNUMBER when Open found no video stream. On any later failure the
// stream is deselected again, so the reader does not read it.
HRESULT OvixFileSource::ConfigureVideo(platform::SourceReader& reader, int32_t stream, OvixFileSourceInfo& info,
                                       Nv12Layout& layout) {
  if (stream < 0) return MF_E_INVALIDSTREAMNUMBER;
  const auto s = static_cast<uint32_t>(stream);
  HRESULT hr = reader.SetStreamSelection(s, true);
  if (Failed(hr)) return hr;
  platform::ReaderMediaType type;
  // The decoder is asked for NV12, and the type actually set is then read back for the real frame
  // size and apertures.
  hr = reader.SetCurrentMediaType(s, platform::VideoStreamType(platform::subtype::kNV12, 0, 0, 0));
  if (Succeeded(hr)) hr = reader.GetCurrentMediaType(s, type);
  if (Failed(hr)) {
    reader.SetStreamSelection(s, false);
    return hr;
  }
  const auto width = static_cast<int32_t>(type.type.frameWidth);
  const auto height = static_cast<int32_t>(type.type.frameHeight);
  if (width <= 0 || height <= 0) {
    reader.SetStreamSelection(s, false);
    return MF_E_INVALIDMEDIATYPE;
  }
  // The stride's sign is dropped, and a stride narrower than the width is raised to the width.
  int32_t stride = type.defaultStride ? std::abs(*type.defaultStride) : width;
  if (stride < width) stride = width;
  // Until an aperture says otherwise, the whole coded picture is visible.
  layout = Nv12Layout{stride, width, height, 0, 0, width, height};
  platform::ReaderMediaType native;
  const bool haveNative = Succeeded(reader.GetNativeMediaType(s, 0, native));
  // Candidates are tried in this order and the first usable one wins; the native type's pan-scan
  // aperture is not tried. When none is usable and the native type is known, the native frame size
  // is used if it fits: coded 1920x1088 with native 1920x1080 shows 1920x1080. Without a native
  // type, the whole coded picture stays visible.
  if (!VisibleFromAperture(type.minimumDisplayAperture, width, height, layout) &&
      !VisibleFromAperture(type.geometricAperture, width, height, layout) &&
      !VisibleFromAperture(type.panScanAperture, width, height, layout) &&
      !(haveNative && VisibleFromAperture(native.minimumDisplayAperture, width, height, layout)) &&
      !(haveNative && VisibleFromAperture(native.geometricAperture, width, height, layout)) && haveNative) {
    const auto nw = static_cast<int32_t>(native.type.frameWidth);
    const auto nh = static_cast<int32_t>(native.type.frameHeight);
    if (nw > 0 && nh > 0 && nw <= width && nh <= height) {
      layout.visibleWidth = nw & ~1;
      layout.visibleHeight = nh & ~1;
    }
  }
  // The info reports the visible size, not the coded one.
  info.width = layout.visibleWidth;
  info.height = layout.visibleHeight;
  info.frameRateNumerator = static_cast<int32_t>(type.type.frameRateNumerator);
  // A zero denominator is reported as 1.
  info.frameRateDenominator = type.type.frameRateDenominator ? static_cast<int32_t>(type.type.frameRateDenominator) : 1;
  info.videoFormat = OVIX_FORMAT_NV12;
  OVIX_LOG(kTagFileSource, "FileSource video layout coded=%dx%d visible=%d,%d %dx%d stride=%d", width, height,
           layout.visibleX, layout.visibleY, layout.visibleWidth, layout.visibleHeight, stride);
  return S_OK;
}

HRESULT OvixFileSource::ConfigureAudio(platform::SourceReader& reader, int32_t stream, OvixFileSourceInfo& info) {
  if (stream < 0) return MF_E_INVALIDSTREAMNUMBER;
  const auto s = static_cast<uint32_t>(stream);
  HRESULT hr = reader.SetStreamSelection(s, true);
  if (Failed(hr)) return hr;
  platform::ReaderMediaType type;
  hr = reader.GetCurrentMediaType(s, type);
  if (Failed(hr)) {
    reader.SetStreamSelection(s, false);
    return hr;
  }
  // A configured value of 1 or more wins, then the stream's own value, then 2 channels and 48000
  // Hz.
  const int32_t channels = config_.audioChannels >= 1 ? config_.audioChannels
                           : type.type.numChannels    ? static_cast<int32_t>(type.type.numChannels)
                                                      : 2;
  const int32_t rate = config_.audioSampleRate >= 1 ? config_.audioSampleRate
                       : type.type.samplesPerSecond ? static_cast<int32_t>(type.type.samplesPerSecond)
                                                    : 48000;
  // The limits apply to configured values too, so a bad audio setting only drops audio; the open
  // still succeeds when video was configured.
  if (channels < 1 || channels > 32 || rate < 8000 || rate > 384000) {
    reader.SetStreamSelection(s, false);
    return MF_E_INVALIDMEDIATYPE;
  }
  // The reader is asked for PCM at this rate and channel count; the info and QueueAudio both count
  // on 16-bit samples.
  hr = reader.SetCurrentMediaType(s, platform::PcmStreamType(rate, channels));
  if (Failed(hr)) {
    reader.SetStreamSelection(s, false);
    return hr;
  }
  info.sampleRate = rate;
  info.channels = channels;
  info.bitsPerSample = 16;
  return S_OK;
}

HRESULT OvixFileSource::Open(platform::SourceReader& reader, OvixFileSourceInfo& info, OpenedStreams& streams,
                             Nv12Layout& layout) {
  // All streams are deselected first, so only the two configured below are read.
  reader.SetStreamSelection(platform::kReaderAllStreams, false);
  int32_t firstVideo = -1, firstAudio = -1;
  // The scan stops at the first invalid index, at kMaxStreams, or once both a video and an audio
  // stream are found; an index whose type cannot be read is skipped.
  for (uint32_t i = 0; i < kMaxStreams && (firstVideo < 0 || firstAudio < 0); ++i) {
    platform::ReaderMediaType type;
    const HRESULT hr = reader.GetNativeMediaType(i, 0, type);
    if (hr == MF_E_INVALIDSTREAMNUMBER) break;
    if (Failed(hr)) continue;
    if (type.type.major == platform::MajorType::Video && firstVideo < 0) firstVideo = static_cast<int32_t>(i);
    if (type.type.major == platform::MajorType::Audio && firstAudio < 0) firstAudio = static_cast<int32_t>(i);
  }
  // A stream that fails to configure is dropped and its index stays -1, so ReadLoop neither waits
  // for its end nor queues its samples.
  info.hasVideo = Succeeded(ConfigureVideo(reader, firstVideo, info, layout)) ? 1 : 0;
  info.hasAudio = Succeeded(ConfigureAudio(reader, firstAudio, info)) ? 1 : 0;
  streams.video = info.hasVideo ? firstVideo : -1;
  streams.audio = info.hasAudio ? firstAudio : -1;
  std::optional<int64_t> duration;
  // The duration is kept only when it is at least 1; otherwise it stays 0 and Seek does not clamp
  // from above.
  if (Succeeded(reader.GetPresentationDuration(duration)) && duration && *duration >= 1) info.duration = *duration;
  // The open fails only when neither stream could be configured.
  return info.hasVideo || info.hasAudio ? S_OK : MF_E_INVALIDMEDIATYPE;
}

void OvixFileSource::FailReading(const char* step, HRESULT hr) {
  // failed_ is set before the event and the wake, so each delivery thread returns at its next
  // check; the event carries -1 and the HRESULT.
  failed_.store(true, std::memory_order_release);
  OVIX_LOG(kTagFileSource, "FileSource %s failed hr=0x%08X path=%s", step, Hex(hr), logPath_.c_str());
  RaiseEvent(OVIX_FILE_EVENT_ERROR, -1, static_cast<int64_t>(hr));
  Broadcast();
}

void OvixFileSource::ReaderThread() {
  // Marking the thread makes a Stop from a callback run here be refused rather than join this very
  // thread.
  MarkOwnThread();
  // The apartment is uninitialised at the end only when this call succeeded.
  const bool apartment = Succeeded(platform::MediaRuntime::InitializeWorkerApartment());
  std::unique_ptr<platform::SourceReader> reader;
  OvixFileSourceInfo info{};
  OpenedStreams streams;
  Nv12Layout layout;
  platform::SourceReaderAttributes attributes;
  attributes.enableVideoProcessing = true;
  attributes.enableHardwareTransforms = true;
  attributes.disconnectOnShutdown = true;
  HRESULT hr = platform::CreateSourceReaderFromUrl(path_, &attributes, reader);
  if (Succeeded(hr)) hr = Open(*reader, info, streams, layout);
  {
    // opened_ is set on failure too, so Start's wait ends; info_ is replaced only on success. The
    // playback clock starts here at media time 0, not when Start ran.
    std::lock_guard<std::mutex> lock(mutex_);
    openResult_ = hr;
    if (Succeeded(hr)) info_ = info;
    opened_ = true;
    ResetClockLocked(0);
  }
  changed_.notify_all();
  if (Failed(hr)) {
    FailReading("open", hr);
  } else {
    const char* step = ReadLoop(*reader, streams, layout, hr);
    if (step) FailReading(step, hr);
  }
  // The reader is released before the apartment it was created in is uninitialised; Broadcast
  // wakes any thread still waiting.
  reader.reset();
  Broadcast();
  if (apartment) platform::MediaRuntime::UninitializeApartment();
}

const char* OvixFileSource::ReadLoop(platform::SourceReader& reader, const OpenedStreams& streams,
                                     const Nv12Layout& layout, HRESULT& hr) {
  // Streams that have reported their end since the open or the last seek:
  // reading goes on until each decoded stream has, so the longer one's tail
  // is delivered too.
  std::set<uint32_t> ended;
  // One or two: the number of streams whose end must be seen before the end is reached.
  const size_t decoded = (streams.video >= 0 ? 1 : 0) + (streams.audio >= 0 ? 1 : 0);
  const auto maxVideo = static_cast<size_t>(config_.maxVideoQueue);
  const auto maxAudio = static_cast<size_t>(config_.maxAudioQueue);
  while (!StopRequested()) {
    // Taking and clearing the request in one step means a request made during the seek below is
    // handled on the next pass.
    const int64_t target = seekRequest_.exchange(-1, std::memory_order_acq_rel);
    if (target >= 0) {
      // Each destination of the audio output is flushed before the reader repositions.
      for (const auto& dst : audioOut_.HeldDownstream()) dst->Flush();
      hr = reader.SetCurrentPosition(target);
      // A failed reposition ends reading with the step "seek".
      if (Failed(hr)) return "seek";
      reader.Flush(platform::kReaderAllStreams);
      ended.clear();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The new generation makes any entry inside WaitUntilDue return false, and makes
        // AdvancePosition ignore one already out. Clearing endReached_ releases the threads
        // waiting after the end, and the position shows the target at once.
        generation_.fetch_add(1, std::memory_order_acq_rel);
        videoQueue_.clear();
        audioQueue_.clear();
        ResetClockLocked(target);
        endReached_.store(false, std::memory_order_release);
        endReported_ = false;
        position_.store(target, std::memory_order_release);
      }
      changed_.notify_all();
    }
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Reading waits until both queues are below their limits; the queue of a missing stream
      // stays empty. A stop or a pending seek ends the wait.
      changed_.wait(lock, [&] {
        return StopRequested() || SeekPending() || (videoQueue_.size() < maxVideo && audioQueue_.size() < maxAudio);
      });
    }
    if (StopRequested()) break;
    // A pending seek is carried out at the top of the loop before anything more is read.
    if (SeekPending()) continue;
    platform::ReaderSample read;
    hr = reader.ReadSample(platform::kReaderAnyStream, read);
    // A successful call whose flags report an error counts as a failure, as E_FAIL.
    if (Succeeded(hr) && (read.flags & platform::kReaderFlagError)) hr = E_FAIL;
    if (Failed(hr)) return "read";
    if (read.flags & platform::kReaderFlagEndOfStream) {
      // Example: with video and audio both decoded, the audio end alone only goes on reading. Once
      // video ends too, the end is reached and reading idles until a seek or the stop.
      ended.insert(read.actualStreamIndex);
      if (ended.size() < decoded) continue;
      endReached_.store(true, std::memory_order_release);
      Broadcast();
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return StopRequested() || SeekPending(); });
      continue;
    }
    // A read that brings flags but no sample is skipped.
    if (!read.sample) continue;
    std::shared_ptr<platform::MediaBuffer> buffer;
    hr = read.sample->ConvertToContiguousBuffer(buffer);
    if (Failed(hr)) return "buffer";
    uint8_t* data = nullptr;
    uint32_t length = 0;
    hr = buffer->Lock(data, nullptr, &length);
    if (Failed(hr)) return "lock";
    // Samples from any stream Open did not choose are dropped.
    if (static_cast<int32_t>(read.actualStreamIndex) == streams.video)
      QueuePicture(data, length, layout, read.timestamp);
    else if (static_cast<int32_t>(read.actualStreamIndex) == streams.audio)
      QueueAudio(data, length, read.timestamp);
    // The data has been copied into an entry before the buffer is unlocked and released; Broadcast
    // then wakes the delivery threads.
    buffer->Unlock();
    buffer.reset();
    Broadcast();
  }
  return nullptr;
}

void OvixFileSource::QueuePicture(const uint8_t* data, uint32_t length, const Nv12Layout& layout, int64_t timestamp) {
  // The number advances for every sample, so a dropped invalid buffer leaves a gap in frameIndex.
  const int64_t frameNumber = frameNumber_++;
  const Nv12Storage storage = LocateNv12(layout, length);
  // layoutLogged_ is reset by Start, so the buffer layout is logged once per run.
  if (!layoutLogged_) {
    layoutLogged_ = true;
    OVIX_LOG(kTagFileSource,
             "FileSource NV12 buffer length=%lu stride=%d typeH=%d visible=%d,%d %dx%d storageH=%d inferredH=%d "
             "uvOffset=%llu",
             static_cast<unsigned long>(length), storage.pitch, layout.codedHeight, layout.visibleX, layout.visibleY,
             layout.visibleWidth, layout.visibleHeight, storage.storageHeight, storage.inferredHeight,
             static_cast<unsigned long long>(storage.chromaOffset));
  }
  if (!storage.valid) {
    OVIX_LOG(kTagFileSource,
             "FileSource invalid NV12 buffer length=%lu coded=%dx%d visible=%d,%d %dx%d stride=%d storageH=%d",
             static_cast<unsigned long>(length), layout.codedWidth, layout.codedHeight, layout.visibleX,
             layout.visibleY, layout.visibleWidth, layout.visibleHeight, storage.pitch, storage.storageHeight);
    return;
  }
  VideoEntry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A spare buffer, if one exists, is taken under the lock and handed to PackNv12 outside it.
    if (!sparePictures_.empty()) {
      entry.picture = std::move(sparePictures_.back());
      sparePictures_.pop_back();
    }
  }
  PackNv12(data, layout, storage, entry.picture);
  entry.width = layout.visibleWidth;
  entry.height = layout.visibleHeight;
  // The packed picture has no padding, so its stride is the visible width.
  entry.stride = layout.visibleWidth;
  entry.timestamp = timestamp;
  entry.frameIndex = frameNumber;
  std::lock_guard<std::mutex> lock(mutex_);
  // The generation is read under the same lock as the push, the lock a seek holds while it changes
  // the generation and clears the queue.
  entry.generation = generation_.load(std::memory_order_acquire);
  videoQueue_.push_back(std::move(entry));
}

void OvixFileSource::QueueAudio(const uint8_t* data, uint32_t length, int64_t timestamp) {
  AudioEntry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The format comes from the info_ negotiated at open.
    entry.sampleRate = info_.sampleRate;
    entry.channels = info_.channels;
  }
  // Each sample frame takes two bytes per channel, and the length is trimmed to whole frames.
  // Example: with 2 channels, 4099 bytes keep 4096. Zero channels, or a buffer shorter than one
  // frame, queues nothing.
  const uint32_t frameBytes = static_cast<uint32_t>(entry.channels) * 2;
  const uint32_t usable = frameBytes ? length - length % frameBytes : 0;
  if (usable == 0) return;
  // The PCM is copied because the buffer is unlocked once this returns.
  entry.pcm.assign(data, data + usable);
  entry.timestamp = timestamp;
  std::lock_guard<std::mutex> lock(mutex_);
  entry.generation = generation_.load(std::memory_order_acquire);
  audioQueue_.push_back(std::move(entry));
}

}  // namespace ovix
