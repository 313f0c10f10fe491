// Whether a found file is usable, and what the first scan says about it.

#include "farm/disks/file_classification.h"
#include "tests/farm/farm_test_support.h"

using namespace farm_test;

namespace {

// Builds a plot record that always embeds plot_id_of(1) at version 2; sealed and matches default
// to true, so most cases only name the header-valid, sparse and completed flags.
ScannedFile plot_record(bool valid, bool sparse, bool completed, bool sealed = true, bool matches = true)
{
    ScannedFile f;
    f.file_type = plot_file;
    f.version = 2;
    f.header_valid = valid;
    f.sparse = sparse;
    f.completed = completed;
    f.sealed = sealed;
    f.check_value_matches = matches;
    f.plot_id = plot_id_of(1);
    return f;
}

// Temporary records default to unsealed with no matching check value; the cases turn both on to
// tell a clean finished temp file from a damaged one.
ScannedFile temp_record(bool valid, bool sealed = false, bool matches = false)
{
    ScannedFile f;
    f.file_type = temp_file;
    f.header_valid = valid;
    f.sealed = sealed;
    f.check_value_matches = matches;
    return f;
}

// One expected outcome: the usability classify_file must return for this file at this path, and
// the single line it must report on the first scan.
struct ClassifyCase {
    ScannedFile file;
    std::string path;
    bool usable;
    std::string warning;  // empty: none
};

// Shared tail of the extension warnings; for example, hint(".spt") yields `, it will be ignored,
// change extension to ".spt" to use this file`.
std::string hint(const char* extension)
{
    return std::string(", it will be ignored, change extension to \"") + extension + "\" to use this file";
}

}  // namespace

// Each case pairs header flags with a path: sparse plots belong under .spt, final plots under
// .fpt, and unfinished ones may also carry the _part suffix.
TEST(FileClassification, NamesMustFitWhatTheHeaderSays)
{
    // id is the uppercase hex of the id that plot_record embeds, lower_id differs from it only in
    // case, and other_id comes from a different plot, so the hex-name cases cover an exact match,
    // a case mismatch and a wrong id.
    const std::string id = crypto::hex_upper_32(plot_id_of(1).data());
    std::string lower_id = id;
    // The cast to unsigned char keeps std::tolower defined for chars with negative values.
    for (char& c : lower_id) c = char(std::tolower(static_cast<unsigned char>(c)));
    const std::string other_id = crypto::hex_upper_32(plot_id_of(2).data());

    // A default ScannedFile is rejected silently. Damaged plots stay usable under a plot extension
    // but not under .fpt.bak. A hex-looking name with the wrong id only warns and keeps the file
    // usable.
    const std::vector<ClassifyCase> cases = {
        {ScannedFile{}, "/d/x.fpt", false, ""},
        {temp_record(true), "/d/t/Tarvo.tmp", true, ""},
        {temp_record(false), "/d/t/Tarvo.tmp", true, "WARNING: Found partially copied or damaged temporary file \"/d/t/Tarvo.tmp\""},
        {temp_record(true, true, false), "/d/Tarvo.tmp", true,
         "WARNING: Found partially copied or damaged temporary file \"/d/Tarvo.tmp\""},
        {temp_record(true, true, true), "/d/Tarvo.tmp", true, ""},
        {temp_record(true), "/d/tarvo.tmp", false,
         "WARNING: Found temporary file with strange name \"/d/tarvo.tmp\", it will be ignored, delete this file if it "
         "is not needed"},
        {plot_record(false, false, false), "/d/x.fpt", true, "WARNING: Found partially copied or damaged plot \"/d/x.fpt\""},
        {plot_record(false, false, false), "/d/x.spt_part", true,
         "WARNING: Found partially copied or damaged plot \"/d/x.spt_part\""},
        {plot_record(false, false, false), "/d/x.fpt.bak", false,
         "WARNING: Found partially copied or damaged plot with strange extension \"/d/x.fpt.bak\", it will be ignored"},
        {plot_record(true, true, true), "/d/x.spt", true, ""},
        {plot_record(true, true, true), "/d/x.spt_part", false,
         "WARNING: Found completed sparse plot with wrong extension \"/d/x.spt_part\"" + hint(".spt")},
        {plot_record(true, true, true), "/d/x.fpt", false,
         "WARNING: Found sparse plot with strange extension \"/d/x.fpt\"" + hint(".spt")},
        {plot_record(true, true, false, false, false), "/d/x.spt_part", true, ""},
        {plot_record(true, true, false, false, false), "/d/x.spt", true, ""},
        {plot_record(true, true, false, false, false), "/d/x.fpt_part", false,
         "WARNING: Found uncompleted sparse plot with strange extension \"/d/x.fpt_part\"" + hint(".spt_part")},
        {plot_record(true, false, true), "/d/x.fpt", true, ""},
        {plot_record(true, false, true), "/d/x.fpt_part", false,
         "WARNING: Found completed final plot with wrong extension \"/d/x.fpt_part\"" + hint(".fpt")},
        {plot_record(true, false, true), "/d/x.spt", false,
         "WARNING: Found final plot with strange extension \"/d/x.spt\"" + hint(".fpt")},
        {plot_record(true, false, false, false, false), "/d/x.fpt", true, ""},
        {plot_record(true, false, false, false, false), "/d/x.fpt_part", true, ""},
        {plot_record(true, false, false, false, false), "/d/x.spt_part", false,
         "WARNING: Found uncompleted final plot with wrong extension \"/d/x.spt_part\"" + hint(".fpt_part")},
        {plot_record(true, false, true, true, false), "/d/x.fpt", true,
         "WARNING: Found partially copied or damaged plot \"/d/x.fpt\""},
        // The name check: a stem that reads like a hex id must spell the id exactly.
        {plot_record(true, false, true), "/d/" + id + ".fpt", true, ""},
        {plot_record(true, false, true), "/d/" + lower_id + ".fpt", true,
         "WARNING: Plot file name looks like hex \"/d/" + lower_id + ".fpt\" but does not match with embedded plot id \"" +
             id + "\""},
        {plot_record(true, false, false, false, true), "/d/" + other_id + ".fpt_part", true,
         "WARNING: Plot file name looks like hex \"/d/" + other_id +
             ".fpt_part\" but does not match with embedded plot id \"" + id + "\""},
        {plot_record(true, false, true), "/d/abcdefghijklmnopqrstuvwxyzabcdefghij.fpt", true, ""},
        {plot_record(true, false, true), "/d/plot-k32-2024-01-02-03-04-aaaaaaaaaaaaaaaa.fpt", true,
         "WARNING: Plot file name looks like hex \"/d/plot-k32-2024-01-02-03-04-aaaaaaaaaaaaaaaa.fpt\" but does not "
         "match with embedded plot id \"" + id + "\""},
    };
    for (const ClassifyCase& c : cases) {
        SCOPED_TRACE(c.path);
        // Each case runs twice, because usability must not depend on the first-scan flag; only the
        // reporting does.
        for (bool first : {true, false}) {
            std::vector<std::string> lines;
            const bool usable = classify_file(c.file, c.path, first, [&](const std::string& l) { lines.push_back(l); });
            EXPECT_EQ(usable, c.usable);
            // Warnings are expected only on the first scan. The streamed lines.front() is
            // evaluated only when the emptiness check fails, so it never reads an empty vector.
            if (first && !c.warning.empty())
                EXPECT_EQ(lines, std::vector<std::string>{c.warning});
            else
                EXPECT_TRUE(lines.empty()) << lines.front();
        }
    }
}
