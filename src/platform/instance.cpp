/*
 * Derives the rendezvous name from a library path and converts a handover to and from JSON. Both
 * starts must compute the same key to meet, and what `encode` writes is what `decode` accepts.
 */
#include "platform/instance.hpp"

#include <openssl/evp.h>

#include "platform/instance_wire.hpp"

namespace pennark::platform {

std::string instance_key(const std::filesystem::path& library) {
  // A relative path is resolved against the current folder, and "." and ".." are folded by text
  // alone.
  const std::string name = std::filesystem::absolute(library).lexically_normal().generic_string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  // 64 bits tell libraries apart and keep the socket path short.
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    // Each byte gives two digits, high half first: 0xa7 becomes "a7", so 8 bytes make 16
    // characters.
    key.push_back(kHex[digest[i] >> 4]);
    key.push_back(kHex[digest[i] & 15]);
  }
  return key;
}

namespace wire {

std::string encode(const Handover& handover) {
  nlohmann::json message = {{"files", handover.files}, {"startup_id", handover.startup_id}};
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> decode(std::string_view text) {
  const auto message = nlohmann::json::parse(text, nullptr, false);
  // With exceptions off, a parse error gives a discarded value, which is not an object either.
  if (!message.is_object()) return std::nullopt;
  Handover handover;
  const auto files = message.find("files");
  if (files == message.end() || !files->is_array()) return std::nullopt;
  for (const auto& file : *files) {
    // One entry of the wrong type rejects the whole message, while a bad `startup_id` is just left
    // empty.
    if (!file.is_string()) return std::nullopt;
    handover.files.push_back(file.get<std::string>());
  }
  if (const auto id = message.find("startup_id"); id != message.end() && id->is_string()) {
    handover.startup_id = id->get<std::string>();
  }
  return handover;
}

}  // namespace wire
}  // namespace pennark::platform
