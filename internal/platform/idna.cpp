/*
 * Converts host names to their ASCII form through libidn2. Pure ASCII passes through unchanged,
 * and other input is bounded in size and screened before the library sees it.
 */
#include "platform/idna.h"

#include <idn2.h>

#include <cstdint>
#include <memory>

namespace tw::idna {

bool isASCII(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::optional<std::string> toASCII(std::string_view name) {
  if (isASCII(name)) return std::string(name);
  // A NUL would end the C string handed to libidn2 early, so a different name would be converted.
  if (name.size() > maxNameBytes || name.find('\0') != std::string_view::npos) return std::nullopt;

  std::string input(name);
  uint8_t* converted = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(input.c_str()), &converted,
                          IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Owning the buffer frees it on every return, the failing ones included.
  std::unique_ptr<uint8_t, decltype(&idn2_free)> owned(converted, &idn2_free);
  if (rc != IDN2_OK || !converted) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(converted));
}

}  // namespace tw::idna
