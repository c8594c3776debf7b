#include "amberglade/app/QrImage.h"

#include <qrencode.h>

#include <algorithm>
#include <memory>

namespace amberglade::app {
namespace {

struct QRcodeDeleter {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

// The lowest bit of a module's byte says whether it is dark.
bool isDark(const QRcode& code, int column, int row) { return code.data[row * code.width + column] & 1; }

}  // namespace

int qrModuleScale(int modules, int size) { return modules <= 0 ? 1 : std::max(1, 2 * size / modules); }

std::optional<QImage> makeQRImage(const std::string& url, int size) {
    // Case-sensitive 8-bit mode: the URL's bytes go into the code as they are.
    if (size <= 0) return std::nullopt;
    const std::unique_ptr<QRcode, QRcodeDeleter> code(QRcode_encodeString(url.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
    if (!code || code->width <= 0) return std::nullopt;

    const int modules = code->width;
    const int scale = qrModuleScale(modules, size);
    QImage image(modules * scale, modules * scale, QImage::Format_RGB32);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::white);
    const QRgb black = qRgb(0, 0, 0);
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            if (!isDark(*code, column, row)) continue;
            for (int y = row * scale; y < (row + 1) * scale; ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                std::fill(line + column * scale, line + (column + 1) * scale, black);
            }
        }
    }
    image.setDevicePixelRatio(static_cast<double>(image.width()) / size);
    return image;
}

}  // namespace amberglade::app
