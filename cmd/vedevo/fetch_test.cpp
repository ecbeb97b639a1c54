#include "cmd/vedevo/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "testing/allocation_probe.h"
#include "testing/fixtures.h"
#include "testing/test_server.h"

namespace vedevo {
namespace {

using vedevo::testing::Connection;
using vedevo::testing::Request;
using vedevo::testing::TestCertificate;
using vedevo::testing::TestServer;

dbfetch::Result<std::string> get(const std::string& url, const Headers* headers = nullptr,
                                 int64_t timeout = 600, const std::string& ca_file = "") {
  ClientOptions options;
  options.timeout_seconds = timeout;
  options.ca_file = ca_file;
  Client client(options);
  return fetch(client, url, headers);
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(FetchTest, ReturnsTheBodyOf200AndSendsOurHeaders) {
  TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "CVD body")); });
  Headers headers = {{"auth-key", "secret"}, {"x-EMPTY", ""}};
  // A limit too large to express in milliseconds is no limit at all.
  ClientOptions options;
  options.timeout_seconds = INT64_MAX;
  Client client(options);
  dbfetch::Result<std::string> r = fetch(client, server.Url("/daily.cvd"), &headers);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "CVD body");

  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/daily.cvd");
  EXPECT_EQ(requests[0].Header("User-Agent"), "vedevo/1.0");
  bool canonical = false, empty_sent = false;
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Auth-Key" && value == "secret") canonical = true;
    if (name == "X-Empty" && value.empty()) empty_sent = true;
  }
  EXPECT_TRUE(canonical);
  EXPECT_TRUE(empty_sent);
}

TEST(FetchTest, AnyStatusButExactly200Fails) {
  for (int status : {204, 206, 304, 401, 403, 404, 429, 500}) {
    TestServer server([status](const Request&, Connection& c) {
      c.Write(TestServer::Response(status, status == 204 || status == 304 ? "" : "not the body"));
    });
    dbfetch::Result<std::string> r = get(server.Url("/x"));
    EXPECT_EQ(r.error(), "HTTP " + std::to_string(status));
  }
  TestServer empty([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "")); });
  dbfetch::Result<std::string> r = get(empty.Url("/x"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "");
}

// A 206 brings a body only as the range asked for, and no more of it than
// the range: whatever its server declares, sends or holds back after it.
// Any other 206 is an answer without a body. Either way the client's next
// request is answered as its own.
TEST(FetchTest, A206IsTheRangeAskedForAndNothingMore) {
  const std::string whole = std::string(512, 'h') + std::string(4 << 20, 'z');
  const std::string range(whole.data(), 512);
  struct Case {
    const char* name;
    bool ranged;                       // the fetch asks for bytes=0-511
    std::vector<std::string> headers;  // of the 206, besides its length
    std::string body;
    bool stall;  // after the body, the answer never ends
    bool taken;
  } cases[] = {
      {"the range", true, {"Content-Range: bytes 0-511/4194816"}, range, false, true},
      {"the unit in capitals", true, {"Content-Range: BYTES 0-511/4194816"}, range, false, true},
      {"the whole file after it", true, {"Content-Range: bytes 0-511/4194816"}, whole, false, true},
      {"a stall after it", true, {"Content-Range: bytes 0-511/4194816"}, whole.substr(0, 600), true, true},
      {"no range asked for", false, {"Content-Range: bytes 0-511/4194816"}, range, false, false},
      {"no Content-Range", true, {}, whole, false, false},
      {"the whole file", true, {"Content-Range: bytes 0-4194815/4194816"}, whole, false, false},
      {"another range", true, {"Content-Range: bytes 1-512/4194816"}, whole.substr(1, 512), false, false},
      {"a length within the range", true, {"Content-Range: bytes 0-511/511"}, range, false, false},
      {"an unknown length", true, {"Content-Range: bytes 0-511/*"}, range, false, false},
      {"another unit", true, {"Content-Range: items 0-511/4194816"}, range, false, false},
      {"two ranges named",
       true,
       {"Content-Range: bytes 0-511/4194816", "Content-Range: bytes 0-511/4194816"},
       range,
       false,
       false},
      {"a coded range",
       true,
       {"Content-Range: bytes 0-511/4194816", "Content-Encoding: gzip"},
       testing::Gzip(range),
       false,
       false},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Request& req, Connection& conn) {
      if (req.target != "/daily.cvd") {
        conn.Write(TestServer::Response(200, "next"));
        return;
      }
      // A stalled answer declares all it means to send, and never does.
      conn.Write(TestServer::ResponseHead(206, c.stall ? whole.size() : c.body.size(), c.headers));
      conn.Write(c.body);
      while (c.stall && conn.Sleep(50)) {
      }
    });
    struct Sink : BodySink {
      std::string body;
      int64_t range = -1;  // the length told by StartedRange
      void StartedRange(uint64_t length) override { range = static_cast<int64_t>(length); }
      dbfetch::Status Write(std::string_view data) override {
        body.append(data);
        return dbfetch::Status::OK();
      }
    } sink;
    Client client(ClientOptions{});
    const Headers headers = {{"Range", "bytes=0-511"}};
    ResponseInfo info;
    dbfetch::Result<uint64_t> r =
        fetchTo(client, server.Url("/daily.cvd"), c.ranged ? &headers : nullptr, &info, sink);
    EXPECT_EQ(info.status, 206) << c.name;
    if (c.taken) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
      EXPECT_EQ(r.value(), 512u) << c.name;
      EXPECT_EQ(sink.body, range) << c.name;
      EXPECT_EQ(sink.range, 512) << c.name;
    } else {
      EXPECT_EQ(r.error(), "HTTP 206") << c.name;
      EXPECT_EQ(sink.body, "") << c.name;
      EXPECT_EQ(sink.range, -1) << c.name;
    }
    dbfetch::Result<std::string> next = fetch(client, server.Url("/next"));
    EXPECT_EQ(next.ok() ? next.value() : next.error(), "next") << c.name;
  }
}

// A server whose every answer is a redirect to the next hop, `hops` times.
TestServer redirectingServer(int hops, std::string last_location = "") {
  return TestServer([hops, last_location](const Request& req, Connection& c) {
    int n = std::stoi(req.target.substr(1));
    if (n < hops) {
      std::string next = std::string("/").append(std::to_string(n + 1));
      if (n + 1 == hops && !last_location.empty()) next = last_location;
      c.Write(TestServer::Response(302, "", {"Location: " + next}));
    } else {
      c.Write(TestServer::Response(200, "arrived"));
    }
  });
}

TEST(FetchTest, FollowsAtMostNineRedirects) {
  {
    TestServer server = redirectingServer(9);
    dbfetch::Result<std::string> r = get(server.Url("/0"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), "arrived");
    EXPECT_EQ(server.Requests().size(), 10u);
  }
  {
    TestServer server = redirectingServer(10);
    dbfetch::Result<std::string> r = get(server.Url("/0"));
    EXPECT_EQ(r.error(), "Get \"" + server.Url("/0") + "\": stopped after 10 redirects");
    EXPECT_EQ(server.Requests().size(), 10u);
  }
  {
    TestServer loop(
        [](const Request&, Connection& c) { c.Write(TestServer::Response(301, "", {"Location: /same"})); });
    EXPECT_TRUE(get(loop.Url("/same")).error().ends_with("stopped after 10 redirects"));
  }
  {
    // A 3xx without a Location is a final answer.
    TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(302, "")); });
    EXPECT_EQ(get(server.Url("/x")).error(), "HTTP 302");
  }
}

// Real servers send a short page with every redirect, in any framing; a long
// one is not read, but the redirect is followed all the same.
TEST(FetchTest, FollowsRedirectsWhateverTheirBody) {
  const std::string page = "<html><body>moved</body></html>\n";
  struct Body {
    const char* name;
    std::function<void(Connection&, int, const std::string&)> send;
  } bodies[] = {
      {"none", [](Connection& c, int s,
                  const std::string& to) { c.Write(TestServer::Response(s, "", {"Location: " + to})); }},
      {"short page",
       [&](Connection& c, int s, const std::string& to) {
         c.Write(TestServer::Response(s, page, {"Location: " + to, "Content-Type: text/html"}));
       }},
      {"chunked page",
       [&](Connection& c, int s, const std::string& to) {
         c.Write("HTTP/1.1 " + std::to_string(s) + " Moved\r\nlocation:  " + to +
                 " \r\nTransfer-Encoding: chunked\r\n\r\n20\r\n" + page + "\r\n0\r\n\r\n");
       }},
      {"page until close",
       [&](Connection& c, int s, const std::string& to) {
         c.Write("HTTP/1.1 " + std::to_string(s) + " Moved\r\nLocation: " + to + "\r\n\r\n" + page);
         c.Close();
       }},
      {"64 MiB page",
       [](Connection& c, int s, const std::string& to) {
         c.Write(TestServer::ResponseHead(s, 64u << 20, {"Location: " + to}));
         std::string chunk(1 << 20, 'x');
         for (int i = 0; i < 64 && c.Write(chunk); ++i) {
         }
       }},
  };
  for (int status : {301, 302, 303, 307, 308}) {
    for (const Body& body : bodies) {
      TestServer target([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "arrived")); });
      TestServer server([&](const Request& req, Connection& c) {
        if (req.target == "/0") return body.send(c, status, "/1");              // relative
        if (req.target == "/1") return body.send(c, status, target.Url("/2"));  // absolute, other port
        c.Write(TestServer::Response(404, ""));
      });
      dbfetch::Result<std::string> r = get(server.Url("/0"));
      ASSERT_TRUE(r.ok()) << status << " " << body.name << ": " << r.error();
      EXPECT_EQ(r.value(), "arrived");
      EXPECT_EQ(server.Requests().size(), 2u) << status << " " << body.name;
    }
  }
}

// The body of a failed answer is not read, however large the server says it is.
TEST(FetchTest, ALargeBodyOfAFailedAnswerIsNotRead) {
  std::atomic<int> chunks_sent{0};
  TestServer server([&](const Request&, Connection& c) {
    c.Write(TestServer::ResponseHead(404, 256u << 20));
    std::string chunk(1 << 20, 'x');
    while (chunks_sent < 256 && c.Write(chunk)) ++chunks_sent;
  });
  EXPECT_EQ(get(server.Url("/x")).error(), "HTTP 404");
  // Socket buffers hold a few MiB at most.
  EXPECT_LT(chunks_sent.load(), 64);
}

// A body over the limit fails as soon as it passes it, whether its length
// is said up front, not at all, or only of its compressed form.
TEST(FetchTest, ABodyOverTheLimitFailsAsSoonAsItPassesIt) {
  std::atomic<int> chunks_sent{0};
  const std::string chunk(64 * 1024, 'z');
  struct Case {
    const char* name;
    std::function<void(Connection&)> send;
  } cases[] = {
      {"endless, until close",
       [&](Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\n\r\n");
         while (chunks_sent < 4096 && c.Write(chunk)) ++chunks_sent;
       }},
      {"Content-Length over the limit",
       [&](Connection& c) {
         c.Write(TestServer::ResponseHead(200, 256u << 20));
         while (chunks_sent < 4096 && c.Write(chunk)) ++chunks_sent;
       }},
      {"gzip that expands past it",
       [&](Connection& c) {
         std::string bomb = testing::Gzip(std::string(8u << 20, '0'), 9);
         c.Write(TestServer::Response(200, bomb, {"Content-Encoding: gzip"}));
       }},
  };
  for (const Case& c : cases) {
    chunks_sent = 0;
    TestServer server([&](const Request&, Connection& conn) { c.send(conn); });
    ClientOptions options;
    options.max_body = dbfetch::kMiB;
    Client client(options);
    dbfetch::Result<std::string> r = fetch(client, server.Url("/daily.cvd"));
    EXPECT_EQ(r.error(), "Get \"" + server.Url("/daily.cvd") + "\": response body exceeds the limit of 1 MiB")
        << c.name;
    EXPECT_LT(chunks_sent.load(), 1024) << c.name;  // 64 MiB: far less than the server had to send
  }
  // Just below the limit is fine.
  TestServer exact([](const Request&, Connection& c) {
    c.Write(TestServer::Response(200, std::string((1u << 20) - 1, 'x')));
  });
  ClientOptions options;
  options.max_body = dbfetch::kMiB;
  Client client(options);
  EXPECT_TRUE(fetch(client, exact.Url("/x")).ok());
}

TEST(FetchTest, DecodesACompressedResponse) {
  const std::string list = "# MD5 hashes\n44d88612fea8a8f36de82e1278abb02f\n";
  for (bool asked : {true, false}) {
    TestServer server([&](const Request&, Connection& c) {
      c.Write(TestServer::Response(200, testing::Gzip(list), {"Content-Encoding: gzip"}));
    });
    dbfetch::Result<std::string> r = get(server.Url("/export/txt/md5/full/"));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), list) << asked;
    EXPECT_TRUE(contains(server.Requests().at(0).Header("Accept-Encoding"), "gzip"));
  }
  // A body that is gzip data but not labelled so is the file itself.
  std::string cvd = testing::MakeCVD(testing::MakeLegacyTar({{"a.hdb", "x"}}));
  TestServer plain([&](const Request&, Connection& c) { c.Write(TestServer::Response(200, cvd)); });
  dbfetch::Result<std::string> r = get(plain.Url("/daily.cvd"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), cvd);
}

// The content coding is undone here, its trailer checked: a coded body cut
// short (its Content-Length matching what was sent) or damaged is a failed
// download, never a shorter file.
TEST(FetchTest, ACodedBodyMustBeWhole) {
  std::string list;
  for (int i = 0; i < 200000; ++i) list += std::to_string(1000000 + i) + "44d88612fea8a8f36de82e1278ab\n";
  const std::string coded = testing::Gzip(list);
  std::string damaged = coded;
  damaged[damaged.size() - 6] ^= 0x55;  // the CRC-32
  struct Case {
    const char* name;
    std::string body;
    std::string encoding;
    std::string error;
  } cases[] = {
      {"cut in half", coded.substr(0, coded.size() / 2), "gzip",
       "gzip content coding: unexpected end of file"},
      {"trailer cut off", coded.substr(0, coded.size() - 8), "gzip",
       "gzip content coding: unexpected end of file"},
      {"damaged", damaged, "gzip", "gzip content coding: incorrect data check"},
      {"not gzip", list, "x-gzip", "gzip content coding: incorrect header check"},
      {"a coding not asked for", coded, "br", "unsupported Content-Encoding \"br\""},
  };
  for (const Case& c : cases) {
    TestServer server([&](const Request&, Connection& conn) {
      conn.Write(TestServer::Response(200, c.body, {"Content-Encoding: " + c.encoding}));
    });
    dbfetch::Result<std::string> r = get(server.Url("/export"));
    EXPECT_EQ(r.error(), "Get \"" + server.Url("/export") + "\": " + c.error) << c.name;
  }
  TestServer identity([&](const Request&, Connection& conn) {
    conn.Write(TestServer::Response(200, list, {"Content-Encoding: identity"}));
  });
  dbfetch::Result<std::string> r = get(identity.Url("/export"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), list);
}

// A sink that fails, or throws (bad_alloc from a library it calls), stops
// the transfer; the error is the sink's and is told apart.
TEST(FetchTest, ASinkStopsTheTransfer) {
  const std::string body(8 << 20, 'b');
  TestServer server([&](const Request&, Connection& c) { c.Write(TestServer::Response(200, body)); });
  struct Sink : BodySink {
    bool throws = false;
    uint64_t seen = 0;
    dbfetch::Status Write(std::string_view data) override {
      seen += data.size();
      if (seen < (1 << 20)) return dbfetch::Status::OK();
      if (throws) throw std::bad_alloc();
      return dbfetch::Status::Error("damaged");
    }
  };
  for (bool throws : {false, true}) {
    Sink sink;
    sink.throws = throws;
    Client client(ClientOptions{});
    ResponseInfo info;
    dbfetch::Result<uint64_t> r = fetchTo(client, server.Url("/x"), nullptr, &info, sink);
    EXPECT_EQ(r.error(), throws ? "out of memory" : "damaged");
    EXPECT_TRUE(info.stopped_by_sink);
    EXPECT_LT(sink.seen, body.size()) << "the transfer went on";
  }
}

// A connection serves the next request only after a transfer that ended
// cleanly; after a failed one, or when the caller says so, a new one.
TEST(FetchTest, AConnectionIsUsedAgainOnlyAfterACleanTransfer) {
  std::mutex mu;
  std::vector<std::thread::id> connections;  // each request's, in order
  TestServer server([&](const Request& req, Connection& c) {
    {
      std::lock_guard<std::mutex> lock(mu);
      connections.push_back(std::this_thread::get_id());
    }
    // The 404 is whole (no body at all): curl itself would keep its
    // connection.
    c.Write(req.target == "/missing" ? TestServer::Response(404, "") : TestServer::Response(200, "fine"));
  });
  Client client(ClientOptions{});
  auto get = [&](const char* path) { return fetch(client, server.Url(path)).ok(); };
  EXPECT_TRUE(get("/a"));
  EXPECT_TRUE(get("/b"));
  EXPECT_FALSE(get("/missing"));
  EXPECT_TRUE(get("/c"));
  client.CloseConnections();
  EXPECT_TRUE(get("/d"));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(connections.size(), 5u);
  EXPECT_EQ(connections[1], connections[0]) << "a clean transfer's connection serves the next";
  EXPECT_EQ(connections[2], connections[1]);
  EXPECT_NE(connections[3], connections[2]) << "a failed transfer's connection was used again";
  EXPECT_NE(connections[4], connections[3]) << "CloseConnections kept one";
}

TEST(FetchTest, CredentialsStayWithTheirOrigin) {
  TestCertificate certificate;
  TestServer other([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "other")); });
  TestServer origin(
      [&](const Request&, Connection& c) {
        c.Write(TestServer::Response(302, "", {"Location: " + other.Url("/x")}));
      },
      &certificate);
  // https -> http, same host, other port.
  Headers headers = {
      {"Auth-Key", "secret"}, {"Authorization", "Bearer t"}, {"Cookie", "c=1"}, {"X-Other", "kept"}};
  dbfetch::Result<std::string> r = get(origin.Url("/export"), &headers, 10, certificate.ca_file());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(origin.Requests()[0].Header("Auth-Key"), "secret");
  ASSERT_EQ(other.Requests().size(), 1u);
  for (const char* name : {"Auth-Key", "Authorization", "Cookie"})
    EXPECT_FALSE(other.Requests()[0].Has(name)) << name;
  EXPECT_EQ(other.Requests()[0].Header("X-Other"), "kept");
}

// Trust anchors from SSL_CERT_FILE or SSL_CERT_DIR, as OpenSSL's own clients take them.
TEST(FetchTest, TrustsCertificatesNamedByTheEnvironment) {
  TestCertificate certificate;
  TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "tls")); },
                    &certificate);
  testing::TempDir dir;
  testing::WriteFile(dir.Join("private-ca.pem"), testing::ReadFile(certificate.ca_file()));
  ASSERT_EQ(system(("openssl rehash " + dir.path() + " 2>/dev/null").c_str()), 0);

  EXPECT_FALSE(get(server.Url("/x")).ok());
  setenv("SSL_CERT_FILE", certificate.ca_file().c_str(), 1);
  dbfetch::Result<std::string> by_file = get(server.Url("/x"));
  unsetenv("SSL_CERT_FILE");
  setenv("SSL_CERT_DIR", dir.path().c_str(), 1);
  dbfetch::Result<std::string> by_dir = get(server.Url("/x"));
  unsetenv("SSL_CERT_DIR");
  ASSERT_TRUE(by_file.ok()) << by_file.error();
  ASSERT_TRUE(by_dir.ok()) << by_dir.error();
  EXPECT_EQ(by_dir.value(), "tls");
  // A file that trusts nothing useful does not fall back to trusting all.
  setenv("SSL_CERT_FILE", "/dev/null", 1);
  EXPECT_FALSE(get(server.Url("/x")).ok());
  unsetenv("SSL_CERT_FILE");
}

TEST(FetchTest, OnlyHttpAndHttpsAreEverFetched) {
  TestServer server = redirectingServer(1, "ftp://127.0.0.1/daily.cvd");
  dbfetch::Result<std::string> r = get(server.Url("/0"));
  EXPECT_TRUE(contains(r.error(), "Protocol \"ftp\" not supported")) << r.error();

  // A mirror given without a scheme is not guessed at: nothing is sent.
  std::string bare = "127.0.0.1:" + std::to_string(server.port()) + "/daily.cvd";
  r = get(bare);
  EXPECT_EQ(r.error(), "Get \"" + bare + "\": Unsupported protocol: no scheme in URL");
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "dict://127.0.0.1/"}) {
    EXPECT_TRUE(contains(get(url).error(), "not supported")) << url;
  }
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(FetchTest, CredentialsStayWithTheirHost) {
  TestServer other([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "other")); });
  // Same address, other host name: "localhost" instead of "127.0.0.1".
  std::string elsewhere = "http://localhost:" + std::to_string(other.port()) + "/x";
  TestServer origin([&](const Request& req, Connection& c) {
    if (req.target == "/same") {
      c.Write(TestServer::Response(302, "", {"Location: /final"}));
    } else if (req.target == "/away") {
      c.Write(TestServer::Response(302, "", {"Location: " + elsewhere}));
    } else {
      c.Write(TestServer::Response(200, "final"));
    }
  });
  Headers headers = {{"Auth-Key", "secret"}};
  ASSERT_TRUE(get(origin.Url("/same"), &headers).ok());
  ASSERT_TRUE(get(origin.Url("/away"), &headers).ok());

  std::vector<Request> seen = origin.Requests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Request& r : seen) EXPECT_EQ(r.Header("Auth-Key"), "secret") << r.target;
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_FALSE(other.Requests()[0].Has("Auth-Key"));
}

TEST(FetchTest, RefusesHeaderValuesThatWouldSplitTheRequest) {
  TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "x")); });
  Headers headers = {{"auth-key", "k\r\nX-Injected: 1"}};
  dbfetch::Result<std::string> r = get(server.Url("/x"), &headers);
  EXPECT_TRUE(contains(r.error(), "invalid header field value for \"Auth-Key\"")) << r.error();
  EXPECT_FALSE(contains(r.error(), "X-Injected"));
  Headers bad_name = {{"Auth-Key: x\r\nX-Injected", "1"}};
  r = get(server.Url("/x"), &bad_name);
  EXPECT_TRUE(contains(r.error(), "invalid header field name")) << r.error();
  EXPECT_TRUE(server.Requests().empty());
}

// Broken networks: each ends in an error naming the request, never in a
// short body taken for a whole one.
TEST(FetchTest, NetworkFaults) {
  struct Case {
    const char* name;
    std::function<void(const Request&, Connection&)> serve;
    int64_t timeout;
    const char* cause;  // part of curl's text
  } cases[] = {
      {"body shorter than its Content-Length",
       [](const Request&, Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part");
         c.Close();
       },
       10, "transfer closed with 91 bytes remaining"},
      {"chunked body cut off",
       [](const Request&, Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nonly part");
         c.Close();
       },
       10, ""},
      {"connection reset inside the body",
       [](const Request&, Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
         c.Sleep(50);
         c.Reset();
       },
       10, ""},
      {"nothing sent after accepting", [](const Request&, Connection& c) { c.Sleep(3000); }, 1, "timed out"},
      {"body slower than the limit",
       [](const Request&, Connection& c) {
         c.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n");
         for (int i = 0; i < 40 && c.Write("x") && c.Sleep(100);) ++i;
       },
       1, "timed out"},
  };
  for (const Case& c : cases) {
    TestServer server(c.serve);
    std::string url = server.Url("/daily.cvd");
    dbfetch::Result<std::string> r = get(url, nullptr, c.timeout);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().starts_with("Get \"" + url + "\": ")) << c.name << ": " << r.error();
    EXPECT_TRUE(contains(r.error(), c.cause)) << c.name << ": " << r.error();
  }

  int closed_port;
  {
    closed_port = TestServer([](const Request&, Connection&) {}).port();
  }
  dbfetch::Result<std::string> r = get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
  EXPECT_TRUE(contains(r.error(), "Failed to connect")) << r.error();
}

// A transfer that stalls fails as stalled, long before the whole-download
// limit.
TEST(FetchTest, AStalledTransferFails) {
  TestServer server([](const Request&, Connection& c) {
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(2000, 'x'));
    for (int i = 0; i < 100 && c.Write("x") && c.Sleep(100);) ++i;  // 10 bytes a second
  });
  ClientOptions options;
  options.timeout_seconds = 60;
  options.stall_seconds = 2;
  Client client(options);
  ResponseInfo info;
  auto started = std::chrono::steady_clock::now();
  dbfetch::Result<std::string> r = fetch(client, server.Url("/daily.cvd"), nullptr, &info);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(contains(r.error(), "Operation too slow")) << r.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

// The validators of the final answer are reported, for a 200 and a 304,
// and not those of a redirect before it.
TEST(FetchTest, ReportsTheValidatorsOfTheAnswer) {
  TestServer server([](const Request& req, Connection& c) {
    if (req.target == "/moved") {
      c.Write("HTTP/1.1 302 Found\r\nLocation: /daily.cvd\r\nETag: \"redirect\"\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    const bool conditional = req.Header("If-None-Match") == "\"v1\"";
    c.Write(std::string(conditional ? "HTTP/1.1 304 Not Modified\r\n" : "HTTP/1.1 200 OK\r\n") +
            "ETag: \"v1\"\r\nLast-Modified: Wed, 16 Dec 2026 09:14:02 GMT\r\nContent-Length: " +
            (conditional ? "0" : "4") + "\r\n\r\n" + (conditional ? "" : "body"));
  });
  Client client(ClientOptions{});
  for (bool conditional : {false, true}) {
    Headers headers;
    if (conditional) headers["If-None-Match"] = "\"v1\"";
    ResponseInfo info;
    dbfetch::Result<std::string> r = fetch(client, server.Url("/moved"), &headers, &info);
    EXPECT_EQ(r.ok(), !conditional) << (r.ok() ? "" : r.error());
    EXPECT_EQ(info.status, conditional ? 304 : 200);
    EXPECT_EQ(info.etag, "\"v1\"");
    EXPECT_EQ(info.last_modified, "Wed, 16 Dec 2026 09:14:02 GMT");
  }
}

TEST(FetchTest, RetryAfterInSecondsOrAsADate) {
  const int64_t now = 1797412442;  // Wed, 16 Dec 2026 09:14:02 GMT
  struct Case {
    const char* value;
    int64_t seconds;
  } cases[] = {
      {"120", 120},
      {"0", 0},
      {"99999999999999999999", 0xFFFFFFFF},
      {"Wed, 16 Dec 2026 10:14:02 GMT", 3600},
      {"Wednesday, 16-Dec-26 10:14:02 GMT", 3600},
      {"Wed Dec 16 10:14:02 2026", 3600},
      {"Tue, 15 Dec 2026 10:14:02 GMT", 0},
      {"-5", -1},
      {"soon", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(RetryAfterSeconds(c.value, now), c.seconds) << c.value;
}

TEST(FetchTest, VerifiesServerCertificates) {
  TestCertificate certificate;
  TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "tls")); },
                    &certificate);
  dbfetch::Result<std::string> r = get(server.Url("/x"));
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(contains(r.error(), "certificate")) << r.error();

  r = get(server.Url("/x"), nullptr, 10, certificate.ca_file());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), "tls");
}

TEST(FetchTest, UsesProxiesFromTheEnvironmentButNotForLoopback) {
  TestServer proxy([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "via proxy")); });
  TestServer direct([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "direct")); });
  // mirror.example is pinned to the direct server, so nothing is looked up
  // and nothing leaves the machine.
  const std::string named = "http://mirror.example:" + std::to_string(direct.port()) + "/daily.cvd";
  auto getNamed = [&](const std::string& url, const Headers* headers = nullptr) {
    ClientOptions options;
    options.resolve = {"mirror.example:" + std::to_string(direct.port()) + ":127.0.0.1"};
    Client client(options);
    return fetch(client, url, headers);
  };
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  Headers headers = {{"Auth-Key", "secret"}};
  dbfetch::Result<std::string> via = getNamed(named, &headers);
  dbfetch::Result<std::string> loop = get(direct.Url("/daily.cvd"));
  setenv("NO_PROXY", "mirror.example", 1);
  dbfetch::Result<std::string> excluded = getNamed(named);
  unsetenv("HTTP_PROXY");
  unsetenv("NO_PROXY");

  ASSERT_TRUE(via.ok()) << via.error();
  EXPECT_EQ(via.value(), "via proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].target, named);
  ASSERT_TRUE(loop.ok()) << loop.error();
  EXPECT_EQ(loop.value(), "direct");
  ASSERT_TRUE(excluded.ok()) << excluded.error();
  EXPECT_EQ(excluded.value(), "direct");
  EXPECT_EQ(direct.Requests().size(), 2u);
}

// ALL_PROXY serves a scheme without a variable of its own, as curl takes
// it: the scheme's own variable comes first, NO_PROXY and loopback go around
// it, and under CGI, where HTTP_PROXY is not trusted, it is what remains.
TEST(FetchTest, AllProxyAfterTheSchemesOwnVariable) {
  auto answering = [](const char* text) {
    return [text](const Request&, Connection& c) { c.Write(TestServer::Response(200, text)); };
  };
  TestServer http_proxy(answering("via http_proxy"));
  TestServer all_proxy(answering("via all_proxy"));
  TestServer direct(answering("direct"));
  const std::string port = std::to_string(direct.port());
  const std::string http = http_proxy.Url(), all = all_proxy.Url();
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> env;
    std::string host;
    std::string answer;
  } cases[] = {
      {"ALL_PROXY", {{"ALL_PROXY", all}}, "mirror.example", "via all_proxy"},
      {"all_proxy", {{"all_proxy", all}}, "mirror.example", "via all_proxy"},
      {"HTTP_PROXY first", {{"HTTP_PROXY", http}, {"ALL_PROXY", all}}, "mirror.example", "via http_proxy"},
      {"http_proxy first", {{"http_proxy", http}, {"all_proxy", all}}, "mirror.example", "via http_proxy"},
      {"NO_PROXY", {{"ALL_PROXY", all}, {"NO_PROXY", "example"}}, "mirror.example", "direct"},
      {"loopback", {{"ALL_PROXY", all}}, "127.0.0.1", "direct"},
      {"CGI",
       {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", http}, {"ALL_PROXY", all}},
       "mirror.example",
       "via all_proxy"},
      {"empty", {{"ALL_PROXY", ""}}, "mirror.example", "direct"},
  };
  const char* variables[] = {"HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy",  "NO_PROXY",   "REQUEST_METHOD"};
  for (const Case& c : cases) {
    for (const char* v : variables) unsetenv(v);
    for (const auto& [name, value] : c.env) setenv(name, value.c_str(), 1);
    ClientOptions options;
    options.resolve = {"mirror.example:" + port + ":127.0.0.1"};  // nothing is looked up
    Client client(options);
    dbfetch::Result<std::string> r = fetch(client, "http://" + c.host + ":" + port + "/daily.cvd");
    for (const char* v : variables) unsetenv(v);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value(), c.answer) << c.name;
  }
}

// Only loopback addresses, and the exact name localhost, go around a proxy;
// a name spelled like one goes through it.
TEST(FetchTest, LoopbackIsAnAddressNotASpelling) {
  TestServer proxy([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "via proxy")); });
  TestServer direct([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "direct")); });
  const std::string port = std::to_string(direct.port());
  struct Case {
    std::string host;
    bool proxied;
  } cases[] = {
      {"127.example.test", true},    {"127.0.0.1.example.test", true},
      {"x.localhost", true},         {"localhost.example.test", true},
      {"127.0.0.1", false},          {"127.1.2.3", false},
      {"localhost", false},          {"[::1]", false},
      {"[::ffff:127.0.0.1]", false},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    // Every name is pinned to the direct server: nothing is looked up.
    std::string bare = c.host.front() == '[' ? c.host : c.host;
    options.resolve = {bare + ":" + port + ":127.0.0.1"};
    Client client(options);
    size_t before = proxy.Requests().size();
    setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
    dbfetch::Result<std::string> r = fetch(client, "http://" + c.host + ":" + port + "/daily.cvd");
    unsetenv("HTTP_PROXY");
    if (c.host == "[::1]" || c.host == "[::ffff:127.0.0.1]") {
      // The test server listens on IPv4 only: what counts is that the proxy
      // was not asked.
      EXPECT_EQ(proxy.Requests().size(), before) << c.host;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.host << ": " << r.error();
    EXPECT_EQ(r.value(), c.proxied ? "via proxy" : "direct") << c.host;
    EXPECT_EQ(proxy.Requests().size(), before + (c.proxied ? 1 : 0)) << c.host;
  }
}

// A Content-Length is the server's word only: what is reserved for it up
// front is capped, however much it claims below the body limit.
TEST(FetchTest, AClaimedLengthIsNotReservedBeyondTheCap) {
  TestServer server([](const Request&, Connection& c) {
    c.Write(TestServer::ResponseHead(200, 900u << 20) + "only this");
    c.Close();
  });
  testing::LargestAllocation largest;
  dbfetch::Result<std::string> r = get(server.Url("/main.cvd"));
  EXPECT_FALSE(r.ok());
  EXPECT_LE(largest.bytes(), dbfetch::kMaxBodyReservation + 1);
  EXPECT_GE(largest.bytes(), dbfetch::kMaxBodyReservation) << "the claim was not used at all";
}

// Records what an ExchangeObserver is told.
struct RecordedExchanges : ExchangeObserver {
  void Requesting(const std::string& method, const std::string& url, const std::string& proxy) override {
    lines.push_back(method + " " + url + " via " + (proxy.empty() ? "-" : proxy));
  }
  void Responded(const std::string& status_line, const std::vector<HeaderField>& fields) override {
    std::string line = status_line;
    for (const HeaderField& f : fields) line += " [" + f.name + ": " + f.value + "]";
    lines.push_back(line);
  }
  std::vector<std::string> lines;
};

// The proxy an exchange names is the one the request went through: NO_PROXY
// read as curl reads it.
TEST(FetchTest, ExchangesNameTheProxyUsed) {
  TestServer proxy([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "via proxy")); });
  TestServer direct([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "direct")); });
  const std::string named = "http://mirror.example:" + std::to_string(direct.port()) + "/daily.cvd";
  struct Case {
    const char* no_proxy;  // null: unset
    bool proxied;
  } cases[] = {
      {nullptr, true},     {"mirror.example", false},    {".example", false},
      {"*", false},        {"ror.example", true},        {"other.test, MIRROR.example", false},
      {"example.", false}, {"mirror.example.org", true}, {"10.0.0.0/8", true},
  };
  // Unset however the test ends, so that no later test goes through it.
  struct Unset {
    ~Unset() {
      unsetenv("HTTP_PROXY");
      unsetenv("NO_PROXY");
    }
  } unset;
  setenv("HTTP_PROXY", proxy.Url().c_str(), 1);
  for (const Case& c : cases) {
    if (c.no_proxy) setenv("NO_PROXY", c.no_proxy, 1);
    RecordedExchanges seen;
    ClientOptions options;
    options.resolve = {"mirror.example:" + std::to_string(direct.port()) + ":127.0.0.1"};
    options.exchanges = &seen;
    Client client(options);
    dbfetch::Result<std::string> r = fetch(client, named);
    unsetenv("NO_PROXY");
    const std::string name = c.no_proxy ? c.no_proxy : "unset";
    ASSERT_TRUE(r.ok()) << name << ": " << r.error();
    EXPECT_EQ(r.value(), c.proxied ? "via proxy" : "direct") << name;
    EXPECT_EQ(seen.lines, (std::vector<std::string>{
                              "GET " + named + " via " + (c.proxied ? proxy.Url() : "-"),
                              "HTTP/1.1 200 [Content-Length: " + std::to_string(c.proxied ? 9 : 6) + "]"}))
        << name;
  }
}

// A field sent twice counts as its last; an interim 1xx answer is no
// exchange of its own.
TEST(FetchTest, ExchangesTakeTheLastOfARepeatedField) {
  TestServer server([](const Request&, Connection& c) {
    c.Write("HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n");
    c.Write(TestServer::Response(200, "ok", {"ETag: \"a\"", "ETag: \"b\""}));
  });
  RecordedExchanges seen;
  ClientOptions options;
  options.exchanges = &seen;
  Client client(options);
  ResponseInfo info;
  dbfetch::Result<std::string> r = fetch(client, server.Url("/x"), nullptr, &info);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(info.etag, "\"b\"");
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"GET " + server.Url("/x") + " via -",
                                                  "HTTP/1.1 200 [Content-Length: 2] [ETag: \"b\"]"}));
}

// curl names a proxy it cannot use in its error text; the password in it
// never reaches the failure, whatever it holds or the scheme it is under.
TEST(FetchTest, AProxyPasswordStaysOutOfTheFailure) {
  TestServer server([](const Request&, Connection& c) { c.Write(TestServer::Response(200, "direct")); });
  const std::string port = std::to_string(server.port());
  const char* proxies[] = {
      "http://user:S3cret/Pw@127.0.0.1:18080", "http://user:S3c#ret@127.0.0.1:18080",
      "http://user:S3c ret@127.0.0.1:18080",   "socks9://user:S3cret@127.0.0.1:18080",
      "user:S3cret/Pw@127.0.0.1:18080",
  };
  for (const char* proxy : proxies) {
    setenv("ALL_PROXY", proxy, 1);
    ClientOptions options;
    options.resolve = {"mirror.example:" + port + ":127.0.0.1"};
    Client client(options);
    dbfetch::Result<std::string> r = fetch(client, "http://mirror.example:" + port + "/daily.cvd");
    unsetenv("ALL_PROXY");
    ASSERT_FALSE(r.ok()) << proxy;
    EXPECT_FALSE(contains(r.error(), "S3c")) << r.error();
    EXPECT_TRUE(contains(r.error(), "proxy")) << r.error();
  }
}

// A server that sends more than its Content-Length leaves the rest on the
// connection, where curl takes it for the start of the next answer. That
// request is made once more, on a fresh connection; clean transfers still
// share theirs.
TEST(FetchTest, BytesPastTheLengthDoNotBreakTheNextRequest) {
  for (size_t extra : {size_t{1000}, size_t{70000}}) {
    std::mutex mu;
    std::vector<std::thread::id> connections;
    const std::string body(5000, 'd');
    TestServer server([&](const Request& req, Connection& c) {
      {
        std::lock_guard<std::mutex> lock(mu);
        connections.push_back(std::this_thread::get_id());
      }
      c.Write(TestServer::Response(200, req.target == "/daily.cvd" ? body : "main"));
      if (req.target == "/daily.cvd") {
        // Sent once curl has taken the body as whole.
        c.Sleep(200);
        c.Write(std::string(extra, 'x'));
      }
    });
    Client client(ClientOptions{});
    for (const char* path : {"/first", "/daily.cvd", "/main.cvd", "/last"}) {
      dbfetch::Result<std::string> r = fetch(client, server.Url(path));
      ASSERT_TRUE(r.ok()) << extra << " " << path << ": " << r.error();
      EXPECT_EQ(r.value(), path == std::string("/daily.cvd") ? body : "main") << extra << " " << path;
    }
    std::lock_guard<std::mutex> lock(mu);
    // /first, /daily.cvd and the first try at /main.cvd on one connection;
    // the second try and /last on another.
    ASSERT_EQ(connections.size(), 5u) << extra;
    EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[0]), 3) << extra;
    EXPECT_NE(connections[4], connections[0]) << extra;
    EXPECT_EQ(std::count(connections.begin(), connections.end(), connections[4]), 2) << extra;
  }
}

// The name a download is shown under in the status line: its file's, never
// a key that stands earlier in the path, nor a query.
TEST(FetchTest, TransferNames) {
  struct Case {
    std::string url, name;
  } cases[] = {
      {"https://database.clamav.net/daily.cvd", "daily.cvd"},
      {"http://127.0.0.1:8080/mirror/daily-27001.cdiff?x=1#top", "daily-27001.cdiff"},
      {"https://mb-api.abuse.ch/v2/files/exports/s3cr3t/md5_full.txt.zip", "md5_full.txt.zip"},
      {"https://bazaar.abuse.ch/export/txt/md5/full/", "full"},
      {"https://u:pw@host/", ""},
      {"https://host", ""},
      {"https://host/a b\x01\xe4", "a?b??"},
      {"https://host/" + std::string(100, 'x'), std::string(64, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(TransferName(c.url), c.name) << c.url;
}

TEST(FetchTest, RedactsPasswordsInMessages) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:pw@mirror/x", "https://user:***@mirror/x"},
      {"https://user@mirror/x", "https://user@mirror/x"},
      {"https://mirror/a@b", "https://mirror/a@b"},
      {"https://mirror:8443/a@b", "https://mirror:8443/a@b"},
      {"https://mirror/x?q=a:b@c", "https://mirror/x?q=a:b@c"},
      {"mirror", "mirror"},
      {"mirror:8080", "mirror:8080"},
      {"user:pw@mirror/daily.cvd", "user:***@mirror/daily.cvd"},
      {"https://u:p/w@mirror/daily.cvd", "https://u:***@mirror/daily.cvd"},
      {"https://u:p#w@mirror/daily.cvd", "https://u:***@mirror/daily.cvd"},
      {"https://u:p?w@mirror", "https://u:***@mirror"},
      {"HTTP://u:p@w@mirror/", "HTTP://u:***@mirror/"},
      // What curl parses comes back as curl writes it.
      {"https://u:p%40x@mirror:99", "https://u:***@mirror:99/"},
      {"https://:pw@mirror/x", "https://:***@mirror/x"},
      {"https://u:@mirror/x", "https://u:***@mirror/x"},
      {"https://u:pw@mirror/a b", "https://u:***@mirror/a b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.url), c.shown) << c.url;
}

TEST(FetchTest, FileURLPaths) {
  struct Case {
    const char* url;
    const char* path;  // null: fails
    const char* error;
  } cases[] = {
      {"file:///var/lib/clamav", "/var/lib/clamav", ""},
      {"file://localhost/var/lib/clamav", "/var/lib/clamav", ""},
      {"FILE://LocalHost/var/lib/clamav", "/var/lib/clamav", ""},
      {"file:/var/lib/clamav", "/var/lib/clamav", ""},
      {"file:///srv/clam%20av/%E7%97%85", "/srv/clam av/\xe7\x97\x85", ""},
      {"file:///srv/a%2Fb", "/srv/a/b", ""},
      {"file:///srv/db?x#y", "/srv/db", ""},
      {"file://mirror.example/srv", nullptr, "file URL names another host: mirror.example"},
      {"file:relative/dir", nullptr, "file URL has no absolute path: file:relative/dir"},
      {"file:///srv/a%00b", nullptr, "file URL holds a NUL byte: file:///srv/a%00b"},
      {"file://localhost", nullptr, "file URL file://localhost: Bad file:// URL"},
  };
  for (const Case& c : cases) {
    dbfetch::Result<std::string> path = FileURLPath(c.url);
    if (c.path) {
      ASSERT_TRUE(path.ok()) << c.url << ": " << path.error();
      EXPECT_EQ(path.value(), c.path) << c.url;
    } else {
      ASSERT_FALSE(path.ok()) << c.url;
      EXPECT_EQ(path.error(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace vedevo
