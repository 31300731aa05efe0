#include "shell/files/FileUtil.h"

#include <fstream>

bool ReadWholeFile(const std::string& path, std::string& data)
{
    data.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    char buf[64 * 1024];
    while (in.read(buf, sizeof(buf)) || in.gcount() > 0)
        data.append(buf, static_cast<size_t>(in.gcount()));
    return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    return static_cast<bool>(out);
}
