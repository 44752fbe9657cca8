/*
 * Computes pane rectangles and the window title from plain numbers alone, with no widgets
 * involved.
 */
#include "pane_layout.h"

#include <algorithm>
#include <cstdio>

namespace ovix::demo {

int NormalizeView(int view) { return view == 4 || view == 8 || view == 16 ? view : 1; }

std::vector<OvixPaneRect> LayoutPanes(int view, int paneCount, int fullscreen, int width, int height, int top) {
  // A negative count gives an empty list. Panes that are not placed keep shown false and a zero
  // rectangle.
  std::vector<OvixPaneRect> panes(static_cast<size_t>(std::max(paneCount, 0)));
  if (panes.empty()) return panes;
  // A full-screen index outside the panes falls through to the grid.
  if (fullscreen >= 0 && fullscreen < paneCount) {
    panes[static_cast<size_t>(fullscreen)] = {true, 0, top, width, height};
    return panes;
  }
  view = NormalizeView(view);
  const int columns = view == 1 ? 1 : view == 4 ? 2 : 4;
  const int rows = view == 1 ? 1 : view == 4 ? 2 : view == 8 ? 2 : 4;
  // For example, view 8 in an 802x600 area gives columns of 200 with the last one 202 wide and
  // rows of 300; with only 4 panes, just the first row is shown.
  const int shown = std::min(view, paneCount);
  const int cellWidth = std::max(width / columns, 1);
  const int cellHeight = std::max(height / rows, 1);
  for (int j = 0; j < shown; ++j) {
    const int row = j / columns, column = j % columns;
    OvixPaneRect& r = panes[static_cast<size_t>(j)];
    r.shown = true;
    r.x = column * cellWidth;
    r.y = top + row * cellHeight;
    // A client area narrower than the grid still gives every pane a pixel.
    r.width = column == columns - 1 ? std::max(width - column * cellWidth, 1) : cellWidth;
    r.height = row == rows - 1 ? std::max(height - row * cellHeight, 1) : cellHeight;
  }
  return panes;
}

std::string MainTitle(int view, int selected, int fullscreen) {
  char text[128];
  // Only -1 leaves out the full-screen part, so any other negative value would be printed.
  if (fullscreen == -1)
    std::snprintf(text, sizeof text, "ovixcapture_mfc_demo - view=%d selected=%d", view, selected + 1);
  else
    std::snprintf(text, sizeof text, "ovixcapture_mfc_demo - view=%d selected=%d fullscreen=%d", view, selected + 1,
                  fullscreen + 1);
  return text;
}

}  // namespace ovix::demo
