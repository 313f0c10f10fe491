#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The engine workers whose stage times are reported.
enum class TimedStage { read, cpu_decompression, gpu_decompression };

// Reports one stage run of d nanoseconds: the slow-stage warning, then, with
// verbosity above 1, the timing line. `number` is the read worker's index or
// the GPU's device index (both printed plus one); `previous_slow` is the
// worker's memory of its previous run (CPU decompression and GPU) and is
// updated here; `prefix` is the signage point's label and ": ", or empty.
void report_stage_time(TimedStage stage, uint64_t number, int64_t d, bool& previous_slow, const std::string& prefix,
                       const std::string& display_path, int32_t verbosity,
                       const std::function<void(const std::string&)>& log);

// d nanoseconds as whole milliseconds, halves to even.
long stage_milliseconds(int64_t d);
