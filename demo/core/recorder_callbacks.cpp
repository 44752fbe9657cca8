/*
 * Two callbacks that take encoded packets. Each casts its user value back to an
 * OvixDemoRecorderCallbackContext and writes one formatted line through that context's host. The
 * video callback thins out its lines, but the audio callback writes one for every packet.
 */
#include "recorder_callbacks.h"

#include <cstdio>

namespace ovix::demo {

void RecorderVideoCallback(const OvixEncodedVideoPacket* packet, void* user) {
  const auto* context = static_cast<const OvixDemoRecorderCallbackContext*>(user);
  // A null packet, context or host prints nothing and returns.
  if (!packet || !context || !context->host) return;
  // Frame 120 prints because 120 % 60 is 0; frame 121 prints only when it is a key frame.
  if (packet->frameNumber % 60 != 0 && !packet->key) return;
  char line[160];
  std::snprintf(line, sizeof line, "Recorder video callback slot=%d frame=%lld size=%d key=%d\n", context->channel,
                static_cast<long long>(packet->frameNumber), packet->size, packet->key);
  context->host->DebugOutput(line);
}

void RecorderAudioCallback(const OvixEncodedAudioPacket* packet, void* user) {
  const auto* context = static_cast<const OvixDemoRecorderCallbackContext*>(user);
  if (!packet || !context || !context->host) return;
  // No filtering here: every audio packet gives one line.
  char line[160];
  std::snprintf(line, sizeof line, "Recorder audio callback slot=%d size=%d pts=%lld\n", context->channel,
                packet->size, static_cast<long long>(packet->pts));
  context->host->DebugOutput(line);
}

}  // namespace ovix::demo
