// Choosing the mining and plotting GPUs from "-g" and "-x" items.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "farm/gpus/gpu_selection.h"

namespace {

// Value-initialised, so the name keeps a terminating zero after strncpy.
GPUDeviceInfo device(const char* name, const char* uuid)
{
    GPUDeviceInfo d{};
    std::strncpy(d.name, name, sizeof d.name - 1);
    std::memcpy(d.uuid, uuid, sizeof d.uuid);
    d.total_memory = 8ull << 30;
    return d;
}

// Neither ID holds 3080 or 3090; only the second holds a 7.
const std::vector<GPUDeviceInfo> two_cards = {
    device("NVIDIA GeForce RTX 3080", "ABCDEF0011223344AABBCCDDEEFF0011"),
    device("NVIDIA GeForce RTX 3090", "FEDCBA9988776655FFEEDDCCBBAA9900"),
};
const std::string first = "#1 \"NVIDIA GeForce RTX 3080\" (ID:ABCDEF0011223344AABBCCDDEEFF0011)";
const std::string second = "#2 \"NVIDIA GeForce RTX 3090\" (ID:FEDCBA9988776655FFEEDDCCBBAA9900)";

// One selection scenario and its expected outcome.
struct Case {
    const char* what;
    size_t devices;                    // the first that many of two_cards
    std::vector<std::string> mining;   // "-g" names
    std::optional<std::string> plotting;  // "-x" name
    std::vector<int32_t> indices;      // chosen mining devices
    int32_t plotting_index;            // after the call; it starts at -1
    std::string error;                 // empty: no error
};

// Ambiguous "-g" and "-x" items end in different advice.
const std::string mining_advice = ". You can specify part of id instead of name to distinguish them";
const std::string plotting_advice = ". You can specify gpu index, part of name or part of id to distinguish them";

// The cases show the rules. A number from 1 to the device count is a 1-based index; any other
// number, 0 included, is matched as text. Text matches part of the name or ID, ignoring case, and
// an empty item matches every device. A repeated item, or two items landing on one device, is an
// error that names the later item first. Mining and plotting may share a device.
const Case cases[] = {
    {"name part", 2, {"3080"}, {}, {0}, -1, ""},
    {"index", 2, {"2"}, {}, {1}, -1, ""},
    {"order of the items", 2, {"2", "rtx 3080"}, {}, {1, 0}, -1, ""},
    {"ID part in lower case", 2, {"abcdef00"}, {}, {0}, -1, ""},
    {"digits beyond the count are text: 7 is only in the second ID", 2, {"7"}, {}, {1}, -1, ""},
    {"0 is text, found in both", 2, {"0"}, {}, {}, -1,
     "ERROR: More than one GPU match \"0\": \"" + first + ", " + second + mining_advice},
    {"name part of both, any case", 2, {"rtx"}, {}, {}, -1,
     "ERROR: More than one GPU match \"rtx\": \"" + first + ", " + second + mining_advice},
    {"empty name, one device", 1, {""}, {}, {0}, -1, ""},
    {"empty name, two devices", 2, {""}, {}, {}, -1,
     "ERROR: More than one GPU match \"\": \"" + first + ", " + second + mining_advice},
    {"repeated item", 2, {"1", "3090", "1"}, {}, {}, -1, "ERROR: \"1\" specified more than once"},
    {"index then a name of the same device", 2, {"1", "3080"}, {}, {}, -1,
     "ERROR: GPU " + first + " matches both \"3080\" and \"1\""},
    {"name then the index of the same device", 2, {"3080", "1"}, {}, {}, -1,
     "ERROR: GPU " + first + " matches both \"1\" and \"3080\""},
    {"beyond the 32-bit range is text", 2, {"99999999999"}, {}, {}, -1,
     "ERROR: No GPU matches \"99999999999\". Available GPUs: " + first + ", " + second},
    {"no device at all", 0, {"3080"}, {}, {}, -1, "ERROR: No GPU matches \"3080\""},
    {"mining and plotting on one device", 2, {"1"}, "1", {0}, 0, ""},
    {"plotting by name", 2, {}, "3090", {}, 1, ""},
    {"plotting by ID", 2, {}, "FFEEDD", {}, 1, ""},
    {"plotting name of both", 2, {}, "Rtx", {}, -1,
     "ERROR: More than one GPU match \"Rtx\": \"" + first + ", " + second + plotting_advice},
    {"plotting name of none", 2, {"2"}, "3070", {1}, -1,
     "ERROR: No GPU matches \"3070\". Available GPUs: " + first + ", " + second},
};

TEST(GpuSelection, ItemsChooseDevicesOrFailWithTheirMessage)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<GPUSpec> specs;
        for (const std::string& name : c.mining) specs.push_back({name, ~uint64_t{0}});
        std::optional<GPUSpec> plotting;
        if (c.plotting) plotting = GPUSpec{*c.plotting, ~uint64_t{0}};
        // Slots start at 99 so a slot the call never fills shows up.
        std::vector<int32_t> indices(specs.size(), 99);
        int32_t plotting_index = -1;
        std::string error;
        try {
            // Only the first c.devices cards are offered to the call.
            select_gpus(specs, std::span(two_cards.data(), c.devices), indices, plotting ? &*plotting : nullptr,
                        plotting_index);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        // Outputs are not checked after an error, since the call may have filled them partly.
        if (!c.error.empty()) continue;
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(plotting_index, c.plotting_index);
    }
}

// With no items, the preset indices and plotting index pass through untouched. One item with two
// result slots throws the code instead.
TEST(GpuSelection, WithoutItemsNothingChangesAndCountsMustAgree)
{
    std::vector<int32_t> all = {0, 1};
    int32_t plotting_index = 0;
    select_gpus({}, two_cards, all, nullptr, plotting_index);
    EXPECT_EQ(all, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(plotting_index, 0);

    const std::vector<GPUSpec> one = {{"1", ~uint64_t{0}}};
    std::vector<int32_t> two(2);
    try {
        select_gpus(one, two_cards, two, nullptr, plotting_index);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "89C18EB2");
    }
}

}  // namespace
