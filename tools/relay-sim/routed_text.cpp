#include "tools/relay-sim/routed_text.h"

#include <cstdint>
#include <limits>

#include "core/text.h"

namespace zorv::relaysim {

namespace {

using Sax = nlohmann::json_sax<Json>;

enum class Field { kOther, kVersion, kType, kFleetID, kParentID, kClientID, kSessionID, kRequestID, kPayload };

// The head members straight from the parser's events; the payload is read
// only for the message log's summary of forwarded bytes. Returning false
// stops the parse, and the caller decodes the general way.
class HeadReader : public Sax {
 public:
  HeadReader(RoutedText& out, bool summarize) : out_(out), summarize_(summarize) {}

  bool null() override {
    if (skip_ > 0) return true;
    if (depth_ == 2) return summarize(Json());
    return scalarAtTop();
  }
  bool boolean(bool v) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) return summarize(Json(v));
    return scalarAtTop();
  }
  bool number_integer(number_integer_t v) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) return summarize(Json(v));
    if (depth_ == 1 && field_ == Field::kVersion) {
      out_.envelope.version = v;
      return true;
    }
    return scalarAtTop();
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) return summarize(Json(v));
    if (depth_ == 1 && field_ == Field::kVersion) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
      out_.envelope.version = static_cast<std::int64_t>(v);
      return true;
    }
    return scalarAtTop();
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) return summarize(Json(v));
    return scalarAtTop();
  }
  bool string(string_t& v) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) {
      if (payload_key_ != "data") return summarize(Json(std::move(v)));
      if (data_bytes_) summary_ok_ = false;
      data_bytes_ = base64DecodedSize(v);
      return true;
    }
    if (depth_ != 1) return false;
    auto& e = out_.envelope;
    switch (field_) {
      case Field::kType: e.type = std::move(v); return true;
      case Field::kFleetID: e.fleet_id = std::move(v); return true;
      case Field::kParentID: e.parent_id = std::move(v); return true;
      case Field::kClientID: e.client_id = std::move(v); return true;
      case Field::kSessionID: e.session_id = std::move(v); return true;
      case Field::kRequestID: e.request_id = std::move(v); return true;
      default: return scalarAtTop();
    }
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skip_ > 0 || enterOther()) return true;
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && field_ == Field::kPayload) {
      out_.has_payload = true;
      if (summarize_) summary_ = Json::object();
      summary_ok_ = summarize_;
      depth_ = 2;
      return true;
    }
    return false;
  }
  bool start_array(std::size_t) override {
    if (skip_ > 0 || enterOther()) return true;
    if (depth_ == 1 && field_ == Field::kPayload) {
      out_.has_payload = true;
      skip_ = 1;
      return true;
    }
    return false;
  }
  bool end_object() override { return leave(); }
  bool end_array() override { return leave(); }

  bool key(string_t& k) override {
    if (skip_ > 0) return true;
    if (depth_ == 2) {
      if (summary_.contains(k)) summary_ok_ = false;
      payload_key_ = std::move(k);
      return true;
    }
    field_ = fieldOf(k);
    if (field_ == Field::kOther) return true;
    unsigned bit = 1u << static_cast<unsigned>(field_);
    if (seen_ & bit) return false;
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Fills in what the events left open once the parse has ended well.
  bool finish() {
    if (depth_ != 0 || !top_closed_) return false;
    if (summary_ok_ && data_bytes_) {
      summary_["data_bytes"] = *data_bytes_;
      out_.data_summary = std::move(summary_);
    }
    return true;
  }

 private:
  static Field fieldOf(std::string_view k) {
    if (k == "version") return Field::kVersion;
    if (k == "type") return Field::kType;
    if (k == "fleet_id") return Field::kFleetID;
    if (k == "parent_id") return Field::kParentID;
    if (k == "client_id") return Field::kClientID;
    if (k == "session_id") return Field::kSessionID;
    if (k == "request_id") return Field::kRequestID;
    if (k == "payload") return Field::kPayload;
    return Field::kOther;
  }

  // A scalar as a top member's value: ignored for unknown members, a payload
  // that is not an object; anything else (a null head member, a number for
  // a string) is left to the general decoder.
  bool scalarAtTop() {
    if (depth_ != 1) return false;
    if (field_ == Field::kOther) return true;
    if (field_ == Field::kPayload) {
      out_.has_payload = true;
      return true;
    }
    return false;
  }

  // A container the relay does not read: an unknown top member's value, or
  // one nested in the payload (which then has no summary).
  bool enterOther() {
    if (depth_ == 1 && field_ == Field::kOther) {
      skip_ = 1;
      return true;
    }
    if (depth_ == 2) {
      summary_ok_ = false;
      skip_ = 1;
      return true;
    }
    return false;
  }

  bool leave() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    if (depth_ == 0) return false;
    if (--depth_ == 0) top_closed_ = true;
    return true;
  }

  bool summarize(Json v) {
    if (summary_ok_) summary_[payload_key_] = std::move(v);
    return true;
  }

  RoutedText& out_;
  const bool summarize_;
  int depth_ = 0;  // 1 in the envelope, 2 in its payload object
  int skip_ = 0;   // nesting inside a value that is passed over
  bool top_closed_ = false;
  Field field_ = Field::kOther;
  unsigned seen_ = 0;
  std::string payload_key_;
  Json summary_;
  bool summary_ok_ = false;
  std::optional<std::size_t> data_bytes_;
};

}  // namespace

RoutedText readRoutedText(std::string_view text, bool summarize) {
  if (isValidUtf8(text)) {
    RoutedText out;
    HeadReader reader(out, summarize);
    if (saxParse(text, reader) && reader.finish()) return out;
  }
  RoutedText out;
  out.envelope = protocol::decodeEnvelope(text);
  out.whole = true;
  out.has_payload = out.envelope.payload.has_value();
  return out;
}

std::size_t base64DecodedSize(std::string_view text) {
  std::size_t pad = text.size() >= 2 ? (text[text.size() - 1] == '=') + (text[text.size() - 2] == '=') : 0;
  return text.size() / 4 * 3 - pad;
}

}  // namespace zorv::relaysim
