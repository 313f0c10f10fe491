/*
 * Turns a captured exception into one log line: prefix, separator and text for a std::exception,
 * the bare line otherwise, each with its fixed fallback.
 */
#include "farm/mining/mining_lines.h"

#include "runtime/message_text.h"

void log_failure(const FarmCore::LogCallback& log, const std::exception_ptr& failure, const FailureLine& line) noexcept
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        log_line_or(log, [&] { return line.prefix + line.separator + failure_text(e); }, line.fallback);
    } catch (...) {
        log_line_or(log, [&] { return line.bare; }, line.bare_fallback);
    }
}

void log_failure(const FarmCore::LogCallback& log, const std::exception_ptr& failure, const std::string& prefix,
                 const char* fallback) noexcept
{
    // The prefix also serves as the bare line.
    log_failure(log, failure, FailureLine{prefix, fallback, prefix, fallback});
}
