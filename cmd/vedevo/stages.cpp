#include "cmd/vedevo/stages.h"

#include <strings.h>

#include <chrono>
#include <optional>
#include <vector>

#include "cmd/vedevo/files.h"
#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/hash_lines.h"
#include "internal/dbfetch/huge_pages.h"
#include "internal/dbfetch/zip.h"

namespace vedevo {
namespace {

void announce(RunState& run, const std::string& url) {
  run.report.Progress("下载 " + Printable(RedactURL(url)) + " ...\n");
}

// One signature file from a container: written whole, then reported.
bool writeSignatureFile(RunState& run, const std::string& name, const std::string& content) {
  std::string path = JoinPath(run.out, name);
  if (dbfetch::Status written = WriteFileAtomically(path, content); !written.ok()) {
    run.report.Failure("  ! 写入 " + Printable(path) + " 失败: " + Printable(written.error()) + "\n");
    return false;
  }
  run.report.Progress("  + " + Printable(name) + " (" + std::to_string(content.size() / 1024) + " KB)\n");
  ++run.files_produced;
  return true;
}

// Times a download for the metrics.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// The members of a zipped export joined into one list, each followed by a
// line feed, built with one allocation of its final size. A single member
// (the usual case) is taken over as it is.
std::string joinMembers(dbfetch::FileMap& members) {
  if (members.size() == 1) {
    std::string only = std::move(members.begin()->second);
    only += '\n';
    return only;
  }
  size_t total = 0;
  for (const auto& [name, content] : members) total += content.size() + 1;
  std::string joined;
  joined.reserve(total);
  dbfetch::AdviseHugePages(joined.data(), joined.capacity());
  for (const auto& [name, content] : members) {
    joined += content;
    joined += '\n';
  }
  return joined;
}

// ---- the ClamAV databases ----

// One container, as downloaded or read from a local directory.
struct Container {
  std::string body;
  bool cld = false;  // a .cld kept by ClamAV's updater, not a signed .cvd
};

// Whether `mirror` names a directory of this host ("file:").
bool isFileMirror(const std::string& mirror) {
  return mirror.size() >= 5 && strncasecmp(mirror.c_str(), "file:", 5) == 0;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The directory a "file:" mirror names: "file:///var/lib/clamav",
// "file://localhost/var/lib/clamav" or "file:/var/lib/clamav", percent
// escapes decoded. Another host, or a path that is not absolute, fails.
dbfetch::Result<std::string> fileMirrorDirectory(const std::string& mirror) {
  using R = dbfetch::Result<std::string>;
  std::string_view rest = std::string_view(mirror).substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && strncasecmp(std::string(host).c_str(), "localhost", 10) != 0) {
      return R::Error("file URL names another host: " + std::string(host));
    }
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!rest.starts_with("/")) return R::Error("file URL has no absolute path: " + mirror);
  std::string path;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() + 0 && hexValue(rest[i + 1]) >= 0 && hexValue(rest[i + 2]) >= 0) {
      path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
      i += 2;
    } else {
      path += rest[i];
    }
  }
  if (path.find('\0') != std::string::npos) return R::Error("file URL holds a NUL byte: " + mirror);
  return path;
}

void downloadFailed(RunState& run, const std::string& error) {
  run.report.Failure("  ! 下载失败: " + Printable(error) + "\n");
}

// Reads NAME.cvd, or NAME.cld when there is no NAME.cvd, from a local
// directory, announcing the file read. A failure is reported here.
std::optional<Container> readLocalContainer(RunState& run, const std::string& mirror,
                                            const std::string& database) {
  dbfetch::Result<std::string> dir = fileMirrorDirectory(mirror);
  std::string cvd = database + ".cvd", cld = database + ".cld";
  if (!dir.ok()) {
    announce(run, mirror + "/" + cvd);
    downloadFailed(run, dir.error());
    return std::nullopt;
  }
  bool use_cld = !PathExists(dir.value() + "/" + cvd) && PathExists(dir.value() + "/" + cld);
  const std::string& file = use_cld ? cld : cvd;
  announce(run, mirror + "/" + file);
  dbfetch::Result<std::string> body = ReadWholeFile(dir.value() + "/" + file, run.max_body);
  if (!body.ok()) {
    downloadFailed(run, body.error());
    return std::nullopt;
  }
  return Container{std::move(body).value(), use_cld};
}

// Downloads NAME.cvd from a mirror. A failure is reported here; a refusal
// whose reason is known gets a second line that says what to do.
std::optional<Container> fetchContainer(RunState& run, const std::string& mirror, const std::string& database) {
  std::string url = mirror + "/" + database + ".cvd";
  announce(run, url);
  ResponseInfo info;
  dbfetch::Result<std::string> body = fetch(run.client, url, nullptr, &info);
  if (body.ok()) return Container{std::move(body).value(), false};
  downloadFailed(run, body.error());
  if (info.status == kStatusForbidden && info.host == kClamAVCDNHost) {
    run.report.Failure(
        "  ! 官方 CDN 只向 ClamAV 自己的更新程序提供数据库：请用 -clamav-mirror 指向自建镜像"
        "（见 man vedevo）\n");
  } else if (info.status == kStatusTooManyRequests) {
    run.report.Failure(info.has_retry_after
                           ? "  ! 镜像限制了下载频率，Retry-After: " + Printable(info.retry_after) + "\n"
                           : std::string("  ! 镜像限制了下载频率，未给出 Retry-After\n"));
  }
  return std::nullopt;
}

// ---- the MalwareBazaar exports ----

// `text` as one path segment: everything but the unreserved characters
// percent-encoded, and a segment of dots encoded too, so that it can never
// be taken for "." or "..".
std::string escapePathSegment(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  const bool dots = text.find_first_not_of('.') == std::string::npos;
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if ((isalnum(c) || c == '-' || c == '_' || c == '~' || c == '.') && !(dots && c == '.')) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// `text` with every occurrence of the secrets replaced by "***".
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

}  // namespace

void RunClamAVStage(RunState& run, const std::string& mirror) {
  const bool local = isFileMirror(mirror);
  for (const char* database : kClamAVDatabases) {
    SourceMetrics& metrics = run.metrics.sources[std::string(database) + ".cvd"];
    metrics.container = true;
    Stopwatch stopwatch;
    std::optional<Container> container =
        local ? readLocalContainer(run, mirror, database) : fetchContainer(run, mirror, database);
    metrics.download_seconds = stopwatch.Seconds();
    if (!container) continue;
    std::string& body = container->body;
    const bool cld = container->cld;
    metrics.downloaded_bytes = static_cast<int64_t>(body.size());
    if (dbfetch::Result<dbfetch::CVDHeaderFields> header = dbfetch::ParseCVDHeader(body); header.ok()) {
      metrics.version = header.value().version;
      metrics.build_time = header.value().build_unix;
    }
    if (run.verify && cld) {
      // The header of a .cld does not cover its body: the updater rebuilt it
      // from signed patches, which it checked itself.
      run.report.Progress("  = 未校验: 本地 .cld（由本机 ClamAV 更新程序校验）\n");
    } else if (run.verify) {
      dbfetch::Result<dbfetch::CVDInfo> info = dbfetch::VerifyCVD(body);
      if (!info.ok()) {
        run.report.Failure("  ! 校验失败: " + info.error() + "\n");
        continue;
      }
      run.report.Progress("  = 已校验: 版本 " + Printable(info.value().version) + ", 构建于 " +
                          Printable(info.value().build_time) + "\n");
    }
    dbfetch::Result<dbfetch::FileMap> files = cld ? dbfetch::UnpackCLD(body) : dbfetch::UnpackCVD(body);
    body = std::string();  // the container is no longer needed
    if (!files.ok()) {
      run.report.Failure("  ! 解包失败: " + Printable(files.error()) + "\n");
      continue;
    }
    bool all_written = true;
    for (auto& [name, content] : files.value()) {
      if (writeSignatureFile(run, name, content)) {
        ++metrics.kept_files;
        metrics.kept_bytes += static_cast<int64_t>(content.size());
      } else {
        all_written = false;
      }
      content = std::string();  // release each file once it is written
    }
    metrics.success = all_written;
    metrics.success_time = UnixNow();
  }
}

void RunHashExportStage(RunState& run, const ExportOrigins& origins, const std::string& abuse_key) {
  Headers headers;
  if (!abuse_key.empty()) headers["Auth-Key"] = abuse_key;
  const bool keyed = !abuse_key.empty();
  const std::string segment = escapePathSegment(abuse_key);
  // The key stands in the URL: it is shown as "***" wherever a line could
  // carry it, the longer spelling first.
  std::vector<std::string> secrets = {segment, abuse_key};
  if (abuse_key.size() > segment.size()) std::swap(secrets[0], secrets[1]);
  auto shown = [&](const std::string& text) { return Printable(redact(text, secrets)); };

  for (const ExportSource& e : kExportSources) {
    std::string url = keyed ? origins.keyed + kKeyedExportPrefix + segment + "/" + e.keyed_file
                            : origins.legacy + e.legacy_path;
    run.report.Progress("下载 " + shown(RedactURL(url)) + " ...\n");
    SourceMetrics& metrics = run.metrics.sources[e.output];
    Stopwatch stopwatch;
    ResponseInfo info;
    dbfetch::Result<std::string> body = fetch(run.client, url, &headers, &info);
    metrics.download_seconds = stopwatch.Seconds();
    if (body.ok()) metrics.downloaded_bytes = static_cast<int64_t>(body.value().size());
    if (!body.ok()) {
      run.report.Failure("  ! 下载失败: " + shown(body.error()) + "（可能需 -abuse-key）\n");
      if (keyed && info.status == kStatusNotFound) {
        run.report.Failure(std::string("  ! 导出服务上没有 ") + e.keyed_file + "：它的文件名可能已变更\n");
      }
      continue;
    }
    std::string content;
    if (dbfetch::IsZip(body.value())) {
      dbfetch::Result<dbfetch::FileMap> members = dbfetch::ExtractZip(body.value());
      body = std::string();
      if (!members.ok()) {
        run.report.Failure("  ! 解压失败: " + shown(members.error()) + "\n");
        continue;
      }
      // The keyed export is one named member; another name means the
      // service changed what it serves.
      if (keyed && members.value().count(e.member) == 0) {
        run.report.Failure(std::string("  ! 解压失败: 导出中没有成员 ") + e.member + "（其文件名可能已变更）\n");
        continue;
      }
      content = joinMembers(members.value());
    } else {
      content = std::move(body).value();
      if (dbfetch::LooksLikeMarkup(content)) {
        run.report.Failure("  ! 内容无效: HTML/XML 页面，不是哈希列表\n");
        continue;
      }
    }
    std::string path = JoinPath(run.out, e.output);
    if (dbfetch::Status written = WriteFileAtomically(path, content); !written.ok()) {
      run.report.Failure("  ! 写入失败: " + shown(written.error()) + "\n");
      continue;
    }
    metrics.hash_lines = dbfetch::CountHashLines(content);
    run.report.Progress("  + " + std::string(e.output) + " (" + std::to_string(metrics.hash_lines) +
                        " 条哈希)\n");
    ++run.files_produced;
    metrics.success = true;
    metrics.success_time = UnixNow();
  }
}

}  // namespace vedevo
