// The fleet's mirror host as shipped in packaging/mirror/ and packaging/:
// mb-export-mirror run against a scripted loopback server standing in for
// abuse.ch (one file failing must not stop the others, a file refused with
// 429 or 403 waits out its cool-down, a body past the limit is refused with
// or without a Content-Length, the key stays off every command line, each
// file replaces the last one whole), and the nginx
// server blocks run by Debian's nginx on loopback over what that script and
// vedevo leave: the signature files are served, the hidden ones never.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/process.h"
#include "testing/real_servers.h"
#include "testing/test_server.h"

namespace {

using vedevo::testing::Certificates;
using vedevo::testing::Connection;
using vedevo::testing::Count;
using vedevo::testing::FileExists;
using vedevo::testing::FreePort;
using vedevo::testing::ListDir;
using vedevo::testing::Nginx;
using vedevo::testing::ProcessResult;
using vedevo::testing::ReadFile;
using vedevo::testing::Request;
using vedevo::testing::RunProcess;
using vedevo::testing::TempDir;
using vedevo::testing::TestServer;
using vedevo::testing::WriteFile;

const std::string kScript = std::string(VEDEVO_PACKAGING) + "/mirror/mb-export-mirror";
constexpr char kKey[] = "k3y-0f-the-M1rror";
constexpr char kPrefix[] = "/v2/files/exports/";
const std::vector<std::string> kFiles = {"md5_full.txt.zip", "sha256_full.txt.zip", "md5_recent.txt",
                                         "sha256_recent.txt"};

std::string bodyOf(const std::string& file) { return "# " + file + " as the service has it today\n"; }

// How the stand-in service answers the file that fails.
enum class Fault { kNone, kTooManyRequests, kServerError, kCutShort, kRedirect, kNoContent };

// A mirror directory, a key file and a curl on PATH that logs every
// argument it is given before it runs the real one.
class MirrorScript {
 public:
  MirrorScript() {
    mkdir(mirror().c_str(), 0755);
    WriteFile(tmp_.Join("abuse-key"), std::string(kKey) + "\n");
    mkdir(tmp_.Join("bin").c_str(), 0755);
    WriteFile(tmp_.Join("bin/curl"),
              "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >> " + argvLog() + "\nexec /usr/bin/curl \"$@\"\n");
    chmod(tmp_.Join("bin/curl").c_str(), 0755);
  }
  std::string mirror() const { return tmp_.Join("mb-mirror"); }
  std::string argvLog() const { return tmp_.Join("curl-argv"); }

  // `env`: further "NAME=value" settings for the script.
  ProcessResult Run(const TestServer& server, const std::vector<std::string>& env = {}) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-i", "PATH=" + tmp_.Join("bin") + ":/usr/bin:/bin",
                                     "MB_EXPORT_API=" + server.Url("/v2/files/exports"),
                                     "MB_EXPORT_KEY_FILE=" + tmp_.Join("abuse-key")};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {"/bin/sh", kScript, mirror()});
    return RunProcess(argv);
  }

 private:
  TempDir tmp_;
};

vedevo::testing::Handler serviceWith(const std::string& failing, Fault fault) {
  return [failing, fault](const Request& request, Connection& connection) {
    std::string prefix = std::string(kPrefix) + kKey + "/";
    if (request.target.rfind(prefix, 0) != 0 || request.Header("Auth-Key") != kKey) {
      connection.Write(TestServer::Response(401, "no key\n"));
      return;
    }
    std::string file = request.target.substr(prefix.size());
    if (file == failing) {
      switch (fault) {
        case Fault::kTooManyRequests:
          connection.Write(TestServer::Response(429, "slow down\n", {"Retry-After: 3600"}));
          return;
        case Fault::kServerError:
          connection.Write(TestServer::Response(500, "oops\n"));
          return;
        case Fault::kCutShort:
          connection.Write(TestServer::ResponseHead(200, 4096) + "half of it");
          connection.Close();
          return;
        case Fault::kRedirect:
          connection.Write(TestServer::Response(302, "moved\n", {"Location: /elsewhere"}));
          return;
        case Fault::kNoContent:
          connection.Write(TestServer::Response(204, ""));
          return;
        case Fault::kNone:
          break;
      }
    }
    connection.Write(TestServer::Response(200, bodyOf(file)));
  };
}

// The files of `dir` that are not hidden.
std::vector<std::string> visibleFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& name : ListDir(dir)) {
    if (name[0] != '.') names.push_back(name);
  }
  return names;
}

TEST(MirrorScriptTest, OneFileFailingLeavesTheOthersAndTheStatusSaysSo) {
  struct Case {
    const char* name;
    std::string failing;
    Fault fault;
  };
  const Case cases[] = {
      {"a full archive answered 429", "md5_full.txt.zip", Fault::kTooManyRequests},
      {"the first recent list answered 500", "md5_recent.txt", Fault::kServerError},
      {"the last recent list cut short", "sha256_recent.txt", Fault::kCutShort},
      {"a full archive answered 302", "sha256_full.txt.zip", Fault::kRedirect},
      {"a recent list answered 204", "md5_recent.txt", Fault::kNoContent},
      {"nothing failing", "", Fault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorScript script;
    // Yesterday's copies: the failing file keeps its own.
    for (const std::string& file : kFiles) WriteFile(script.mirror() + "/" + file, "yesterday\n");
    TestServer server(serviceWith(c.failing, c.fault));
    ProcessResult r = script.Run(server);

    EXPECT_EQ(r.exit_status, c.failing.empty() ? 0 : 1) << r.err;
    EXPECT_EQ(server.Requests().size(), kFiles.size());
    for (const std::string& file : kFiles) {
      std::string want = file == c.failing ? "yesterday\n" : bodyOf(file);
      EXPECT_EQ(ReadFile(script.mirror() + "/" + file), want) << file;
      EXPECT_EQ(FileExists(script.mirror() + "/." + file + ".fetched"), file != c.failing) << file;
    }
    if (!c.failing.empty()) {
      EXPECT_NE(r.err.find("mb-export-mirror: " + c.failing + " not fetched; the last copy stays"),
                std::string::npos)
          << r.err;
    }
    // No temporary file left beside them, and every file readable by a web
    // server of another user.
    std::vector<std::string> hidden;
    for (const std::string& name : ListDir(script.mirror())) {
      if (name[0] == '.' && name.find(".fetched") == std::string::npos) hidden.push_back(name);
      struct stat st {};
      ASSERT_EQ(stat((script.mirror() + "/" + name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
    }
    // Beside the time stamps, only the 429's cool-down marker.
    std::vector<std::string> marker;
    if (c.fault == Fault::kTooManyRequests) marker.push_back("." + c.failing + ".cooldown");
    EXPECT_EQ(hidden, marker);
    // The key went in the address and the header, never on curl's command
    // line (where every local user reads it in /proc), and never to the
    // error output.
    std::string argv = ReadFile(script.argvLog());
    EXPECT_EQ(Count(argv, "/curl\n"), kFiles.size()) << argv;
    EXPECT_EQ(argv.find(kKey), std::string::npos) << argv;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
  }
}

TEST(MirrorScriptTest, FullArchivesTwiceADayRecentListsEveryRunUnchangedBytesKeepTheFile) {
  MirrorScript script;
  TestServer server(serviceWith("", Fault::kNone));
  ASSERT_EQ(script.Run(server).exit_status, 0);
  std::string full = script.mirror() + "/md5_full.txt.zip";
  struct stat before {};
  ASSERT_EQ(stat(full.c_str(), &before), 0);
  // A recent list the same as before keeps its file (its inode, so its ETag).
  struct stat recent_before {};
  ASSERT_EQ(stat((script.mirror() + "/md5_recent.txt").c_str(), &recent_before), 0);

  ProcessResult r = script.Run(server);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  std::vector<Request> requests = server.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[4].target, std::string(kPrefix) + kKey + "/md5_recent.txt");
  EXPECT_EQ(requests[5].target, std::string(kPrefix) + kKey + "/sha256_recent.txt");
  struct stat recent_after {};
  ASSERT_EQ(stat((script.mirror() + "/md5_recent.txt").c_str(), &recent_after), 0);
  EXPECT_EQ(recent_after.st_ino, recent_before.st_ino);

  // Once its time stamp is 12 hours old, a full archive comes again.
  ASSERT_EQ(RunProcess({"/usr/bin/touch", "-d", "13 hours ago", script.mirror() + "/.md5_full.txt.zip.fetched"})
                .exit_status,
            0);
  ASSERT_EQ(script.Run(server).exit_status, 0);
  requests = server.Requests();
  ASSERT_EQ(requests.size(), 9u);
  EXPECT_EQ(requests[6].target, std::string(kPrefix) + kKey + "/md5_full.txt.zip");
  EXPECT_EQ(visibleFiles(script.mirror()),
            (std::vector<std::string>{"md5_full.txt.zip", "md5_recent.txt", "sha256_full.txt.zip",
                                      "sha256_recent.txt"}));
}

TEST(MirrorScriptTest, OneRunAtATimeAndWhatAKilledRunLeftGoes) {
  MirrorScript script;
  TestServer server(serviceWith("", Fault::kNone));
  // A run under way holds the directory.
  {
    int fd = open(script.mirror().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    ProcessResult r = script.Run(server);
    close(fd);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mb-export-mirror: another run is under way in " + script.mirror() + "\n");
    EXPECT_TRUE(server.Requests().empty());
  }
  // A killed run's temporary files, beside an operator's own hidden file.
  for (const char* name : {".md5_recent.txt.Ab12Cd", ".sha256_full.txt.zip.x1y2z3", ".keep-me"}) {
    WriteFile(script.mirror() + "/" + name, "half\n");
  }
  ASSERT_EQ(script.Run(server).exit_status, 0);
  EXPECT_EQ(ListDir(script.mirror()),
            (std::vector<std::string>{".keep-me", ".md5_full.txt.zip.fetched", ".md5_recent.txt.fetched",
                                      ".sha256_full.txt.zip.fetched", ".sha256_recent.txt.fetched",
                                      "md5_full.txt.zip", "md5_recent.txt", "sha256_full.txt.zip",
                                      "sha256_recent.txt"}));
}

// A stand-in service that answers the files of `answers` with the bytes the
// function writes, and every other file (with the key) with a 200.
using RawAnswer = std::function<void(Connection&)>;
vedevo::testing::Handler serviceAnswering(std::map<std::string, RawAnswer> answers) {
  return [answers](const Request& request, Connection& connection) {
    std::string prefix = std::string(kPrefix) + kKey + "/";
    if (request.target.rfind(prefix, 0) != 0 || request.Header("Auth-Key") != kKey) {
      connection.Write(TestServer::Response(401, "no key\n"));
      return;
    }
    std::string file = request.target.substr(prefix.size());
    auto it = answers.find(file);
    if (it == answers.end()) {
      connection.Write(TestServer::Response(200, bodyOf(file)));
    } else {
      it->second(connection);
    }
  };
}

// The targets the server was asked for from request `from` on.
std::vector<std::string> filesAsked(const TestServer& server, size_t from) {
  std::vector<std::string> files;
  std::vector<Request> requests = server.Requests();
  std::string prefix = std::string(kPrefix) + kKey + "/";
  for (size_t i = from; i < requests.size(); ++i) files.push_back(requests[i].target.substr(prefix.size()));
  return files;
}

// `t` as the script prints it.
std::string utc(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

// `t` as an HTTP date (IMF-fixdate), or in one of the two obsolete forms.
std::string httpDate(time_t t, const char* format = "%a, %d %b %Y %H:%M:%S GMT") {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[64];
  strftime(text, sizeof text, format, &tm);
  return text;
}

TEST(MirrorScriptTest, AFileRefusedWith429Or403WaitsOutItsCoolDownWhileTheOthersAreFetched) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> headers;
    time_t wait;    // seconds from the run to the end of the cool-down
    time_t at = 0;  // else the time it ends, as the service named it
  };
  const Case cases[] = {
      {"429, Retry-After in seconds", 429, {"Retry-After: 7200"}, 7200},
      {"429, Retry-After as an HTTP date", 429, {"Retry-After: " + httpDate(now + 10800)}, 0, now + 10800},
      {"429, Retry-After as an RFC 850 date",
       429,
       {"Retry-After: " + httpDate(now + 10800, "%A, %d-%b-%y %H:%M:%S GMT")},
       0,
       now + 10800},
      {"429, Retry-After as an asctime date",
       429,
       {"Retry-After: " + httpDate(now + 10800, "%a %b %e %H:%M:%S %Y")},
       0,
       now + 10800},
      {"429, Retry-After a week on, capped at a day", 429, {"Retry-After: 604800"}, 86400},
      {"429, an HTTP date three days on, capped at a day",
       429,
       {"Retry-After: " + httpDate(now + 3 * 86400)},
       86400},
      {"429, Retry-After past any integer, capped at a day",
       429,
       {"Retry-After: 99999999999999999999999"},
       86400},
      {"429 without Retry-After", 429, {}, 14400},
      {"429, a Retry-After that does not read", 429, {"Retry-After: soon"}, 14400},
      {"429, a Retry-After date that does not read",
       429,
       {"Retry-After: Tomorrow, 99 Foo 2026 25:61:61 GMT"},
       14400},
      {"403 without Retry-After", 403, {}, 14400},
      {"403, Retry-After in seconds", 403, {"Retry-After: 600"}, 600},
  };
  const std::string refused = "md5_full.txt.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorScript script;
    auto refusing = std::make_shared<std::atomic<bool>>(true);
    TestServer server(serviceAnswering(
        {{refused, [&c, refusing, refused](Connection& connection) {
            connection.Write(refusing->load() ? TestServer::Response(c.status, "no\n", c.headers)
                                              : TestServer::Response(200, bodyOf(refused)));
          }}}));
    // The run that meets the refusal: it fails, says until when, and keeps
    // the time in the file's marker.
    const time_t before = time(nullptr);
    ProcessResult first = script.Run(server);
    const time_t after = time(nullptr);
    EXPECT_EQ(first.exit_status, 1) << first.err;
    EXPECT_EQ(filesAsked(server, 0), kFiles);
    std::string marker = script.mirror() + "/." + refused + ".cooldown";
    ASSERT_TRUE(FileExists(marker));
    time_t until = std::stoll(ReadFile(marker));
    if (c.at != 0) {
      EXPECT_EQ(until, c.at);
    } else {
      EXPECT_GE(until, before + c.wait);
      EXPECT_LE(until, after + c.wait);
    }
    EXPECT_NE(first.err.find("mb-export-mirror: " + refused + " refused with HTTP " +
                             std::to_string(c.status) + "; not asked for again until " + utc(until) + "\n"),
              std::string::npos)
        << first.err;
    EXPECT_FALSE(FileExists(script.mirror() + "/" + refused));

    // The next run asks for the others and not for it, prints until when,
    // and counts it as no failure.
    ProcessResult second = script.Run(server);
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(filesAsked(server, kFiles.size()),
              (std::vector<std::string>{"md5_recent.txt", "sha256_recent.txt"}));
    EXPECT_EQ(second.err, "mb-export-mirror: " + refused + " not asked for until " + utc(until) +
                              ", when the service's cool-down ends; there is no copy of it yet\n");
    EXPECT_EQ(ReadFile(marker), std::to_string(until) + "\n");

    // Once its time has come, the file is asked for again and the marker goes.
    refusing->store(false);
    WriteFile(marker, std::to_string(before - 1) + "\n");
    ProcessResult third = script.Run(server);
    EXPECT_EQ(third.exit_status, 0) << third.err;
    EXPECT_EQ(filesAsked(server, kFiles.size() + 2),
              (std::vector<std::string>{refused, "md5_recent.txt", "sha256_recent.txt"}));
    EXPECT_EQ(ReadFile(script.mirror() + "/" + refused), bodyOf(refused));
    EXPECT_FALSE(FileExists(marker));

    std::string argv = ReadFile(script.argvLog());
    EXPECT_EQ(argv.find(kKey), std::string::npos) << argv;
  }
}

TEST(MirrorScriptTest, ACoolDownMarkerThatDoesNotReadGoesAndTheFileIsAskedFor) {
  for (const std::string& text :
       {std::string(""), std::string("soon\n"), std::string("-5\n"), std::string("17 18\n")}) {
    SCOPED_TRACE(text);
    MirrorScript script;
    WriteFile(script.mirror() + "/.md5_recent.txt.cooldown", text);
    TestServer server(serviceWith("", Fault::kNone));
    ProcessResult r = script.Run(server);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(filesAsked(server, 0), kFiles);
    EXPECT_FALSE(FileExists(script.mirror() + "/.md5_recent.txt.cooldown"));
  }
}

// A 200 whose body of `size` bytes comes chunked, with no Content-Length.
RawAnswer chunked(size_t size) {
  return [size](Connection& connection) {
    if (!connection.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
    for (size_t sent = 0; sent < size;) {
      size_t n = std::min<size_t>(size - sent, 4096);
      char head[32];
      snprintf(head, sizeof head, "%zx\r\n", n);
      if (!connection.Write(head + std::string(n, 'x') + "\r\n")) return;
      sent += n;
    }
    connection.Write("0\r\n\r\n");
  };
}

// A 200 with a Content-Length and a body of `size` bytes.
RawAnswer whole(size_t size) {
  return
      [size](Connection& connection) { connection.Write(TestServer::Response(200, std::string(size, 'x'))); };
}

TEST(MirrorScriptTest, ABodyPastTheLimitIsRefusedChunkedOrNotAndTheLastCopyStays) {
  struct Case {
    const char* name;
    RawAnswer answer;
    size_t size;
    bool refused;
  };
  const Case cases[] = {
      {"chunked, at the limit", chunked(1000), 1000, false},
      {"chunked, one byte past it", chunked(1001), 1001, true},
      {"chunked, a megabyte past it", chunked(1 << 20), 1 << 20, true},
      {"with a Content-Length, at the limit", whole(1000), 1000, false},
      {"with a Content-Length, one byte past it", whole(1001), 1001, true},
  };
  const std::string file = "md5_recent.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorScript script;
    for (const std::string& f : kFiles) WriteFile(script.mirror() + "/" + f, "yesterday\n");
    TestServer server(serviceAnswering({{file, c.answer}}));
    ProcessResult r = script.Run(server, {"MB_EXPORT_MAX_BYTES=1000"});
    EXPECT_EQ(r.exit_status, c.refused ? 1 : 0) << r.err;
    EXPECT_EQ(filesAsked(server, 0), kFiles);
    EXPECT_EQ(ReadFile(script.mirror() + "/" + file), c.refused ? "yesterday\n" : std::string(c.size, 'x'));
    EXPECT_EQ(FileExists(script.mirror() + "/." + file + ".fetched"), !c.refused);
    if (c.refused) {
      EXPECT_NE(r.err.find("mb-export-mirror: " + file +
                           " is larger than 1000 bytes; refused\n"
                           "mb-export-mirror: " +
                           file + " not fetched; the last copy stays\n"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(r.err, "");
    }
    for (const std::string& f : kFiles) {
      if (f != file) {
        EXPECT_EQ(ReadFile(script.mirror() + "/" + f), bodyOf(f)) << f;
      }
    }
    // No temporary file (body or header) left beside them.
    for (const std::string& name : ListDir(script.mirror())) {
      EXPECT_TRUE(name[0] != '.' || (name.size() > 8 && name.substr(name.size() - 8) == ".fetched")) << name;
    }
  }
}

// A body that cannot be written whole (a full disk; here the file size
// limit) is no copy: the last one stays, though curl received it all.
TEST(MirrorScriptTest, ABodyNotWrittenWholeLeavesTheLastCopy) {
  const std::string file = "md5_recent.txt";
  MirrorScript script;
  for (const std::string& f : kFiles) WriteFile(script.mirror() + "/" + f, "yesterday\n");
  TestServer server(serviceAnswering({{file, whole(30000)}}));
  // Files of at most 8 blocks of 512 bytes: the script under that limit.
  ProcessResult r = script.Run(server, {"/bin/sh", "-c", "ulimit -f 8 && exec \"$0\" \"$@\""});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(filesAsked(server, 0), kFiles);
  EXPECT_EQ(ReadFile(script.mirror() + "/" + file), "yesterday\n");
  EXPECT_FALSE(FileExists(script.mirror() + "/." + file + ".fetched"));
  EXPECT_NE(r.err.find("mb-export-mirror: " + file + " not fetched; the last copy stays\n"), std::string::npos)
      << r.err;
  for (const std::string& f : kFiles) {
    if (f != file) {
      EXPECT_EQ(ReadFile(script.mirror() + "/" + f), bodyOf(f)) << f;
    }
  }
}

// A cool-down marker further ahead than any cool-down (written under a
// clock that was ahead, or by hand) is not trusted: it goes, and the file
// is asked for.
TEST(MirrorScriptTest, ACoolDownMarkerPastTheLongestCoolDownGoes) {
  const std::string file = "md5_recent.txt";
  const int64_t now = static_cast<int64_t>(time(nullptr));
  for (const std::string& marker :
       {std::to_string(now + 86400 + 3600), std::to_string(now + 365 * 86400), std::string("9223372036854775807")}) {
    SCOPED_TRACE(marker);
    MirrorScript script;
    WriteFile(script.mirror() + "/." + file + ".cooldown", marker + "\n");
    TestServer server(serviceWith("", Fault::kNone));
    ProcessResult r = script.Run(server);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(filesAsked(server, 0), kFiles);
    EXPECT_EQ(ReadFile(script.mirror() + "/" + file), bodyOf(file));
    EXPECT_FALSE(FileExists(script.mirror() + "/." + file + ".cooldown"));
  }
}

TEST(MirrorScriptTest, ALimitThatIsNoNumberOfBytesStopsTheRunBeforeAnyRequest) {
  for (const std::string& limit :
       {std::string("1G"), std::string("-1"), std::string("0"), std::string("99999999999999999999")}) {
    SCOPED_TRACE(limit);
    MirrorScript script;
    TestServer server(serviceWith("", Fault::kNone));
    ProcessResult r = script.Run(server, {"MB_EXPORT_MAX_BYTES=" + limit});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mb-export-mirror: MB_EXPORT_MAX_BYTES is not a number of bytes: " + limit + "\n");
    EXPECT_TRUE(server.Requests().empty());
  }
}

TEST(MirrorScriptTest, AFileNotFetchedSaysWhetherALastCopyStays) {
  struct Case {
    const char* name;
    bool copy;
    std::string says;
  };
  const Case cases[] = {
      {"a copy from yesterday", true, "md5_recent.txt not fetched; the last copy stays\n"},
      {"no copy yet", false, "md5_recent.txt not fetched; there is no copy of it yet\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MirrorScript script;
    if (c.copy) WriteFile(script.mirror() + "/md5_recent.txt", "yesterday\n");
    TestServer server(serviceWith("md5_recent.txt", Fault::kServerError));
    ProcessResult r = script.Run(server);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("mb-export-mirror: " + c.says), std::string::npos) << r.err;
    EXPECT_EQ(Count(r.err, "not fetched"), 1u) << r.err;
    EXPECT_EQ(FileExists(script.mirror() + "/md5_recent.txt"), c.copy);
  }
}

TEST(MirrorScriptTest, RefusesAKeyThatWouldBreakItsRequest) {
  for (const std::string& key : {std::string(""), std::string("a\"b"), std::string("a b")}) {
    SCOPED_TRACE(key);
    MirrorScript script;
    TempDir tmp;
    WriteFile(tmp.Join("key"), key + "\n");
    TestServer server(serviceWith("", Fault::kNone));
    ProcessResult r = RunProcess({"/usr/bin/env", "-i", "PATH=/usr/bin:/bin",
                                  "MB_EXPORT_API=" + server.Url("/v2/files/exports"),
                                  "MB_EXPORT_KEY_FILE=" + tmp.Join("key"), "/bin/sh", kScript, script.mirror()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "mb-export-mirror: the first line of " + tmp.Join("key") + " is not an Auth-Key\n");
    EXPECT_TRUE(server.Requests().empty());
  }
}

// A shipped server block with the lines named in `edits` replaced (each
// must stand in it once), for a test's port, paths and certificate.
std::string edited(const std::string& file, const std::map<std::string, std::string>& edits) {
  std::string text = ReadFile(file);
  for (const auto& [from, to] : edits) {
    size_t at = text.find(from);
    if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) {
      ADD_FAILURE() << file << " no longer holds `" << from << "` once";
      continue;
    }
    text.replace(at, from.size(), to);
  }
  return text;
}

// curl's answer to GET `url`: the status and the body, or the headers.
struct Answer {
  std::string status;
  std::string text;
};
Answer get(const std::string& url, const std::vector<std::string>& options = {}) {
  std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(url);
  ProcessResult r = RunProcess(argv);
  EXPECT_EQ(r.exit_status, 0) << url << ": " << r.err;
  size_t end = r.out.rfind('\n');
  if (end == std::string::npos) return {};
  return {r.out.substr(end + 1), r.out.substr(0, end)};
}

TEST(NginxSiteTest, ComposeAndKubernetesServeOnlyTheSignatureDirectoryWithItsListing) {
  // The volume as vedevo leaves it.
  TempDir volume;
  mkdir(volume.Join("virusdb").c_str(), 0755);
  WriteFile(volume.Join("virusdb/daily.hdb"), "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n");
  WriteFile(volume.Join("virusdb/malwarebazaar.md5"), "44d88612fea8a8f36de82e1278abb02f\n");
  WriteFile(volume.Join("virusdb/.vedevo-state"), "validators\n");
  WriteFile(volume.Join("virusdb/.vedevo-verified"), "verified\n");
  WriteFile(volume.Join("virusdb/.daily.info"), "DAILY:1\n");
  WriteFile(volume.Join("vedevo.prom"), "vedevo_run_exit_status 0\n");
  int port = FreePort();
  std::string block = edited(std::string(VEDEVO_PACKAGING) + "/nginx-virusdb.conf",
                             {{"listen 80;", "listen 127.0.0.1:" + std::to_string(port) + ";"},
                              {"/var/lib/vedevo/virusdb/", volume.Join("virusdb/")}});
  TempDir dir;
  Nginx nginx(dir, block, {port});
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  Answer listing = get(base + "/virusdb/");
  EXPECT_EQ(listing.status, "200");
  EXPECT_NE(listing.text.find("href=\"daily.hdb\""), std::string::npos) << listing.text;
  EXPECT_NE(listing.text.find("href=\"malwarebazaar.md5\""), std::string::npos) << listing.text;
  EXPECT_EQ(listing.text.find(".vedevo"), std::string::npos) << listing.text;
  EXPECT_EQ(listing.text.find(".daily.info"), std::string::npos) << listing.text;

  Answer file = get(base + "/virusdb/daily.hdb");
  EXPECT_EQ(file.status, "200");
  EXPECT_EQ(file.text, ReadFile(volume.Join("virusdb/daily.hdb")));

  for (const char* hidden : {"/virusdb/.vedevo-state", "/virusdb/.vedevo-verified", "/virusdb/.daily.info",
                             "/vedevo.prom", "/", "/virusdb/../vedevo.prom", "/virusdb/%2e%2e/vedevo.prom",
                             "/virusdb/%2Evedevo-state", "/virusdb/sub/../.vedevo-state"}) {
    Answer a = get(base + hidden, {"--path-as-is"});
    EXPECT_TRUE(a.status == "404" || a.status == "400") << hidden << ": " << a.status << " " << a.text;
    EXPECT_EQ(a.text.find("validators"), std::string::npos) << hidden;
    EXPECT_EQ(a.text.find("vedevo_run_exit_status"), std::string::npos) << hidden;
  }
}

TEST(NginxSiteTest, TheMirrorHostsSiteServesTheExportsAndHidesTheScriptsOwnFiles) {
  MirrorScript script;
  TestServer service(serviceWith("", Fault::kNone));
  ASSERT_EQ(script.Run(service).exit_status, 0);
  TempDir clamav;
  WriteFile(clamav.Join("daily.cvd"), "ClamAV-VDB:stand-in\n");

  TempDir dir;
  Certificates certificates(dir.path(), {"mirror.example.net"});
  int port = FreePort();
  std::string block =
      edited(std::string(VEDEVO_PACKAGING) + "/mirror/signature-mirror.nginx",
             {{"listen 443 ssl;", "listen 127.0.0.1:" + std::to_string(port) + " ssl;"},
              {"/etc/ssl/certs/mirror.example.net.pem", certificates.cert_file},
              {"/etc/ssl/private/mirror.example.net.key", certificates.key_file},
              {"/srv/clamav-mirror/", clamav.path() + "/"},
              {"/srv/mb-mirror/", script.mirror() + "/"}});
  Nginx nginx(dir, block, {port});
  std::string base = "https://mirror.example.net:" + std::to_string(port);
  std::vector<std::string> tls = {"--cacert", certificates.ca_file, "--resolve",
                                  "mirror.example.net:" + std::to_string(port) + ":127.0.0.1"};

  for (const std::string& file : kFiles) {
    Answer a = get(base + "/mb/" + file, tls);
    EXPECT_EQ(a.status, "200") << file;
    EXPECT_EQ(a.text, bodyOf(file));
  }
  EXPECT_EQ(get(base + "/clamav/daily.cvd", tls).text, "ClamAV-VDB:stand-in\n");
  // Validators for the fleet's conditional requests: an unchanged file is a
  // 304.
  std::vector<std::string> head = tls;
  head.insert(head.end(), {"-D", "-", "-o", "/dev/null"});
  Answer headers = get(base + "/mb/md5_recent.txt", head);
  size_t at = headers.text.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << headers.text;
  std::string etag = headers.text.substr(at + 6, headers.text.find('\r', at) - at - 6);
  std::vector<std::string> conditional = tls;
  conditional.insert(conditional.end(), {"-H", "If-None-Match: " + etag});
  EXPECT_EQ(get(base + "/mb/md5_recent.txt", conditional).status, "304");

  for (const std::string& hidden : {std::string("/mb/.md5_full.txt.zip.fetched"),
                                    std::string("/mb/.sha256_recent.txt.fetched"), std::string("/")}) {
    EXPECT_EQ(get(base + hidden, tls).status, "404") << hidden;
  }
}

}  // namespace
