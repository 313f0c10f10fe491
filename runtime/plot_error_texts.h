#pragma once

#include <array>
#include <string>
#include <string_view>

namespace runtime {

// The shared error vocabulary. An error is reported as one of these phrases,
// ": " and an 8-hex-digit code that leads to the one place that raised it.
inline constexpr std::array<std::string_view, 10> plot_error_texts = {
    "invalid temp file or faulty RAM",
    "invalid plot file",
    "unsupported plot file",
    "unsupported temp file",
    "more memory needed",
    "invalid input plot file",
    "invalid output plot file",
    "unsupported input plot file",
    "unsupported output plot file",
    "failed to allocate memory",
};

inline constexpr std::string_view invalid_temp_file_text = plot_error_texts[0];
inline constexpr std::string_view invalid_plot_file_text = plot_error_texts[1];
inline constexpr std::string_view unsupported_plot_file_text = plot_error_texts[2];
inline constexpr std::string_view unsupported_temp_file_text = plot_error_texts[3];
inline constexpr std::string_view more_memory_needed_text = plot_error_texts[4];
inline constexpr std::string_view invalid_input_plot_file_text = plot_error_texts[5];
inline constexpr std::string_view invalid_output_plot_file_text = plot_error_texts[6];
inline constexpr std::string_view unsupported_input_plot_file_text = plot_error_texts[7];
inline constexpr std::string_view unsupported_output_plot_file_text = plot_error_texts[8];
inline constexpr std::string_view allocation_failed_text = plot_error_texts[9];

// The GPU path's own variant of the first phrase.
inline constexpr std::string_view invalid_temp_file_gpu_text =
    "invalid temp file or faulty RAM or video memory";

// Fixed names of the files kept in the storage directories.
inline constexpr std::string_view temp_file_name = "Tarvo.tmp";
inline constexpr std::string_view final_plot_extension = ".fpt";
inline constexpr std::string_view sparse_plot_extension = ".spt";
inline constexpr std::string_view partial_final_plot_extension = ".fpt_part";
inline constexpr std::string_view partial_sparse_plot_extension = ".spt_part";

// "phrase: CODE", the one way to build a coded error text.
std::string coded_error_text(std::string_view phrase, std::string_view code);

// Throws std::runtime_error with coded_error_text(phrase, code).
[[noreturn]] void throw_coded_error(std::string_view phrase, std::string_view code);

}  // namespace runtime
