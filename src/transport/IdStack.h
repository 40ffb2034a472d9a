// The process-wide socket stack: one object shared by every network component of the process.
// It exists exactly while at least one component holds a share; the first share creates it
// with the factory in StackClass, the last release frees it.
#pragma once

#include <cstdint>
#include <memory>

namespace korvalo {

// Time-outs are milliseconds as signed 32-bit integers, with two special values.
constexpr int32_t TimeoutDefault = -1;   // use the configured default
constexpr int32_t TimeoutInfinite = -2;  // no limit

class TIdStack {
public:
    TIdStack() = default;
    TIdStack(const TIdStack&) = delete;
    TIdStack& operator=(const TIdStack&) = delete;
    virtual ~TIdStack() = default;
};

using TIdStackClass = std::unique_ptr<TIdStack> (*)();

// The factory used by the next share that creates the stack. Thread-safe.
TIdStackClass StackClass();
void SetStackClass(TIdStackClass factory);

// The shared stack; null while no share is held (or no StackClass is set). A caller that holds
// a share may keep using the returned object until it releases that share.
TIdStack* GlobalStack() noexcept;

// Number of shares held in the process.
int StackUsers();

// Under one process-wide lock: count a user and create the stack for the first one.
void TakeStackShare();
// Under the same lock: uncount a user and free the stack when the count drops to 0.
void ReleaseStackShare() noexcept;

// Holds one share for its lifetime.
class TIdStackShare {
public:
    TIdStackShare() { TakeStackShare(); }
    TIdStackShare(const TIdStackShare&) = delete;
    TIdStackShare& operator=(const TIdStackShare&) = delete;
    ~TIdStackShare() { ReleaseStackShare(); }
};

}  // namespace korvalo
