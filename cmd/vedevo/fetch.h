// The download client: fetches one URL over HTTP or HTTPS (libcurl), for the
// ClamAV containers and the MalwareBazaar exports, its body handed to a sink
// as it arrives (fetchTo), or kept in memory for small files (fetch).
//
// Only status 200 counts as success, and 206 where a range was asked for
// and the answer is that range (its body no more than the range). Redirects are followed by this code, not
// by curl, so that every hop is checked: http and https only, at most nine in
// a row, and credentials never carried to another origin (scheme, host and
// port). A response in gzip is decoded here, its trailer checked: the body is
// always the file itself, and a cut one is a failure.
#ifndef VEDEVO_CMD_VEDEVO_FETCH_H_
#define VEDEVO_CMD_VEDEVO_FETCH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/dbfetch/limits.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/stream.h"

namespace vedevo {

// Told how a download is going, for a live status line. All calls come from
// the thread that called fetch.
class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // A 200 response has started; `total` is its Content-Length, or -1;
  // `name` is what it is shown as (TransferName of the URL asked for).
  virtual void TransferStarted(int64_t total, const std::string& name) = 0;
  // `received` bytes of the body so far.
  virtual void TransferProgress(int64_t received) = 0;
  // The transfer is over, whether it succeeded or not.
  virtual void TransferEnded() = 0;
};

// A header field of a response, as sent (its value trimmed).
struct HeaderField {
  std::string name;
  std::string value;
};

// Told of each HTTP exchange, a redirect hop being one of its own, for -v.
// Told raw: the URL may hold a password, and the response data to escape.
// Calls come from the thread that called fetch (each client its own).
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // A request is about to be sent: its method, its URL, and the proxy it
  // goes through ("" for none).
  virtual void Requesting(const std::string& method, const std::string& url, const std::string& proxy) = 0;
  // The header of its final response has come: the status line as
  // "HTTP/1.1 301" (version and status only), and the fields that matter
  // here (kExchangeFields), in the order of that list.
  virtual void Responded(const std::string& status_line, const std::vector<HeaderField>& fields) = 0;
};

// The response fields an ExchangeObserver is told of.
inline constexpr const char* kExchangeFields[] = {
    "Location", "Content-Length", "Content-Type", "ETag", "Last-Modified", "Retry-After", "Content-Encoding",
};

struct ClientOptions {
  // Limit for one whole download, redirects and body included, in seconds;
  // zero or less means no limit.
  int64_t timeout_seconds = 600;
  // Limit for connecting (name resolution, TCP and TLS), in seconds; zero
  // or less means curl's own.
  int64_t connect_timeout_seconds = 30;
  // A transfer that moves fewer than stall_bytes_per_second for
  // stall_seconds fails as stalled; a stall_seconds of zero turns this off.
  int64_t stall_bytes_per_second = 1024;
  int64_t stall_seconds = 60;
  // Extra trust anchors (PEM) besides the system's store; tests use it.
  std::string ca_file;
  TransferObserver* observer = nullptr;
  // Told of every request and response, when set.
  ExchangeObserver* exchanges = nullptr;
  // A response body of this size or more fails the download as soon as
  // that is known; no buffer for it grows beyond this size.
  uint64_t max_body = dbfetch::kMaxResponseBody;
  // Names pinned to addresses, "host:port:address" as curl's --resolve takes
  // them, so tests can reach a loopback server under another name.
  std::vector<std::string> resolve;
  // Connections for "host:port" made to another "host:port" instead, as
  // curl's --connect-to takes them ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"):
  // the name is still the one asked for, in the request and in the
  // certificate check. Tests use it to stand in for the real services.
  std::vector<std::string> connect_to;
};

// What the last response of a fetch said, for failure lines that explain an
// answer. Filled in whether the fetch succeeds or not.
struct ResponseInfo {
  long status = 0;   // 0 when no response came
  std::string host;  // the host that answered, after redirects (lower case)
  bool has_retry_after = false;
  std::string retry_after;  // the Retry-After field as sent
  // The failure may pass if the download is tried again: a connection or
  // name that failed, a time limit, a transfer cut short, or an answer of
  // 408, 500, 502, 503 or 504. Never damaged content or another answer.
  bool transient = false;
  // The validators of a 200 or 304 answer, as sent; empty when absent.
  std::string etag;
  std::string last_modified;
  // The sink refused the body (fetchTo): the transfer was stopped there, and
  // the error is the sink's.
  bool stopped_by_sink = false;
};

// Takes the body of a 200 answer as it arrives, its content coding undone.
class BodySink : public dbfetch::ByteSink {
 public:
  // The body starts; `length` is its declared size, or -1 when unknown.
  virtual void Started(int64_t length) { (void)length; }
  // A 206 answer starts instead: the range asked for, of `length` bytes,
  // and no more of it comes.
  virtual void StartedRange(uint64_t length) { Started(static_cast<int64_t>(length)); }
};

// One HTTP client per run: a single curl handle, so connections are reused,
// but never one whose last transfer failed.
class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  const ClientOptions& options() const;
  Client(const Client&) = delete;
  // Closes the connections kept for reuse. A fetch that fails does so
  // itself; a caller calls it for an answer found wrong only once it was
  // whole (a container cut short where its Content-Length said it ends),
  // as its server may still send the rest, to be read as the next answer.
  void CloseConnections();
  Client& operator=(const Client&) = delete;

  // A time by which every fetch on this client must end, besides each
  // one's own limit, while a ClientDeadline stands: a series of downloads
  // that counts as one (a container's patches) gets the time of one.
  std::chrono::steady_clock::time_point deadline() const;
  void set_deadline(std::chrono::steady_clock::time_point deadline);

 private:
  friend dbfetch::Result<std::string> fetch(Client&, const std::string&,
                                            const std::map<std::string, std::string>*, ResponseInfo*);
  friend dbfetch::Result<uint64_t> fetchTo(Client&, const std::string&,
                                           const std::map<std::string, std::string>*, ResponseInfo*,
                                           BodySink&);
  struct Impl;
  struct Request;
  std::unique_ptr<Impl> impl_;
};

// Sets the client's deadline for its lifetime, then takes it away: the
// fetches made meanwhile end by `seconds` from now, all together (none
// when `seconds` is zero or less).
class ClientDeadline {
 public:
  ClientDeadline(Client& client, int64_t seconds);
  ~ClientDeadline();
  ClientDeadline(const ClientDeadline&) = delete;
  ClientDeadline& operator=(const ClientDeadline&) = delete;

 private:
  Client& client_;
  std::chrono::steady_clock::time_point before_;
};

// Header name -> value, sent with every request of one fetch.
using Headers = std::map<std::string, std::string>;

// GETs `url` with User-Agent "vedevo/1.0" and the `extra` headers (names put
// in canonical form, 'auth-key' -> 'Auth-Key'; may be null). Returns the
// whole body of a 200 response, or the body of a 206 that is the range
// asked for ("bytes=FIRST-LAST" in `extra`, answered with one Content-Range
// "bytes FIRST-LAST/LENGTH" and no content coding), of which no more than
// the range is read. Fails with "HTTP %d" for any other final status (any
// other 206 included), or with `Get "URL": cause` for a transport failure, where cause is
// curl's own detailed text. `info`, when given, is told what the last
// response said.
dbfetch::Result<std::string> fetch(Client& client, const std::string& url, const Headers* extra = nullptr,
                                   ResponseInfo* info = nullptr);

// As fetch, but the body goes to `sink` as it arrives, and the number of its
// bytes is returned. A sink failure stops the transfer at once: its error is
// returned and info->stopped_by_sink set (`info` may be null).
dbfetch::Result<uint64_t> fetchTo(Client& client, const std::string& url, const Headers* extra,
                                  ResponseInfo* info, BodySink& sink);

// "scheme://host:port" of `url`, lower-cased, the port filled in from the
// scheme: what a mirror's requests to wait are kept for. "" when the URL
// does not parse.
std::string URLOrigin(const std::string& url);

// The wait a Retry-After field asks for, in seconds from `now` (Unix
// seconds): delta-seconds ("120") or an HTTP date. -1 when it reads as
// neither; 0 for a date in the past.
int64_t RetryAfterSeconds(const std::string& value, int64_t now);

// The name a download of `url` is shown under: the last segment of its
// path that is not empty ("daily.cvd" for ".../daily.cvd?x#y",
// "full" for ".../md5/full/"), at most 64 bytes of it, any byte outside
// visible ASCII shown as '?'; "" when the path has none.
std::string TransferName(const std::string& url);

// `url` with the password of any user information replaced by "***", for
// messages: "https://u:secret@host/x" -> "https://u:***@host/x".
std::string RedactURL(const std::string& url);

// The local path a "file:" URL names, read by curl's URL parser:
// "file:///var/lib/clamav", "file://localhost/var/lib/clamav" and
// "file:/var/lib/clamav" name /var/lib/clamav; percent escapes are decoded,
// and a query or fragment is no part of the path. Fails for another host
// ("file URL names another host: HOST"), a path that is not absolute, one
// holding a NUL byte (%00), or a URL curl cannot parse (curl's text).
dbfetch::Result<std::string> FileURLPath(const std::string& url);

}  // namespace vedevo

#endif  // VEDEVO_CMD_VEDEVO_FETCH_H_
