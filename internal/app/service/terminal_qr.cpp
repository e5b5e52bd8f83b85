// The terminal QR code of the login: libqrencode's modules drawn with
// half-block characters, two module rows per character cell.
#include <qrencode.h>

#include <cerrno>
#include <memory>

#include "app/service/terminal_qr.h"
#include "platform/format.h"
#include "platform/fs.h"
#include "platform/loaded_libraries.h"

namespace tw {
namespace {

// Light modules around the code, as wide as the symbol standard asks.
constexpr int quietZone = 4;

struct QRcodeFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

}  // namespace

// Light modules are drawn filled and dark ones left blank, so on the usual
// dark terminal the code reads dark on light, as scanners expect.
Error renderTerminalQRCode(const std::string& content, Writer& w) {
  if (Error err = loadQRencode()) return errorf("encode QR code: %w", err);
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeData(
      static_cast<int>(content.size()), reinterpret_cast<const unsigned char*>(content.data()), 0, QR_ECLEVEL_L));
  if (!code) return errorf("encode QR code: %w", fs::errnoError(errno ? errno : EINVAL));

  const int size = code->width;
  const int full = size + 2 * quietZone;
  auto dark = [&](int row, int col) {
    row -= quietZone;
    col -= quietZone;
    if (row < 0 || col < 0 || row >= size || col >= size) return false;
    return (code->data[row * size + col] & 1) != 0;
  };

  std::string out;
  for (int row = 0; row < full; row += 2) {
    for (int col = 0; col < full; ++col) {
      bool top = !dark(row, col);
      bool bottom = row + 1 < full && !dark(row + 1, col);
      if (top && bottom) out += "\u2588";
      else if (top) out += "\u2580";
      else if (bottom) out += "\u2584";
      else out += ' ';
    }
    out += '\n';
  }
  return w.write(out);
}

}  // namespace tw
