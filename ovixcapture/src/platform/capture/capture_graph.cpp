/*
 * Factory functions for the capture graph objects. Each one clears out, then either fails with the
 * armed fault point's result or hands back a fresh object. The builder finds a filter's capture
 * pin, stream configuration and crossbar by asking the filter itself; the graph it is given is
 * only stored. QuerySampleGrabber gets the grabber interface by casting the filter, so it succeeds
 * only for filters that also derive from SampleGrabber.
 */
#include "platform/capture/capture_graph.h"

#include "platform/base/fault_points.h"
#include "platform/capture/filter_graph.h"
#include "platform/capture/null_renderer.h"
#include "platform/capture/sample_grabber.h"

namespace ovix::platform {
namespace {

class CaptureGraphBuilderImpl final : public CaptureGraphBuilder {
 public:
  HRESULT SetFiltergraph(FilterGraph* graph) override {
    if (HRESULT hr = FaultCheck("SetFiltergraph"); Failed(hr)) return hr;
    // The null check comes after the fault check, so an armed fault takes precedence over
    // E_POINTER.
    if (!graph) return E_POINTER;
    graph_ = graph;
    return S_OK;
  }

  // The category alone decides: asking the pin for its types here would
  // count as a use of the device's type enumeration.
  Pin* FindCapturePin(Filter& filter) override {
    for (Pin* pin : filter.Pins()) {
      // Null entries in the pin list are skipped, and the first capture-category output pin is
      // returned.
      if (pin && pin->Direction() == PinDirection::Output && pin->IsCaptureCategory()) return pin;
    }
    return nullptr;
  }

  HRESULT FindStreamConfig(Filter& filter, StreamConfig*& out) override {
    out = filter.GetStreamConfig();
    // A filter with no stream configuration yields E_NOINTERFACE, as a failed interface lookup
    // would.
    return out ? S_OK : E_NOINTERFACE;
  }

  HRESULT FindCrossbar(Filter& filter, std::shared_ptr<PropertyPages>& out) override {
    out = filter.FindCrossbar();
    return out ? S_OK : VFW_E_NOT_FOUND;
  }

 private:
  FilterGraph* graph_ = nullptr;  // not owned, as the builder only refers to it
};

}  // namespace

HRESULT CreateFilterGraph(std::unique_ptr<FilterGraph>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("CreateFilterGraph"); Failed(hr)) return hr;
  out = MakeFilterGraph();
  return S_OK;
}

HRESULT CreateCaptureGraphBuilder(std::unique_ptr<CaptureGraphBuilder>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("CreateCaptureGraphBuilder"); Failed(hr)) return hr;
  out = std::make_unique<CaptureGraphBuilderImpl>();
  return S_OK;
}

HRESULT CreateSampleGrabber(std::shared_ptr<Filter>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("CreateSampleGrabber"); Failed(hr)) return hr;
  out = std::make_shared<SampleGrabberFilter>();
  return S_OK;
}

HRESULT QuerySampleGrabber(const std::shared_ptr<Filter>& filter, std::shared_ptr<SampleGrabber>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("QuerySampleGrabber"); Failed(hr)) return hr;
  if (!filter) return E_POINTER;
  // The cast shares ownership with filter; a filter that is not a grabber gives E_NOINTERFACE.
  out = std::dynamic_pointer_cast<SampleGrabber>(filter);
  return out ? S_OK : E_NOINTERFACE;
}

HRESULT CreateNullRenderer(std::shared_ptr<Filter>& out) {
  out.reset();
  if (HRESULT hr = FaultCheck("CreateNullRenderer"); Failed(hr)) return hr;
  out = std::make_shared<NullRendererFilter>();
  return S_OK;
}

// Pins are checked in the order the filter lists them; null entries are skipped, and no pin of
// that direction gives null.
Pin* FirstPin(Filter& filter, PinDirection direction) {
  for (Pin* pin : filter.Pins()) {
    if (pin && pin->Direction() == direction) return pin;
  }
  return nullptr;
}

}  // namespace ovix::platform
