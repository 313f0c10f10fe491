// Where the emulated shared memory lives. Every __shared__ variable is a
// thread-local static carrying the tag "emu_shared" in its symbol name, so a
// worker thread's copies of them are the shared memory of the block it runs.
// The program's own symbol table says where they lie in the thread-local
// block and how large they are. Kernels carry the tag "emu_kernel": a
// variable whose name holds a kernel's name belongs to that kernel (declared
// in it, or in a device function instantiated for it, such as with one of its
// lambdas); a variable whose name holds no kernel's belongs to every kernel.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/emu/emu_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace gpu::emu {

namespace {

constexpr const char* shared_tag = "B10emu_shared";
constexpr const char* kernel_tag = "B10emu_kernel";

struct SharedVariable {
    std::string name;  // mangled
    size_t offset;     // in the program's thread-local block
    size_t bytes;
};

using Range = SharedPlan::Range;

// The program's symbols: function addresses and names, and the shared
// variables, also as merged ranges of the thread-local block.
struct Symbols {
    std::unordered_map<uintptr_t, std::string> functions;  // run-time address to mangled name
    std::vector<SharedVariable> shared;                    // by offset
    SharedPlan all;                                        // every variable
    std::unordered_map<const void*, SharedPlan> plans;     // per kernel, once made
    std::vector<unsigned char> junk;                       // the largest plan plus the largest shift
};

constexpr size_t max_shift = 4096;

// The variables picked, as merged ranges of the thread-local block.
template <class Pick>
std::vector<Range> ranges_of(const std::vector<SharedVariable>& shared, Pick pick)
{
    std::vector<Range> ranges;
    for (const SharedVariable& v : shared) {
        if (!pick(v))
            continue;
        if (!ranges.empty() && ranges.back().offset + ranges.back().bytes >= v.offset)
            ranges.back().bytes = std::max(ranges.back().bytes, v.offset + v.bytes - ranges.back().offset);
        else
            ranges.push_back({v.offset, v.bytes});
    }
    return ranges;
}

uintptr_t load_bias()
{
    uintptr_t bias = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            *static_cast<uintptr_t*>(arg) = info->dlpi_addr;
            return 1;  // the first module is the program
        },
        &bias);
    return bias;
}

void read_symbols(Symbols& s)
{
    const int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat(fd, &st) != 0 || size_t(st.st_size) < sizeof(ElfW(Ehdr))) {
        close(fd);
        return;
    }
    const size_t size = size_t(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED)
        return;
    const auto* base = static_cast<const unsigned char*>(map);
    const auto* eh = reinterpret_cast<const ElfW(Ehdr)*>(base);
    const bool sane = std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 && eh->e_shoff != 0 &&
                      eh->e_shentsize == sizeof(ElfW(Shdr)) &&
                      eh->e_shoff + size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) <= size;
    const ElfW(Shdr)* symtab = nullptr;
    const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
    for (size_t i = 0; sane && i < eh->e_shnum; ++i)
        if (sh[i].sh_type == SHT_SYMTAB)
            symtab = &sh[i];
    if (symtab != nullptr && symtab->sh_link < eh->e_shnum && symtab->sh_offset + symtab->sh_size <= size &&
        sh[symtab->sh_link].sh_offset + sh[symtab->sh_link].sh_size <= size) {
        const ElfW(Shdr)& strtab = sh[symtab->sh_link];
        const char* strings = reinterpret_cast<const char*>(base + strtab.sh_offset);
        const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + symtab->sh_offset);
        const size_t count = symtab->sh_size / sizeof(ElfW(Sym));
        const uintptr_t bias = load_bias();
        for (size_t i = 0; i < count; ++i) {
            const ElfW(Sym)& sym = syms[i];
            if (sym.st_name >= strtab.sh_size)
                continue;
            const char* name = strings + sym.st_name;
            const int type = ELF64_ST_TYPE(sym.st_info);
            if (type == STT_FUNC && sym.st_value != 0)
                s.functions.emplace(bias + sym.st_value, name);
            else if (type == STT_TLS && sym.st_size > 0 && std::strstr(name, shared_tag) != nullptr)
                s.shared.push_back({name, size_t(sym.st_value), size_t(sym.st_size)});
        }
    }
    munmap(map, size);
}

Symbols& symbols()
{
    static Symbols s = [] {
        Symbols loaded;
        read_symbols(loaded);
        std::sort(loaded.shared.begin(), loaded.shared.end(),
                  [](const SharedVariable& a, const SharedVariable& b) { return a.offset < b.offset; });
        loaded.all.ranges = ranges_of(loaded.shared, [](const SharedVariable&) { return true; });
        size_t bytes = 0;
        for (const Range& r : loaded.all.ranges)
            bytes += r.bytes;
        loaded.junk.resize(bytes + max_shift);
        fill_junk(loaded.junk.data(), loaded.junk.size(), junk_seed() ^ 0x5ca1ab1eull);
        return loaded;
    }();
    return s;
}

std::mutex symbols_mutex;

// The calling thread's copy of the program's thread-local block, asked for
// once a thread. No variable of that block carries sanitizer redzones, yet its
// shadow may still hold the marks of whatever the pages held before (the
// sanitizer runtime clears a new thread's stack but not its thread-local
// block, which lies in the same mapping); they are cleared here, before the
// thread runs its first block.
unsigned char* thread_block()
{
    struct Found {
        unsigned char* block = nullptr;
        size_t bytes = 0;
    } found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* arg) {
            auto* f = static_cast<Found*>(arg);
            f->block = static_cast<unsigned char*>(info->dlpi_tls_data);
            for (size_t i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_TLS)
                    f->bytes = info->dlpi_phdr[i].p_memsz;
            return 1;
        },
        &found);
#if defined(__SANITIZE_ADDRESS__)
    if (found.block != nullptr)
        ASAN_UNPOISON_MEMORY_REGION(found.block, found.bytes);
#endif
    return found.block;
}

}  // namespace

const SharedPlan& shared_plan(const void* kernel)
{
    Symbols& s = symbols();
    std::lock_guard lock(symbols_mutex);
    if (auto it = s.plans.find(kernel); it != s.plans.end())
        return it->second;
    auto fn = s.functions.find(reinterpret_cast<uintptr_t>(kernel));
    if (fn == s.functions.end() || fn->second.rfind("_Z", 0) != 0)
        return s.plans.emplace(kernel, s.all).first->second;  // every variable, none counted
    // The kernel's encoding, as its locals and its lambdas' types repeat it.
    const std::string encoding = fn->second.substr(2);
    // A function-local static of function _Z<encoding> is _ZZ<encoding>E<name>.
    const std::string own = "_ZZ" + encoding + "E";
    SharedPlan plan;
    plan.ranges = ranges_of(s.shared, [&](const SharedVariable& v) {
        return v.name.find(encoding) != std::string::npos || v.name.find(kernel_tag) == std::string::npos;
    });
    for (const SharedVariable& v : s.shared)
        if (v.name.rfind(own, 0) == 0)
            plan.static_bytes += v.bytes;
    return s.plans.emplace(kernel, std::move(plan)).first->second;
}

void fill_thread_shared(const SharedPlan& plan, size_t shift)
{
    const Symbols& s = symbols();
    thread_local unsigned char* block = thread_block();
    if (block == nullptr)
        return;
    const unsigned char* from = s.junk.data() + shift % max_shift;
    for (const Range& r : plan.ranges) {
        std::memcpy(block + r.offset, from, r.bytes);
        from += r.bytes;
    }
}

std::string kernel_name(const void* kernel)
{
    Symbols& s = symbols();
    auto fn = s.functions.find(reinterpret_cast<uintptr_t>(kernel));
    if (fn == s.functions.end())
        return "?";
    int status = 0;
    char* readable = abi::__cxa_demangle(fn->second.c_str(), nullptr, nullptr, &status);
    std::string name = status == 0 && readable != nullptr ? readable : fn->second;
    std::free(readable);
    return name;
}

}  // namespace gpu::emu
