/*
 * Runs one plot on its own thread. start_plot binds the files to their writers, fills and writes
 * the plot header and the temporary-file state records, and launches run. run allocates the
 * temporary files, then walks phases 0 to 7 through a PlotPhaseRunner or the built-in method
 * table, and finish_plot seals the files. temp_records[0] is the phase and step cursor that each
 * phase advances through finish_step and finish_phase, and run checks after each phase that it
 * moved exactly one phase on. run_state, progress, done and failure are written here under the
 * mutex, and the end state is published before on_plot_finished runs.
 */
#include "plotter/plotting_thread.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

#include "gpu/client_handles.h"
#include "plotter/plotter.h"
#include "plotter/table_records.h"

namespace plotter {

using plotformat::PlotHeader;
using plotformat::TempStateRecord;

// --- block writers ----------------------------------------------------------------

namespace {

// The request is scoped to this call: it starts at offset, takes the one buffer and is flushed
// before the function returns.
void write_block(runtime::AsyncFileWriter& writer, uint64_t offset, const void* data, uint64_t size) {
    runtime::WriteRequest request(writer, offset, size);
    request.append(data, size);
    request.flush();
}

}  // namespace

void write_plot_header_block(runtime::AsyncFileWriter& writer, const PlotHeader& header) {
    write_block(writer, 0, &header, sizeof(header));
}

void write_temp_state_block(runtime::AsyncFileWriter& writer, const TempStateRecord& record) {
    write_block(writer, 0, &record, sizeof(record));
}

void write_u64_at(runtime::AsyncFileWriter& writer, uint64_t offset, uint64_t value) {
    write_block(writer, offset, &value, sizeof(value));
}

// --- plot start -------------------------------------------------------------------

void Plotter::start_plot(std::vector<runtime::FileHandle> temp_handles, runtime::FileHandle output,
                         const uint8_t* plot_id, const uint8_t* key_block) {
    // A finished run's thread has to be joined before the member is reassigned below. This happens
    // before taking the mutex because run takes the same mutex on its way out.
    if (plot_thread.joinable()) plot_thread.join();
    std::lock_guard<std::mutex> lock(mutex);
    // Any nonzero state means a plot is still allocating or running.
    if (run_state != 0) throw std::runtime_error("13994997");
    failure = nullptr;
    const uint64_t n = temp_handles.size();
    // More handles than the configured limit are refused before any file is touched.
    if (n > config.temp_file_limit) throw std::runtime_error("10497308");

    try {
        active_temp_count = n;
        for (uint64_t i = 0; i < n; ++i) {
            temp_files[i]->adopt(std::move(temp_handles[i]), false);
            temp_writers[i]->attach_file(&*temp_files[i]);
        }
        plot_file->adopt(std::move(output), true);
        plot_writer.attach_file(&*plot_file);

        // Zeroing first leaves every field not set here, and any padding, as zero in the bytes
        // written.
        std::memset(static_cast<void*>(&header), 0, sizeof(header));
        header.magic = plotformat::plot_magic;
        header.version = 2;
        header.level_byte = config.level_byte;
        header.keys_present = key_block != nullptr ? 1 : 0;
        header.gpu_plotted = config.gpu;
        // The same random link value goes into every state record below; finish_plot clears it in
        // all of them when it seals.
        header.link_value = rng();
        header.creation_time = static_cast<uint64_t>(std::time(nullptr));
        std::memcpy(header.plot_id, plot_id, sizeof(header.plot_id));
        if (key_block != nullptr) std::memcpy(header.key_block, key_block, sizeof(header.key_block));

        // At least one record is filled even with no temporary files, because record 0 carries the
        // phase and step cursor that run and the progress code read.
        for (uint64_t i = 0; i < std::max<uint64_t>(n, 1); ++i) {
            TempStateRecord& record = temp_records[i];
            std::memset(static_cast<void*>(&record), 0, sizeof(record));
            record.magic = plotformat::temp_magic;
            record.version = 2;
            record.link_value = header.link_value;
            record.temp_file_count = static_cast<uint8_t>(n);
            record.temp_file_index = static_cast<uint8_t>(i);
            record.level_byte = config.level_byte;
            std::memcpy(record.plot_id, plot_id, sizeof(record.plot_id));
        }

        progress = 0;
        // The state is set to plotting before the thread exists; report_allocation_progress lowers
        // it to 1 while the files are extended.
        run_state = 2;
        done = 0;

        // Only records with a file behind them are written; with no files, record 0 lives only in
        // memory.
        for (uint64_t i = 0; i < n; ++i) {
            temp_records[i].sealed = 0;
            write_temp_state_block(*temp_writers[i], temp_records[i]);
        }
        write_plot_header_block(plot_writer, header);

        // The key's first byte is 1, and the rest is the leading bytes of the plot id.
        chacha_key[0] = 1;
        std::memcpy(chacha_key + 1, plot_id, sizeof(chacha_key) - 1);

        plot_stream.emplace(plot_writer, plot_data_offset);
        // The thread starts last, once all shared state is set and while the mutex is still held.
        plot_thread = std::thread(&Plotter::run, this);
    } catch (...) {
        // A failure anywhere above returns the plotter to idle and releases the files. A failure
        // while closing is swallowed, so the caller sees the original exception.
        progress = 0;
        run_state = 0;
        done = 0;
        plot_stream.reset();
        try {
            close_files();
        } catch (...) {
            // The start's own failure is the one to report.
        }
        throw;
    }
}

// --- the plotting thread -----------------------------------------------------------

void Plotter::run() {
    std::exception_ptr caught;
    bool ok = false;
    std::unique_ptr<GPUPlotterSession> session;
    try {
        if (config.gpu != 0) {
            // Inside the thread, this is reported through failure like any other error.
            if (gpu_context == nullptr) throw std::invalid_argument("GPU plotting needs a plotting context");
            session = GPUPlotterSession::create(gpu_context->table(), gpu_context->context());
        }
        // The layout is planned before allocation, and again before each later phase.
        plan_temp_layout();
        const auto n = static_cast<uint32_t>(active_temp_count);
        // Slots past n stay null; the count is passed alongside.
        runtime::DirectFile* files[BucketPipeline::max_temp_files] = {};
        for (uint32_t i = 0; i < n; ++i) files[i] = &*temp_files[i];
        if (n >= 1) {
            // The callback's result tells the pipeline whether the state is still allocating.
            pipeline->allocate_temp_files(files, n, temp_file_allocation_size(n, geometry),
                                          [this](double fraction) { return report_allocation_progress(fraction); });
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Allocation leaves the state at 1. Here it returns to plotting, and progress is
            // recomputed from the cursor rather than from the allocation fraction.
            if (run_state == 1) {
                run_state = 2;
                update_progress();
            }
        }
        // The level comes from the state record, not from config.
        const uint32_t level = temp_records[0].level_byte;
        // The starting phase is the cursor's, and the regions are the half chosen by that phase's
        // parity.
        pipeline->begin_plot(temp_records[0].phase, level, files, n, temp_regions[table_parity()]);

        for (;;) {
            const uint32_t p = temp_records[0].phase;
            if (p > 7) throw std::runtime_error("596EEE77");
            if (phases != nullptr) {
                phases->run_phase(*this, p, session.get());
            } else {
                run_phase_method(p, session.get());
            }
            const TempStateRecord& cursor = temp_records[0];
            // Each phase has to leave the cursor exactly one phase on, at step 0. Anything else
            // stops the plot with a message naming both positions.
            if (cursor.phase != p + 1 || cursor.step != 0)
                throw std::runtime_error("plotting phase " + std::to_string(p) + " ended at phase " +
                                         std::to_string(cursor.phase) + " step " + std::to_string(cursor.step));
            // Phase 8 means that phase 7, the last, has finished.
            if (cursor.phase == 8) break;
            // Each new phase gets a fresh layout and the other half of the temporary files, since
            // table_parity flips with the phase.
            plan_temp_layout();
            pipeline->begin_phase(cursor.phase, level, temp_regions[table_parity()]);
        }
    } catch (...) {
        caught = std::current_exception();
        // Records still staged are dropped.
        auto unbind = [](auto& writers) {
            for (auto& writer : writers) {
                writer->sink = nullptr;
                std::fill(std::begin(writer->fill), std::end(writer->fill), 0);
            }
        };
        unbind(staging_writers);
        unbind(rebucket_writers);
        try {
            // An abort failure is only logged, so caught keeps the phase's own error.
            pipeline->abort();
        } catch (const std::exception& e) {
            if (log) log(std::string("ERROR: resetting the bucket pipeline: ") + e.what());
        }
    }

    // Sealing runs only after every phase has succeeded; a sealing failure is then the one
    // reported.
    if (!caught) {
        try {
            finish_plot();
            ok = true;
        } catch (...) {
            caught = std::current_exception();
        }
    }

    // The stream is released on every path, because finish_plot may not have reached its own
    // reset.
    plot_stream.reset();
    try {
        close_files();
    } catch (...) {
        // A close failure becomes the reported error only when nothing failed earlier, but it
        // always turns ok off.
        if (!caught) caught = std::current_exception();
        ok = false;
    }
    // The GPU session is kept until the files are closed and is released before the result is
    // published.
    session.reset();
    {
        std::lock_guard<std::mutex> lock(mutex);
        failure = caught;
        run_state = 0;
        progress = 0;
        // done is 1 only when both sealing and closing succeeded.
        done = ok ? 1 : 0;
    }
    // The callback runs after the state is published and outside the mutex. Standard exceptions
    // from it are logged and dropped.
    if (on_plot_finished) {
        try {
            on_plot_finished();
        } catch (const std::exception& e) {
            if (log) log(std::string("ERROR: plot-finished callback: ") + e.what());
        }
    }
}

void Plotter::finish_plot() {
    const uint64_t n = active_temp_count;
    // The pipeline is finished before anything is flushed or sealed.
    pipeline->finish();

    header.completed = 1;
    for (uint64_t i = 0; i < n; ++i) temp_records[i].completed = 1;

    // The stream is flushed before position() is read, so data_end_offset lies just past the last
    // appended byte.
    plot_stream->flush();
    header.data_end_offset = plot_stream->position();
    plot_stream.reset();

    for (uint64_t i = 0; i < n; ++i) {
        TempStateRecord& record = temp_records[i];
        // Each record is sealed with its link value cleared and its data end at temp_file_size.
        // Its check_value is then written as an 8-byte value at that offset, after the record
        // itself.
        record.sealed = 1;
        record.link_value = 0;
        record.data_end_offset = temp_file_size;
        record.temp_file_index = static_cast<uint8_t>(i);
        write_temp_state_block(*temp_writers[i], record);
        write_u64_at(*temp_writers[i], record.data_end_offset, record.check_value);
    }

    header.link_value = 0;
    header.sealed = 1;
    // A fresh random check value goes into the header and again at data_end_offset, after all the
    // data is written.
    header.check_value = rng();
    write_plot_header_block(plot_writer, header);
    write_u64_at(plot_writer, header.data_end_offset, header.check_value);
}

// Phases 1 to 6, by level C10 to C15.
const Plotter::PhaseMethod Plotter::table_methods[6][6] = {
    {&Plotter::build_table2_c10, &Plotter::build_table2_c11, &Plotter::build_table2_c12, &Plotter::build_table2_c13,
     &Plotter::build_table2_c14, &Plotter::build_table2_c15},
    {&Plotter::build_table3_c10, &Plotter::build_table3_c11, &Plotter::build_table3_c12, &Plotter::build_table3_c13,
     &Plotter::build_table3_c14, &Plotter::build_table3_c15},
    {&Plotter::build_table4_c10, &Plotter::build_table4_c11, &Plotter::build_table4_c12, &Plotter::build_table4_c13,
     &Plotter::build_table4_c14, &Plotter::build_table4_c15},
    {&Plotter::build_table5_c10, &Plotter::build_table5_c11, &Plotter::build_table5_c12, &Plotter::build_table5_c13,
     &Plotter::build_table5_c14, &Plotter::build_table5_c15},
    {&Plotter::build_table6_c10, &Plotter::build_table6_c11, &Plotter::build_table6_c12, &Plotter::build_table6_c13,
     &Plotter::build_table6_c14, &Plotter::build_table6_c15},
    {&Plotter::build_table7_c10, &Plotter::build_table7_c11, &Plotter::build_table7_c12, &Plotter::build_table7_c13,
     &Plotter::build_table7_c14, &Plotter::build_table7_c15},
};

// Phase 0 builds table 1 and phase 7 writes the table 7 parks. Phases 1 to 6 index table_methods
// by phase - 1 and level - 9, so phase 3 at level 11 runs build_table4_c12. Each of those phases
// has its own error code for a level outside 9 to 14.
void Plotter::run_phase_method(uint32_t phase, GPUPlotterSession* session) {
    static constexpr const char* bad_level[6] = {"D14AB177", "521C1945", "521C1945",
                                                 "5EFD8B5B", "184D745B", "184D745B"};
    if (phase == 0) {
        build_table1(session);
    } else if (phase <= 6) {
        const uint32_t level = config.level_byte;
        if (level < 9 || level > 14) throw std::runtime_error(bad_level[phase - 1]);
        const PhaseMethod method = table_methods[phase - 1][level - 9];
        (this->*method)(session);
    } else {
        write_table7_parks(session);
    }
}

// --- services of the phases --------------------------------------------------------

double Plotter::table_time_weight(uint32_t table_type, uint32_t level_byte) const {
    // c is the table's entry size, e the bytes of a full bucket, and r the records of that size
    // held in the pipeline's RAM nodes for one bucket. The weight is c scaled by (e - r)/e,
    // floored at 0.1. Example: c=20, 1000 records, 4096-byte nodes and 10 RAM nodes give e=20000
    // and r=204*10=2040, so the weight is 20*17960/20000=17.96.
    const double c = entry_size(table_type, level_byte);
    const double e = c * double(geometry.pipeline.bucket_records);
    const double r = double(geometry.pipeline.node_size / uint64_t(c)) * double(pipeline->ram_nodes_per_bucket());
    return std::max(0.1, c * std::max(e - r, 0.0) / e);
}

double Plotter::progress_at(uint32_t phase, uint32_t step, uint32_t level_byte) const {
    if (step >= steps_per_phase) throw std::runtime_error("607520EB");
    double w[7];
    for (uint32_t t = 0; t < 7; ++t) w[t] = table_time_weight(t, level_byte);
    double weights[8];
    // Phase 0 counts table 0's weight, phases 1 to 6 each count the sum of the tables on either
    // side, and phase 7 counts table 6's.
    weights[0] = steps_per_phase * w[0];
    for (uint32_t q = 1; q <= 6; ++q) weights[q] = steps_per_phase * (w[q - 1] + w[q]);
    weights[7] = steps_per_phase * w[6];
    double total = 0;
    for (double p : weights) total += p;

    double done_part = 0;
    if (phase <= 7) {
        for (uint32_t q = 0; q < phase; ++q) done_part += weights[q];
        // Within a phase, progress is linear in the step. With all seven weights at 1 the phases
        // weigh S, 2S, ..., 2S, S out of 14S, so phase 1 step 0 gives 1/14.
        done_part += step * weights[phase] / steps_per_phase;
    } else if (phase == 8) {
        if (step != 0) throw std::runtime_error("498A4E5F");
        // Only phase 8 at step 0 counts as complete.
        done_part = total;
    } else {
        throw std::runtime_error("4096F5F8");
    }
    return total == 0 ? 0 : done_part / total;
}

// Callers hold the mutex, since progress is shared with pollers.
void Plotter::update_progress() {
    const TempStateRecord& record = temp_records[0];
    progress = progress_at(record.phase, record.step, record.level_byte);
}

uint32_t Plotter::table_parity() const {
    const uint32_t phase = temp_records[0].phase;
    if (phase > 7) throw std::runtime_error("DBDA8EA8");
    // Even phases use half 0 of the temporary layout and odd phases use half 1.
    return phase & 1;
}

void Plotter::bind_staging_writers() {
    // An installed output_sink takes the staged records in place of the pipeline.
    BucketSink& sink = output_sink != nullptr ? *output_sink : *pipeline;
    for (StagingWriterHandle& writer : staging_writers) writer->bind(sink);
}

bool Plotter::report_allocation_progress(double fraction) {
    std::lock_guard<std::mutex> lock(mutex);
    // Only the plotting state is lowered to allocating. The result is true while the state stays
    // at allocating.
    if (run_state == 2) run_state = 1;
    progress = fraction;
    return run_state == 1;
}

void Plotter::reopen_file_slot(std::optional<runtime::DirectFile>& file) {
    // A DirectFile is opened once; closing it means a fresh object in its place.
    file.reset();
    file.emplace(log);
}

void Plotter::close_files() {
    // Writers are detached before their file objects are replaced, so none is left pointing at a
    // destroyed file.
    plot_writer.attach_file(nullptr);
    reopen_file_slot(plot_file);
    // Only the slots of the current plot's files are touched.
    for (uint64_t i = 0; i < active_temp_count; ++i) {
        temp_writers[i]->attach_file(nullptr);
        reopen_file_slot(temp_files[i]);
    }
}

void Plotter::finish_step() {
    TempStateRecord& record = temp_records[0];
    ++record.step;
    // Progress is not refreshed after the last step, because progress_at rejects a step equal to
    // steps_per_phase; finish_phase then moves the cursor on.
    if (record.step < steps_per_phase) {
        std::lock_guard<std::mutex> lock(mutex);
        update_progress();
    }
}

void Plotter::finish_phase() {
    TempStateRecord& record = temp_records[0];
    // Only the cursor changes here, with no lock and no progress update; run checks it after the
    // phase returns.
    ++record.phase;
    record.step = 0;
}

}  // namespace plotter
