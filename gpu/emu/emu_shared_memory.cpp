// Where the emulated shared memory lives. Every __shared__ variable is a
// thread-local in the section "emu_shared", so a worker thread's copy of the
// section is the shared memory of the block it runs; its address comes from
// the program's thread-local image. How much of it a kernel declares comes
// from the program's own symbol table: the function-local statics of the
// kernel that lie in the section.

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "gpu/emu/emu_internal.h"

// The section always exists, so its bounds are always defined.
static thread_local char section_anchor __attribute__((section("emu_shared"), used));

extern "C" {
extern char __start_emu_shared[] __attribute__((weak));
extern char __stop_emu_shared[] __attribute__((weak));
}

namespace gpu::emu {

namespace {

// The module whose thread-local image holds the section, and the calling
// thread's copy of that image.
struct TlsLookup {
    uintptr_t start;
    uintptr_t image;  // address of the image in the module
    unsigned char* thread_copy;
};

int find_tls(dl_phdr_info* info, size_t, void* arg)
{
    auto* look = static_cast<TlsLookup*>(arg);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_TLS)
            continue;
        const uintptr_t image = info->dlpi_addr + ph.p_vaddr;
        if (look->start >= image && look->start < image + ph.p_memsz) {
            look->image = image;
            look->thread_copy = static_cast<unsigned char*>(info->dlpi_tls_data);
            return 1;
        }
    }
    return 0;
}

// The program's symbols: function addresses and names, and the shared
// variables by name and size.
struct Symbols {
    bool loaded = false;
    std::unordered_map<uintptr_t, std::string> functions;  // run-time address to mangled name
    std::vector<std::pair<std::string, size_t>> shared;    // mangled name, bytes
    std::unordered_map<const void*, size_t> static_bytes;   // per kernel, once counted
};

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

void load(Symbols& s)
{
    s.loaded = true;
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
                      eh->e_shentsize == sizeof(ElfW(Shdr)) && eh->e_shoff + size_t(eh->e_shnum) * sizeof(ElfW(Shdr)) <= size &&
                      eh->e_shstrndx < eh->e_shnum;
    if (sane) {
        const auto* sh = reinterpret_cast<const ElfW(Shdr)*>(base + eh->e_shoff);
        const char* names = reinterpret_cast<const char*>(base + sh[eh->e_shstrndx].sh_offset);
        size_t shared_index = 0;
        const ElfW(Shdr)* symtab = nullptr;
        for (size_t i = 0; i < eh->e_shnum; ++i) {
            if (std::strcmp(names + sh[i].sh_name, "emu_shared") == 0)
                shared_index = i;
            if (sh[i].sh_type == SHT_SYMTAB)
                symtab = &sh[i];
        }
        if (symtab != nullptr && symtab->sh_link < eh->e_shnum && symtab->sh_offset + symtab->sh_size <= size) {
            const ElfW(Shdr)& strtab = sh[symtab->sh_link];
            const char* strings = reinterpret_cast<const char*>(base + strtab.sh_offset);
            const auto* syms = reinterpret_cast<const ElfW(Sym)*>(base + symtab->sh_offset);
            const size_t count = symtab->sh_size / sizeof(ElfW(Sym));
            const uintptr_t bias = load_bias();
            for (size_t i = 0; i < count; ++i) {
                const ElfW(Sym)& sym = syms[i];
                if (sym.st_name >= strtab.sh_size)
                    continue;
                const int type = ELF64_ST_TYPE(sym.st_info);
                if (type == STT_FUNC && sym.st_value != 0)
                    s.functions.emplace(bias + sym.st_value, strings + sym.st_name);
                else if (shared_index != 0 && sym.st_shndx == shared_index && sym.st_size > 0)
                    s.shared.emplace_back(strings + sym.st_name, size_t(sym.st_size));
            }
        }
    }
    munmap(map, size);
}

std::mutex symbols_mutex;
Symbols symbols;

Symbols& loaded_symbols()
{
    if (!symbols.loaded)
        load(symbols);
    return symbols;
}

}  // namespace

SharedRegion thread_shared_region()
{
    thread_local SharedRegion region;
    thread_local bool found = false;
    if (!found) {
        found = true;
        (void)&section_anchor;
        if (__start_emu_shared != nullptr && +__stop_emu_shared > +__start_emu_shared) {
            TlsLookup look{reinterpret_cast<uintptr_t>(__start_emu_shared), 0, nullptr};
            if (dl_iterate_phdr(find_tls, &look) == 1 && look.thread_copy != nullptr) {
                region.begin = look.thread_copy + (look.start - look.image);
                region.bytes = size_t(__stop_emu_shared - __start_emu_shared);
            }
        }
    }
    return region;
}

size_t kernel_static_shared_bytes(const void* kernel)
{
    std::lock_guard lock(symbols_mutex);
    Symbols& s = loaded_symbols();
    if (auto it = s.static_bytes.find(kernel); it != s.static_bytes.end())
        return it->second;
    size_t bytes = 0;
    auto fn = s.functions.find(reinterpret_cast<uintptr_t>(kernel));
    // A function-local static of function _Z<encoding> is _ZZ<encoding>E<name>.
    if (fn != s.functions.end() && fn->second.rfind("_Z", 0) == 0) {
        const std::string prefix = "_ZZ" + fn->second.substr(2) + "E";
        for (const auto& [name, size] : s.shared)
            if (name.rfind(prefix, 0) == 0)
                bytes += size;
    }
    s.static_bytes.emplace(kernel, bytes);
    return bytes;
}

std::string kernel_name(const void* kernel)
{
    std::lock_guard lock(symbols_mutex);
    Symbols& s = loaded_symbols();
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
