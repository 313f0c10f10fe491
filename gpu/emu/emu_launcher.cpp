// Runs an emulated grid: blocks are taken from a counter by the launching
// thread and a few workers; inside a block every CUDA thread is a fiber. The
// block's scheduler resumes the fibers that may run in the schedule's order; a
// fiber runs until it reaches a barrier, an atomic operation or its end. A
// phase between barriers ends when no fiber may run: then every live fiber
// waits at a barrier and all are released, or some have ended, which is an
// error (a barrier not every thread reaches).

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "gpu/emu/cuda_emu.h"
#include "gpu/emu/emu_device.h"
#include "gpu/emu/emu_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define EMU_ASAN 1
#endif

namespace ctx = boost::context;

namespace gpu::emu {

namespace {

thread_local const FiberThread* current_thread = nullptr;
thread_local const BlockFrame* current_block = nullptr;

constexpr size_t stack_bytes = 256 * 1024;

constexpr size_t guard_bytes = 4096;

// A stack's mapping enters and leaves the pool with clean sanitizer shadow.
// A fiber's outermost frames never return (the fiber leaves by a switch), so
// their redzones stay marked on the stack; the runtime does not clear the
// shadow of memory handed back with munmap, and it does not clear it either
// for the thread-local block of a thread it starts. Pages of a freed stack
// that become another thread's thread-local block would then fail that
// thread's first accesses to it.
void clear_shadow([[maybe_unused]] void* base, [[maybe_unused]] size_t bytes)
{
#if EMU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(base, bytes);
#endif
}

// Fiber stacks are kept per thread and reused from block to block; each has an
// inaccessible page below it.
struct StackPool {
    std::vector<ctx::stack_context> free;
    ~StackPool()
    {
        for (auto& s : free) {
            char* base = static_cast<char*>(s.sp) - s.size - guard_bytes;
            clear_shadow(base, s.size + guard_bytes);
            munmap(base, s.size + guard_bytes);
        }
    }
};

thread_local StackPool stack_pool;

struct Fiber;
void note_stack(Fiber* f, const ctx::stack_context& s);

struct PooledStack {
    Fiber* owner;
    ctx::stack_context allocate()
    {
        ctx::stack_context s = take();
        note_stack(owner, s);
        return s;
    }
    ctx::stack_context take()
    {
        if (!stack_pool.free.empty()) {
            ctx::stack_context s = stack_pool.free.back();
            stack_pool.free.pop_back();
            return s;
        }
        const size_t total = stack_bytes + guard_bytes;
        void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED)
            throw std::bad_alloc();
        mprotect(base, guard_bytes, PROT_NONE);
        clear_shadow(base, total);  // the pages may carry an earlier mapping's marks
        ctx::stack_context s;
        s.size = stack_bytes;
        s.sp = static_cast<char*>(base) + total;
        return s;
    }
    void deallocate(ctx::stack_context& s) { stack_pool.free.push_back(s); }
};

enum class Yield { none, barrier, atomic };

struct Fiber : FiberThread {
    ctx::fiber context;  // the fiber while it is suspended
    ctx::fiber sink;     // the scheduler while the fiber runs
    Yield yielded = Yield::none;
#if EMU_ASAN
    const void* scheduler_stack = nullptr;
    size_t scheduler_stack_size = 0;
    const void* stack_bottom = nullptr;
    size_t stack_size = 0;
#endif
};

void note_stack([[maybe_unused]] Fiber* f, [[maybe_unused]] const ctx::stack_context& s)
{
#if EMU_ASAN
    f->stack_bottom = static_cast<const char*>(s.sp) - s.size;
    f->stack_size = s.size;
#endif
}

thread_local Fiber* running_fiber = nullptr;
// Set when a block is given up: a fiber still waiting leaves through this.
thread_local bool abandoning = false;
struct Abandoned {};

struct ScheduleSetting {
    Schedule order;
    uint64_t seed;
};

ScheduleSetting initial_schedule()
{
    ScheduleSetting s{Schedule::random, junk_seed()};
    if (const char* v = std::getenv("GPU_EMU_SCHEDULE"); v != nullptr && *v != 0) {
        if (std::strcmp(v, "forward") == 0)
            s.order = Schedule::forward;
        else if (std::strcmp(v, "reverse") == 0)
            s.order = Schedule::reverse;
        else if (std::strcmp(v, "random") != 0)
            std::fprintf(stderr, "GPU_EMU_SCHEDULE=%s is none of forward, reverse, random: random is used\n", v);
    }
    return s;
}

std::atomic<int> schedule_order{-1};

Schedule current_order()
{
    int o = schedule_order.load(std::memory_order_relaxed);
    if (o < 0) {
        static const ScheduleSetting initial = initial_schedule();
        int expected = -1;
        schedule_order.compare_exchange_strong(expected, int(initial.order));
        o = schedule_order.load();
    }
    return Schedule(o);
}

void resume(Fiber& f)
{
    running_fiber = &f;
#if EMU_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f.stack_bottom, f.stack_size);
#endif
    f.context = std::move(f.context).resume();
#if EMU_ASAN
    __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    running_fiber = nullptr;
}

// Runs one block; false when a barrier was not reached by every thread.
bool run_block(const BlockFrame& frame, const std::function<void()>& body, std::vector<Fiber>& fibers,
               Schedule order, uint64_t seed)
{
    const unsigned bx = frame.block_dim.x, by = frame.block_dim.y;
    const size_t n = size_t(bx) * by * frame.block_dim.z;
    fibers.clear();
    fibers.resize(n);
    current_block = &frame;
    for (size_t t = 0; t < n; ++t) {
        Fiber& f = fibers[t];
        f.thread_idx = {unsigned(t % bx), unsigned((t / bx) % by), unsigned(t / (size_t(bx) * by))};
        f.context = ctx::fiber(std::allocator_arg, PooledStack{&f}, [&f, &body](ctx::fiber&& sink) {
#if EMU_ASAN
            __sanitizer_finish_switch_fiber(nullptr, &f.scheduler_stack, &f.scheduler_stack_size);
#endif
            f.sink = std::move(sink);
            try {
                body();
            } catch (const Abandoned&) {
            }
            f.yielded = Yield::none;
#if EMU_ASAN
            __sanitizer_start_switch_fiber(nullptr, f.scheduler_stack, f.scheduler_stack_size);
#endif
            return std::move(f.sink);
        });
    }
    // ready: the fibers that may run in this phase, in the schedule's order.
    std::vector<uint32_t> ready(n), waiting;
    for (size_t t = 0; t < n; ++t)
        ready[t] = uint32_t(order == Schedule::reverse ? n - 1 - t : t);
    waiting.reserve(n);
    size_t ended = 0;
    bool sound = true;
    // The random order's picks: xorshift64* over the block's seed, scaled to
    // the list by a multiply (a pick costs a few cycles).
    uint64_t state = seed | 1;
    auto pick_below = [&state](size_t count) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return size_t(((state * 0x2545F4914F6CDD1Dull) >> 32) * count >> 32);
    };
    while (!ready.empty()) {
        if (order == Schedule::random) {
            // Any ready fiber may be next, after every yield.
            while (!ready.empty()) {
                const size_t pick = pick_below(ready.size());
                Fiber& f = fibers[ready[pick]];
                current_thread = &f;
                resume(f);
                if (f.context && f.yielded == Yield::atomic)
                    continue;
                if (f.context)
                    waiting.push_back(ready[pick]);
                else
                    ++ended;
                ready[pick] = ready.back();
                ready.pop_back();
            }
        } else {
            // Round robin in index order (or its reverse): a fiber that gave
            // way at an atomic goes on after the others had their turn.
            while (!ready.empty()) {
                size_t kept = 0;
                for (size_t i = 0; i < ready.size(); ++i) {
                    Fiber& f = fibers[ready[i]];
                    current_thread = &f;
                    resume(f);
                    if (f.context && f.yielded == Yield::atomic)
                        ready[kept++] = ready[i];
                    else if (f.context)
                        waiting.push_back(ready[i]);
                    else
                        ++ended;
                }
                ready.resize(kept);
            }
        }
        if (waiting.empty())
            break;
        if (ended > 0) {
            sound = false;
            break;
        }
        // Everyone is at the barrier: release them for the next phase. The
        // random order picks from the whole list, whatever its order.
        if (order == Schedule::forward)
            std::sort(waiting.begin(), waiting.end());
        else if (order == Schedule::reverse)
            std::sort(waiting.begin(), waiting.end(), std::greater<>());
        ready.swap(waiting);
        waiting.clear();
    }
    if (!sound) {
        // The threads still waiting leave their kernel through an exception.
        abandoning = true;
        for (uint32_t t : waiting) {
            current_thread = &fibers[t];
            resume(fibers[t]);
        }
        abandoning = false;
    }
    current_thread = nullptr;
    current_block = nullptr;
    return sound;
}

struct Grid {
    dim3 grid;
    dim3 block;
    const std::function<void()>* body;
    const void* kernel;
    const SharedPlan* shared;
    Schedule order;
    uint64_t seed;
    std::atomic<unsigned long long> next{0};
    unsigned long long count = 0;
    std::atomic<bool> failed{false};
};

void run_blocks(Grid& g)
{
    thread_local std::vector<Fiber> fibers;
    for (;;) {
        const unsigned long long i = g.next.fetch_add(1);
        if (i >= g.count)
            break;
        BlockFrame frame;
        frame.block_idx = {unsigned(i % g.grid.x), unsigned((i / g.grid.x) % g.grid.y),
                           unsigned(i / (1ull * g.grid.x * g.grid.y))};
        frame.block_dim = g.block;
        frame.grid_dim = g.grid;
        std::mt19937_64 rng(g.seed ^ (i * 0x9E3779B97F4A7C15ull));
        // Every block starts with junk in its shared memory, from a varying
        // place in the junk, so neighbouring blocks see different values.
        fill_thread_shared(*g.shared, size_t(rng() % 512) * 8);
        if (!run_block(frame, *g.body, fibers, g.order, rng())) {
            if (!g.failed.exchange(true))
                std::fprintf(stderr, "gpu emulator: in kernel %s, block (%u,%u,%u), some threads ended while others "
                             "wait at a barrier\n", kernel_name(g.kernel).c_str(), frame.block_idx.x, frame.block_idx.y,
                             frame.block_idx.z);
            g.next.store(g.count);  // the grid is given up
            break;
        }
    }
}

class Workers {
public:
    Workers() { resize(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1)); }
    ~Workers() { resize(0); }

    void resize(unsigned count)
    {
        std::lock_guard grid_lock(grid_mutex_);
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_)
            t.join();
        threads_.clear();
        stopping_ = false;
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this, seen = generation_] { loop(seen); });
    }

    void run(Grid& g)
    {
        std::lock_guard grid_lock(grid_mutex_);
        if (g.count == 1 || threads_.empty()) {  // nothing to share out
            run_blocks(g);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            grid_ = &g;
            ++generation_;
            busy_ = unsigned(threads_.size());
        }
        wake_.notify_all();
        run_blocks(g);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return busy_ == 0; });
        grid_ = nullptr;
    }

private:
    // seen: the last grid before this worker existed.
    void loop(unsigned long long seen)
    {
        for (;;) {
            Grid* g;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
                if (stopping_)
                    return;
                seen = generation_;
                g = grid_;
            }
            run_blocks(*g);
            std::lock_guard lock(mutex_);
            if (--busy_ == 0)
                done_.notify_all();
        }
    }

    std::mutex grid_mutex_;  // one grid at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;
    Grid* grid_ = nullptr;
    unsigned long long generation_ = 0;
    unsigned busy_ = 0;
    bool stopping_ = false;
};

Workers& workers()
{
    static Workers w;
    return w;
}

}  // namespace

const uint3& thread_index() noexcept { return current_thread->thread_idx; }
const BlockFrame& block_frame() noexcept { return *current_block; }

namespace {
void yield_to_scheduler(Yield why)
{
    Fiber* f = running_fiber;
    f->yielded = why;
#if EMU_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->scheduler_stack, f->scheduler_stack_size);
#endif
    f->sink = std::move(f->sink).resume();
#if EMU_ASAN
    __sanitizer_finish_switch_fiber(fake, &f->scheduler_stack, &f->scheduler_stack_size);
#endif
    f->yielded = Yield::none;
    if (abandoning)
        throw Abandoned{};
}
}  // namespace

void block_barrier()
{
    if (running_fiber != nullptr)
        yield_to_scheduler(Yield::barrier);
}

void preempt()
{
    if (running_fiber != nullptr)
        yield_to_scheduler(Yield::atomic);
}

void set_schedule(Schedule order) { schedule_order.store(int(order)); }

Schedule schedule() { return current_order(); }

void set_worker_threads(unsigned count) { workers().resize(count); }

cudaError_t run_grid(const void* kernel, dim3 grid, dim3 block, const std::function<void()>& body)
{
    // A kernel that launches again from a fiber would wait for itself.
    if (running_fiber != nullptr)
        return cudaErrorLaunchFailure;
    static std::atomic<uint64_t> launches{0};
    Grid g;
    g.grid = grid;
    g.block = block;
    g.body = &body;
    g.kernel = kernel;
    g.shared = &shared_plan(kernel);
    g.order = current_order();
    g.seed = junk_seed() + launches.fetch_add(1) * 0xD1B54A32D192ED03ull;
    g.count = 1ull * grid.x * grid.y * grid.z;
    workers().run(g);
    return g.failed ? cudaErrorLaunchFailure : cudaSuccess;
}

}  // namespace gpu::emu
