#include "preview_pane.h"

#include <QMouseEvent>
#include <QPainter>

#include <cstdint>

namespace ovix::demo {

CPreviewPane::CPreviewPane(int index, QWidget* parent) : QWidget(parent), index_(index) {
  // A window of its own for the renderer, without turning the main window's
  // other children into native windows too.
  setAttribute(Qt::WA_NativeWindow);
  setAttribute(Qt::WA_DontCreateNativeAncestors);
  setObjectName(QString::number(2000 + index));  // the pane's control id
  setCursor(Qt::ArrowCursor);
  QPalette black = palette();
  black.setColor(QPalette::Window, Qt::black);
  setPalette(black);
  setGeometry(0, 0, 100, 100);
  nativeWindow_ = reinterpret_cast<void*>(static_cast<uintptr_t>(winId()));
}

void CPreviewPane::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRect client = rect();
  painter.fillRect(client, QColor(15, 15, 15));
  QPen pen(selected_ ? QColor(255, 0, 0) : QColor(255, 255, 255));
  pen.setWidth(selected_ ? 2 : 1);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // The outline runs along the inside of the client area.
  painter.drawRect(selected_ ? client.adjusted(1, 1, -1, -1) : client.adjusted(0, 0, -1, -1));
  if (!hasSource_) {
    painter.setPen(QColor(180, 180, 180));
    painter.drawText(client, Qt::AlignCenter | Qt::TextSingleLine, QStringLiteral("No Video Source"));
  }
}

void CPreviewPane::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit Clicked(index_, mapToParent(event->position().toPoint()));
}

void CPreviewPane::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) emit DoubleClicked(index_, mapToParent(event->position().toPoint()));
}

void CPreviewPane::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::RightButton) emit RightClicked(index_, mapToParent(event->position().toPoint()));
}

}  // namespace ovix::demo
