/*
 * Seals short texts with AES-256-GCM under a random key that the Secret Service keeps.
 * protect_secret loads that key, creating it on first use, and returns a prefix plus the base64 of
 * nonce, ciphertext and tag; unprotect_secret splits this again and lets the tag decide whether
 * the text is given out. Both hold key_lock while they work with the key, and the helpers that
 * load it rely on their caller for that. Errors travel as user messages that begin with the action
 * that failed.
 */
#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/secret.hpp"
#include "platform/secret_linux.hpp"

namespace pennark::platform {

// Sorts the error into cancelled, unreachable or refused. The order matters: a cancelled request
// is also a G_IO_ERROR, so it has to be picked out before that whole domain is read as no answer.
// A null `error` ends in the last message with "unknown error" as its detail.
std::string keyring_failure(const std::string& action, const GError* error) {
  const std::string detail = error && error->message ? error->message : "unknown error";
  // A dismissed prompt, or a keyring without the collection asked for (the
  // user declined to create or unlock it), is an answer, not silence.
  const bool cancelled = error && error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED;
  // These D-Bus errors show that something answered. G_DBUS_ERROR_ACCESS_DENIED is therefore
  // reported as a refusal, while G_DBUS_ERROR_SERVICE_UNKNOWN falls through to the advice about
  // the desktop session.
  const bool refused = error && error->domain == G_DBUS_ERROR &&
                       (error->code == G_DBUS_ERROR_UNKNOWN_OBJECT || error->code == G_DBUS_ERROR_ACCESS_DENIED ||
                        error->code == G_DBUS_ERROR_AUTH_FAILED);
  if (cancelled) return action + "：系统密钥环的请求被取消了（" + detail + "）";
  const bool unreachable = !refused && error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  if (unreachable) {
    return action + "：系统密钥环（Secret Service）没有响应（" + detail +
           "）。请在已登录并解锁密钥环的桌面会话里运行墨舟；密码不会以明文保存";
  }
  return action + "：系统密钥环拒绝了请求（" + detail + "）";
}

namespace {

// Names the format, so unprotect_secret can tell its own texts from those sealed on Windows and
// give a fitting message.
constexpr std::string_view kPrefix = "pks1:";
constexpr std::string_view kWindowsPrefix = "dpapi1:";
// Binds each sealed text to this use of the key.
constexpr std::string_view kAssociated = "com.pennark.desktop/secret/v1";
constexpr std::size_t kKeySize = 32;
// Twelve bytes is GCM's default nonce length in OpenSSL, so no call sets it; another size here
// would need one.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Lookup and store must use the same schema and the same "purpose" value, or a stored key would
// not be found again. The entry with a null name ends the attribute list.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "com.pennark.desktop.ProtectionKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}
constexpr const char* kPurpose = "secret-protection";

// Creating the key and using it happen under one lock, so two first calls
// cannot each store a key of their own.
std::mutex key_lock;

// Wipes its bytes when destroyed. The declared destructor suppresses the implicit move, so
// std::move on a Key copies it, and each copy is wiped by its own destructor.
struct Key {
  std::array<unsigned char, kKeySize> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct ErrorDeleter {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SecretDeleter {
  void operator()(gchar* secret) const { secret_password_free(secret); }
};
struct CipherDeleter {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Each failure to talk to the keyring is told apart from a keyring that
// answered with a refusal: the first means there is no Secret Service here.

const std::string kProtect = "无法加密保存密码";
const std::string kUnprotect = "无法解开保存的密码";

std::string encode64(const unsigned char* data, std::size_t size) {
  // Four characters for every three bytes begun: a 32-byte key gives 4 * 11 = 44. EVP_EncodeBlock
  // also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((size + 2) / 3), '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> decode64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(written);
  // EVP_DecodeBlock counts the padding as data bytes.
  if (!text.empty() && text.back() == '=') --size;
  // For a 32-byte key, 44 characters decode to 33 counted bytes; the single '=' takes that back to
  // 32. Two '=' signs take off two.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// The stored key; nullopt with no error when none is stored yet.
std::expected<std::optional<Key>, std::string> load_key(const std::string& action) {
  GError* raw_error = nullptr;
  // A null result has two meanings, told apart by the error: the call failed, or no such entry
  // exists. The deleter uses secret_password_free, which wipes the text before freeing it.
  std::unique_ptr<gchar, SecretDeleter> stored(
      secret_password_lookup_sync(key_schema(), nullptr, &raw_error, "purpose", kPurpose, nullptr));
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (error) return std::unexpected(keyring_failure(action, error.get()));
  if (!stored) return std::optional<Key>{};
  auto decoded = decode64(stored.get());
  // A damaged entry is an error and not a missing key. Treated as missing, it would be replaced by
  // a new key, and everything sealed before could no longer be opened.
  if (!decoded || decoded->size() != kKeySize) {
    if (decoded) OPENSSL_cleanse(decoded->data(), decoded->size());
    return std::unexpected(action + "：系统密钥环里墨舟的密钥已损坏");
  }
  std::optional<Key> key(std::in_place);
  std::copy(decoded->begin(), decoded->end(), key->bytes.begin());
  OPENSSL_cleanse(decoded->data(), decoded->size());
  return key;
}

// Call with key_lock held. A new key is made only after a lookup that succeeded and found nothing;
// a keyring failure is passed on.
std::expected<Key, std::string> load_or_create_key() {
  auto existing = load_key(kProtect);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);

  Key key;
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return std::unexpected(kProtect + "：系统随机数不可用");
  }
  std::string text = encode64(key.bytes.data(), key.bytes.size());
  GError* raw_error = nullptr;
  const gboolean stored =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "墨舟 Pennark 密码保护密钥", text.c_str(),
                                 nullptr, &raw_error, "purpose", kPurpose, nullptr);
  // Wiped before the result is looked at, so the encoded key does not stay in memory on the
  // failure path either.
  OPENSSL_cleanse(text.data(), text.size());
  std::unique_ptr<GError, ErrorDeleter> error(raw_error);
  if (!stored || error) return std::unexpected(keyring_failure(kProtect, error.get()));
  // Read it back so that the key in use is the one the keyring keeps.
  auto kept = load_key(kProtect);
  if (!kept) return std::unexpected(kept.error());
  if (!*kept) return std::unexpected(kProtect + "：系统密钥环没有保存墨舟的密钥");
  return std::move(**kept);
}

}  // namespace

std::expected<std::string, std::string> protect_secret(std::string_view text) {
  std::lock_guard guard(key_lock);
  auto key = load_or_create_key();
  if (!key) return std::unexpected(key.error());

  // The final layout in one buffer: a 5-byte text takes 12 + 5 + 16 = 33 bytes, with the nonce at
  // 0, the ciphertext at 12 and the tag at 17. In base64 that is 44 characters, 49 with the
  // prefix.
  std::string sealed(kNonceSize + text.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each call: GCM loses its protection when a nonce repeats under the same key.
  if (RAND_bytes(out, static_cast<int>(kNonceSize)) != 1) return std::unexpected(kProtect + "：系统随机数不可用");

  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
  int written = 0;
  // The steps depend on their order: key and nonce, then the associated data (a null output marks
  // it as such), then the text, and the tag only after the final call. GCM ciphertext is as long
  // as the text, so the final call adds no bytes.
  const bool sealed_ok =
      context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key->bytes.data(), out) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(kAssociated.data()),
                        static_cast<int>(kAssociated.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), out + kNonceSize, &written, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), out + kNonceSize + written, &written) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + kNonceSize + text.size()) == 1;
  if (!sealed_ok) return std::unexpected(kProtect + "：加密失败");
  return std::string(kPrefix) + encode64(out, sealed.size());
}

std::expected<std::string, std::string> unprotect_secret(std::string_view sealed) {
  if (sealed.starts_with(kWindowsPrefix)) {
    return std::unexpected(kUnprotect + "：它是在 Windows 上保存的，请重新输入密码");
  }
  if (!sealed.starts_with(kPrefix)) return std::unexpected(kUnprotect + "：内容格式不对，请重新输入密码");
  auto bytes = decode64(sealed.substr(kPrefix.size()));
  // Nonce and tag alone are 28 bytes. Anything shorter would make the subtraction for cipher_size
  // wrap around.
  if (!bytes || bytes->size() < kNonceSize + kTagSize) {
    return std::unexpected(kUnprotect + "：内容格式不对，请重新输入密码");
  }

  // The format checks come first, so a malformed text never reaches the keyring.
  std::lock_guard guard(key_lock);
  auto key = load_key(kUnprotect);
  if (!key) return std::unexpected(key.error());
  // Unlike protect_secret, this creates no key: a new one could not open a text sealed with
  // another.
  if (!*key) return std::unexpected(kUnprotect + "：系统密钥环里没有墨舟的密钥，请重新输入密码");

  const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
  const std::size_t cipher_size = bytes->size() - kNonceSize - kTagSize;
  std::string plain(cipher_size, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::array<unsigned char, kTagSize> tag{};
  std::copy(in + kNonceSize + cipher_size, in + bytes->size(), tag.begin());

  std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter> context(EVP_CIPHER_CTX_new());
  int written = 0;
  // EVP_DecryptUpdate writes plaintext before anything is verified; only EVP_DecryptFinal_ex
  // compares the tag, which must be set by then. The associated data has to match what
  // protect_secret used.
  const bool opened =
      context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, (*key)->bytes.data(), in) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &written, reinterpret_cast<const unsigned char*>(kAssociated.data()),
                        static_cast<int>(kAssociated.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), out, &written, in + kNonceSize, static_cast<int>(cipher_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out + written, &written) == 1;
  // A different key and altered bytes fail alike here. The unverified plaintext is wiped and not
  // returned.
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(kUnprotect + "：它不是用这台电脑上这个账户的密钥保存的，请重新输入密码");
  }
  return plain;
}

}  // namespace pennark::platform
