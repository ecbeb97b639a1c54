// VerifyCVD: checks a downloaded ClamAV database container against its own
// header before anything of it is trusted: the MD5 of the compressed body
// and ClamAV's digital signature over that MD5.
//
// The header is the container's first 512 bytes, a line of ':'-separated
// fields padded with spaces: "ClamAV-VDB", build time, version, signature
// count, functionality level, MD5 (hex) of the bytes after the header,
// digital signature, builder, build time in seconds. The signature is an RSA
// value under ClamAV's published key, written in a base-64 alphabet of
// ClamAV's own, least significant digit first; raised to the public exponent
// modulo the key, it must give the 16 MD5 bytes. Pure: no file system, no
// output.
#ifndef VEDEVO_INTERNAL_DBFETCH_CVD_VERIFY_H_
#define VEDEVO_INTERNAL_DBFETCH_CVD_VERIFY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/dbfetch/info.h"
#include "internal/dbfetch/result.h"
#include "internal/dbfetch/tar_stream.h"

namespace dbfetch {

// The fields of a verified header, as written.
struct CVDInfo {
  std::string build_time;  // e.g. "22 Jun 2021 21-34 -0400"
  std::string version;     // e.g. "6"
};

// The fields of a container's header as written, unverified: what a
// container says of itself, for reports. The header is
// "ClamAV-VDB:TIME:VERSION:SIGS:FLEVEL:MD5:DSIG:BUILDER:STIME".
struct CVDHeaderFields {
  std::string build_time;   // as written, e.g. "22 Jun 2021 21-34 -0400"
  int64_t version = -1;     // -1 when not a decimal number
  int64_t build_unix = -1;  // STIME, or TIME converted; -1 when neither reads
};

// Reads the header of `container`; fails with kInvalidCVDHeader when it is
// shorter than 512 bytes or does not start with "ClamAV-VDB:" and three
// fields.
Result<CVDHeaderFields> ParseCVDHeader(std::string_view container);

// Whether `container`'s header carries no legacy signature: its MD5 and
// signature fields both "X", as a container signed only by its detached
// .sign is built.
bool HeaderUnsigned(std::string_view container);

// The reasons VerifyCVD gives, as the command prints them.
inline constexpr char kInvalidCVDHeader[] = "CVD 头无效";
inline constexpr char kMD5Mismatch[] = "MD5 不符";
inline constexpr char kInvalidSignature[] = "数字签名无效";
inline constexpr char kHeaderContentMismatch[] = "CVD 头与内容不符";

// The container's fields as its body states them: ClamAV's signature covers
// the MD5 of the body and nothing in the header, but the body's NAME.info
// entry begins with the container's own "ClamAV-VDB:" line, its MD5 and
// signature fields written "X". `info_line` is that line; the build time,
// version, signature count, functionality level, builder and build time in
// seconds of `header` must equal it. Fails with kHeaderContentMismatch when
// they differ or there is no such line; otherwise returns the line's build
// time and version (and, in *build_unix, its build time in seconds, -1 when
// that field does not read).
Result<CVDInfo> AuthenticatedInfo(std::string_view header, std::string_view info_line,
                                  int64_t* build_unix = nullptr);

// Verifies `container` (the whole file as downloaded). Fails with
// kInvalidCVDHeader when it is shorter than 512 bytes, or its header (up to
// trailing spaces or NUL bytes) does not start with "ClamAV-VDB:", has fewer
// than seven fields, or an MD5 field that is not 32 hex digits; with
// kMD5Mismatch when the MD5 of the bytes after the header differs (hex case
// aside); with kInvalidSignature when the signature does not decode, or does
// not give the MD5 under ClamAV's key.
Result<CVDInfo> VerifyCVD(std::string_view container);

// An RSA public key as ClamAV writes its keys: modulus and public exponent
// in decimal.
struct InfoKey {
  std::string modulus;
  std::string exponent;
};

// ClamAV's key for the DSIG lines of .info entries (its second signature
// scheme, for the .info of a container; the legacy one signs the header).
const InfoKey& ClamAVInfoKey();

// Whether `dsig` signs `digest` under `key` in ClamAV's second scheme (its
// cli_versig2: RSA-PSS over SHA-256 with a 2048-bit key, the value written
// in ClamAV's base-64 alphabet), as the DSIG line of a .info and the legacy
// signature of a .cdiff carry it.
bool DigestSignatureHolds(const SHA256Digest& digest, std::string_view dsig, const InfoKey& key);

// Whether a .info's DSIG line is there and holds over the lines before it
// under `key` (kInvalidSignature when not).
Status VerifyInfoSignature(const DatabaseInfo& info, const InfoKey& key);

// Whether a .info without a DSIG line is taken: only for a container
// authenticated otherwise (by its detached signature).
enum class InfoDSIG { kRequired, kWhenPresent };

// Checks a container's .info against `key` and against the files of its tar
// (`seen`, their SHA-256 taken): the DSIG line must be there (unless
// kWhenPresent) and hold over the lines before it (kInvalidSignature), every
// file listed must have the size and SHA-256 written ("NAME: SHA-256 与 .info
// 不符"), and every kept file must be listed ("NAME: 未列于 .info"), in that
// order.
Status VerifyInfo(const DatabaseInfo& info, const TarFilesSeen& seen, const InfoKey& key,
                  InfoDSIG dsig = InfoDSIG::kRequired);

// The build time and version of a .info's own header line
// ("ClamAV-VDB:TIME:VERSION:..."), for a container whose .info is
// authenticated, and in *build_unix its build time in seconds (-1 when it
// does not read). Fails with kInvalidCVDHeader when the line is not such a
// header.
Result<CVDInfo> InfoHeader(std::string_view line, int64_t* build_unix = nullptr);

// VerifyCVD over a container that arrives in pieces: the same checks in the
// same order, with the same reasons, holding only the header.
class CVDVerifier {
 public:
  CVDVerifier();
  ~CVDVerifier();
  CVDVerifier(const CVDVerifier&) = delete;
  CVDVerifier& operator=(const CVDVerifier&) = delete;

  void Feed(std::string_view data);
  Result<CVDInfo> Finish();

 private:
  struct Digest;
  std::string header_;
  std::unique_ptr<Digest> digest_;  // MD5 of what follows the header
};

}  // namespace dbfetch

#endif  // VEDEVO_INTERNAL_DBFETCH_CVD_VERIFY_H_
