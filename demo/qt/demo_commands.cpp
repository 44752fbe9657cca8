/*
 * Maps each command id to the caption of its menu item; the main window builds its menu items from
 * these strings. Any id not listed here, the two alias ids among them, falls through to null.
 */
#include "demo_commands.h"

namespace ovix::demo {

// The returned pointers are string literals, valid for the program's whole life; the main window
// reads them as UTF-8.
const char* CommandCaption(int id) {
  switch (id) {
    case kCmdAddVideoDevice: return "Add Video Capture Device...";
    case kCmdAddAudioDevice: return "Add Audio Input Device...";
    case kCmdView1: return "1 View";
    case kCmdView4: return "4 Views";
    case kCmdView8: return "8 Views";
    case kCmdView16: return "16 Views";
    case kCmdAddTextOsd: return "Add Text OSD...";
    case kCmdAddImageOsd: return "Add Image OSD...";
    case kCmdAddDateTimeOsd: return "Add Date/Time OSD";
    case kCmdRemoveLastOsd: return "Remove Last OSD";
    case kCmdClearAllOsd: return "Clear All OSD";
    case kCmdStartRecording: return "Start Recording...";
    case kCmdStopRecording: return "Stop Recording";
    // The caption stays the same in both states: the command flips the manager's flag and this
    // text does not follow it.
    case kCmdVideoEncodedCallback: return "Enable Video Encoded Callback";
    case kCmdAudioEncodedCallback: return "Enable Audio Encoded Callback";
    case kCmdSnapshotSettings: return "Snapshot Settings...";
    case kCmdCaptureSnapshot: return "Capture Snapshot";
    case kCmdAddVideoCrop: return "Add Video Crop...";
    case kCmdRemoveVideoCrop: return "Remove Video Crop";
    case kCmdSelectVideoSource: return "Select Video Source...";
    case kCmdSelectAudioSource: return "Select Audio Source...";
    case kCmdAudioMonitorOn: return "Enable Audio Monitor";
    case kCmdAudioMonitorOff: return "Disable Audio Monitor";
    case kCmdExit: return "Exit";
    case kCmdStopAllPreview: return "Stop All Preview";
    case kCmdSimpleTest: return "Simple Test";
    case kCmdRemoveSource: return "Remove Video/Audio Source";
    default: return nullptr;
  }
}

}  // namespace ovix::demo
