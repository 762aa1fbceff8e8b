#include "feedback/upload.h"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/crypto.h"
#include "fleetapi/transfer.h"

namespace zorv::feedback {

namespace {

inline constexpr std::int64_t kMaxFeedbackChunkBytes = 8388608;

const RE2& uploadPathPattern() {
  static const RE2 kRe(R"(^/v12/feedback/feedback_[A-Za-z0-9_-]+/attachments/attachment_[A-Za-z0-9_-]+$)");
  return kRe;
}

}  // namespace

Attachment uploadAttachment(const fleetapi::Client& client, const Context& ctx, const std::string& report_id,
                            const PreparedAttachment& attachment) {
  Json request = Json::object();  // keys in ascending order
  request["content_type"] = attachment.content_type;
  request["filename"] = attachment.filename;
  request["sha256"] = attachment.sha256;
  request["size"] = static_cast<std::int64_t>(attachment.data.size());
  Attachment alloc;
  client.json(ctx, "POST", "/v12/feedback/" + boost::urls::encode(report_id, boost::urls::unreserved_chars) + "/attachments",
       &request, fleetapi::into(alloc));
  if (!RE2::FullMatch(alloc.upload_path, uploadPathPattern()) || alloc.chunk_size < 1 ||
      alloc.chunk_size > kMaxFeedbackChunkBytes) {
    throw Error("relay returned an invalid feedback attachment allocation");
  }

  const std::string_view data = attachment.data;
  const auto chunk_size = static_cast<std::size_t>(alloc.chunk_size);
  for (std::size_t i = 0; i * chunk_size < data.size(); ++i) {
    std::string_view chunk = data.substr(i * chunk_size, chunk_size);
    std::string digest = sha256Hex(chunk);
    auto held = alloc.chunks.find(std::to_string(i));
    if (held != alloc.chunks.end() && held->second == digest) continue;
    try {
      fleetapi::retry(ctx, [&] { client.transferRequest(ctx, "PUT", alloc.upload_path + "?chunk=" + std::to_string(i), chunk, digest); },
            {}, client.retry_wait);
    } catch (...) {
      if (ctx.done()) throw;
      throw wrap(fmt::format("upload feedback attachment {} chunk {}", alloc.id, i), std::current_exception());
    }
  }

  std::string reply;
  fleetapi::retry(ctx, [&] { reply = client.transferRequest(ctx, "POST", alloc.upload_path + "?complete=1", "", ""); }, {}, client.retry_wait);
  Attachment result;
  fromJsonValue(parseJson(reply), result, "feedback attachment");
  if (result.id != alloc.id || result.state != "ready" || result.sha256 != attachment.sha256) {
    throw Error("relay did not verify the feedback attachment");
  }
  Json ack = Json::object();
  client.json(ctx, "POST", alloc.upload_path + "?ack=1", &ack);
  return result;
}

}  // namespace zorv::feedback
