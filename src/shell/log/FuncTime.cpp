/*
 * Takes a tick reading at each end of a scope and logs the difference.
 */
#include "shell/log/FuncTime.h"

#include "shell/log/Log.h"
#include "shell/threads/TickCount.h"

FuncTime::FuncTime(std::string label) : start_(GetTickCount32()), label_(std::move(label))
{
    LOG_INFO("FuncTime::FuncTime", "{} st!", label_);
}

FuncTime::~FuncTime()
{
    // Unsigned subtraction survives a counter wrap: 0xFFFFFFF0 to 0x10 gives 32.
    const int32_t elapsed = static_cast<int32_t>(GetTickCount32() - start_);
    LOG_INFO("FuncTime::~FuncTime", "{} ed:{}!", label_, elapsed);
}
