// The process-wide socket stack and its share count.
#include "transport/IdStack.h"

#include <atomic>
#include <mutex>

namespace korvalo {

namespace {
std::mutex& StackLock() {
    static std::mutex lock;  // constructed on first use, before any share can be taken
    return lock;
}
TIdStackClass g_stack_class = nullptr;  // guarded by StackLock()
int g_stack_users = 0;                  // guarded by StackLock()
std::unique_ptr<TIdStack> g_stack;      // guarded by StackLock()
std::atomic<TIdStack*> g_stack_view{nullptr};
}  // namespace

TIdStackClass StackClass() {
    std::lock_guard<std::mutex> guard(StackLock());
    return g_stack_class;
}

void SetStackClass(TIdStackClass factory) {
    std::lock_guard<std::mutex> guard(StackLock());
    g_stack_class = factory;
}

TIdStack* GlobalStack() noexcept { return g_stack_view.load(std::memory_order_acquire); }

int StackUsers() {
    std::lock_guard<std::mutex> guard(StackLock());
    return g_stack_users;
}

void TakeStackShare() {
    std::lock_guard<std::mutex> guard(StackLock());
    if (g_stack_users == 0 && g_stack_class != nullptr) {
        g_stack = g_stack_class();  // may throw: then no share is taken
        g_stack_view.store(g_stack.get(), std::memory_order_release);
    }
    ++g_stack_users;
}

void ReleaseStackShare() noexcept {
    std::lock_guard<std::mutex> guard(StackLock());
    if (g_stack_users > 0 && --g_stack_users == 0) {
        g_stack_view.store(nullptr, std::memory_order_release);
        g_stack.reset();
    }
}

}  // namespace korvalo
