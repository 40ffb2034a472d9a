// Feeds arbitrary bytes to the address scanners and the text form: nothing may crash, read out
// of bounds or hang, and every parsed item must have a text form and a header form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "coders/AddressParser.h"
#include "coders/IdCoderHeader.h"
#include "coders/IdEMailAddress.h"
#include "runtime/IdException.h"

using namespace korvalo;

namespace {

void UseItem(const TIdEMailAddressItem& item) {
    const std::string text = item.Text();
    // The text form of an item parses again (it may not give the same fields back, but it
    // must not crash); the header form is built from the fields as they are.
    TIdEMailAddressItem again;
    try {
        again.SetText(text);
    } catch (const EIdEmailParseError&) {
    }
    (void)EncodeMailbox(item, 'Q', bit8, "ISO-8859-1");
    (void)EncodeMailbox(item, 'B', bit8, "ISO-8859-1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            TIdEMailAddressItem item;
            try {
                item.SetText(input);
            } catch (const EIdEmailParseError&) {
            }
            UseItem(item);
            break;
        }
        case 1: {
            TIdEMailAddressList list;
            try {
                list.SetListText(input);
            } catch (const EIdEmailParseError&) {
            }
            for (int32_t i = 0; i < list.Count(); ++i) UseItem(*list.Items(i));
            (void)EncodeMailboxList(list, 'Q', bit8, "ISO-8859-1");
            // The strict reader: an accepted address never carries a line break into a command.
            TIdEMailAddressList strict;
            try {
                SetMailboxListStrict(strict, input, "Recipient");
            } catch (const EIdEmailParseError&) {
            }
            for (int32_t i = 0; i < strict.Count(); ++i) {
                if (strict.Items(i)->Address().find_first_of("\r\n") != std::string::npos)
                    __builtin_trap();
            }
            break;
        }
        default: {
            // Arbitrary fields straight into the text form: name before the first NUL byte,
            // address after it.
            const size_t split = input.find('\0');
            TIdEMailAddressItem item;
            item.SetName(std::string(input.substr(0, split)));
            if (split != std::string_view::npos)
                item.SetAddress(std::string(input.substr(split + 1)));
            UseItem(item);
            break;
        }
    }
    return 0;
}
