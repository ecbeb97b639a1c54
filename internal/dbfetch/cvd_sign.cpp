#include "internal/dbfetch/cvd_sign.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>

#include "internal/dbfetch/cvd_verify.h"
#include "internal/dbfetch/fields.h"

namespace dbfetch {
namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free_all(b); }
};
struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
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
struct SignersDeleter {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // the certificates are the PKCS#7's
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The digests a signature may name; MD5 and SHA-1 are not among them.
constexpr int kAcceptedDigests[] = {NID_sha224, NID_sha256, NID_sha384, NID_sha512};

// At most this many signatures of a .sign file are kept.
constexpr size_t kMaxSignatures = 16;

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

// Whether the digests of a signed PKCS#7 are what PKCS7_verify can compute
// and this check accepts: every digest it lists known, and every signer's
// among them and one of kAcceptedDigests.
bool digestsAccepted(PKCS7* p7) {
  STACK_OF(X509_ALGOR)* listed = p7->d.sign->md_algs;
  std::vector<int> nids;
  for (int i = 0; i < sk_X509_ALGOR_num(listed); ++i) {
    const ASN1_OBJECT* algorithm = sk_X509_ALGOR_value(listed, i)->algorithm;
    if (EVP_get_digestbyobj(algorithm) == nullptr) return false;
    nids.push_back(OBJ_obj2nid(algorithm));
  }
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) == 0) return false;
  for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
    int nid = OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(infos, i)->digest_alg->algorithm);
    if (std::find(std::begin(kAcceptedDigests), std::end(kAcceptedDigests), nid) ==
            std::end(kAcceptedDigests) ||
        std::find(nids.begin(), nids.end(), nid) == nids.end()) {
      return false;
    }
  }
  return true;
}

}  // namespace

// One digest of the container's bytes, as they arrive.
struct SignatureCheck::Digest {
  int nid = NID_undef;
  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context;  // null once it failed
};

// One detached PKCS#7 signature of the .sign file.
struct SignatureCheck::Signature {
  std::unique_ptr<PKCS7, PKCS7Deleter> p7;
};

SignatureCheck::SignatureCheck(std::string root_pem) : root_pem_(std::move(root_pem)) {
  for (int nid : kAcceptedDigests) {
    auto digest = std::make_unique<Digest>();
    digest->nid = nid;
    digest->context.reset(EVP_MD_CTX_new());
    if (!digest->context ||
        EVP_DigestInit_ex(digest->context.get(), EVP_get_digestbynid(nid), nullptr) != 1) {
      digest->context.reset();  // a signature naming it will not hold
    }
    digests_.push_back(std::move(digest));
  }
  ERR_clear_error();
}

SignatureCheck::~SignatureCheck() = default;

Result<std::unique_ptr<SignatureCheck>> SignatureCheck::Parse(std::string_view sign_text,
                                                              std::string_view root_pem) {
  using R = Result<std::unique_ptr<SignatureCheck>>;
  auto check = std::make_unique<SignatureCheck>(std::string(root_pem));
  if (Status accepted = check->Accept(sign_text); !accepted.ok()) return R::Error(accepted);
  return check;
}

Status SignatureCheck::Accept(std::string_view sign_text) {
  if (accepted_) return Status::Error(kInvalidSignature);
  accepted_ = true;
  while (!sign_text.empty() && signatures_.size() < kMaxSignatures) {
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
    PKCS7* p7 = signature->p7.get();
    if (!p7 || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || !PKCS7_get_detached(p7) ||
        !digestsAccepted(p7)) {
      continue;
    }
    signatures_.push_back(std::move(signature));
  }
  ERR_clear_error();
  // From here on only the digests the signatures name are taken.
  std::vector<int> named;
  for (const auto& s : signatures_) {
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(s->p7.get());
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      named.push_back(OBJ_obj2nid(sk_PKCS7_SIGNER_INFO_value(infos, i)->digest_alg->algorithm));
    }
  }
  std::erase_if(digests_, [&](const std::unique_ptr<Digest>& d) {
    return std::find(named.begin(), named.end(), d->nid) == named.end();
  });
  if (signatures_.empty()) return Status::Error(kInvalidSignature);
  return Status::OK();
}

void SignatureCheck::Feed(std::string_view data) {
  for (auto& d : digests_) {
    if (d->context && EVP_DigestUpdate(d->context.get(), data.data(), data.size()) != 1) d->context.reset();
  }
}

Status SignatureCheck::Finish() {
  Status verdict = Status::Error(kInvalidSignature);
  Bio root_bio(BIO_new_mem_buf(root_pem_.data(), static_cast<int>(root_pem_.size())));
  std::unique_ptr<X509, X509Deleter> root(
      root_bio ? PEM_read_bio_X509(root_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  const bool ready = root && store && X509_STORE_add_cert(store.get(), root.get()) == 1;
  // A digest BIO per digest taken, holding what was fed, for
  // PKCS7_signatureVerify to find by the signer's digest.
  std::vector<Bio> digest_bios;
  for (const auto& d : digests_) {
    if (!ready || !d->context) continue;
    Bio bio(BIO_new(BIO_f_md()));
    EVP_MD_CTX* context = nullptr;
    if (bio && BIO_set_md(bio.get(), EVP_MD_CTX_get0_md(d->context.get())) == 1 &&
        BIO_get_md_ctx(bio.get(), &context) == 1 && context != nullptr &&
        EVP_MD_CTX_copy_ex(context, d->context.get()) == 1) {
      digest_bios.push_back(std::move(bio));
    }
  }
  auto digestOf = [&](PKCS7_SIGNER_INFO* info) -> BIO* {
    const int nid = OBJ_obj2nid(info->digest_alg->algorithm);
    for (const Bio& bio : digest_bios) {
      EVP_MD_CTX* context = nullptr;
      BIO_get_md_ctx(bio.get(), &context);
      if (context != nullptr && EVP_MD_CTX_get_type(context) == nid) return bio.get();
    }
    return nullptr;
  };
  for (size_t k = 0; ready && k < signatures_.size() && !verdict.ok(); ++k) {
    PKCS7* p7 = signatures_[k]->p7.get();
    STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
    std::unique_ptr<STACK_OF(X509), SignersDeleter> signers(PKCS7_get0_signers(p7, nullptr, 0));
    bool holds = infos != nullptr && signers != nullptr && sk_PKCS7_SIGNER_INFO_num(infos) > 0 &&
                 sk_X509_num(signers.get()) == sk_PKCS7_SIGNER_INFO_num(infos);
    // Each signer's chain, as PKCS7_verify builds it: from the signature's
    // own certificates to the root, for S/MIME signing.
    for (int i = 0; holds && i < sk_X509_num(signers.get()); ++i) {
      std::unique_ptr<X509_STORE_CTX, StoreContextDeleter> ctx(X509_STORE_CTX_new());
      holds = ctx &&
              X509_STORE_CTX_init(ctx.get(), store.get(), sk_X509_value(signers.get(), i),
                                  p7->d.sign->cert) == 1 &&
              X509_STORE_CTX_set_default(ctx.get(), "smime_sign") == 1 && X509_verify_cert(ctx.get()) == 1;
    }
    // Then each signer's digest of the bytes, and its signature over it.
    for (int i = 0; holds && i < sk_PKCS7_SIGNER_INFO_num(infos); ++i) {
      PKCS7_SIGNER_INFO* info = sk_PKCS7_SIGNER_INFO_value(infos, i);
      BIO* digest = digestOf(info);
      holds =
          digest != nullptr && PKCS7_signatureVerify(digest, p7, info, sk_X509_value(signers.get(), i)) == 1;
    }
    if (holds) verdict = Status::OK();
  }
  ERR_clear_error();
  return verdict;
}

}  // namespace dbfetch
