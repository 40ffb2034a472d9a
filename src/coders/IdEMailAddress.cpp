// E-mail addresses: text form, the entry scanner and the list scanner.
#include "coders/IdEMailAddress.h"

#include <algorithm>
#include <typeinfo>

#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "runtime/Text.h"

namespace korvalo {

namespace {

// RFC 5322 atext: letters, digits and ! # $ % & ' * + - / = ? ^ _ ` { | } ~, except the caret,
// which is written quoted.
bool IsAtomChar(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?_{}|~`").find(c) != std::string_view::npos;
}

bool IsPlainNameChar(char c) noexcept { return c == ' ' || IsAtomChar(c); }

// A quoted-string of RFC 5322 3.2.4: the text in double quotes, with a backslash before every
// double quote and every backslash.
std::string Quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The view without its leading bytes of value 32 or less.
std::string_view TrimLeftView(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) <= 32) ++i;
    return text.substr(i);
}

bool Contains(std::string_view text, std::string_view bytes) noexcept {
    return text.find_first_of(bytes) != std::string_view::npos;
}

// The bytes each scanner state stops at (see SetText).
constexpr std::string_view kCommentStops("()\\");
constexpr std::string_view kQuoteStops("\"\\");
constexpr std::string_view kBracketDomainStops(".>(");
constexpr std::string_view kBareDomainStops(".( ");
constexpr std::string_view kAddressStops("\"(@>");
constexpr std::string_view kNameStops("(\"< @\t");
constexpr std::string_view kEntryTriggers("(\"< @\t");

constexpr std::string_view kListStops(":;(\", \t");
constexpr std::string_view kListCommentStops("(\\)");

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEMailAddressItem

TIdEMailAddressItem::~TIdEMailAddressItem() {
    if (collection_ != nullptr) collection_->Detach(this);
}

int32_t TIdEMailAddressItem::Index() const noexcept {
    if (collection_ == nullptr) return -1;
    for (int32_t i = 0; i < collection_->Count(); ++i) {
        if (collection_->items_[static_cast<size_t>(i)].get() == this) return i;
    }
    return -1;
}

void TIdEMailAddressItem::Assign(const TIdEMailAddressItem& source) {
    if (typeid(source) != typeid(TIdEMailAddressItem)) {
        throw EConvertError(
            Format("Cannot assign a %s to a %s", {typeid(source).name(), typeid(*this).name()}));
    }
    address_ = source.address_;
    name_ = source.name_;
}

std::string TIdEMailAddressItem::Text() const {
    // The address form: local part and domain, in angle brackets when a name goes with it.
    std::string form;
    if (address_.empty()) {
        if (!name_.empty()) form = "<>";
    } else {
        const size_t at = address_.rfind('@');
        std::string_view local;
        std::string_view domain;
        if (at != std::string::npos) {
            local = std::string_view(address_).substr(0, at);
            domain = std::string_view(address_).substr(at);
        }
        // Only the first byte outside the atom characters decides: a dot there keeps the
        // dot-atom form, anything else needs a quoted local part (RFC 5322 3.4.1).
        const auto odd = std::find_if_not(local.begin(), local.end(), IsAtomChar);
        if (odd == local.end() || *odd == '.') {
            const std::string plain = std::string(local) + std::string(domain);
            form = name_.empty() ? plain : "<" + plain + ">";
        } else {
            // Built by append: GCC 12 at -O3 takes the chained + for an overlapping copy
            // (a false -Wrestrict).
            form = "<";
            form.append(Quoted(local)).append(domain).append(">");
        }
    }

    if (name_.empty() || name_ == UpperCase(address_)) return form;
    if (std::all_of(name_.begin(), name_.end(), IsPlainNameChar)) return name_ + " " + form;
    return Quoted(name_) + " " + form;
}

void TIdEMailAddressItem::SetText(std::string_view value) {
    address_.clear();
    name_.clear();
    std::string text = Trim(value);
    if (text.empty()) return;
    if (!Contains(text, kEntryTriggers)) {
        address_ = std::move(text);
        return;
    }

    int depth = 0;
    bool in_quote = false;
    bool in_address = false;
    bool angle_seen = false;
    bool at_seen = false;

    std::string_view rest(text);
    for (;;) {
        std::string_view stops;
        if (depth > 0) {
            stops = kCommentStops;
        } else if (in_quote) {
            stops = kQuoteStops;
        } else if (at_seen && angle_seen) {
            stops = kBracketDomainStops;
        } else if (at_seen) {
            stops = kBareDomainStops;
        } else if (in_address) {
            stops = kAddressStops;
        } else {
            stops = kNameStops;
        }
        const size_t pos = rest.find_first_of(stops);
        if (pos == std::string_view::npos) break;

        const char found = rest[pos];
        const std::string_view before = rest.substr(0, pos);
        std::string_view after = rest.substr(pos + 1);

        switch (found) {
            case ' ':
            case '\t':
                if (pos > 0) {
                    if (at_seen) {
                        address_ += Trim(before);
                    } else {
                        name_ += before;
                        name_ += found;
                    }
                }
                break;
            case '(':
                ++depth;
                if (!before.empty()) {
                    if (in_address) {
                        address_ += Trim(before);
                    } else if (depth == 1) {
                        name_ += before;
                    }
                }
                break;
            case ')':
                --depth;  // the comment text is dropped
                break;
            case '"':
                if (in_quote) {
                    if (angle_seen) {
                        address_ += Trim(before);
                    } else {
                        name_ += Trim(before);
                    }
                    in_quote = false;
                } else {
                    in_quote = true;
                    if (!before.empty()) {
                        if (in_address) {
                            address_ += Trim(before);
                        } else {
                            name_ += before;
                        }
                    }
                }
                break;
            case '<':
                name_ = Trim(name_ + std::string(before));
                angle_seen = true;
                in_address = true;
                break;
            case '>':
                in_address = false;
                at_seen = false;
                address_ += Trim(before);
                break;
            case '@':
                at_seen = true;
                if (!in_address && angle_seen) throw EIdEmailParseError("@ Outside address");
                in_address = true;
                address_ += before;
                address_ += '@';
                break;
            case '.':
                if (angle_seen) {
                    // Inside angle brackets blanks around the dots of the domain go.
                    address_ += Trim(before);
                    address_ += '.';
                    after = TrimLeftView(after);
                } else {
                    address_ += before;
                    address_ += '.';
                }
                break;
            case '\\':
                // A quoted pair (RFC 5322 3.2.1) inside a quoted string keeps the escaped byte;
                // inside a comment the pair is dropped with the comment. A backslash that ends
                // the text adds nothing.
                if (after.empty()) break;
                if (in_quote) {
                    if (in_address) {
                        address_ += before;
                        address_ += after[0];
                    } else {
                        name_ += before;
                        name_ += after[0];
                    }
                }
                after = after.substr(1);
                break;
            default:
                break;
        }
        rest = after;
    }

    // A bare address still open at the end takes the rest; anything else left over is dropped.
    if (in_address && !angle_seen) address_ += Trim(rest);
}

// ---------------------------------------------------------------------------------------------
// TIdEMailAddressList

TIdEMailAddressList::~TIdEMailAddressList() { Clear(); }

TIdEMailAddressItem* TIdEMailAddressList::Add() {
    items_.push_back(std::make_unique<TIdEMailAddressItem>());
    items_.back()->collection_ = this;
    return items_.back().get();
}

TIdEMailAddressItem* TIdEMailAddressList::Items(int32_t index) const {
    if (index < 0 || index >= Count()) {
        throw EListError(Format("List index out of bounds (%d)", {index}));
    }
    return items_[static_cast<size_t>(index)].get();
}

void TIdEMailAddressList::Delete(int32_t index) {
    TIdEMailAddressItem* item = Items(index);
    std::unique_ptr<TIdEMailAddressItem> owned = std::move(items_[static_cast<size_t>(index)]);
    items_.erase(items_.begin() + index);
    item->collection_ = nullptr;
}

void TIdEMailAddressList::Clear() {
    while (!items_.empty()) {
        std::unique_ptr<TIdEMailAddressItem> owned = std::move(items_.back());
        items_.pop_back();
        owned->collection_ = nullptr;
    }
}

void TIdEMailAddressList::Detach(TIdEMailAddressItem* item) noexcept {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
        if (it->get() == item) {
            (void)it->release();  // the item is being destroyed by its caller
            items_.erase(it);
            return;
        }
    }
}

void TIdEMailAddressList::SetListText(std::string_view value) {
    Clear();
    if (Trim(value).empty()) return;
    if (!Contains(value, kListStops)) {
        Add()->SetText(TrimLeft(value));
        return;
    }

    // An entry whose text form is empty (neither a name nor an at sign) is not kept.
    auto add_checked = [this](std::string_view entry) {
        TIdEMailAddressItem* item = Add();
        item->SetText(entry);
        const std::string read_back = Trim(item->Text());
        if (read_back.empty() || read_back == "<>") Delete(Count() - 1);
    };

    std::string pending;
    int depth = 0;
    bool in_quote = false;
    std::string_view rest(value);
    for (;;) {
        const std::string_view stops = depth > 0  ? kListCommentStops
                                       : in_quote ? kQuoteStops
                                                  : kListStops;
        const size_t pos = rest.find_first_of(stops);
        if (pos == std::string_view::npos) break;
        const char found = rest[pos];
        size_t consumed = pos + 1;
        switch (found) {
            case ')':
                --depth;
                pending += rest.substr(0, consumed);
                break;
            case ' ':
            case '\t':
                pending += rest.substr(0, consumed);
                break;
            case '"':
                pending += rest.substr(0, consumed);
                in_quote = !in_quote;
                break;
            case '(':
                ++depth;
                pending += rest.substr(0, consumed);
                break;
            case ',':
                pending += rest.substr(0, pos);
                add_checked(pending);
                pending.clear();
                break;
            case ':': {
                // A group label (RFC 5322 3.4) names no mailbox. One with an "@" in it is an
                // address that lost its separator ("b@y.org Bcc: evil@x.org"): taking it as a
                // label would drop the intended recipient without a word.
                const std::string label = Trim(pending + std::string(rest.substr(0, pos)));
                if (label.find('@') != std::string::npos) {
                    throw EIdEmailParseError("Group name \"" + label + "\" holds an @");
                }
                pending.clear();
                break;
            }
            case ';':
                pending += rest.substr(0, pos);
                if (!Trim(pending).empty()) {
                    Add()->SetText(TrimLeft(pending));
                    pending.clear();
                }
                break;
            case '\\':
                // Keep the quoted pair whole for the entry scanner.
                consumed = std::min(rest.size(), pos + 2);
                pending += rest.substr(0, consumed);
                break;
            default:
                break;
        }
        rest = rest.substr(consumed);
    }
    if (!Trim(pending).empty() || !Trim(rest).empty()) {
        add_checked(TrimLeft(pending + std::string(rest)));
    }
}

}  // namespace korvalo
