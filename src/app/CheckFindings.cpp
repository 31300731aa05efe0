/*
 * Prints and counts each finding as it is added, then sums up the run from that count and the
 * joined notes.
 */
#include "app/CheckFindings.h"

void CheckFindings::Add(const std::string& file, const std::string& what, const std::string& todo)
{
    ++count_;
    std::fprintf(out_, "%s: %s \xE2\x80\x94 %s\n", file.c_str(), what.c_str(), todo.c_str());
    // Flushed at once, so findings show while later checks still run.
    std::fflush(out_);
}

int CheckFindings::Finish(const std::string& folder)
{
    std::string checked;
    for (const std::string& n : notes_)
        checked += (checked.empty() ? "" : "; ") + n;
    if (count_ == 0)
        std::fprintf(out_, "check: nothing wrong in %s (%s)\n", folder.c_str(), checked.c_str());
    else
        std::fprintf(out_, "check: %zu %s in %s (%s)\n", count_, count_ == 1 ? "problem" : "problems",
                     folder.c_str(), checked.c_str());
    std::fflush(out_);
    return count_ == 0 ? 0 : 1;
}
