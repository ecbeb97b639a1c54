// Writes the seed corpora of the fuzz targets: containers and zips of several
// writers and formats, hash lists and what comes in their place, option
// lists, .sign files with their containers, and patches.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/fixtures.h"
#include "testing/info_signer.h"
#include "testing/signing.h"

using namespace vedevo::testing;

namespace {

void put(const std::string& dir, const std::string& name, const std::string& data) {
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/" + name, data);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  std::string root = argv[1];
  mkdir(root.c_str(), 0755);
  std::vector<TarEntry> entries = {
      {"COPYING", "license"},
      {"daily.hdb", "44d88612fea8a8f36de82e1278abb02f:68:Eicar-Test-Signature\n"},
      {"sub/DAILY.NDB", "Sig:0:*:414243\n"},
      {"dir.hdb", "", TarEntry::kDirectory},
      {"link.hsb", "", TarEntry::kSymlink, "daily.hdb"},
      {std::string(120, 'l') + "/long.mdb", "1024:abcd:Sig\n"},
  };
  int n = 0;
  for (TarFormat f : {TarFormat::kUstar, TarFormat::kPax, TarFormat::kGnu}) {
    std::string tar = MakeTar(f, entries);
    put(root + "/cvd", "container-" + std::to_string(n), MakeCVD(tar));
    put(root + "/tar", "tar-" + std::to_string(n++), tar);
  }
  std::string legacy = MakeLegacyTar({{"a.hdb", "x\n"}, {"b.info", MakeInfo({{"a.hdb", "x\n"}})}});
  put(root + "/cvd", "legacy", MakeCVD(legacy));
  put(root + "/tar", "legacy", legacy);
  // A real container as the service ships it, signed.
  std::string real = ReadFile(TestdataPath("test-1.cvd"));
  if (!real.empty()) put(root + "/cvd", "real", real);

  put(root + "/zip", "own",
      MakeZip({{"full_md5.txt", "# c\nabc\n", 8},
               {"d/", "", 0, 3, 040755u << 16},
               {"stored.txt", "stored\n", 0}}));
  put(root + "/zip", "libzip", MakeZipWithLibzip({{"a.txt", "one\n"}, {"b.txt", "two\n"}}));
  put(root + "/zip", "empty", MakeZip({}));

  const std::vector<TarEntry> listed = {{"daily.hdb", "x\n"}, {"daily.ldb", "y"}};
  put(root + "/info", "unsigned", MakeInfo(listed));
  put(root + "/info", "signed", MakeInfo(listed) + "DSIG:" + std::string(341, 'Q') + "\n");
  put(root + "/info", "crlf", "ClamAV-VDB:x:1\r\ndaily.hdb:2:" + std::string(64, 'a') + "\r\nDSIG:ab\r\n");

  put(root + "/hash_lines", "export", "# MalwareBazaar\r\n#\r\n\r\nabc\r\n  # x\n\xc2\xa0y\n");

  // .sign files made by openssl over a real container, then a NUL and the
  // container: SHA-256 and SHA-384, several lines, and a weak digest.
  if (!real.empty()) {
    SigningChain chain("seed");
    const std::string cvd6 = ReadFile(TestdataPath("test-6.cvd"));
    auto signed_seed = [&](const std::string& sign) { return sign + std::string(1, '\0') + cvd6; };
    put(root + "/sign", "sha256", signed_seed("#clamsign-1.0\n" + chain.SignLine(cvd6) + "\n"));
    put(root + "/sign", "two",
        signed_seed(chain.SignLine(cvd6, Signer::kSigner, "sha384") + "\r\n" +
                    chain.SignLine(cvd6, Signer::kEmailProtection, "sha512") + "\n"));
    put(root + "/sign", "sha1", signed_seed(chain.SignLine(cvd6, Signer::kSigner, "sha1")));
  }

  // Zipped exports as they arrive: one member, as the service sends them.
  const std::string list = "# MalwareBazaar\n44d88612fea8a8f36de82e1278abb02f\n";
  put(root + "/zip_stream", "libzip", MakeZipWithLibzip({{"full_md5.txt", list}}));
  put(root + "/zip_stream", "deflated", MakeZip({{"full_md5.txt", list, 8}}));
  put(root + "/zip_stream", "stored", MakeZip({{"full_sha256.txt", list, 0}}));
  put(root + "/zip_stream", "empty-member", MakeZip({{"full_md5.txt", "", 8}}));
  put(root + "/zip_stream", "two-members", MakeZip({{"a.txt", list, 8}, {"b.txt", "x\n", 0}}));

  // What is sent in place of a hash list.
  put(root + "/content_sniffer", "list", list);
  put(root + "/content_sniffer", "html", "\xef\xbb\xbf\r\n<!DOCTYPE html><html></html>");
  put(root + "/content_sniffer", "json",
      "{\"data\":[1,{\"a\":\"}\"}],\"ok\":true,\"query_status\":\"unknown\\u005fauth\\ud83d\\ude00\\n\"}");
  put(root + "/content_sniffer", "utf16", std::string("\xff\xfe<\0h\0t\0m\0l\0>\0", 14));

  // Patches: a byte for the size of each read, then a real .cdiff or a
  // bare script.
  for (const char* name : {"test-2.cdiff", "test-3.cdiff"}) {
    std::string cdiff = ReadFile(TestdataPath(name));
    if (!cdiff.empty()) put(root + "/cdiff", name, "\x03" + cdiff);
  }
  put(root + "/cdiff", "script",
      "\x05# c\nOPEN a.hdb\nDEL 2 tw\nXCHG 1 on ONE 1\nADD four\nCLOSE\nMOVE b.hdb a.hdb 2 A 3 B\n"
      "OPEN c.ldb\nADD x\nCLOSE\nUNLINK b.hdb\n");
  put(root + "/cdiff", "long-lines", "\x0bOPEN long.ndb\nDEL 1 xxx\nADD w\nCLOSE\n");

  std::string args;
  for (const char* a : {"-out", "db", "--clamav=false", "-timeout", "0x10", "-mb", "--", "x"}) {
    args += a;
    args += '\0';
  }
  put(root + "/flags", "args", args);
  return 0;
}
