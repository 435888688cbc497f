/*
 * Paints the icon once per size, with the measures as fractions of that size.
 */
#include "shell/qt/app_icon.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace cb_shell {

namespace {

QPixmap draw_icon(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  QPainterPath square;
  square.addRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  p.fillPath(square, QColor(0x2c, 0x5e, 0xcf));
  // The "C": an open ring, thick enough to read at 16 px.
  QPen pen(Qt::white);
  pen.setWidthF(s * 0.16);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF ring(s * 0.25, s * 0.25, s * 0.5, s * 0.5);
  // Angles are sixteenths of a degree, counter-clockwise from three o'clock: 45 to 315 leaves the
  // gap on the right.
  p.drawArc(ring, 45 * 16, 270 * 16);
  return pixmap;
}

}  // namespace

QIcon app_icon() {
  // Built on the first call, which must follow the application object because QPixmap needs it.
  static const QIcon icon = [] {
    QIcon i;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) i.addPixmap(draw_icon(size));
    return i;
  }();
  return icon;
}

}  // namespace cb_shell
