#include "testing/signing.h"

#include "testing/real_servers.h"

namespace vedevo::testing {

SigningChain::SigningChain(const std::string& name) {
  const std::string d = dir_.path();
  WriteFile(d + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
  WriteFile(d + "/signer.ext", "keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
  RunOrThrow("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name +
             " root' -keyout root.key -out root.pem -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign"
             " && openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
             name +
             " intermediate' -keyout inter.key -out inter.csr"
             " && openssl x509 -req -in inter.csr -CA root.pem -CAkey root.key -CAcreateserial -days 2"
             " -extfile ca.ext -out inter.pem"
             " && openssl req -newkey rsa:2048 -nodes -subj '/CN=" +
             name +
             " signer' -keyout signer.key -out signer.csr"
             " && openssl x509 -req -in signer.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2"
             " -extfile signer.ext -out signer.pem");
  root_pem_ = ReadFile(d + "/root.pem");
}

std::string SigningChain::SignLine(std::string_view content) const {
  const std::string d = dir_.path();
  WriteFile(d + "/content", content);
  RunOrThrow("cd " + d +
             " && openssl smime -sign -binary -md sha256 -in content -signer signer.pem -inkey signer.key"
             " -certfile inter.pem -outform DER -out sig.der"
             " && base64 -w0 sig.der > sig.b64"
             " && openssl x509 -in signer.pem -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr -d "
             "'\\n' > fp");
  return "0:255:pkcs7-pem:" + ReadFile(d + "/fp") + ":" + ReadFile(d + "/sig.b64");
}

}  // namespace vedevo::testing
