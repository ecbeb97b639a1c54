/*
 * Computes SHA-256 through libcrypto and parses a database's info text, which is a header line,
 * then name:size:hash lines, then optionally a DSIG line. The parser stops at the first bad line
 * with an error naming it. At the DSIG line it hashes everything before that line and returns the
 * digest with the signature text, which it does not verify.
 */
#include "internal/dbfetch/info.h"

#include <openssl/evp.h>

#include "internal/dbfetch/fields.h"
#include "internal/dbfetch/limits.h"

namespace dbfetch {

struct SHA256Hasher::Context {
  struct Deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
  // Cleared by a failed libcrypto call and by Finish; only a successful Reset sets it again.
  bool ok = false;
};

SHA256Hasher::SHA256Hasher() : context_(new Context) { Reset(); }
SHA256Hasher::~SHA256Hasher() = default;

void SHA256Hasher::Reset() {
  context_->ok = context_->ctx && EVP_DigestInit_ex(context_->ctx.get(), EVP_sha256(), nullptr) == 1;
}

// A failure is not reported here: later updates are skipped and Finish returns the error.
void SHA256Hasher::Update(std::string_view data) {
  if (context_->ok && !data.empty())
    context_->ok = EVP_DigestUpdate(context_->ctx.get(), data.data(), data.size()) == 1;
}

Result<SHA256Digest> SHA256Hasher::Finish() {
  SHA256Digest digest{};
  unsigned int length = 0;
  bool ok = context_->ok && EVP_DigestFinal_ex(context_->ctx.get(), digest.data(), &length) == 1 &&
            length == digest.size();
  // The context is used up, so another Finish without a Reset fails.
  context_->ok = false;
  if (!ok) return Result<SHA256Digest>::Error("SHA-256: libcrypto failed");
  return digest;
}

namespace {

std::string badLine(size_t number) { return "第 " + std::to_string(number) + " 行无效"; }

// The 32 bytes of a 64-digit hex SHA-256; false when it is not one.
bool parseDigest(std::string_view hex, SHA256Digest& out) {
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "a1" gives 10 << 4 | 1 = 161. `out` may be partly written
    // when a later digit is bad.
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

Result<DatabaseInfo> ParseDatabaseInfo(std::string_view text) {
  using R = Result<DatabaseInfo>;
  if (text.size() > kMaxInfoSize) return R::Error("超过 " + LimitText(kMaxInfoSize));
  DatabaseInfo info;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // Without a final line feed the last line runs to the end of the text, and `next` then ends
    // the loop.
    size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, next - start);
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (++number > kMaxInfoLines) return R::Error("超过 " + std::to_string(kMaxInfoLines) + " 行");
    if (number == 1) {
      if (!line.starts_with("ClamAV-VDB:")) return R::Error(badLine(number));
      info.header = std::string(line);
    } else if (line.starts_with("DSIG:")) {
      // Signed: every byte before this line, line ends included.
      SHA256Hasher hasher;
      // Taken from `text` and not from the stripped lines, because the digest covers the CR and LF
      // bytes too.
      hasher.Update(text.substr(0, start));
      Result<SHA256Digest> digest = hasher.Finish();
      if (!digest.ok()) return R::Error(digest.error());
      info.has_dsig = true;
      info.dsig = std::string(line.substr(5));
      info.signed_digest = digest.value();
      // Whatever follows the DSIG line is not read.
      return info;
    } else {
      std::vector<std::string_view> fields = SplitFields(line, ':');
      InfoFile file;
      int64_t size = fields.size() == 3 ? ParseDecimal(fields[1]) : -1;
      // A wrong number of fields has made `size` -1, and testing that first keeps fields[2] from
      // being read when it does not exist.
      if (size < 0 || fields[0].empty() || fields[0].size() > kMaxInfoName ||
          !parseDigest(fields[2], file.sha256)) {
        return R::Error(badLine(number));
      }
      file.name = std::string(fields[0]);
      file.size = static_cast<uint64_t>(size);
      info.files.push_back(std::move(file));
    }
    start = next;
  }
  if (number == 0) return R::Error(badLine(1));
  return info;
}

}  // namespace dbfetch
