/*
 * Tests directory specifications and path patterns. parse_directory_spec turns an optional
 * comma-separated suffix plus a path into limits and allowed uses, and match_path_pattern matches
 * text against wildcard patterns one component at a time. expand_directory_pattern expands a
 * pattern over a real temporary tree that holds a symbolic-link cycle. The first two are checked
 * from tables; the third uses a fixture that builds the tree before each test and removes it
 * after.
 */
#include "app/directory_spec.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace {

// One row per spec; -1 is what is reported when no limit of that kind is given, and when error is
// set the other fields are not checked.
struct SpecCase {
    const char* spec;
    const char* error;  // nullptr: accepted
    int64_t size_limit;
    int64_t count_limit;
    int temp, plots, readonly;
};

// Sizes use binary units, so 1TB is 2^40 = 1099511627776 and 2TB twice that; N gives a plot count
// instead of a size. Empty fields are skipped, ~ inverts a type, and r combines only with a size.
// Text such as inf is not taken as a number, so ,inf fails on its letter i.
const SpecCase spec_cases[] = {
    {nullptr, nullptr, -1, -1, 1, 1, 0},
    {"", nullptr, -1, -1, 1, 1, 0},
    {",1TB", nullptr, 1099511627776, -1, 1, 1, 0},
    {",1tb", nullptr, 1099511627776, -1, 1, 1, 0},
    {",1.5g", nullptr, 1610612736, -1, 1, 1, 0},
    {",100N", nullptr, -1, 100, 1, 1, 0},
    {",1.5N", "Plot count limit must be integer", 0, 0, 0, 0, 0},
    {",100", "Directory space declaration requires a suffix", 0, 0, 0, 0, 0},
    {",-1GB", "Directory space limit can't be negative", 0, 0, 0, 0, 0},
    {",5XB", "Unknown directory space suffix: XB", 0, 0, 0, 0, 0},
    {",1TB,2TB", "Directory size limit specified more than once", 0, 0, 0, 0, 0},
    {",1N,2N", "Plot count limit specified more than once", 0, 0, 0, 0, 0},
    {",t", nullptr, -1, -1, 1, 0, 0},
    {",~t", nullptr, -1, -1, 0, 1, 0},
    {",tp", nullptr, -1, -1, 1, 1, 0},
    {",TF", nullptr, -1, -1, 1, 1, 0},
    {",t,p", "Directory type specified more than once", 0, 0, 0, 0, 0},
    {",r", nullptr, -1, -1, 0, 0, 1},
    {",r,1TB", nullptr, 1099511627776, -1, 0, 0, 1},
    {",rt", "Readonly directory type can't mix with other types", 0, 0, 0, 0, 0},
    {",rs", "Readonly directory type can't mix with other types", 0, 0, 0, 0, 0},
    {",~r", "Unknown directory type: ~r", 0, 0, 0, 0, 0},
    {",~", "Unknown directory type: ~", 0, 0, 0, 0, 0},
    {",x", "Unknown directory type: x", 0, 0, 0, 0, 0},
    {",s", nullptr, -1, -1, 0, 0, 0},
    {",~s", nullptr, -1, -1, 1, 1, 0},
    {",,2TB,,p,", nullptr, 2199023255552, -1, 0, 1, 0},
    // Sizes that do not fit the signed field are refused, not wrapped.
    {",9000PB", "Directory space limit is too large: 9000PB", 0, 0, 0, 0, 0},
    {",1e300TB", "Directory space limit is too large: 1e300TB", 0, 0, 0, 0, 0},
    {",1e30N", "Plot count limit must be integer", 0, 0, 0, 0, 0},
    {",inf", "Unknown directory type: i", 0, 0, 0, 0, 0},
};

}  // namespace

TEST(DirectorySpec, ParsesSpecificationsAndReportsErrors)
{
    for (const SpecCase& c : spec_cases) {
        // A missing spec is traced as (none), since SCOPED_TRACE needs text.
        SCOPED_TRACE(c.spec ? c.spec : "(none)");
        std::optional<std::string_view> spec;
        // No spec at all differs from an empty spec, though both give the defaults.
        if (c.spec)
            spec = c.spec;
        if (c.error) {
            try {
                parse_directory_spec(spec, "/data");
                // Reached only if no exception was thrown; any exception other than runtime_error
                // escapes and fails the test.
                ADD_FAILURE() << "accepted";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            continue;
        }
        const DirectorySpec d = parse_directory_spec(spec, "/data");
        EXPECT_EQ(d.path, fs::path("/data"));
        EXPECT_EQ(d.size_limit, c.size_limit);
        EXPECT_EQ(d.plot_count_limit, c.count_limit);
        EXPECT_EQ(d.temp_allowed, c.temp);
        EXPECT_EQ(d.plots_allowed, c.plots);
        EXPECT_EQ(d.readonly, c.readonly);
    }
    // The inner catch checks the message and rethrows, so EXPECT_THROW also sees the type; an
    // empty path is refused even with no spec.
    EXPECT_THROW(
        {
            try {
                parse_directory_spec(std::nullopt, "");
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Empty directory path");
                throw;
            }
        },
        std::runtime_error);
}

TEST(PathPattern, MatchesComponentsAndSeparators)
{
    struct Case {
        const char* pattern;
        const char* text;
        bool partial;
        bool expected;
    } cases[] = {
        {"", "", false, true},
        {"", "a", false, false},
        {"d?sk1", "disk1", false, true},
        {"d?sk1", "d/sk1", false, false},
        {"disk*", "disk12", false, true},
        {"disk*", "disk1/x", false, false},
        {"*/plots", "X/plots", false, true},
        {"*/plots", "X\\plots", false, true},
        {"*/plots", "X/Y/plots", false, false},
        {"**/plots", "X/plots", false, true},
        {"**/plots", "X/Y/plots", false, true},
        {"**/plots", "plots", false, false},
        {"**", "anything/below", false, true},
        {"*/plots", "X", true, true},     // could still lead to X/plots
        {"a/b", "a", true, true},
        {"a/b", "c", true, false},
        {"**/plots", "X/Y", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(match_path_pattern(c.pattern, c.text, c.partial), c.expected);
    }
}

// Builds a temporary tree with directories that do and do not match disk*, a path d/sk1 that only
// a separator-crossing ? would find, plots directories at several depths, a plain file and a link
// back to mnt.
class PatternTree : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root uses only the process id, so each test in one process reuses it; SetUp clears
        // it first.
        root = fs::temp_directory_path() / ("dirspec_test_" + std::to_string(::getpid()));
        fs::remove_all(root);
        for (const char* d : {"mnt/disk1/plots", "mnt/disk2", "mnt/d/sk1", "mnt/x/y/plots", "mnt/plots"})
            fs::create_directories(root / d);
        // disk3 has a name that disk* matches but is a file, so it must be left out.
        std::ofstream(root / "mnt/disk3");  // a file, never a directory match
        // A cycle: mnt/x/y/back points at mnt.
        fs::create_directory_symlink(root / "mnt", root / "mnt/x/y/back");
    }
    void TearDown() override { fs::remove_all(root); }

    // Sorted so the checks do not depend on listing order; the order produced by expansion is
    // tested separately below.
    std::vector<std::string> expand(const std::string& pattern)
    {
        std::vector<fs::path> list;
        expand_directory_pattern(pattern, list);
        std::vector<std::string> out;
        for (const auto& p : list)
            out.push_back(p.string());
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
};

TEST_F(PatternTree, ExpandsWildcards)
{
    const std::string m = (root / "mnt").string();
    EXPECT_EQ(expand(m + "/disk*"), (std::vector<std::string>{m + "/disk1", m + "/disk2"}));
    // A trailing separator gives the same result.
    EXPECT_EQ(expand(m + "/disk*/"), (std::vector<std::string>{m + "/disk1", m + "/disk2"}));
    // ? does not cross the separator, so d/sk1 is not found.
    EXPECT_EQ(expand(m + "/d?sk1"), (std::vector<std::string>{m + "/disk1"}));
    // * covers one level only, so x/y/plots and mnt/plots are not listed.
    EXPECT_EQ(expand(m + "/*/plots"), (std::vector<std::string>{m + "/disk1/plots"}));
    // Below "**" the symbolic-link cycle is walked once, not forever; through
    // it mnt/plots is also mnt/x/y/back/plots, a path the pattern matches.
    EXPECT_EQ(expand(m + "/**/plots"),
              (std::vector<std::string>{m + "/disk1/plots", m + "/x/y/back/plots", m + "/x/y/plots"}));
    // No match and no wildcard: the text as typed.
    EXPECT_EQ(expand(m + "/none*"), (std::vector<std::string>{m + "/none*"}));
    EXPECT_EQ(expand("/does/not/exist"), (std::vector<std::string>{"/does/not/exist"}));
    // An empty pattern yields nothing, not the empty text.
    EXPECT_TRUE(expand("").empty());
}

TEST_F(PatternTree, ParentsComeBeforeTheirChildren)
{
    std::vector<fs::path> list;
    expand_directory_pattern((root / "mnt" / "**").string(), list);
    // position returns the list size for a missing path; the ASSERT rules that out for mnt/x.
    auto position = [&](const fs::path& p) { return std::find(list.begin(), list.end(), p) - list.begin(); };
    ASSERT_LT(position(root / "mnt/x"), int64_t(list.size()));
    EXPECT_LT(position(root / "mnt/x"), position(root / "mnt/x/y"));
    EXPECT_LT(position(root / "mnt/x/y"), position(root / "mnt/x/y/plots"));
}

// A link that names a matching directory under a name that does not match
// (base/<alias> -> a/plots) must not hide a/plots from base/*/plots, whichever
// of the two the listing returns first; the directory is listed once.
TEST_F(PatternTree, ALinkAliasNeverHidesAMatchingDirectory)
{
    // The alias tree lives under root, so TearDown removes it with the rest.
    const fs::path base = root / "alias";
    fs::create_directories(base / "a/plots");
    fs::create_directories(base / "b/plots");
    // Several alias names, so that the listing returns the alias both
    // before and after "a".
    for (const char* alias : {"0", "c", "d", "m", "q", "z", "zz", "_"}) {
        SCOPED_TRACE(alias);
        // base/<alias>/plots does not exist, so the alias never matches; a/plots must still be
        // listed once.
        fs::create_directory_symlink(base / "a/plots", base / alias);
        EXPECT_EQ(expand((base / "*/plots").string()),
                  (std::vector<std::string>{(base / "a/plots").string(), (base / "b/plots").string()}));
        // Each alias is removed before the next, so only one exists at a time.
        fs::remove(base / alias);
    }
    // The alias of a matching directory under a matching name stands for it
    // only when the real name is not found first.
    fs::create_directory_symlink(base / "a", base / "link");
    // The expected list holds a/plots and not link/plots, each directory once.
    EXPECT_EQ(expand((base / "*/plots").string()),
              (std::vector<std::string>{(base / "a/plots").string(), (base / "b/plots").string()}));
}
