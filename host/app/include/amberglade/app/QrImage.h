#pragma once

#include <QImage>

#include <optional>
#include <string>

namespace amberglade::app {

// How many pixels each module of a code `modules` wide gets so that the bitmap is at most twice
// `size` wide and every module is a whole number of pixels: at least 1, even when the code itself
// is wider than that.
int qrModuleScale(int modules, int size);

// `url` as a QR code at correction level M: black modules on white, each `qrModuleScale` pixels
// square, with no quiet zone of its own (whoever draws it adds one). Its device pixel ratio makes
// it `size` × `size` logical pixels. Nothing when no code results. The URL may carry a secret:
// it is neither logged nor kept. Any thread; nothing is cached.
std::optional<QImage> makeQRImage(const std::string& url, int size);

}  // namespace amberglade::app
