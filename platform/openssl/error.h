#pragma once
// OpenSSL's queued errors as text.

#include <string>
#include <string_view>

namespace kestramar::openssl {

// `what` followed by the first error OpenSSL has queued on this thread, as
// "what: error:...". The whole queue is cleared, so a later failure does not
// report this one. Just `what` when nothing is queued.
std::string ErrorText(std::string_view what);

}  // namespace kestramar::openssl
