/*
 * Backs the virtual platform with a process-wide table of camera and endpoint specs, which the
 * test control functions edit and the providers copy out as monikers, enumerators and endpoints.
 * Binding a moniker builds a VirtualCamera and records it weakly in a second registry keyed by
 * camera id. That registry also holds the connect fault handed to the filters bound for the id,
 * and the property page tally. Delivery and connection queries look up the newest running filter
 * there. Reset clears both registries, stops the live filters, resets audio and windows, and
 * reloads the built-in devices.
 */
#include "platform/virtual/virtual_devices.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/fault_points.h"
#include "platform/virtual/control.h"
#include "platform/audio/virtual/virtual_audio.h"
#include "platform/capture/virtual/virtual_camera.h"

namespace ovix::virt {
namespace {

using platform::AudioEndpoint;
using platform::AudioEndpointCollection;
using platform::AudioFlow;
using platform::CaptureDeviceEnumerator;
using platform::CaptureMoniker;
using platform::FaultCheck;

// Holds the specs the providers list. Enumerators and collections copy them under the mutex, so
// later Add or Remove calls leave lists already handed out unchanged.
struct DeviceTable {
  std::mutex mutex;
  std::vector<CameraSpec> cameras;
  std::vector<EndpointSpec> endpoints;

  DeviceTable() { LoadBuiltIns(); }
  void LoadBuiltIns() {
    // The built-ins are one camera (the test pattern), one capture endpoint (the test tone) and
    // one render endpoint (the null speaker).
    cameras = {TestPatternSpec()};
    EndpointSpec speaker;
    speaker.flow = AudioFlow::Render;
    speaker.id = kNullSpeakerId;
    speaker.friendlyName = kNullSpeakerName;
    endpoints = {TestToneSpec(), std::move(speaker)};
  }
};

// Built on first use, so the built-ins are present before any test edits the table.
DeviceTable& Table() {
  static DeviceTable table;
  return table;
}

// The filters bound for each camera id (weakly: their users own them), the
// connect fault armed for the id, and the property pages shown.
struct LiveCameras {
  struct Camera {
    // Shared with each VirtualCamera bound for this id, so arming it later also reaches filters
    // that already exist.
    std::shared_ptr<ConnectFault> fault = std::make_shared<ConnectFault>();
    std::vector<std::weak_ptr<VirtualCamera>> filters;
  };
  std::mutex mutex;
  std::map<std::string, Camera, std::less<>> byId;
  int pagesShown = 0;
  std::string lastCaption;

  // Under mutex.
  Camera& Of(const std::string& id) { return byId[id]; }
};

LiveCameras& Live() {
  static LiveCameras live;
  return live;
}

// The live filters of a camera, newest first; the registry drops the dead.
std::vector<std::shared_ptr<VirtualCamera>> FiltersOf(const std::string& id) {
  std::vector<std::shared_ptr<VirtualCamera>> out;
  std::lock_guard lock(Live().mutex);
  auto it = Live().byId.find(id);
  if (it == Live().byId.end()) return out;
  auto& filters = it->second.filters;
  // Expired entries are pruned on each lookup. The rest are pushed in reverse, so the last bound
  // comes first.
  std::erase_if(filters, [](const std::weak_ptr<VirtualCamera>& w) { return w.expired(); });
  for (auto f = filters.rbegin(); f != filters.rend(); ++f)
    if (auto p = f->lock()) out.push_back(std::move(p));
  return out;
}

// Only a filter whose graph runs counts. Of several running filters, the newest is chosen.
std::shared_ptr<VirtualCamera> RunningFilterOf(const std::string& id) {
  for (auto& f : FiltersOf(id))
    if (f->IsRunning()) return f;
  return nullptr;
}

// Passed to each VirtualCamera as its page callback. It takes the registry mutex, so it must not
// be called while that mutex is held.
void NotePagesShown(const std::string& caption) {
  std::lock_guard lock(Live().mutex);
  ++Live().pagesShown;
  Live().lastCaption = caption;
}

std::shared_ptr<VirtualCamera> BindCamera(CameraSpec spec) {
  // An empty capability list stands for the test pattern's 25 capabilities, as CameraSpec
  // documents.
  if (spec.capabilities.empty()) spec.capabilities = TestPatternSpec().capabilities;
  std::shared_ptr<ConnectFault> fault;
  {
    std::lock_guard lock(Live().mutex);
    // The fault is fetched first, and the camera is then built without the lock. The id is copied
    // before spec is moved into the camera, because it is needed again to register the filter.
    fault = Live().Of(spec.id).fault;
  }
  const std::string id = spec.id;
  auto camera = std::make_shared<VirtualCamera>(std::move(spec), std::move(fault), NotePagesShown);
  std::lock_guard lock(Live().mutex);
  Live().Of(id).filters.push_back(camera);
  return camera;
}

// out is cleared before the fault check, so a failure or a missing name both leave it empty. A
// missing name gives S_FALSE rather than an error.
HRESULT ReadName(const std::optional<std::string>& name, std::string& out, const char* fault) {
  out.clear();
  if (HRESULT hr = FaultCheck(fault); Failed(hr)) return hr;
  if (!name) return S_FALSE;
  out = *name;
  return S_OK;
}

class VirtualMoniker final : public CaptureMoniker {
 public:
  explicit VirtualMoniker(CameraSpec spec) : spec_(std::move(spec)) {}
  HRESULT GetDisplayName(std::string& out) override {
    out.clear();
    if (HRESULT hr = FaultCheck("GetDisplayName"); Failed(hr)) return hr;
    out = spec_.id;
    return S_OK;
  }
  HRESULT ReadFriendlyName(std::string& out) override { return ReadName(spec_.friendlyName, out, "ReadFriendlyName"); }
  HRESULT BindToFilter(std::shared_ptr<platform::Filter>& out) override {
    out.reset();
    if (HRESULT hr = FaultCheck("BindToFilter"); Failed(hr)) return hr;
    // Every bind makes a new filter from the stored spec. Binding twice leaves two filters
    // registered under the same id.
    out = BindCamera(spec_);
    return S_OK;
  }

 private:
  CameraSpec spec_;
};

class VirtualDeviceEnumerator final : public CaptureDeviceEnumerator {
 public:
  explicit VirtualDeviceEnumerator(std::vector<CameraSpec> cameras) : cameras_(std::move(cameras)) {}
  HRESULT Next(std::unique_ptr<CaptureMoniker>& out) override {
    // Once exhausted, Next keeps returning S_FALSE with a null moniker.
    if (next_ >= cameras_.size()) {
      out.reset();
      return S_FALSE;
    }
    out = std::make_unique<VirtualMoniker>(cameras_[next_++]);
    return S_OK;
  }

 private:
  std::vector<CameraSpec> cameras_;
  size_t next_ = 0;
};

class VirtualCaptureProviderImpl final : public platform::CaptureDeviceProvider {
 public:
  HRESULT EnumerateVideoDevices(std::unique_ptr<CaptureDeviceEnumerator>& out) override {
    out.reset();
    // Two fault points are checked in this order, so arming SystemDeviceEnum stops the call before
    // CreateClassEnumerator is counted.
    if (HRESULT hr = FaultCheck("SystemDeviceEnum"); Failed(hr)) return hr;
    if (HRESULT hr = FaultCheck("CreateClassEnumerator"); Failed(hr)) return hr;
    std::lock_guard lock(Table().mutex);
    out = std::make_unique<VirtualDeviceEnumerator>(Table().cameras);
    return S_OK;
  }
};

class VirtualEndpoint final : public AudioEndpoint {
 public:
  explicit VirtualEndpoint(EndpointSpec spec) : spec_(std::move(spec)) {}
  HRESULT GetId(std::string& out) override {
    out.clear();
    if (HRESULT hr = FaultCheck("GetId"); Failed(hr)) return hr;
    out = spec_.id;
    return S_OK;
  }
  // The friendly name read fails under the "OpenPropertyStore" fault name, not "ReadFriendlyName".
  HRESULT ReadFriendlyName(std::string& out) override { return ReadName(spec_.friendlyName, out, "OpenPropertyStore"); }
  HRESULT Activate(std::unique_ptr<platform::AudioClient>& out) override {
    out.reset();
    if (HRESULT hr = FaultCheck("Activate"); Failed(hr)) return hr;
    out = OpenAudioStream(spec_);
    return S_OK;
  }

 private:
  EndpointSpec spec_;
};

class VirtualEndpointCollection final : public AudioEndpointCollection {
 public:
  explicit VirtualEndpointCollection(std::vector<EndpointSpec> endpoints) : endpoints_(std::move(endpoints)) {}
  HRESULT GetCount(uint32_t& count) override {
    count = static_cast<uint32_t>(endpoints_.size());
    return S_OK;
  }
  HRESULT Item(uint32_t index, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    // The fault is checked before the range, so a faulted call returns the armed code even for a
    // bad index.
    if (HRESULT hr = FaultCheck("Item"); Failed(hr)) return hr;
    if (index >= endpoints_.size()) return E_INVALIDARG;
    out = std::make_unique<VirtualEndpoint>(endpoints_[index]);
    return S_OK;
  }

 private:
  std::vector<EndpointSpec> endpoints_;
};

class VirtualAudioProviderImpl final : public platform::AudioEndpointProvider {
 public:
  HRESULT EnumerateEndpoints(AudioFlow flow, std::unique_ptr<AudioEndpointCollection>& out) override {
    out.reset();
    if (HRESULT hr = FaultCheck("EnumAudioEndpoints"); Failed(hr)) return hr;
    std::vector<EndpointSpec> selected;
    {
      std::lock_guard lock(Table().mutex);
      // Table order is kept within a flow. Item(0) is the first endpoint of that flow that was
      // added.
      for (const EndpointSpec& e : Table().endpoints)
        if (e.flow == flow) selected.push_back(e);
    }
    out = std::make_unique<VirtualEndpointCollection>(std::move(selected));
    return S_OK;
  }

  HRESULT GetDefaultEndpoint(AudioFlow flow, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    std::lock_guard lock(Table().mutex);
    const EndpointSpec* chosen = nullptr;
    // The first endpoint marked isDefault wins. Otherwise the first of the flow is used. Example:
    // [A capture, B render, C capture with isDefault] gives C for Capture and B for Render. With
    // no mark on C, Capture gives A.
    for (const EndpointSpec& e : Table().endpoints) {
      if (e.flow != flow) continue;
      if (!chosen) chosen = &e;
      if (e.isDefault) {
        chosen = &e;
        break;
      }
    }
    if (!chosen) return platform::E_NOTFOUND;
    out = std::make_unique<VirtualEndpoint>(*chosen);
    return S_OK;
  }

  HRESULT GetDevice(const std::string& id, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    std::lock_guard lock(Table().mutex);
    // Matches by id across both flows. With duplicate ids, the first added is returned.
    for (const EndpointSpec& e : Table().endpoints) {
      if (e.id != id) continue;
      out = std::make_unique<VirtualEndpoint>(e);
      return S_OK;
    }
    return platform::E_NOTFOUND;
  }
};

}  // namespace

platform::CaptureDeviceProvider& VirtualCaptureProvider() {
  static VirtualCaptureProviderImpl provider;
  return provider;
}

platform::AudioEndpointProvider& VirtualAudioProvider() {
  static VirtualAudioProviderImpl provider;
  return provider;
}

VirtualCapability Capability(uint32_t subtype, int32_t width, int32_t height, int fps) {
  // The frame time is in 100 ns units, truncated: 30 fps gives 333333 and 60 fps gives 166666. The
  // same value fills both interval fields of the caps.
  const int64_t frameTime = fps > 0 ? 10'000'000 / fps : 0;
  return VirtualCapability{platform::VideoType(subtype, width, height, frameTime), {frameTime, frameTime}};
}

EndpointSpec TestToneSpec() {
  EndpointSpec tone;
  tone.flow = AudioFlow::Capture;
  tone.id = kTestToneId;
  tone.friendlyName = kTestToneName;
  tone.mixFormat = platform::FloatWaveFormat(48000, 2);
  tone.realTime = true;
  return tone;
}

CameraSpec TestPatternSpec() {
  namespace st = platform::subtype;
  struct Variant {
    uint32_t subtype;
    bool topDown;
  };
  const Variant variants[] = {{st::kYUY2, false},  {st::kNV12, false}, {st::kRGB24, false}, {st::kRGB24, true},
                              {st::kRGB32, false}, {st::kMJPG, false}, {st::kH264, false}};
  struct Size {
    int32_t width, height;
  };
  const Size sizes[] = {{640, 480}, {1280, 720}, {1920, 1080}};

  CameraSpec spec;
  spec.id = kTestPatternId;
  spec.friendlyName = kTestPatternName;
  spec.realTime = true;
  spec.hasPropertyPages = true;
  for (const Variant& v : variants) {
    for (const Size& s : sizes) {
      std::vector<int> rates = {30};
      // The list gets 30 fps for each of 7 variants times 3 sizes (21 entries), plus 60 fps at
      // 1280x720 for YUY2, NV12 and MJPG, plus 15 fps at 640x480 for YUY2, 25 in all. The extra
      // rates follow the 30 fps entry of their size.
      if (s.width == 1280 && (v.subtype == st::kYUY2 || v.subtype == st::kNV12 || v.subtype == st::kMJPG)) rates.push_back(60);
      if (s.width == 640 && v.subtype == st::kYUY2) rates.push_back(15);
      for (int fps : rates) {
        // The top-down RGB24 variant is expressed by a negative height, for example 640x-480.
        VirtualCapability c = Capability(v.subtype, s.width, v.topDown ? -s.height : s.height, fps);
        if (v.subtype == st::kH264) {  // compressed formats come with the longer header
          c.type.formatType = platform::FormatKind::VideoInfo2;
          c.type.cbFormat = platform::kVideoInfo2Size;
        }
        spec.capabilities.push_back(c);
      }
    }
  }
  return spec;
}

void Reset() {
  // Platform faults are cleared first. Each connect fault is then disarmed, because bound filters
  // may still hold those objects after the registry drops them.
  platform::ClearFaults();
  std::vector<std::shared_ptr<VirtualCamera>> running;
  {
    std::lock_guard lock(Live().mutex);
    for (auto& [id, camera] : Live().byId) {
      camera.fault->Disarm();
      // All live filters are collected, running or not, and each one is stopped below.
      for (auto& w : camera.filters)
        if (auto f = w.lock()) running.push_back(std::move(f));
    }
    Live().byId.clear();
    Live().pagesShown = 0;
    Live().lastCaption.clear();
  }
  // Outside the lock: stopping joins streaming threads that may be calling out.
  for (auto& f : running) f->Stop();
  running.clear();
  ResetAudio();  // also outside every lock: it joins test tone threads
  DestroyVirtualWindows();
  // The built-ins are reloaded last, replacing whatever Add and Remove calls left in the table.
  std::lock_guard lock(Table().mutex);
  Table().LoadBuiltIns();
}

// Only the spec table is emptied. Bound filters, armed faults and enumerators already handed out
// are untouched.
void ClearDevices() {
  std::lock_guard lock(Table().mutex);
  Table().cameras.clear();
  Table().endpoints.clear();
}

void AddCamera(CameraSpec spec) {
  std::lock_guard lock(Table().mutex);
  // No duplicate check: two specs with one id are both listed.
  Table().cameras.push_back(std::move(spec));
}

bool RemoveCamera(const std::string& id) {
  std::lock_guard lock(Table().mutex);
  auto& v = Table().cameras;
  // Only the first spec with the id is removed, and filters already bound from it stay alive.
  auto it = std::find_if(v.begin(), v.end(), [&](const CameraSpec& c) { return c.id == id; });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

void AddEndpoint(EndpointSpec spec) {
  std::lock_guard lock(Table().mutex);
  Table().endpoints.push_back(std::move(spec));
}

bool RemoveEndpoint(const std::string& id) {
  std::lock_guard lock(Table().mutex);
  auto& v = Table().endpoints;
  auto it = std::find_if(v.begin(), v.end(), [&](const EndpointSpec& e) { return e.id == id; });
  if (it == v.end()) return false;
  v.erase(it);
  return true;
}

HRESULT DeliverBuffer(const std::string& cameraId, const uint8_t* data, size_t length) {
  auto f = RunningFilterOf(cameraId);
  // E_UNEXPECTED also covers a camera that is bound but whose graph is stopped.
  return f ? f->DeliverBuffer(data, length) : E_UNEXPECTED;
}

HRESULT DeliverFrames(const std::string& cameraId, int count) {
  auto f = RunningFilterOf(cameraId);
  return f ? f->DeliverFrames(count) : E_UNEXPECTED;
}

bool IsStreaming(const std::string& cameraId) { return RunningFilterOf(cameraId) != nullptr; }

std::optional<platform::MediaType> ConnectedType(const std::string& cameraId) {
  // The running filter's connection first: a probe may hold another filter.
  if (auto f = RunningFilterOf(cameraId)) return f->ConnectedType();
  // Fallback when nothing runs: the newest bound filter that reports a connection.
  for (auto& f : FiltersOf(cameraId))
    if (auto t = f->ConnectedType()) return t;
  return std::nullopt;
}

void RaiseFaultInConnect(const std::string& cameraId, uint32_t code, int nth, bool intelligent) {
  std::lock_guard lock(Live().mutex);
  Live().Of(cameraId).fault->Arm(code, nth, intelligent);
}

int PropertyPagesShown() {
  std::lock_guard lock(Live().mutex);
  return Live().pagesShown;
}

std::string LastPropertyPageCaption() {
  std::lock_guard lock(Live().mutex);
  return Live().lastCaption;
}

// ArmFault takes nth before hr, the reverse of this function's parameter order.
void FailCall(const char* call, HRESULT hr, int nth, int times) { platform::ArmFault(call, nth, hr, times); }
void CountCall(const char* call) { platform::CountUses(call); }
int CallUses(const char* call) { return platform::FaultUses(call); }

}  // namespace ovix::virt
