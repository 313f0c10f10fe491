/*
 * Turns this thread's oldest pending OpenSSL error into an exception.
 */
#include "runtime/openssl_error.h"

#include <openssl/err.h>

#include <stdexcept>

namespace runtime {

void throw_openssl_error()
{
    char text[120] = {};
    // ERR_get_error also removes the error from the queue.
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    throw std::runtime_error(text);
}

}  // namespace runtime
