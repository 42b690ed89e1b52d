#include "platform/openssl/trust_store.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace kestramar::openssl {

int AddPEMCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) {
    ERR_clear_error();
    return 0;
  }
  // PEM_read_bio_X509 skips blocks of other types and stops at the end of
  // the text (with an error on the queue, cleared below).
  while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store, cert.get()) == 1) ++added;  // a duplicate succeeds too
  }
  ERR_clear_error();
  return added;
}

base::Result<X509StorePtr> NewTrustStore(std::span<const std::string> pems) {
  X509StorePtr store(X509_STORE_new());
  if (!store) {
    ERR_clear_error();
    return base::Fail("trust store: out of memory");
  }
  if (X509_STORE_set_default_paths(store.get()) != 1) ERR_clear_error();
  for (const std::string& pem : pems) AddPEMCertificates(store.get(), pem);
  return store;
}

}  // namespace kestramar::openssl
