#include "internal/dbfetch/cvd_verify.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "internal/dbfetch/cvd.h"
#include "internal/dbfetch/fields.h"

namespace dbfetch {
namespace {

// ClamAV's published public key for its database signatures (decimal).
constexpr char kModulus[] =
    "11864099555164534260307000165845318975152777441202774374659940574324314260746414476736106064065584474976"
    "0788890"
    "02228342492276248891756555100246777110966959818941043469903453223222862159108950817859142845622079684162"
    "1637175"
    "567590476666928698770143328137383952820383197532047771780196576957695822641224262693037";
constexpr char kExponent[] = "100001027";

// The signature's digits, least significant first.
constexpr std::string_view kDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";

constexpr size_t kMD5Size = 16;
constexpr size_t kMinFields = 7;
constexpr size_t kMD5Field = 5;
constexpr size_t kSignatureField = 6;

struct BNDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct BNCtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BigNum = std::unique_ptr<BIGNUM, BNDeleter>;
using BigNumContext = std::unique_ptr<BN_CTX, BNCtxDeleter>;

BigNum decimal(const char* text) {
  BIGNUM* b = nullptr;
  return BigNum(BN_dec2bn(&b, text) > 0 ? b : nullptr);
}

// The 16 bytes of a 32-digit hex MD5; false when it is not one.
bool parseMD5(std::string_view hex, std::array<unsigned char, kMD5Size>& out) {
  if (hex.size() != 2 * kMD5Size) return false;
  for (size_t i = 0; i < kMD5Size; ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// Whether `signature`, decoded and raised to ClamAV's public exponent modulo
// its key, gives exactly `md5`.
bool signatureMatches(std::string_view signature, const std::array<unsigned char, kMD5Size>& md5) {
  if (signature.empty()) return false;
  BigNumContext ctx(BN_CTX_new());
  BigNum s(BN_new()), m(BN_new()), n = decimal(kModulus), e = decimal(kExponent);
  if (!ctx || !s || !m || !n || !e) return false;
  BN_zero(s.get());
  for (size_t i = signature.size(); i-- > 0;) {  // most significant digit last
    size_t digit = kDigits.find(signature[i]);
    if (digit == std::string_view::npos) return false;
    if (!BN_lshift(s.get(), s.get(), 6) || !BN_add_word(s.get(), digit)) return false;
  }
  if (!BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get())) return false;
  if (BN_num_bytes(m.get()) > static_cast<int>(kMD5Size)) return false;
  std::array<unsigned char, kMD5Size> value{};
  if (BN_bn2binpad(m.get(), value.data(), kMD5Size) != static_cast<int>(kMD5Size)) return false;
  return value == md5;
}

// The header's fields, its padding removed; empty when it is not a header.
std::vector<std::string_view> headerFields(std::string_view container) {
  if (container.size() < kCVDHeaderSize) return {};
  std::string_view header = container.substr(0, kCVDHeaderSize);
  size_t end = header.find_last_not_of(std::string_view(" \0", 2));
  header = header.substr(0, end == std::string_view::npos ? 0 : end + 1);
  if (!header.starts_with("ClamAV-VDB:")) return {};
  return SplitFields(header, ':');
}

// "22 Jun 2021 21-34 -0400" in Unix seconds; -1 when it does not read so.
int64_t buildTimeSeconds(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::vector<std::string_view> parts = SplitFields(text, ' ');
  if (parts.size() != 5 || parts[3].size() != 5 || parts[3][2] != '-' || parts[4].size() != 5 ||
      (parts[4][0] != '+' && parts[4][0] != '-')) {
    return -1;
  }
  int64_t day = ParseDecimal(parts[0]), year = ParseDecimal(parts[2]);
  int64_t hour = ParseDecimal(parts[3].substr(0, 2)), minute = ParseDecimal(parts[3].substr(3));
  int64_t zone_hours = ParseDecimal(parts[4].substr(1, 2)), zone_minutes = ParseDecimal(parts[4].substr(3));
  int64_t month = -1;
  for (int64_t i = 0; i < 12; ++i) {
    if (parts[1] == kMonths[i]) month = i + 1;
  }
  if (day < 1 || day > 31 || year < 1970 || year > 9999 || month < 0 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || zone_hours < 0 || zone_minutes < 0) {
    return -1;
  }
  // Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
  // days_from_civil).
  int64_t y = year - (month <= 2);
  int64_t era = y / 400, yoe = y - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  int64_t offset = (zone_hours * 60 + zone_minutes) * 60 * (parts[4][0] == '-' ? -1 : 1);
  return days * 86400 + hour * 3600 + minute * 60 - offset;
}

}  // namespace

Result<CVDHeaderFields> ParseCVDHeader(std::string_view container) {
  std::vector<std::string_view> fields = headerFields(container);
  if (fields.size() < 3) return Result<CVDHeaderFields>::Error(kInvalidCVDHeader);
  CVDHeaderFields header;
  header.build_time = std::string(fields[1]);
  header.version = ParseDecimal(fields[2]);
  header.build_unix = fields.size() > 8 ? ParseDecimal(fields[8]) : -1;
  if (header.build_unix < 0) header.build_unix = buildTimeSeconds(fields[1]);
  return header;
}

struct CVDVerifier::Digest {
  struct Deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
};

CVDVerifier::CVDVerifier() : digest_(new Digest) {}
CVDVerifier::~CVDVerifier() = default;

void CVDVerifier::Feed(std::string_view data) {
  if (header_.size() < kCVDHeaderSize) {
    size_t n = std::min(data.size(), kCVDHeaderSize - header_.size());
    header_.append(data.substr(0, n));
    data.remove_prefix(n);
  }
  if (!data.empty() && digest_->ok)
    digest_->ok = EVP_DigestUpdate(digest_->ctx.get(), data.data(), data.size()) == 1;
}

Result<CVDInfo> CVDVerifier::Finish() {
  using R = Result<CVDInfo>;
  std::vector<std::string_view> fields = headerFields(header_);
  std::array<unsigned char, kMD5Size> recorded{};
  if (fields.size() < kMinFields || !parseMD5(fields[kMD5Field], recorded))
    return R::Error(kInvalidCVDHeader);
  std::array<unsigned char, kMD5Size> actual{};
  unsigned int length = 0;
  if (!digest_->ok || EVP_DigestFinal_ex(digest_->ctx.get(), actual.data(), &length) != 1 ||
      length != kMD5Size) {
    return R::Error(kMD5Mismatch);
  }
  digest_->ok = false;
  if (actual != recorded) return R::Error(kMD5Mismatch);
  if (!signatureMatches(fields[kSignatureField], recorded)) return R::Error(kInvalidSignature);
  return CVDInfo{std::string(fields[1]), std::string(fields[2])};
}

Result<CVDInfo> AuthenticatedInfo(std::string_view header, std::string_view info_line, int64_t* build_unix) {
  using R = Result<CVDInfo>;
  std::vector<std::string_view> outer = headerFields(header);
  if (!info_line.starts_with("ClamAV-VDB:")) return R::Error(kHeaderContentMismatch);
  std::vector<std::string_view> inner = SplitFields(info_line, ':');
  // Older containers end after the builder, without the seconds.
  if (outer.size() != inner.size() || outer.size() < 8) return R::Error(kHeaderContentMismatch);
  for (size_t i = 1; i < outer.size(); ++i) {
    if (i != kMD5Field && i != kSignatureField && outer[i] != inner[i])
      return R::Error(kHeaderContentMismatch);
  }
  if (build_unix != nullptr)
    *build_unix = inner.size() > 8 ? ParseDecimal(inner[8]) : buildTimeSeconds(inner[1]);
  return CVDInfo{std::string(inner[1]), std::string(inner[2])};
}

Result<CVDInfo> VerifyCVD(std::string_view container) {
  CVDVerifier verifier;
  verifier.Feed(container);
  return verifier.Finish();
}

}  // namespace dbfetch
