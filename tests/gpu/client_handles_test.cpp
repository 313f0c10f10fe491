/*
 * Tests the client wrappers over a backend slot table, driven by a ScriptedBackend whose devices,
 * failing slots, counters and prover answers each test sets up. A slot returning null means
 * success and the wrapper returns normally, while a returned text is thrown as std::runtime_error
 * carrying that exact text. Context handles close their context when destroyed, and plotter and
 * prover sessions allow one stream object per context and destroy it on release, even after a step
 * has thrown. The script's call counts and live-object counters show how often each slot ran.
 */
#include "gpu/client_handles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "gpu/scripted_backend_table.h"

namespace {

// The text the handle throws, or "" when it returned normally; counts throws.
template <class F>
std::string thrown_text(F&& f)
{
    // Only std::runtime_error is turned into text; any other exception leaves the test uncaught.
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

class ClientHandles : public ::testing::Test {
protected:
    ClientHandles()
    {
        gpu::ScriptedBackend::Device d;
        std::strcpy(d.info.name, "Scripted");
        d.info.total_memory = 123;
        // Two copies of one device, so index 1 is valid in the queries below.
        script.devices = {d, d};
    }
    gpu::ScriptedBackend script;
};

TEST_F(ClientHandles, NullResultReturnsAndTextThrowsUnchanged)
{
    GPUBackend backend(script.table());
    GPUDeviceInfo info{};
    EXPECT_EQ(thrown_text([&] { backend.get_device_info(1, &info); }), "");
    EXPECT_STREQ(info.name, "Scripted");

    // Each kind of text a slot can give comes through exactly as given.
    for (const char* text : {"F61E4C22", "out of memory", "Out of memory", "Failed to allocate video memory",
                             "invalid temp file or faulty RAM or video memory"}) {
        script.fail_next(slot_register_host_memory, text);
        const unsigned before = script.calls(slot_register_host_memory);
        char buffer[64];
        // Texts that look like device or memory errors must come through without being rewritten.
        EXPECT_EQ(thrown_text([&] { backend.register_host_memory(buffer, sizeof(buffer)); }), text);
        EXPECT_EQ(script.calls(slot_register_host_memory), before + 1);  // one call, one throw
    }
    char buffer[64];
    backend.register_host_memory(buffer, sizeof(buffer));
    // The overlapping registration fails with the script's own text.
    EXPECT_EQ(thrown_text([&] { backend.register_host_memory(buffer, 8); }),
              "part or all of the host range is already registered");
    backend.unregister_host_memory(buffer);
    EXPECT_NE(thrown_text([&] { backend.unregister_host_memory(buffer); }), "");
}

TEST_F(ClientHandles, ContextHandlesReadAndClose)
{
    const GPUBackendTable* t = script.table();
    GPUProverContext* prover = nullptr;
    ASSERT_EQ(t->open_prover_context(1, ~0ull, -1, &prover), nullptr);
    {
        // The handle closes the context when it leaves this scope, as the counters after the brace
        // show.
        GPUProverContextHandle handle(prover, t);
        EXPECT_EQ(handle.device_index(), 1u);
        EXPECT_EQ(script.open_prover_contexts, 1);
    }
    EXPECT_EQ(script.open_prover_contexts, 0);
    EXPECT_EQ(script.calls(slot_close_prover_context), 1u);

    GPUPlotterContext* plotter = nullptr;
    ASSERT_EQ(t->open_plotter_context(0, 9, ~0ull, -1, &plotter), nullptr);
    // Deleting at once checks that the plotter handle's destructor closes its context.
    delete new GPUPlotterContextHandle(plotter, t);
    EXPECT_EQ(script.open_plotter_contexts, 0);
}

TEST_F(ClientHandles, SessionsCreateFailAndRelease)
{
    const GPUBackendTable* t = script.table();
    GPUPlotterContext* plotter = nullptr;
    ASSERT_EQ(t->open_plotter_context(0, 9, ~0ull, -1, &plotter), nullptr);
    GPUPlotterContextHandle context(plotter, t);

    script.fail_next(slot_create_plotter_streams, "BF365154");
    // A failed create throws without leaving a stream object alive.
    EXPECT_EQ(thrown_text([&] { GPUPlotterSession::create(t, plotter); }), "BF365154");
    EXPECT_EQ(script.live_plotter_streams, 0);

    {
        auto session = GPUPlotterSession::create(t, plotter);
        EXPECT_EQ(script.live_plotter_streams, 1);
        // One stream object per context.
        EXPECT_EQ(thrown_text([&] { GPUPlotterSession::create(t, plotter); }), "8C7E8A65");

        script.bucket_counts[127] = 77;
        script.item_counter = 5;
        uint32_t counts[128] = {};
        uint32_t counter = 0;
        session->read_bucket_counts(counts, &counter);
        EXPECT_EQ(counts[127], 77u);
        EXPECT_EQ(counter, 5u);

        // A failed step throws; the session still destroys its streams.
        script.fail_next(slot_run_fused_table_step, "A1C4872C");
        // The session still leaves scope normally after this throw, so its destructor must destroy
        // the streams exactly once.
        EXPECT_EQ(thrown_text([&] { session->run_fused_table_step(3); }), "A1C4872C");
    }
    EXPECT_EQ(script.live_plotter_streams, 0);
    EXPECT_EQ(script.calls(slot_destroy_plotter_streams), 1u);

    GPUProverContext* prover = nullptr;
    ASSERT_EQ(t->open_prover_context(0, ~0ull, -1, &prover), nullptr);
    GPUProverContextHandle prover_context(prover, t);
    auto stream = GPUProverSession::create(t, prover);
    EXPECT_EQ(thrown_text([&] { GPUProverSession::create(t, prover); }), "2019B7E8");
    // Resetting the owning pointer destroys the prover stream, and the live count drops to zero.
    stream.reset();
    EXPECT_EQ(script.live_prover_streams, 0);
}

TEST_F(ClientHandles, ScriptedProverAnswers)
{
    const GPUBackendTable* t = script.table();
    GPUProverContext* prover = nullptr;
    ASSERT_EQ(t->open_prover_context(0, ~0ull, -1, &prover), nullptr);
    GPUProverContextHandle context(prover, t);
    auto session = GPUProverSession::create(t, prover);

    gpu::ScriptedBackend::ProverAnswer answer;
    // Two records are queued, so count goes from 99 to 2 though out has room for 44.
    answer.records.resize(2);
    answer.records[1].words[25] = 0xDEADBEEF;
    answer.found = 1;
    script.prover_answers.push_back(answer);

    GPUProverOutput out[44] = {};
    uint64_t count = 99;
    uint32_t found = 0;
    const uint8_t zeros[32] = {};
    const uint16_t words[8] = {};
    ASSERT_EQ(t->run_prover(session->stream(), 12, zeros, words, zeros, zeros, nullptr, nullptr, nullptr, out, 44,
                            &count, nullptr, &found, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(found, 1u);
    EXPECT_EQ(out[1].words[25], 0xDEADBEEFu);

    count = 99;
    // The only queued answer went to the first call, so this one fails and leaves count at 99.
    EXPECT_STREQ(t->run_prover(session->stream(), 12, zeros, words, zeros, zeros, nullptr, nullptr, nullptr, out, 44,
                               &count, nullptr, nullptr, nullptr, nullptr),
                 "scripted: no answer");
    EXPECT_EQ(count, 99u);
}

}  // namespace
