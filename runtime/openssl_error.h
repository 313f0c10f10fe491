#pragma once

namespace runtime {

// Throws std::runtime_error with OpenSSL's description of the oldest pending
// error of this thread (at most 119 characters). With nothing pending the text
// is OpenSSL's description of error code 0.
[[noreturn]] void throw_openssl_error();

}  // namespace runtime
