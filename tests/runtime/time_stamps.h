/*
 * Replaces clock stamps at line starts with a fixed marker so that log output can be compared.
 */
#pragma once

#include <string>

// Replaces each "HH:MM:SS " at the start of a line with "<t>".
inline std::string mark_time_stamps(const std::string& out)
{
    auto is_stamp = [&](size_t at) {
        // A stamp is 9 characters, HH:MM:SS plus a space; the bounds check comes first, so the
        // indexing stays in range. The digits are not range-checked, so 99:99:99 counts as a
        // stamp.
        if (at + 9 > out.size() || out[at + 2] != ':' || out[at + 5] != ':' || out[at + 8] != ' ') {
            return false;
        }
        for (size_t i : {0, 1, 3, 4, 6, 7}) {
            if (out[at + i] < '0' || out[at + i] > '9') {
                return false;
            }
        }
        return true;
    };
    std::string marked;
    for (size_t at = 0; at < out.size();) {
        // Only a line start qualifies: "12:34:56 go\n" becomes "<t>go\n", while "a 12:34:56 b" is
        // left as it is.
        if ((at == 0 || out[at - 1] == '\n') && is_stamp(at)) {
            marked += "<t>";
            at += 9;
        } else {
            marked += out[at++];
        }
    }
    return marked;
}
