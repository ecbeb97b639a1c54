/*
 * Builds a small certificate hierarchy with the openssl command and uses it to make and check
 * detached signatures. The constructor creates the root, then the intermediate it signs, then the
 * signer's leaf; the other leaves are made by certificate() when SignLine first needs them. The
 * files in dir_ are the shared state, and commands change into that folder and use fixed names.
 * SignLine and OpenSSLVerifies overwrite their work files at each call, so calls on one chain must
 * not overlap.
 */
#include "testing/signing.h"

#include <cstdlib>
#include <stdexcept>

#include "testing/real_servers.h"

namespace vedevo::testing {
namespace {

// EC keys are quick to make; the signer's is RSA, as Cisco's is, and so
// that it can sign with MD5 too.
constexpr char kRSA[] = "rsa:2048";
// Spliced in after -newkey, so it carries a further option along with the key type.
constexpr char kEC[] = "ec -pkeyopt ec_paramgen_curve:P-256";

struct Leaf {
  Signer signer;
  const char* file;        // FILE.pem and FILE.key
  const char* key;         // as openssl req -newkey takes it
  const char* extensions;  // as openssl x509 -extfile takes them
};

// One row for each signer except kIntermediate, which certificate() answers before it looks here.
// `file` is also used in the certificate's subject.
constexpr Leaf kLeaves[] = {
    {Signer::kSigner, "signer", kRSA, "keyUsage=critical,digitalSignature\n"},
    {Signer::kEmailProtection, "email", kEC,
     "keyUsage=critical,digitalSignature\nextendedKeyUsage=emailProtection\n"},
    {Signer::kCodeSigning, "code", kEC, "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n"},
    {Signer::kTLSServer, "tls", kEC, "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n"},
    {Signer::kNoDigitalSignature, "nods", kEC, "keyUsage=critical,keyAgreement\n"},
};

}  // namespace

SigningChain::SigningChain(const std::string& name) : name_(name) {
  const std::string d = dir_.path();
  // openssl x509 -req does not copy extensions from a request by default, so the intermediate
  // becomes a CA only through this file.
  WriteFile(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  RunOrThrow("cd " + d + " && openssl req -x509 -newkey " + kEC + " -nodes -days 2 -subj '/CN=" + name +
             " root' -keyout root.key -out root.pem -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign"
             " && openssl req -newkey " +
             kEC + " -nodes -subj '/CN=" + name +
             " intermediate' -keyout inter.key -out inter.csr"
             " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2"
             " -extfile ca.ext -out inter.pem");
  root_pem_ = ReadFile(d + "/root.pem");
  (void)certificate(Signer::kSigner);
}

// Returns the base name shared by the .pem and .key files, "inter" for the intermediate.
std::string SigningChain::certificate(Signer signer) const {
  if (signer == Signer::kIntermediate) return "inter";
  const std::string d = dir_.path();
  for (const Leaf& leaf : kLeaves) {
    if (leaf.signer != signer) continue;
    const std::string file = leaf.file;
    // The .pem is the last output of the command chain below, so its presence tells that the key
    // and request were made too.
    if (!FileExists(d + "/" + file + ".pem")) {
      WriteFile(d + "/" + file + ".ext", leaf.extensions);
      RunOrThrow("cd " + d + " && openssl req -newkey " + leaf.key + " -nodes -subj '/CN=" + name_ + " " +
                 file + "' -keyout " + file + ".key -out " + file +
                 ".csr"
                 " && openssl x509 -req -in " +
                 file + ".csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 -extfile " + file +
                 ".ext -out " + file + ".pem");
    }
    return file;
  }
  throw std::runtime_error("no such signer");
}

std::string SigningChain::SignLine(std::string_view content, Signer signer, std::string_view digest) const {
  const std::string d = dir_.path();
  const std::string file = certificate(signer);
  WriteFile(d + "/content", content);
  // -binary keeps line endings as they are, so the signature covers the exact bytes. The sed and
  // tr steps turn "...Fingerprint=AB:CD" into "ABCD" with no line feed, and base64 -w0 writes a
  // single line, so the result stays one line with no stray colons.
  RunOrThrow("cd " + d + " && openssl smime -sign -binary -md " + std::string(digest) +
             " -in content -signer " + file + ".pem -inkey " + file +
             ".key"
             " -certfile inter.pem -outform DER -out sig.der"
             " && base64 -w0 sig.der > sig.b64"
             " && openssl x509 -in " +
             file + ".pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr -d '\\n' > fp");
  return "0:255:pkcs7-pem:" + ReadFile(d + "/fp") + ":" + ReadFile(d + "/sig.b64");
}

bool SigningChain::OpenSSLVerifies(std::string_view sign_line, std::string_view content) const {
  const std::string d = dir_.path();
  WriteFile(d + "/checked", content);
  // Base64 has no colon, so the signature starts after the last one. In a line without any, rfind
  // gives npos, npos + 1 wraps to 0 and the whole line is taken.
  WriteFile(d + "/checked.b64", sign_line.substr(sign_line.rfind(':') + 1));
  // No other trust anchor: neither the default directory nor store.
  const std::string command = "cd " + d +
                              " && base64 -d checked.b64 > checked.der"
                              " && openssl smime -verify -binary -inform DER -in checked.der -content checked"
                              " -CAfile root.pem -no-CApath -no-CAstore -out /dev/null >/dev/null 2>&1";
  // A signature that is not valid base64 also gives false, as the chain stops at its first failing
  // step.
  return system(command.c_str()) == 0;
}

}  // namespace vedevo::testing
