// The encoded-data callbacks a recording gets when the demo's switches are
// on: they print what the recorder wrote to the debugger output.
#pragma once

#include "demo_host.h"
#include "ovixcapture.h"

namespace ovix::demo {

// User value of the callbacks: where to print and which channel it is.
struct OvixDemoRecorderCallbackContext {
  OvixDemoHost* host = nullptr;
  int channel = 0;
};

// Prints "Recorder video callback slot=.. frame=.. size=.. key=.." for every
// 60th frame and every key frame. user: an OvixDemoRecorderCallbackContext.
void RecorderVideoCallback(const OvixEncodedVideoPacket* packet, void* user);

// Prints "Recorder audio callback slot=.. size=.. pts=.." for every packet.
void RecorderAudioCallback(const OvixEncodedAudioPacket* packet, void* user);

}  // namespace ovix::demo
