/*
 * Provides an alsa-lib ioplug playback device whose pointer moves only when ovix_clock_play is
 * called, and which can be made to report an xrun. The plugin entry point makes one ClockDevice
 * per opened PCM and adds it to g_devices. alsa-lib then drives it through kCallbacks: start, stop
 * and pause switch `running`, prepare clears the counters, and pointer reports the position within
 * the buffer. The exported functions and the callbacks share the device set and each device's
 * fields under g_mutex, and Close takes a device out of the set before freeing it.
 */
#include "alsa_clock_pcm.h"

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace {

struct ClockDevice {
  // `io` is embedded in the device, and its private_data points back to it, which is how Of finds
  // the device from a callback.
  snd_pcm_ioplug_t io{};
  // Under g_mutex.
  snd_pcm_uframes_t played = 0;  // since the last prepare
  bool running = false;
  // Set by ovix_clock_report_xrun and cleared only by Prepare. While it is set, Pointer returns
  // -EPIPE.
  bool xrun = false;
};

std::mutex g_mutex;
// Every open clock device; only devices in this set see ovix_clock_play and
// ovix_clock_report_xrun.
std::set<ClockDevice*> g_devices;

ClockDevice* Of(snd_pcm_ioplug_t* io) { return static_cast<ClockDevice*>(io->private_data); }

int Start(snd_pcm_ioplug_t* io) {
  std::lock_guard lock(g_mutex);
  Of(io)->running = true;
  return 0;
}

int Stop(snd_pcm_ioplug_t* io) {
  std::lock_guard lock(g_mutex);
  Of(io)->running = false;
  return 0;
}

int Pause(snd_pcm_ioplug_t* io, int enable) {
  std::lock_guard lock(g_mutex);
  // A nonzero enable pauses the device; zero resumes it.
  Of(io)->running = enable == 0;
  return 0;
}

int Prepare(snd_pcm_ioplug_t* io) {
  std::lock_guard lock(g_mutex);
  ClockDevice* d = Of(io);
  d->played = 0;
  d->xrun = false;
  return 0;
}

// The position within the buffer, as a DMA pointer reads.
snd_pcm_sframes_t Pointer(snd_pcm_ioplug_t* io) {
  std::lock_guard lock(g_mutex);
  ClockDevice* d = Of(io);
  if (d->xrun) return -EPIPE;
  // For example, with a 48000-frame buffer and 52800 frames played, the pointer reads 4800. A zero
  // buffer size reads 0 instead of dividing by zero.
  return static_cast<snd_pcm_sframes_t>(io->buffer_size ? d->played % io->buffer_size : 0);
}

int Close(snd_pcm_ioplug_t* io) {
  ClockDevice* d = Of(io);
  {
    std::lock_guard lock(g_mutex);
    // The device leaves the set under the lock before it is deleted, so ovix_clock_play can never
    // reach a freed device.
    g_devices.erase(d);
  }
  close(io->poll_fd);
  delete d;
  return 0;
}

// Built once. Callbacks not set here stay null.
const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t c{};
  c.start = Start;
  c.stop = Stop;
  c.pointer = Pointer;
  c.close = Close;
  c.prepare = Prepare;
  c.pause = Pause;
  return c;
}();

// 16-bit interleaved samples at any usual rate and channel count; the plug
// layer converts anything else.
int Constrain(snd_pcm_ioplug_t* io) {
  // Both read/write and mmap access are offered, with interleaved samples only.
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned kFormat[] = {SND_PCM_FORMAT_S16_LE};
  if (int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccess); err < 0) return err;
  if (int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormat); err < 0) return err;
  if (int err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 8); err < 0) return err;
  if (int err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 8000, 192000); err < 0) return err;
  if (int err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20); err < 0)
    return err;
  if (int err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024); err < 0) return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 128, 8 << 20);
}

}  // namespace

extern "C" {

void ovix_clock_play(unsigned long frames) {
  std::lock_guard lock(g_mutex);
  for (ClockDevice* d : g_devices)
    if (d->running) d->played += frames;
}

void ovix_clock_report_xrun() {
  std::lock_guard lock(g_mutex);
  for (ClockDevice* d : g_devices) d->xrun = true;
}

SND_PCM_PLUGIN_DEFINE_FUNC(ovix_clock) {
  (void)root;
  (void)conf;
  // Only playback can be opened; a capture open gets -EINVAL.
  if (stream != SND_PCM_STREAM_PLAYBACK) return -EINVAL;
  auto* d = new ClockDevice;
  d->io.version = SND_PCM_IOPLUG_VERSION;
  d->io.name = "ovix test clock";
  d->io.callback = &kCallbacks;
  d->io.private_data = d;
  // Always writable: the stream never waits on it.
  d->io.poll_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  d->io.poll_events = POLLOUT;
  // If eventfd fails, nothing is registered and -errno is returned.
  if (d->io.poll_fd < 0) {
    const int err = -errno;
    delete d;
    return err;
  }
  // Close is not used on this path, so the descriptor and the device are freed here.
  if (int err = snd_pcm_ioplug_create(&d->io, name, stream, mode); err < 0) {
    close(d->io.poll_fd);
    delete d;
    return err;
  }
  if (int err = Constrain(&d->io); err < 0) {
    snd_pcm_ioplug_delete(&d->io);  // closes through Close
    return err;
  }
  {
    // The device joins the set only once it is fully set up, so the exported functions only reach
    // usable devices.
    std::lock_guard lock(g_mutex);
    g_devices.insert(d);
  }
  *pcmp = d->io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(ovix_clock)

}  // extern "C"
