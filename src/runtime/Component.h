// Components: objects with an optional owner that frees them, and destruction notices for
// objects that keep a reference to a component they do not own.
#pragma once

#include <vector>

namespace korvalo {

enum class TOperation { opInsert, opRemove };

class TComponent {
  public:
    // An owned component is freed by its owner's destructor unless it is freed first.
    explicit TComponent(TComponent* owner = nullptr);
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    // Tells every component registered with FreeNotification, then frees the owned components.
    virtual ~TComponent();

    TComponent* Owner() const noexcept { return owner_; }
    int ComponentCount() const noexcept { return static_cast<int>(owned_.size()); }

    // `other` receives Notification(this, opRemove) when this component is destroyed, and this
    // component receives the same when `other` is destroyed. Registering twice counts once.
    void FreeNotification(TComponent* other);
    void RemoveFreeNotification(TComponent* other);

  protected:
    // Called while `component` is being destroyed; it must not be used beyond its address.
    virtual void Notification(TComponent* component, TOperation operation);

  private:
    void AddLink(TComponent* other);
    void RemoveLink(TComponent* other);

    TComponent* owner_;
    std::vector<TComponent*> owned_;
    std::vector<TComponent*> notified_;
};

}  // namespace korvalo
