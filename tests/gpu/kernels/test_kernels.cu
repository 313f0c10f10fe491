#include "tests/gpu/kernels/test_kernels.h"

#include "gpu/cuda_platform.h"

namespace gpu::test {
namespace {

__global__ void block_sums_kernel(const uint32_t* in, uint32_t* sums)
{
    __shared__ uint32_t partial[1024];
    const unsigned t = threadIdx.x;
    partial[t] = in[blockIdx.x * blockDim.x + t];
    __syncthreads();
    for (unsigned half = blockDim.x / 2; half > 0; half /= 2) {
        if (t < half)
            partial[t] += partial[t + half];
        __syncthreads();
    }
    if (t == 0)
        sums[blockIdx.x] = partial[0];
}

__global__ void histogram_kernel(const uint32_t* in, size_t n, unsigned wrap, uint32_t* histogram,
                                 uint32_t* ticket, uint32_t* ticket_counts, uint32_t* or_mask)
{
    __shared__ uint32_t local[64];
    for (unsigned i = threadIdx.x; i < 64; i += blockDim.x)
        local[i] = 0;
    __syncthreads();
    for (size_t i = blockIdx.x * size_t(blockDim.x) + threadIdx.x; i < n; i += size_t(gridDim.x) * blockDim.x) {
        atomicAdd(&local[in[i] & 63], 1u);
        const unsigned mine = atomicInc(ticket, wrap);
        atomicAdd(&ticket_counts[mine], 1u);
        atomicOr(or_mask, 1u << (in[i] & 31));
    }
    __syncthreads();
    for (unsigned i = threadIdx.x; i < 64; i += blockDim.x)
        atomicAdd(&histogram[i], local[i]);
}

__global__ void persistent_squares_kernel(uint32_t* work_counter, unsigned items, const uint32_t* in,
                                          unsigned long long* out, uint32_t* items_per_block)
{
    __shared__ unsigned item;
    for (;;) {
        if (threadIdx.x == 0)
            item = atomicAdd(work_counter, 1u);
        __syncthreads();
        const unsigned mine = item;
        if (mine >= items)
            break;
        for (unsigned k = threadIdx.x; k < 32; k += blockDim.x) {
            const unsigned long long v = in[mine * 32 + k];
            out[mine * 32 + k] = v * v;
        }
        if (threadIdx.x == 0)
            items_per_block[blockIdx.x] += 1;
        // Nobody may take the next item into `item` while others still read it.
        __syncthreads();
    }
}

__global__ void serial_prefix_sum_kernel(const uint32_t* in, unsigned n, uint32_t* out)
{
    uint32_t sum = 0;
    for (unsigned i = 0; i < n; ++i) {
        sum += in[i];
        out[i] = sum;
    }
}

__global__ void rotate_kernel(const uint32_t* in, bool with_barrier, uint32_t* out)
{
    __shared__ uint32_t values[1024];
    const unsigned t = threadIdx.x;
    values[t] = in[t];
    if (with_barrier)
        __syncthreads();
    out[t] = values[(t + 1) % blockDim.x];
}

__global__ void intrinsics_kernel(const uint32_t* a, const uint32_t* b, unsigned n, uint32_t* popc, uint32_t* mulhi,
                                  uint32_t* swapped)
{
    const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= n)
        return;
    popc[i] = uint32_t(__popc(a[i]));
    mulhi[i] = __umulhi(a[i], b[i]);
    swapped[i] = byte_swap32(a[i]);
}

__global__ void ticket_kernel(uint32_t* counter, uint32_t* order)
{
    for (int round = 0; round < 2; ++round)
        order[atomicAdd(counter, 1u)] = threadIdx.x;
}

// Templates, as most of the backend's kernels are.
template <unsigned Words>
__global__ void unwritten_memory_kernel(uint32_t* shared_words)
{
    __shared__ uint32_t words[Words];
    if (threadIdx.x < 64) {
        shared_words[blockIdx.x * 64 + threadIdx.x] = words[threadIdx.x];
        words[threadIdx.x] = 0;  // the next block must not see this
    }
}

__global__ void skipped_barrier_kernel(uint32_t* out)
{
    if (threadIdx.x != 0)
        __syncthreads();
    out[threadIdx.x] = threadIdx.x;
}

template <unsigned Words>
__global__ void big_shared_kernel(uint32_t* out)
{
    __shared__ uint32_t words[Words];
    words[threadIdx.x] = threadIdx.x;
    __syncthreads();
    out[threadIdx.x] = words[(threadIdx.x + 1) % blockDim.x];
}

__global__ void trivial_kernel() {}

// Device buffers that give themselves back.
struct DeviceBuffers {
    void* held[8] = {};
    int count = 0;
    ~DeviceBuffers()
    {
        for (int i = 0; i < count; ++i)
            cudaFree(held[i]);
    }
    template <class T>
    cudaError_t alloc(T** p, size_t bytes)
    {
        cudaError_t e = cudaMalloc(reinterpret_cast<void**>(p), bytes);
        if (e == cudaSuccess)
            held[count++] = *p;
        return e;
    }
};

#define TRY(call)                                 \
    do {                                          \
        cudaError_t e_ = (call);                  \
        if (e_ != cudaSuccess)                    \
            return cudaGetErrorString(e_);        \
    } while (0)

}  // namespace

const char* run_block_sums(const uint32_t* in, unsigned blocks, unsigned threads, uint32_t* sums)
{
    DeviceBuffers d;
    uint32_t *din, *dsums;
    const size_t n = size_t(blocks) * threads;
    TRY(d.alloc(&din, n * 4));
    TRY(d.alloc(&dsums, blocks * 4));
    TRY(cudaMemcpy(din, in, n * 4, cudaMemcpyHostToDevice));
    TRY(launch_kernel(block_sums_kernel, dim3(blocks), dim3(threads), 0, nullptr, din, dsums));
    TRY(cudaMemcpy(sums, dsums, blocks * 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_histogram(const uint32_t* in, size_t n, unsigned blocks, unsigned threads, unsigned wrap,
                          uint32_t histogram[64], uint32_t* final_ticket, uint32_t* ticket_counts,
                          uint32_t* or_mask)
{
    DeviceBuffers d;
    uint32_t *din, *dhist, *dticket, *dcounts, *dmask;
    TRY(d.alloc(&din, n * 4));
    TRY(d.alloc(&dhist, 64 * 4));
    TRY(d.alloc(&dticket, 4));
    TRY(d.alloc(&dcounts, (size_t(wrap) + 1) * 4));
    TRY(d.alloc(&dmask, 4));
    TRY(cudaMemcpy(din, in, n * 4, cudaMemcpyHostToDevice));
    TRY(cudaMemsetAsync(dhist, 0, 64 * 4, nullptr));
    TRY(cudaMemsetAsync(dticket, 0, 4, nullptr));
    TRY(cudaMemsetAsync(dcounts, 0, (size_t(wrap) + 1) * 4, nullptr));
    TRY(cudaMemsetAsync(dmask, 0, 4, nullptr));
    TRY(launch_kernel(histogram_kernel, dim3(blocks), dim3(threads), 0, nullptr, din, n, wrap, dhist, dticket,
                      dcounts, dmask));
    TRY(cudaMemcpy(histogram, dhist, 64 * 4, cudaMemcpyDeviceToHost));
    TRY(cudaMemcpy(final_ticket, dticket, 4, cudaMemcpyDeviceToHost));
    TRY(cudaMemcpy(ticket_counts, dcounts, (size_t(wrap) + 1) * 4, cudaMemcpyDeviceToHost));
    TRY(cudaMemcpy(or_mask, dmask, 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_persistent_squares(const uint32_t* in, unsigned items, unsigned blocks, unsigned threads,
                                   uint64_t* out, uint32_t* items_per_block)
{
    DeviceBuffers d;
    uint32_t *din, *dcounter, *dper;
    unsigned long long* dout;
    TRY(d.alloc(&din, size_t(items) * 32 * 4));
    TRY(d.alloc(&dout, size_t(items) * 32 * 8));
    TRY(d.alloc(&dcounter, 4));
    TRY(d.alloc(&dper, size_t(blocks) * 4));
    cudaStream_t stream;
    TRY(cudaStreamCreate(&stream));
    struct StreamGuard {
        cudaStream_t s;
        ~StreamGuard() { cudaStreamDestroy(s); }
    } guard{stream};
    TRY(cudaMemcpyAsync(din, in, size_t(items) * 32 * 4, cudaMemcpyHostToDevice, stream));
    TRY(cudaMemsetAsync(dcounter, 0, 4, stream));
    TRY(cudaMemsetAsync(dper, 0, size_t(blocks) * 4, stream));
    TRY(launch_kernel(persistent_squares_kernel, dim3(blocks), dim3(threads), 0, stream, dcounter, items, din, dout,
                      dper));
    TRY(cudaMemcpyAsync(out, dout, size_t(items) * 32 * 8, cudaMemcpyDeviceToHost, stream));
    TRY(cudaMemcpyAsync(items_per_block, dper, size_t(blocks) * 4, cudaMemcpyDeviceToHost, stream));
    TRY(cudaStreamSynchronize(stream));
    return nullptr;
}

const char* run_serial_prefix_sum(const uint32_t* in, unsigned n, uint32_t* out)
{
    DeviceBuffers d;
    uint32_t *din, *dout;
    TRY(d.alloc(&din, size_t(n) * 4));
    TRY(d.alloc(&dout, size_t(n) * 4));
    TRY(cudaMemcpy(din, in, size_t(n) * 4, cudaMemcpyHostToDevice));
    TRY(launch_kernel(serial_prefix_sum_kernel, dim3(1), dim3(1), 0, nullptr, din, n, dout));
    TRY(cudaMemcpy(out, dout, size_t(n) * 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_rotate(const uint32_t* in, unsigned threads, bool with_barrier, uint32_t* out)
{
    DeviceBuffers d;
    uint32_t *din, *dout;
    TRY(d.alloc(&din, size_t(threads) * 4));
    TRY(d.alloc(&dout, size_t(threads) * 4));
    TRY(cudaMemcpy(din, in, size_t(threads) * 4, cudaMemcpyHostToDevice));
    TRY(launch_kernel(rotate_kernel, dim3(1), dim3(threads), 0, nullptr, din, with_barrier, dout));
    TRY(cudaMemcpy(out, dout, size_t(threads) * 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_intrinsics(const uint32_t* a, const uint32_t* b, unsigned n, uint32_t* popc, uint32_t* mulhi,
                           uint32_t* swapped)
{
    DeviceBuffers d;
    uint32_t *da, *db, *dp, *dm, *ds;
    TRY(d.alloc(&da, size_t(n) * 4));
    TRY(d.alloc(&db, size_t(n) * 4));
    TRY(d.alloc(&dp, size_t(n) * 4));
    TRY(d.alloc(&dm, size_t(n) * 4));
    TRY(d.alloc(&ds, size_t(n) * 4));
    TRY(cudaMemcpy(da, a, size_t(n) * 4, cudaMemcpyHostToDevice));
    TRY(cudaMemcpy(db, b, size_t(n) * 4, cudaMemcpyHostToDevice));
    TRY(launch_kernel(intrinsics_kernel, dim3((n + 63) / 64), dim3(64), 0, nullptr, da, db, n, dp, dm, ds));
    TRY(cudaMemcpy(popc, dp, size_t(n) * 4, cudaMemcpyDeviceToHost));
    TRY(cudaMemcpy(mulhi, dm, size_t(n) * 4, cudaMemcpyDeviceToHost));
    TRY(cudaMemcpy(swapped, ds, size_t(n) * 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_ticket_order(unsigned threads, uint32_t* order)
{
    DeviceBuffers d;
    uint32_t *dcounter, *dorder;
    TRY(d.alloc(&dcounter, 4));
    TRY(d.alloc(&dorder, size_t(threads) * 8));
    TRY(cudaMemsetAsync(dcounter, 0, 4, nullptr));
    TRY(launch_kernel(ticket_kernel, dim3(1), dim3(threads), 0, nullptr, dcounter, dorder));
    TRY(cudaMemcpy(order, dorder, size_t(threads) * 8, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_unwritten_memory(unsigned blocks, uint32_t* shared_words, size_t words, uint32_t* device_words)
{
    DeviceBuffers d;
    uint32_t *dshared, *dfresh;
    TRY(d.alloc(&dshared, size_t(blocks) * 64 * 4));
    TRY(d.alloc(&dfresh, words * 4));
    TRY(cudaMemcpy(device_words, dfresh, words * 4, cudaMemcpyDeviceToHost));
    TRY(launch_kernel(unwritten_memory_kernel<64>, dim3(blocks), dim3(64), 0, nullptr, dshared));
    TRY(cudaMemcpy(shared_words, dshared, size_t(blocks) * 64 * 4, cudaMemcpyDeviceToHost));
    return nullptr;
}

const char* run_skipped_barrier(unsigned threads)
{
    DeviceBuffers d;
    uint32_t* dout;
    TRY(d.alloc(&dout, size_t(threads) * 4));
    TRY(launch_kernel(skipped_barrier_kernel, dim3(1), dim3(threads), 0, nullptr, dout));
    TRY(cudaDeviceSynchronize());
    return nullptr;
}

const char* run_shared_launch(size_t dynamic_bytes)
{
    DeviceBuffers d;
    uint32_t* dout;
    TRY(d.alloc(&dout, 64 * 4));
    TRY(launch_kernel(big_shared_kernel<10240>, dim3(1), dim3(64), dynamic_bytes, nullptr, dout));
    TRY(cudaDeviceSynchronize());
    return nullptr;
}

const char* run_shaped_launch(unsigned gx, unsigned gy, unsigned gz, unsigned bx, unsigned by, unsigned bz)
{
    TRY(launch_kernel(trivial_kernel, dim3(gx, gy, gz), dim3(bx, by, bz), 0, nullptr));
    TRY(cudaDeviceSynchronize());
    return nullptr;
}

}  // namespace gpu::test
