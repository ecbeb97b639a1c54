/*
 * An HTTP/1.1 server inside the test process, plain or over TLS, whose answers come from a handler
 * the test supplies. acceptLoop runs on its own thread and starts one thread per connection; serve
 * then reads request heads in turn, records each in requests_ and passes it to the handler with a
 * SocketConnection to write raw bytes to. The lock mu_ guards requests_ and open_fds_, and
 * stopping_ tells the loops to end. Handlers run without the lock and may run at the same time on
 * several connections, so state they share needs its own protection. The certificate is borrowed
 * and must outlive the server.
 */
#include "testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace vedevo::testing {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test server: ") + what);
}

const char* reasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// Borrows the descriptor and the TLS session, which serve frees after the last use. Close and
// Reset only set flags here: the socket itself is closed by serve once the handler has returned.
class SocketConnection : public Connection {
 public:
  SocketConnection(int fd, SSL* ssl, const std::atomic<bool>& stopping)
      : fd_(fd), ssl_(ssl), stopping_(stopping) {}

  // send may take only part of the bytes, so the rest is sent in further rounds. False means that
  // the peer is gone or that the handler has already closed the connection. MSG_NOSIGNAL turns a
  // broken pipe into an error instead of a signal.
  bool Write(std::string_view bytes) override {
    while (!bytes.empty() && !closed_) {
      long n = ssl_ ? SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()))
                    : ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return !closed_;
  }

  bool Sleep(int milliseconds) override {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
      if (stopping_) return false;
      // Short slices, so that a handler in a long pause notices stopping_ within about 5 ms and
      // does not hold up the server's destructor.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !stopping_;
  }

  void Close() override { closed_ = true; }

  void Reset() override {
    // Lingering switched on with a time of 0 makes the later close send a TCP reset and drop
    // unsent data, where a normal close would end the stream in order.
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    closed_ = true;
    reset_ = true;
  }

  // Reads one request head; false at end of connection.
  bool ReadRequest(Request* request) {
    size_t end;
    // Bytes past the blank line stay in buffer_ for the next call, so requests sent back to back
    // are each found. Only heads are parsed: a request body would be taken for the start of the
    // next head.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      char chunk[4096];
      long n = ssl_ ? SSL_read(ssl_, chunk, sizeof chunk) : ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    request->method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a". With a single space there is no version, and the rest of the line is the target.
    request->target = sp1 == sp2 ? first.substr(sp1 + 1) : first.substr(sp1 + 1, sp2 - sp1 - 1);
    // line_end is the break before the next header. The head was cut before its final blank line,
    // so the last header has no break after it; line_end then becomes npos and the loop ends after
    // that header.
    while (line_end != std::string::npos) {
      size_t start = line_end + 2;
      line_end = head.find("\r\n", start);
      std::string line =
          head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // For a value of spaces only, find_first_not_of gives npos and erase empties it.
      value.erase(0, value.find_first_not_of(' '));
      request->headers.emplace_back(line.substr(0, colon), value);
    }
    return true;
  }

  bool closed() const { return closed_; }
  bool reset() const { return reset_; }

 private:
  int fd_;
  SSL* ssl_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
  bool closed_ = false;
  bool reset_ = false;
};

}  // namespace

bool Request::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    // The sizes are compared first, because strncasecmp over name.size() characters alone would
    // let "Content" match "Content-Length".
    return h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0;
  });
}

// The first match wins when a header is repeated. An absent header and an empty one both give "",
// so Has is needed to tell them apart.
std::string Request::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.first.size() == name.size() && strncasecmp(h.first.data(), name.data(), name.size()) == 0) {
      return h.second;
    }
  }
  return "";
}

// Makes a self-signed certificate, so that the one PEM file is both what the server presents and
// what a client trusts. The signature covers the other fields, which is why signing comes after
// the names, dates, key and extensions are set.
TestCertificate::TestCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, in seconds.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign");

  std::string tmpl = (std::filesystem::temp_directory_path() / "vedevo-ca-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place, so from here tmpl is the name of the real file.
  int fd = mkstemp(tmpl.data());
  check(fd >= 0, "mkstemp");
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  fclose(f);
  ca_file_ = tmpl;

  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "SSL_CTX_new");
  check(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1, "use cert");
  ctx_ = ctx;
  // The context took its own references to the certificate and the key, so the local ones are
  // released here.
  X509_free(cert);
  EVP_PKEY_free(key);
}

TestCertificate::~TestCertificate() {
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  unlink(ca_file_.c_str());
}

TestServer::TestServer(Handler handler, const TestCertificate* certificate)
    : handler_(std::move(handler)), certificate_(certificate) {
  // TLS writes to a client that has gone away would otherwise end the test.
  signal(SIGPIPE, SIG_IGN);
  // The port in addr stays 0, so the kernel picks a free one and getsockname reads it back for
  // Url(). The accept thread starts last, when the socket it polls is already listening.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listen_fd_ >= 0, "socket");
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(listen(listen_fd_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestServer::~TestServer() {
  // The order matters. Once the acceptor is joined, no thread or descriptor can be added; shutdown
  // then wakes threads blocked in a read or a handshake. The lock is released before the joins,
  // because serve takes it on its way out.
  stopping_ = true;
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
  }
  for (std::thread& t : threads_) t.join();
  close(listen_fd_);
}

std::string TestServer::Url(std::string_view path) const {
  return std::string(certificate_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

std::vector<Request> TestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// The length is the caller's word and is not checked against what follows, so a handler can
// announce 100 bytes, write 40 and close, to act out a broken transfer.
std::string TestServer::ResponseHead(int status, size_t content_length,
                                     const std::vector<std::string>& headers) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
  r += "Content-Length: " + std::to_string(content_length) + "\r\n";
  for (const std::string& h : headers) r += h + "\r\n";
  r += "\r\n";
  return r;
}

std::string TestServer::Response(int status, std::string_view body, const std::vector<std::string>& headers) {
  // A 404 with the body "not found\n" gets "Content-Length: 10".
  return ResponseHead(status, body.size(), headers).append(body);
}

void TestServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // Waking every 20 ms lets the loop see stopping_ even when no client connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    // Small writes go out at once instead of being held back to be joined with later ones, so a
    // handler's pauses between pieces reach the client.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Held over both steps, so the descriptor is listed before the new thread can reach the point
    // in serve that removes it.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestServer::serve(int fd) {
  SSL* ssl = nullptr;
  bool ready = true;
  if (certificate_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(certificate_->ssl_ctx()));
    SSL_set_fd(ssl, fd);
    // After a failed handshake the loop below is skipped: no request is recorded and the handler
    // is not called.
    ready = SSL_accept(ssl) == 1;
  }
  SocketConnection conn(fd, ssl, stopping_);
  Request request;
  while (ready && !stopping_ && !conn.closed() && conn.ReadRequest(&request)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler answers, so a client that has its response can already find
      // the request in Requests().
      requests_.push_back(request);
    }
    handler_(request, conn);
    request = Request{};
  }
  if (ssl) {
    // An orderly TLS end would send a closing alert first, which a connection that is to be reset
    // must not do.
    if (!conn.reset()) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Unlisted and closed under one lock. Otherwise the destructor could shut down a number that the
  // system had already given to another file.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  close(fd);
}

Handler ServeFiles(std::map<std::string, std::string> files) {
  return [files = std::move(files)](const Request& request, Connection& conn) {
    // The target is matched exactly, query string included, and the method is not looked at.
    auto it = files.find(request.target);
    if (it == files.end()) {
      conn.Write(TestServer::Response(404, "not found\n"));
    } else {
      // Header and body written separately: bodies may be hundreds of MB.
      conn.Write(TestServer::ResponseHead(200, it->second.size()));
      conn.Write(it->second);
    }
  };
}

}  // namespace vedevo::testing
