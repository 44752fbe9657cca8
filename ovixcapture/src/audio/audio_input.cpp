/*
 * Captures audio from one capture endpoint on a worker thread and delivers it as interleaved
 * 16-bit PCM frames. Start copies the device index and channel count into RunSettings and launches
 * CaptureThread. CaptureThread opens the endpoint, initialises an event-driven shared-mode stream
 * in the endpoint's mix format, and hands control to CaptureLoop until running_ is cleared.
 * CaptureLoop drains each signalled batch of packets through ConvertAndDeliver, which converts
 * into the reusable conversion_ buffer. Each frame is time-stamped from sampleCursor_, the count
 * of frames seen so far. Stop clears running_ and joins the thread, and must not be called from
 * the capture thread itself.
 */
#include "audio/audio_input.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/media_runtime.h"
#include "platform/base/sys.h"
#include "platform/base/thread_start.h"

namespace ovix {
namespace {

using platform::AudioCaptureClient;
using platform::AudioClient;
using platform::AudioDeviceEnumerator;
using platform::AudioEndpoint;
using platform::AudioEndpointCollection;
using platform::AudioFlow;
using platform::WaitEvent;
using platform::WaveFormat;

// Asked of the stream as its buffer length when the capture stream is initialised.
constexpr int64_t kBufferDuration = 10'000'000;  // one second, 100-ns units
// Bounds how long the loop waits on the event, so a cleared running_ flag is noticed within about
// 100 ms even when no audio arrives.
constexpr int kWaitMs = 100;
// Stats are logged at most once per five seconds of tick count.
constexpr uint64_t kStatsIntervalMs = 5000;

// Reinterprets the HRESULT bits as unsigned so the %08X log format prints negative failure codes
// as hex.
inline unsigned Hex(HRESULT hr) { return static_cast<unsigned>(hr); }

// Converts a frame count to 100-ns units at the given rate, for example cursor 48000 at 48000 Hz
// gives 10,000,000, one second; a rate of 0 gives 0 instead of dividing by zero.
int64_t TimestampOf(int64_t cursor, uint32_t rate) {
  return rate == 0 ? 0 : cursor * 10'000'000 / static_cast<int64_t>(rate);
}

}  // namespace

// Stop refuses when called on the capture thread, so a port destroyed from inside its own delivery
// callback reaches the join check with its thread still live.
OvixAudioInput::~OvixAudioInput() {
  if (IsRunning()) Stop();
  // Only a port destroyed from its own callback still has its thread here;
  // that thread must not be joined from itself.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
    else thread_.join();
  }
}

// Setting running_ before the thread exists means CaptureLoop's first IsRunning check already sees
// true; if thread creation fails the flag is put back so the port reads as stopped.
int OvixAudioInput::Start() {
  if (IsRunning()) return OVIX_OK;
  if (thread_.joinable()) thread_.join();  // a run whose thread ended by itself and was never stopped
  // Taken by value into the thread lambda, so setter calls made while the run is live do not
  // change what that run uses.
  const RunSettings run{deviceIndex, channels};
  running_.store(true, std::memory_order_release);
  if (const int err = platform::StartThread(thread_, kTagAudioInput, "Audio input thread",
                                            [this, run] { CaptureThread(run); });
      err != 0) {
    running_.store(false, std::memory_order_release);
    OVIX_LOG(kTagAudioInput, "Audio input start failed to create capture thread device=%d winerr=%d", run.deviceIndex,
             err);
    return OVIX_ERR_FAILED;
  }
  OVIX_LOG(kTagAudioInput, "Audio input start device=%d request=%d Hz %d ch %d bits", deviceIndex, sampleRate,
           channels, bitsPerSample);
  return OVIX_OK;
}

// A run whose setup failed leaves running_ set after its thread has returned; Stop is still what
// clears the flag and joins that ended thread.
int OvixAudioInput::Stop() {
  if (!IsRunning()) return OVIX_OK;
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Joining would wait for this very call to return.
    OVIX_LOG(kTagAudioInput, "Audio input stop refused on the capture thread device=%d", deviceIndex);
    return OVIX_ERR_FAILED;
  }
  // Clearing the flag before the join lets both loops in CaptureLoop exit, at the latest after the
  // current wait of up to kWaitMs.
  running_.store(false, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
  OVIX_LOG(kTagAudioInput, "Audio input stop device=%d", deviceIndex);
  return OVIX_OK;
}

// out is emptied first, so on every failure path the caller sees no endpoint; on success it holds
// the capture endpoint at position index.
int OvixAudioInput::OpenAudioCaptureEndpoint(int32_t index, std::unique_ptr<AudioEndpoint>& out) {
  out.reset();
  std::unique_ptr<AudioDeviceEnumerator> enumerator;
  HRESULT hr = AudioDeviceEnumerator::Create(enumerator);
  if (Failed(hr) || !enumerator) {
    OVIX_LOG(kTagAudioInput, "Audio input CoCreateInstance(MMDeviceEnumerator) failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  std::unique_ptr<AudioEndpointCollection> endpoints;
  hr = enumerator->EnumAudioEndpoints(AudioFlow::Capture, endpoints);
  if (Failed(hr) || !endpoints) {
    OVIX_LOG(kTagAudioInput, "Audio input EnumAudioEndpoints failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  uint32_t count = 0;
  hr = endpoints->GetCount(count);
  if (Failed(hr)) {
    OVIX_LOG(kTagAudioInput, "Audio input GetCount failed hr=0x%08X", Hex(hr));
    return OVIX_ERR_FAILED;
  }
  OVIX_LOG(kTagAudioInput, "Audio input active endpoint count=%u selectedIndex=%d", count, index);
  // Negative indices are rejected here as well as out-of-range ones; with zero endpoints every
  // index fails with OVIX_ERR_INVALID_ARG.
  if (index < 0 || static_cast<uint32_t>(index) >= count) {
    OVIX_LOG(kTagAudioInput, "Audio input device index invalid index=%d count=%u", index, count);
    return OVIX_ERR_INVALID_ARG;
  }
  hr = endpoints->Item(static_cast<uint32_t>(index), out);
  if (Failed(hr) || !out) {
    OVIX_LOG(kTagAudioInput, "Audio input collection Item failed index=%d hr=0x%08X", index, Hex(hr));
    out.reset();
    return OVIX_ERR_FAILED;
  }
  return OVIX_OK;
}

// Runs on the capture thread for one whole run: apartment setup, stream setup, the capture loop,
// then teardown and apartment release.
void OvixAudioInput::CaptureThread(RunSettings run) {
  const HRESULT coHr = platform::MediaRuntime::InitializeWorkerApartment();
  OVIX_LOG(kTagAudioInput, "Audio input thread enter CoInitializeEx hr=0x%08X", Hex(coHr));
  Counters counters;

  // Released in the reverse order of creation when the thread ends.
  std::unique_ptr<AudioEndpoint> endpoint;
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<AudioCaptureClient> capture;
  std::shared_ptr<WaitEvent> event;
  WaveFormat mix{};

  // Each setup failure returns from this lambda rather than from the thread, so the exit log and
  // the releases below still run on every path.
  [&] {
    if (OpenAudioCaptureEndpoint(run.deviceIndex, endpoint) != OVIX_OK) {
      OVIX_LOG(kTagAudioInput, "Audio OpenDevice failed index=%d", run.deviceIndex);
      return;
    }
    HRESULT hr = endpoint->Activate(client);
    if (Failed(hr) || !client) {
      OVIX_LOG(kTagAudioInput, "Audio Activate IAudioClient failed hr=0x%08X", Hex(hr));
      return;
    }
    // The stream is initialised in this format, so the capture buffers arrive in whatever layout
    // the endpoint mixes in and are converted afterwards.
    hr = client->GetMixFormat(mix);
    if (Failed(hr)) {
      OVIX_LOG(kTagAudioInput, "Audio GetMixFormat failed hr=0x%08X", Hex(hr));
      return;
    }
    if (const int err = WaitEvent::Create(event); err != 0 || !event) {
      OVIX_LOG(kTagAudioInput, "Audio CreateEvent failed winerr=%lu", static_cast<unsigned long>(err));
      return;
    }
    hr = client->Initialize(platform::kShareModeShared, platform::kStreamFlagsEventCallback, kBufferDuration, 0, mix);
    if (Failed(hr)) {
      OVIX_LOG(kTagAudioInput, "Audio Initialize failed hr=0x%08X", Hex(hr));
      return;
    }
    // A failed event handle is only logged; the loop then waits out kWaitMs timeouts without ever
    // being signalled.
    hr = client->SetEventHandle(event);
    if (Failed(hr)) OVIX_LOG(kTagAudioInput, "Audio SetEventHandle failed hr=0x%08X", Hex(hr));
    hr = client->GetCaptureClient(capture);
    if (Failed(hr) || !capture) {
      OVIX_LOG(kTagAudioInput, "Audio GetService IAudioCaptureClient failed hr=0x%08X", Hex(hr));
      capture.reset();
      return;
    }
    OVIX_LOG(kTagAudioInput, "Audio capture ready mix=%u Hz ch=%u bits=%u block=%u tag=0x%X -> SDK PCM=%u Hz ch=%d bits=16",
             mix.samplesPerSec, mix.channels, mix.bitsPerSample, mix.blockAlign, mix.formatTag, mix.samplesPerSec,
             run.channels);
    // A failed Start is only logged; the loop still runs until Stop, so the thread stays up until
    // it is stopped.
    hr = client->Start();
    if (Failed(hr)) OVIX_LOG(kTagAudioInput, "Audio capture client Start failed hr=0x%08X", Hex(hr));
    else OVIX_LOG(kTagAudioInput, "Audio capture client started");

    CaptureLoop(*client, *capture, *event, mix, run, counters);

    hr = client->Stop();
    OVIX_LOG(kTagAudioInput, "Audio capture client stopped hr=0x%08X", Hex(hr));
  }();

  OVIX_LOG(kTagAudioInput, "Audio input thread exit packets=%llu frames=%llu bytes=%llu silentPackets=%llu errors=%llu",
           static_cast<unsigned long long>(counters.packets), static_cast<unsigned long long>(counters.frames),
           static_cast<unsigned long long>(counters.bytes), static_cast<unsigned long long>(counters.silentPackets),
           static_cast<unsigned long long>(counters.errors));
  // All stream objects are released here, before the apartment they were created in is
  // uninitialised on the last line.
  capture.reset();
  client.reset();
  endpoint.reset();
  event.reset();
  // Uninitialised only when this thread's initialisation succeeded, keeping the calls paired.
  if (Succeeded(coHr)) platform::MediaRuntime::UninitializeApartment();
}

// Runs until running_ is cleared or a wait fails, and only a wait failure ends capture early.
// Packet-level errors are counted and break out of the inner drain only, so the next signal tries
// again.
void OvixAudioInput::CaptureLoop(AudioClient& client, AudioCaptureClient& capture, WaitEvent& event,
                                 const WaveFormat& mix, const RunSettings& run, Counters& counters) {
  (void)client;
  // Worked out once per run from the mix format and passed to every conversion.
  const MixSampleLayout layout = InterpretMixFormat(mix);
  uint64_t statsTick = sys::TickCountMs();
  int32_t statsPeak = 0;

  while (IsRunning()) {
    int error = 0;
    const WaitEvent::Result waited = event.Wait(kWaitMs, error);
    if (waited == WaitEvent::Result::Failed) {
      OVIX_LOG(kTagAudioInput, "Audio capture WaitForSingleObject failed winerr=%lu", static_cast<unsigned long>(error));
      ++counters.errors;
      break;
    }
    // A timeout skips draining and goes straight to the stats check and the next IsRunning test.
    if (waited == WaitEvent::Result::Signaled) {
      // Drains every queued packet for this signal; a packet size of zero means the queue is
      // empty.
      while (IsRunning()) {
        uint32_t packetFrames = 0;
        HRESULT hr = capture.GetNextPacketSize(packetFrames);
        if (Failed(hr)) {
          OVIX_LOG(kTagAudioInput, "Audio GetNextPacketSize failed hr=0x%08X", Hex(hr));
          ++counters.errors;
          break;
        }
        if (packetFrames == 0) break;
        uint8_t* data = nullptr;
        uint32_t frames = 0, flags = 0;
        hr = capture.GetBuffer(data, frames, flags, nullptr, nullptr);
        if (Failed(hr)) {
          OVIX_LOG(kTagAudioInput, "Audio capture GetBuffer failed hr=0x%08X packetFrames=%u", Hex(hr), packetFrames);
          ++counters.errors;
          break;
        }
        if (frames > 0) {
          // Stamped before the cursor advances, so the timestamp marks the packet's first frame.
          const int64_t timestamp = TimestampOf(sampleCursor_, mix.samplesPerSec);
          const size_t packetBytes = static_cast<size_t>(frames) * mix.blockAlign;
          // Silent packets are delivered as zeros of the same byte length, frames times blockAlign
          // (480 frames at blockAlign 8 is 3840 bytes), so consumers still see continuous time.
          if (flags & platform::kBufferFlagsSilent) {
            // silence_ only grows, so later packets of the same size or smaller reuse it without
            // allocating.
            if (silence_.size() < packetBytes) silence_.resize(packetBytes);
            std::memset(silence_.data(), 0, packetBytes);
            ConvertAndDeliver(silence_.data(), frames, mix, layout, run.channels, timestamp);
            ++counters.silentPackets;
          } else {
            ConvertAndDeliver(data, frames, mix, layout, run.channels, timestamp);
          }
          sampleCursor_ += frames;
          ++counters.packets;
          counters.frames += frames;
          counters.bytes += packetBytes;
          // lastPeak_ is set by the conversion just done; the interval peak is the largest of
          // these and resets after each stats log.
          statsPeak = std::max(statsPeak, lastPeak_);
        }
        // Released only when GetBuffer handed out data; a release failure abandons this drain and
        // returns to waiting.
        if (data) {
          hr = capture.ReleaseBuffer(frames);
          if (Failed(hr)) {
            OVIX_LOG(kTagAudioInput, "Audio capture ReleaseBuffer failed hr=0x%08X frames=%u", Hex(hr), frames);
            ++counters.errors;
            break;
          }
        }
      }
    }
    const uint64_t now = sys::TickCountMs();
    // Unsigned subtraction keeps the interval test correct when the millisecond tick count wraps.
    if (now - statsTick >= kStatsIntervalMs) {
      OVIX_LOG(kTagAudioInput,
               "Audio capture stats packets=%llu frames=%llu bytes=%llu silentPackets=%llu errors=%llu peak=%d "
               "sampleCursor=%lld",
               static_cast<unsigned long long>(counters.packets), static_cast<unsigned long long>(counters.frames),
               static_cast<unsigned long long>(counters.bytes), static_cast<unsigned long long>(counters.silentPackets),
               static_cast<unsigned long long>(counters.errors), statsPeak, static_cast<long long>(sampleCursor_));
      statsPeak = 0;
      statsTick = now;
    }
  }
}

// Converts one packet to outChannels channels of 16-bit PCM in conversion_ and delivers it at the
// mix rate. The frame points into conversion_, which the next packet overwrites.
void OvixAudioInput::ConvertAndDeliver(const uint8_t* data, uint32_t frames, const WaveFormat& mix,
                                       const MixSampleLayout& layout, int32_t outChannels, int64_t timestamp) {
  // Empty input, an unusable layout or a channel count below 1 delivers nothing and leaves
  // lastPeak_ as it was.
  if (!data || frames == 0 || layout.channels == 0 || layout.bytesPerSample == 0 || outChannels < 1) return;
  // For example 480 frames at 2 output channels is 960 samples, which makes a 1920-byte frame.
  const size_t samples = static_cast<size_t>(frames) * static_cast<size_t>(outChannels);
  if (samples > INT32_MAX / sizeof(int16_t)) return;  // larger than a frame's size field can say
  // Grows only, so the buffer is reused across packets.
  if (conversion_.size() < samples) conversion_.resize(samples);
  lastPeak_ = ConvertToPcm16(data, frames, layout, outChannels, conversion_.data());

  OvixAudioFrame frame{};
  frame.data = reinterpret_cast<uint8_t*>(conversion_.data());
  frame.size = static_cast<int32_t>(samples * sizeof(int16_t));
  // The endpoint's mix rate, not the configured sampleRate, is what consumers receive.
  frame.sampleRate = static_cast<int32_t>(mix.samplesPerSec);
  frame.channels = outChannels;
  frame.bitsPerSample = 16;
  frame.timestamp = timestamp;
  DeliverAudio(&frame);
}

}  // namespace ovix
