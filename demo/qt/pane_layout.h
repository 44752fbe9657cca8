// Where the preview panes sit: the grid of each view, the full-screen pane,
// and the window title that tells them.
#pragma once

#include <string>
#include <vector>

namespace ovix::demo {

struct OvixPaneRect {
  bool shown = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// 1, 4, 8 or 16; anything else is 1.
int NormalizeView(int view);

// The panes' places in a client area of width x height whose top is `top`:
// the full-screen pane alone over the whole area when `fullscreen` names a
// pane, else a grid of `view` cells (1x1, 2x2, 4 columns x 2 rows, 4x4) whose
// last column and last row take what the division leaves over.
std::vector<OvixPaneRect> LayoutPanes(int view, int paneCount, int fullscreen, int width, int height, int top = 0);

// "ovixcapture_mfc_demo - view=%d selected=%d[ fullscreen=%d]" with the
// selected and full-screen panes counted from 1.
std::string MainTitle(int view, int selected, int fullscreen);

}  // namespace ovix::demo
