// Prints, for the proofs of the proof file (POS_PROOFS_FILE, by default the
// test data's pos.txt), every second of the hello search range whose hello
// one of them answers, as the lines of listed_hello_seconds.inc:
//
//   find_hello_seconds [threads] > tests/support/find_hello_seconds/listed_hello_seconds.inc
//
// The range is cut into one slice per thread; each slice's seconds are hashed
// in order, so the output is the same for any number of threads.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tests/support/hello_second.h"

int main(int argc, char** argv)
{
    const unsigned threads = argc > 1 ? unsigned(std::max(1, std::atoi(argv[1]))) : 3u;
    const std::vector<pos::test::RealProof> proofs = pos::test::load_real_proofs();
    if (proofs.empty())
        return 1;
    const int64_t from = test_support::hello_search_from, to = test_support::hello_search_to;
    // Slices of whole groups of 16 seconds.
    const int64_t slice = ((to - from + threads - 1) / threads + 15) / 16 * 16;
    std::vector<std::vector<test_support::HelloAnswer>> found(threads);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            const int64_t begin = from + t * slice, end = std::min(to, begin + slice);
            if (begin < end)
                found[t] = test_support::search_hello_seconds(proofs, begin, end, false);
        });
    for (std::thread& worker : workers)
        worker.join();
    for (const auto& part : found)
        for (const test_support::HelloAnswer& answer : part)
            std::printf("    {\"%s\", %lld},\n", proofs[answer.proof].challenge_hex.c_str(),
                        static_cast<long long>(answer.second));
    return 0;
}
