/*
 * Keeps the catalogue's codes free of duplicates and turns a code that something needs into at
 * most one finding about its clip. Codes are compared in folded form, through a list that runs
 * parallel to the codes. The catalogue resolves the clip's path and ClipProbe judges the file; its
 * verdict picks the wording.
 */
#include "app/CheckRun.h"

#include <algorithm>

namespace {

// Lowers only ASCII A to Z, so the locale has no say and the bytes of UTF-8 letters stay as they
// are.
std::string Folded(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

CheckRun::CheckRun(const Options& opts, const std::string& folder, bool windowProgram)
    : opts_(opts), folder_(folder), windowProgram_(windowProgram), catalogue_(folder)
{
}

bool CheckRun::AddCode(const std::string& code, size_t entry, size_t& earlier)
{
    const std::string folded = Folded(code);
    const auto it = std::find(folded_.begin(), folded_.end(), folded);
    if (it != folded_.end()) {
        // Positions in both lists match, so the caller can pass this one to SetCodeEntry.
        earlier = static_cast<size_t>(it - folded_.begin());
        return false;
    }
    // The two lists must grow together: an element added to one alone would shift the positions
    // after it.
    codes_.push_back(Code{code, entry});
    folded_.push_back(folded);
    return true;
}

void CheckRun::RequireClip(const std::string& code, const std::string& neededBy)
{
    const std::string path = catalogue_.GetSoundFile(code);
    // Only chooses the advice for a missing clip, to correct the entry or to add one, so the codes
    // must have been added before.
    const bool listed = std::find(folded_.begin(), folded_.end(), Folded(code)) != folded_.end();
    const std::string which = "code " + Quoted(code) + ", " + neededBy;
    // Reported on each call with such a code, since there is no path by which the probe could
    // remember it.
    if (path.empty()) {
        findings_.Add(Path(kCatalogueName), which + ": the code names no file inside the voice folder",
                      "add an entry for the code to this file, naming its clip under voice/");
        return;
    }
    if (voiceMissing_)
        return;  // the folder itself is reported
    ClipProbe::Result r;
    if (!clips_.Probe(path, r))
        return;  // reported with the first code that named the file
    switch (r.verdict) {
    case ClipProbe::Verdict::Ok:
    // Not met here, as an empty path has already returned above.
    case ClipProbe::Verdict::NoPath:
        return;
    case ClipProbe::Verdict::Missing:
        findings_.Add(path, "missing: no clip for " + which,
                      listed ? "put the clip there, or correct the entry's \"path\" in sound_files.json"
                             : "put the clip there, or add an entry " + Quoted(code) +
                                   " to sound_files.json that names it");
        return;
    case ClipProbe::Verdict::NotAFile:
        findings_.Add(path, "not a regular file (" + which + ")", "put the clip file there");
        return;
    case ClipProbe::Verdict::Unreadable:
        findings_.Add(path, "cannot be read: " + r.detail + " (" + which + ")",
                      "make it readable by the user the terminal runs as");
        return;
    case ClipProbe::Verdict::Undecodable:
        findings_.Add(path, "does not decode: " + r.detail + " (" + which + ")",
                      "replace it with a WAV, FLAC, MP3, OGG or Opus clip");
        return;
    case ClipProbe::Verdict::Truncated:
        findings_.Add(path, "cut short: " + r.detail + " (" + which + ")",
                      "copy the clip again from its original recording (the copy broke off)");
        return;
    case ClipProbe::Verdict::Silent:
        findings_.Add(path, "holds no sound (" + which + ")", "replace it with the recorded clip");
        return;
    }
}
