#pragma once

// The core's record of one signage point while it is mined. Only what the
// core's teardown and the engine's labels use is here so far: the miner that
// fills and retires records is not part of this build.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lookup/lookup_job.h"

namespace pool {
class SignagePointMessage;
}

struct SignagePointRecord {
    SignagePointRecord() = default;
    SignagePointRecord(const SignagePointRecord&) = delete;
    SignagePointRecord& operator=(const SignagePointRecord&) = delete;
    // Cancels every job still pending, then releases the jobs and the message.
    ~SignagePointRecord();

    std::shared_ptr<pool::SignagePointMessage> message;
    std::vector<std::shared_ptr<LookupJob>> pending_jobs;
    uint64_t sequence = 0;  // number since start-up, from 0
};

// "SP" and the record's sequence number plus one: how console lines and the
// lookup engine's timing lines name a signage point.
std::string signage_point_label(SignagePointRecord* record);
