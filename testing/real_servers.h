// Real server software for the interoperability tests: Debian's nginx as a
// mirror and squid as a forward proxy, each started on 127.0.0.1 with a
// private configuration, logs and state in a temporary folder, and stopped
// by its PID when the object goes. Certificates are made with the openssl
// command. A server that cannot start throws with its own error text, so the
// test fails; nothing is skipped.
#ifndef VEDEVO_TESTING_REAL_SERVERS_H_
#define VEDEVO_TESTING_REAL_SERVERS_H_

#include <memory>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/process.h"

namespace vedevo::testing {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int FreePort();

// A private certificate authority and a server certificate it signed, for
// 127.0.0.1, ::1, localhost and the given extra host names, all made by the
// openssl command in `dir`.
struct Certificates {
  Certificates(const std::string& dir, const std::vector<std::string>& names = {});
  std::string ca_file;    // the CA certificate (PEM), for clients to trust
  std::string cert_file;  // the server's certificate
  std::string key_file;   // the server's private key
};

// Waits until `port` on 127.0.0.1 accepts connections; throws with the log
// when `process` ends first or the wait runs out.
void WaitForPort(ChildProcess& process, int port, const std::string& what, const std::string& log_file);

// nginx in the foreground, one process, with `http_block` as the body of its
// http {} context. Requests are logged one a line as
// "request|status|protocol|user agent|Auth-Key|Accept-Encoding|gzip ratio".
class Nginx {
 public:
  // `dir` holds the configuration and logs; `ports` are listened on by the
  // server blocks and are waited for.
  Nginx(const TempDir& dir, const std::string& http_block, const std::vector<int>& ports);
  // The access log, once `part` stands in it `times` times (a request is
  // logged as it ends, maybe after the client has its answer), or after a
  // few seconds of waiting for that.
  std::string AccessLogWith(const std::string& part, size_t times = 1) const;

 private:
  std::string dir_;
  std::unique_ptr<ChildProcess> process_;
};

// squid as a forward proxy on its own port, resolving names from its own
// hosts file (`hosts`, in /etc/hosts form), caching nothing.
class Squid {
 public:
  Squid(const TempDir& dir, const std::string& hosts);
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The access log, once `part` stands in it `times` times (squid logs a
  // request when it ends), or after a few seconds of waiting for that.
  std::string AccessLogWith(const std::string& part, size_t times = 1) const;

 private:
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

// The file at `path` once `part` stands in it `times` times, or after a few
// seconds of waiting for that.
std::string WaitForLog(const std::string& path, const std::string& part, size_t times);

// Runs a shell command line; throws with its output when it fails.
void RunOrThrow(const std::string& command);

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_REAL_SERVERS_H_
