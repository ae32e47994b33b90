// The browser sign-in's encrypted on-disk token cache: one file per
// workspace host, OAuth client id and ordered scope list, under the user's
// roaming application-data folder in "vantrel-sql-quarn/oauth".
//
// File: one line of standard Base64 (padded) of salt (16 bytes), IV (16
// bytes) and the AES-256-CBC ciphertext (PKCS#7) of the token's JSON text;
// the key is PBKDF2-HMAC-SHA256 of the passphrase and the salt, 65536
// rounds. Folders this module creates get mode 0700, files 0600. A save
// writes a uniquely named new temporary file beside the cache file (never
// through a symbolic link) and renames it over the cache file, so a reader
// sees the old or the new content whole.
//
// The two folders "vantrel-sql-quarn" and "oauth" must be the user's alone:
// one that is a symbolic link, is owned by another user or is writable by
// group or others is not used. A load, save or removal then logs a warning
// saying why ("Token cache folder {} is not used: {}; going on without the
// token cache") and acts as without a cache; the folder is left as it is.
// Callers that consult the cache several times for one sign-in share a
// CacheFolderWarning, so that the warning is logged once for all of them. A
// cache file that is a symbolic link is not read.
//
// The cache never fails its caller: a load yields a token or nothing, a save
// returns nothing; every problem is logged (module "auth::oauth::token_cache")
// and the caller goes on as without a cache. A load never changes the file.
//
// Thread safety: no state and no locks; loads and saves may run on any
// thread at once. Each load and save derives the key anew (tens of
// milliseconds) on the calling thread.
#pragma once

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/oauth/token.h"
#include "logging/log.h"

namespace quarn::auth::oauth {

// {"host":..,"client_id":..,"scopes":[..]}: compact, keys in this order,
// scopes in the given order (two orders name two files).
std::string cache_key_json(std::string_view host, std::string_view client_id,
                           const std::vector<std::string>& scopes);

// <roaming folder>/vantrel-sql-quarn/oauth/<sha256 hex of the key JSON>.json;
// none when the roaming folder cannot be determined.
std::optional<std::filesystem::path> token_cache_path(std::string_view host,
                                                      std::string_view client_id,
                                                      const std::vector<std::string>& scopes);

// Shared by the cache calls of one sign-in provider (the load while the
// session opens, and the load, save or removal of each fetch): the first of
// them that finds a cache folder refused logs the warning, the others stay
// silent. The folder is still checked on every call. Thread-safe.
class CacheFolderWarning {
 public:
  // True for the first caller only.
  bool claim() { return !given_.exchange(true, std::memory_order_relaxed); }

 private:
  std::atomic<bool> given_{false};
};

// Without `folder_warning` every call that finds a folder refused warns.
std::optional<OAuthToken> load_cached_token(std::string_view host, std::string_view client_id,
                                            const std::vector<std::string>& scopes,
                                            std::string_view passphrase,
                                            const logging::SpanContext* span = nullptr,
                                            CacheFolderWarning* folder_warning = nullptr);

void save_cached_token(std::string_view host, std::string_view client_id,
                       const std::vector<std::string>& scopes, const OAuthToken& token,
                       std::string_view passphrase, const logging::SpanContext* span = nullptr,
                       CacheFolderWarning* folder_warning = nullptr);

// Removes the cache file of the key when there is one (the only deletion this
// module makes: a refresh token the server rejected must not be retried by
// every later sign-in). Failures are logged.
void remove_cached_token(std::string_view host, std::string_view client_id,
                         const std::vector<std::string>& scopes,
                         const logging::SpanContext* span = nullptr,
                         CacheFolderWarning* folder_warning = nullptr);

// A fixed 36-character label, ":" and the login name (platform::login_name).
std::string default_cache_passphrase();

// --- The file format, without I/O (exposed for tests and fuzzing) ----------

inline constexpr std::size_t kCacheSaltBytes = 16;
inline constexpr std::size_t kCacheIvBytes = 16;
inline constexpr std::size_t kCacheKeyBytes = 32;
inline constexpr int kCachePbkdf2Rounds = 65536;

using CacheKeyBytes = std::array<unsigned char, kCacheKeyBytes>;

// The decoded parts of a cache file's text.
struct CacheEnvelope {
  std::string salt;
  std::string iv;
  std::string ciphertext;
};

// Why a cache text gave no token. `NotDecryptable` covers bad Base64, short
// content, a ciphertext that is not whole blocks and bad padding (a wrong
// passphrase usually ends here); `NotAToken` a plaintext that is not a token
// (`detail` holds the JSON reader's text, never token contents).
struct CacheDecodeError {
  enum class Kind { NotDecryptable, NotAToken };
  Kind kind = Kind::NotDecryptable;
  std::string detail;
};

// ASCII white space removed anywhere, then canonical padded Base64, at least
// 48 bytes, ciphertext in whole 16-byte blocks.
std::expected<CacheEnvelope, CacheDecodeError> parse_cache_envelope(std::string_view text);

// PBKDF2-HMAC-SHA256(passphrase, salt, 65536 rounds, 32 bytes).
CacheKeyBytes derive_cache_key(std::string_view passphrase, std::string_view salt);

// Decrypts and reads the token. Wipes the cipher state before returning.
std::expected<OAuthToken, CacheDecodeError> decrypt_cache_envelope(const CacheEnvelope& envelope,
                                                                    const CacheKeyBytes& key);

// The whole file text for `token` under `passphrase` with a fresh salt and
// IV; an error (random source or cipher failure) as text.
std::expected<std::string, std::string> encrypt_cache_text(const OAuthToken& token,
                                                           std::string_view passphrase);

// parse_cache_envelope, derive_cache_key and decrypt_cache_envelope in turn;
// the derived key is wiped afterwards.
std::expected<OAuthToken, CacheDecodeError> decrypt_cache_text(std::string_view text,
                                                               std::string_view passphrase);

}  // namespace quarn::auth::oauth
