/*
 * Chooses the MIME type of a served file, trusting its first bytes over its name. content_type_for
 * asks sniff_binary first, which walks the signature table and returns the first match. When
 * nothing matches, or the path ends in .svg, a chain of extension tests decides, with text/html as
 * the last resort.
 */
#include "assets/content_type.hpp"

#include <array>

namespace pennark::assets {
namespace {

// Bytes expected at a fixed offset and the type they stand for. Order matters in the table:
// "ftypavif" must come before "ftyp", since both are tested at offset 4 and the shorter one would
// claim AVIF images as MP4. The sv suffix keeps zero bytes inside a magic; without it
// "\x00\x00\x01\x00" would become empty and match any body.
struct Signature {
  std::size_t offset;
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Common binary formats a UI folder may hold. Text formats are never sniffed.
constexpr std::array kSignatures{
    Signature{0, "\x89PNG\r\n\x1a\n"sv, "image/png"sv},
    Signature{0, "\xff\xd8\xff"sv, "image/jpeg"sv},
    Signature{0, "GIF87a"sv, "image/gif"sv},
    Signature{0, "GIF89a"sv, "image/gif"sv},
    Signature{8, "WEBP"sv, "image/webp"sv},
    Signature{0, "BM"sv, "image/bmp"sv},
    Signature{0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"sv},
    Signature{0, "II*\x00"sv, "image/tiff"sv},
    Signature{0, "MM\x00*"sv, "image/tiff"sv},
    Signature{4, "ftypavif"sv, "image/avif"sv},
    Signature{0, "wOFF"sv, "font/woff"sv},
    Signature{0, "wOF2"sv, "font/woff2"sv},
    Signature{0, "\x00\x01\x00\x00\x00"sv, "font/ttf"sv},
    Signature{0, "OTTO"sv, "font/otf"sv},
    Signature{0, "ID3"sv, "audio/mpeg"sv},
    Signature{0, "OggS"sv, "audio/ogg"sv},
    Signature{8, "WAVE"sv, "audio/x-wav"sv},
    Signature{0, "fLaC"sv, "audio/x-flac"sv},
    Signature{4, "ftyp"sv, "video/mp4"sv},
    Signature{0, "\x1a\x45\xdf\xa3"sv, "video/webm"sv},
    Signature{0, "PK\x03\x04"sv, "application/zip"sv},
    Signature{0, "\x1f\x8b"sv, "application/gzip"sv},
    Signature{0, "7z\xbc\xaf\x27\x1c"sv, "application/x-7z-compressed"sv},
    Signature{0, "Rar!\x1a\x07"sv, "application/vnd.rar"sv},
    Signature{0, "%PDF-"sv, "application/pdf"sv},
    Signature{0, "\0asm"sv, "application/wasm"sv},
};

}  // namespace

std::string_view sniff_binary(std::string_view body) {
  for (const auto& sig : kSignatures) {
    // The length test must come first, because substr throws when the offset lies past the end of
    // the body.
    if (body.size() >= sig.offset + sig.magic.size() && body.substr(sig.offset, sig.magic.size()) == sig.magic) {
      // RIFF containers carry their kind at offset 8.
      if (sig.offset == 8 && body.substr(0, 4) != "RIFF") continue;
      return sig.type;
    }
  }
  return {};
}

std::string content_type_for(std::string_view served_path, std::string_view body) {
  if (!served_path.ends_with(".svg")) {
    if (auto sniffed = sniff_binary(body); !sniffed.empty()) return std::string(sniffed);
  }
  std::string_view ext;
  // Only the text after the last dot counts, so "assets/a.min.js" gives "js". Without a dot ext
  // stays empty and falls through to text/html. The comparison is case-sensitive.
  if (auto dot = served_path.rfind('.'); dot != std::string_view::npos) ext = served_path.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "csv") return "text/csv";
  if (ext == "txt") return "text/plain";
  if (ext == "rtf") return "application/rtf";
  if (ext == "mp4") return "video/mp4";
  if (ext == "bin") return "application/octet-stream";
  // pdf.js's resource files, which it fetches as bytes.
  if (ext == "wasm") return "application/wasm";
  if (ext == "bcmap") return "application/octet-stream";
  if (ext == "pfb") return "application/x-font-type1";
  if (ext == "ttf") return "font/ttf";
  if (ext == "icc") return "application/vnd.iccprofile";
  return "text/html";
}

}  // namespace pennark::assets
