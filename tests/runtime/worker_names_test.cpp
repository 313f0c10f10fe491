/*
 * Checks generated_worker_name for ids 0 to 2155 (49 * 44): each name is at most 16 characters,
 * contains an underscore and is distinct from the others, and id 2156 gives the same name as id 0.
 */
#include "runtime/worker_names.h"

#include <gtest/gtest.h>

#include <set>

TEST(WorkerNames, EveryNameFitsTheFieldAndTheListsAreDistinct)
{
    std::set<std::string> names;
    for (uint64_t id = 0; id < 49 * 44; ++id) {
        const std::string name = generated_worker_name(id);
        EXPECT_LE(name.size(), 16u) << name;
        EXPECT_NE(name.find('_'), std::string::npos);
        names.insert(name);
    }
    // Every adjective and noun pair is reachable and none repeats.
    EXPECT_EQ(names.size(), 49u * 44u);
    EXPECT_EQ(generated_worker_name(0), generated_worker_name(49 * 44));
}
