// The anchored patterns the WinGet workflows check identities with.
#pragma once

namespace re2 {
class RE2;
}

namespace tw {

// Compiled on first use and only read after.
const re2::RE2& wingetIdentifier();       // a package identifier, 1 to 200 characters
const re2::RE2& wingetVersionValue();     // a package version, 1 to 128 characters
const re2::RE2& wingetHashValue();        // a SHA-256 digest in hexadecimal, either case
const re2::RE2& wingetManifestVersion();  // a log line naming a manifest; group 1 is its version

}  // namespace tw
