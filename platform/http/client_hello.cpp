#include "platform/http/client_hello.h"

#include <openssl/ssl.h>
#include <openssl/tls1.h>

namespace kestramar::http {

ClientHello ReadClientHello(SSL* ssl) {
  ClientHello hello;
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &ext, &len) == 1 && len > 5) {
    // server_name_list length (2), name type (1), host_name length (2), name.
    size_t list_len = (size_t(ext[0]) << 8) | ext[1];
    if (list_len + 2 <= len && ext[2] == TLSEXT_NAMETYPE_host_name) {
      size_t name_len = (size_t(ext[3]) << 8) | ext[4];
      if (5 + name_len <= len) hello.server_name.assign(reinterpret_cast<const char*>(ext + 5), name_len);
    }
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation, &ext, &len) == 1 &&
      len >= 2) {
    size_t list_len = (size_t(ext[0]) << 8) | ext[1];
    size_t i = 2;
    while (i < len && i < list_len + 2) {
      size_t n = ext[i++];
      if (i + n > len) break;
      hello.alpn.emplace_back(reinterpret_cast<const char*>(ext + i), n);
      i += n;
    }
  }
  return hello;
}

}  // namespace kestramar::http
