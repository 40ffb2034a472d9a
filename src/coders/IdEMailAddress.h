// E-mail addresses: one address with its display name, and an ordered list of them. Both parse
// free text written by a caller and give back the one-line text form of an address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Component.h"

namespace korvalo {

class TIdEMailAddressList;

// One address. It may belong to a TIdEMailAddressList (which then owns it) or stand alone.
// Destroying an item that belongs to a list removes it from that list.
class TIdEMailAddressItem {
  public:
    TIdEMailAddressItem() = default;
    TIdEMailAddressItem(const TIdEMailAddressItem&) = delete;
    TIdEMailAddressItem& operator=(const TIdEMailAddressItem&) = delete;
    virtual ~TIdEMailAddressItem();

    const std::string& Address() const noexcept { return address_; }
    void SetAddress(std::string value) { address_ = std::move(value); }
    const std::string& Name() const noexcept { return name_; }
    void SetName(std::string value) { name_ = std::move(value); }

    // The one-line text form: the address, with the display name in front of it when there
    // is one; local part and name are quoted where RFC 5322 atoms do not suffice.
    std::string Text() const;
    // Parses free text ("Name <local@domain>", "local@domain (comment)", ...) into Address and
    // Name. Raises EIdEmailParseError ("@ Outside address") for an at sign after the closing
    // angle bracket; Address and Name then keep what was parsed before it.
    void SetText(std::string_view value);

    // Copies Address and Name from an item of exactly this class; any other source raises
    // EConvertError.
    virtual void Assign(const TIdEMailAddressItem& source);

    // The list this item belongs to, or null; its position there, or -1.
    TIdEMailAddressList* Collection() const noexcept { return collection_; }
    int32_t Index() const noexcept;

  private:
    friend class TIdEMailAddressList;

    std::string address_;
    std::string name_;
    TIdEMailAddressList* collection_ = nullptr;
};

// An ordered list of addresses; duplicates allowed, no sorting. The list owns its items.
class TIdEMailAddressList {
  public:
    explicit TIdEMailAddressList(TComponent* owner = nullptr) : owner_(owner) {}
    TIdEMailAddressList(const TIdEMailAddressList&) = delete;
    TIdEMailAddressList& operator=(const TIdEMailAddressList&) = delete;
    ~TIdEMailAddressList();

    TComponent* Owner() const noexcept { return owner_; }

    // Appends a new empty item and returns it (owned by the list).
    TIdEMailAddressItem* Add();
    int32_t Count() const noexcept { return static_cast<int32_t>(items_.size()); }
    // Raises EListError ("List index out of bounds (%d)") outside 0..Count()-1.
    TIdEMailAddressItem* Items(int32_t index) const;
    // Destroys the item at `index`; the others keep their order.
    void Delete(int32_t index);
    void Clear();

    // Replaces the whole content by the entries of a list text: entries are separated by
    // commas or semicolons, a colon ends a group label, separators inside double quotes or
    // comments do not count. Entries without a name and without an address are dropped. An
    // EIdEmailParseError of one entry propagates; the items parsed so far, the failing one
    // included, stay in the list.
    void SetListText(std::string_view value);

  private:
    friend class TIdEMailAddressItem;
    // Called by an item's destructor: forgets the item without destroying it again.
    void Detach(TIdEMailAddressItem* item) noexcept;

    TComponent* owner_;
    std::vector<std::unique_ptr<TIdEMailAddressItem>> items_;
};

}  // namespace korvalo
