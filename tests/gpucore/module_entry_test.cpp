// gpucore loaded as a host loads it: the one export, the table it hands out,
// the module's dynamic symbol table, and every slot next to the client's own.

#include "gpucore/module_entry.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>

#include <cstring>
#include <fstream>
#include <iostream>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/gpucore/fake_contexts.h"

namespace {

using namespace gpucore_test;

// Loaded once and kept, as a host keeps it: the table lives as long as the module.
void* module_handle()
{
    // A function-local static, so dlopen runs once and the handle is kept for the whole run and
    // never closed. RTLD_NOW binds every reference at load, so an unresolved symbol fails here,
    // not at a first call. RTLD_LOCAL keeps the module's symbols out of the lookup for later
    // loads. If the load fails, the handle stays null for every later call, and only the first
    // dlerror reports why.
    static void* const handle = dlopen(GPUCORE_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    return handle;
}

// Gives null when the module did not load, and dlsym gives null when the entry name is not
// exported. Each caller checks for null before calling through the pointer.
GPUCoreEntry module_entry()
{
    if (module_handle() == nullptr)
        return nullptr;
    return reinterpret_cast<GPUCoreEntry>(dlsym(module_handle(), gpucore_entry_name));
}

// Reads the i-th pointer-sized word of the table as if the table were an array of slot pointers in
// the order of slot_names. memcpy moves the bits without reading a function pointer through an
// object pointer. On a 64-bit target, i = 2 reads bytes 16 to 23.
const void* slot_address(const GPUBackendTable& t, unsigned i)
{
    const void* p = nullptr;
    std::memcpy(&p, reinterpret_cast<const char*>(&t) + i * sizeof(void*), sizeof(p));
    return p;
}

// Indexed by slot number, so the order must follow the table's layout, which slot_address walks by
// position. The array is sized by slot_count, so the compiler rejects a list longer than the
// table.
const char* const slot_names[slot_count] = {
    "get_device_count",        "get_device_info",          "open_prover_context",
    "open_plotter_context",    "register_host_memory",     "unregister_host_memory",
    "get_free_device_memory",  "get_prover_device_index",  "get_prover_total_memory",
    "get_prover_arena_size",   "get_prover_level_mask",    "get_prover_unfit_level_mask",
    "create_prover_stream",    "close_prover_context",     "run_prover",
    "destroy_prover_stream",   "get_plotter_device_index", "get_plotter_total_memory",
    "get_plotter_arena_size",  "get_plotter_tier_unfit",   "create_plotter_streams",
    "close_plotter_context",   "unpack_and_verify",        "generate_first_table",
    "run_fused_table_step",    "run_table_step",           "read_bucket_counts",
    "pack_table",              "download_entries",         "upload_data",
    "download_items",          "sync_download_stream",     "sync_upload_stream",
    "destroy_plotter_streams",
};

// Loads the module as a host would, then checks that it has one table, that the table lives inside
// the module, and that every slot is filled.
TEST(ModuleEntry, OneTableOfItsOwnForTheLifeOfTheModule)
{
    ASSERT_NE(module_handle(), nullptr) << dlerror();
    const GPUCoreEntry entry = module_entry();
    ASSERT_NE(entry, nullptr) << dlerror();
    const GPUBackendTable* table = entry();
    ASSERT_NE(table, nullptr);
    // A second call must hand back the same pointer, not build a new table.
    EXPECT_EQ(entry(), table);

    // Loading the module again gives the same module and the same table.
    void* again = dlopen(GPUCORE_MODULE_FILE, RTLD_NOW | RTLD_LOCAL);
    // dlopen of an object that is already loaded returns its existing handle and raises its
    // reference count. The dlclose below drops that count again, so the static handle still holds
    // the module and entry() stays callable.
    ASSERT_EQ(again, module_handle());
    dlclose(again);
    EXPECT_EQ(entry(), table);

    // The table and every slot live in the module, not in this program's copy
    // of the backend (which would mean the module's references were bound to
    // the program's symbols).
    Dl_info entry_info{};
    // dladdr fills dli_fbase with the load base of the object that holds an address. The entry's
    // base is the reference that the table and each slot are matched against.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(entry), &entry_info), 0);
    Dl_info info{};
    ASSERT_NE(dladdr(table, &info), 0);
    EXPECT_EQ(info.dli_fbase, entry_info.dli_fbase);
    EXPECT_NE(table, gpu::client_backend_table());
    // The entry hands out the table itself, which the module keeps behind its
    // two zero words.
    const auto* image = reinterpret_cast<const GPUBackendTableImage*>(reinterpret_cast<const char*>(table) -
                                                                      offsetof(GPUBackendTableImage, table));
    // The image is found by stepping back from the table by its offset inside
    // GPUBackendTableImage. Both words before the table must read zero.
    EXPECT_EQ(image->leading_zeros[0], 0u);
    EXPECT_EQ(image->leading_zeros[1], 0u);
    // For each slot: it is set, it lies in the module's image, and it differs from the client's
    // function in the same position.
    for (unsigned i = 0; i < slot_count; ++i) {
        const void* p = slot_address(*table, i);
        ASSERT_NE(p, nullptr) << slot_names[i];
        ASSERT_NE(dladdr(p, &info), 0) << slot_names[i];
        EXPECT_EQ(info.dli_fbase, entry_info.dli_fbase) << slot_names[i];
        EXPECT_NE(p, slot_address(*gpu::client_backend_table(), i)) << slot_names[i];
    }
}

// One exported dynamic symbol: its name and its ELF type (STT_FUNC, STT_OBJECT, and so on), taken
// from st_info.
struct DynamicSymbol {
    std::string name;
    unsigned char type;
};

// The defined global and weak symbols of an ELF-64 file's dynamic symbol table.
std::vector<DynamicSymbol> exported_symbols(const char* path)
{
    // Reads the whole file into memory. at() checks offset before size minus offset, so the sum
    // cannot overflow. With a 100-byte image, offset 90 and 20 bytes throw, because 20 is more
    // than the 10 bytes left.
    std::ifstream in(path, std::ios::binary);
    const std::string image{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto at = [&](uint64_t offset, uint64_t bytes) {
        if (offset > image.size() || bytes > image.size() - offset)
            throw std::runtime_error("truncated ELF file");
        return image.data() + offset;
    };
    Elf64_Ehdr eh;
    std::memcpy(&eh, at(0, sizeof(eh)), sizeof(eh));
    // Only the magic bytes and the 64-bit class are checked. The headers are then read in the
    // host's byte order.
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64)
        throw std::runtime_error("not an ELF-64 file");
    // Section header i lies at e_shoff plus i times e_shentsize, copied out so no unaligned struct
    // is read in place.
    auto section = [&](unsigned i) {
        Elf64_Shdr sh;
        std::memcpy(&sh, at(eh.e_shoff + uint64_t(i) * eh.e_shentsize, sizeof(sh)), sizeof(sh));
        return sh;
    };
    std::vector<DynamicSymbol> out;
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        const Elf64_Shdr sh = section(i);
        if (sh.sh_type != SHT_DYNSYM)
            continue;
        // The sh_link of a dynamic symbol section names the string table that holds its symbol
        // names.
        const Elf64_Shdr names = section(sh.sh_link);
        // Entry count is sh_size over the symbol size. Entry 0 is the reserved null symbol, so k
        // starts at 1.
        for (uint64_t k = 1; k < sh.sh_size / sizeof(Elf64_Sym); ++k) {
            Elf64_Sym sym;
            std::memcpy(&sym, at(sh.sh_offset + k * sizeof(Elf64_Sym), sizeof(sym)), sizeof(sym));
            const unsigned bind = ELF64_ST_BIND(sym.st_info);
            // Undefined entries are imports and local ones are not exported. Only global, weak and
            // unique definitions count.
            if (sym.st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK && bind != STB_GNU_UNIQUE))
                continue;
            // at() checks only the first byte of the name. strnlen caps the length at what is left
            // of the string table after st_name.
            const char* name = at(names.sh_offset + sym.st_name, 1);
            out.push_back({std::string(name, strnlen(name, names.sh_size - sym.st_name)), ELF64_ST_TYPE(sym.st_info)});
        }
    }
    return out;
}

TEST(ModuleEntry, ExportsTheEntryAlone)
{
    // Any exported name that contains a slot name as a substring fails. After that check, the only
    // symbol allowed is the entry itself, as a function.
    const std::vector<DynamicSymbol> symbols = exported_symbols(GPUCORE_MODULE_FILE);
    for (const DynamicSymbol& s : symbols)
        for (const char* slot : slot_names)
            EXPECT_EQ(s.name.find(slot), std::string::npos) << s.name;
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0].name, gpucore_entry_name);
    EXPECT_EQ(symbols[0].type, STT_FUNC);
}

// What one call did: the text it returned and what it wrote or changed.
struct Outcome {
    std::optional<std::string> text;
    std::vector<uint64_t> values;
    // The defaulted comparison needs both the text and every recorded value to match.
    bool operator==(const Outcome&) const = default;
};

// gtest finds this by argument-dependent lookup and uses it to print an Outcome when a comparison
// fails. The values are printed in hex.
void PrintTo(const Outcome& o, std::ostream* os)
{
    *os << (o.text ? "\"" + *o.text + "\"" : std::string("(no text)")) << " {";
    for (uint64_t v : o.values)
        *os << ' ' << std::hex << v;
    *os << " }";
}

// The text is copied at once, so the returned pointer need not outlive this call.
Outcome outcome(const char* text, std::vector<uint64_t> values = {})
{
    return {text != nullptr ? std::optional<std::string>(text) : std::nullopt, std::move(values)};
}

// Pointer bits as a value, so returned objects and cleared links can be compared inside an
// Outcome.
uint64_t bits(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Preloaded into every out-parameter. An output a slot leaves alone still reads as this pattern,
// so the two tables must agree on what they write as well as on what they return.
constexpr uint64_t untouched = 0xA5A5A5A5A5A5A5A5ull;
// Passed where a device index is expected, so that calls taking it fail in both tables without
// reaching a device.
constexpr int no_such_device = 1 << 20;

// slot indexes slot_names. call runs one scenario against whichever table it is given and records
// what happened.
struct SlotCase {
    unsigned slot;
    // Would reach device memory through the hand-made context on a machine with
    // a device; such calls run only where no device is present.
    bool device_work;
    // Runs once on the module's table and once on the client's, so it must build and free its own
    // objects each time.
    std::function<Outcome(const GPUBackendTable&)> call;
};

// A proving context with distinct fields, and one linked to a stream object.
const ContextFields fields{no_such_device, 0x123456789ull, 0x2345678ull, 0x2Bull, 0x14ull, true};

// Makes a fresh context from fields, reads one value through the given slot into a sentinel-filled
// word, frees the context, and returns the text and the word.
template <class Get>
Outcome prover_getter(Get get)
{
    GPUProverContext* ctx = make_prover_context(fields);
    uint64_t value = untouched;
    const char* text = get(ctx, &value);
    free_context(ctx);
    return outcome(text, {value});
}

// Same as prover_getter, on a plotting context made from the same fields.
template <class Get>
Outcome plotter_getter(Get get)
{
    GPUPlotterContext* ctx = make_plotter_context(fields);
    uint64_t value = untouched;
    const char* text = get(ctx, &value);
    free_context(ctx);
    return outcome(text, {value});
}

// Runs call on a plotting stream set whose context names no device.
Outcome on_plotter_streams(const std::function<Outcome(GPUPlotterStreams*)>& call)
{
    // The streams are freed first, then the context they are linked to.
    GPUPlotterContext* ctx = make_plotter_context(fields);
    GPUPlotterStreams* streams = make_plotter_streams(ctx);
    Outcome o = call(streams);
    free_streams(streams);
    free_context(ctx);
    return o;
}

// Builds one or more cases per slot. The test checks that the union covers every slot number.
std::vector<SlotCase> slot_cases()
{
    std::vector<SlotCase> cases;
    auto add = [&](unsigned slot, bool device_work, std::function<Outcome(const GPUBackendTable&)> call) {
        cases.push_back({slot, device_work, std::move(call)});
    };

    add(slot_get_device_count, false, [](const GPUBackendTable& t) {
        uint64_t count = untouched;
        return outcome(t.get_device_count(&count), {count});
    });
    // Tries a real-looking index, a far one and a negative one. info is filled with 0x5A, so
    // whatever the slot does not write shows in the first 8 bytes of the name and in total_memory.
    for (int device : {0, no_such_device, -1})
        add(slot_get_device_info, false, [device](const GPUBackendTable& t) {
            GPUDeviceInfo info;
            std::memset(&info, 0x5A, sizeof(info));
            const char* text = t.get_device_info(device, &info);
            uint64_t name = 0;
            std::memcpy(&name, info.name, sizeof(name));
            return outcome(text, {name, info.total_memory});
        });
    add(slot_open_prover_context, false, [](const GPUBackendTable& t) {
        // ctx starts as the sentinel, so the outcome shows whether a failed open still overwrites
        // the out-pointer.
        GPUProverContext* ctx = reinterpret_cast<GPUProverContext*>(untouched);
        return outcome(t.open_prover_context(no_such_device, 1ull << 30, -1, &ctx), {bits(ctx)});
    });
    add(slot_open_plotter_context, false, [](const GPUBackendTable& t) {
        GPUPlotterContext* ctx = reinterpret_cast<GPUPlotterContext*>(untouched);
        return outcome(t.open_plotter_context(no_such_device, 9, 1ull << 30, -1, &ctx), {bits(ctx)});
    });
    add(slot_register_host_memory, false, [](const GPUBackendTable& t) {
        std::vector<char> buffer(1 << 16);
        const char* text = t.register_host_memory(buffer.data(), buffer.size());
        // Unregistering is recorded as the bits of its returned text pointer. Module and client
        // texts differ in address, so the cases agree there only when both return null.
        if (text == nullptr)  // a device is present: give the pages back
            return outcome(text, {bits(t.unregister_host_memory(buffer.data()))});
        return outcome(text);
    });
    add(slot_unregister_host_memory, false, [](const GPUBackendTable& t) {
        std::vector<char> never_registered(64);
        // Unregistering memory that was never registered must fail, or succeed, the same way in
        // both tables.
        return outcome(t.unregister_host_memory(never_registered.data()));
    });
    add(slot_get_free_device_memory, false, [](const GPUBackendTable& t) {
        uint64_t free_bytes = untouched;
        return outcome(t.get_free_device_memory(no_such_device, &free_bytes), {free_bytes});
    });

    // The slot's function pointer is read from the table under test and passed to the shared
    // getter.
    add(slot_get_prover_device_index, false,
        [](const GPUBackendTable& t) { return prover_getter(t.get_prover_device_index); });
    add(slot_get_prover_total_memory, false,
        [](const GPUBackendTable& t) { return prover_getter(t.get_prover_total_memory); });
    add(slot_get_prover_arena_size, false,
        [](const GPUBackendTable& t) { return prover_getter(t.get_prover_arena_size); });
    add(slot_get_prover_level_mask, false,
        [](const GPUBackendTable& t) { return prover_getter(t.get_prover_level_mask); });
    add(slot_get_prover_unfit_level_mask, false,
        [](const GPUBackendTable& t) { return prover_getter(t.get_prover_unfit_level_mask); });
    // With linked, ctx already has a stream. The outcome records the out-pointer and whether ctx's
    // link still names the earlier stream, or is still null, after the call.
    for (bool linked : {true, false})
        add(slot_create_prover_stream, false, [linked](const GPUBackendTable& t) {
            GPUProverContext* ctx = make_prover_context(fields);
            GPUProverStream* existing = linked ? make_prover_stream(ctx) : nullptr;
            GPUProverStream* out = reinterpret_cast<GPUProverStream*>(untouched);
            const char* text = t.create_prover_stream(ctx, &out);
            Outcome o = outcome(text, {bits(out), uint64_t(stream_of(ctx) == existing)});
            free_stream(existing);
            free_context(ctx);
            return o;
        });
    // A null context is closed first and must be accepted. The stream is not freed by the close,
    // so free_stream releases it afterwards.
    add(slot_close_prover_context, false, [](const GPUBackendTable& t) {
        t.close_prover_context(nullptr);
        GPUProverContext* ctx = make_prover_context(fields);
        GPUProverStream* stream = make_prover_stream(ctx);
        t.close_prover_context(ctx);  // frees ctx and clears the stream's link
        Outcome o = outcome(nullptr, {bits(context_of(stream))});
        free_stream(stream);
        return o;
    });
    // Zero inputs and a record capacity of 0. Every output starts as the 0xA5 pattern, so the
    // outcome shows which outputs each table writes before failing.
    add(slot_run_prover, true, [](const GPUBackendTable& t) {
        GPUProverContext* ctx = make_prover_context(fields);
        GPUProverStream* stream = make_prover_stream(ctx);
        const uint8_t zeros[64] = {};
        const uint16_t words[8] = {};
        GPUProverOutput records[1];
        uint64_t count = untouched;
        uint8_t check[32];
        std::memset(check, 0xA5, sizeof(check));
        uint32_t found = 0xA5A5A5A5u, passed = 0xA5A5A5A5u, kind = 0xA5A5A5A5u;
        const char* text = t.run_prover(stream, 0, zeros, words, zeros, zeros, zeros, zeros, zeros, records, 0, &count,
                                        check, &found, &passed, &kind);
        Outcome o = outcome(text, {count, check[0], found, passed, kind});
        free_stream(stream);
        free_context(ctx);
        return o;
    });
    add(slot_destroy_prover_stream, false, [](const GPUBackendTable& t) {
        // Null must be accepted. The freshly made stream is freed by the slot, and the outcome is
        // the context's link left behind.
        t.destroy_prover_stream(nullptr);
        GPUProverContext* ctx = make_prover_context(fields);
        t.destroy_prover_stream(make_prover_stream(ctx));  // frees it and clears the context's link
        Outcome o = outcome(nullptr, {bits(stream_of(ctx))});
        free_context(ctx);
        return o;
    });

    add(slot_get_plotter_device_index, false,
        [](const GPUBackendTable& t) { return plotter_getter(t.get_plotter_device_index); });
    add(slot_get_plotter_total_memory, false,
        [](const GPUBackendTable& t) { return plotter_getter(t.get_plotter_total_memory); });
    add(slot_get_plotter_arena_size, false,
        [](const GPUBackendTable& t) { return plotter_getter(t.get_plotter_arena_size); });
    // fields sets tier_unfit to true and the local starts false, so a successful read records 1
    // and a failed one leaves 0.
    add(slot_get_plotter_tier_unfit, false, [](const GPUBackendTable& t) {
        GPUPlotterContext* ctx = make_plotter_context(fields);
        bool unfit = false;
        const char* text = t.get_plotter_tier_unfit(ctx, &unfit);
        free_context(ctx);
        return outcome(text, {uint64_t(unfit)});
    });
    // Mirrors the prover stream cases: a context with or without existing streams, and whether its
    // link changed.
    for (bool linked : {true, false})
        add(slot_create_plotter_streams, false, [linked](const GPUBackendTable& t) {
            GPUPlotterContext* ctx = make_plotter_context(fields);
            GPUPlotterStreams* existing = linked ? make_plotter_streams(ctx) : nullptr;
            GPUPlotterStreams* out = reinterpret_cast<GPUPlotterStreams*>(untouched);
            const char* text = t.create_plotter_streams(ctx, &out);
            Outcome o = outcome(text, {bits(out), uint64_t(streams_of(ctx) == existing)});
            free_streams(existing);
            free_context(ctx);
            return o;
        });
    // The context is freed by the close. The streams are not, so free_streams releases them after
    // their link is read.
    add(slot_close_plotter_context, false, [](const GPUBackendTable& t) {
        t.close_plotter_context(nullptr);
        GPUPlotterContext* ctx = make_plotter_context(fields);
        GPUPlotterStreams* streams = make_plotter_streams(ctx);
        t.close_plotter_context(ctx);
        Outcome o = outcome(nullptr, {bits(context_of(streams))});
        free_streams(streams);
        return o;
    });

    // These run only where no device is present, because the hand-made streams would otherwise
    // lead the call to device memory.
    add(slot_unpack_and_verify, true, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.unpack_and_verify(s, 1, 0)); });
    });
    add(slot_generate_first_table, true, [](const GPUBackendTable& t) {
        const uint8_t key[32] = {};
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.generate_first_table(s, key, 0)); });
    });
    add(slot_run_fused_table_step, true, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.run_fused_table_step(s, 1, 0)); });
    });
    add(slot_run_table_step, true, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.run_table_step(s, 3, 0, 0, 0)); });
    });
    add(slot_read_bucket_counts, true, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) {
            // 128 counts preset to the pattern. The first, the last and the item total show
            // whether anything was written.
            std::vector<uint32_t> counts(128, 0xA5A5A5A5u);
            uint32_t items = 0xA5A5A5A5u;
            const char* text = t.read_bucket_counts(s, counts.data(), &items);
            return outcome(text, {counts[0], counts[127], items});
        });
    });
    add(slot_pack_table, true, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.pack_table(s, 1)); });
    });
    // Refused before any device work: the capacity is below the counts' total.
    add(slot_download_entries, false, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) {
            // 128 counts of one total 128 entries against a capacity of 0, so the call is refused.
            const std::vector<uint32_t> counts(128, 1);
            uint8_t dst[16];
            return outcome(t.download_entries(s, 1, dst, 0, counts.data()));
        });
    });
    // Refused before any device work: more bytes than the upload area holds.
    add(slot_upload_data, false, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) {
            const uint8_t src[16] = {};
            return outcome(t.upload_data(s, 1, src, 974979073u));
        });
    });
    // Refused before any device work: table 1 has no park items.
    add(slot_download_items, false, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) {
            uint8_t dst[16];
            return outcome(t.download_items(s, 1, 0, dst, sizeof(dst), 1));
        });
    });
    // The stream objects have no device stream behind them, so the two sync slots are compared on
    // that case.
    add(slot_sync_download_stream, false, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.sync_download_stream(s)); });
    });
    add(slot_sync_upload_stream, false, [](const GPUBackendTable& t) {
        return on_plotter_streams([&](GPUPlotterStreams* s) { return outcome(t.sync_upload_stream(s)); });
    });
    add(slot_destroy_plotter_streams, false, [](const GPUBackendTable& t) {
        // Null must be accepted. Destroying the fresh set frees it and leaves the context's link
        // to be recorded.
        t.destroy_plotter_streams(nullptr);
        GPUPlotterContext* ctx = make_plotter_context(fields);
        t.destroy_plotter_streams(make_plotter_streams(ctx));
        Outcome o = outcome(nullptr, {bits(streams_of(ctx))});
        free_context(ctx);
        return o;
    });
    return cases;
}

// True only when the count call succeeds and reports at least one device.
bool device_present()
{
    uint64_t count = 0;
    return gpu::client_backend_table()->get_device_count(&count) == nullptr && count > 0;
}

// Each case runs on both tables and the outcomes must match. Cases marked device_work are left out
// when a device exists, since the fake contexts would then reach real device memory.
TEST(ModuleEntry, EverySlotBehavesAsTheClientsSlot)
{
    const GPUCoreEntry entry = module_entry();
    ASSERT_NE(entry, nullptr) << dlerror();
    const GPUBackendTable& module = *entry();
    const GPUBackendTable& client = *gpu::client_backend_table();
    const bool device = device_present();

    std::set<unsigned> covered;
    unsigned skipped = 0;
    for (const SlotCase& c : slot_cases()) {
        covered.insert(c.slot);
        if (c.device_work && device) {
            ++skipped;
            continue;
        }
        // The two calls may run in either order. Each builds and frees its own objects, so neither
        // sees the other's state.
        EXPECT_EQ(c.call(module), c.call(client)) << "slot " << c.slot << " " << slot_names[c.slot];
    }
    // Every slot number from 0 to slot_count minus 1 must have at least one case, even if it was
    // skipped here.
    EXPECT_EQ(covered.size(), size_t(slot_count));
    if (skipped > 0)
        std::cout << skipped << " calls that would reach device memory were left out: a device is present\n";
}

}  // namespace
