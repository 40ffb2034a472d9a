// The stack of MIME boundaries a message reader keeps while it descends into nested
// multipart bodies (RFC 2046 5.1).
#pragma once

#include <string>

#include "runtime/StringList.h"

namespace korvalo {

class TIdMIMEBoundary {
  public:
    // The innermost boundary, or empty when the stack is empty.
    std::string Boundary() const { return list_.Empty() ? std::string() : list_[0]; }
    int32_t Count() const noexcept { return list_.Count(); }
    void Push(std::string boundary) { list_.Insert(0, std::move(boundary)); }
    // Removes the innermost boundary; does nothing on an empty stack.
    void Pop() {
        if (!list_.Empty()) list_.Delete(0);
    }
    void Clear() noexcept { list_.Clear(); }

  private:
    TStringList list_;
};

}  // namespace korvalo
