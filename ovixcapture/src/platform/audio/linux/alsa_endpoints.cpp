/*
 * Turns ALSA's PCM name hints into the audio endpoint interfaces. ListPcmHints walks the hint
 * array once, drops names IsListedPcm rejects and any repeats, and records each name's joined
 * description and directions from its IOID. The Provider filters that list by flow into a
 * Collection, which builds a fresh Endpoint on each Item call. The default PCM is handled apart:
 * it is a device only when it opens for the flow, and its description comes from the hint list
 * when one is there. Endpoints open nothing themselves; Activate hands the PCM name to a new
 * capture or render stream.
 */
#include "platform/audio/linux/alsa_endpoints.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "platform/audio/linux/alsa_capture_stream.h"
#include "platform/audio/linux/alsa_errors.h"
#include "platform/audio/linux/alsa_pcm.h"
#include "platform/audio/linux/alsa_render_stream.h"

namespace ovix::platform::alsa {
namespace {

// Frees the array from snd_device_name_hint on every return path of ListPcmHints.
struct HintsFree {
  void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};

// A hint field, or nothing.
std::optional<std::string> HintField(const void* hint, const char* id) {
  // The hint call returns a malloc'd copy, or null when the hint lacks that field; std::free
  // releases it once it is copied into the string.
  std::unique_ptr<char, decltype(&std::free)> value(snd_device_name_get_hint(hint, id), &std::free);
  if (!value) return std::nullopt;
  return std::string(value.get());
}

class Endpoint final : public AudioEndpoint {
 public:
  Endpoint(PcmHint hint, AudioFlow flow) : hint_(std::move(hint)), flow_(flow) {}

  HRESULT GetId(std::string& out) override {
    // The same prefix that GetDevice strips, so an id from here resolves back to this PCM name.
    out = std::string(kIdPrefix) + hint_.name;
    return S_OK;
  }
  HRESULT ReadFriendlyName(std::string& out) override {
    out = hint_.description;
    // The string is empty and the result is S_FALSE when the hint had no description, or one made
    // only of empty lines.
    return hint_.hasDescription ? S_OK : S_FALSE;
  }
  HRESULT Activate(std::unique_ptr<AudioClient>& out) override {
    // Each call makes a new, unopened stream; the endpoint keeps no reference to it.
    out = flow_ == AudioFlow::Capture ? MakeCaptureStream(hint_.name) : MakeRenderStream(hint_.name);
    return S_OK;
  }

 private:
  const PcmHint hint_;
  const AudioFlow flow_;
};

class Collection final : public AudioEndpointCollection {
 public:
  Collection(std::vector<PcmHint> hints, AudioFlow flow) : hints_(std::move(hints)), flow_(flow) {}
  HRESULT GetCount(uint32_t& count) override {
    count = static_cast<uint32_t>(hints_.size());
    return S_OK;
  }
  HRESULT Item(uint32_t index, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    // An index equal to the count is already out of range; out stays empty.
    if (index >= hints_.size()) return E_INVALIDARG;
    out = std::make_unique<Endpoint>(hints_[index], flow_);
    return S_OK;
  }

 private:
  const std::vector<PcmHint> hints_;
  const AudioFlow flow_;
};

bool Plays(const PcmHint& h, AudioFlow flow) { return flow == AudioFlow::Capture ? h.capture : h.render; }

snd_pcm_stream_t StreamOf(AudioFlow flow) {
  return flow == AudioFlow::Capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

// The default PCM's hint (its description) when listed, else a bare one.
PcmHint DefaultHint() {
  std::vector<PcmHint> hints;
  // A failed listing does not fail the caller: it falls back to the bare hint below.
  if (ListPcmHints(hints) == 0) {
    for (PcmHint& h : hints)
      if (h.name == kDefaultPcm) return std::move(h);
  }
  // No description, and both directions.
  return PcmHint{kDefaultPcm, {}, false, true, true};
}

class Provider final : public AudioEndpointProvider {
 public:
  HRESULT EnumerateEndpoints(AudioFlow flow, std::unique_ptr<AudioEndpointCollection>& out) override {
    out.reset();
    std::vector<PcmHint> hints;
    if (int err = ListPcmHints(hints); err < 0) return HrFromAlsa(err);
    // Keeps hint order and drops only hints that lack this direction.
    std::erase_if(hints, [&](const PcmHint& h) { return !Plays(h, flow); });
    out = std::make_unique<Collection>(std::move(hints), flow);
    return S_OK;
  }

  HRESULT GetDefaultEndpoint(AudioFlow flow, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    // Every configuration defines "default"; it is a device only where it opens.
    if (!PcmOpens(kDefaultPcm, StreamOf(flow))) return E_NOTFOUND;
    out = std::make_unique<Endpoint>(DefaultHint(), flow);
    return S_OK;
  }

  HRESULT GetDevice(const std::string& id, std::unique_ptr<AudioEndpoint>& out) override {
    out.reset();
    if (!id.starts_with(kIdPrefix)) return E_NOTFOUND;
    const std::string name = id.substr(kIdPrefix.size());
    if (name == kDefaultPcm) {
      // Render is tried first, so a default PCM that opens both ways resolves to its render
      // endpoint.
      for (AudioFlow flow : {AudioFlow::Render, AudioFlow::Capture}) {
        if (PcmOpens(name, StreamOf(flow))) {
          out = std::make_unique<Endpoint>(DefaultHint(), flow);
          return S_OK;
        }
      }
      return E_NOTFOUND;
    }
    std::vector<PcmHint> hints;
    // A listing failure reads as not found rather than as the ALSA error.
    if (ListPcmHints(hints) < 0) return E_NOTFOUND;
    for (PcmHint& h : hints) {
      if (h.name != name) continue;
      // A PCM that plays both ways resolves to render.
      const AudioFlow flow = h.render ? AudioFlow::Render : AudioFlow::Capture;
      out = std::make_unique<Endpoint>(std::move(h), flow);
      return S_OK;
    }
    return E_NOTFOUND;
  }
};

}  // namespace

bool IsListedPcm(std::string_view name) {
  static constexpr std::string_view kViews[] = {"null",   "upmix",   "vdownmix", "iec958",     "spdif",
                                                "dmix",   "dsnoop",  "plughw",   "lavrate",    "samplerate",
                                                "speexrate", "usbstream"};
  // The text before the first ':', or the whole name when it has none: "dmix:CARD=0" gives "dmix"
  // and is dropped, "hw:0" gives "hw" and is kept.
  const std::string_view base = name.substr(0, name.find(':'));
  if (base.empty() || base.starts_with("surround")) return false;  // surround21 ... surround71
  return std::find(std::begin(kViews), std::end(kViews), base) == std::end(kViews);
}

std::string JoinDescription(std::string_view description) {
  std::string out;
  size_t start = 0;
  // Using <= makes the last segment count, including the whole string when it has no newline.
  // Trace: "a\n\nb" splits into "a", "" and "b"; the empty one is skipped, giving "a, b".
  while (start <= description.size()) {
    size_t end = description.find('\n', start);
    if (end == std::string_view::npos) end = description.size();
    const std::string_view line = description.substr(start, end - start);
    if (!line.empty()) {
      if (!out.empty()) out += ", ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

int ListPcmHints(std::vector<PcmHint>& out) {
  out.clear();
  void** raw = nullptr;
  QuietAlsaErrors quiet;
  // -1 asks for the hints of every card.
  if (int err = snd_device_name_hint(-1, "pcm", &raw); err < 0) return err;
  const std::unique_ptr<void*, HintsFree> hints(raw);
  // The array ends at a null entry.
  for (void** h = raw; *h; ++h) {
    const std::optional<std::string> name = HintField(*h, "NAME");
    if (!name || !IsListedPcm(*name)) continue;
    // Only the first hint with a given name is kept.
    if (std::any_of(out.begin(), out.end(), [&](const PcmHint& p) { return p.name == *name; })) continue;
    PcmHint hint;
    hint.name = *name;
    if (const std::optional<std::string> desc = HintField(*h, "DESC")) {
      hint.description = JoinDescription(*desc);
      // A description made only of newlines joins to "" and counts as none.
      hint.hasDescription = !hint.description.empty();
    }
    const std::optional<std::string> ioid = HintField(*h, "IOID");
    // With no IOID, both flags are set. "Output" clears capture, "Input" clears render, and any
    // other value leaves both set.
    hint.capture = !ioid || *ioid != "Output";
    hint.render = !ioid || *ioid != "Input";
    out.push_back(std::move(hint));
  }
  return 0;
}

AudioEndpointProvider& AlsaEndpointProvider() {
  // A function-local static: built once, on the first call, and shared by every caller.
  static Provider provider;
  return provider;
}

}  // namespace ovix::platform::alsa
