// What the channel manager needs from the window that hosts it: message
// boxes, the save-file dialog, repainting a pane and the debugger output.
// The manager never shows anything itself, so it runs without a toolkit.
#pragma once

#include <string>
#include <vector>

namespace ovix::demo {

// Every message box of the demo carries this caption.
inline constexpr const char* kDemoMessageCaption = "ovixcapture";

enum class OvixDemoMessageIcon { Information, Warning, Error };

// One entry of a file dialog's type list, e.g. {"Bitmap (*.bmp)", "*.bmp"}.
struct OvixDemoFileFilter {
  std::string description;
  std::string pattern;
};

// A save-file dialog as the manager asks for it.
struct OvixDemoSaveFileRequest {
  std::string initialName;               // file name shown at first
  std::vector<OvixDemoFileFilter> filters;
  std::string defaultExtension;          // appended when the user types none (no dot)
  bool pathMustExist = true;             // the chosen folder has to exist
  bool overwritePrompt = true;           // ask before replacing a file
};

class OvixDemoHost {
 public:
  virtual ~OvixDemoHost() = default;

  // A modal message box with the given caption (always kDemoMessageCaption).
  virtual void ShowMessage(const std::string& text, const std::string& caption, OvixDemoMessageIcon icon) = 0;

  // A modal save-file dialog; true with the chosen full path (UTF-8) on OK.
  virtual bool AskSaveFilePath(const OvixDemoSaveFileRequest& request, std::string& path) = 0;

  // Repaint the preview pane of this channel index.
  virtual void InvalidatePane(int paneIndex) = 0;

  // One line of debugger output, its trailing newline included. Called from
  // library threads (a recorder's worker, an audio capture thread) as well,
  // so it has to be safe to call from any thread.
  virtual void DebugOutput(const std::string& line) = 0;
};

}  // namespace ovix::demo
