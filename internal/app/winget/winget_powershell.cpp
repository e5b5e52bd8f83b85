// The encoded-command form of the WinGet scripts and their capture.
#include "app/winget/winget_powershell.h"

#include "app/winget/winget_capture.h"

#include "platform/strings.h"
#include "platform/utf8.h"

namespace tw {
namespace {

// Low byte first, so U+00E9 becomes the bytes 0xE9, 0x00.
void appendUnit(std::string& out, char32_t unit) {
  out += static_cast<char>(unit & 0xFF);
  out += static_cast<char>(unit >> 8 & 0xFF);
}

}  // namespace

std::string wingetEncodedPowerShell(std::string_view script) {
  std::string utf16;
  // Each UTF-8 byte yields at most two output bytes (a four-byte sequence becomes one surrogate
  // pair), so this reservation is never exceeded.
  utf16.reserve(script.size() * 2);
  for (size_t i = 0; i < script.size();) {
    char32_t rune = 0;
    size_t size = 1;
    // `i` advances by whatever `size` holds after the call.
    if (!utf8Decode(script.substr(i), rune, size)) rune = 0xFFFD;
    i += size;
    // Code points above the BMP become a surrogate pair. For U+1F600: subtract 0x10000 to get
    // 0xF600, giving high 0xD800 + 0x3D = 0xD83D and low 0xDC00 + 0x200 = 0xDE00.
    if (rune >= 0x10000) {
      rune -= 0x10000;
      appendUnit(utf16, 0xD800 + (rune >> 10));
      appendUnit(utf16, 0xDC00 + (rune & 0x3FF));
    } else {
      appendUnit(utf16, rune);
    }
  }
  return base64Encode(utf16);
}

Error captureWingetScript(const Context& ctx, wingetCaptureRunner& runner, std::string_view script,
                          std::map<std::string, std::string> environment, std::string* out, std::string* err) {
  // The script travels only as a Base64 argument, so its quotes and newlines need no shell
  // escaping.
  return captureWingetChild(ctx, runner, "powershell.exe",
                            {"-NoLogo", "-NoProfile", "-NonInteractive", "-EncodedCommand",
                             wingetEncodedPowerShell(script)},
                            std::move(environment), out, err);
}

}  // namespace tw
