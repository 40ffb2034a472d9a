// The common base of the components of the mail and network layers.
#pragma once

#include "runtime/Component.h"

namespace korvalo {

class TIdBaseComponent : public TComponent {
  public:
    explicit TIdBaseComponent(TComponent* owner = nullptr) : TComponent(owner) {}
};

}  // namespace korvalo
