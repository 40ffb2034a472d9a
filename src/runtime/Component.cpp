// Components.
#include "runtime/Component.h"

#include <algorithm>

namespace korvalo {

// Ownership is recorded on both sides: the child keeps owner_, and the owner lists the child in
// owned_. A component still listed when its owner dies is deleted, so it has to come from new.
TComponent::TComponent(TComponent* owner) : owner_(owner) {
    if (owner_ != nullptr) owner_->owned_.push_back(this);
}

TComponent::~TComponent() {
    // Notify first: a partner may drop its reference to us, or to a component we own.
    while (!notified_.empty()) {
        // The link is taken off both sides before the call, so neither partner later notifies one
        // that is gone.
        TComponent* other = notified_.back();
        notified_.pop_back();
        other->RemoveLink(this);
        other->Notification(this, TOperation::opRemove);
    }
    while (!owned_.empty()) {
        TComponent* child = owned_.back();
        owned_.pop_back();
        // With owner_ cleared, the child's destructor skips the owner step below and leaves this
        // half-destroyed owner alone.
        child->owner_ = nullptr;
        delete child;
    }
    if (owner_ != nullptr) {
        // Reached when a component is freed before its owner; leaving the entry would make the
        // owner delete it again.
        auto& siblings = owner_->owned_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        owner_->Notification(this, TOperation::opRemove);
    }
}

void TComponent::AddLink(TComponent* other) {
    if (std::find(notified_.begin(), notified_.end(), other) == notified_.end()) {
        notified_.push_back(other);
    }
}

void TComponent::RemoveLink(TComponent* other) {
    notified_.erase(std::remove(notified_.begin(), notified_.end(), other), notified_.end());
}

void TComponent::FreeNotification(TComponent* other) {
    if (other == nullptr || other == this) return;
    AddLink(other);
    other->AddLink(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
    if (other == nullptr) return;
    RemoveLink(other);
    other->RemoveLink(this);
}

void TComponent::Notification(TComponent*, TOperation) {}

}  // namespace korvalo
