/*
 * Builds "phrase: code" error texts and throws them as std::runtime_error.
 */
#include "runtime/plot_error_texts.h"

#include <stdexcept>

namespace runtime {

std::string coded_error_text(std::string_view phrase, std::string_view code) {
    std::string text;
    // The 2 is the length of ": ", so the exact size is reserved and the three appends need no
    // further allocation.
    text.reserve(phrase.size() + 2 + code.size());
    text.append(phrase);
    text.append(": ");
    text.append(code);
    return text;
}

void throw_coded_error(std::string_view phrase, std::string_view code) {
    throw std::runtime_error(coded_error_text(phrase, code));
}

}  // namespace runtime
