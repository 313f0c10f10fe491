/*
 * Cancels each pending job when a record dies, and labels records SP1, SP2 and so on.
 */
#include "farm/signage_point_record.h"

SignagePointRecord::~SignagePointRecord()
{
    for (const std::shared_ptr<LookupJob>& job : pending_jobs) job->cancel();
}

std::string signage_point_label(SignagePointRecord* record)
{
    return "SP" + std::to_string(static_cast<int64_t>(record->sequence + 1));
}
