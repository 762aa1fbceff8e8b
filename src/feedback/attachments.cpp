#include "feedback/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "core/build.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/io.h"
#include "core/json.h"
#include "core/text.h"
#include "core/time.h"
#include "core/version.h"
#include "feedback/feedback.h"
#include "state/state.h"

namespace zorv::feedback {

namespace {

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::string extensionOf(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return toLowerAscii(name.substr(dot + 1));
}

std::uint32_t bigEndian(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = 0; k < bytes; ++k) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
  return v;
}

std::uint32_t bigEndian32(std::string_view s, std::size_t at) { return bigEndian(s, at, 4); }

std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint32_t littleEndian(std::string_view s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(k)]);
  return v;
}

std::string littleEndian32(std::size_t v) {
  std::string out(4, '\0');
  for (int k = 0; k < 4; ++k) out[static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
  return out;
}

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The header chunk: its length, type, checksum, dimensions and a bit depth
// that its colour type allows.
bool pngHeaderDecodes(std::string_view data) {
  if (data.size() < 8 + 8 + 13 + 4) return false;
  if (bigEndian32(data, 8) != 13 || data.substr(12, 4) != "IHDR") return false;
  if (crc32(data.substr(12, 4 + 13)) != bigEndian32(data, 12 + 4 + 13)) return false;
  std::uint32_t width = bigEndian32(data, 16), height = bigEndian32(data, 20);
  if (width == 0 || height == 0 || width > 0x7FFFFFFF || height > 0x7FFFFFFF) return false;
  auto depth = static_cast<unsigned char>(data[24]);
  auto colour = static_cast<unsigned char>(data[25]);
  if (data[26] != 0 || data[27] != 0 || (data[28] != 0 && data[28] != 1)) return false;
  auto depth_in = [depth](std::initializer_list<int> allowed) {
    return std::find(allowed.begin(), allowed.end(), depth) != allowed.end();
  };
  switch (colour) {
    case 0:
      return depth_in({1, 2, 4, 8, 16});
    case 3:
      return depth_in({1, 2, 4, 8});
    case 2:
    case 4:
    case 6:
      return depth_in({8, 16});
    default:
      return false;
  }
}

// The chunks a PNG needs to be drawn as it was: the critical ones, colour
// and transparency, pixel size and animation. Text, EXIF, time and other
// ancillary chunks are left out.
bool pngChunkKept(std::string_view type) {
  static constexpr std::array<std::string_view, 16> kKept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM",
                                                             "gAMA", "iCCP", "sBIT", "sRGB", "cICP", "bKGD",
                                                             "pHYs", "acTL", "fcTL", "fdAT"};
  return std::find(kKept.begin(), kKept.end(), type) != kKept.end();
}

// Walks the chunks from the header to IEND: each fits, its type is four
// letters, no critical chunk is unknown, image data comes before the end.
// With kept, appends the signature and the chunks that pngChunkKept names.
bool walkPng(std::string_view data, std::string* kept) {
  if (!startsWith(data, kPngSignature) || !pngHeaderDecodes(data)) return false;
  if (kept) kept->append(kPngSignature);
  bool image_data = false;
  for (std::size_t pos = kPngSignature.size(); pos + 12 <= data.size();) {
    std::uint32_t length = bigEndian32(data, pos);
    std::string_view type = data.substr(pos + 4, 4);
    if (length > 0x7FFFFFFF || data.size() - pos - 12 < length) return false;
    if (!std::all_of(type.begin(), type.end(), isAsciiLetter)) return false;
    if (type == "IHDR" && pos != kPngSignature.size()) return false;
    bool critical = type[0] >= 'A' && type[0] <= 'Z';
    if (critical && type != "IHDR" && type != "PLTE" && type != "IDAT" && type != "IEND") return false;
    std::string_view chunk = data.substr(pos, 12 + static_cast<std::size_t>(length));
    if (kept && pngChunkKept(type)) kept->append(chunk);
    if (type == "IDAT") image_data = true;
    if (type == "IEND") return length == 0 && image_data;
    pos += chunk.size();
  }
  return false;
}

// Application segments that only say how to draw the image: JFIF, the
// colour profile and Adobe's colour transform.
bool jpegSegmentKept(unsigned char marker, std::string_view payload) {
  if (marker == 0xFE) return false;  // comment
  if (marker < 0xE0 || marker > 0xEF) return true;
  return (marker == 0xE0 && startsWith(payload, std::string_view("JFIF\0", 5))) ||
         (marker == 0xE2 && startsWith(payload, std::string_view("ICC_PROFILE\0", 12))) ||
         (marker == 0xEE && startsWith(payload, "Adobe"));
}

// A baseline, extended or progressive 8-bit frame header with 1, 3 or 4
// components.
bool jpegFrameDecodes(std::string_view sof) {
  if (sof.size() < 6) return false;
  auto precision = static_cast<unsigned char>(sof[0]);
  std::size_t height = (static_cast<std::size_t>(static_cast<unsigned char>(sof[1])) << 8) | static_cast<unsigned char>(sof[2]);
  std::size_t width = (static_cast<std::size_t>(static_cast<unsigned char>(sof[3])) << 8) | static_cast<unsigned char>(sof[4]);
  auto components = static_cast<unsigned char>(sof[5]);
  if (precision != 8 || width == 0 || height == 0) return false;
  if (components != 1 && components != 3 && components != 4) return false;
  return sof.size() == 6 + 3 * static_cast<std::size_t>(components);
}

constexpr std::string_view kExifHeader{"Exif\0\0", 6};
constexpr std::size_t kTiffHeaderBytes = 8;
constexpr std::size_t kIfdEntryBytes = 12;
constexpr std::uint32_t kOrientationTag = 0x0112;
constexpr std::uint32_t kTiffShort = 3;

// The Orientation (1 to 8) that IFD0 of an APP1 payload names when the
// payload is EXIF. Every offset is checked against the payload: anything
// malformed or out of range names none.
std::optional<int> exifOrientation(std::string_view payload) {
  if (!startsWith(payload, kExifHeader)) return std::nullopt;
  std::string_view tiff = payload.substr(kExifHeader.size());
  if (tiff.size() < kTiffHeaderBytes) return std::nullopt;
  bool big = tiff.substr(0, 2) == "MM";
  if (!big && tiff.substr(0, 2) != "II") return std::nullopt;
  auto number = [&](std::size_t at, int bytes) { return big ? bigEndian(tiff, at, bytes) : littleEndian(tiff, at, bytes); };
  if (number(2, 2) != 42) return std::nullopt;
  std::size_t ifd = number(4, 4);
  if (ifd > tiff.size() || tiff.size() - ifd < 2) return std::nullopt;
  std::size_t entries = number(ifd, 2);
  if ((tiff.size() - ifd - 2) / kIfdEntryBytes < entries) return std::nullopt;
  for (std::size_t k = 0; k < entries; ++k) {
    std::size_t at = ifd + 2 + k * kIfdEntryBytes;
    if (number(at, 2) != kOrientationTag) continue;
    std::uint32_t value = number(at + 8, 2);
    if (number(at + 2, 2) != kTiffShort || number(at + 4, 4) != 1 || value < 1 || value > 8) return std::nullopt;
    return static_cast<int>(value);
  }
  return std::nullopt;
}

// An APP1 EXIF segment whose IFD0 holds the Orientation alone.
std::string orientationSegment(int orientation) {
  using namespace std::string_literals;
  std::string payload = std::string(kExifHeader) + "MM\0\x2A\0\0\0\x08"s  // big-endian TIFF, IFD0 right after
                        + "\0\x01"s                                        // one entry:
                        + "\x01\x12\0\x03\0\0\0\x01\0"s + static_cast<char>(orientation) + "\0\0"s  // Orientation, SHORT, 1
                        + "\0\0\0\0"s;                                     // no next IFD
  std::size_t length = payload.size() + 2;
  return std::string{'\xFF', '\xE1', static_cast<char>(length >> 8), static_cast<char>(length & 0xFF)} + payload;
}

// Walks the markers from SOI to EOI: one decodable frame header before the
// first scan, every segment and scan whole. With kept, appends the image
// without comments and the application segments jpegSegmentKept refuses;
// an EXIF orientation other than the upright 1 comes back alone, where
// EXIF belongs: after SOI and a JFIF header that directly follows it.
bool walkJpeg(std::string_view data, std::string* kept) {
  if (!startsWith(data, std::string_view("\xFF\xD8", 2))) return false;
  if (kept) kept->append("\xFF\xD8", 2);
  std::size_t exif_at = kept ? kept->size() : 0;
  std::optional<int> orientation;
  bool frame = false, scanned = false;
  std::size_t i = 2;  // after SOI
  while (i < data.size()) {
    if (static_cast<unsigned char>(data[i]) != 0xFF) return false;
    while (i < data.size() && static_cast<unsigned char>(data[i]) == 0xFF) ++i;  // fill bytes
    if (i >= data.size()) return false;
    auto marker = static_cast<unsigned char>(data[i++]);
    const std::string head{'\xFF', static_cast<char>(marker)};
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      if (kept) kept->append(head);
      continue;
    }
    if (marker == 0xD9) {
      if (kept) {
        // Without the tag a viewer draws the image upright already.
        if (orientation && *orientation != 1) kept->insert(exif_at, orientationSegment(*orientation));
        kept->append(head);
      }
      return scanned;  // what follows the image is left out
    }
    if (marker == 0xD8) return false;
    if (i + 2 > data.size()) return false;
    std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(data[i])) << 8) |
                         static_cast<unsigned char>(data[i + 1]);
    if (length < 2 || i + length > data.size()) return false;
    std::string_view segment = data.substr(i, length);
    if (marker == 0xC0 || marker == 0xC1 || marker == 0xC2) {
      if (frame || !jpegFrameDecodes(segment.substr(2))) return false;
      frame = true;
    } else if ((marker >= 0xC3 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      return false;  // arithmetic, lossless or hierarchical coding: not decodable here
    }
    if (kept && jpegSegmentKept(marker, segment.substr(2))) {
      if (marker == 0xE0 && kept->size() == exif_at) exif_at += head.size() + segment.size();
      kept->append(head).append(segment);
    }
    if (kept && marker == 0xE1 && !orientation) orientation = exifOrientation(segment.substr(2));
    i += length;
    if (marker != 0xDA) continue;
    if (!frame) return false;
    // The entropy-coded data runs to the next marker that is neither a
    // stuffed zero nor a restart.
    std::size_t end = i;
    for (;; ++end) {
      if (end + 1 >= data.size()) return false;
      if (static_cast<unsigned char>(data[end]) != 0xFF) continue;
      auto next = static_cast<unsigned char>(data[end + 1]);
      if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
        ++end;
        continue;
      }
      break;
    }
    if (kept) kept->append(data.substr(i, end - i));
    i = end;
    scanned = true;
  }
  return false;
}

// The header of a lossy (key frame) or lossless bitstream: its signature
// and dimensions.
bool webpBitstreamDecodes(std::string_view type, std::string_view payload) {
  if (type == "VP8 ") {
    if (payload.size() < 10) return false;
    std::uint32_t tag = littleEndian(payload, 0, 3);
    bool key_frame = (tag & 1) == 0, shown = ((tag >> 4) & 1) == 1;
    if (!key_frame || !shown || ((tag >> 1) & 7) > 3 || payload.substr(3, 3) != "\x9D\x01\x2A") return false;
    return (littleEndian(payload, 6, 2) & 0x3FFF) != 0 && (littleEndian(payload, 8, 2) & 0x3FFF) != 0;
  }
  if (type == "VP8L") {
    if (payload.size() < 5 || static_cast<unsigned char>(payload[0]) != 0x2F) return false;
    return (littleEndian(payload, 1, 4) >> 29) == 0;  // version 0
  }
  return false;
}

constexpr std::size_t kWebpChunkHeader = 8;
constexpr unsigned char kWebpXmpFlag = 0x04;
constexpr unsigned char kWebpExifFlag = 0x08;
constexpr unsigned char kWebpAnimationFlag = 0x02;

// One chunk of a RIFF list: its type and its payload.
struct RiffChunk {
  std::string_view type;
  std::string_view payload;
};

// The chunks of list, each fitting in it; nullopt when one does not.
std::optional<std::vector<RiffChunk>> riffChunks(std::string_view list) {
  std::vector<RiffChunk> out;
  for (std::size_t pos = 0; pos < list.size();) {
    if (list.size() - pos < kWebpChunkHeader) return std::nullopt;
    std::size_t length = littleEndian(list, pos + 4, 4);
    if (list.size() - pos - kWebpChunkHeader < length) return std::nullopt;
    std::size_t padded = std::min(kWebpChunkHeader + length + (length & 1), list.size() - pos);
    out.push_back({list.substr(pos, 4), list.substr(pos + kWebpChunkHeader, length)});
    pos += padded;
  }
  return out;
}

std::string riffChunk(std::string_view type, std::string_view payload) {
  std::string out = std::string(type) + littleEndian32(payload.size()) + std::string(payload);
  if (payload.size() & 1) out += '\0';
  return out;
}

// The frames of an animation keep their bitstreams only.
bool webpFrame(std::string_view payload, std::string* kept) {
  if (payload.size() < 16) return false;
  auto chunks = riffChunks(payload.substr(16));
  if (!chunks) return false;
  std::string frame(payload.substr(0, 16));
  bool image = false;
  for (const auto& c : *chunks) {
    if (c.type == "VP8 " || c.type == "VP8L") {
      if (!webpBitstreamDecodes(c.type, c.payload)) return false;
      image = true;
    } else if (c.type != "ALPH") {
      continue;
    }
    frame += riffChunk(c.type, c.payload);
  }
  if (kept) kept->append(riffChunk("ANMF", frame));
  return image;
}

// Walks the RIFF container: its size, every chunk's size, a simple
// (lossy or lossless) or extended image whose bitstream headers decode.
// With kept, appends the image without EXIF, XMP and unknown chunks (the
// extended header's flags follow) and without what follows the container.
bool walkWebp(std::string_view data, std::string* kept) {
  if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") return false;
  std::size_t riff = littleEndian(data, 4, 4);
  if (riff < 4 + kWebpChunkHeader || data.size() - 8 < riff) return false;
  auto chunks = riffChunks(data.substr(12, riff - 4));
  if (!chunks || chunks->empty()) return false;
  const RiffChunk& first = (*chunks)[0];
  std::string body;
  if (first.type == "VP8 " || first.type == "VP8L") {
    if (!webpBitstreamDecodes(first.type, first.payload)) return false;
    body = riffChunk(first.type, first.payload);
  } else if (first.type == "VP8X") {
    if (first.payload.size() != 10) return false;
    auto flags = static_cast<unsigned char>(first.payload[0]);
    std::uint64_t width = littleEndian(first.payload, 4, 3) + 1ULL, height = littleEndian(first.payload, 7, 3) + 1ULL;
    if (width * height > 0xFFFFFFFFULL) return false;
    std::string header(first.payload);
    header[0] = static_cast<char>(flags & ~(kWebpXmpFlag | kWebpExifFlag));
    body = riffChunk("VP8X", header);
    bool image = false, frames = false;
    for (std::size_t k = 1; k < chunks->size(); ++k) {
      const RiffChunk& c = (*chunks)[k];
      if (c.type == "VP8 " || c.type == "VP8L") {
        if (!webpBitstreamDecodes(c.type, c.payload)) return false;
        image = true;
      } else if (c.type == "ANMF") {
        if (!webpFrame(c.payload, &body)) return false;
        frames = true;
        continue;
      } else if (c.type == "VP8X") {
        return false;
      } else if (c.type != "ICCP" && c.type != "ANIM" && c.type != "ALPH") {
        continue;  // EXIF, XMP and unknown chunks
      }
      body += riffChunk(c.type, c.payload);
    }
    if (!((flags & kWebpAnimationFlag) ? frames : image)) return false;
  } else {
    return false;
  }
  if (kept) kept->append("RIFF" + littleEndian32(4 + body.size()) + "WEBP" + body);
  return true;
}

// Calls the walker of the image type; throws the corrupt-image refusal.
void walkImage(std::string_view content_type, std::string_view data, std::string* kept) {
  bool valid = content_type == "image/png"    ? walkPng(data, kept)
               : content_type == "image/jpeg" ? walkJpeg(data, kept)
                                              : walkWebp(data, kept);
  if (!valid) throw Error("image attachment is corrupt");
}

bool validJSON(std::string_view text) { return Json::accept(text.begin(), text.end()); }

std::vector<std::string> redactionPaths() {
  std::string home, config;
  try {
    home = homeDirectory();
  } catch (const std::exception&) {
  }
  try {
    config = state::configDir();
  } catch (const std::exception&) {
  }
  return {home, config};
}

PreparedAttachment finish(std::string filename, std::string content_type, std::string data) {
  PreparedAttachment p{std::move(filename), std::move(content_type), std::move(data), ""};
  p.sha256 = sha256Hex(p.data);
  return p;
}

}  // namespace

ContentKind allowedContent(std::string_view name, std::string_view data) {
  std::string ext = extensionOf(name);
  if (ext == "txt" || ext == "log") {
    if (data.find('\0') != std::string_view::npos || !isValidUtf8(data)) {
      throw Error("text feedback attachments must be UTF-8 text without binary data");
    }
    return {"text/plain", true};
  }
  if (ext == "json") {
    if (!validJSON(data)) throw Error("JSON feedback attachment is invalid");
    return {"application/json", true};
  }
  if (ext == "jsonl") {
    std::string all = trimUnicodeSpace(data);
    std::size_t start = 0;
    while (start <= all.size()) {
      auto end = all.find('\n', start);
      if (end == std::string::npos) end = all.size();
      std::string line = trimUnicodeSpace(std::string_view(all).substr(start, end - start));
      if (!line.empty() && !validJSON(line)) throw Error("JSONL feedback attachment contains an invalid record");
      start = end + 1;
    }
    return {"application/x-ndjson", true};
  }
  if (ext == "png" || ext == "jpg" || ext == "jpeg") {
    bool png = ext == "png";
    bool sniffed = png ? startsWith(data, kPngSignature) : startsWith(data, std::string_view("\xFF\xD8\xFF", 3));
    if (!sniffed) throw Error("image content does not match its filename");
    ContentKind kind{png ? "image/png" : "image/jpeg", false};
    walkImage(kind.content_type, data, nullptr);
    return kind;
  }
  if (ext == "webp") {
    if (data.size() < 12 || data.substr(0, 4) != "RIFF" || data.substr(8, 4) != "WEBP") {
      throw Error("WebP content does not match its filename");
    }
    ContentKind kind{"image/webp", false};
    walkImage(kind.content_type, data, nullptr);
    return kind;
  }
  throw Error("feedback supports text, JSON/JSONL, ZORV logs, PNG, JPEG, and WebP only");
}

std::string imageWithoutMetadata(std::string_view content_type, std::string_view data) {
  std::string kept;
  kept.reserve(data.size());
  walkImage(content_type, data, &kept);
  return kept;
}

std::string attachmentName(std::string_view name, const HeldSecrets& held) {
  if (hasControlCharacters(name) || !isValidUtf8(name)) {
    throw Error("feedback attachment names must be UTF-8 text without control characters");
  }
  // The extension stays, so the relay still sees what kind of file it is.
  auto dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot), ext = dot == std::string_view::npos ? "" : name.substr(dot);
  std::string out = redactText(stem, {}, held) + std::string(ext);
  if (hasHighRiskSecret(out, held)) {
    throw Error("attachment name still contains a high-risk secret pattern after redaction");
  }
  return out;
}

PreparedAttachment prepareFile(const std::string& path, const HeldSecrets& held) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw errnoError("lstat", path);
  if (!S_ISREG(st.st_mode)) throw Error("feedback attachments must be exact regular files, not directories or symlinks");
  if (st.st_size <= 0 || st.st_size > kMaxAttachmentBytes) {
    throw Error(fmt::format("feedback attachment must be 1 byte to {} MiB", kMaxAttachmentBytes / 1048576));
  }
  // O_NOFOLLOW: the name may have been swapped for a link since the check.
  FileReader file(path, O_NOFOLLOW | O_NONBLOCK);
  std::string data = readUpTo(file, static_cast<std::size_t>(kMaxAttachmentBytes) + 1);
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = path;
  ContentKind kind = allowedContent(name, data);
  name = attachmentName(name, held);
  if (kind.text) {
    data = redactText(data, redactionPaths(), held);
    if (hasHighRiskSecret(data, held)) throw Error("attachment still contains a high-risk secret pattern after redaction");
  } else {
    data = imageWithoutMetadata(kind.content_type, data);
  }
  return finish(name, kind.content_type, std::move(data));
}

void validateAttachments(const std::vector<PreparedAttachment>& attachments) {
  if (attachments.size() > kMaxAttachments) {
    throw Error(fmt::format("feedback accepts at most {} attachments", kMaxAttachments));
  }
  std::int64_t total = 0;
  for (const auto& a : attachments) {
    if (a.data.empty() || static_cast<std::int64_t>(a.data.size()) > kMaxAttachmentBytes) {
      throw Error("attachment " + quote(a.filename) + " exceeds the per-file limit");
    }
    total += static_cast<std::int64_t>(a.data.size());
  }
  if (total > kMaxAttachmentsTotalBytes) {
    throw Error(fmt::format("feedback attachments exceed the {} MiB total limit", kMaxAttachmentsTotalBytes / 1048576));
  }
}

std::vector<DiagnosticCandidate> diagnosticLogCandidates() {
  auto paths = redactionPaths();
  const std::string& home = paths[0];
  std::filesystem::path config = paths[1];
  std::vector<DiagnosticCandidate> out = {
      {"public-tunnel-supervisor", (config / "public-tunnels-v12" / "supervisor.log").string()},
      {"windows-client", (config / "logs" / "windows-client-v12.log").string()},
      {"windows-installer", (config / "logs" / "windows-installer.log").string()},
  };
  if (!home.empty()) {
    out.push_back({"mac-parent", (std::filesystem::path(home) / "Library" / "Logs" / "ZORV" / "parent.log").string()});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
  return out;
}

std::string readTail(const std::string& path, std::int64_t limit) {
  FileReader file(path, O_NONBLOCK);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) throw errnoError("stat", path);
  if (!S_ISREG(st.st_mode)) throw Error("ZORV diagnostic log is not a regular file");
  off_t start = std::max<off_t>(st.st_size - static_cast<off_t>(limit), 0);
  if (::lseek(file.fd(), start, SEEK_SET) < 0) throw errnoError("seek", path);
  return readUpTo(file, static_cast<std::size_t>(limit));
}

PreparedAttachment collectDiagnostics(const fleetstate::MachineProfile& profile, const HeldSecrets& held) {
  Json header = Json::object();  // keys in ascending order
  header["architecture"] = kBuildArch;
  header["generated_at"] = Time::fromUnix(Time::now().unixSeconds()).rfc3339();
  header["machine_id"] = profile.device_id;
  header["os"] = kBuildOS;
  header["protocol"] = 12;
  header["role"] = profile.role;
  header["zorv_version"] = kProgramVersion;
  std::string text = header.dump(-1, ' ', false, Json::error_handler_t::strict) + "\n";
  for (const auto& candidate : diagnosticLogCandidates()) {
    std::string tail;
    try {
      tail = readTail(candidate.path, kDiagnosticTailBytes);
    } catch (...) {
      if (isNotExist(std::current_exception())) continue;
      throw;
    }
    text += "\n[" + candidate.label + "]\n";
    text += toValidUtf8(tail, kInvalidUTF8);
    if (!tail.empty() && text.back() != '\n') text += '\n';
  }
  text = redactText(text, redactionPaths(), held);
  if (hasHighRiskSecret(text, held)) throw Error("diagnostics still contain a high-risk secret pattern after redaction");
  return finish(std::string(kDiagnosticsFilename), "text/plain", std::move(text));
}

}  // namespace zorv::feedback
