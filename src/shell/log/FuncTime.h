#pragma once
#include <cstdint>
#include <string>

// Scope timer for thread bodies: logs "<label> st!" when constructed and
// "<label> ed:<ms>!" when destroyed.
class FuncTime {
public:
    explicit FuncTime(std::string label);
    ~FuncTime();
    FuncTime(const FuncTime&) = delete;
    FuncTime& operator=(const FuncTime&) = delete;

private:
    uint32_t start_;
    std::string label_;
};
