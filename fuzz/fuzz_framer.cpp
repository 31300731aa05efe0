// MessageFramer: the byte stream of one TCP connection cut into messages. The first byte
// picks how the rest is cut into arrivals, as TCP may deliver it in any pieces. Checked:
// the buffer stays bounded, no message is empty, and when nothing was dropped no byte is
// lost or invented (the messages put together equal the stream, blanks aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "inbound/net/MessageFramer.h"

namespace {

std::vector<std::string> Frame(const char* p, size_t n, size_t piece, size_t& dropped)
{
    MessageFramer f;
    std::vector<std::string> out;
    dropped = 0;
    for (size_t off = 0; off < n; off += piece) {
        const size_t len = n - off < piece ? n - off : piece;
        dropped += f.Feed(p + off, len, out);
        if (f.Pending() > MessageFramer::kMaxMessage + len)
            std::abort();
    }
    const std::string rest = f.TakeRest();
    if (!rest.empty())
        out.push_back(rest);
    return out;
}

std::string NoBlanks(const std::string& s)
{
    std::string out;
    for (const char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\0')
            out.push_back(c);
    return out;
}

std::string Joined(const std::vector<std::string>& msgs)
{
    std::string all;
    for (const auto& m : msgs)
        all += m;
    return NoBlanks(all);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;
    size_t droppedWhole = 0, droppedCut = 0;
    const auto whole = Frame(p, n, n ? n : 1, droppedWhole);
    const auto cut = Frame(p, n, piece, droppedCut);
    for (const auto& m : cut)
        if (m.empty())
            std::abort();
    const std::string stream = NoBlanks(std::string(p, n));
    if (droppedWhole == 0 && Joined(whole) != stream)
        std::abort();
    if (droppedCut == 0 && Joined(cut) != stream)
        std::abort();
    return 0;
}
