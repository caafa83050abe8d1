/*
 * Turns bytes into base64 text and back, and checks or repairs UTF-8. Both base64 directions rest
 * on one alphabet: the encoder indexes it, the decoder looks characters up in a reverse table
 * built from it at compile time. Both UTF-8 functions walk their input with the same sequence
 * checker and differ only in what they do when it returns 0. Nothing is kept between calls, so
 * they can come in any order.
 */
#include "dav/codec.hpp"

#include <array>
#include <cstdint>
#include <cstdio>

namespace pennark::dav {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its 6-bit value, or to -1 outside the alphabet. "=" is -1 too, so the decoder has
// to deal with padding before it looks a character up.
constexpr std::array<std::int8_t, 256> make_decode_table() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  // Stops at 64 so that the NUL ending kAlphabet does not become a valid symbol.
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = make_decode_table();

std::string describe_byte(unsigned char byte) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "0x%02X", byte);
  return buffer;
}

// Length of the valid UTF-8 sequence starting at bytes[i], or 0 when the
// bytes there do not start one. `consumed` receives the length of the maximal
// subpart that is replaced by one U+FFFD.
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& consumed) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  const unsigned char lead = at(i);
  // At least one byte counts as consumed even on failure; otherwise utf8_lossy would never get
  // past a bad byte.
  consumed = 1;
  if (lead < 0x80) return 1;
  std::size_t need;
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; like stray
  // continuation bytes, they end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values above
    // U+10FFFF (F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // For E2 82 41 the second byte fits and the third does not: the result is 0 with consumed at 2,
  // so 41 is read again as "A".
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= bytes.size()) return 0;
    const unsigned char c = at(i + k);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    if (c < lo || c > hi) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into the rest of
  // the group.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A lone "M" gives 19 and 16, so "TQ==": the low four bits of the second symbol are zero, as
  // base64_decode demands.
  if (rest == 1) {
    const std::uint32_t group = byte(i) << 16;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[group >> 18 & 63];
    out += kAlphabet[group >> 12 & 63];
    out += kAlphabet[group >> 6 & 63];
    out += '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  // Report a character outside the alphabet first: it is the likelier fault
  // (a line break, a URL-safe alphabet) and says where it is.
  std::size_t padding_at = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      // Only the first "=" is remembered; padding_at equal to the size means none was seen.
      if (padding_at == text.size()) padding_at = i;
      continue;
    }
    if (kDecode[c] < 0)
      return std::unexpected("invalid character " + describe_byte(c) + " at offset " + std::to_string(i));
    if (padding_at != text.size())
      return std::unexpected("padding before the end at offset " + std::to_string(padding_at));
  }
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid length " + std::to_string(text.size()) + " (not a multiple of 4)");
  }
  // The scan refused data after "=", so everything from padding_at on is padding. With at most
  // two, it lies wholly in the last group.
  const std::size_t pad = text.size() - padding_at;
  if (pad > 2) return std::unexpected("invalid padding at offset " + std::to_string(padding_at));

  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::size_t data = last ? 4 - pad : 4;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const std::uint32_t value =
          k < data ? static_cast<std::uint32_t>(kDecode[static_cast<unsigned char>(text[i + k])]) : 0;
      group = group << 6 | value;
    }
    // Non-canonical encodings carry bits that the padding says do not exist.
    const std::uint32_t stray = data == 2 ? group & 0xFFFF : data == 3 ? group & 0xFF : 0;
    // "TR==" gives the group 0x4D1000, whose low 16 bits are not zero, so "R" at offset 1 is
    // reported; "TQ==" leaves 0x4D0000 and passes.
    if (stray != 0) {
      return std::unexpected("invalid last symbol " + describe_byte(static_cast<unsigned char>(text[i + data - 1])) +
                             " at offset " + std::to_string(i + data - 1));
    }
    out += static_cast<char>(group >> 16 & 0xFF);
    if (data >= 3) out += static_cast<char>(group >> 8 & 0xFF);
    if (data == 4) out += static_cast<char>(group & 0xFF);
  }
  return out;
}

// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t consumed;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, i, consumed);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// The result can be longer than the input, since one bad byte becomes the three bytes of U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t consumed;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = utf8_sequence(bytes, i, consumed);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace pennark::dav
