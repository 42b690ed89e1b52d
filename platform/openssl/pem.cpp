#include "platform/openssl/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "platform/openssl/owned.h"

namespace kestramar::openssl {

std::optional<std::string> FirstPEMBlock(std::string_view pem) {
  BioPtr b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!b || PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Allocated<char> owned_name(name), owned_header(header);
  Allocated<unsigned char> owned_data(data);
  return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
}

}  // namespace kestramar::openssl
