/*
 * Seals texts with DPAPI for the current user and stores the blob as base64 behind a prefix.
 * protect_secret and unprotect_secret mirror each other: both pass the same entropy, forbid any
 * prompt and hold DPAPI's output in a LocalBlob. No key is kept here, as Windows manages it.
 */
#include "platform/secret.hpp"

#include <string>

#include "platform/text.hpp"
#include "platform/win32.hpp"

#include <dpapi.h>
#include <wincrypt.h>

namespace pennark::platform {
namespace {

constexpr std::string_view kPrefix = "dpapi1:";
// Recognized only to give a clearer message; must stay equal to the prefix the Linux code writes.
constexpr std::string_view kLinuxPrefix = "pks1:";
// Optional entropy: keeps other programs of the same user from opening the
// blob by accident through a plain CryptUnprotectData call.
constexpr char kEntropy[] = "com.pennark.desktop/secret/v1";

const std::string kProtect = "无法加密保存密码";
const std::string kUnprotect = "无法解开保存的密码";

// DPAPI allocates its output with LocalAlloc and leaves freeing to the caller. The bytes are wiped
// first because after decryption they are the plain text.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  ~LocalBlob() {
    if (blob.pbData) {
      SecureZeroMemory(blob.pbData, blob.cbData);
      LocalFree(blob.pbData);
    }
  }
};

DATA_BLOB entropy() {
  // Leaves out the terminating NUL. Changing these bytes makes blobs sealed earlier impossible to
  // open.
  return DATA_BLOB{static_cast<DWORD>(sizeof kEntropy - 1), reinterpret_cast<BYTE*>(const_cast<char*>(kEntropy))};
}

std::string encode64(const BYTE* data, DWORD size) {
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  DWORD length = 0;
  if (size == 0) return {};
  // With no buffer the call reports the length including the NUL; the second call sets it without.
  // Three bytes give 5, then 4. An empty result means failure to protect_secret.
  if (!CryptBinaryToStringA(data, size, flags, nullptr, &length)) return {};
  std::string out(length, '\0');
  if (!CryptBinaryToStringA(data, size, flags, out.data(), &length)) return {};
  out.resize(length);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

bool decode64(std::string_view text, std::string& out) {
  DWORD length = 0;
  // CryptStringToBinaryA takes length 0 to mean a NUL-terminated string, which a string_view does
  // not promise.
  if (text.empty()) return false;
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64, nullptr, &length,
                            nullptr, nullptr)) {
    return false;
  }
  out.assign(length, '\0');
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                            reinterpret_cast<BYTE*>(out.data()), &length, nullptr, nullptr)) {
    return false;
  }
  out.resize(length);
  return true;
}

}  // namespace

std::expected<std::string, std::string> protect_secret(std::string_view text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()), reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB extra = entropy();
  LocalBlob out;
  if (!CryptProtectData(&in, L"Pennark", &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::unexpected(kProtect + "：" + last_error_text());
  }
  const std::string encoded = encode64(out.blob.pbData, out.blob.cbData);
  if (encoded.empty()) return std::unexpected(kProtect + "：" + last_error_text());
  return std::string(kPrefix) + encoded;
}

std::expected<std::string, std::string> unprotect_secret(std::string_view sealed) {
  if (sealed.starts_with(kLinuxPrefix)) {
    return std::unexpected(kUnprotect + "：它是在另一种系统上保存的，请重新输入密码");
  }
  std::string bytes;
  if (!sealed.starts_with(kPrefix) || !decode64(sealed.substr(kPrefix.size()), bytes)) {
    return std::unexpected(kUnprotect + "：内容格式不对，请重新输入密码");
  }
  DATA_BLOB in{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  DATA_BLOB extra = entropy();
  LocalBlob out;
  // Fails for another user's blob or different entropy; with UI forbidden it returns an error
  // where it would otherwise prompt.
  if (!CryptUnprotectData(&in, nullptr, &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    return std::unexpected(kUnprotect + "：它不是用这台电脑上这个账户保存的（" + last_error_text() +
                           "），请重新输入密码");
  }
  // The copy is made before `out` is destroyed and wipes its buffer.
  return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
}

}  // namespace pennark::platform
