// Linked into the test client only: what the whole-program tests' plot (a
// real proof's path and a few thousand other x in place of a k = 32 table 1,
// see tests/e2e/hello_plot.h) cannot give the client's own mining code, the
// same stand-ins the in-process mining tests use. Every job reads the
// plot's pairs through SparsePlotPairs, and the program's GPU backend is the
// client's own with proving runs whose first table covers the hello proof's
// x values. The program takes its backend from gpu::client_backend_table;
// the test client is linked with that symbol wrapped (cmake/e2e.cmake), so
// the call lands here.

#include <gtest/gtest.h>

#include "tests/support/hello_second.h"
#include "tests/support/sparse_plot_stand_ins.h"

namespace {

test_support::SparsePlotPairs sparse_pairs;
ScopedJobPlotReads sparse_reads(sparse_pairs);

}  // namespace

extern "C" const GPUBackendTable* __wrap__ZN3gpu20client_backend_tableEv()
{
    static const GPUBackendTable* const table = [] {
        const pos::test::RealProof proof = test_support::hello_second_proof();
        test_support::covered_x().assign(proof.x, proof.x + 64);
        return test_support::covered_backend_table();
    }();
    return table;
}
