/*
 * Produces signed info texts for tests, using a throwaway RSA key made by the openssl command. The
 * constructor creates the key in a temporary directory and keeps its modulus in decimal.
 * SignedInfo lists the files through MakeInfo, and DSIGLine signs that text with the key and
 * encodes the signature in ClamAV's digits.
 */
#include "testing/info_signer.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "testing/real_servers.h"

namespace vedevo::testing {
namespace {

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// A big-endian number in ClamAV's base-64 digits, least significant first.
std::string clamavDigits(std::string_view big_endian) {
  static constexpr std::string_view kDigits =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+/";
  const size_t bits = big_endian.size() * 8;
  // Bit k counted from the least significant, so bit 0 is the lowest bit of the last byte.
  auto bit = [&](size_t k) {
    return (static_cast<unsigned char>(big_endian[big_endian.size() - 1 - k / 8]) >> (k % 8)) & 1;
  };
  size_t top = bits;  // one past the highest bit set
  while (top > 0 && !bit(top - 1)) --top;
  std::string out;
  // Six bits make a digit, lowest first, and zeros above the top bit are dropped. The bytes 01 00
  // are 256, with only bit 8 set: the digits are 0 and 4, giving "ae". A value of zero gives an
  // empty string.
  for (size_t k = 0; k < top; k += 6) {
    unsigned digit = 0;
    for (size_t j = 0; j < 6 && k + j < bits; ++j) digit |= bit(k + j) << j;
    out += kDigits[digit];
  }
  return out;
}

}  // namespace

std::string MakeInfo(const std::vector<TarEntry>& files, std::string_view header) {
  std::string info = std::string(header) + "\n";
  for (const TarEntry& f : files)
    info += f.name + ":" + std::to_string(f.content.size()) + ":" + sha256Hex(f.content) + "\n";
  return info;
}

InfoSigner::InfoSigner() {
  const std::string d = dir_.path();
  RunOrThrow("cd " + d +
             " && openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:2048"
             " -pkeyopt rsa_keygen_pubexp:" +
             exponent_ +
             " -out key.pem"
             " && openssl rsa -in key.pem -noout -modulus | sed 's/^Modulus=//' | tr -d '\\n' > modulus");
  BIGNUM* n = nullptr;
  const std::string hex = ReadFile(d + "/modulus");
  // BN_hex2bn returns how many digits it read, so a stray character makes the count fall short.
  // This is why the command strips the newline.
  if (hex.empty() || BN_hex2bn(&n, hex.c_str()) != static_cast<int>(hex.size()))
    throw std::runtime_error("cannot read the test key's modulus");
  char* dec = BN_bn2dec(n);
  modulus_ = dec;
  OPENSSL_free(dec);
  BN_free(n);
}

std::string InfoSigner::DSIGLine(std::string_view signed_part) const {
  const std::string d = dir_.path();
  // Each call rewrites content and sig.bin in the same directory, so calls on one signer must not
  // overlap.
  WriteFile(d + "/content", signed_part);
  RunOrThrow("cd " + d +
             " && openssl dgst -sha256 -sign key.pem -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32"
             " -sigopt rsa_mgf1_md:sha256 -out sig.bin content");
  return "DSIG:" + clamavDigits(ReadFile(d + "/sig.bin")) + "\n";
}

std::string InfoSigner::SignedInfo(const std::vector<TarEntry>& files, std::string_view header) const {
  std::string info = MakeInfo(files, header);
  // The signature covers the text up to and including the newline before DSIG; any later change to
  // it breaks the signature.
  return info + DSIGLine(info);
}

}  // namespace vedevo::testing
