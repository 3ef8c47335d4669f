#include "resources/icon.h"

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <array>

namespace sbx::resources {

QImage draw_sonatek_icon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / 64.0, size / 64.0);

  // The tile.
  QLinearGradient tile(0, 0, 0, 64);
  tile.setColorAt(0.0, QColor(24, 32, 72));
  tile.setColorAt(1.0, QColor(4, 6, 20));
  painter.setPen(QPen(QColor(15, 247, 253), 2.0));
  painter.setBrush(tile);
  painter.drawRoundedRect(QRectF(2, 2, 60, 60), 10, 10);

  // Bars of a wave, tallest in the middle, in the value colour.
  constexpr std::array<double, 9> kHeights{8, 14, 22, 30, 36, 28, 20, 12, 6};
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor(0, 255, 0));
  for (std::size_t i = 0; i < kHeights.size(); ++i) {
    const double x = 10.0 + static_cast<double>(i) * 5.0;
    painter.drawRoundedRect(QRectF(x, 40.0 - kHeights[i], 3.2, kHeights[i]), 1.2, 1.2);
  }

  // The library box the wave goes into: a red lid over a cyan chest.
  painter.setBrush(QColor(255, 0, 0));
  painter.drawRect(QRectF(8, 40, 48, 5));
  painter.setBrush(QColor(15, 247, 253));
  QPainterPath chest;
  chest.addRoundedRect(QRectF(11, 45, 42, 12), 2, 2);
  painter.drawPath(chest);
  painter.setBrush(QColor(4, 6, 20));
  painter.drawRect(QRectF(28, 48, 8, 3));
  return image;
}

}  // namespace sbx::resources
