// The installed icon files are rendered from packaging/icons/*.svg, while the
// tray draws the icon in code: both must show the same artwork.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>

#include <cstdlib>

#include "shell/qt/app_icon.hpp"

namespace {

TEST(IconArtwork, TrayIconMatchesTheInstalledIconFiles) {
  for (int size : {16, 32, 64, 256}) {
    SCOPED_TRACE(size);
    const QString file = QStringLiteral(CB_ICON_DIR "/%1x%1/com.crateblossom.printagent.png").arg(size);
    QImage installed(file);
    ASSERT_FALSE(installed.isNull()) << file.toStdString();
    installed = installed.convertToFormat(QImage::Format_ARGB32);
    const QImage tray = cb_shell::app_icon().pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(tray.size(), installed.size());

    // Anti-aliasing differs between the two renderers along edges only.
    int far_off = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QRgb a = tray.pixel(x, y);
        const QRgb b = installed.pixel(x, y);
        const int diff = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
        if (diff > 64) ++far_off;
      }
    }
    EXPECT_LE(far_off, size * size * 3 / 100) << "pixels that differ clearly";
  }
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
