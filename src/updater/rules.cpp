/*
 * Makes the updater's decisions that need neither network nor disk: which manifest URL to use,
 * which addresses a download may have, where a build's blobs lie, how versions rank, and whether a
 * digest or signature holds. The functions keep no state between calls, so none depends on an
 * earlier one. OpenSSL objects are held in owning pointers and freed on each return path. Refusals
 * come back as text for the user.
 */
#include "updater/rules.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <charconv>
#include <memory>

#ifndef PENNARK_UPDATE_DEFAULT_URL
#define PENNARK_UPDATE_DEFAULT_URL "https://update.pennark.app/pennark/pc/latest.json"
#endif

namespace pennark::updater {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An empty text passes, so a caller that needs at least one digit has to test for that itself, as
// parse_version does.
bool all_digits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The authority of a plain http URL names this machine: the host exactly,
// an optional port, and nothing else (no user part that would move the host).
bool is_local_authority(std::string_view authority) {
  for (const std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
    if (!authority.starts_with(host)) continue;
    const std::string_view rest = authority.substr(host.size());
    if (rest.empty()) return true;
    // Six characters are a colon and five digits: ":8080" passes, while ".example.com" or
    // "@example.com" after the host name does not.
    if (rest.front() == ':' && rest.size() <= 6 && all_digits(rest.substr(1))) return true;
  }
  return false;
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Standard base64 with "=" padding, nothing else allowed.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" is padding only in the last two places, and in the second to last only when another "="
    // follows: "QQ==" and "QUI=" pass, "Q=Q=" does not. The size test above keeps size - 2 from
    // wrapping.
    const bool padding = c == '=' && i >= text.size() - 2 && (i == text.size() - 1 || text.back() == '=');
    if (!letter && !padding) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int written =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (written < 0) return std::nullopt;
  // EVP_DecodeBlock yields three bytes for four characters and counts padding as zero bytes, so
  // the surplus is cut here. A signature of 88 characters ending in "==" gives 66, then 64, the
  // length of an Ed25519 signature.
  std::size_t length = static_cast<std::size_t>(written);
  if (text.ends_with("==")) {
    length -= 2;
  } else if (text.ends_with("=")) {
    length -= 1;
  }
  out.resize(length);
  return out;
}

}  // namespace

std::string manifest_url(const std::optional<std::string>& argument,
                         const std::function<std::optional<std::string>(const char*)>& getenv) {
  if (argument && !trimmed(*argument).empty()) return *argument;
  if (auto set = getenv("PENNARK_UPDATE_URL"); set && !trimmed(*set).empty()) return *set;
  return PENNARK_UPDATE_DEFAULT_URL;
}

std::optional<std::string> check_download_url(std::string_view url) {
  if (url.starts_with("https://")) return std::nullopt;
  if (url.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (is_local_authority(authority)) return std::nullopt;
  }
  return "拒绝从非 https 地址下载：" + std::string(url);
}

std::expected<std::string, std::string> blob_base_url(std::string_view web_base, std::string_view manifest_url) {
  std::string_view base = web_base;
  if (base.empty()) {
    const auto slash = manifest_url.rfind('/');
    if (slash == std::string_view::npos) return std::unexpected("清单里没给资源地址");
    base = manifest_url.substr(0, slash + 1);
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/";
}

// Drops everything from the first "-" or "+", then reads the pieces between dots. A piece that is
// empty, not all digits or too large for 64 bits becomes 0: "1.x.3-rc1" gives 1, 0, 3, and an
// empty text gives a single 0.
std::vector<std::uint64_t> parse_version(std::string_view version) {
  version = version.substr(0, version.find_first_of("-+"));
  std::vector<std::uint64_t> numbers;
  while (true) {
    const auto dot = version.find('.');
    const std::string_view piece = trimmed(version.substr(0, dot));
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    const bool whole =
        error == std::errc() && end == piece.data() + piece.size() && !piece.empty() && all_digits(piece);
    numbers.push_back(whole ? value : 0);
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

// Numbers are compared, not characters: "1.10" is above "1.9", and "1.2" equals "1.2.0".
std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
    const std::uint64_t l = i < left.size() ? left[i] : 0;
    const std::uint64_t r = i < right.size() ? right[i] : 0;
    if (l != r) return l <=> r;
  }
  return std::strong_ordering::equal;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first, so byte 0xA7 becomes "a7". Digests are compared as text elsewhere, so
    // the lower case matters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::optional<std::string> signature_problem(std::string_view bytes, std::string_view signature_b64,
                                             std::string_view public_key_pem) {
  const std::unique_ptr<BIO, BioFree> bio(
      BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  const std::unique_ptr<EVP_PKEY, PkeyFree> key(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr)
                                                    : nullptr);
  if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return "程序里的发布公钥不可用";
  const auto signature = decode_base64(trimmed(signature_b64));
  if (!signature) return "签名不是 base64 文本";
  const std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 hashes the message itself; it also needs the one-shot
  // EVP_DigestVerify rather than piecewise updates.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return "签名无法检查";
  const int verified =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Only 1 means verified; 0 and negative results, for a mismatch or a malformed signature, are
  // refused alike.
  if (verified != 1) return "签名与清单内容不符";
  return std::nullopt;
}

}  // namespace pennark::updater
