#include "core/error.h"

namespace zorv {

namespace {
std::string joinedMessage(const std::vector<std::exception_ptr>& errors) {
  std::string out;
  for (const auto& e : errors) {
    std::string m = messageOf(e);
    if (m.empty()) continue;
    if (!out.empty()) out += '\n';
    out += m;
  }
  return out;
}
}  // namespace

JoinedError::JoinedError(std::vector<std::exception_ptr> errors)
    : Error(joinedMessage(errors)), errors_(std::move(errors)) {}

std::string messageOf(const std::exception_ptr& p) {
  if (!p) return "";
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

Error wrap(const std::string& context, std::exception_ptr cause) {
  std::string message = context + ": " + messageOf(cause);
  return Error(message, std::move(cause));
}

std::exception_ptr joinErrors(std::vector<std::exception_ptr> errors) {
  std::vector<std::exception_ptr> kept;
  for (auto& e : errors) {
    if (e) kept.push_back(std::move(e));
  }
  if (kept.empty()) return nullptr;
  if (kept.size() == 1) return kept.front();
  return std::make_exception_ptr(JoinedError(std::move(kept)));
}

}  // namespace zorv
