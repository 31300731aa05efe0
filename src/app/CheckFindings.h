#pragma once
// The findings of the configuration test (--check): each one line on standard output,
// "<file>: <what is wrong> — <what to do>", printed as soon as it is found, and one summary
// line at the end that says what was looked at.
//
// Threads: the test's one thread. Lifetime: one per run of the test.

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

class CheckFindings {
public:
    explicit CheckFindings(std::FILE* out = stdout) : out_(out) {}

    // One finding: the file concerned, what is wrong with it, what to do.
    void Add(const std::string& file, const std::string& what, const std::string& todo);
    // A note for the summary line: something that was checked, or was not and why.
    void Note(const std::string& text) { notes_.push_back(text); }
    size_t Count() const { return count_; }

    // Prints the summary line for the program folder; the exit code: 0 without findings,
    // 1 otherwise.
    int Finish(const std::string& folder);

private:
    std::FILE* out_;
    size_t count_ = 0;
    std::vector<std::string> notes_;
};
