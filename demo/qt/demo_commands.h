// The demo window's commands: their identifiers and the captions of their
// menu items.
#pragma once

namespace ovix::demo {

enum OvixDemoCommand : int {
  kCmdAddVideoDevice = 32771,
  kCmdAddAudioDevice = 32772,
  kCmdView1 = 32773,
  kCmdView4 = 32774,
  kCmdView8 = 32775,
  kCmdView16 = 32776,
  kCmdAddTextOsd = 32777,
  kCmdAddImageOsd = 32778,
  kCmdAddDateTimeOsd = 32779,
  kCmdRemoveLastOsd = 32780,
  kCmdClearAllOsd = 32781,
  kCmdStartRecording = 32782,
  kCmdStopRecording = 32783,
  kCmdVideoEncodedCallback = 32784,
  kCmdAudioEncodedCallback = 32785,
  kCmdSnapshotSettings = 32786,
  kCmdCaptureSnapshot = 32787,
  kCmdAddVideoCrop = 32788,
  kCmdRemoveVideoCrop = 32789,
  kCmdAudioMonitorOnAlias = 32790,   // no menu item
  kCmdAudioMonitorOffAlias = 32791,  // no menu item
  kCmdSelectVideoSource = 32792,
  kCmdSelectAudioSource = 32793,
  kCmdAudioMonitorOn = 32794,
  kCmdAudioMonitorOff = 32795,
  kCmdExit = 32796,
  kCmdStopAllPreview = 32799,
  kCmdSimpleTest = 32800,
  kCmdRemoveSource = 32801,
};

// The caption of a command's menu item; null for the ids without one.
const char* CommandCaption(int id);

}  // namespace ovix::demo
