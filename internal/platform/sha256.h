// SHA-256 and SHA-512 digests (libcrypto, loaded at the first digest:
// loaded_libraries.h), fed in chunks so that files are hashed as they stream.
// Where libcrypto cannot be loaded the digest is empty, which matches no
// expected digest.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tw {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view data);
  // The digest as 64 lower-case hexadecimal digits; the hasher is spent.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Sha512 {
 public:
  Sha512();
  ~Sha512();
  Sha512(const Sha512&) = delete;
  Sha512& operator=(const Sha512&) = delete;

  void update(std::string_view data);
  // The digest as 128 lower-case hexadecimal digits; the hasher is spent.
  std::string hexDigest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The digest of a text, in 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);

}  // namespace tw
