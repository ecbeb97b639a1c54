#include "internal/dbfetch/cvd_sign.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"

namespace dbfetch {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct PKCS7Deleter {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreContextDeleter {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// A line's base-64 field decoded; empty when it does not decode.
std::string decodeBase64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || text.size() % 4 != 0) return "";
  // EVP_DecodeBlock counts the padding as data.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

// One PKCS#7 signature and the digests the container passes through.
struct SignatureCheck::Signature {
  std::unique_ptr<PKCS7, PKCS7Deleter> p7;
  Bio chain;  // digest BIOs, then a sink that drops the bytes
};

Result<std::unique_ptr<SignatureCheck>> SignatureCheck::Parse(std::string_view sign_text,
                                                              std::string_view root_pem) {
  using R = Result<std::unique_ptr<SignatureCheck>>;
  std::unique_ptr<SignatureCheck> check(new SignatureCheck());
  check->root_pem_ = std::string(root_pem);
  constexpr size_t kMaxSignatures = 16;
  while (!sign_text.empty() && check->signatures_.size() < kMaxSignatures) {
    std::string_view line = sign_text.substr(0, sign_text.find('\n'));
    sign_text.remove_prefix(std::min(sign_text.size(), line.size() + 1));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string_view> fields = SplitFields(line, ':');
    if (fields.size() != 5 || fields[2] != "pkcs7-pem") continue;
    std::string der = decodeBase64(fields[4]);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    auto signature = std::make_unique<Signature>();
    signature->p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    if (!signature->p7 || !PKCS7_type_is_signed(signature->p7.get()) ||
        !PKCS7_get_detached(signature->p7.get())) {
      continue;
    }
    BIO* sink = BIO_new(BIO_s_null());
    if (sink == nullptr) continue;
    BIO* chain = PKCS7_dataInit(signature->p7.get(), sink);
    if (chain == nullptr) {
      BIO_free(sink);
      continue;
    }
    signature->chain.reset(chain);
    check->signatures_.push_back(std::move(signature));
  }
  if (check->signatures_.empty()) return R::Error(kInvalidSignature);
  return check;
}

SignatureCheck::~SignatureCheck() = default;

void SignatureCheck::Feed(std::string_view data) {
  for (auto& s : signatures_) {
    std::string_view rest = data;
    while (!rest.empty()) {
      int n =
          BIO_write(s->chain.get(), rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 30)));
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
}

Status SignatureCheck::Finish() {
  Bio root_bio(BIO_new_mem_buf(root_pem_.data(), static_cast<int>(root_pem_.size())));
  std::unique_ptr<X509, X509Deleter> root(
      root_bio ? PEM_read_bio_X509(root_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!root || !store || X509_STORE_add_cert(store.get(), root.get()) != 1) {
    return Status::Error(kInvalidSignature);
  }
  for (auto& s : signatures_) {
    PKCS7* p7 = s->p7.get();
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
    bool holds = infos != nullptr && signers != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0 &&
                 sk_X509_num(signers) == sk_PKCS7_SIGNER_INFO_num(infos);
    for (int i = 0; holds && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      X509* signer = sk_X509_value(signers, i);
      std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> ctx(X509_STORE_CTX_new());
      holds = ctx && X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) == 1 &&
              X509_verify_cert(ctx.get()) == 1 &&
              PKCS7_signatureVerify(s->chain.get(), p7, sk_PKCS7_SIGNER_INFO_value(infos, i), signer) == 1;
    }
    sk_X509_free(signers);
    if (holds) return Status::OK();
  }
  return Status::Error(kInvalidSignature);
}

}  // namespace dbfetch
