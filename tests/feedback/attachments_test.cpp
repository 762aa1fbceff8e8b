#include "feedback/attachments.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/json.h"
#include "support/temp_env.h"

namespace zorv::feedback {
namespace {

using testing::message;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kNotText = "text feedback attachments must be UTF-8 text without binary data";
constexpr const char* kSupported = "feedback supports text, JSON/JSONL, ZORV logs, PNG, JPEG, and WebP only";
constexpr const char* kMismatch = "image content does not match its filename";
constexpr const char* kCorrupt = "image attachment is corrupt";
constexpr const char* kWebp = "WebP content does not match its filename";
constexpr const char* kSize = "feedback attachment must be 1 byte to 10 MiB";

void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string le32(std::size_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// One PNG chunk; crc_delta spoils its checksum.
std::string pngChunk(const std::string& type, const std::string& data, std::uint32_t crc_delta = 0) {
  std::string body = type + data;
  // CRC-32 of the chunk type and data, computed bit by bit.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char ch : body) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(~crc + crc_delta);
}

struct PngSpec {
  std::uint32_t width = 2, height = 3;
  int depth = 8, colour = 6;
  std::uint32_t crc_delta = 0;
  std::string before_data = {};  // chunks between the header and the image data
  std::string after_end = {};    // bytes after IEND
};

// A PNG: signature, header, image data, end.
std::string png(const PngSpec& p = {}) {
  std::string ihdr = be32(p.width) + be32(p.height) + std::string{static_cast<char>(p.depth), static_cast<char>(p.colour), 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr, p.crc_delta) + p.before_data +
         pngChunk("IDAT", std::string("\x78\x9c\x63\x60\x00\x00\x00\x02\x00\x01", 10)) + pngChunk("IEND", "") +
         p.after_end;
}

std::string jpegSegment(char marker, const std::string& payload) {
  std::size_t len = payload.size() + 2;
  return std::string{'\xFF', marker, static_cast<char>(len >> 8), static_cast<char>(len & 0xFF)} + payload;
}

struct JpegSpec {
  int precision = 8, components = 3;
  char frame_marker = '\xC0';
  bool jfif = true;
  std::string before_frame = {};  // segments between JFIF and the frame header
  std::string after_end = {};     // bytes after EOI
};

// SOI, JFIF, a frame header, one scan (with a stuffed 0xFF and a restart),
// EOI.
std::string jpeg(const JpegSpec& j = {}) {
  std::string app0 = !j.jfif ? "" : jpegSegment('\xE0', std::string("JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14));
  std::string body = {static_cast<char>(j.precision), 0, 4, 0, 5, static_cast<char>(j.components)};
  for (int i = 0; i < j.components; ++i) body += std::string{static_cast<char>(i + 1), 0x11, 0};
  std::string sos = jpegSegment('\xDA', std::string("\x01\x01\x00\x00\x3F\x00", 6));
  return std::string("\xFF\xD8", 2) + app0 + j.before_frame + jpegSegment(j.frame_marker, body) + sos +
         std::string("scan\xFF\x00" "data\xFF\xD0more", 16) + std::string("\xFF\xD9", 2) + j.after_end;
}

// A TIFF number in the byte order "II" (little-endian) or "MM" (big-endian).
std::string tiffNumber(const std::string& order, std::uint32_t v, int bytes) {
  std::string out;
  for (int k = 0; k < bytes; ++k) out += static_cast<char>(v >> (8 * (order == "MM" ? bytes - 1 - k : k)));
  return out;
}

struct IfdEntry {
  std::uint32_t tag, type, count, value;  // a single SHORT value fills the first half of the field
};

// An IFD: the count, the entries and no next IFD.
std::string ifd(const std::string& order, const std::vector<IfdEntry>& entries) {
  std::string out = tiffNumber(order, static_cast<std::uint32_t>(entries.size()), 2);
  for (const auto& e : entries) {
    out += tiffNumber(order, e.tag, 2) + tiffNumber(order, e.type, 2) + tiffNumber(order, e.count, 4);
    out += e.type == 3 && e.count == 1 ? tiffNumber(order, e.value, 2) + std::string(2, '\0') : tiffNumber(order, e.value, 4);
  }
  return out + tiffNumber(order, 0, 4);
}

// A TIFF header, IFD0 right after it unless said otherwise, then what
// follows.
std::string tiff(const std::string& order, const std::string& rest, std::uint32_t ifd0 = 8, std::uint32_t magic = 42) {
  return order + tiffNumber(order, magic, 2) + tiffNumber(order, ifd0, 4) + rest;
}

std::string exifSegment(const std::string& tiff_data) {
  return jpegSegment('\xE1', std::string("Exif\0\0", 6) + tiff_data);
}

constexpr std::uint32_t kOrientation = 0x0112, kShort = 3, kLong = 4;

// A phone's EXIF: IFD0 with the make, the orientation and the GPS IFD's
// offset, then the make's text and the GPS IFD with an altitude.
std::string phoneExif(const std::string& order, std::uint32_t orientation) {
  const std::uint32_t make_at = 8 + 2 + 3 * 12 + 4, gps_at = make_at + 6, altitude_at = gps_at + 2 + 12 + 4;
  return tiff(order, ifd(order, {{0x010F, 2, 6, make_at}, {kOrientation, kShort, 1, orientation}, {0x8825, kLong, 1, gps_at}}) +
                         std::string("Phone\0", 6) + ifd(order, {{0x0006, 5, 1, altitude_at}}) + tiffNumber(order, 1234, 4) +
                         tiffNumber(order, 1, 4));
}

// What an orientation comes back as: IFD0 holding it alone.
std::string orientationOnly(std::uint32_t orientation) {
  return exifSegment(tiff("MM", ifd("MM", {{kOrientation, kShort, 1, orientation}})));
}

std::string riffChunk(const std::string& type, const std::string& payload) {
  return type + le32(payload.size()) + payload + (payload.size() % 2 ? std::string(1, '\0') : "");
}

std::string webp(const std::string& chunks) { return "RIFF" + le32(4 + chunks.size()) + "WEBP" + chunks; }

// A lossless bitstream header of a 4×4 image, then its data.
const std::string kLossless = riffChunk("VP8L", std::string("\x2F\x03\xC0\x00\x00", 5) + "pixels");
// A lossy key frame of 4×4.
const std::string kLossy = riffChunk("VP8 ", std::string("\x10\x02\x00\x9D\x01\x2A\x04\x00\x04\x00", 10) + "frame");

// The extended header with its flags and a 4×4 canvas.
std::string vp8x(char flags) { return riffChunk("VP8X", std::string{flags, 0, 0, 0, 3, 0, 0, 3, 0, 0}); }

TEST(FeedbackAllowedContent, TypesConfirmedByContent) {
  struct Case {
    std::string name;
    std::string data;
    std::string type;   // expected media type, or empty
    std::string error;  // expected refusal, or empty
  } cases[] = {
      {"notes.TXT", "plain words", "text/plain", ""},
      {".log", "a log line\n", "text/plain", ""},
      {"app.log", std::string("nul\0inside", 10), "", kNotText},
      {"app.log", "bad \xC3 byte", "", kNotText},
      {"README", "text", "", kSupported},
      {"trace.tar.gz", "text", "", kSupported},
      {"shot.gif", "GIF89a", "", kSupported},
      {"r.json", R"( {"a": [1, 2]} )", "application/json", ""},
      {"r.json", R"({"a": 1} {"b": 2})", "", "JSON feedback attachment is invalid"},
      {"r.jsonl", "{\"a\":1}\n\n  [2]  \n", "application/x-ndjson", ""},
      {"r.jsonl", "\n \n\t\n", "application/x-ndjson", ""},
      {"r.jsonl", "{\"a\":1}\n{oops\n", "", "JSONL feedback attachment contains an invalid record"},
      {"shot.png", png(), "image/png", ""},
      {"shot.PNG", png({.width = 1, .height = 1, .depth = 16, .colour = 0}), "image/png", ""},
      {"shot.jpg", png(), "", kMismatch},
      {"shot.png", jpeg(), "", kMismatch},
      {"shot.png", png({.crc_delta = 1}), "", kCorrupt},
      {"shot.png", png({.width = 0}), "", kCorrupt},
      {"shot.png", png({.depth = 4, .colour = 2}), "", kCorrupt},
      {"shot.png", std::string("\x89PNG\r\n\x1a\n", 8) + "short", "", kCorrupt},
      {"shot.png", png().substr(0, png().size() - 12), "", kCorrupt},                      // no IEND
      {"shot.png", png({.before_data = pngChunk("ABCD", "?")}), "", kCorrupt},            // unknown critical chunk
      {"shot.png", png({.before_data = be32(1000) + "tEXt" + "short"}), "", kCorrupt},    // chunk past the end
      {"shot.png", png({.before_data = pngChunk("IHDR", "again")}), "", kCorrupt},
      {"photo.jpeg", jpeg(), "image/jpeg", ""},
      {"photo.jpg", jpeg({.components = 1, .frame_marker = '\xC2'}), "image/jpeg", ""},
      {"photo.jpg", jpeg({.precision = 12}), "", kCorrupt},
      {"photo.jpg", jpeg({.components = 2}), "", kCorrupt},
      {"photo.jpg", jpeg({.frame_marker = '\xC3'}), "", kCorrupt},
      {"photo.jpg", std::string("\xFF\xD8\xFF", 3), "", kCorrupt},
      {"photo.jpg", jpeg().substr(0, jpeg().size() - 2), "", kCorrupt},  // no EOI
      {"photo.jpg", std::string("\xFF\xD8", 2) + jpegSegment('\xDA', "x") + "\xFF\xD9", "", kCorrupt},  // scan before frame
      {"photo.jpg", std::string("\xFF\xD8", 2) + jpegSegment('\xFE', "only a comment") + "\xFF\xD9", "", kCorrupt},
      {"a.webp", webp(kLossless), "image/webp", ""},
      {"a.webp", webp(kLossy), "image/webp", ""},
      {"a.webp", webp(vp8x('\x2C') + riffChunk("ICCP", "profile") + kLossy + riffChunk("EXIF", "e") +
                      riffChunk("XMP ", "x")),
       "image/webp", ""},
      {"a.webp", webp(vp8x('\x02') + riffChunk("ANIM", std::string(6, '\0')) +
                      riffChunk("ANMF", std::string(16, '\0') + kLossless)),
       "image/webp", ""},
      {"a.webp", "RIFF\x01\x02\x03\x04WEBP", "", kCorrupt},
      {"a.webp", webp("a text file, not an image"), "", kCorrupt},
      {"a.webp", webp(kLossless).substr(0, 20), "", kCorrupt},                                 // RIFF size past the end
      {"a.webp", webp("VP8L" + le32(100) + "short"), "", kCorrupt},                            // chunk past the RIFF
      {"a.webp", webp(riffChunk("VP8L", std::string("\x2E\x03\xC0\x00\x00", 5))), "", kCorrupt},               // no lossless signature
      {"a.webp", webp(riffChunk("VP8 ", std::string("\x11\x02\x00\x9D\x01\x2A\x04\x00\x04\x00", 10))), "", kCorrupt},  // no key frame
      {"a.webp", webp(riffChunk("EXIF", "e") + kLossless), "", kCorrupt},                      // no image first
      {"a.webp", webp(vp8x('\x02') + riffChunk("ANIM", std::string(6, '\0'))), "", kCorrupt},  // animation without frames
      {"a.webp", webp(vp8x('\x00') + riffChunk("XMP ", "x")), "", kCorrupt},                   // no image
      {"a.webp", "RIFF1234WEB", "", kWebp},
      {"a.webp", "RIFX1234WEBP", "", kWebp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.error);
    if (c.error.empty()) {
      ContentKind kind;
      EXPECT_NO_THROW(kind = allowedContent(c.name, c.data));
      EXPECT_EQ(kind.content_type, c.type);
      EXPECT_EQ(kind.text, c.type.find("image/") != 0);
    } else {
      EXPECT_EQ(message([&] { allowedContent(c.name, c.data); }), c.error);
    }
  }
}

struct HomeFixture : ::testing::Test {
  TempDir dir;
  ScopedEnv home{"HOME", dir / "home"};
  ScopedEnv config{"ZORV_CONFIG_DIR", dir / "home/config"};
  void SetUp() override { std::filesystem::create_directories(dir / "home/config"); }
};

using FeedbackPrepareFile = HomeFixture;

TEST_F(FeedbackPrepareFile, SizeAndFileKind) {
  writeFile(dir / "max.txt", std::string(static_cast<std::size_t>(kMaxAttachmentBytes), 'a'));
  writeFile(dir / "over.txt", std::string(static_cast<std::size_t>(kMaxAttachmentBytes) + 1, 'a'));
  writeFile(dir / "empty.txt", "");
  writeFile(dir / "real.txt", "some text");
  std::filesystem::create_symlink(dir / "real.txt", dir / "link.txt");
  std::filesystem::create_directories(dir / "folder.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);

  EXPECT_EQ(prepareFile(dir / "max.txt").data.size(), static_cast<std::size_t>(kMaxAttachmentBytes));
  EXPECT_EQ(message([&] { prepareFile(dir / "over.txt"); }), kSize);
  EXPECT_EQ(message([&] { prepareFile(dir / "empty.txt"); }), kSize);
  for (const char* name : {"link.txt", "folder.txt", "pipe.txt"}) {
    EXPECT_EQ(message([&] { prepareFile(dir / name); }),
              "feedback attachments must be exact regular files, not directories or symlinks")
        << name;
  }
  EXPECT_NE(message([&] { prepareFile(dir / "missing.txt"); }).find("no such file"), std::string::npos);
}

TEST_F(FeedbackPrepareFile, TextIsRedactedImagesLoseTheirMetadata) {
  std::string home_dir = dir / "home";
  writeFile(dir / "notes.txt", "auth: Bearer abcdefghijklmnop1234\nfile " + home_dir + "/config/x.json\n");
  PreparedAttachment p = prepareFile(dir / "notes.txt");
  std::string want = "auth: Bearer [REDACTED]\nfile [REDACTED LOCAL PATH]/config/x.json\n";
  EXPECT_EQ(p.filename, "notes.txt");
  EXPECT_EQ(p.content_type, "text/plain");
  EXPECT_EQ(p.data, want);
  EXPECT_EQ(p.sha256, sha256Hex(want));

  writeFile(dir / "url.log", "see HTTPS://relay.example/x?token=abc\n");
  EXPECT_EQ(message([&] { prepareFile(dir / "url.log"); }),
            "attachment still contains a high-risk secret pattern after redaction");

  // Text and metadata of images go, whatever they hold; what draws the
  // image stays byte for byte.
  using namespace std::string_literals;
  const std::string secret = "Bearer abcdefghijklmnop1234 " + home_dir;
  const std::string colour = pngChunk("gAMA", be32(45455)) + pngChunk("iCCP", "icc\0\0profile"s);
  const std::string adobe = jpegSegment('\xEE', std::string("Adobe\x00\x64\x00\x00\x00\x00\x01", 12));
  const std::string icc = jpegSegment('\xE2', std::string("ICC_PROFILE\0\x01\x01profile", 21));
  const std::string lossless_frame = riffChunk("ANMF", std::string(16, '\0') + kLossless);
  struct Case {
    std::string name, image, want;
  } cases[] = {
      {"shot.png",
       png({.before_data = pngChunk("tEXt", "Comment\0"s + secret) + colour + pngChunk("zTXt", "k\0\0"s + secret) +
                           pngChunk("iTXt", "k\0\0\0\0\0"s + secret) + pngChunk("eXIf", "MM" + secret) +
                           pngChunk("tIME", std::string(7, '\1')) + pngChunk("prIv", secret),
            .after_end = secret}),
       png({.before_data = colour})},
      {"photo.jpg",
       jpeg({.before_frame = jpegSegment('\xE1', "Exif\0\0"s + secret) + icc +
                             jpegSegment('\xE1', "http://ns.adobe.com/xap/1.0/\0"s + secret) +
                             jpegSegment('\xFE', secret) + jpegSegment('\xED', "Photoshop 3.0\0"s + secret) + adobe,
             .after_end = secret}),
       jpeg({.before_frame = icc + adobe})},
      {"still.webp",
       webp(vp8x('\x2C') + riffChunk("ICCP", "profile") + kLossy + riffChunk("EXIF", secret) +
            riffChunk("XMP ", secret) + riffChunk("NOTE", secret)) +
           secret,
       webp(vp8x('\x20') + riffChunk("ICCP", "profile") + kLossy)},
      {"moving.webp",
       webp(vp8x('\x0E') + riffChunk("ANIM", std::string(6, '\0')) +
            riffChunk("ANMF", std::string(16, '\0') + kLossless + riffChunk("NOTE", secret)) +
            riffChunk("XMP ", secret)),
       webp(vp8x('\x02') + riffChunk("ANIM", std::string(6, '\0')) + lossless_frame)},
      {"simple.webp", webp(kLossless + riffChunk("EXIF", secret)), webp(kLossless)},
      {"clean.png", png({.before_data = colour}), png({.before_data = colour})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_THROW(allowedContent(c.name, c.want));
    writeFile(dir / c.name, c.image);
    PreparedAttachment shot = prepareFile(dir / c.name);
    EXPECT_EQ(shot.data, c.want);
    EXPECT_EQ(shot.sha256, sha256Hex(c.want));
    EXPECT_EQ(allowedContent(c.name, shot.data).content_type, shot.content_type);
  }
}

// A photo keeps its orientation, and only that: a viewer draws it upright
// without the rest of its EXIF. EXIF that cannot be read names none, and
// the image is accepted or refused as it would be without it.
TEST_F(FeedbackPrepareFile, JpegKeepsOnlyItsOrientation) {
  const std::string icc = jpegSegment('\xE2', std::string("ICC_PROFILE\0\x01\x01profile", 21));
  const std::string xmp = jpegSegment('\xE1', std::string("http://ns.adobe.com/xap/1.0/\0<x/>", 33));
  // An IFD naming orientation 6, in a comment that follows the EXIF.
  const std::string stray = jpegSegment('\xFE', ifd("MM", {{kOrientation, kShort, 1, 6}}));
  const std::string entry6 = ifd("MM", {{kOrientation, kShort, 1, 6}}).substr(2, 12);
  struct Case {
    std::string label;
    std::string in, out;  // segments after JFIF in the file and in what is sent
    bool jfif = true;
  } cases[] = {
      {"little-endian phone photo", exifSegment(phoneExif("II", 6)), orientationOnly(6)},
      {"big-endian phone photo", exifSegment(phoneExif("MM", 6)), orientationOnly(6)},
      {"after the colour profile and XMP", icc + xmp + exifSegment(phoneExif("MM", 3)), orientationOnly(3) + icc},
      {"right after SOI without JFIF", icc + exifSegment(phoneExif("II", 8)), orientationOnly(8) + icc, false},
      {"no EXIF", icc, icc},
      {"upright", exifSegment(phoneExif("II", 1)), ""},
      {"orientation 0", exifSegment(phoneExif("II", 0)), ""},
      {"orientation 9", exifSegment(phoneExif("MM", 9)), ""},
      {"orientation as a LONG", exifSegment(tiff("II", ifd("II", {{kOrientation, kLong, 1, 6}}))), ""},
      {"two orientation values", exifSegment(tiff("II", ifd("II", {{kOrientation, kShort, 2, 6}}))), ""},
      {"unknown byte order", exifSegment("XX" + phoneExif("II", 6).substr(2)), ""},
      {"not TIFF", exifSegment(tiff("II", ifd("II", {{kOrientation, kShort, 1, 6}}), 8, 43)), ""},
      {"IFD0 past the end", exifSegment(tiff("MM", "", 12)) + stray, ""},
      {"IFD0 far past the end", exifSegment(tiff("II", "", 0xFFFFFFF0)), ""},
      {"more entries than fit", exifSegment(tiff("MM", tiffNumber("MM", 2, 2) + entry6)), ""},
      {"entry count far too large", exifSegment(tiff("II", tiffNumber("II", 0xFFFF, 2) + std::string(12, '\0'))), ""},
      {"cut in the header", exifSegment(tiff("MM", "").substr(0, 6)), ""},
      {"cut in the entry", exifSegment(tiff("MM", tiffNumber("MM", 1, 2) + entry6.substr(0, 10))), ""},
      {"no TIFF", exifSegment(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dir / "photo.jpg", jpeg({.jfif = c.jfif, .before_frame = c.in}));
    PreparedAttachment shot = prepareFile(dir / "photo.jpg");
    const std::string want = jpeg({.jfif = c.jfif, .before_frame = c.out});
    EXPECT_EQ(shot.data, want);
    EXPECT_EQ(shot.sha256, sha256Hex(want));
    EXPECT_EQ(allowedContent("photo.jpg", shot.data).content_type, "image/jpeg");
  }

  // An orientation does not make a broken image acceptable.
  const std::string no_eoi = jpeg({.before_frame = exifSegment(phoneExif("II", 6))});
  for (const auto& broken : {jpeg({.precision = 12, .before_frame = exifSegment(phoneExif("II", 6))}),
                             no_eoi.substr(0, no_eoi.size() - 2)}) {
    writeFile(dir / "photo.jpg", broken);
    EXPECT_EQ(message([&] { prepareFile(dir / "photo.jpg"); }), kCorrupt);
  }
}

// EXIF cut anywhere names an orientation only once IFD0 is whole.
TEST(FeedbackImageWithoutMetadata, CutExifNeverReadsPastItsEnd) {
  const std::string full = phoneExif("II", 6);
  const std::size_t ifd0_end = 8 + 2 + 3 * 12;
  for (std::size_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    std::string sent;
    ASSERT_NO_THROW(sent = imageWithoutMetadata("image/jpeg", jpeg({.before_frame = exifSegment(full.substr(0, n))})));
    EXPECT_EQ(sent, jpeg({.before_frame = n >= ifd0_end ? orientationOnly(6) : ""}));
  }
}

// A file's name goes to the relay as well: control characters are refused,
// secrets redacted before the extension.
TEST_F(FeedbackPrepareFile, NamesAreCheckedAndRedacted) {
  const std::string held = "held-0a1b2c3d4e5f6789";
  const char* kControlName = "feedback attachment names must be UTF-8 text without control characters";
  struct Case {
    std::string name, want, error;
  } cases[] = {
      {"notes.txt", "notes.txt", ""},
      {"Screenshot 2026-12-16 at 10.00.00\u202FAM.png", "Screenshot 2026-12-16 at 10.00.00\u202FAM.png", ""},
      {"run-" + held + ".log", "run-[REDACTED ZORV SECRET].log", ""},
      {"run-" + base64urlEncode(held) + ".log", "run-[REDACTED ZORV SECRET].log", ""},
      {"Bearer abcdefghijklmnop1234.txt", "Bearer [REDACTED].txt", ""},
      {"client_box.abcdefghijklmnopqrstuvwxyz.json", "[REDACTED ZORV CREDENTIAL].json", ""},
      {"HTTPS://relay.example/x?token=1.txt", "", "attachment name still contains a high-risk secret pattern after redaction"},
      {"evil\x1b]0;pwned\a.txt", "", kControlName},
      {"line\nbreak.txt", "", kControlName},
      {"csi\xC2\x9B" "2J.txt", "", kControlName},
      {"bad\xFF.txt", "", kControlName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_EQ(attachmentName(c.name, {held}), c.want);
    } else {
      EXPECT_EQ(message([&] { attachmentName(c.name, {held}); }), c.error);
    }
  }
  writeFile(dir / ("run-" + held + ".log"), "line\n");
  EXPECT_EQ(prepareFile(dir / ("run-" + held + ".log"), {held}).filename, "run-[REDACTED ZORV SECRET].log");
  writeFile(dir / "evil\x1b[2J.txt", "line\n");
  EXPECT_EQ(message([&] { prepareFile(dir / "evil\x1b[2J.txt", {held}); }), kControlName);
}

// Every text kind loses the held secrets and each secret form, and stays
// the kind it was.
TEST_F(FeedbackPrepareFile, TextKindsLoseSecretForms) {
  const std::string held = "held-0a1b2c3d4e5f";
  const std::vector<std::pair<std::string, std::string>> forms = {
      {"held", "control token " + held},
      {"dXNlcjpodW50ZXIy", "Authorization: Basic dXNlcjpodW50ZXIy"},
      {"abc123def456", "//npm.example.com/:_authToken=abc123def456"},
      {"AKIAIOSFODNN7EXAMPLE", "key AKIAIOSFODNN7EXAMPLE"},
      {"ghp_abcdefghijklmnopqrstuvwxyz0123456789", "GH ghp_abcdefghijklmnopqrstuvwxyz0123456789"},
      {"xoxb-123456789012-abcdefghij", "slack xoxb-123456789012-abcdefghij"},
      {"s3cr3t", "db postgres://app:s3cr3t@db.internal/prod"},
      {"hunter2", "export DB_PASSWORD=hunter2"},
      {"lQOYBGX", "-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQOYBGX\n-----END PGP PRIVATE KEY BLOCK-----"},
      {"MIIFHDBO", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHDBO\n-----END ENCRYPTED PRIVATE KEY-----"},
  };
  const std::string member_secret = "jsonpw-value";
  std::string text = R"({"password":")" + member_secret + "\"}\n";
  Json json = {{"password", member_secret}, {"lines", Json::array()}};
  std::string jsonl = R"({"password":")" + member_secret + "\"}\n";
  for (const auto& [secret, line] : forms) {
    text += line + "\n";
    json["lines"].push_back(line);
    jsonl += Json{{"line", line}}.dump() + "\n";
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"notes.txt", text}, {"agent.log", text}, {"record.json", json.dump(2)}, {"records.jsonl", jsonl}};
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    writeFile(dir / name, content);
    PreparedAttachment p = prepareFile(dir / name, {held});
    for (const auto& [secret, line] : forms) EXPECT_EQ(p.data.find(secret == "held" ? held : secret), std::string::npos) << p.data;
    EXPECT_EQ(p.data.find(member_secret), std::string::npos) << p.data;
    EXPECT_NO_THROW(allowedContent(name, p.data));
    EXPECT_EQ(p.sha256, sha256Hex(p.data));
  }
}

TEST(FeedbackValidateAttachments, Limits) {
  auto of = [](std::string name, std::size_t n) { return PreparedAttachment{std::move(name), "text/plain", std::string(n, 'x'), ""}; };
  const std::size_t mib = 1048576;
  struct Case {
    std::vector<PreparedAttachment> list;
    std::string error;
  } cases[] = {
      {{}, ""},
      {{of("b", 10 * mib), of("c", 10 * mib)}, ""},
      {{of("a", 1), of("b", 1), of("c", 1), of("d", 1)}, "feedback accepts at most 3 attachments"},
      {{of("a", 1), of("b\"q", 0)}, "attachment \"b\\\"q\" exceeds the per-file limit"},
      {{of("big", 10 * mib + 1)}, "attachment \"big\" exceeds the per-file limit"},
      {{of("a", 7 * mib), of("b", 7 * mib), of("c", 7 * mib)}, "feedback attachments exceed the 20 MiB total limit"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message([&] { validateAttachments(c.list); }), c.error.empty() ? "<no error>" : c.error);
  }
}

using FeedbackDiagnostics = HomeFixture;

std::string sectionOf(const std::string& text, const std::string& label) {
  auto at = text.find("\n[" + label + "]\n");
  if (at == std::string::npos) return "<absent>";
  at += label.size() + 4;
  auto end = text.find("\n[", at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

TEST_F(FeedbackDiagnostics, HeaderAndTails) {
  fleetstate::MachineProfile profile;
  profile.device_id = "parent_abc";
  profile.role = "parent";

  // No logs: the header line only.
  PreparedAttachment none = collectDiagnostics(profile);
  EXPECT_EQ(none.filename, "zorv-diagnostics.log");
  EXPECT_EQ(none.content_type, "text/plain");
  ASSERT_EQ(none.data.back(), '\n');
  ASSERT_EQ(none.data.find('\n'), none.data.size() - 1);
  Json header = parseJson(none.data);
  std::vector<std::string> keys;
  for (auto it = header.begin(); it != header.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "generated_at", "machine_id", "os", "protocol", "role",
                                            "zorv_version"}));
  EXPECT_EQ(header["machine_id"], "parent_abc");
  EXPECT_EQ(header["protocol"], 12);
  EXPECT_EQ(header["generated_at"].get<std::string>().size(), 20u);  // whole seconds, Z
  EXPECT_EQ(none.sha256, sha256Hex(none.data));

  std::string config_dir = dir / "home/config";
  std::string exact(static_cast<std::size_t>(kDiagnosticTailBytes), 'e');
  std::string longer = "X" + std::string(static_cast<std::size_t>(kDiagnosticTailBytes) - 1, 'l');
  writeFile(config_dir + "/public-tunnels-v12/supervisor.log", exact);
  writeFile(config_dir + "/logs/windows-client-v12.log", "Z" + longer);  // 65537 bytes: the Z goes
  writeFile(config_dir + "/logs/windows-installer.log", "");
  // A tail that starts inside a two-byte character, with a run of bad bytes later.
  const auto ms = static_cast<std::size_t>(kDiagnosticTailBytes) - 4;
  std::string mac = "ab\xC3\xA9" + std::string(ms, 'm') + "\xFF\xFE!";
  writeFile(dir / "real-parent.log", mac);
  std::filesystem::create_directories(dir / "home/Library/Logs/ZORV");
  std::filesystem::create_symlink(dir / "real-parent.log", dir / "home/Library/Logs/ZORV/parent.log");

  std::string text = collectDiagnostics(profile).data;
  // Compared as booleans: the sections are 64 KiB each.
  EXPECT_TRUE(sectionOf(text, "public-tunnel-supervisor") == exact + "\n");
  EXPECT_TRUE(sectionOf(text, "windows-client") == longer + "\n");
  EXPECT_EQ(sectionOf(text, "windows-installer"), "");
  EXPECT_TRUE(sectionOf(text, "mac-parent") == "[INVALID UTF-8]" + std::string(ms, 'm') + "[INVALID UTF-8]!\n");
  // Sections come in label order.
  EXPECT_LT(text.find("[mac-parent]"), text.find("[public-tunnel-supervisor]"));
  EXPECT_LT(text.find("[windows-client]"), text.find("[windows-installer]"));
}

TEST_F(FeedbackDiagnostics, SecretsAndUnreadableLogs) {
  fleetstate::MachineProfile profile;
  profile.device_id = "client_1";
  profile.role = "client";
  std::string config_dir = dir / "home/config";
  std::string log = config_dir + "/public-tunnels-v12/supervisor.log";
  writeFile(log, "token client_abc.abcdefghijklmnopqrstuvwxyz in " + config_dir + "/x\nsetup code: ABCD-EFGH\n");
  std::string text = collectDiagnostics(profile).data;
  EXPECT_EQ(text.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_EQ(text.find("ABCD-EFGH"), std::string::npos);
  EXPECT_EQ(text.find(config_dir), std::string::npos);
  EXPECT_NE(text.find("[REDACTED ZORV CREDENTIAL]"), std::string::npos);

  writeFile(log, "HTTPS://relay.example/p?secret=1\n");
  EXPECT_EQ(message([&] { collectDiagnostics(profile); }),
            "diagnostics still contain a high-risk secret pattern after redaction");

  std::filesystem::remove(log);
  std::filesystem::create_directories(log);
  EXPECT_EQ(message([&] { collectDiagnostics(profile); }), "ZORV diagnostic log is not a regular file");
  std::filesystem::remove(log);
  if (::geteuid() != 0) {
    writeFile(log, "private");
    std::filesystem::permissions(log, std::filesystem::perms::none);
    EXPECT_NE(message([&] { collectDiagnostics(profile); }).find("permission denied"), std::string::npos);
  }
}

}  // namespace
}  // namespace zorv::feedback
