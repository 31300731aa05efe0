// vudazur-logcat [-f] [FILE...]: prints the terminal's scrambled log in clear.
// Lines that are not scrambled are passed through; standard input when no FILE is given;
// -f follows the current file across rotation, like tail -F.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "shell/log/Log.h"

namespace {

void PrintLine(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string text;
    if (UnscrambleLine(line, text))
        std::cout << text << '\n';
    else
        std::cout << line << '\n';
}

void Cat(std::istream& in)
{
    std::string line;
    while (std::getline(in, line))
        PrintLine(line);
    std::cout.flush();
}

// Follows `path`: prints what is appended, reopens when the file is replaced (rotation)
// or shrinks.
int Follow(const std::string& path)
{
    std::ifstream in;
    ino_t inode = 0;
    std::streamoff offset = 0;
    std::string partial;
    for (;;) {
        struct stat st {};
        bool exists = ::stat(path.c_str(), &st) == 0;
        if (exists && (!in.is_open() || st.st_ino != inode || st.st_size < offset)) {
            if (in.is_open()) {
                // Drain what the old file still holds before switching.
                std::string line;
                in.clear();
                while (std::getline(in, line))
                    PrintLine(partial + line), partial.clear();
            }
            in.close();
            in.clear();
            in.open(path, std::ios::binary);
            inode = st.st_ino;
            offset = 0;
            partial.clear();
        }
        if (in.is_open()) {
            in.clear();
            in.seekg(offset);
            std::string chunk;
            char buf[8192];
            while (in.read(buf, sizeof(buf)) || in.gcount() > 0)
                chunk.append(buf, static_cast<size_t>(in.gcount()));
            offset += static_cast<std::streamoff>(chunk.size());
            partial += chunk;
            size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                PrintLine(partial.substr(0, nl));
                partial.erase(0, nl + 1);
            }
            std::cout.flush();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bool follow = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-f") == 0)
            follow = true;
        else if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            std::cout << "Usage: vudazur-logcat [-f] [FILE...]\n";
            return 0;
        } else
            files.push_back(argv[i]);
    }
    if (files.empty()) {
        if (follow) {
            std::cerr << "vudazur-logcat: -f needs a FILE\n";
            return 2;
        }
        Cat(std::cin);
        return 0;
    }
    int rc = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        if (follow && i + 1 == files.size())
            return Follow(files[i]);
        std::ifstream in(files[i], std::ios::binary);
        if (!in) {
            std::cerr << "vudazur-logcat: cannot open " << files[i] << "\n";
            rc = 1;
            continue;
        }
        Cat(in);
    }
    return rc;
}
