// The login's QR code, drawn in the terminal.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/io.h"

namespace tw {

// QR code with error correction level L, two module rows per character
// cell in half-block characters, with a quiet zone around it.
Error renderTerminalQRCode(const std::string& content, Writer& w);

}  // namespace tw
