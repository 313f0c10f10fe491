#include "runtime/message_text.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "runtime/console.h"

std::string format_gib(uint64_t bytes, int decimals)
{
    double gib = static_cast<double>(bytes) * 0x1p-30;
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, gib, std::chars_format::fixed, decimals);
    return std::string(text, result.ptr);
}

std::string plot_display_path(std::filesystem::path path)
{
    std::string stem = path.stem().string();
    if (stem.size() <= 8) {
        return path.string();
    }
    std::string shortened = stem.substr(0, 4) + "..." + stem.substr(stem.size() - 4);
    path.replace_filename(shortened + path.extension().string());
    return path.string();
}

std::string gpu_label(uint64_t index, const GPUDeviceInfo& device)
{
    std::string label = "#" + std::to_string(index + 1) + " \"";
    label.append(device.name, strnlen(device.name, sizeof device.name));
    label += "\" (ID:";
    label.append(device.uuid, sizeof device.uuid);
    label += ")";
    return label;
}

namespace {

// strerror_r comes in two shapes; these pick the text from either.
[[maybe_unused]] const char* strerror_result(int status, const char* buffer)
{
    return status == 0 ? buffer : "Unknown error";
}

[[maybe_unused]] const char* strerror_result(const char* text, const char*)
{
    return text;
}

}  // namespace

std::string error_text(int error_number)
{
    char buffer[256] = "";
    return strerror_result(strerror_r(error_number, buffer, sizeof buffer), buffer);
}

std::string last_error_text()
{
    return error_text(errno);
}

void throw_errno_error(const char* name)
{
    int error_number = errno;
    if (name == nullptr) {
        throw std::runtime_error(error_text(error_number));
    }
    throw std::runtime_error(std::string(name) + ": " + error_text(error_number));
}

void log_errno(const char* name)
{
    int error_number = errno;
    log_line(std::string(name) + ": " + error_text(error_number));
}
