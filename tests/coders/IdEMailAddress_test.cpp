// Address items and lists: text form, entry parsing, list parsing, list ownership.
#include "coders/IdEMailAddress.h"

#include <gtest/gtest.h>

#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"

namespace korvalo {
namespace {

struct TextFormCase {
    std::string name;
    std::string address;
    std::string text;
};

TEST(EMailAddressItemText, BuildsTheOneLineForm) {
    const TextFormCase cases[] = {
        {"John Smith", "js@example.org", "John Smith <js@example.org>"},
        {"Smith, John", "js@example.org", "\"Smith, John\" <js@example.org>"},
        {"J. Smith", "js@example.org", "\"J. Smith\" <js@example.org>"},
        {"", "js@example.org", "js@example.org"},
        {"", "john smith@example.org", "<\"john smith\"@example.org>"},
        {"JS@EXAMPLE.ORG", "js@example.org", "<js@example.org>"},
        {"John", "", "John <>"},
        {"", "postmaster", ""},
        // Only the first byte outside the atom set decides; a dot keeps the local part plain.
        {"", "first.last@example.org", "first.last@example.org"},
        {"", "first.last smith@example.org", "first.last smith@example.org"},
        // Quotes and backslashes are escaped in a quoted local part and a quoted name.
        {"", "a\"b\\c@example.org", "<\"a\\\"b\\\\c\"@example.org>"},
        {"Say \"hi\" \\o/", "a@example.org", "\"Say \\\"hi\\\" \\\\o/\" <a@example.org>"},
        // The caret is not an atom character here.
        {"", "a^b@example.org", "<\"a^b\"@example.org>"},
        // The last at sign splits local part and domain.
        {"", "a@b@example.org", "<\"a@b\"@example.org>"},
        // The name rule is a byte comparison with the upper-case address, not a
        // case-insensitive one.
        {"js@example.org", "js@example.org", "\"js@example.org\" <js@example.org>"},
    };
    for (const auto& c : cases) {
        TIdEMailAddressItem item;
        item.SetName(c.name);
        item.SetAddress(c.address);
        EXPECT_EQ(item.Text(), c.text) << "name=" << c.name << " address=" << c.address;
    }
}

struct ParseCase {
    std::string input;
    std::string name;
    std::string address;
};

TEST(EMailAddressItemParse, SplitsNameAndAddress) {
    const ParseCase cases[] = {
        {"js@example.org", "", "js@example.org"},
        {"John Smith <js@example.org>", "John Smith", "js@example.org"},
        {"\"Smith, John\" <js@example.org>", "Smith, John", "js@example.org"},
        {"js@example.org (John Smith)", "", "js@example.org"},
        {"John <js@example . org>", "John", "js@example.org"},
        {"John Doe", "John ", ""},
        {"postmaster", "", "postmaster"},
        {"", "", ""},
        {" \t\r\n ", "", ""},
        {"  js@example.org  ", "", "js@example.org"},
        // A blank right after a closing double quote is dropped.
        {"John \"Q\" Public <jqp@example.org>", "John QPublic", "jqp@example.org"},
        // Quoted pairs keep the escaped byte; comments vanish, nested ones too.
        {"\"A \\\"B\\\"\" <a@example.org>", "A \"B\"", "a@example.org"},
        {"John (the (real) one) <j@example.org>", "John", "j@example.org"},
        {"a@example.org (c\\)omment)", "", "a@example.org"},
        {"<js@example.org>", "", "js@example.org"},
        {"<js@example.org >", "", "js@example.org"},
        {"Name<a@b.c>", "Name", "a@b.c"},
        // Blanks before the at sign inside angle brackets stay.
        {"<js @example.org>", "", "js @example.org"},
        // Text after the closing angle bracket without an at sign is dropped.
        {"<a@example.org>trailer", "", "a@example.org"},
        // A backslash at the very end adds nothing.
        {"\"abc\\", "", ""},
        {"\"unterminated name", "", ""},
        {"(unterminated comment", "", ""},
    };
    for (const auto& c : cases) {
        TIdEMailAddressItem item;
        item.SetName("old");
        item.SetAddress("old@example.org");
        item.SetText(c.input);
        EXPECT_EQ(item.Name(), c.name) << "input=" << c.input;
        EXPECT_EQ(item.Address(), c.address) << "input=" << c.input;
    }
}

TEST(EMailAddressItemParse, AtSignAfterTheAddressIsAnError) {
    TIdEMailAddressItem item;
    test::ExpectThrowMessage<EIdEmailParseError>(
        [&] { item.SetText("Jo <js@example.org> x@example.org"); }, "@ Outside address");
    // What was parsed before the error stays.
    EXPECT_EQ(item.Name(), "Jo");
    EXPECT_EQ(item.Address(), "js@example.org");
}

TEST(EMailAddressItemParse, TextRoundTripsThroughItsOwnForm) {
    const char* names[] = {"", "John Smith", "Smith, John", "Say \"hi\" \\o/", "J. R. R."};
    const char* addresses[] = {"js@example.org", "john smith@example.org", "a\"b\\c@example.org",
                               "first.last@example.org"};
    for (const char* name : names) {
        for (const char* address : addresses) {
            TIdEMailAddressItem item;
            item.SetName(name);
            item.SetAddress(address);
            TIdEMailAddressItem back;
            back.SetText(item.Text());
            EXPECT_EQ(back.Name(), name) << item.Text();
            EXPECT_EQ(back.Address(), address) << item.Text();
        }
    }
}

TEST(EMailAddressItem, AssignCopiesFromItemsOfExactlyThisClass) {
    struct Derived : TIdEMailAddressItem {};
    TIdEMailAddressItem source;
    source.SetName("N");
    source.SetAddress("n@example.org");
    TIdEMailAddressItem target;
    target.Assign(source);
    EXPECT_EQ(target.Name(), "N");
    EXPECT_EQ(target.Address(), "n@example.org");

    Derived other;
    other.SetName("X");
    EXPECT_THROW(target.Assign(other), EConvertError);
    EXPECT_EQ(target.Name(), "N");
}

std::vector<std::string> Addresses(const TIdEMailAddressList& list) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < list.Count(); ++i) out.push_back(list.Items(i)->Address());
    return out;
}

struct ListCase {
    std::string input;
    std::vector<std::string> addresses;
};

TEST(EMailAddressListParse, SplitsEntries) {
    const ListCase cases[] = {
        {"a@example.org, b@example.org; c@example.org",
         {"a@example.org", "b@example.org", "c@example.org"}},
        {"Team: a@example.org, b@example.org;", {"a@example.org", "b@example.org"}},
        {"a@example.org,,b@example.org,", {"a@example.org", "b@example.org"}},
        {"postmaster, a@example.org", {"a@example.org"}},
        {"postmaster", {"postmaster"}},
        {"", {}},
        {"  \t ", {}},
        // Separators inside double quotes or comments do not count.
        {"\"Smith, John\" <js@example.org>", {"js@example.org"}},
        {"js@example.org (Smith, John)", {"js@example.org"}},
        {"\"a;b\" <a@example.org>, (x,y) b@example.org", {"a@example.org", "b@example.org"}},
        // An escaped quote inside a quoted name does not end the quote.
        {"\"a\\\", b\" <a@example.org>", {"a@example.org"}},
        // An entry with a name but no address reads back as "John <>" and is kept; one with
        // neither is dropped.
        {"John <>, <>, a@example.org", {"", "a@example.org"}},
        {"Group: ; a@example.org", {"a@example.org"}},
        {"a@example.org;;b@example.org", {"a@example.org", "b@example.org"}},
    };
    for (const auto& c : cases) {
        TIdEMailAddressList list;
        list.Add()->SetAddress("stale@example.org");
        list.SetListText(c.input);
        EXPECT_EQ(Addresses(list), c.addresses) << "input=" << c.input;
    }
}

TEST(EMailAddressListParse, KeepsNamesOfEntries) {
    TIdEMailAddressList list;
    list.SetListText("John Smith <js@example.org>, \"Doe, Jane\" <jd@example.org>");
    ASSERT_EQ(list.Count(), 2);
    EXPECT_EQ(list.Items(0)->Name(), "John Smith");
    EXPECT_EQ(list.Items(1)->Name(), "Doe, Jane");
    EXPECT_EQ(list.Items(1)->Address(), "jd@example.org");
}

TEST(EMailAddressListParse, AnErrorKeepsTheItemsParsedSoFar) {
    TIdEMailAddressList list;
    EXPECT_THROW(list.SetListText("a@example.org, <b@example.org> x@y, c@example.org"),
                 EIdEmailParseError);
    // The failing entry stays, the rest of the text is not parsed.
    EXPECT_EQ(Addresses(list), (std::vector<std::string>{"a@example.org", "b@example.org"}));
}

TEST(EMailAddressList, OwnsItsItemsAndKeepsOrderOnRemoval) {
    TIdEMailAddressList list;
    for (const char* a : {"a@x", "b@x", "c@x", "d@x"}) list.Add()->SetAddress(a);
    TIdEMailAddressItem* c = list.Items(2);
    EXPECT_EQ(c->Collection(), &list);
    EXPECT_EQ(c->Index(), 2);

    delete list.Items(1);  // an item destroyed on its own leaves the list
    EXPECT_EQ(Addresses(list), (std::vector<std::string>{"a@x", "c@x", "d@x"}));
    EXPECT_EQ(c->Index(), 1);
    list.Delete(0);
    EXPECT_EQ(Addresses(list), (std::vector<std::string>{"c@x", "d@x"}));

    test::ExpectThrowMessage<EListError>([&] { list.Items(2); }, "List index out of bounds (2)");
    EXPECT_THROW(list.Items(-1), EListError);

    TIdEMailAddressItem alone;
    EXPECT_EQ(alone.Collection(), nullptr);
    EXPECT_EQ(alone.Index(), -1);
}

}  // namespace
}  // namespace korvalo
