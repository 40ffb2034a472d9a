// Component base: status texts, nested work brackets, error texts.
#include "runtime/IdComponent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/IdException.h"

namespace korvalo {
namespace {

TEST(IdComponent, ReportStatusFormatsTheStatusText) {
    TIdComponent component;
    std::vector<std::string> texts;
    component.ReportStatus(hsConnecting, {"x"});  // no handler: nothing happens
    component.OnStatus = [&](TIdComponent* sender, TIdStatus, const std::string& text) {
        EXPECT_EQ(sender, &component);
        texts.push_back(text);
    };
    component.ReportStatus(hsResolving, {"mail.example.org"});
    component.ReportStatus(hsConnecting, {"127.0.0.1"});
    // The text of this status has no place for an argument, so the host name passed here does not
    // show: the result is just "Connected."
    component.ReportStatus(hsConnected, {"mail.example.org"});
    component.ReportStatus(hsDisconnecting);
    component.ReportStatus(hsDisconnected);
    component.ReportStatus(hsStatusText, {"Encoding text"});
    // Without an argument the free text is empty, yet the handler is still called: it adds the
    // last, empty entry of the expected list.
    component.ReportStatus(hsStatusText);
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "Resolving hostname mail.example.org.", "Connecting to 127.0.0.1.",
                         "Connected.", "Disconnecting.", "Disconnected.", "Encoding text", ""}));
}

// Only the outermost bracket of a work mode is reported. The nested one, with its maximum of 50,
// neither raises events nor starts the count again, so the two reports of 10 arrive as 10 and 20.
TEST(IdComponent, WorkBracketsNestAndReportRunningTotals) {
    TIdComponent component;
    std::vector<std::string> events;
    component.OnWorkBegin = [&](TIdComponent*, TWorkMode m, int64_t max) {
        events.push_back("begin " + std::to_string(m) + " " + std::to_string(max));
    };
    component.OnWork = [&](TIdComponent*, TWorkMode m, int64_t n) {
        events.push_back("work " + std::to_string(m) + " " + std::to_string(n));
    };
    component.OnWorkEnd = [&](TIdComponent*, TWorkMode m) {
        events.push_back("end " + std::to_string(m));
    };
    component.ReportWork(wmRead, 5);  // outside a bracket: dropped
    component.BeginWork(wmWrite, 100);
    component.BeginWork(wmWrite, 50);
    component.ReportWork(wmWrite, 10);
    component.ReportWork(wmWrite, 10);
    // This closes the inner bracket only. No end event may come yet, since the write mode is still
    // open once.
    component.EndWork(wmWrite);
    component.ReportWork(wmRead, 10);  // the read bracket is not open
    // The outer bracket closes here and gives the single "end 1", so the report of 1 byte that
    // follows is dropped.
    component.EndWork(wmWrite);
    component.ReportWork(wmWrite, 1);
    EXPECT_EQ(events, (std::vector<std::string>{"begin 1 100", "work 1 10", "work 1 20", "end 1"}));
}

TEST(IdException, CarriesFixedTextsAndNumbers) {
    EXPECT_EQ(EIdConnClosedGracefully().Message(), "Connection Closed Gracefully.");
    EXPECT_EQ(EIdNotConnected().Message(), "Not Connected");
    // The double blank and the blank at the end belong to the text, which is compared byte for
    // byte.
    EXPECT_EQ(EIdCanNotCreateMessagePart().Message(),
              "TIdMessagePart can not be created.  Use descendant classes. ");
    const EIdSocketError socket(111, "Socket Error # 111\r\nConnection refused.");
    EXPECT_EQ(socket.ErrorNumber(), 111);
    const EIdProtocolReplyError reply(550, "no such user\n");
    EXPECT_EQ(reply.ReplyCode(), 550);
    // The text keeps its line end and does not contain the code 550, which travels separately in
    // ReplyCode().
    EXPECT_EQ(std::string(reply.what()), "no such user\n");
    // The tree: silent and handle errors have their bases.
    const EIdConnClosedGracefully closed;
    // A cast of a pointer gives null if the base is absent, so this proves that a handler for the
    // base class also catches the derived error.
    EXPECT_NE(dynamic_cast<const EIdSilentException*>(&closed), nullptr);
    const EIdCouldNotBindSocket bind;
    EXPECT_NE(dynamic_cast<const EIdSocketHandleError*>(&bind), nullptr);
}

}  // namespace
}  // namespace korvalo
