#include "cmd/vedevo/fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

#include "cmd/vedevo/flags.h"
#include "cmd/vedevo/interrupt.h"
#include "cmd/vedevo/services.h"
#include "cmd/vedevo/report.h"
#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/gzip_stream.h"
#include "internal/dbfetch/huge_pages.h"
#include "internal/dbfetch/limits.h"

namespace vedevo {
namespace {

using Result = dbfetch::Result<std::string>;
using Clock = std::chrono::steady_clock;

constexpr char kUserAgent[] = "vedevo/1.0";
constexpr int kMaxRequests = 10;  // one request and at most nine redirects
// Beyond this a limit is as good as none, and would overflow milliseconds.
constexpr int64_t kMaxTimeoutSeconds = int64_t{1} << 40;
constexpr long kReceiveBuffer = 512 * 1024;
// Redirect pages are a few hundred bytes; more than this is not read.
constexpr size_t kMaxRedirectBody = 64 * 1024;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Appends a copy of `line`; false when memory runs out (the list is kept).
bool appendLine(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// Scheme, host and port of an absolute URL, lower-cased by curl, the port
// filled in from the scheme where the URL has none; empty when the URL has
// no scheme or cannot be parsed.
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;

  // Credentials belong to one origin: scheme, host and port together.
  bool SameOrigin(const UrlParts& other) const {
    return !scheme.empty() && scheme == other.scheme && host == other.host && port == other.port;
  }
};

std::string urlPart(CURLU* u, CURLUPart what, unsigned flags = 0) {
  char* s = nullptr;
  if (curl_url_get(u, what, &s, flags) != CURLUE_OK) return "";
  std::string part = s;
  curl_free(s);
  return part;
}

UrlParts splitUrl(const std::string& url) {
  UrlParts parts;
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return parts;
  }
  parts.scheme = urlPart(u.get(), CURLUPART_SCHEME);
  parts.host = urlPart(u.get(), CURLUPART_HOST);
  parts.port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  for (char& c : parts.host) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return parts;
}

// `location`, as a redirect names it, made absolute against `base` the way
// curl itself resolves one.
dbfetch::Result<std::string> resolveLocation(const std::string& base, const std::string& location) {
  using R = dbfetch::Result<std::string>;
  UrlHandle u(curl_url());
  if (!u) return R::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(u.get(), CURLUPART_URL, location.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE | CURLU_ALLOW_SPACE);
  }
  if (rc != CURLUE_OK) {
    return R::Error(std::string("failed to follow redirect to ") + Quote(location) + ": " +
                    curl_url_strerror(rc));
  }
  return urlPart(u.get(), CURLUPART_URL);
}

// The scheme as written at the start of the URL ("" when there is none).
std::string writtenScheme(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return "";
  }
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// Where the password of `url` stands, read as redactUnparsedURL reads it:
// url[*from, *to). False when it has none.
bool unparsedPassword(const std::string& url, size_t* from, size_t* to) {
  const std::string scheme = writtenScheme(url);
  const size_t start = scheme.empty() ? 0 : scheme.size() + 3;  // "user:pw@host" has no scheme
  const size_t end = url.find_first_of("/?#", start);           // where the authority ends
  const size_t colon = url.find(':', start);
  if (colon == std::string::npos || (end != std::string::npos && colon > end)) return false;
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) {
    // A password holding '/', '?' or '#' ends the authority early
    // ("u:p/w@host"); a port ("host:8443/a@b") does not count.
    std::string_view after(url.data() + colon + 1, (end == std::string::npos ? url.size() : end) - colon - 1);
    if (after.empty() || after.find_first_not_of("0123456789") == std::string_view::npos) return false;
    at = url.rfind('@');
    if (at == std::string::npos || at < colon) return false;
  } else if (colon > at) {
    return false;
  }
  *from = colon + 1;
  *to = at;
  return true;
}

// Loopback is an address, not a spelling: a literal address in 127.0.0.0/8
// or ::1 (IPv4-mapped forms included), or the exact name "localhost". A
// name that merely looks like one ("127.example.test") goes where the
// proxy settings say.
bool isLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  std::string literal = host;
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  in_addr v4;
  if (inet_pton(AF_INET, literal.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

const char* firstEnv(const char* upper, const char* lower) {
  const char* v = getenv(upper);
  if (v == nullptr || *v == '\0') v = getenv(lower);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// The proxy for a request, from the standard variables as curl takes them:
// the scheme's own, else ALL_PROXY; "" for none. Loopback destinations never
// go through a proxy.
std::string proxyFor(const UrlParts& parts) {
  if (isLoopbackHost(parts.host)) return "";
  const char* proxy = nullptr;
  if (parts.scheme == "https") {
    proxy = firstEnv("HTTPS_PROXY", "https_proxy");
  } else if (getenv("REQUEST_METHOD") == nullptr) {
    // Under CGI, HTTP_PROXY can be set by the client through a "Proxy:"
    // request header, so it is not trusted there.
    proxy = firstEnv("HTTP_PROXY", "http_proxy");
  }
  if (proxy == nullptr) proxy = firstEnv("ALL_PROXY", "all_proxy");
  return proxy ? proxy : "";
}

// Whether NO_PROXY's `list` names `host`, as curl reads it: "*" for every
// host; otherwise entries separated by commas or white space, each the host
// itself or a domain that holds it (a leading '.' makes no difference), in
// any case. Address ranges ("10.0.0.0/8") are left to curl: such an entry
// is not counted here.
bool noProxyCovers(std::string_view list, std::string_view host) {
  if (list == "*") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.ends_with('.')) host.remove_suffix(1);
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find_first_of(", \t", at);
    if (end == std::string_view::npos) end = list.size();
    std::string_view entry = list.substr(at, end - at);
    at = end + 1;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.ends_with('.')) entry.remove_suffix(1);
    if (entry.empty() || entry.size() > host.size()) continue;
    std::string_view tail = host.substr(host.size() - entry.size());
    if (strncasecmp(tail.data(), entry.data(), entry.size()) != 0) continue;
    if (tail.size() == host.size() || host[host.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}

// Failures of the network that may pass: no name, no connection, a time
// limit, a transfer cut short, a protocol stream reset. Not: a certificate
// that does not verify, a URL or protocol that will never do, anything the
// answer itself showed.
bool isTransientFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

// Answers that say "not now" rather than "no": a request time-out and the
// server errors of a busy or restarting server or gateway.
bool isTransientStatus(long status) {
  return status == 408 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool isTokenChar(unsigned char c) { return isalnum(c) || strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Trust anchors come from where OpenSSL's and Go's clients take them:
// SSL_CERT_FILE names a file of PEM certificates and SSL_CERT_DIR a hashed
// directory, each in place of the system's own; otherwise the system store.
void setTrustAnchors(CURL* h, const std::string& ca_file) {
  const char* file = getenv("SSL_CERT_FILE");
  const char* dir = getenv("SSL_CERT_DIR");
  std::string cafile = !ca_file.empty() ? ca_file : (file != nullptr ? file : "");
  if (!cafile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, cafile.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, cafile.c_str());
  }
  if (dir != nullptr && *dir != '\0') {
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir);
  }
}

// Headers that are credentials: dropped when a redirect leads to another
// origin (another scheme, host or port).
bool isCredentialHeader(const std::string& name) {
  return name == "Auth-Key" || name == "Authorization" || name == "Cookie";
}

// "auth-key" -> "Auth-Key"; a name with characters that cannot appear in a
// header name is returned unchanged.
std::string canonicalHeaderName(const std::string& name) {
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return name;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
  return out;
}

}  // namespace

namespace {

// A 200 answer's body on its way to the sink: counted against the limit,
// and a sink failure told apart from the transfer's own.
class Delivery : public dbfetch::ByteSink {
 public:
  void Reset(BodySink* sink, uint64_t max_body) {
    sink_ = sink;
    max_body_ = max_body;
    delivered_ = 0;
    too_large_ = false;
    sink_error_.clear();
  }
  dbfetch::Status Write(std::string_view data) override {
    // What is handed on stays below max_body.
    if (delivered_ + data.size() >= max_body_) {
      too_large_ = true;
      return dbfetch::Status::Error("too large");
    }
    delivered_ += data.size();
    dbfetch::Status written = dbfetch::Status::OK();
    try {
      written = sink_->Write(data);
    } catch (const std::exception&) {  // bad_alloc in a library the sink calls
      written = dbfetch::Status::Error("out of memory");
    }
    if (!written.ok()) sink_error_ = written.error();
    return written;
  }
  uint64_t delivered() const { return delivered_; }
  bool too_large() const { return too_large_; }
  const std::string& sink_error() const { return sink_error_; }

 private:
  BodySink* sink_ = nullptr;
  uint64_t max_body_ = 0;
  uint64_t delivered_ = 0;
  bool too_large_ = false;
  std::string sink_error_;
};

// The whole body in memory, for fetch().
class StringSink : public BodySink {
 public:
  explicit StringSink(uint64_t max_body) : max_body_(max_body) {}
  void Started(int64_t length) override {
    if (length <= 0) return;
    try {
      // The length is the server's word only: a claim beyond any real
      // database is not reserved up front, and the body grows as it comes.
      body_.reserve(static_cast<size_t>(
          std::min<uint64_t>(static_cast<uint64_t>(length), dbfetch::kMaxBodyReservation)));
      dbfetch::AdviseHugePages(body_.data(), body_.capacity());
    } catch (const std::exception&) {
      // A length this large cannot be held; let the body show what it is.
    }
  }
  dbfetch::Status Write(std::string_view data) override {
    const uint64_t need = body_.size() + data.size();
    try {
      if (need > body_.capacity()) {
        // A fresh string reserves exactly; reserve() on this one could round
        // up to twice its capacity. Growth stops at the body limit.
        std::string grown;
        grown.reserve(static_cast<size_t>(
            std::min<uint64_t>(std::max<uint64_t>(need, 2 * uint64_t{body_.capacity()}), max_body_ - 1)));
        grown.append(body_);
        body_.swap(grown);
      }
      body_.append(data);
    } catch (const std::exception&) {
      return dbfetch::Status::Error("out of memory for the response body");
    }
    return dbfetch::Status::OK();
  }
  std::string& body() { return body_; }

 private:
  uint64_t max_body_;
  std::string body_;
};

}  // namespace

namespace {

// A 206 answer is the range asked for, and nothing more. Only a fetch that
// asks for one range ("bytes=FIRST-LAST") takes one, and only when it names
// that range: a single Content-Range of "bytes FIRST-LAST/LENGTH", LENGTH
// past LAST, and no content coding (a coded range is not the file's bytes).
// Of its body no more than the range is read, whatever the server declares,
// sends or holds back after it: a range of 512 bytes costs 512 bytes, and a
// server that stalls past them does not hold the run. Any other 206, and any
// 206 to a fetch that asked no range, has no body to hand on.
class RangeAnswer {
 public:
  // For a fetch with `headers`: the range they ask for, if one.
  void Ask(const Headers& headers) {
    asked_ = false;
    auto range = headers.find("Range");
    if (range == headers.end()) return;
    std::string_view value = range->second;
    if (!value.starts_with("bytes=")) return;
    value.remove_prefix(6);
    const size_t dash = value.find('-');
    if (dash == std::string_view::npos) return;
    const int64_t first = dbfetch::ParseDecimal(value.substr(0, dash));
    const int64_t last = dbfetch::ParseDecimal(value.substr(dash + 1));
    if (first < 0 || last < first) return;
    first_ = static_cast<uint64_t>(first);
    last_ = static_cast<uint64_t>(last);
    asked_ = true;
  }
  // Before each request: no answer judged yet.
  void Reset() {
    accepted_ = false;
    stopped_ = false;
    taken_ = 0;
    declared_ = -1;
  }
  // Judges the header of a 206: its Content-Range fields (`content_range`,
  // the last of `fields` of them), whether its body is coded, and its
  // declared length (-1 when unknown). True when its body is the range.
  bool Judge(std::string_view content_range, size_t fields, bool coded, int64_t declared) {
    accepted_ = asked_ && fields == 1 && !coded && namesTheRange(content_range);
    declared_ = declared;
    return accepted_;
  }
  bool accepted() const { return accepted_; }
  // The bytes of the range asked for.
  uint64_t size() const { return last_ - first_ + 1; }
  // The part of `bytes`, the next of an accepted answer's body, that lies in
  // the range; sets stopped() once the range is in and its server might
  // send more (it declared more, or nothing): the transfer ends there.
  std::string_view Take(std::string_view bytes) {
    const uint64_t left = size() - taken_;
    const std::string_view in = bytes.substr(0, static_cast<size_t>(std::min<uint64_t>(left, bytes.size())));
    taken_ += in.size();
    const bool ends_the_body =
        in.size() == bytes.size() && declared_ >= 0 && static_cast<uint64_t>(declared_) == size();
    if (taken_ == size() && !ends_the_body) stopped_ = true;
    return in;
  }
  // Whether the transfer was ended once the range was in: a success, its
  // connection not to be used again (the rest of the body may follow).
  bool stopped() const { return stopped_; }

 private:
  // "bytes FIRST-LAST/LENGTH", the range asked for, LENGTH past it.
  bool namesTheRange(std::string_view value) const {
    if (value.size() < 6 || strncasecmp(value.data(), "bytes ", 6) != 0) return false;
    value.remove_prefix(6);
    const size_t dash = value.find('-'), slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    const int64_t first = dbfetch::ParseDecimal(value.substr(0, dash));
    const int64_t last = dbfetch::ParseDecimal(value.substr(dash + 1, slash - dash - 1));
    const int64_t length = dbfetch::ParseDecimal(value.substr(slash + 1));
    return first >= 0 && static_cast<uint64_t>(first) == first_ && last >= 0 &&
           static_cast<uint64_t>(last) == last_ && length >= 0 && static_cast<uint64_t>(length) > last_;
  }

  bool asked_ = false;
  uint64_t first_ = 0, last_ = 0;
  bool accepted_ = false;
  bool stopped_ = false;
  uint64_t taken_ = 0;
  int64_t declared_ = -1;
};

}  // namespace

struct Client::Impl {
  ClientOptions options;
  CurlHandle curl;
  // The client's deadline (ClientDeadline); max() when it has none.
  Clock::time_point deadline = Clock::time_point::max();

  // Why a request failed: the text, whether it is the transfer's own (to be
  // prefixed with the URL) and whether the sink refused the body.
  struct Failure {
    std::string text;
    bool transport;
    bool by_sink;
    bool transient = false;  // a failure of the network that may pass
  };

  // Sets the handle up for a GET of `url` (split into `parts`) with
  // `headers`, credentials only to `origin`, within `deadline`; the lists
  // and the proxy chosen go to `r`. Fails only when memory runs out.
  dbfetch::Status SetUp(const std::string& url, const UrlParts& parts, const UrlParts& origin,
                        const Headers& headers, Clock::time_point deadline, Request& r);
  // Performs the request set up, the body of a 200 answer going to
  // `body_sink`; the per-request state is reset first.
  CURLcode Perform(BodySink& body_sink);
  // Why the transfer that ended with `rc` failed, if it did.
  std::optional<Failure> TransferFailure(CURLcode rc) const;
  // Whether the transfer that ended with `rc` failed on a connection used
  // before, on an answer that does not read as HTTP, before any of its body
  // was handed on: the rest of an earlier answer that its server sent past
  // its Content-Length (curl 7.88 keeps such a connection) taken for this
  // one. A fresh connection may well succeed.
  bool ReadLeftovers(CURLcode rc) const;
  // Checks the end of a coded body; why it fails, if it does.
  std::optional<Failure> FinishBody();

  char error_text[CURL_ERROR_SIZE] = {};  // curl's detailed error text

  // Per-request state, reset before each perform.
  BodySink* sink = nullptr;
  Delivery delivery;
  std::unique_ptr<dbfetch::GzipStream> decoder;  // for a gzip-coded body
  std::string location;                          // the Location of the response being received
  bool has_retry_after = false;
  std::string retry_after;  // the Retry-After of the response being received
  std::string encoding;     // the Content-Encoding of the response being received
  std::string etag;         // the validators of the response being received
  std::string last_modified;
  std::string coding_error;  // why the content coding could not be undone
  size_t discarded = 0;      // bytes of a redirect's body thrown away
  bool discarding = false;   // a response other than 200: its body is not read
  bool too_large = false;    // the body passed options.max_body
  bool started = false;
  std::string transfer_name;  // the fetch's, for the observer
  bool interrupted = false;   // a terminating signal stopped the transfer
  // The range the fetch asks for, and whether a 206 is it (RangeAnswer):
  // only then does a 206 bring a body, and no more than the range.
  RangeAnswer range;
  bool bodyStatus(long status) const {
    return status == 200 || (status == kStatusPartialContent && range.accepted());
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    size_t n = size * count;
    try {
      return self->header(std::string_view(data, n)) ? n : 0;
    } catch (const std::exception&) {
      self->coding_error = "out of memory";
      return 0;
    }
  }

  // Takes one header line; false stops the transfer. The fields are read
  // by curl (curl_easy_header) once the blank line that ends a response's
  // header has come: each response (an interim 1xx, a redirect, the final
  // one) has its own, and what an earlier one said does not carry over.
  bool header(std::string_view line) {
    if (line.size() > 2 || (!line.empty() && line[0] != '\r' && line[0] != '\n')) return true;
    has_retry_after = field("Retry-After", retry_after);
    if (!has_retry_after) retry_after.clear();
    if (!field("Location", location)) location.clear();
    if (!field("ETag", etag)) etag.clear();
    if (!field("Last-Modified", last_modified)) last_modified.clear();
    if (!field("Content-Encoding", encoding)) encoding.clear();
    for (char& c : encoding) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // The blank line that ends a 200 response's header: the body starts.
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && options.exchanges) tellExchange(status);
    const bool coded = !encoding.empty() && encoding != "identity";
    curl_off_t length = -1;
    curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (status == kStatusPartialContent && !started) {
      std::string content_range;
      if (range.Judge(field("Content-Range", content_range) ? content_range : "", fieldCount("Content-Range"),
                      coded, length)) {
        started = true;
        sink->StartedRange(range.size());
        if (options.observer) options.observer->TransferStarted(static_cast<int64_t>(range.size()), transfer_name);
      }
      return true;
    }
    if (!bodyStatus(status) || started) return true;
    // Only gzip is asked for; the body is decoded here, so that a stream
    // cut short or damaged is seen (its trailer checked).
    if (coded && encoding != "gzip" && encoding != "x-gzip") {
      coding_error = "unsupported Content-Encoding " + Quote(encoding);
      return false;
    }
    if (coded) {
      length = -1;  // the length of the coded bytes says nothing of the body
      decoder = std::make_unique<dbfetch::GzipStream>(delivery);
    }
    if (length > 0 && static_cast<uint64_t>(length) >= options.max_body) {
      too_large = true;  // said up front: nothing of it is read
      return false;
    }
    started = true;
    sink->Started(length);
    if (options.observer) options.observer->TransferStarted(length >= 0 ? length : -1, transfer_name);
    return true;
  }

  // The value of the last field `name` of the response whose header has
  // just ended; false when it has none.
  bool field(const char* name, std::string& value) {
    curl_header* h = nullptr;
    if (curl_easy_header(curl.get(), name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return false;
    if (h->amount > 1 &&
        curl_easy_header(curl.get(), name, h->amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK) {
      return false;
    }
    value = h->value;
    return true;
  }

  // How many fields `name` the response whose header has just ended has.
  size_t fieldCount(const char* name) {
    curl_header* h = nullptr;
    if (curl_easy_header(curl.get(), name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return 0;
    return h->amount;
  }

  // Tells options.exchanges what the response whose header has just ended
  // said.
  void tellExchange(long status) {
    long version = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_HTTP_VERSION, &version);
    const char* shown = version == CURL_HTTP_VERSION_1_0   ? "HTTP/1.0"
                        : version == CURL_HTTP_VERSION_2_0 ? "HTTP/2"
                        : version == CURL_HTTP_VERSION_3   ? "HTTP/3"
                                                           : "HTTP/1.1";
    std::vector<HeaderField> fields;
    for (const char* name : kExchangeFields) {
      std::string value;
      if (field(name, value)) fields.push_back({name, std::move(value)});
    }
    options.exchanges->Responded(std::string(shown) + " " + std::to_string(status), fields);
  }

  static size_t onBody(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Impl*>(self_ptr);
    long status = 0;
    curl_easy_getinfo(self->curl.get(), CURLINFO_RESPONSE_CODE, &status);
    size_t n = size * count;
    if (!self->bodyStatus(status)) {
      // A redirect's short page (servers send one with every redirect) is
      // read and thrown away, so the connection can serve the next hop. Any
      // other body, or a long one, is not read: the transfer stops here and
      // the redirect is followed from its Location all the same.
      if (isRedirect(status) && !self->location.empty() && self->discarded + n <= kMaxRedirectBody) {
        self->discarded += n;
        return n;
      }
      self->discarding = true;
      return CURL_WRITEFUNC_ERROR;
    }
    std::string_view bytes(data, n);
    if (status == kStatusPartialContent) bytes = self->range.Take(bytes);
    dbfetch::Status passed = self->decoder ? self->decoder->Feed(bytes) : self->delivery.Write(bytes);
    if (passed.ok()) {
      // A range in whole ends the transfer, whatever may follow it.
      return status == kStatusPartialContent && self->range.stopped() ? CURL_WRITEFUNC_ERROR : n;
    }
    if (self->delivery.too_large()) {
      self->too_large = true;
    } else if (self->delivery.sink_error().empty()) {
      self->coding_error = "gzip content coding: " + passed.error();
    }
    return CURL_WRITEFUNC_ERROR;
  }

  // Called often while a transfer runs, and at least once a second while
  // it waits: an interrupt stops it here.
  static int onProgress(void* self_ptr, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
    auto* self = static_cast<Impl*>(self_ptr);
    if (InterruptSignal() != 0) {
      self->interrupted = true;
      return 1;
    }
    if (self->started && self->options.observer) self->options.observer->TransferProgress(now);
    return 0;
  }
};

Client::Client(ClientOptions options) : impl_(new Impl) {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialized;
  impl_->options = std::move(options);
  impl_->curl.reset(curl_easy_init());
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

Clock::time_point Client::deadline() const { return impl_->deadline; }
void Client::set_deadline(Clock::time_point deadline) { impl_->deadline = deadline; }

ClientDeadline::ClientDeadline(Client& client, int64_t seconds) : client_(client), before_(client.deadline()) {
  if (seconds > 0 && seconds < kMaxTimeoutSeconds) {
    client.set_deadline(std::min(before_, Clock::now() + std::chrono::seconds(seconds)));
  }
}

ClientDeadline::~ClientDeadline() { client_.set_deadline(before_); }

void Client::CloseConnections() {
  // The connections belong to the handle: a fresh one has none.
  impl_->curl.reset(curl_easy_init());
}

std::string URLOrigin(const std::string& url) {
  UrlParts parts = splitUrl(url);
  if (parts.scheme.empty() || parts.host.empty()) return "";
  return parts.scheme + "://" + parts.host + ":" + parts.port;
}

int64_t RetryAfterSeconds(const std::string& value, int64_t now) {
  if (!value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
    // Delta-seconds; anything past a 32-bit count is as good as forever.
    return value.size() > 10 ? INT64_C(0xFFFFFFFF) : std::stoll(value);
  }
  time_t when = curl_getdate(value.c_str(), nullptr);
  if (when == -1) return -1;
  return when > now ? when - now : 0;
}

namespace {

// RedactURL for what curl cannot parse, such as an address without a
// scheme or with a password that holds '/', '?' or '#': the text between
// the first ':' of the user information and the last '@' before the path.
std::string redactUnparsedURL(const std::string& url) {
  size_t from = 0, to = 0;
  if (!unparsedPassword(url, &from, &to)) return url;
  return url.substr(0, from) + "***" + url.substr(to);
}

}  // namespace

std::string TransferName(const std::string& url) {
  std::string_view path(url);
  path = path.substr(0, path.find_first_of("?#"));
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    path.remove_prefix(scheme + 3);
    size_t slash = path.find('/');
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash);
  }
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (size_t slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  constexpr size_t kMaxName = 64;
  std::string name(path.substr(0, kMaxName));
  for (char& c : name) {
    if (c <= ' ' || c > '~') c = '?';
  }
  return name;
}

std::string RedactURL(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return redactUnparsedURL(url);
  }
  char* password = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return url;  // none: as written
  curl_free(password);
  if (curl_url_set(u.get(), CURLUPART_PASSWORD, "***", 0) != CURLUE_OK) return redactUnparsedURL(url);
  std::string shown = urlPart(u.get(), CURLUPART_URL);
  return shown.empty() ? redactUnparsedURL(url) : shown;
}

dbfetch::Result<std::string> FileURLPath(const std::string& url) {
  using R = dbfetch::Result<std::string>;
  UrlHandle u(curl_url());
  if (!u) return R::Error("out of memory");
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_FILE_URL && url.size() > 7 && strncasecmp(url.c_str(), "file://", 7) == 0) {
    // curl refuses any host but this one without naming it; the message
    // does, from the text between "//" and the path.
    std::string host =
        url.substr(7, url.find('/', 7) == std::string::npos ? std::string::npos : url.find('/', 7) - 7);
    if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0 && host != "127.0.0.1") {
      return R::Error("file URL names another host: " + host);
    }
  }
  if (rc != CURLUE_OK) return R::Error("file URL " + url + ": " + curl_url_strerror(rc));
  if (urlPart(u.get(), CURLUPART_SCHEME) != "file") return R::Error("not a file URL: " + url);
  const std::string host = urlPart(u.get(), CURLUPART_HOST);
  if (!host.empty() && strcasecmp(host.c_str(), "localhost") != 0) {
    return R::Error("file URL names another host: " + host);
  }
  char* decoded = nullptr;
  rc = curl_url_get(u.get(), CURLUPART_PATH, &decoded, CURLU_URLDECODE);
  if (rc == CURLUE_URLDECODE) return R::Error("file URL holds a NUL byte: " + url);
  if (rc != CURLUE_OK) return R::Error("file URL " + url + ": " + curl_url_strerror(rc));
  std::string path = decoded;
  curl_free(decoded);
  if (!path.starts_with('/')) return R::Error("file URL has no absolute path: " + url);
  return path;
}

Result fetch(Client& client, const std::string& url, const Headers* extra, ResponseInfo* info) {
  StringSink sink(client.impl_->options.max_body);
  dbfetch::Result<uint64_t> fetched = fetchTo(client, url, extra, info, sink);
  if (!fetched.ok()) return Result::Error(fetched.error());
  return std::move(sink.body());
}

namespace {

using Delivered = dbfetch::Result<uint64_t>;

// The `extra` headers in canonical form; a value that could end the header
// line early is refused rather than sent. Fails with the cause.
dbfetch::Result<Headers> canonicalHeaders(const Headers* extra) {
  using R = dbfetch::Result<Headers>;
  Headers headers;
  if (extra == nullptr) return headers;
  for (const auto& [name, value] : *extra) {
    std::string canonical = canonicalHeaderName(name);
    bool valid_name = !canonical.empty() && std::all_of(canonical.begin(), canonical.end(), [](char ch) {
      return isTokenChar(static_cast<unsigned char>(ch));
    });
    if (!valid_name) return R::Error("invalid header field name " + Quote(canonical));
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return R::Error("invalid header field value for " + Quote(canonical));
    }
    headers[canonical] = value;
  }
  return headers;
}

// What an error text must not show: the values of the credential headers
// among `extra` (may be null), and the passwords of the proxies the
// environment names, which curl quotes as written when it cannot use one
// (an address without a scheme included).
std::vector<std::string> secretsOf(const Headers* extra) {
  std::vector<std::string> secrets;
  if (extra != nullptr) {
    for (const auto& [name, value] : *extra) {
      if (isCredentialHeader(canonicalHeaderName(name))) secrets.push_back(value);
    }
  }
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    const char* proxy = getenv(name);
    size_t from = 0, to = 0;
    if (proxy != nullptr && unparsedPassword(proxy, &from, &to))
      secrets.push_back(std::string(proxy + from, to - from));
  }
  return secrets;
}

// Fails unless `url` is http or https, with curl's own wording.
dbfetch::Status checkScheme(const std::string& url) {
  std::string scheme = writtenScheme(url);
  if (scheme == "http" || scheme == "https") return dbfetch::Status::OK();
  return dbfetch::Status::Error(scheme.empty()
                                    ? std::string("Unsupported protocol: no scheme in URL")
                                    : "Protocol \"" + scheme + "\" not supported or disabled in libcurl");
}

}  // namespace

// The lists one request hands to curl, which must live until it is done.
struct Client::Request {
  HeaderList headers;
  HeaderList pinned;
  HeaderList connect_to;
  std::string proxy;
};

dbfetch::Status Client::Impl::SetUp(const std::string& url, const UrlParts& parts, const UrlParts& origin,
                                    const Headers& headers, Clock::time_point deadline, Request& r) {
  using dbfetch::Status;
  for (const auto& [name, value] : headers) {
    if (isCredentialHeader(name) && !parts.SameOrigin(origin)) continue;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!appendLine(r.headers, line)) return Status::Error("out of memory");
  }

  CURL* h = curl.get();
  curl_easy_reset(h);
  error_text[0] = '\0';
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers.get());
  // Our headers go to the origin only, never to a proxy.
  curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  r.proxy = proxyFor(parts);
  if (const char* no_proxy = firstEnv("NO_PROXY", "no_proxy")) {
    if (noProxyCovers(no_proxy, parts.host)) r.proxy.clear();  // so -v tells which one was used
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, r.proxy.c_str());
  setTrustAnchors(h, options.ca_file);
  for (const std::string& entry : options.resolve) {
    if (!appendLine(r.pinned, entry)) return Status::Error("out of memory");
  }
  curl_easy_setopt(h, CURLOPT_RESOLVE, r.pinned.get());
  for (const std::string& entry : options.connect_to) {
    if (!appendLine(r.connect_to, entry)) return Status::Error("out of memory");
  }
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, r.connect_to.get());
  // Offer gzip, and decode it here rather than in curl, which does not
  // check the stream's trailer: the body handed on is the entity itself,
  // and a cut one is a failed download.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A proxy's answer to CONNECT is not the server's response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // Fewer, larger reads for bodies of hundreds of megabytes.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Client::Impl::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::Impl::onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Client::Impl::onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
  if (options.connect_timeout_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(std::min<int64_t>(options.connect_timeout_seconds, LONG_MAX / 1000)));
  }
  if (options.stall_seconds > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.stall_bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_seconds));
  }
  if (deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left > 0 ? left : 1));
  }
  return Status::OK();
}

CURLcode Client::Impl::Perform(BodySink& body_sink) {
  sink = &body_sink;
  delivery.Reset(&body_sink, options.max_body);
  decoder.reset();
  location.clear();
  has_retry_after = false;
  retry_after.clear();
  encoding.clear();
  etag.clear();
  last_modified.clear();
  coding_error.clear();
  discarded = 0;
  discarding = false;
  too_large = false;
  started = false;
  interrupted = false;
  range.Reset();
  CURLcode rc = curl_easy_perform(curl.get());
  if (started && options.observer) options.observer->TransferEnded();
  return rc;
}

std::optional<Client::Impl::Failure> Client::Impl::TransferFailure(CURLcode rc) const {
  if (interrupted) return Failure{InterruptedText(), true, false};
  if (!delivery.sink_error().empty()) return Failure{delivery.sink_error(), false, true};
  if (too_large) {
    return Failure{"response body exceeds the limit of " + dbfetch::LimitText(options.max_body), true, false};
  }
  if (!coding_error.empty()) return Failure{coding_error, true, false};
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && (discarding || range.stopped()))) {
    return Failure{error_text[0] != '\0' ? error_text : curl_easy_strerror(rc), true, false,
                   isTransientFailure(rc)};
  }
  return std::nullopt;
}

bool Client::Impl::ReadLeftovers(CURLcode rc) const {
  // "Received HTTP/0.9 when not allowed", "Unsupported HTTP version in
  // response", "Weird server reply" and the like.
  if (rc != CURLE_UNSUPPORTED_PROTOCOL && rc != CURLE_WEIRD_SERVER_REPLY) return false;
  if (started || interrupted || !delivery.sink_error().empty()) return false;
  long connects = 0;
  return curl_easy_getinfo(curl.get(), CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
}

std::optional<Client::Impl::Failure> Client::Impl::FinishBody() {
  if (!decoder) return std::nullopt;
  dbfetch::Status ended = decoder->Finish();
  if (ended.ok()) return std::nullopt;
  if (!delivery.sink_error().empty()) return Failure{delivery.sink_error(), false, true};
  return Failure{"gzip content coding: " + ended.error(), true, false};
}

dbfetch::Result<uint64_t> fetchTo(Client& client, const std::string& url, const Headers* extra,
                                  ResponseInfo* info, BodySink& sink) {
  Client::Impl& c = *client.impl_;
  // A connection whose transfer failed is not used again: its server may
  // have sent more than it declared, or be somewhere in the middle of a
  // body, and what is left would be read as the next answer.
  struct CloseUnlessClean {
    Client& client;
    bool clean = false;
    ~CloseUnlessClean() {
      if (!clean) client.CloseConnections();
    }
  } connections{client};
  ResponseInfo ignored;
  if (info == nullptr) info = &ignored;
  *info = ResponseInfo();
  // Every error text passes the redactor: curl's quote proxy addresses,
  // and a server's may echo what it was sent.
  const std::vector<std::string> secrets = secretsOf(extra);
  auto transportError = [&](const std::string& cause) {
    return Delivered::Error(
        RedactSecrets("Get " + std::string(1, '"') + RedactURL(url) + "\": " + cause, secrets));
  };
  auto failed = [&](const Client::Impl::Failure& f) {
    info->stopped_by_sink = f.by_sink;
    info->transient = f.transient;
    return f.transport ? transportError(f.text) : Delivered::Error(RedactSecrets(f.text, secrets));
  };
  if (c.options.max_body == 0) return transportError("no body can be received");
  if (!c.curl) return transportError("cannot create a curl handle");
  dbfetch::Result<Headers> headers = canonicalHeaders(extra);
  if (!headers.ok()) return transportError(headers.error());
  c.range.Ask(headers.value());
  c.transfer_name = TransferName(url);

  const bool limited = c.options.timeout_seconds > 0 && c.options.timeout_seconds < kMaxTimeoutSeconds;
  const Clock::time_point deadline = std::min(
      c.deadline,
      limited ? Clock::now() + std::chrono::seconds(c.options.timeout_seconds) : Clock::time_point::max());
  const UrlParts origin = splitUrl(url);

  std::string current = url;
  for (int request = 1;; ++request) {
    // Set up the request, and perform it.
    if (dbfetch::Status scheme = checkScheme(current); !scheme.ok()) return transportError(scheme.error());
    const UrlParts parts = splitUrl(current);
    CURLcode rc = CURLE_OK;
    for (bool again = false;; again = true) {
      Client::Request r;
      if (dbfetch::Status set = c.SetUp(current, parts, origin, headers.value(), deadline, r); !set.ok()) {
        return transportError(set.error());
      }
      if (c.options.exchanges) c.options.exchanges->Requesting("GET", current, r.proxy);
      rc = c.Perform(sink);
      // What a server sent past an earlier answer's Content-Length was read
      // as this one: asked once more, on a fresh connection. Connections
      // are still kept, as the runs every hour count on them.
      if (again || !c.ReadLeftovers(rc)) break;
      client.CloseConnections();
    }

    // Judge the answer.
    if (std::optional<Client::Impl::Failure> f = c.TransferFailure(rc)) return failed(*f);
    long status = 0;
    curl_easy_getinfo(c.curl.get(), CURLINFO_RESPONSE_CODE, &status);
    info->status = status;
    info->host = parts.host;
    info->has_retry_after = c.has_retry_after;
    info->retry_after = c.retry_after;
    info->etag = c.etag;
    info->last_modified = c.last_modified;

    // Follow a redirect.
    if (isRedirect(status) && !c.location.empty()) {
      if (request >= kMaxRequests) return transportError("stopped after 10 redirects");
      dbfetch::Result<std::string> next = resolveLocation(current, c.location);
      if (!next.ok()) return transportError(next.error());
      current = std::move(next).value();
      continue;
    }
    if (!c.bodyStatus(status)) {
      info->transient = isTransientStatus(status);
      return Delivered::Error("HTTP " + std::to_string(status));
    }
    if (std::optional<Client::Impl::Failure> f = c.FinishBody()) return failed(*f);
    // A range read to its end and no further leaves the rest of its body
    // on the connection.
    connections.clean = !c.range.stopped();
    return c.delivery.delivered();
  }
}

}  // namespace vedevo
