#pragma once

// The farm core as the pool connection sees it: the stop protocol, the
// mineable plots a hello may prove, and the signage-point intake.

#include <memory>
#include <random>

#include "pool/pool_connection_loop.h"

class FarmCore;

class SessionFarmAdapter final : public pool::PoolLoopFarm, public pool::SignagePointSink {
public:
    explicit SessionFarmAdapter(FarmCore& core) : core_(core) {}

    bool is_done() override;
    bool mining_disabled() override;
    int request_stop() override;
    std::mt19937_64& hello_generator() override;
    // The plot is held by a shared reference; a lookup on it that fails drops
    // it from mining when its file has gone, and its error names the plot.
    std::shared_ptr<pool::HelloPlot> choose_mineable_plot(const pool::HelloPlotChooser& choose) override;
    bool first_scan_pending() override;
    bool has_mineable_plots() override;

    const pool::QualityThresholdTable& quality_thresholds() override;
    void on_signage_point(std::shared_ptr<pool::SignagePointMessage> message, const uint8_t* sp_hash,
                          const uint8_t* const* share_thresholds, const uint8_t* block_threshold,
                          uint64_t deadline_ms) override;

private:
    FarmCore& core_;
};

// Body of the pool thread: runs the pool connection loop on the published
// core; returns at once when none is published.
void pool_connection_loop();
