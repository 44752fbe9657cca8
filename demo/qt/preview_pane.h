// One preview pane: a native child window that the library's renderer draws
// a channel's video into. Without a source it shows "No Video Source"; its
// outline tells whether it is the selected pane. Clicks go to the main
// window as signals carrying the pane's index and the point in the main
// window's coordinates.
#pragma once

#include <QWidget>

namespace ovix::demo {

class CPreviewPane : public QWidget {
  Q_OBJECT

 public:
  CPreviewPane(int index, QWidget* parent);

  int Index() const { return index_; }
  bool IsSelected() const { return selected_; }
  void SetSelected(bool selected) { selected_ = selected; }
  bool HasSource() const { return hasSource_; }
  void SetHasSource(bool hasSource) { hasSource_ = hasSource; }
  // The pane's X11 window, created with the pane and kept for its life
  // (moving, resizing and hiding keep it), for the renderer.
  void* NativeWindow() const { return nativeWindow_; }

 signals:
  void Clicked(int index, QPoint point);
  void DoubleClicked(int index, QPoint point);
  void RightClicked(int index, QPoint point);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  int index_;
  bool selected_ = false;
  bool hasSource_ = false;
  void* nativeWindow_ = nullptr;
};

}  // namespace ovix::demo
