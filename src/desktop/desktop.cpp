#include "desktop/desktop.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "core/error.h"
#include "core/text.h"
#include "screencap/screencap.h"

namespace zorv::desktop {

namespace {

std::string normalise(const std::string& s) { return toLowerAscii(trimSpace(s)); }

bool fitsInt32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

void checkCoordinates(std::int64_t x, std::int64_t y) {
  if (!fitsInt32(x) || !fitsInt32(y)) throw Error("mouse coordinates must fit Windows signed 32-bit coordinates");
}

// UTF-16 code units of text, an invalid UTF-8 byte counting as one.
std::int64_t utf16Units(const std::string& text) {
  std::int64_t units = 0;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  auto cont = [&](size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  while (i < text.size()) {
    unsigned char b = byte(i);
    size_t width = 1;
    char32_t cp = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      width = 2;
      cp = 0;
    } else if (b >= 0xE0 && b <= 0xEF && cont(i + 1) && cont(i + 2)) {
      cp = (char32_t(b & 0x0F) << 12) | (char32_t(byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) width = 3;
    } else if (b >= 0xF0 && b <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
      cp = (char32_t(b & 0x07) << 18) | (char32_t(byte(i + 1) & 0x3F) << 12) | (char32_t(byte(i + 2) & 0x3F) << 6) |
           (byte(i + 3) & 0x3F);
      if (cp >= 0x10000 && cp <= 0x10FFFF) width = 4;
    }
    units += width == 4 ? 2 : 1;
    i += width;
  }
  return units;
}

const std::vector<std::string> kSelectorOperations = {"read",   "type",     "wait",   "focus",      "expand",
                                                      "invoke", "select",   "toggle", "collapse",   "set-value",
                                                      "assert-text"};

}  // namespace

bool UISelector::empty() const {
  return trimSpace(name).empty() && trimSpace(automation_id).empty() && trimSpace(control_type).empty() &&
         trimSpace(class_name).empty() && process_id == 0;
}

std::vector<std::string> validateCapabilities(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& raw : names) {
    std::string name = normalise(raw);
    if (name != "screen" && name != "input" && name != "clipboard" && name != "ui") {
      throw Error("unsupported desktop capability " + quote(name));
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  if (out.empty()) throw Error("at least one desktop capability is required");
  return out;
}

void validateInput(const InputAction& a) {
  std::string kind = normalise(a.kind);
  if (kind == "key") {
    if (a.keys.size() < kMinKeys || a.keys.size() > kMaxKeys) throw Error("key action requires between 1 and 16 keys");
  } else if (kind == "move") {
    checkCoordinates(a.x, a.y);
  } else if (kind == "type") {
    if (a.text.empty()) throw Error("typed text must not be empty");
    if (a.text.size() > kMaxTypedText) throw Error("typed text exceeds the 1 MiB limit");
  } else if (kind == "click") {
    std::string button = normalise(a.button);
    if (button != "left" && button != "right" && button != "middle" && button != "x1" && button != "x2") {
      throw Error("mouse button must be left, right, middle, x1, or x2");
    }
    if (a.count < kMinClicks || a.count > kMaxClicks) throw Error("click count must be between 1 and 10");
    if (a.positioned) checkCoordinates(a.x, a.y);
  } else if (kind == "scroll") {
    if (a.delta_x == 0 && a.delta_y == 0) throw Error("scroll requires a nonzero delta");
    if (!fitsInt32(a.delta_x) || !fitsInt32(a.delta_y)) throw Error("scroll deltas must fit signed 32-bit values");
  } else {
    throw Error("unsupported input action " + quote(excerpt(kind)));
  }
  if (a.interval_ms < 0 || a.interval_ms > kMaxIntervalMS) {
    throw Error("input interval must be between 0 and 10000 milliseconds");
  }
  if (kind == "type" && a.interval_ms > 0 && utf16Units(a.text) * a.interval_ms > kMaxTypedActionMS) {
    throw Error("typed input interval would exceed the five-minute action limit");
  }
}

UIOutcome runUi(const Context&, const UIRequest& req) {
  auto started = std::chrono::steady_clock::now();
  UIOutcome out;
  auto fail = [&](std::string message) {
    out.err = std::make_exception_ptr(Error(message));
    return out;
  };
  std::int64_t max = req.max <= 0 ? kDefaultUIResults : req.max;
  if (max > kMaxUIResults) return fail("UI result limit cannot exceed 1000");
  const std::string& op = req.operation;
  if (op == "find" || op == "inspect") {
  } else if (op == "launch") {
    if (trimSpace(req.executable).empty()) return fail("executable is required");
  } else if (std::find(kSelectorOperations.begin(), kSelectorOperations.end(), op) != kSelectorOperations.end()) {
    if (req.selector.empty()) return fail("a UI selector is required for this operation");
  } else {
    return fail("unsupported UI operation " + quote(excerpt(op)));
  }
  if (req.value.size() > kMaxUIValue) return fail("UI value exceeds the 1 MiB limit");

  // The platform step: semantic automation exists only on Windows clients.
  out.result.operation = op;
  out.result.duration_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return fail("semantic UI automation is currently supported only on Windows child machines");
}

std::vector<std::string> platformCapabilities(const Context&) {
  if (screencap::captureAvailable()) return {"screen"};
  return {};
}

void applyInput(const InputAction&) {
  throw Error("desktop input is currently supported only on Windows child machines");
}

std::string readClipboard() { throw Error("clipboard control is currently supported only on Windows child machines"); }

void writeClipboard(const std::string&) {
  throw Error("clipboard control is currently supported only on Windows child machines");
}

void clearClipboard() { throw Error("clipboard control is currently supported only on Windows child machines"); }

}  // namespace zorv::desktop
