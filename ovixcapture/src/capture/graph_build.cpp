// Building the capture graph of an input that owns its device: the capture
// filter, a sample grabber that hands every buffer to the intake, and a null
// renderer that ends the stream, connected by an ordered list of strategies
// that survive misbehaving drivers.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "capture/capture_registry.h"
#include "capture/pixel_format.h"
#include "capture/video_input.h"
#include "core/device_registry.h"
#include "core/log.h"
#include "core/log_tags.h"
#include "platform/base/fault_points.h"
#include "platform/base/thread_start.h"

namespace ovix {

namespace {

using platform::MediaType;
using platform::Pin;
using platform::PinDirection;

bool IsVirtualCameraName(const std::string& name) {
  static const char kObs[] = "obs virtual camera";
  // The length must match the fixed lowercase name exactly (sizeof counts the terminator, hence
  // the minus one) before the characters are compared; each character of name is lowercased, so
  // only name is folded and kObs must stay lowercase.
  if (name.size() == sizeof kObs - 1) {
    bool equal = true;
    for (size_t i = 0; i < name.size() && equal; ++i)
      equal = std::tolower(static_cast<unsigned char>(name[i])) == kObs[i];
    if (equal) return true;
  }
  // This second test is case-sensitive and matches substrings, so "My OBS Virtual Camera 2" is
  // detected, while "obs virtual camera 2" fails both tests.
  return name.find("OBS") != std::string::npos && name.find("Virtual Camera") != std::string::npos;
}

// Accepts only subtypes that map to YUY2, NV12, RGB24, RGB32 or H264; MJPG and any subtype that
// maps to 0 are rejected, which keeps them out of ConnectSafePinMedia's candidates.
bool IsSafeSubtype(uint32_t sub) {
  const int32_t f = SubtypeToPixelFormat(sub);
  return f == OVIX_FORMAT_YUY2 || f == OVIX_FORMAT_NV12 || f == OVIX_FORMAT_RGB24 || f == OVIX_FORMAT_RGB32 ||
         f == OVIX_FORMAT_H264;
}

}  // namespace

// The graph reports a device exception it trapped during the connect through fault; a nonzero code
// is only logged and hr is returned unchanged, so the caller decides from hr alone. A null type
// lets the pins negotiate.
HRESULT OvixVideoInput::GuardedConnectDirect(Pin& out, Pin& in, const MediaType* type) {
  uint32_t fault = 0;
  const HRESULT hr = graph_->ConnectDirect(out, in, type, &fault);
  if (fault != 0)
    OVIX_LOG(kTagVideoInput, "DirectShow explicit connect trapped device exception=0x%08X", fault);
  return hr;
}

HRESULT OvixVideoInput::GuardedConnect(Pin& out, Pin& in) {
  uint32_t fault = 0;
  const HRESULT hr = graph_->Connect(out, in, &fault);
  if (fault != 0)
    OVIX_LOG(kTagVideoInput, "DirectShow intelligent connect trapped device exception=0x%08X", fault);
  return hr;
}

// The grabber-to-renderer link is always made with no media type. On failure it undoes the
// capture-to-grabber link as well, so the next strategy in ConnectCaptureGraph starts from
// unconnected pins.
HRESULT OvixVideoInput::ConnectGrabberToRenderer(Pin& capturePin, Pin& grabberIn, Pin& grabberOut, Pin& rendererIn,
                                                 const char* message) {
  OVIX_LOG(kTagVideoInput, "%s", message);
  const HRESULT hr = GuardedConnectDirect(grabberOut, rendererIn, nullptr);
  if (Failed(hr)) {
    graph_->Disconnect(capturePin);
    graph_->Disconnect(grabberIn);
  }
  return hr;
}

// Tries the capture pin's own offered types, best first, giving the grabber only the subtype so
// that it accepts any size. Returns the result of the first successful attempt, or the last
// failure.
HRESULT OvixVideoInput::ConnectSafePinMedia(Pin& capturePin, Pin& grabberIn, const MediaType& requested) {
  std::vector<MediaType> offered;
  // An enumeration failure is returned as it is, before any candidate is built.
  if (HRESULT hr = capturePin.EnumMediaTypes(offered); Failed(hr)) return hr;
  struct Candidate {
    MediaType type;
    int64_t score;
    int32_t width, height;
  };
  std::vector<Candidate> candidates;
  for (const MediaType& t : offered) {
    // Non-video types and unsafe subtypes are dropped; if every offered type is dropped, the
    // result is VFW_E_NO_ACCEPTABLE_TYPES.
    if (t.major != platform::MajorType::Video || !IsSafeSubtype(t.subtype)) continue;
    int32_t w = 0, h = 0;
    // The size is read only when the format block is VideoInfo or VideoInfo2 and at least as large
    // as that structure; otherwise w and h stay 0 and the candidate scores only on subtype.
    const bool sized = t.hasFormatBlock && ((t.formatType == platform::FormatKind::VideoInfo &&
                                             t.cbFormat >= platform::kVideoInfoSize) ||
                                            (t.formatType == platform::FormatKind::VideoInfo2 &&
                                             t.cbFormat >= platform::kVideoInfo2Size));
    if (sized) {
      w = t.width;
      // A negative height marks a top-down image; only its magnitude is scored.
      h = t.height < 0 ? -t.height : t.height;
    }
    int64_t score = 0;
    // Worked example: requested NV12 with a selected size of 1280x720. NV12 1280x720 scores 10^12
    // + 10^9 + 921600. YUY2 1920x1080 scores 10^6 + 2073600. The NV12 type is therefore tried
    // first.
    if (requested.subtype != platform::subtype::kNull && requested.subtype == t.subtype) score += 1'000'000'000'000;
    // The size bonuses apply only when both selected dimensions are positive; otherwise the
    // subtype match and the area decide.
    const int32_t sw = selectedWidth, sh = selectedHeight;
    if (sw > 0 && sh > 0) {
      if (w == sw && h == sh) score += 1'000'000'000;
      else if (w >= sw && h >= sh) score += 1'000'000;
    }
    score += static_cast<int64_t>(w) * h;
    candidates.push_back({t, score, w, h});
  }
  // Sorts by descending score; the stable sort keeps the pin's enumeration order among candidates
  // with equal scores.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  if (candidates.empty()) return VFW_E_NO_ACCEPTABLE_TYPES;

  HRESULT hr = E_FAIL;
  unsigned attempt = 0;
  for (const Candidate& c : candidates) {
    ++attempt;
    // The grabber gets only the major type and subtype with a Null format, so it does not
    // constrain size; the full offered type goes to the direct connect.
    MediaType grab;
    grab.major = platform::MajorType::Video;
    grab.subtype = c.type.subtype;
    grab.formatType = platform::FormatKind::Null;
    // If the grabber refuses the subtype, no connect is attempted and the loop moves to the next
    // candidate.
    hr = grabber_->SetMediaType(grab);
    if (Succeeded(hr)) {
      OVIX_LOG(kTagVideoInput, "DirectShow safe pin-media attempt=%u subtype=0x%08X size=%dx%d", attempt,
               c.type.subtype, c.width, c.height);
      hr = GuardedConnectDirect(capturePin, grabberIn, &c.type);
      if (Succeeded(hr)) break;
    }
    // Both pins are disconnected after every failed attempt, so a half-made link cannot block the
    // next candidate.
    graph_->Disconnect(capturePin);
    graph_->Disconnect(grabberIn);
  }
  if (Succeeded(hr)) OVIX_LOG(kTagVideoInput, "DirectShow safe pin-media connection succeeded");
  else OVIX_LOG(kTagVideoInput, "DirectShow safe pin-media connection failed hr=0x%08X", static_cast<unsigned>(hr));
  return hr;
}

// Tries three strategies in order and returns at the first one that links capture, grabber and
// renderer. The pins are disconnected between strategies. With allowIntelligent false, intelligent
// connect is never used, neither for MJPG in the first strategy nor as the third.
HRESULT OvixVideoInput::ConnectCaptureGraph(platform::Filter& capture, platform::Filter& grabberFilter,
                                            platform::Filter& renderer, const MediaType& requested,
                                            bool allowIntelligent) {
  // Needs the graph, the builder and the grabber interface from StartDirectShow; without them the
  // result is E_POINTER.
  if (!graph_ || !builder_ || !grabber_) return E_POINTER;
  // The builder's capture pin is preferred; the filter's first output pin is the fallback.
  Pin* capturePin = builder_->FindCapturePin(capture);
  if (!capturePin) capturePin = platform::FirstPin(capture, PinDirection::Output);
  Pin* grabberIn = platform::FirstPin(grabberFilter, PinDirection::Input);
  Pin* grabberOut = platform::FirstPin(grabberFilter, PinDirection::Output);
  Pin* rendererIn = platform::FirstPin(renderer, PinDirection::Input);
  if (!capturePin || !grabberIn || !grabberOut || !rendererIn) return E_FAIL;

  // Disconnects all four pins; a pin with no connection is simply passed to Disconnect as well.
  auto disconnectAll = [&] {
    for (Pin* p : {capturePin, grabberIn, grabberOut, rendererIn}) graph_->Disconnect(*p);
  };
  static const char kNullToRenderer[] = "DirectShow connect: sample grabber -> null renderer using NULL media type";

  // 1. The negotiated format, as the capture pin reports it now.
  HRESULT hr = E_FAIL;
  // Reads the format the capture pin currently reports, which StartDirectShow negotiates before
  // calling here. With no stream config, or a failed or empty GetFormat, this strategy is skipped
  // and hr stays E_FAIL.
  platform::StreamConfig* config = capturePin->Owner().GetStreamConfig();
  std::unique_ptr<MediaType> current;
  if (config && Succeeded(config->GetFormat(current)) && current) {
    // MJPG is never connected directly, because the grabber is never asked for MJPG
    // (StartDirectShow substitutes RGB32). Only intelligent connect can bridge that gap.
    if (current->subtype != platform::subtype::kMJPG) {
      OVIX_LOG(kTagVideoInput, "DirectShow connect: capture -> sample grabber using selected AM_MEDIA_TYPE");
      hr = GuardedConnectDirect(*capturePin, *grabberIn, current.get());
    } else if (allowIntelligent) {
      OVIX_LOG(kTagVideoInput, "DirectShow connect: MJPG capture -> sample grabber using intelligent connect");
      hr = GuardedConnect(*capturePin, *grabberIn);
    } else {
      OVIX_LOG(kTagVideoInput, "DirectShow MJPG intelligent connect skipped for OBS Virtual Camera");
      hr = E_FAIL;
    }
    if (Succeeded(hr)) {
      hr = ConnectGrabberToRenderer(*capturePin, *grabberIn, *grabberOut, *rendererIn, kNullToRenderer);
      if (Succeeded(hr)) return hr;
    }
  }

  // 2. The pin's own preferred types, best match first.
  disconnectAll();
  // Falls back to the pin's offered types, scored against requested and the selected size.
  hr = ConnectSafePinMedia(*capturePin, *grabberIn, requested);
  if (Succeeded(hr)) {
    hr = ConnectGrabberToRenderer(*capturePin, *grabberIn, *grabberOut, *rendererIn, kNullToRenderer);
    if (Succeeded(hr)) return hr;
  }

  // 3. Let the graph find a path, decoders included.
  if (!allowIntelligent) {
    OVIX_LOG(kTagVideoInput, "DirectShow intelligent connect skipped for OBS Virtual Camera hr=0x%08X",
             static_cast<unsigned>(hr));
    return hr;
  }
  disconnectAll();
  OVIX_LOG(kTagVideoInput, "DirectShow connect fallback: capture -> sample grabber using intelligent connect");
  hr = GuardedConnect(*capturePin, *grabberIn);
  if (Succeeded(hr))
    hr = ConnectGrabberToRenderer(*capturePin, *grabberIn, *grabberOut, *rendererIn,
                                  "DirectShow connect fallback: sample grabber -> null renderer using NULL media type");
  return hr;
}

// Builds and runs the whole graph. The opening StopDirectShow drops any earlier graph, which lets
// a running source be rebuilt in place. Every failure after the graph exists goes through fail,
// which tears down whatever was built; OVIX_OK is returned only once the graph runs.
int OvixVideoInput::StartDirectShow() {
  StopDirectShow();

  HRESULT hr = platform::CreateFilterGraph(graph_);
  if (Failed(hr) || !graph_) {
    // The graph is the first object created, so nothing else needs tearing down yet.
    graph_.reset();
    OVIX_LOG(kTagVideoInput, "Create FilterGraph failed hr=0x%08X", static_cast<unsigned>(hr));
    return OVIX_ERR_FAILED;
  }
  auto fail = [&](int result) {
    StopDirectShow();
    return result;
  };
  hr = platform::CreateCaptureGraphBuilder(builder_);
  if (Failed(hr) || !builder_) {
    builder_.reset();
    OVIX_LOG(kTagVideoInput, "Create CaptureGraphBuilder2 failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  builder_->SetFiltergraph(graph_.get());

  std::unique_ptr<platform::CaptureMoniker> moniker;
  // The registry's own error code is passed through; a success that yields no moniker becomes
  // OVIX_ERR_FAILED.
  const int found = device_registry::Get().FindVideoDevice(Device(), moniker);
  if (found != OVIX_OK || !moniker) {
    OVIX_LOG(kTagVideoInput, "Video device moniker not found index=%d", Device());
    return fail(found != OVIX_OK ? found : OVIX_ERR_FAILED);
  }

  std::string friendlyName;
  // The name must be read with exactly S_OK; if it cannot be read, the device counts as not
  // virtual and intelligent connect stays allowed.
  const bool virtualCamera = moniker->ReadFriendlyName(friendlyName) == S_OK && IsVirtualCameraName(friendlyName);
  if (virtualCamera) OVIX_LOG(kTagVideoInput, "OBS Virtual Camera detected; unsafe intelligent connect fallback disabled");
  const bool allowIntelligent = !virtualCamera;

  std::shared_ptr<platform::Filter> capture;
  hr = moniker->BindToFilter(capture);
  // The moniker is released as soon as the filter is bound, whether or not binding succeeded.
  moniker.reset();
  if (Failed(hr) || !capture) {
    OVIX_LOG(kTagVideoInput, "Bind video capture filter failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  hr = graph_->AddFilter(capture, "OVIX Video Capture");
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Add capture filter failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }

  // This comes after the filter joins the graph and before any connection, because the first
  // connect strategy uses the format the pin reports afterwards.
  NegotiateCaptureFormat(*capture);

  std::shared_ptr<platform::Filter> grabberFilter;
  hr = platform::CreateSampleGrabber(grabberFilter);
  if (Failed(hr) || !grabberFilter) {
    OVIX_LOG(kTagVideoInput, "Create SampleGrabber failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  hr = platform::QuerySampleGrabber(grabberFilter, grabber_);
  if (Failed(hr) || !grabber_) {
    grabber_.reset();
    OVIX_LOG(kTagVideoInput, "Query ISampleGrabber failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }

  // For H264, only the major type is set and the subtype stays at its default. Any other format
  // asks for a VideoInfo type; an unmapped format or MJPG becomes RGB32, so for example a selected
  // MJPG makes the grabber expect decoded RGB32.
  MediaType requested;
  requested.major = platform::MajorType::Video;
  const bool wildcardH264 = selectedFormat == OVIX_FORMAT_H264;
  if (!wildcardH264) {
    requested.formatType = platform::FormatKind::VideoInfo;
    requested.subtype = PixelFormatToSubtype(selectedFormat);
    if (requested.subtype == platform::subtype::kNull || requested.subtype == platform::subtype::kMJPG)
      requested.subtype = platform::subtype::kRGB32;
  }
  // The same requested type later guides ConnectSafePinMedia's subtype bonus, and a refusal here
  // ends the start.
  hr = grabber_->SetMediaType(requested);
  OVIX_LOG(kTagVideoInput, "SampleGrabber requested subtype fmt=%d wildcardH264=%d hr=0x%08X",
           wildcardH264 ? 0 : SubtypeToPixelFormat(requested.subtype), wildcardH264 ? 1 : 0,
           static_cast<unsigned>(hr));
  if (Failed(hr)) return fail(OVIX_ERR_FAILED);

  // Continuous delivery with no internal buffering, so frames reach the intake only through the
  // callback installed below.
  grabber_->SetOneShot(false);
  grabber_->SetBufferSamples(false);
  hr = graph_->AddFilter(grabberFilter, "OVIX Sample Grabber");
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Add SampleGrabber failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }

  std::shared_ptr<platform::Filter> renderer;
  hr = platform::CreateNullRenderer(renderer);
  if (Failed(hr) || !renderer) {
    OVIX_LOG(kTagVideoInput, "Create NullRenderer failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  hr = graph_->AddFilter(renderer, "OVIX Null Renderer");
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Add NullRenderer failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }

  // The capture, grabber and renderer filters must all be in the graph before any of the
  // strategies can link them.
  hr = ConnectCaptureGraph(*capture, *grabberFilter, *renderer, requested, allowIntelligent);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Manual video graph connect failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }

  // What the device itself delivers: its capture pin's connection, which is
  // MJPG when a decoder stands in front of the grabber.
  {
    // The capture pin is looked up again the same way as in ConnectCaptureGraph; its connection
    // type is what the device delivers, not what the grabber sees.
    Pin* capturePin = builder_->FindCapturePin(*capture);
    if (!capturePin) capturePin = platform::FirstPin(*capture, PinDirection::Output);
    MediaType deviceType;
    int32_t deviceFormat = OVIX_FORMAT_UNKNOWN;
    if (capturePin && Succeeded(capturePin->ConnectionMediaType(deviceType)))
      deviceFormat = SubtypeToPixelFormat(deviceType.subtype);
    // Read with acquire in RestartSharedSourceIfNeeded; it stays OVIX_FORMAT_UNKNOWN when the pin
    // or its connection type cannot be read.
    deviceFormat_.store(deviceFormat, std::memory_order_release);
  }

  // If the grabber's connected type cannot be read, the selected values keep what was asked for.
  // Otherwise the size is taken only from a readable, non-Null format block. For example, RGB24
  // with a height of -480 gives 480 and top-down rows, while YUY2 is never marked bottom-up.
  MediaType connected;
  if (Succeeded(grabber_->GetConnectedMediaType(connected))) {
    if (connected.HasReadableVideoBlock() && connected.formatType != platform::FormatKind::Null) {
      selectedWidth = connected.width;
      selectedHeight = connected.height < 0 ? -connected.height : connected.height;
      bottomUp_ = connected.height > 0;
    }
    selectedFormat = SubtypeToPixelFormat(connected.subtype);
    // An unmapped connected subtype is recorded as RGB32.
    if (selectedFormat == OVIX_FORMAT_UNKNOWN) selectedFormat = OVIX_FORMAT_RGB32;
    if (selectedFormat != OVIX_FORMAT_RGB24 && selectedFormat != OVIX_FORMAT_RGB32) bottomUp_ = false;
    OVIX_LOG(kTagVideoInput, "Connected media type %dx%d bottomUp=%d fmt=%d", selectedWidth, selectedHeight,
             bottomUp_ ? 1 : 0, selectedFormat);
  }
  // The intake description is published with release stores before the callback is installed.
  intakeWidth_.store(selectedWidth, std::memory_order_release);
  intakeHeight_.store(selectedHeight, std::memory_order_release);
  intakeFormat_.store(selectedFormat, std::memory_order_release);
  intakeBottomUp_.store(bottomUp_, std::memory_order_release);

  callbackObject_ = std::make_shared<OvixSampleGrabberCallback>(this);
  hr = grabber_->SetCallback(callbackObject_, 1);
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Set SampleGrabber callback failed hr=0x%08X", static_cast<unsigned>(hr));
    // The callback object is dropped before fail runs StopDirectShow.
    callbackObject_.reset();
    return fail(OVIX_ERR_FAILED);
  }

  hr = graph_->QueryMediaControl();
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "Query IMediaControl failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  // Tells StopDirectShow that the graph can be stopped.
  mediaControl_ = true;

  {
    // The dispatch thread starts with an empty queue and no pending stop request.
    std::lock_guard lock(queueMutex_);
    queue_.clear();
    stopFlag_ = false;
  }
  // A dispatch thread left over from a stop that was refused as a self-join
  // cannot be replaced: the start fails with the graph torn down.
  if (dispatchThread_.joinable()) {
    OVIX_LOG(kTagVideoInput, "Video dispatch thread still attached device=%d input=%p; start refused", Device(),
             LogId());
    return fail(OVIX_ERR_FAILED);
  }
  // A fault check named CreateDispatchThread can force this path to fail as if thread creation
  // returned EAGAIN.
  int err = Failed(platform::FaultCheck("CreateDispatchThread")) ? EAGAIN : 0;
  if (err == 0) {
    // The event is cleared only just before a thread exists to set it. If StartThread fails, it is
    // set again at once, so the event never shows a thread that never started as still running.
    dispatchEnded_.Reset();
    err = platform::StartThread(dispatchThread_, kTagVideoInput, "Video dispatch thread", [this] {
      // Set however the body ends, an exception included: stopping waits for it.
      struct SetOnExit {
        platform::Event& ended;
        // Setting the event in a destructor means JoinDispatchThread's wait ends even when
        // DispatchThreadMain throws.
        ~SetOnExit() { ended.Set(); }
      } setOnExit{dispatchEnded_};
      DispatchThreadMain();
    });
    if (err != 0) dispatchEnded_.Set();
  }
  if (err != 0) {
    OVIX_LOG(kTagVideoInput, "Create video dispatch thread failed device=%d input=%p error=%d", Device(),
             LogId(), err);
    return fail(OVIX_ERR_FAILED);
  }

  // running is set before the graph runs so that the first buffers are kept.
  running_.store(true, std::memory_order_release);
  // If Run fails, fail calls StopDirectShow, which clears running_ again.
  hr = graph_->Run();
  if (Failed(hr)) {
    OVIX_LOG(kTagVideoInput, "DirectShow graph Run failed hr=0x%08X", static_cast<unsigned>(hr));
    return fail(OVIX_ERR_FAILED);
  }
  OVIX_LOG(kTagVideoInput, "DirectShow capture graph started");
  return OVIX_OK;
}

}  // namespace ovix
