// Message-ID values: RFC 5322 3.6.4 syntax, uniqueness over many calls on many threads, the right
// side, and the field's place in the header block.
#include "message/MessageId.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "message/IdMessage.h"

namespace korvalo {
namespace {

TEST(MessageId, UniqueOverManyCallsOnManyThreads) {
    constexpr int kThreads = 8;
    constexpr int kCalls = 20000;
    std::mutex mutex;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            mine.reserve(kCalls);
            for (int i = 0; i < kCalls; ++i) mine.push_back(NewMessageId("example.org"));
            std::lock_guard<std::mutex> lock(mutex);
            ids.insert(mine.begin(), mine.end());
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kCalls));
    // msg-id = "<" id-left "@" id-right ">", id-left a dot-atom-text of letters, digits and
    // one dot: the time, then 128 random bits.
    const std::regex syntax("<[0-9a-z]+\\.[0-9a-f]{32}@example\\.org>");
    for (const std::string& id : {*ids.begin(), *ids.rbegin()}) {
        EXPECT_TRUE(std::regex_match(id, syntax)) << id;
    }
}

TEST(MessageId, RightSideIsTheSendersDomainElseTheHostName) {
    char host[HOST_NAME_MAX + 1] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string fallback = IsDotAtomText(host) ? host : "localhost";
    const std::pair<std::string, std::string> cases[] = {
        {"db@example.org", "example.org"},
        {"db@xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"\"a@b\"@mail.example.org", "mail.example.org"},
        {"db@[192.0.2.1]", fallback},     // a domain literal is no dot-atom
        {"db@example..org", fallback},    // doubled dot
        {"db@.example.org", fallback},    // leading dot
        {"db@example.org.", fallback},    // trailing dot
        {"db@bücher.example", fallback},  // not ASCII
        {"db", fallback},
        {"", fallback},
    };
    for (const auto& [sender, right] : cases) {
        EXPECT_EQ(MessageIdDomain(sender), right) << sender;
    }
}

TEST(MessageId, WrittenRightAfterDateAndOnlyWhenSet) {
    TIdMessage message;
    message.From().SetAddress("a@example.org");
    message.SetDate(EncodeDate(2026, 1, 2));
    EXPECT_EQ(message.BuildHeaders()->IndexOfName("Message-ID"), -1);

    message.SetMessageId("<1.abc@example.org>");
    const auto headers = message.BuildHeaders();
    const int32_t date = headers->IndexOfName("Date");
    ASSERT_GE(date, 0);
    EXPECT_EQ((*headers)[date + 1], "Message-ID: <1.abc@example.org>");
    EXPECT_EQ((*headers)[date + 2], "X-Priority: 3");

    message.ClearHeaderFields();
    EXPECT_EQ(message.MessageId(), "");
}

}  // namespace
}  // namespace korvalo
