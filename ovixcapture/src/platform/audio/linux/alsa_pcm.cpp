/*
 * Opens PCMs either directly or behind a plug layer, allocates the parameter blocks the streams
 * fill in, and translates between wave formats and ALSA sample formats. OpenPlugPcm first has
 * PlugConfig build a private copy of the global configuration that holds the plug definition. It
 * then opens the plug by its fixed id from that copy, and the copy is deleted when its handle
 * leaves scope. PcmOpens wraps its probe in QuietAlsaErrors so that a failed open prints nothing.
 */
#include "platform/audio/linux/alsa_pcm.h"

#include <cerrno>

#include "platform/audio/linux/alsa_quiet_errors.h"

namespace ovix::platform::alsa {
namespace {

struct ConfigDelete {
  void operator()(snd_config_t* c) const { snd_config_delete(c); }
};
using ConfigHandle = std::unique_ptr<snd_config_t, ConfigDelete>;

// The id the plug is defined under and then opened by; an entry already carrying this id in the
// copy is replaced.
constexpr const char* kPlugId = "ovix_plug";

// Adds a child to a compound, deleting it when the parent refuses it.
int AddTo(snd_config_t* parent, snd_config_t* child) {
  // The add fails when the parent already has a child with that id; the child is then deleted so
  // it does not leak.
  const int err = snd_config_add(parent, child);
  if (err < 0) snd_config_delete(child);
  return err;
}

int AddString(snd_config_t* parent, const char* id, const char* value) {
  snd_config_t* node = nullptr;
  if (int err = snd_config_imake_string(&node, id, value); err < 0) return err;
  return AddTo(parent, node);
}

// The global configuration plus pcm.ovix_plug { type plug slave.pcm NAME }.
int PlugConfig(const std::string& name, ConfigHandle& out) {
  snd_config_t* global = nullptr;
  // Takes a reference to the loaded global configuration. The plug is added to a copy, so the
  // shared tree is never changed, and the reference is dropped right after copying.
  if (int err = snd_config_update_ref(&global); err < 0) return err;
  snd_config_t* copy = nullptr;
  int err = snd_config_copy(&copy, global);
  snd_config_unref(global);
  if (err < 0) return err;
  ConfigHandle root(copy);

  snd_config_t* pcms = nullptr;
  // A configuration without a pcm compound gets an empty one.
  if (snd_config_search(root.get(), "pcm", &pcms) < 0) {
    if ((err = snd_config_make_compound(&pcms, "pcm", 0)) < 0) return err;
    if ((err = AddTo(root.get(), pcms)) < 0) return err;
  }
  snd_config_t* plug = nullptr;
  if ((err = snd_config_make_compound(&plug, kPlugId, 0)) < 0) return err;
  // Deletes the plug, along with any slave already added to it, on each failure before pcms takes
  // it.
  ConfigHandle plugOwner(plug);
  if ((err = AddString(plug, "type", "plug")) < 0) return err;
  snd_config_t* slave = nullptr;
  if ((err = snd_config_make_compound(&slave, "slave", 0)) < 0) return err;
  if ((err = AddTo(plug, slave)) < 0) return err;
  if ((err = AddString(slave, "pcm", name.c_str())) < 0) return err;
  // Removed first, or the add below would fail on the repeated id.
  if (snd_config_t* old = nullptr; snd_config_search(pcms, kPlugId, &old) >= 0) snd_config_delete(old);
  if ((err = snd_config_add(pcms, plug)) < 0) return err;
  plugOwner.release();  // pcms owns it now
  out = std::move(root);
  return 0;
}

}  // namespace

int AllocHwParams(HwParams& out) {
  snd_pcm_hw_params_t* p = nullptr;
  const int err = snd_pcm_hw_params_malloc(&p);
  // On failure out is emptied rather than left holding its old block.
  out.reset(err < 0 ? nullptr : p);
  return err;
}

int AllocSwParams(SwParams& out) {
  snd_pcm_sw_params_t* p = nullptr;
  const int err = snd_pcm_sw_params_malloc(&p);
  out.reset(err < 0 ? nullptr : p);
  return err;
}

int OpenPcm(const std::string& name, snd_pcm_stream_t stream, PcmHandle& out) {
  out.reset();
  snd_pcm_t* pcm = nullptr;
  const int err = snd_pcm_open(&pcm, name.c_str(), stream, SND_PCM_NONBLOCK);
  if (err < 0) return err;
  out.reset(pcm);
  return 0;
}

int OpenPlugPcm(const std::string& name, snd_pcm_stream_t stream, PcmHandle& out) {
  out.reset();
  ConfigHandle config;
  if (int err = PlugConfig(name, config); err < 0) return err;
  snd_pcm_t* pcm = nullptr;
  // The opened PCM keeps no reference to the configuration it came from.
  const int err = snd_pcm_open_lconf(&pcm, kPlugId, stream, SND_PCM_NONBLOCK, config.get());
  if (err < 0) return err;
  out.reset(pcm);
  return 0;
}

bool PcmOpens(const std::string& name, snd_pcm_stream_t stream) {
  QuietAlsaErrors quiet;
  PcmHandle pcm;
  // The handle closes the PCM as it goes out of scope on return.
  return OpenPcm(name, stream, pcm) == 0;
}

// Installs the discarding handler and keeps the one it replaced; the destructor puts that one
// back, so nested instances unwind in order.
QuietAlsaErrors::QuietAlsaErrors() : previous_(OvixAlsaQuietErrors()) {}
QuietAlsaErrors::~QuietAlsaErrors() { OvixAlsaRestoreErrors(previous_); }

std::optional<snd_pcm_format_t> AlsaFormatOf(const WaveFormat& f) {
  const bool ext = f.formatTag == kWaveFormatExtensible;
  const bool isFloat = f.formatTag == kWaveFormatIeeeFloat || (ext && f.subFormat == kSubFormatIeeeFloat);
  const bool isPcm = f.formatTag == kWaveFormatPcm || (ext && f.subFormat == kSubFormatPcm);
  // The block size must match the channels and width exactly: 2 channels of 16 bits need 4 bytes.
  // Zero channels is rejected.
  if (f.channels == 0 || f.blockAlign != f.channels * f.bitsPerSample / 8) return std::nullopt;
  // Zero valid bits is accepted; any other value must equal the container width, so 24 valid bits
  // in 32 is rejected.
  if (ext && f.validBitsPerSample != 0 && f.validBitsPerSample != f.bitsPerSample) return std::nullopt;
  // Float is checked before integer PCM and is accepted only at 32 bits.
  if (isFloat) return f.bitsPerSample == 32 ? std::optional(SND_PCM_FORMAT_FLOAT_LE) : std::nullopt;
  if (!isPcm) return std::nullopt;
  switch (f.bitsPerSample) {
    // 8-bit samples are unsigned; wider ones are signed little-endian, with 24 bits packed in 3
    // bytes.
    case 8: return SND_PCM_FORMAT_U8;
    case 16: return SND_PCM_FORMAT_S16_LE;
    case 24: return SND_PCM_FORMAT_S24_3LE;
    case 32: return SND_PCM_FORMAT_S32_LE;
    default: return std::nullopt;
  }
}

std::optional<WaveFormat> WaveFormatOf(snd_pcm_format_t format, unsigned rate, unsigned channels) {
  // The channel count is narrowed to 16 bits.
  const auto ch = static_cast<uint16_t>(channels);
  switch (format) {
    case SND_PCM_FORMAT_U8: return PcmWaveFormat(rate, ch, 8);
    case SND_PCM_FORMAT_S16_LE: return PcmWaveFormat(rate, ch, 16);
    case SND_PCM_FORMAT_S24_3LE: return PcmWaveFormat(rate, ch, 24);
    case SND_PCM_FORMAT_S32_LE: return PcmWaveFormat(rate, ch, 32);
    case SND_PCM_FORMAT_FLOAT_LE: return FloatWaveFormat(rate, ch);
    // Any other format, such as big-endian or 24-in-32 layouts, gives nothing.
    default: return std::nullopt;
  }
}

}  // namespace ovix::platform::alsa
