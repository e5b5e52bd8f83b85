// The Linux form of loaded_libraries.h: the libraries opened by their
// versioned names with dlopen, and the program's definitions of the
// functions it calls in them, each forwarding to the address dlsym found.
//
// dlopen binds lazily (RTLD_LAZY), as the dynamic loader does at a start:
// the libraries linked with -z now are bound at once anyway, and the others
// bind a function at its first call instead of every one of them up front
// (with RTLD_NOW, a fifth more symbol lookups for libcurl's tree).
// libcurl's tree binds deep (RTLD_DEEPBIND): a name its libraries ask for
// is looked up among the tree's own libraries (the C library among them)
// before the program and the libraries it started with, where it is almost
// never found; that saves a tenth of the load. A deep binding would also
// take the C library's malloc over one that a preloaded library puts in
// front of it (another allocator, a sanitizer's, a test's failing one),
// leaving that allocator blind to the tree's allocations and handing it
// blocks it never made; so where malloc is not the C library's own, the
// tree binds as usual.
//
// Each definition is hidden: it binds the program's own calls and is never
// exported, so libcurl's calls to its own functions (and OpenSSL's, and
// anything else loaded) always land in the libraries themselves. The
// libraries are opened RTLD_LOCAL, so their names do not join the program's
// either. A function called before its library could be loaded does nothing
// and answers as the library would for a failure (CURLE_FAILED_INIT, a null
// handle); the callers have asked loadCurl() or loadCrypto() first.
//
// Built outside the unity batches: it defines the libraries' own names, and
// reads libcurl's variadic options without the type-checking macros of
// <curl/curl.h>.
#define CURL_DISABLE_TYPECHECK 1
#include "platform/loaded_libraries.h"

#include <cerrno>

#include "platform/fs.h"
#include "platform/strings.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <idn2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <qrencode.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#define TW_HIDDEN __attribute__((visibility("hidden")))

// The functions the program calls, by library. A function added to the
// program's calls is added here, and defined below.
#define TW_CURL_FUNCTIONS(X) \
  X(curl_global_init)        \
  X(curl_easy_init)          \
  X(curl_easy_cleanup)       \
  X(curl_easy_reset)         \
  X(curl_easy_setopt)        \
  X(curl_easy_getinfo)       \
  X(curl_easy_strerror)      \
  X(curl_easy_pause)         \
  X(curl_multi_init)         \
  X(curl_multi_cleanup)      \
  X(curl_multi_add_handle)   \
  X(curl_multi_remove_handle) \
  X(curl_multi_perform)      \
  X(curl_multi_poll)         \
  X(curl_multi_wakeup)       \
  X(curl_multi_info_read)    \
  X(curl_multi_strerror)     \
  X(curl_share_init)         \
  X(curl_share_setopt)       \
  X(curl_share_cleanup)      \
  X(curl_slist_append)       \
  X(curl_slist_free_all)

#define TW_SSL_FUNCTIONS(X)              \
  X(SSL_CTX_get_ex_data)                 \
  X(SSL_CTX_set_ex_data)                 \
  X(SSL_CTX_get_verify_callback)         \
  X(SSL_CTX_get_verify_mode)             \
  X(SSL_CTX_set_verify)                  \
  X(SSL_get_SSL_CTX)                     \
  X(SSL_get_ex_data_X509_STORE_CTX_idx) \
  X(SSL_CTX_ctrl)

#define TW_CRYPTO_FUNCTIONS(X)   \
  X(OPENSSL_init_crypto)         \
  X(OSSL_LIB_CTX_get0_global_default) \
  X(CRYPTO_get_ex_new_index)     \
  X(X509_STORE_CTX_get_ex_data)  \
  X(X509_STORE_CTX_get_error)    \
  X(EVP_MD_CTX_new)              \
  X(EVP_MD_CTX_free)             \
  X(EVP_DigestInit_ex)           \
  X(EVP_DigestUpdate)            \
  X(EVP_DigestFinal_ex)          \
  X(EVP_Digest)                  \
  X(EVP_sha256)                  \
  X(EVP_sha512)                  \
  X(ERR_clear_error)             \
  X(BIO_new_mem_buf)             \
  X(BIO_free)                    \
  X(PEM_X509_INFO_read_bio)      \
  X(X509_INFO_free)              \
  X(OPENSSL_sk_num)              \
  X(OPENSSL_sk_value)            \
  X(OPENSSL_sk_pop_free)         \
  X(X509_STORE_new)              \
  X(X509_STORE_free)             \
  X(X509_STORE_add_cert)         \
  X(X509_STORE_add_crl)          \
  X(X509_STORE_load_path)        \
  X(X509_STORE_set_flags)

#define TW_IDN2_FUNCTIONS(X) \
  X(idn2_lookup_u8)          \
  X(idn2_free)

#define TW_QRENCODE_FUNCTIONS(X) \
  X(QRcode_encodeData)           \
  X(QRcode_encodeString8bit)     \
  X(QRcode_free)

namespace tw {
namespace {

#define TW_TABLE_MEMBER(name) decltype(&::name) name = nullptr;
struct CurlFunctions {
  TW_CURL_FUNCTIONS(TW_TABLE_MEMBER)
};
struct SslFunctions {
  TW_SSL_FUNCTIONS(TW_TABLE_MEMBER)
};
struct CryptoFunctions {
  TW_CRYPTO_FUNCTIONS(TW_TABLE_MEMBER)
};
struct Idn2Functions {
  TW_IDN2_FUNCTIONS(TW_TABLE_MEMBER)
};
struct QRencodeFunctions {
  TW_QRENCODE_FUNCTIONS(TW_TABLE_MEMBER)
};
#undef TW_TABLE_MEMBER

constexpr const char* curlLibrary = "libcurl.so.4";
constexpr const char* sslLibrary = "libssl.so.3";
constexpr const char* cryptoLibrary = "libcrypto.so.3";
constexpr const char* idn2Library = "libidn2.so.0";
constexpr const char* qrencodeLibrary = "libqrencode.so.4";

std::string lastLoaderError(const char* fallback) {
  const char* text = ::dlerror();
  return text ? text : fallback;
}

// The library `soname`, opened for good (it is never closed); with
// RTLD_NOLOAD only when it is loaded already.
// A loader that found no descriptor left to open a file with says so in its
// own words (for the library or one it needs), and the error then matches
// fs::errNoDescriptors() as well.
Expected<void*> openLibrary(const char* soname, int flags = 0) {
  ::dlerror();
  errno = 0;
  void* handle = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL | flags);
  if (handle) return handle;
  const int cause = errno;
  std::string text = lastLoaderError(soname);
  for (int ran : {EMFILE, ENFILE}) {
    if (cause == ran || hasSuffix(text, std::string(": ") + std::strerror(ran)))
      return makeWrappedError(std::move(text), fs::errnoError(ran));
  }
  return newError(std::move(text));
}

// RTLD_DEEPBIND for libcurl's tree, unless something in front of the C
// library answers for malloc.
int curlTreeBinding() {
  void* libc = ::dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
  void* own = libc ? ::dlsym(libc, "malloc") : nullptr;
  return own && own == ::dlsym(RTLD_DEFAULT, "malloc") ? RTLD_DEEPBIND : 0;
}

template <class F>
Error findFunction(void* handle, const char* name, F* out) {
  ::dlerror();
  void* address = ::dlsym(handle, name);
  if (!address) return newError(lastLoaderError(name));
  *out = reinterpret_cast<F>(address);
  return Error();
}

#define TW_FIND_FUNCTION(name) \
  if (Error err = findFunction(handle, #name, &table.name)) return err;
#define TW_FIND_FUNCTIONS(Table, LIST)          \
  Error find##Table(void* handle, Table& table) { \
    LIST(TW_FIND_FUNCTION)                        \
    return Error();                               \
  }

TW_FIND_FUNCTIONS(CurlFunctions, TW_CURL_FUNCTIONS)
TW_FIND_FUNCTIONS(SslFunctions, TW_SSL_FUNCTIONS)
TW_FIND_FUNCTIONS(CryptoFunctions, TW_CRYPTO_FUNCTIONS)
TW_FIND_FUNCTIONS(Idn2Functions, TW_IDN2_FUNCTIONS)
TW_FIND_FUNCTIONS(QRencodeFunctions, TW_QRENCODE_FUNCTIONS)
#undef TW_FIND_FUNCTIONS
#undef TW_FIND_FUNCTION

struct CurlLibraries {
  CurlFunctions curl;
  SslFunctions ssl;
  Idn2Functions idn2;
};

// A set of functions loaded once, by the first thread that manages to load
// them, and never destroyed (requests may still run on other threads while
// the process exits). A load that failed is not kept: the next use tries
// again, so a lack that passes (no descriptor left at the moment) is not
// the run's for good.
template <class Functions>
class LoadedOnce {
 public:
  using Loader = Error (*)(Functions&);
  explicit constexpr LoadedOnce(Loader load) : load_(load) {}

  const Functions* get() const { return loaded_.load(std::memory_order_acquire); }

  Error ensure() {
    if (get()) return Error();
    std::lock_guard<std::mutex> lock(mu_);
    if (get()) return Error();
    auto functions = std::make_unique<Functions>();
    if (Error err = load_(*functions)) return err;
    loaded_.store(functions.release(), std::memory_order_release);
    return Error();
  }

 private:
  Loader load_;
  std::mutex mu_;
  std::atomic<const Functions*> loaded_{nullptr};
};

Error loadOneLibrary(const char* soname, const char* name, void** handle) {
  auto opened = openLibrary(soname);
  if (!opened) return wrapError(std::string("cannot load ") + name, opened.error());
  *handle = *opened;
  return Error();
}

Error loadCryptoFunctions(CryptoFunctions& table) {
  void* handle = nullptr;
  if (Error err = loadOneLibrary(cryptoLibrary, "libcrypto", &handle)) return err;
  if (Error err = findCryptoFunctions(handle, table)) return wrapError("cannot load libcrypto", std::move(err));
  return Error();
}

Error loadQRencodeFunctions(QRencodeFunctions& table) {
  void* handle = nullptr;
  if (Error err = loadOneLibrary(qrencodeLibrary, "libqrencode", &handle)) return err;
  if (Error err = findQRencodeFunctions(handle, table)) return wrapError("cannot load libqrencode", std::move(err));
  return Error();
}

LoadedOnce<CryptoFunctions> cryptoLibrary_{loadCryptoFunctions};
LoadedOnce<QRencodeFunctions> qrencodeLibrary_{loadQRencodeFunctions};

Error loadCurlFunctions(CurlLibraries& loaded) {
  auto fail = [](Error err) { return wrapError("cannot load libcurl", std::move(err)); };
  auto curl = openLibrary(curlLibrary, curlTreeBinding());
  if (!curl) return fail(curl.error());
  if (Error err = findCurlFunctions(*curl, loaded.curl)) return fail(err);
  // The TLS hooks (curl_policy.cpp) reach into the contexts libcurl makes,
  // so they must call the OpenSSL that libcurl itself loaded: the one
  // already there under its name.
  auto ssl = openLibrary(sslLibrary, RTLD_NOLOAD);
  if (!ssl) return fail(newError(std::string(curlLibrary) + " does not use OpenSSL 3 (" + sslLibrary + ")"));
  if (Error err = findSslFunctions(*ssl, loaded.ssl)) return fail(err);
  if (Error err = cryptoLibrary_.ensure()) return fail(err);
  auto idn2 = openLibrary(idn2Library);
  if (!idn2) return fail(idn2.error());
  if (Error err = findIdn2Functions(*idn2, loaded.idn2)) return fail(err);
  return Error();
}

LoadedOnce<CurlLibraries> curlLibraries_{loadCurlFunctions};

// What the forwarders below call through: the table, loaded at its first
// use by whichever function comes first (a host name's conversion may come
// before any request), or null when it cannot be loaded.
template <class Functions>
const Functions* loadedTable(LoadedOnce<Functions>& library) {
  if (const Functions* loaded = library.get()) return loaded;
  return library.ensure() ? nullptr : library.get();
}

const CurlFunctions* curlFunctions() {
  const CurlLibraries* loaded = loadedTable(curlLibraries_);
  return loaded ? &loaded->curl : nullptr;
}
const SslFunctions* sslFunctions() {
  const CurlLibraries* loaded = loadedTable(curlLibraries_);
  return loaded ? &loaded->ssl : nullptr;
}
const Idn2Functions* idn2Functions() {
  const CurlLibraries* loaded = loadedTable(curlLibraries_);
  return loaded ? &loaded->idn2 : nullptr;
}
const CryptoFunctions* cryptoFunctions() { return loadedTable(cryptoLibrary_); }
const QRencodeFunctions* qrencodeFunctions() { return loadedTable(qrencodeLibrary_); }

}  // namespace

Error loadCurl() { return curlLibraries_.ensure(); }
Error loadCrypto() { return cryptoLibrary_.ensure(); }
Error loadQRencode() { return qrencodeLibrary_.ensure(); }

}  // namespace tw

// NAME(PARAMS) calls the table's NAME with ARGS, or answers FAILED.
#define TW_FORWARD(table, ret, name, params, args, failed) \
  TW_HIDDEN ret name params {                               \
    const auto* t = tw::table();                            \
    return t ? t->name args : failed;                       \
  }
#define TW_FORWARD_VOID(table, name, params, args) \
  TW_HIDDEN void name params {                     \
    if (const auto* t = tw::table()) t->name args; \
  }

extern "C" {

TW_FORWARD(curlFunctions, CURLcode, curl_global_init, (long flags), (flags), CURLE_FAILED_INIT)
TW_FORWARD(curlFunctions, CURL*, curl_easy_init, (void), (), nullptr)
TW_FORWARD_VOID(curlFunctions, curl_easy_cleanup, (CURL * h), (h))
TW_FORWARD_VOID(curlFunctions, curl_easy_reset, (CURL * h), (h))
TW_FORWARD(curlFunctions, const char*, curl_easy_strerror, (CURLcode code), (code), "libcurl is not loaded")
TW_FORWARD(curlFunctions, CURLcode, curl_easy_pause, (CURL * h, int bitmask), (h, bitmask), CURLE_FAILED_INIT)
TW_FORWARD(curlFunctions, CURLM*, curl_multi_init, (void), (), nullptr)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_cleanup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_add_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h), CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_perform, (CURLM * m, int* running), (m, running),
           CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_poll,
           (CURLM * m, struct curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready),
           (m, extra, extraCount, timeoutMs, ready), CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMcode, curl_multi_wakeup, (CURLM * m), (m), CURLM_INTERNAL_ERROR)
TW_FORWARD(curlFunctions, CURLMsg*, curl_multi_info_read, (CURLM * m, int* queued), (m, queued), nullptr)
TW_FORWARD(curlFunctions, const char*, curl_multi_strerror, (CURLMcode code), (code), "libcurl is not loaded")
TW_FORWARD(curlFunctions, CURLSH*, curl_share_init, (void), (), nullptr)
TW_FORWARD(curlFunctions, CURLSHcode, curl_share_cleanup, (CURLSH * s), (s), CURLSHE_INVALID)
TW_FORWARD(curlFunctions, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text),
           (list, text), nullptr)
TW_FORWARD_VOID(curlFunctions, curl_slist_free_all, (struct curl_slist * list), (list))

// The variadic options take one argument whose type follows from the
// option's number, as libcurl itself reads it: below 10000 a long, then an
// object pointer, a function pointer (from 20000), a curl_off_t (from
// 30000) and a struct curl_blob pointer (from 40000).
TW_HIDDEN CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const auto* t = tw::curlFunctions();
  if (!t) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) rc = t->curl_easy_setopt(h, option, va_arg(ap, long));
  else if (option < CURLOPTTYPE_FUNCTIONPOINT) rc = t->curl_easy_setopt(h, option, va_arg(ap, void*));
  else if (option < CURLOPTTYPE_OFF_T) rc = t->curl_easy_setopt(h, option, va_arg(ap, void (*)(void)));
  else if (option < CURLOPTTYPE_BLOB) rc = t->curl_easy_setopt(h, option, va_arg(ap, curl_off_t));
  else rc = t->curl_easy_setopt(h, option, va_arg(ap, struct curl_blob*));
  va_end(ap);
  return rc;
}

// Every kind of information is written through a pointer.
TW_HIDDEN CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const auto* t = tw::curlFunctions();
  if (!t) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = t->curl_easy_getinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

// What each share option takes, as libcurl reads it: an int for the data to
// share or stop sharing, a function pointer for the lock functions, an
// object pointer for their data.
TW_HIDDEN CURLSHcode curl_share_setopt(CURLSH* s, CURLSHoption option, ...) {
  const auto* t = tw::curlFunctions();
  if (!t) return CURLSHE_INVALID;
  va_list ap;
  va_start(ap, option);
  CURLSHcode rc;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      rc = t->curl_share_setopt(s, option, va_arg(ap, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      rc = t->curl_share_setopt(s, option, va_arg(ap, void (*)(void)));
      break;
    default:
      rc = t->curl_share_setopt(s, option, va_arg(ap, void*));
      break;
  }
  va_end(ap);
  return rc;
}

TW_FORWARD(sslFunctions, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int index), (ctx, index), nullptr)
TW_FORWARD(sslFunctions, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int index, void* data), (ctx, index, data), 0)
TW_FORWARD(sslFunctions, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
TW_FORWARD(sslFunctions, int, SSL_CTX_get_verify_mode, (const SSL_CTX* ctx), (ctx), 0)
TW_FORWARD_VOID(sslFunctions, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb callback),
                (ctx, mode, callback))
TW_FORWARD(sslFunctions, SSL_CTX*, SSL_get_SSL_CTX, (const SSL* ssl), (ssl), nullptr)
TW_FORWARD(sslFunctions, int, SSL_get_ex_data_X509_STORE_CTX_idx, (void), (), -1)
TW_FORWARD(sslFunctions, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int command, long larg, void* parg),
           (ctx, command, larg, parg), 0)

TW_FORWARD(cryptoFunctions, int, OPENSSL_init_crypto, (uint64_t options, const OPENSSL_INIT_SETTINGS* settings),
           (options, settings), 0)
TW_FORWARD(cryptoFunctions, OSSL_LIB_CTX*, OSSL_LIB_CTX_get0_global_default, (void), (), nullptr)
TW_FORWARD(cryptoFunctions, int, CRYPTO_get_ex_new_index,
           (int classIndex, long argl, void* argp, CRYPTO_EX_new* newFunc, CRYPTO_EX_dup* dupFunc,
            CRYPTO_EX_free* freeFunc),
           (classIndex, argl, argp, newFunc, dupFunc, freeFunc), -1)
TW_FORWARD(cryptoFunctions, void*, X509_STORE_CTX_get_ex_data, (const X509_STORE_CTX* ctx, int index),
           (ctx, index), nullptr)
TW_FORWARD(cryptoFunctions, int, X509_STORE_CTX_get_error, (const X509_STORE_CTX* ctx), (ctx), 0)
TW_FORWARD(cryptoFunctions, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
TW_FORWARD_VOID(cryptoFunctions, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
TW_FORWARD(cryptoFunctions, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* engine),
           (ctx, type, engine), 0)
TW_FORWARD(cryptoFunctions, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t size),
           (ctx, data, size), 0)
TW_FORWARD(cryptoFunctions, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* digest, unsigned int* size),
           (ctx, digest, size), 0)
TW_FORWARD(cryptoFunctions, int, EVP_Digest,
           (const void* data, size_t count, unsigned char* digest, unsigned int* size, const EVP_MD* type,
            ENGINE* engine),
           (data, count, digest, size, type, engine), 0)
TW_FORWARD(cryptoFunctions, const EVP_MD*, EVP_sha256, (void), (), nullptr)
TW_FORWARD(cryptoFunctions, const EVP_MD*, EVP_sha512, (void), (), nullptr)
TW_FORWARD_VOID(cryptoFunctions, ERR_clear_error, (void), ())
TW_FORWARD(cryptoFunctions, BIO*, BIO_new_mem_buf, (const void* data, int size), (data, size), nullptr)
TW_FORWARD(cryptoFunctions, int, BIO_free, (BIO * bio), (bio), 0)
TW_FORWARD(cryptoFunctions, STACK_OF(X509_INFO)*, PEM_X509_INFO_read_bio,
           (BIO * bio, STACK_OF(X509_INFO) * into, pem_password_cb* password, void* data),
           (bio, into, password, data), nullptr)
TW_FORWARD_VOID(cryptoFunctions, X509_INFO_free, (X509_INFO * info), (info))
TW_FORWARD(cryptoFunctions, int, OPENSSL_sk_num, (const OPENSSL_STACK* stack), (stack), -1)
TW_FORWARD(cryptoFunctions, void*, OPENSSL_sk_value, (const OPENSSL_STACK* stack, int i), (stack, i), nullptr)
TW_FORWARD_VOID(cryptoFunctions, OPENSSL_sk_pop_free, (OPENSSL_STACK * stack, OPENSSL_sk_freefunc free),
                (stack, free))
TW_FORWARD(cryptoFunctions, X509_STORE*, X509_STORE_new, (void), (), nullptr)
TW_FORWARD_VOID(cryptoFunctions, X509_STORE_free, (X509_STORE * store), (store))
TW_FORWARD(cryptoFunctions, int, X509_STORE_add_cert, (X509_STORE * store, X509* cert), (store, cert), 0)
TW_FORWARD(cryptoFunctions, int, X509_STORE_add_crl, (X509_STORE * store, X509_CRL* crl), (store, crl), 0)
TW_FORWARD(cryptoFunctions, int, X509_STORE_load_path, (X509_STORE * store, const char* path), (store, path), 0)
TW_FORWARD(cryptoFunctions, int, X509_STORE_set_flags, (X509_STORE * store, unsigned long flags), (store, flags), 0)

TW_FORWARD(idn2Functions, int, idn2_lookup_u8, (const uint8_t* src, uint8_t** lookupname, int flags),
           (src, lookupname, flags), IDN2_MALLOC)
TW_FORWARD_VOID(idn2Functions, idn2_free, (void* ptr), (ptr))

TW_FORWARD(qrencodeFunctions, QRcode*, QRcode_encodeData,
           (int size, const unsigned char* data, int version, QRecLevel level), (size, data, version, level), nullptr)
TW_FORWARD(qrencodeFunctions, QRcode*, QRcode_encodeString8bit, (const char* text, int version, QRecLevel level),
           (text, version, level), nullptr)
TW_FORWARD_VOID(qrencodeFunctions, QRcode_free, (QRcode * code), (code))

}  // extern "C"
