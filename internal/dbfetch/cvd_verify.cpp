/*
 * Decides whether a ClamAV database container and the .info listing inside it are genuine. A
 * container goes through CVDVerifier, which keeps the fixed-size header apart, hashes what follows
 * with MD5 and, in Finish, compares that hash with the header's and then the header's signature
 * with the hash. The .info listing goes through VerifyInfo, which checks a PSS signature over a
 * digest and then matches the listed files against those seen while unpacking. Both routes share
 * signatureValue for the RSA step. The parsing functions only read or compare fields and verify no
 * signature themselves.
 */
#include "internal/dbfetch/cvd_verify.h"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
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

// At 6 bits a digit this admits values up to 6144 bits; a 2048-bit signature needs 342 digits.
constexpr size_t kMaxSignatureDigits = 1024;

// ClamAV's public key for the DSIG lines of .info entries (decimal).
constexpr char kInfoModulus[] =
    "11088894983048545473659556106627194923928941791795047620591658697413581043322715912172496806525381055880"
    "96452061840022433332053466029923398375534174067950286682990967995573439139266837836122152420539663109010"
    "51516412708572770803107343209516537005089417174191687239425078907029047027075874516216910507543078503833"
    "99865346487203798464178537392211402786481359824461197231102895415093770394216666324484593935762408468516"
    "82663319214082666792349482204580534780993284845484588697170642436055866786277587607205943770336538020910"
    "1697738577515476935085469455279994113145977994084618328482151013142393373316337519977244732747977";
constexpr char kInfoExponent[] = "100002049";

constexpr size_t kMD5Size = 16;
// Splitting on ':' makes the "ClamAV-VDB" tag field 0, so the build time is field 1, the version
// field 2, and seven fields are the least that include the signature at index 6.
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

// BN_dec2bn allocates the number because b starts null, and returns 0 when it fails. The result
// owns the number; null means failure, which signatureValue tests for.
BigNum decimal(const char* text) {
  BIGNUM* b = nullptr;
  return BigNum(BN_dec2bn(&b, text) > 0 ? b : nullptr);
}

// The 16 bytes of a 32-digit hex MD5; false when it is not one.
bool parseMD5(std::string_view hex, std::array<unsigned char, kMD5Size>& out) {
  if (hex.size() != 2 * kMD5Size) return false;
  for (size_t i = 0; i < kMD5Size; ++i) {
    // A negative value marks a character that is not a hex digit. "a3" gives 10 and 3, stored as
    // 10 << 4 | 3 = 163.
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return true;
}

// `signature` decoded and raised to the public exponent `exponent` modulo
// `modulus` (both decimal): `size` bytes, big-endian; empty when it does not
// decode, or the value does not fit.
std::vector<unsigned char> signatureValue(std::string_view signature, const char* modulus,
                                          const char* exponent, size_t size) {
  // Real signatures have a few hundred digits; a longer one is not decoded
  // at all (each digit costs a shift of everything before it).
  if (signature.empty() || signature.size() > kMaxSignatureDigits) return {};
  BigNumContext ctx(BN_CTX_new());
  BigNum s(BN_new()), m(BN_new()), n = decimal(modulus), e = decimal(exponent);
  // A zero modulus is refused here because the reduction below would divide by it.
  if (!ctx || !s || !m || !n || !e || BN_is_zero(n.get())) return {};
  BN_zero(s.get());
  // Each step multiplies the running value by 64 and adds a digit, starting from the end of the
  // string. For "ab", 'b' gives 1, then 'a' gives 1 * 64 + 0 = 64.
  for (size_t i = signature.size(); i-- > 0;) {  // most significant digit last
    size_t digit = kDigits.find(signature[i]);
    if (digit == std::string_view::npos) return {};
    if (!BN_lshift(s.get(), s.get(), 6) || !BN_add_word(s.get(), digit)) return {};
  }
  if (!BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get())) return {};
  // The modulus is far wider than an MD5, so with a size of 16 this rejects nearly every value
  // that was not made with the matching private key.
  if (BN_num_bytes(m.get()) > static_cast<int>(size)) return {};
  std::vector<unsigned char> value(size);
  // The padded form keeps leading zero bytes. Without it, a value that happens to be small would
  // come out short and be misaligned in the callers' byte comparisons.
  if (BN_bn2binpad(m.get(), value.data(), static_cast<int>(size)) != static_cast<int>(size)) return {};
  return value;
}

// Whether `signature`, decoded and raised to ClamAV's public exponent modulo
// its key, gives exactly `md5`.
bool signatureMatches(std::string_view signature, const std::array<unsigned char, kMD5Size>& md5) {
  std::vector<unsigned char> value = signatureValue(signature, kModulus, kExponent, kMD5Size);
  // The size test comes first because every failure in signatureValue yields an empty vector, over
  // which std::equal alone would report a match.
  return value.size() == kMD5Size && std::equal(value.begin(), value.end(), md5.begin());
}

// The header's fields, its padding removed; empty when it is not a header.
std::vector<std::string_view> headerFields(std::string_view container) {
  // The returned views point into `container`, so its bytes must outlive them.
  if (container.size() < kCVDHeaderSize) return {};
  std::string_view header = container.substr(0, kCVDHeaderSize);
  // The explicit length 2 keeps the NUL in the set of padding characters; a plain literal would
  // stop before it. A header of nothing but padding becomes empty and fails the prefix test.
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
  // Hours and minutes are joined by '-' since ':' already separates the header's fields.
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
  // The year is counted from March, so a leap day falls at its end; January and February belong to
  // the year before. For 22 Jun 2021, era is 5, yoe 21 and doy 92 + 21 = 113, which gives 18800
  // days.
  int64_t era = y / 400, yoe = y - era * 400;
  int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  // Local time is UTC plus the offset, so the offset is subtracted. "21-34 -0400" has an offset of
  // -14400, which puts the example at 18800 * 86400 + 77640 + 14400 = 1624412040.
  int64_t offset = (zone_hours * 60 + zone_minutes) * 60 * (parts[4][0] == '-' ? -1 : 1);
  return days * 86400 + hour * 3600 + minute * 60 - offset;
}

}  // namespace

// Reads the header without checking its MD5 or signature.
Result<CVDHeaderFields> ParseCVDHeader(std::string_view container) {
  std::vector<std::string_view> fields = headerFields(container);
  if (fields.size() < 3) return Result<CVDHeaderFields>::Error(kInvalidCVDHeader);
  CVDHeaderFields header;
  header.build_time = std::string(fields[1]);
  header.version = ParseDecimal(fields[2]);
  header.build_unix = fields.size() > 8 ? ParseDecimal(fields[8]) : -1;
  // Covers both a header without the seconds field and one whose seconds do not parse; build_unix
  // stays -1 if the text cannot be read either.
  if (header.build_unix < 0) header.build_unix = buildTimeSeconds(fields[1]);
  return header;
}

struct CVDVerifier::Digest {
  struct Deleter {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Deleter> ctx{EVP_MD_CTX_new()};
  // Must stay declared after ctx, since members are initialised in that order. Once false it stays
  // false, so one failed hashing step makes Finish report a mismatch.
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1;
};

CVDVerifier::CVDVerifier() : digest_(new Digest) {}
CVDVerifier::~CVDVerifier() = default;

// Chunks may be split anywhere, but must arrive in order. If 12 header bytes are still due and 112
// bytes come, 12 go to header_ and 100 are hashed.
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
  // A container shorter than the header gives no fields here and is reported as an invalid header.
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
  // The context is spent once finalised. Clearing the flag makes a second Finish return a mismatch
  // and later Feed calls hash nothing.
  digest_->ok = false;
  if (actual != recorded) return R::Error(kMD5Mismatch);
  // By now `recorded` equals the computed hash, so a valid signature over it vouches for the body.
  // The other header fields are not part of what is signed.
  if (!signatureMatches(fields[kSignatureField], recorded)) return R::Error(kInvalidSignature);
  return CVDInfo{std::string(fields[1]), std::string(fields[2])};
}

bool HeaderUnsigned(std::string_view container) {
  std::vector<std::string_view> fields = headerFields(container);
  return fields.size() >= kMinFields && fields[kMD5Field] == "X" && fields[kSignatureField] == "X";
}

// Ties the header's build time and version to the .info line by requiring them to agree. The
// result deserves only as much trust as the caller has established for info_line.
Result<CVDInfo> AuthenticatedInfo(std::string_view header, std::string_view info_line, int64_t* build_unix) {
  using R = Result<CVDInfo>;
  std::vector<std::string_view> outer = headerFields(header);
  if (!info_line.starts_with("ClamAV-VDB:")) return R::Error(kHeaderContentMismatch);
  std::vector<std::string_view> inner = SplitFields(info_line, ':');
  // Older containers end after the builder, without the seconds.
  if (outer.size() != inner.size() || outer.size() < 8) return R::Error(kHeaderContentMismatch);
  // Field 0 is the tag, already checked on both sides. The MD5 and signature are the only fields
  // allowed to differ.
  for (size_t i = 1; i < outer.size(); ++i) {
    if (i != kMD5Field && i != kSignatureField && outer[i] != inner[i])
      return R::Error(kHeaderContentMismatch);
  }
  // Written only once the comparison has succeeded, so on error the caller's value is untouched.
  if (build_unix != nullptr)
    *build_unix = inner.size() > 8 ? ParseDecimal(inner[8]) : buildTimeSeconds(inner[1]);
  return CVDInfo{std::string(inner[1]), std::string(inner[2])};
}

const InfoKey& ClamAVInfoKey() {
  static const InfoKey key{kInfoModulus, kInfoExponent};
  return key;
}

// ClamAV's DSIG scheme (its cli_versig2): the signature, raised to the key's
// exponent, is a 2048-bit PSS encoding of `digest` under SHA-256, with a
// salt of 32 bytes and MGF1 over SHA-256:
//   maskedDB (223 bytes) | H (32 bytes) | 0xbc,
// DB = maskedDB ^ MGF1(H) with its top bit cleared = zeros | 0x01 | salt,
// and H = SHA-256(8 zero bytes | digest | salt).
bool DigestSignatureHolds(const SHA256Digest& digest, std::string_view dsig, const InfoKey& key) {
  constexpr size_t kSize = 256, kHash = 32, kSalt = 32, kBlock = kSize - kHash - 1;
  std::vector<unsigned char> em = signatureValue(dsig, key.modulus.c_str(), key.exponent.c_str(), kSize);
  // An undecodable signature arrives as an empty vector and stops here, before em is indexed.
  if (em.size() != kSize || em[kSize - 1] != 0xbc) return false;
  std::string_view h(reinterpret_cast<const char*>(&em[kBlock]), kHash);
  SHA256Hasher hasher;
  // A copy, because `h` still views em and the final comparison reads H from there.
  std::vector<unsigned char> db(em.begin(), em.begin() + kBlock);
  // MGF1: block i of the mask is SHA-256(H | i as four big-endian bytes). Seven rounds give 224
  // bytes, and the inner bound drops the last one to fit the 223 of db.
  for (uint32_t counter = 0; counter * kHash < kBlock; ++counter) {
    const char c[4] = {static_cast<char>(counter >> 24), static_cast<char>(counter >> 16),
                       static_cast<char>(counter >> 8), static_cast<char>(counter)};
    hasher.Reset();
    hasher.Update(h);
    hasher.Update(std::string_view(c, 4));
    Result<SHA256Digest> mask = hasher.Finish();
    if (!mask.ok()) return false;
    for (size_t i = 0; i < kHash && counter * kHash + i < kBlock; ++i)
      db[counter * kHash + i] ^= mask.value()[i];
  }
  // That bit carries no data, and unmasking may have set it, which would fail the zero check
  // below.
  db[0] &= 0x7f;
  // 223 - 32 - 1 = 190: bytes 0 to 189 must be zero, byte 190 is 0x01 and bytes 191 to 222 are the
  // salt.
  const size_t one = kBlock - kSalt - 1;  // where the 0x01 stands
  if (std::any_of(db.begin(), db.begin() + one, [](unsigned char b) { return b != 0; }) || db[one] != 0x01)
    return false;
  hasher.Reset();
  // The length is spelled out because a view built from the literal alone would end at its first
  // NUL and be empty.
  hasher.Update(std::string_view("\0\0\0\0\0\0\0\0", 8));
  hasher.Update(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  hasher.Update(std::string_view(reinterpret_cast<const char*>(&db[one + 1]), kSalt));
  Result<SHA256Digest> expected = hasher.Finish();
  return expected.ok() && std::equal(expected.value().begin(), expected.value().end(), em.begin() + kBlock);
}

// A missing signature and a wrong one give the same error.
Status VerifyInfoSignature(const DatabaseInfo& info, const InfoKey& key) {
  if (!info.has_dsig || !DigestSignatureHolds(info.signed_digest, info.dsig, key))
    return Status::Error(kInvalidSignature);
  return Status::OK();
}

Status VerifyInfo(const DatabaseInfo& info, const TarFilesSeen& seen, const InfoKey& key, InfoDSIG dsig) {
  // A signature that is present gets checked even when not required; only an absent one can be let
  // through.
  if (info.has_dsig || dsig == InfoDSIG::kRequired) {
    if (Status held = VerifyInfoSignature(info, key); !held.ok()) return held;
  }
  // Checks one direction: each listed file was seen with the listed size and hash. The loop over
  // `seen` checks the other, that nothing kept is unlisted.
  for (const InfoFile& file : info.files) {
    auto found = seen.find(file.name);
    if (found == seen.end() || found->second.size != file.size || found->second.sha256 != file.sha256)
      return Status::Error(file.name + ": SHA-256 与 .info 不符");
  }
  std::set<std::string_view> listed;
  for (const InfoFile& file : info.files) listed.insert(file.name);
  for (const auto& [name, file] : seen) {
    // Entries that were seen but not kept may be absent from the listing.
    if (file.kept && listed.count(name) == 0) return Status::Error(name + ": 未列于 .info");
  }
  return Status::OK();
}

// Reads an .info line by itself, with no header to compare it to; build_unix may be null.
Result<CVDInfo> InfoHeader(std::string_view line, int64_t* build_unix) {
  if (!line.starts_with("ClamAV-VDB:")) return Result<CVDInfo>::Error(kInvalidCVDHeader);
  std::vector<std::string_view> fields = SplitFields(line, ':');
  if (fields.size() < 3) return Result<CVDInfo>::Error(kInvalidCVDHeader);
  if (build_unix != nullptr)
    *build_unix = fields.size() > 8 ? ParseDecimal(fields[8]) : buildTimeSeconds(fields[1]);
  return CVDInfo{std::string(fields[1]), std::string(fields[2])};
}

// For a container held whole in memory; the outcome is the same as feeding it in pieces.
Result<CVDInfo> VerifyCVD(std::string_view container) {
  CVDVerifier verifier;
  verifier.Feed(container);
  return verifier.Finish();
}

}  // namespace dbfetch
