// The base exception's helpers.
#include "runtime/Exception.h"

#include <new>

namespace korvalo {

std::string CurrentExceptionText() noexcept {
    try {
        // The active exception is rethrown to find its kind.
        try {
            throw;
        } catch (const Exception& e) {
            return e.Message();
        } catch (const std::bad_alloc&) {
            return "Out of memory";
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "Unknown error";
        }
    } catch (...) {
        // Copying the text itself ran out of memory.
        return {};
    }
}

}  // namespace korvalo
