// Components: owners free what they own; destruction notices reach registered partners.
#include "runtime/Component.h"

#include <gtest/gtest.h>

#include <vector>

namespace korvalo {
namespace {

// Records its own address when destroyed and the address of each component it is told is being
// removed. The destructor body runs before the base class's, so an owner is recorded ahead of the
// components it still owns. The vectors are borrowed and must outlive the probes.
struct Probe : TComponent {
    Probe(TComponent* owner, std::vector<const void*>* freed, std::vector<const void*>* notices)
        : TComponent(owner), freed_(freed), notices_(notices) {}
    ~Probe() override { freed_->push_back(this); }
    void Notification(TComponent* component, TOperation op) override {
        if (op == TOperation::opRemove) notices_->push_back(component);
    }
    std::vector<const void*>* freed_;
    std::vector<const void*>* notices_;
};

TEST(Component, OwnerFreesItsComponents) {
    std::vector<const void*> freed, notices;
    auto* owner = new Probe(nullptr, &freed, &notices);
    auto* a = new Probe(owner, &freed, &notices);
    auto* b = new Probe(owner, &freed, &notices);
    EXPECT_EQ(owner->ComponentCount(), 2);
    // The addresses are copied while the objects exist. The order is a, deleted early, then owner,
    // then b, freed by the owner's base destructor; a second a would mean a double delete.
    const std::vector<const void*> expected{a, owner, b};
    delete a;  // freed early: the owner forgets it
    EXPECT_EQ(owner->ComponentCount(), 1);
    delete owner;
    EXPECT_EQ(freed, expected);
}

TEST(Component, FreeNotificationReachesThePartnerOnce) {
    std::vector<const void*> freed, notices;
    Probe watcher(nullptr, &freed, &notices);
    auto* watched = new Probe(nullptr, &freed, &notices);
    watched->FreeNotification(&watcher);
    watched->FreeNotification(&watcher);
    const std::vector<const void*> expected{watched};
    delete watched;
    EXPECT_EQ(notices, expected);

    auto* other = new Probe(nullptr, &freed, &notices);
    other->FreeNotification(&watcher);
    // Withdrawing the registration leaves the count at the one notice from before.
    other->RemoveFreeNotification(&watcher);
    delete other;
    EXPECT_EQ(notices.size(), 1u);
}

}  // namespace
}  // namespace korvalo
