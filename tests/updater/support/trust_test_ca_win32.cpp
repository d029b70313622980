// Adds the certificate authority of the update tests (PEM, on standard input) to the CurrentUser
// "Root" store of the Wine prefix it runs in, so that WinHTTP trusts the tests' loopback servers
// as the system would trust a real update server. Run once per prefix and authority by
// tests/support/windows_peers.sh; adding it again replaces it. Never run it on a real system.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main() {
  const std::string pem(std::istreambuf_iterator<char>(std::cin), {});
  DWORD size = 0;
  if (!::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()),
                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
    std::fprintf(stderr, "no PEM certificate on standard input (error %lu)\n", ::GetLastError());
    return 1;
  }
  std::vector<BYTE> der(size);
  ::CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         der.data(), &size, nullptr, nullptr);
  HCERTSTORE store =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "cannot open the CurrentUser Root store (error %lu)\n", ::GetLastError());
    return 1;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "cannot add the certificate (error %lu)\n", error);
    return 1;
  }
  return 0;
}
