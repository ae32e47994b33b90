// The token cache file's decoding: white space, strict Base64, the layout
// of salt, IV and ciphertext, AES-256-CBC with its padding check and the
// token document inside.
//
// The key is derived once (the 65536 PBKDF2 rounds per input would leave no
// time to fuzz); the input is tried both as a whole file text and, encrypted
// with that key, as the plaintext.
//
// Properties: decoding never crashes; an accepted envelope has a 16-byte
// salt and IV and whole 16-byte blocks; a token file written by the cache
// reads back to its token under the same passphrase.
#include <cstddef>
#include <cstdint>

#include "auth/oauth/token_cache.h"
#include "fuzz_support.h"

namespace {

using namespace quarn::auth::oauth;
using quarn::fuzz::shown;

const CacheKeyBytes& fixed_key() {
  static const CacheKeyBytes key = derive_cache_key("fuzz", std::string(16, 's'));
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = quarn::fuzz::as_text(data, size);
  auto envelope = parse_cache_envelope(text);
  if (envelope) {
    QUARN_FUZZ_CHECK(envelope->salt.size() == 16 && envelope->iv.size() == 16 &&
                         !envelope->ciphertext.empty() && envelope->ciphertext.size() % 16 == 0,
                     "accepted envelope of {} has a bad layout", shown(text));
    auto token = decrypt_cache_envelope(*envelope, fixed_key());
    if (token) (void)token->to_json();
  }
  // The input as a token document: when it reads as a token, its cache file
  // must read back to the same token.
  if (auto token = OAuthToken::from_json(text)) {
    static const std::string pass = "fuzz-pass";
    auto file = encrypt_cache_text(*token, pass);
    QUARN_FUZZ_CHECK(file.has_value(), "encryption failed for {}", shown(text));
    auto back = decrypt_cache_text(*file, pass);
    QUARN_FUZZ_CHECK(back.has_value() && *back == *token, "cache file of {} does not read back",
                     shown(text));
  }
  return 0;
}
