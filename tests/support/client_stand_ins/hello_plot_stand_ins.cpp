// Linked into the test client only: what the whole-program tests' plot (a
// real proof's path and a few thousand other x in place of a k = 32 table 1,
// see tests/e2e/hello_plot.h) cannot give the client's own mining code, the
// same stand-ins the in-process mining tests use. Every job reads the
// plot's pairs through SparsePlotPairs, and the program's GPU backend is the
// client's own with proving runs whose first table covers the x values of the
// proof that answers the hello second (POOL_THREAD_UNIX_SECONDS, set by the
// scenarios; tests/support/hello_second.h). When no proof of the proof file
// answers that second, no hello can be proved: the client says so and ends at
// once. The program takes its backend from gpu::client_backend_table; the
// test client is linked with that symbol wrapped (cmake/e2e.cmake), so the
// call lands here.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "tests/support/hello_second.h"
#include "tests/support/sparse_plot_stand_ins.h"

namespace {

test_support::SparsePlotPairs sparse_pairs;
ScopedJobPlotReads sparse_reads(sparse_pairs);

}  // namespace

extern "C" const GPUBackendTable* __wrap__ZN3gpu20client_backend_tableEv()
{
    static const GPUBackendTable* const table = [] {
        const char* text = std::getenv("POOL_THREAD_UNIX_SECONDS");
        if (text != nullptr && *text != '\0') {
            const int64_t second = std::strtoll(text, nullptr, 10);
            const auto proof = test_support::proof_answering(pos::test::load_real_proofs(), second);
            if (!proof) {
                std::fprintf(stderr, "test client: no proof of %s answers a hello at second %lld\n",
                             pos::test::test_data_file("POS_PROOFS_FILE", "pos.txt").c_str(),
                             static_cast<long long>(second));
                std::_Exit(125);
            }
            test_support::covered_x().assign(proof->x, proof->x + 64);
        }
        return test_support::covered_backend_table();
    }();
    return table;
}
