// Runs an emulated grid: blocks are taken from a counter by the launching
// thread and a few workers; inside a block every CUDA thread is a fiber. The
// block's scheduler resumes each live fiber in turn; a fiber runs until it
// reaches a barrier or ends, so one sweep over the fibers is one phase between
// barriers, and no thread passes a barrier before all have reached it.

#include <sys/mman.h>

#include <atomic>
#include <boost/context/fiber.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "gpu/emu/cuda_emu.h"
#include "gpu/emu/emu_device.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define EMU_ASAN 1
#endif

namespace ctx = boost::context;

namespace gpu::emu {

namespace {

thread_local const FiberThread* current_thread = nullptr;
thread_local const BlockFrame* current_block = nullptr;

constexpr size_t stack_bytes = 256 * 1024;

// Fiber stacks are kept per thread and reused from block to block; each has an
// inaccessible page below it.
struct StackPool {
    std::vector<ctx::stack_context> free;
    ~StackPool()
    {
        for (auto& s : free)
            munmap(static_cast<char*>(s.sp) - s.size - 4096, s.size + 4096);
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
        const size_t total = stack_bytes + 4096;
        void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (base == MAP_FAILED)
            throw std::bad_alloc();
        mprotect(base, 4096, PROT_NONE);
        ctx::stack_context s;
        s.size = stack_bytes;
        s.sp = static_cast<char*>(base) + total;
        return s;
    }
    void deallocate(ctx::stack_context& s) { stack_pool.free.push_back(s); }
};

struct Fiber : FiberThread {
    ctx::fiber context;  // the fiber while it is suspended
    ctx::fiber sink;     // the scheduler while the fiber runs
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

void run_block(const BlockFrame& frame, const std::function<void()>& body, std::vector<Fiber>& fibers)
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
            body();
#if EMU_ASAN
            __sanitizer_start_switch_fiber(nullptr, f.scheduler_stack, f.scheduler_stack_size);
#endif
            return std::move(f.sink);
        });
    }
    size_t live = n;
    while (live > 0) {
        for (size_t t = 0; t < n; ++t) {
            Fiber& f = fibers[t];
            if (!f.context)
                continue;
            current_thread = &f;
            running_fiber = &f;
#if EMU_ASAN
            void* fake = nullptr;
            __sanitizer_start_switch_fiber(&fake, f.stack_bottom, f.stack_size);
#endif
            f.context = std::move(f.context).resume();
#if EMU_ASAN
            __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
            if (!f.context)
                --live;
        }
    }
    running_fiber = nullptr;
    current_thread = nullptr;
    current_block = nullptr;
}

struct Grid {
    dim3 grid;
    dim3 block;
    const std::function<void()>* body;
    std::atomic<unsigned long long> next{0};
    unsigned long long count = 0;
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
        run_block(frame, *g.body, fibers);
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

void block_barrier()
{
    Fiber* f = running_fiber;
#if EMU_ASAN
    void* fake = nullptr;
    __sanitizer_start_switch_fiber(&fake, f->scheduler_stack, f->scheduler_stack_size);
#endif
    f->sink = std::move(f->sink).resume();
#if EMU_ASAN
    __sanitizer_finish_switch_fiber(fake, &f->scheduler_stack, &f->scheduler_stack_size);
#endif
}

void set_worker_threads(unsigned count) { workers().resize(count); }

cudaError_t run_grid(dim3 grid, dim3 block, const std::function<void()>& body)
{
    // A kernel that launches again from a fiber would wait for itself.
    if (running_fiber != nullptr)
        return cudaErrorLaunchFailure;
    Grid g;
    g.grid = grid;
    g.block = block;
    g.body = &body;
    g.count = 1ull * grid.x * grid.y * grid.z;
    workers().run(g);
    return cudaSuccess;
}

}  // namespace gpu::emu
