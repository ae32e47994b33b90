/*
 * Keeps OAuth tokens between runs as encrypted files in a per-user folder. An entry's file name is
 * the SHA-256 hex of a JSON key built from host, client id and scopes. Its content is base64 of
 * salt || IV || AES-256-CBC ciphertext of OAuthToken::to_json, keyed by PBKDF2-HMAC-SHA256 of a
 * passphrase, by default a fixed label plus the login name. Loading, saving and removing each open
 * the cache folder through descriptors and refuse folders that are not private. None of them
 * reports failure to its caller: each problem is logged and treated as a miss or a skipped write.
 * A save writes a uniquely named temporary file, syncs it and renames it over the entry; key and
 * plaintext buffers are wiped after use.
 */
#include "auth/oauth/token_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/oauth/wire.h"
#include "client/rest_records.h"
#include "logging/log.h"
#include "logging/span.h"
#include "platform/user_env.h"
#include "util/private_file.h"
#include "util/text.h"

namespace quarn::auth::oauth {

namespace {

// Module name attached to every log line from this file.
constexpr const char* kModule = "auth::oauth::token_cache";
constexpr std::string_view kAppFolder = "vantrel-sql-quarn";
constexpr std::string_view kCacheFolder = "oauth";
// Changing either value makes every existing cache file unreadable.
constexpr std::string_view kPassphraseLabel = "vantrel-sql-quarn-token-cache-key-v1";
constexpr std::string_view kPassphraseSeparator = ":";
// Pins both lengths, so that changing either value is noticed at compile time.
static_assert(kPassphraseLabel.size() == 36 && kPassphraseSeparator.size() == 1);
// A token file is a few kilobytes; anything far larger is not ours and is
// not read into memory.
constexpr std::size_t kMaxCacheFileBytes = 1 << 20;
// The AES block size, used both as room for padding and to check ciphertext lengths.
constexpr std::size_t kBlock = 16;

// Turns an errno value into the C library's message text for logs and error results.
std::string errno_text(int err) { return std::strerror(err); }

// Frees the cipher context whenever a CipherCtx goes out of scope or is reset.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Carries no detail, so this failure's log line shows only the path.
CacheDecodeError not_decryptable() { return {CacheDecodeError::Kind::NotDecryptable, {}}; }

// SHA-256 gives 32 bytes, which become 64 lowercase hex characters, high nibble first.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kLowerHex[digest[i] >> 4]);
    out.push_back(kLowerHex[digest[i] & 0xF]);
  }
  return out;
}

// Creates every missing folder of `dir` with mode 0700; folders that exist
// keep their mode (this is the user's roaming folder and its parents, not
// the folders of the cache).
std::optional<std::string> create_private_dirs(const std::filesystem::path& dir) {
  // The walk starts from the first component. For /home/u/.config it tries "/", then "/home", then
  // "/home/u" and so on.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int err = errno;
    // Any mkdir failure other than an existing entry stops the walk with that error's text.
    if (err != EEXIST) return errno_text(err);
    struct stat st {};
    if (::stat(partial.c_str(), &st) != 0) return errno_text(errno);
    // An existing non-folder on the way, such as a regular file, yields the ENOTDIR text.
    if (!S_ISDIR(st.st_mode)) return errno_text(ENOTDIR);
  }
  return std::nullopt;
}

// Loops over partial writes and retries on EINTR. A zero-byte write is reported as EIO so that the
// loop cannot spin; `err` is set only on failure.
bool write_all(int fd, std::string_view bytes, int& err) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    if (n == 0) {
      err = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The whole file as text; an error text for an I/O failure, a folder, an
// oversized file or bytes that are not UTF-8.
std::expected<std::string, std::string> read_text_file(int fd) {
  // The size is checked after each append, so at most the limit plus one 8 KiB buffer is held
  // before giving up.
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxCacheFileBytes) {
      return std::unexpected(fmt::format("the file is larger than {} bytes", kMaxCacheFileBytes));
    }
  }
  // utf8_lossy replaces invalid sequences, so any difference from the input means it was not valid
  // UTF-8.
  if (util::utf8_lossy(out) != out) return std::unexpected("stream did not contain valid UTF-8");
  return out;
}

// Why the cache folder could not be opened, and which folder it was.
struct CacheDirProblem {
  util::PrivatePathError error;
  std::filesystem::path folder;
};

// Opens the cache folder <roaming>/vantrel-sql-quarn/oauth, making what is
// missing first when `create`. The two folders of the cache must be the
// user's alone (neither a symbolic link, nor another user's, nor writable
// by group or others): whoever controls them could read the tokens written
// there or plant a cache file. The roaming folder itself belongs to the
// user's desktop set-up and may well be a link; it is used as it is.
std::expected<util::UniqueFd, CacheDirProblem> open_cache_dir(
    const std::filesystem::path& cache_dir, bool create) {
  // cache_dir is <roaming>/vantrel-sql-quarn/oauth, so two parent_path steps reach the roaming
  // folder.
  const std::filesystem::path app_dir = cache_dir.parent_path();
  const std::filesystem::path base = app_dir.parent_path();
  if (create) {
    // Only the roaming folder and its parents are made here. The two cache folders are made by
    // open_private_dir with its own checks.
    if (auto problem = create_private_dirs(base)) {
      return std::unexpected(
          CacheDirProblem{{util::PrivatePathError::Kind::Failed, *problem, 0}, base});
    }
  }
  // The two cache folders are then opened relative to this descriptor rather than looked up again
  // by full path.
  util::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) {
    const int err = errno;
    // ENOENT becomes Missing, which callers treat as a plain cache miss rather than a warning.
    return std::unexpected(CacheDirProblem{
        {err == ENOENT ? util::PrivatePathError::Kind::Missing
                       : util::PrivatePathError::Kind::Failed,
         errno_text(err), err},
        base});
  }
  // The cache folder is opened relative to the app folder's descriptor in the same way.
  auto app = util::open_private_dir(base_fd.get(), app_dir.filename().c_str(), create);
  if (!app) return std::unexpected(CacheDirProblem{std::move(app).error(), app_dir});
  const std::string cache_name(kCacheFolder);
  auto cache = util::open_private_dir(app->get(), cache_name.c_str(), create);
  if (!cache) return std::unexpected(CacheDirProblem{std::move(cache).error(), cache_dir});
  return std::move(*cache);
}

void warn_refused_dir(const CacheDirProblem& problem, const logging::SpanContext* span,
                      CacheFolderWarning* once) {
  // claim lets a warning through only for its first caller, so one CacheFolderWarning yields at
  // most one warning. Without one, every call warns.
  if (once != nullptr && !once->claim()) return;
  QUARN_LOG_IN(span, logging::Level::Warn, kModule,
            "Token cache folder {} is not used: {}; going on without the token cache",
            problem.folder.string(), problem.error.reason);
}

// A fresh name for the temporary file beside `stem`.json; none when the
// random source fails.
std::optional<std::string> temp_file_name(const std::string& stem) {
  unsigned char bytes[6];
  // Six random bytes give 12 hex characters, for example "<stem>.0a1b2c3d4e5f.tmp".
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = stem + ".";
  for (unsigned char b : bytes) {
    out.push_back(kLowerHex[b >> 4]);
    out.push_back(kLowerHex[b & 0xF]);
  }
  return out + ".tmp";
}

}  // namespace

// Keys and scopes keep a fixed order, so scopes ["a","b"] and ["b","a"] name different cache
// files. Each value is escaped as a JSON string.
std::string cache_key_json(std::string_view host, std::string_view client_id,
                           const std::vector<std::string>& scopes) {
  std::string out = "{\"host\":";
  util::append_json_string(out, host);
  out += ",\"client_id\":";
  util::append_json_string(out, client_id);
  out += ",\"scopes\":[";
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    if (i > 0) out.push_back(',');
    util::append_json_string(out, scopes[i]);
  }
  out += "]}";
  return out;
}

std::optional<std::filesystem::path> token_cache_path(std::string_view host,
                                                      std::string_view client_id,
                                                      const std::vector<std::string>& scopes) {
  // Without a roaming folder there is no path, and every cache operation is skipped.
  std::optional<std::filesystem::path> base = platform::roaming_app_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppFolder / kCacheFolder /
         (sha256_hex(cache_key_json(host, client_id, scopes)) + ".json");
}

// The result is the label, then ":", then the login name; the login name "u1" gives the label
// followed by ":u1".
std::string default_cache_passphrase() {
  std::string out(kPassphraseLabel);
  out += kPassphraseSeparator;
  out += platform::login_name();
  return out;
}

std::expected<CacheEnvelope, CacheDecodeError> parse_cache_envelope(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    // Strips ASCII whitespace, so a file with line breaks or a trailing newline still decodes
    // under the strict base64 rules.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    compact.push_back(c);
  }
  auto decoded = client::decode_base64_strict(compact);
  if (!decoded) return std::unexpected(not_decryptable());
  const std::string& bytes = *decoded;
  // CBC with PKCS#7 padding always produces at least one block, so anything shorter than salt, IV
  // and one block cannot be an entry.
  if (bytes.size() < kCacheSaltBytes + kCacheIvBytes + kBlock) {
    return std::unexpected(not_decryptable());
  }
  CacheEnvelope out;
  out.salt = bytes.substr(0, kCacheSaltBytes);
  out.iv = bytes.substr(kCacheSaltBytes, kCacheIvBytes);
  out.ciphertext = bytes.substr(kCacheSaltBytes + kCacheIvBytes);
  // A ciphertext that is not whole blocks cannot be AES-CBC output.
  if (out.ciphertext.size() % kBlock != 0) return std::unexpected(not_decryptable());
  return out;
}

CacheKeyBytes derive_cache_key(std::string_view passphrase, std::string_view salt) {
  CacheKeyBytes key{};
  // Only fails on allocation failure; a zero key then decrypts nothing.
  PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), kCachePbkdf2Rounds, EVP_sha256(),
                    static_cast<int>(key.size()), key.data());
  return key;
}

std::expected<OAuthToken, CacheDecodeError> decrypt_cache_envelope(const CacheEnvelope& envelope,
                                                                    const CacheKeyBytes& key) {
  // Rechecked here because an envelope can reach this function without coming from
  // parse_cache_envelope.
  if (envelope.iv.size() != kCacheIvBytes || envelope.ciphertext.empty() ||
      envelope.ciphertext.size() % kBlock != 0) {
    return std::unexpected(not_decryptable());
  }
  // Freeing the context wipes the expanded key schedule.
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(not_decryptable());
  // One extra block of room for what DecryptUpdate and DecryptFinal may write together.
  std::string plain(envelope.ciphertext.size() + kBlock, '\0');
  int n1 = 0;
  int n2 = 0;
  // EVP checks PKCS#7 padding in DecryptFinal: last byte n in 1..16 and the
  // last n bytes all n.
  const bool ok =
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                         reinterpret_cast<const unsigned char*>(envelope.iv.data())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &n1,
                        reinterpret_cast<const unsigned char*>(envelope.ciphertext.data()),
                        static_cast<int>(envelope.ciphertext.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + n1, &n2) ==
          1;
  // Freed before the plaintext is used, on both the success and failure paths.
  ctx.reset();
  if (!ok) {
    // Wipes whatever partial plaintext was written before the failure.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(not_decryptable());
  }
  // n1 + n2 excludes the padding bytes. For example, 112 bytes of ciphertext holding 100 bytes of
  // JSON give n1 + n2 = 100.
  plain.resize(static_cast<std::size_t>(n1 + n2));
  Result<OAuthToken> token = OAuthToken::from_json(plain);
  // The token's fields are separate strings, so wiping the JSON buffer leaves the returned token
  // intact.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!token) {
    return std::unexpected(
        CacheDecodeError{CacheDecodeError::Kind::NotAToken, token.error().message});
  }
  return std::move(*token);
}

std::expected<OAuthToken, CacheDecodeError> decrypt_cache_text(std::string_view text,
                                                               std::string_view passphrase) {
  auto envelope = parse_cache_envelope(text);
  if (!envelope) return std::unexpected(std::move(envelope).error());
  CacheKeyBytes key = derive_cache_key(passphrase, envelope->salt);
  auto token = decrypt_cache_envelope(*envelope, key);
  // The derived key is wiped whether decryption succeeded or not.
  OPENSSL_cleanse(key.data(), key.size());
  return token;
}

std::expected<std::string, std::string> encrypt_cache_text(const OAuthToken& token,
                                                           std::string_view passphrase) {
  std::string plain = token.to_json();
  unsigned char salt_iv[kCacheSaltBytes + kCacheIvBytes];
  // Salt and IV come from one random draw, new for each save, so the same token encrypts
  // differently every time.
  if (RAND_bytes(salt_iv, sizeof salt_iv) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected("the random generator failed");
  }
  const std::string_view salt(reinterpret_cast<const char*>(salt_iv), kCacheSaltBytes);
  CacheKeyBytes key = derive_cache_key(passphrase, salt);
  // The content starts with salt || IV, the layout parse_cache_envelope splits.
  std::string content(reinterpret_cast<const char*>(salt_iv), sizeof salt_iv);
  // Room for the plaintext plus one full block of padding.
  content.resize(sizeof salt_iv + plain.size() + kBlock);
  unsigned char* out = reinterpret_cast<unsigned char*>(content.data()) + sizeof salt_iv;
  int n1 = 0;
  int n2 = 0;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(),
                                salt_iv + kCacheSaltBytes) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) == 1;
  ctx.reset();
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!ok) return std::unexpected("the cipher failed");
  // Padding fills to the next multiple of 16. 100 bytes of JSON give 112 bytes, and exactly 96
  // bytes give 112 because a full padding block is added.
  content.resize(sizeof salt_iv + static_cast<std::size_t>(n1 + n2));
  return base64_encode(content);
}

std::optional<OAuthToken> load_cached_token(std::string_view host, std::string_view client_id,
                                            const std::vector<std::string>& scopes,
                                            std::string_view passphrase,
                                            const logging::SpanContext* span,
                                            CacheFolderWarning* folder_warning) {
  std::optional<std::filesystem::path> path = token_cache_path(host, client_id, scopes);
  if (!path) return std::nullopt;
  // Logged at debug because a missing entry is the normal first-run case.
  auto miss = [&] {
    QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Token cache miss: file does not exist at {}",
              path->string());
    return std::nullopt;
  };
  auto dir = open_cache_dir(path->parent_path(), false);
  if (!dir) {
    // A missing or unopenable folder counts as a miss. Only a refused folder is warned about.
    if (dir.error().error.kind != util::PrivatePathError::Kind::Refused) return miss();
    warn_refused_dir(dir.error(), span, folder_warning);
    return std::nullopt;
  }
  const std::string name = path->filename().string();
  auto file = util::open_private_file_for_reading(dir->get(), name.c_str());
  // A missing file is a miss. Any other open error falls through to the read-failure warning with
  // its reason.
  if (!file && file.error().kind == util::PrivatePathError::Kind::Missing) return miss();
  auto text = file ? read_text_file(file->get())
                   : std::expected<std::string, std::string>(std::unexpect, file.error().reason);
  if (!text) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to read token cache at {}: {}",
              path->string(), text.error());
    return std::nullopt;
  }
  auto token = decrypt_cache_text(*text, passphrase);
  if (!token) {
    // The entry decrypted but its JSON is not a token; the detail names the problem without token
    // values.
    if (token.error().kind == CacheDecodeError::Kind::NotAToken) {
      QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Token cache corrupted at {}, ignoring: {}",
                path->string(), token.error().detail);
    } else {
      QUARN_LOG_IN(span, logging::Level::Warn, kModule,
                "Token cache at {} could not be decrypted (wrong passphrase, or the file is "
                "corrupt); ignoring it and re-authenticating",
                path->string());
    }
    return std::nullopt;
  }
  QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Token cache hit: loaded from {}", path->string());
  return std::move(*token);
}

void save_cached_token(std::string_view host, std::string_view client_id,
                       const std::vector<std::string>& scopes, const OAuthToken& token,
                       std::string_view passphrase, const logging::SpanContext* span,
                       CacheFolderWarning* folder_warning) {
  std::optional<std::filesystem::path> path = token_cache_path(host, client_id, scopes);
  // The save is skipped when there is no roaming folder to hold the cache.
  if (!path) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule,
              "Cannot determine cache directory, token will not be cached");
    return;
  }
  const std::filesystem::path dir = path->parent_path();
  // Unlike load and remove, this makes any missing folders first.
  auto dir_fd = open_cache_dir(dir, true);
  if (!dir_fd) {
    if (dir_fd.error().error.kind == util::PrivatePathError::Kind::Refused) {
      warn_refused_dir(dir_fd.error(), span, folder_warning);
    } else {
      QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to create cache directory {}: {}",
                dir_fd.error().folder.string(), dir_fd.error().error.reason);
    }
    return;
  }
  auto text = encrypt_cache_text(token, passphrase);
  if (!text) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to serialize token for cache: {}",
              text.error());
    return;
  }
  // A unique name keeps two saves of one key from writing into each other's
  // temporary file; O_EXCL makes sure it is a new file of ours.
  const std::string stem = path->stem().string();
  std::string temp_name;
  // Starts as the random-generator failure, so that failure is what gets reported if no name can
  // be drawn at all.
  std::expected<util::UniqueFd, util::PrivatePathError> temp =
      std::unexpected(util::PrivatePathError{util::PrivatePathError::Kind::Failed,
                                             "the random generator failed", 0});
  // Up to 8 names are tried. A new name is drawn only when the last one already exists; any other
  // error or a failed draw stops the loop.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::optional<std::string> name = temp_file_name(stem);
    if (!name) break;
    temp_name = std::move(*name);
    temp = util::create_private_file(dir_fd->get(), temp_name.c_str());
    if (temp || temp.error().code != EEXIST) break;
  }
  // Used only in messages. It falls back to "<stem>.tmp" when no name was ever drawn.
  const std::string temp_path = (dir / (temp_name.empty() ? stem + ".tmp" : temp_name)).string();
  if (!temp) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to create temp cache file {}: {}",
              temp_path, temp.error().reason);
    return;
  }
  int err = 0;
  bool written = write_all(temp->get(), *text, err);
  // On disk before the rename, so a crash never leaves an empty cache file.
  if (written && ::fsync(temp->get()) != 0) {
    err = errno;
    written = false;
  }
  // Closes the temporary file before it is renamed or removed.
  temp = util::UniqueFd();
  if (!written) {
    QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to write token cache to {}: {}", temp_path,
              errno_text(err));
    ::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
    return;
  }
  const std::string name = path->filename().string();
  // Both names are in the same folder, so renameat replaces an existing entry in one step and
  // readers see either the old or the new file.
  if (::renameat(dir_fd->get(), temp_name.c_str(), dir_fd->get(), name.c_str()) != 0) {
    const int rename_err = errno;
    QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to rename temp cache file {} to {}: {}",
              temp_path, path->string(), errno_text(rename_err));
    ::unlinkat(dir_fd->get(), temp_name.c_str(), 0);
    return;
  }
  QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Token cached successfully at {}", path->string());
}

void remove_cached_token(std::string_view host, std::string_view client_id,
                         const std::vector<std::string>& scopes,
                         const logging::SpanContext* span,
                         CacheFolderWarning* folder_warning) {
  std::optional<std::filesystem::path> path = token_cache_path(host, client_id, scopes);
  if (!path) return;
  auto dir = open_cache_dir(path->parent_path(), false);
  // A missing folder means there is nothing to remove, so that case logs nothing.
  if (!dir) {
    if (dir.error().error.kind == util::PrivatePathError::Kind::Refused) {
      warn_refused_dir(dir.error(), span, folder_warning);
    } else if (dir.error().error.kind == util::PrivatePathError::Kind::Failed) {
      QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to remove token cache at {}: {}",
                path->string(), dir.error().error.reason);
    }
    return;
  }
  const std::string name = path->filename().string();
  if (::unlinkat(dir->get(), name.c_str(), 0) == 0) {
    QUARN_LOG_IN(span, logging::Level::Debug, kModule, "Removed rejected token cache entry at {}",
              path->string());
    return;
  }
  const int err = errno;
  // An entry that is already gone is not an error.
  if (err == ENOENT) return;
  QUARN_LOG_IN(span, logging::Level::Warn, kModule, "Failed to remove token cache at {}: {}",
            path->string(), errno_text(err));
}

}  // namespace quarn::auth::oauth
