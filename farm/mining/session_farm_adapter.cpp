/*
 * Adapts the farm core to the pool connection loop, which sees it both as the farm and as the
 * signage-point sink. Most calls pass straight through to the core. A hello works on a plot chosen
 * from a snapshot of the mineable plots: the chosen plot is wrapped so that the loop can run
 * lookups and full proofs on it at the lowest priority value, ahead of every mining job.
 * pool_connection_loop builds one adapter on the published core and runs the loop with it.
 */
#include "farm/mining/session_farm_adapter.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "farm/farm_core.h"
#include "farm/mining/quality_thresholds.h"
#include "lookup/lookup_job.h"
#include "lookup/plot_file.h"
#include "runtime/message_text.h"

namespace {

// The hello's lookups come before every mining job.
constexpr job_priority hello_priority = std::numeric_limits<job_priority>::min();

// One hello lookup on a plot of the core. A failure drops the plot from
// mining when its file is gone, then goes to the caller naming the plot.
class HelloLookupJob final : public pool::HelloLookup {
public:
    HelloLookupJob(FarmCore& core, std::shared_ptr<PlotFile> plot, const std::array<uint8_t, 32>& challenge)
        : core_(core), plot_(std::move(plot)), challenge_(challenge)
    {
        // Creation is guarded too, so a failing plot is handed to the core before the constructor
        // throws. It passes no completion queue and no record, unlike the signage-point intake's
        // jobs.
        guarded([&] { job_ = plot_->create_lookup_job(challenge_, hello_priority, nullptr, nullptr); });
    }

    uint64_t result_count() override
    {
        uint64_t count = 0;
        guarded([&] { count = job_->result_count(); });
        return count;
    }

    void full_proof(uint64_t index, uint8_t* out) override
    {
        guarded([&] {
            // The proof runs at the same hello priority as the lookup that found it.
            const std::shared_ptr<ProofJob> proof =
                job_->start_proof_job(index, challenge_, hello_priority, nullptr, nullptr, 1, 1, 0);
            // The job's x values are big-endian in memory already.
            uint32_t values[64];
            proof->full_proof(values);
            // Copies 64 x values of 4 bytes, so out must hold 256 bytes.
            std::memcpy(out, values, sizeof(values));
        });
    }

private:
    // Replaces any exception, of any type, with a runtime_error naming the plot's path, after
    // passing the plot to the core's drop_inaccessible_plot.
    template <typename Step>
    void guarded(Step step)
    {
        try {
            step();
        } catch (...) {
            core_.drop_inaccessible_plot(*plot_);
            throw std::runtime_error(with_failure_text("Hello lookup failed on plot " + quoted_path(plot_->path)));
        }
    }

    FarmCore& core_;
    std::shared_ptr<PlotFile> plot_;
    std::array<uint8_t, 32> challenge_;
    // Set in the constructor. A failed creation throws out of the constructor, so no object is
    // left to use it.
    std::shared_ptr<PlotLookupJob> job_;
};

class HelloPlotOfCore final : public pool::HelloPlot {
public:
    HelloPlotOfCore(FarmCore& core, std::shared_ptr<PlotFile> plot) : core_(core), plot_(std::move(plot)) {}

    std::array<uint8_t, 32> plot_id() const override
    {
        std::array<uint8_t, 32> id;
        // The 32-byte plot id, copied from the plot's header.
        std::memcpy(id.data(), plot_->header.plot_id, id.size());
        return id;
    }

    std::unique_ptr<pool::HelloLookup> look_up(const std::array<uint8_t, 32>& challenge) override
    {
        // Each call starts a new lookup job on the same shared plot.
        return std::make_unique<HelloLookupJob>(core_, plot_, challenge);
    }

private:
    FarmCore& core_;
    std::shared_ptr<PlotFile> plot_;
};

}  // namespace

bool SessionFarmAdapter::is_done()
{
    return core_.is_done();
}

bool SessionFarmAdapter::mining_disabled()
{
    return core_.settings.no_mining != 0;
}

int SessionFarmAdapter::request_stop()
{
    return core_.request_stop();
}

std::mt19937_64& SessionFarmAdapter::hello_generator()
{
    return core_.pool_rng;
}

std::shared_ptr<pool::HelloPlot> SessionFarmAdapter::choose_mineable_plot(const pool::HelloPlotChooser& choose)
{
    // Held outside the lock, so the plot stays alive even if it later leaves mineable_plots.
    std::shared_ptr<PlotFile> chosen;
    {
        std::lock_guard lock(core_.signage_point_mutex);
        // The chooser sees a snapshot of ids and creation times and runs while the signage-point
        // mutex is held. Its index is checked by at(), which throws std::out_of_range past the
        // end.
        std::vector<pool::HelloPlotInfo> plots(core_.mineable_plots.size());
        for (size_t i = 0; i < plots.size(); ++i) {
            const plotformat::PlotHeader& header = core_.mineable_plots[i]->header;
            std::memcpy(plots[i].plot_id.data(), header.plot_id, plots[i].plot_id.size());
            plots[i].created = header.creation_time;
        }
        if (const std::optional<size_t> index = choose(plots)) {
            chosen = core_.mineable_plots.at(*index);
        }
    }
    // The chooser returned no index: there is no hello plot.
    if (!chosen) {
        return nullptr;
    }
    return std::make_shared<HelloPlotOfCore>(core_, std::move(chosen));
}

bool SessionFarmAdapter::first_scan_pending()
{
    return core_.first_scan_pending.load();
}

bool SessionFarmAdapter::has_mineable_plots()
{
    std::lock_guard lock(core_.signage_point_mutex);
    return !core_.mineable_plots.empty();
}

const pool::QualityThresholdTable& SessionFarmAdapter::quality_thresholds()
{
    return quality_threshold_table();
}

void SessionFarmAdapter::on_signage_point(std::shared_ptr<pool::SignagePointMessage> message,
                                          const uint8_t* sp_hash, const uint8_t* const* share_thresholds,
                                          const uint8_t* block_threshold, uint64_t deadline_ms)
{
    core_.on_signage_point(std::move(message), sp_hash, share_thresholds, block_threshold, deadline_ms);
}

void pool_connection_loop()
{
    // No core published: the pool thread ends at once.
    FarmCore* core = current_farm_core.load();
    if (core == nullptr) {
        return;
    }
    SessionFarmAdapter farm(*core);
    // The same adapter serves both roles, the farm and the sink.
    pool::PoolConnectionLoop loop(farm, farm);
    loop.run();
}
