/*
 * Pins the texts the runtime prints: GiB sizes with fixed decimals, shortened and escaped plot
 * paths, escaped and quoted strings, error texts built from errno or filesystem errors, and GPU
 * labels. The cases check that the output stays on one line and keeps its quotes balanced,
 * whatever bytes a path or name holds.
 */
#include "runtime/message_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

TEST(FormatGib, PrintsFixedDecimalsWithAPoint)
{
    struct Case {
        uint64_t bytes;
        int decimals;
        const char* text;
    };
    // The largest 64-bit value is just under 2^34 GiB, and at two decimals it rounds up to
    // 17179869184.00. 1000 GiB plus 512 MiB shows as 1000.50.
    const Case cases[] = {
        {0, 2, "0.00"},
        {1, 2, "0.00"},
        {1073741824, 2, "1.00"},
        {5368709120, 2, "5.00"},
        {1610612736, 3, "1.500"},
        {1073741824ull * 1000 + 536870912, 2, "1000.50"},
        {~uint64_t{0}, 2, "17179869184.00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_gib(c.bytes, c.decimals), c.text) << c.bytes;
    }
}

TEST(PlotDisplayPath, ShortensLongStemsAndKeepsDirectoryAndExtension)
{
    const std::string id = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        std::string path;
        std::string shown;
    };
    // A stem longer than eight characters keeps its first and last four around three dots, so nine
    // characters become eleven. The directory and extension are copied through unchanged.
    const Case cases[] = {
        {"/d1/" + id + ".fpt", "/d1/0123...cdef.fpt"},
        {"/d1/" + id + ".fpt_part", "/d1/0123...cdef.fpt_part"},
        {"/d.1/12345678.fpt", "/d.1/12345678.fpt"},      // 8 characters stay whole
        {"/d1/123456789.spt", "/d1/1234...6789.spt"},      // 9 become 11
        {"rel/dir/Tarvo.tmp", "rel/dir/Tarvo.tmp"},
        {"/d1/" + id, "/d1/0123...cdef"},                  // no extension: nothing added
        {"/d1/.hiddenfilename", "/d1/.hid...name"},        // a leading only dot is no extension
        {"/d1/abcdefghij.tar.gz", "/d1/abcd....tar.gz"},     // extension from the last dot
        {"/d1/", "/d1/"},
        // A name can never break the line it is printed in.
        {"/d1/a\nb.fpt", "/d1/a\\nb.fpt"},
        {"/d\x1b[2J/0123456789\t.fpt", "/d\\x1B[2J/0123...789\\t.fpt"},
        // Nor end its quotes early.
        {"/x/W\"q.fpt", "/x/W\\\"q.fpt"},
        {"/x/a\\\"b\\", "/x/a\\\\\\\"b\\\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plot_display_path(c.path), c.shown) << c.path;
    }
}

TEST(PrintableText, ShowsEveryControlCharacterEscapedAndKeepsTheRest)
{
    // The explicit length of 17 keeps the embedded NUL in the string. Control bytes, DEL and NUL
    // become escapes with upper-case hex, while the backslash, the space and the two UTF-8 bytes
    // of a non-ASCII letter pass unchanged.
    const std::string text("a\nb\rc\td\x01\x1b\x7f\0e\\f \xc3\xa4", 17);
    EXPECT_EQ(printable_text(text), "a\\nb\\rc\\td\\x01\\x1B\\x7F\\x00e\\f \xc3\xa4");
    EXPECT_EQ(quoted_path("/d/x\ny.fpt"), "\"/d/x\\ny.fpt\"");
    // Inside quotes a quote or a backslash is escaped, outside it is not.
    EXPECT_EQ(quoted_path("/x/W\"q"), "\"/x/W\\\"q\"");
    EXPECT_EQ(quoted_text("a\\n\n"), "\"a\\\\n\\n\"");
    EXPECT_EQ(printable_text("a\"b"), "a\"b");
}

TEST(FailureText, AFileSystemErrorIsToldByItsErrorAndItsQuotedPaths)
{
    const auto denied = std::make_error_code(std::errc::permission_denied);
    const std::string reason = denied.message();
    // A filesystem error is shown as the system's reason followed by each of its paths, quoted,
    // escaped and comma separated. Without paths only the reason remains, and any other exception
    // keeps its own text.
    EXPECT_EQ(failure_text(std::filesystem::filesystem_error("walk", "/d/\x1b", denied)),
              reason + ": \"/d/\\x1B\"");
    EXPECT_EQ(failure_text(std::filesystem::filesystem_error("rename", "/a", "/b\n", denied)),
              reason + ": \"/a\", \"/b\\n\"");
    EXPECT_EQ(failure_text(std::filesystem::filesystem_error("walk", denied)), reason);
    EXPECT_EQ(failure_text(std::runtime_error("Failed to read file \"x\"")), "Failed to read file \"x\"");
}

TEST(GpuLabel, NamesIndexDeviceNameAndId)
{
    GPUDeviceInfo device{};
    std::strcpy(device.name, "Model 3080");
    std::memcpy(device.uuid, "0123456789ABCDEF0123456789ABCDEF", 32);
    device.total_memory = 1;  // follows the ID without a NUL between them
    // Devices are numbered from 1 in the label, so index 0 shows #1 and index 11 shows #12.
    EXPECT_EQ(gpu_label(0, device), "#1 \"Model 3080\" (ID:0123456789ABCDEF0123456789ABCDEF)");
    EXPECT_EQ(gpu_label(11, device).substr(0, 5), "#12 \"");

    // A name that fills its whole field is not read beyond it.
    std::memset(device.name, 'N', sizeof device.name);
    EXPECT_EQ(gpu_label(0, device), "#1 \"" + std::string(256, 'N') + "\" (ID:0123456789ABCDEF0123456789ABCDEF)");
}

TEST(ErrorTexts, NameTheSystemError)
{
    EXPECT_EQ(error_text(ENOENT), "No such file or directory");
    errno = EACCES;
    EXPECT_EQ(last_error_text(), "Permission denied");

    struct Case {
        const char* name;
        const char* text;
    };
    for (Case c : {Case{"send", "send: Connection refused"}, Case{nullptr, "Connection refused"}}) {
        errno = ECONNREFUSED;
        try {
            throw_errno_error(c.name);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.text);
        }
    }

    testing::internal::CaptureStdout();
    errno = EAGAIN;
    log_errno("recv");
    std::string out = testing::internal::GetCapturedStdout();
    // The first nine characters of the captured line are not compared, so only the name, reason
    // and newline are pinned.
    EXPECT_EQ(out.substr(9), "recv: Resource temporarily unavailable\n") << out;
}
