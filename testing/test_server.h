// TestServer: a real HTTP/1.1 server on 127.0.0.1, scripted per test, for
// exercising the download client against statuses, redirects, slow, cut and
// reset bodies, and TLS with a certificate made on the spot.
//
// Each connection runs on its own thread and may carry several requests
// (keep-alive). Every request is recorded for later inspection.
#ifndef VEDEVO_TESTING_TEST_SERVER_H_
#define VEDEVO_TESTING_TEST_SERVER_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vedevo::testing {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // Whether a header of that name (any case) was sent, and its value.
  bool Has(std::string_view name) const;
  std::string Header(std::string_view name) const;
};

// One accepted connection, as handed to the handler.
class Connection {
 public:
  virtual ~Connection() = default;
  // Writes raw bytes; false once the peer or the server is gone.
  virtual bool Write(std::string_view bytes) = 0;
  // Sleeps, returning early (false) when the server shuts down.
  virtual bool Sleep(int milliseconds) = 0;
  // Ends the connection after this request, in an orderly way.
  virtual void Close() = 0;
  // Ends the connection with a TCP reset.
  virtual void Reset() = 0;
};

using Handler = std::function<void(const Request&, Connection&)>;

// A self-signed certificate for 127.0.0.1, and the file that holds it for a
// client to trust.
class TestCertificate {
 public:
  TestCertificate();
  ~TestCertificate();
  const std::string& ca_file() const { return ca_file_; }
  void* ssl_ctx() const { return ctx_; }  // SSL_CTX*

 private:
  std::string ca_file_;
  void* ctx_ = nullptr;
};

class TestServer {
 public:
  // Serves plain HTTP, or HTTPS with `certificate` when given (it must
  // outlive the server).
  explicit TestServer(Handler handler, const TestCertificate* certificate = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path (https when serving TLS).
  std::string Url(std::string_view path = "") const;
  std::vector<Request> Requests() const;

  // The status line and header of a response whose body of
  // `content_length` bytes the caller writes itself (or, to show a fault,
  // does not), with the given extra header lines ("Name: value").
  static std::string ResponseHead(int status, size_t content_length,
                                  const std::vector<std::string>& headers = {});

  // A complete response with Content-Length and the given extra header lines
  // ("Name: value", no line ends).
  static std::string Response(int status, std::string_view body,
                              const std::vector<std::string>& headers = {});

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  const TestCertificate* certificate_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Serves fixed bodies by path (200), and 404 for everything else.
Handler ServeFiles(std::map<std::string, std::string> files);

}  // namespace vedevo::testing

#endif  // VEDEVO_TESTING_TEST_SERVER_H_
