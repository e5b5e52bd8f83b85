// The shared libraries the program loads when it first needs them instead
// of at its start: libcurl with the OpenSSL and libidn2 it uses, libcrypto
// for the digests, and libqrencode for the login's QR code.
//
// Most commands send no HTTP request (a tool run natively, help, explain),
// and loading libcurl's dependency tree (OpenSSL, Kerberos, LDAP, SSH, ...)
// costs more than such a command's whole work; every library the program
// links also makes each symbol lookup of a library loaded later a little
// dearer. So the program does not link these libraries: each is loaded at
// its first use, and the program's calls to them go through one table of
// their functions. The calls are written as against the libraries
// themselves (curl_*, SSL_*, EVP_*, idn2_*, QRcode_*, from their own
// headers): the program's definitions of these names only forward to the
// table, and are never exported, so no library can bind to them in place of
// its own.
//
// On Linux the libraries are opened by their versioned names with dlopen
// (loaded_libraries_posix.cpp); a Windows build would delay-load the DLLs.
#pragma once

#include "platform/error.h"

namespace tw {

// libcurl (libcurl.so.4) and, with it, its OpenSSL and libidn2, ready to be
// called; once loaded, for good. A library that cannot be loaded, or lacks a
// function the program calls, is the error, naming it, and the next call
// tries again (a load that found no descriptor left matches
// fs::errNoDescriptors()):
//   cannot load libcurl: libcurl.so.4: cannot open shared object file: No such file or directory
//   cannot load libcurl: libcurl.so.4 does not use OpenSSL 3 (libssl.so.3)
Error loadCurl();

// libcrypto (libcrypto.so.3) alone, for the digests (sha256.h): the same copy
// libcurl uses, whichever of the two is loaded first.
//   cannot load libcrypto: libcrypto.so.3: cannot open shared object file: No such file or directory
Error loadCrypto();

// libqrencode (libqrencode.so.4), for the login's QR code.
Error loadQRencode();

}  // namespace tw
