// ExchangeLog: the lines -v prints for each HTTP exchange (the request line,
// the proxy, the status and the header fields that matter), to standard
// error through the Reporter, with secrets shown as "***".
#ifndef VEDEVO_CMD_VEDEVO_EXCHANGE_LOG_H_
#define VEDEVO_CMD_VEDEVO_EXCHANGE_LOG_H_

#include <mutex>
#include <string>
#include <vector>

#include "cmd/vedevo/fetch.h"
#include "cmd/vedevo/report.h"

namespace vedevo {

// Writes, per exchange, through report.Detail:
//   "  > GET URL\n"            the URL's password as "***"
//   "  * 代理: PROXY\n"         or "  * 代理: 无" for a direct connection
//   "  < HTTP/1.1 200\n"       once the response's header has come
//   "  < Name: value\n"        for each of kExchangeFields it has
// Every text from the request or the answer goes through Printable(), after
// the secrets are replaced. Safe to share between the clients of a run.
class ExchangeLog : public ExchangeObserver {
 public:
  explicit ExchangeLog(Reporter& report) : report_(report) {}

  void Requesting(const std::string& method, const std::string& url, const std::string& proxy) override;
  void Responded(const std::string& status_line, const std::vector<HeaderField>& fields) override;

  // Hides `secrets` (as RedactSecrets takes them) in every line while it
  // lives; `log` may be null (no -v), and then it does nothing.
  class Hidden {
   public:
    Hidden(ExchangeLog* log, std::vector<std::string> secrets);
    ~Hidden();
    Hidden(const Hidden&) = delete;
    Hidden& operator=(const Hidden&) = delete;

   private:
    ExchangeLog* log_;
  };

 private:
  std::string shown(const std::string& text);

  Reporter& report_;
  std::mutex mu_;  // guards secrets_
  std::vector<std::string> secrets_;
};

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_EXCHANGE_LOG_H_
