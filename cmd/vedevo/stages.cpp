#include "cmd/vedevo/stages.h"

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
void writeSignatureFile(RunState& run, const std::string& name, const std::string& content) {
  std::string path = JoinPath(run.out, name);
  if (dbfetch::Status written = WriteFileAtomically(path, content); !written.ok()) {
    run.report.Failure("  ! 写入 " + Printable(path) + " 失败: " + Printable(written.error()) + "\n");
    return;
  }
  run.report.Progress("  + " + Printable(name) + " (" + std::to_string(content.size() / 1024) + " KB)\n");
  ++run.files_produced;
}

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

struct Export {
  const char* path;
  const char* file;
};
constexpr Export kExports[] = {
    {"/export/txt/md5/full/", "malwarebazaar.md5"},
    {"/export/txt/sha256/full/", "malwarebazaar.hsb"},
};

}  // namespace

void RunClamAVStage(RunState& run, const std::string& mirror) {
  for (const char* database : {"daily.cvd", "main.cvd"}) {
    std::string url = mirror + "/" + database;
    announce(run, url);
    dbfetch::Result<std::string> body = fetch(run.client, url);
    if (!body.ok()) {
      run.report.Failure("  ! 下载失败: " + Printable(body.error()) + "\n");
      continue;
    }
    if (run.verify) {
      dbfetch::Result<dbfetch::CVDInfo> info = dbfetch::VerifyCVD(body.value());
      if (!info.ok()) {
        run.report.Failure("  ! 校验失败: " + info.error() + "\n");
        continue;
      }
      run.report.Progress("  = 已校验: 版本 " + Printable(info.value().version) + ", 构建于 " +
                          Printable(info.value().build_time) + "\n");
    }
    dbfetch::Result<dbfetch::FileMap> files = dbfetch::UnpackCVD(body.value());
    body = std::string();  // the container is no longer needed
    if (!files.ok()) {
      run.report.Failure("  ! 解包失败: " + Printable(files.error()) + "\n");
      continue;
    }
    for (auto& [name, content] : files.value()) {
      writeSignatureFile(run, name, content);
      content = std::string();  // release each file once it is written
    }
  }
}

void RunHashExportStage(RunState& run, const std::string& origin, const std::string& abuse_key) {
  Headers headers;
  if (!abuse_key.empty()) headers["Auth-Key"] = abuse_key;
  for (const Export& e : kExports) {
    std::string url = origin + e.path;
    announce(run, url);
    dbfetch::Result<std::string> body = fetch(run.client, url, &headers);
    if (!body.ok()) {
      run.report.Failure("  ! 下载失败: " + Printable(body.error()) + "（可能需 -abuse-key）\n");
      continue;
    }
    std::string content;
    if (dbfetch::IsZip(body.value())) {
      dbfetch::Result<dbfetch::FileMap> members = dbfetch::ExtractZip(body.value());
      body = std::string();
      if (!members.ok()) {
        run.report.Failure("  ! 解压失败: " + Printable(members.error()) + "\n");
        continue;
      }
      content = joinMembers(members.value());
    } else {
      content = std::move(body).value();
    }
    std::string path = JoinPath(run.out, e.file);
    if (dbfetch::Status written = WriteFileAtomically(path, content); !written.ok()) {
      run.report.Failure("  ! 写入失败: " + Printable(written.error()) + "\n");
      continue;
    }
    run.report.Progress("  + " + std::string(e.file) + " (" +
                        std::to_string(dbfetch::CountHashLines(content)) + " 条哈希)\n");
    ++run.files_produced;
  }
}

}  // namespace vedevo
