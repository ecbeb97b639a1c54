/*
 * Builds the lines of a request or a response as one string and hands it to the Reporter in a
 * single Detail call. Texts pass through shown(), which masks whatever secrets_ holds. A Hidden
 * fills that list and empties it again, so it must outlive the exchanges it covers.
 */
#include "cmd/vedevo/exchange_log.h"

#include <strings.h>

namespace vedevo {

std::string ExchangeLog::shown(const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Redacts first: escaping could alter a secret's bytes, and it would no longer match.
  return Printable(RedactSecrets(text, secrets_));
}

void ExchangeLog::Requesting(const std::string& method, const std::string& url, const std::string& proxy) {
  report_.Detail("  > " + shown(method) + " " + shown(RedactURL(url)) + "\n" +
                 "  * 代理: " + (proxy.empty() ? std::string("无") : shown(RedactURL(proxy))) + "\n");
}

void ExchangeLog::Responded(const std::string& status_line, const std::vector<HeaderField>& fields) {
  std::string lines = "  < " + shown(status_line) + "\n";
  for (const HeaderField& f : fields) {
    // A redirect's target may carry a password of its own.
    const bool address = strcasecmp(f.name.c_str(), "Location") == 0;
    lines += "  < " + shown(f.name) + ": " + shown(address ? RedactURL(f.value) : f.value) + "\n";
  }
  report_.Detail(lines);
}

ExchangeLog::Hidden::Hidden(ExchangeLog* log, std::vector<std::string> secrets) : log_(log) {
  if (log_ == nullptr) return;
  std::lock_guard<std::mutex> lock(log_->mu_);
  // Replaces the list, never adds to it: keep one Hidden per log at a time.
  log_->secrets_ = std::move(secrets);
}

ExchangeLog::Hidden::~Hidden() {
  if (log_ == nullptr) return;
  std::lock_guard<std::mutex> lock(log_->mu_);
  log_->secrets_.clear();
}

}  // namespace vedevo
