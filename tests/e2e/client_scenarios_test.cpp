// The whole client as a farmer runs it, against the test pool on loopback.
// Runs for real: the test build of the client (its own entry point, the test
// pool's identity) as a process with its profile and plot directories, the
// pool protocol over UDP, the test pool. Stands in: the GPU (the CUDA
// emulator, one device), the pool server (tests/support/test_pool.*) and the
// pool thread's wall clock, which stands at the hello second.

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "tests/e2e/client_under_test.h"
#include "tests/support/test_pool.h"

namespace {

using namespace std::chrono_literals;
using e2e::ClientUnderTest;
using e2e::count_of;

class ClientScenario : public ::testing::Test {
protected:
    e2e::ScenarioFolder folder;
    std::string pool_address = e2e::scenario_pool_address();
    ClientUnderTest client{folder.path(), pool_address};
};

// Ctrl+C with no plot in progress and the termination signal end the process
// at once with the signal's number, at start-up and during the benchmark; the
// profile written at start-up is intact and the next start reads it back.
TEST_F(ClientScenario, SignalsBeforeThePoolEndTheProcessAndKeepTheProfile)
{
    struct Stage {
        const char* name;
        std::vector<std::string> extra;
        const char* reached;
        int signal;
    };
    const Stage stages[] = {
        {"start-up", {"--no-benchmark"}, "Mining on address: ", SIGINT},
        {"start-up", {"--no-benchmark"}, "Mining on address: ", SIGTERM},
        {"benchmark", {}, "Starting benchmark", SIGINT},
        {"benchmark", {}, "Starting benchmark", SIGTERM},
    };
    std::string worker_line;
    for (const Stage& stage : stages) {
        SCOPED_TRACE(std::string(stage.name) + " " + std::to_string(stage.signal));
        client.start(client.farming_arguments(stage.extra));
        ASSERT_TRUE(client.wait_for_output(stage.reached, 60s)) << client.output() << client.errors();
        EXPECT_EQ(client.stop_with(stage.signal), stage.signal);
        const std::string output = client.output();
        EXPECT_EQ(output.rfind("Tarvo version 2.3\n", 0), 0u) << output;
        const size_t worker = output.find("Worker: ");
        ASSERT_NE(worker, std::string::npos) << output;
        const std::string line = output.substr(worker, output.find('\n', worker) - worker);
        // The worker id is generated once and read back by every later start.
        if (worker_line.empty())
            worker_line = line;
        EXPECT_EQ(line, worker_line);
        EXPECT_EQ(client.errors(), "");
        EXPECT_NE(e2e::read_file(client.profile_dir() / "workerid"), "");
    }
}

}  // namespace
