// A process that logs and then ends by a fatal signal, for the log's test: the records it
// logged before must all be in its file.
//
//   vz_log_fatal_probe LOG_PATH RECORDS segv|abort|segv-in-thread

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/log/Log.h"

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    InitLogger(MainLoggerSlot(), argv[1], "main");
    const int records = std::atoi(argv[2]);
    const std::string how = argv[3];
    for (int i = 0; i < records; ++i)
        LOG_INFO("Probe", "[Probe] record {} of {}", i, records);
    if (how == "abort")
        std::abort();
    if (how == "segv-in-thread") {
        std::thread([] { std::raise(SIGSEGV); }).join();
        return 3;
    }
    std::raise(SIGSEGV);
    return 3;
}
