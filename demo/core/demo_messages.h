// The message-box texts of the channel manager's commands.
#pragma once

namespace ovix::demo {

// Texts for message boxes, which the host shows under the caption kDemoMessageCaption.
inline constexpr const char* kMsgCreateVideoPortsFailed = "Failed to create video ports.";
inline constexpr const char* kMsgStartPreviewFailed = "Failed to start video preview.";
inline constexpr const char* kMsgStartAudioFailed = "Failed to start audio input.";
inline constexpr const char* kMsgSelectAudioFirst = "Please select audio source first.";
inline constexpr const char* kMsgVideoBeforeOsd = "Please add/start a video source before adding OSD.";
inline constexpr const char* kMsgSnapshotFailed = "Failed to capture snapshot.";
inline constexpr const char* kMsgVideoBeforeRecording = "Please add video source first.";
inline constexpr const char* kMsgStartRecorderFailed = "Failed to start recorder.";

}  // namespace ovix::demo
