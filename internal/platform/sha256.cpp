/*
 * Computes SHA-256 and SHA-512 digests through libcrypto's EVP interface as lower-case hexadecimal
 * text. Each hasher creates one digest context at construction, update feeds it chunks in order,
 * and hexDigest finalizes it. When setup fails the context stays null, so every later step does
 * nothing and the digest comes out empty.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include "platform/loaded_libraries.h"

namespace tw {
namespace {

// A hasher without libcrypto (loaded at the first digest, loaded_libraries.h),
// or without the memory for its state, takes nothing in and gives an empty
// digest, which matches no expected one.
EVP_MD_CTX* newDigest(const EVP_MD* (*algorithm)()) {
  if (loadCrypto()) return nullptr;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // A context whose initialization fails is freed and replaced by null, so a half-set-up context
  // is never fed or finalized.
  if (ctx && EVP_DigestInit_ex(ctx, algorithm(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    ctx = nullptr;
  }
  return ctx;
}

void feedDigest(EVP_MD_CTX* ctx, std::string_view data) {
  if (ctx) EVP_DigestUpdate(ctx, data.data(), data.size());
}

std::string finishHex(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestFinal_ex(ctx, digest, &length) != 1) return "";
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  // Each byte gives two digits, high nibble first: 0x3c becomes "3c", so SHA-256's 32 bytes give
  // 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 0x0f];
  }
  return out;
}

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->ctx = newDigest(EVP_sha256); }
// The context is freed only here, so a spent hasher keeps it until it is destroyed.
Sha256::~Sha256() {
  if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}
void Sha256::update(std::string_view data) { feedDigest(state_->ctx, data); }
std::string Sha256::hexDigest() { return finishHex(state_->ctx); }

struct Sha512::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha512::Sha512() : state_(std::make_unique<State>()) { state_->ctx = newDigest(EVP_sha512); }
Sha512::~Sha512() {
  if (state_->ctx) EVP_MD_CTX_free(state_->ctx);
}
void Sha512::update(std::string_view data) { feedDigest(state_->ctx, data); }
std::string Sha512::hexDigest() { return finishHex(state_->ctx); }

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace tw
