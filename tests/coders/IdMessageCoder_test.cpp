// The part-encoder registry, the encoder base and the MIME part encoder with its description.
#include "coders/IdMessageCoder.h"

#include <gtest/gtest.h>

#include <random>

#include "ExternalTool.h"
#include "RecordingStream.h"
#include "coders/IdMessageCoderMIME.h"
#include "coders/IdMessageCoderUUE.h"
#include "coders/IdMessageCoderXXE.h"
#include "runtime/Exception.h"
#include "runtime/IdException.h"
#include "support/ExpectThrow.h"
#include "support/TempDir.h"

namespace korvalo {
namespace {

TEST(MessageEncoderRegistry, HoldsTheBuiltInEncodersAndIgnoresCase) {
    struct Expect {
        const char* name;
        // A reference because type_info cannot be copied; the objects typeid refers to live until
        // the program ends.
        const std::type_info& encoder;
    };
    const Expect expected[] = {{"MIME", typeid(TIdMessageEncoderMIME)},
                               {"mime", typeid(TIdMessageEncoderMIME)},
                               {"UUE", typeid(TIdMessageEncoderUUE)},
                               {"uUe", typeid(TIdMessageEncoderUUE)},
                               {"XXE", typeid(TIdMessageEncoderXXE)}};
    for (const auto& e : expected) {
        TIdMessageEncoderInfo* info = TIdMessageEncoderList::FindEncoderInfo(e.name);
        ASSERT_NE(info, nullptr);
        const std::unique_ptr<TIdMessageEncoder> encoder = info->CreateEncoder();
        ASSERT_NE(encoder, nullptr);
        // typeid gives the dynamic class only for an expression of polymorphic class type, so it
        // is applied to the object and not to the smart pointer.
        const TIdMessageEncoder& made = *encoder;
        EXPECT_EQ(typeid(made), e.encoder) << e.name;
        // The mode is a decimal number whose digits read like the octal notation: 660, not 0660.
        EXPECT_EQ(encoder->PermissionCode(), 660);
        EXPECT_EQ(encoder->Filename(), "");
    }
    // Both spellings lead to the same description object, not to two equal ones.
    EXPECT_EQ(TIdMessageEncoderList::FindEncoderInfo("mime"),
              TIdMessageEncoderList::FindEncoderInfo("MIME"));
}

TEST(MessageEncoderRegistry, UnknownNameIsAnError) {
    test::ExpectThrowAs<EIdException>([&] { TIdMessageEncoderList::FindEncoderInfo("XYZ"); },
                                      [&](const EIdException& e) {
                                          // Compares the exact class, since catching by reference
                                          // would also accept a derived exception.
                                          EXPECT_EQ(typeid(e), typeid(EIdException));
                                          EXPECT_EQ(e.Message(), "Message encoder not found: XYZ");
                                      });
}

TEST(MessageEncoderRegistry, LaterRegistrationsComeAfterTheBuiltInOnes) {
    // Marker overrides nothing, so it shows the base behaviour: CreateEncoder returns null.
    struct Marker : TIdMessageEncoderInfo {};
    auto marker = std::make_unique<Marker>();
    // Taken before the move, because the unique_ptr is null afterwards. The registry then owns the
    // object, and the raw pointer serves to recognise it.
    Marker* raw = marker.get();
    // A duplicate name does not shadow the first registration.
    TIdMessageEncoderList::RegisterEncoderInfo("mime", std::make_unique<Marker>());
    // The test takes neither entry out again, so tests that run later in the same process see them
    // too. Looking up "MIME" keeps working there because the first match wins.
    TIdMessageEncoderList::RegisterEncoderInfo("Test-Marker", std::move(marker));
    const TIdMessageEncoderInfo& mime = *TIdMessageEncoderList::FindEncoderInfo("MIME");
    EXPECT_EQ(typeid(mime), typeid(TIdMessageEncoderInfoMIME));
    EXPECT_EQ(TIdMessageEncoderList::FindEncoderInfo("test-marker"), raw);
    EXPECT_EQ(raw->CreateEncoder(), nullptr);
}

// A message as the header generator sees it.
struct FakeMessage : TIdPreparableMessage {
    // The test sets the counts directly. PrepareMessage can alter the message only through
    // SetContentType, so a content type still at "text/plain" means it was left alone.
    int32_t attachments = 0, related = 0, texts = 0;
    std::string content_type = "text/plain";
    int32_t AttachmentCount() const override { return attachments; }
    int32_t RelatedAttachmentCount() const override { return related; }
    int32_t TextPartCount() const override { return texts; }
    const std::string& ContentType() const override { return content_type; }
    void SetContentType(const std::string& value) override { content_type = value; }
};

// One related attachment is enough for multipart/related, whatever the other counts are. Without
// one, an attachment gives multipart/mixed, even beside two text parts. Two text parts alone give
// multipart/alternative, and a message with none of these keeps its type.
TEST(MessageEncoderInfoMIME, PrepareMessageChoosesTheMultipartType) {
    // The related form has a boundary of its own, while mixed and alternative share one.
    const std::string related =
        "multipart/related; type=\"multipart/alternative\"; "
        "boundary=\"=_NextPart_2relrfksadvnqorvaw3nerasdf\"";
    const std::string mixed = "multipart/mixed; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
    const std::string alternative =
        "multipart/alternative; boundary=\"=_NextPart_2rfkorvasadvnqw3nerasdf\"";
    struct Case {
        int32_t attachments, related, texts;
        std::string expected;
    };
    const Case cases[] = {{0, 0, 0, "text/plain"}, {0, 0, 2, alternative}, {1, 0, 2, mixed},
                          {2, 1, 0, related},      {1, 1, 2, related},     {3, 0, 0, mixed}};
    TIdMessageEncoderInfo* mime = TIdMessageEncoderList::FindEncoderInfo("MIME");
    for (const auto& c : cases) {
        // A fresh message for each case, since a content type set by the previous one would
        // otherwise remain.
        FakeMessage m;
        m.attachments = c.attachments;
        m.related = c.related;
        m.texts = c.texts;
        mime->PrepareMessage(m);
        EXPECT_EQ(m.content_type, c.expected);
    }
    // The other descriptions change nothing.
    FakeMessage m;
    // With this one attachment the MIME description would choose multipart/mixed, so an unchanged
    // type shows that the UUE one does nothing.
    m.attachments = 1;
    TIdMessageEncoderList::FindEncoderInfo("UUE")->PrepareMessage(m);
    EXPECT_EQ(m.content_type, "text/plain");
}

using RecordingStream = test::RecordingStream;

// The same size and seed give the same bytes, so results can be repeated.
std::string Bytes(size_t n, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

TEST(MessageEncoderMIME, WritesOneBase64LinePerWrite) {
    struct Case {
        size_t size;
        std::vector<size_t> line_lengths;  // without CR LF
    };
    // A full line takes 57 bytes, 19 groups of 3, and gives 76 characters. 200 bytes are three
    // full lines plus 29 bytes, which need 10 groups and so 40 characters. An empty source
    // produces no write at all, not even a line end.
    const Case cases[] = {{0, {}},       {1, {4}},        {57, {76}},
                          {58, {76, 4}}, {114, {76, 76}}, {200, {76, 76, 76, 40}}};
    for (const auto& c : cases) {
        TMemoryStream source(Bytes(c.size));
        // Starting halfway shows that Encode rewinds the source; without that the larger cases
        // would come out too short.
        source.SetPosition(static_cast<int64_t>(c.size / 2));  // encoding starts at 0 anyway
        RecordingStream dest;
        TIdMessageEncoderMIME encoder;
        encoder.Encode(source, dest);
        // Must stop the test on a mismatch, because the loop below indexes writes by the expected
        // count.
        ASSERT_EQ(dest.writes.size(), c.line_lengths.size()) << c.size;
        for (size_t i = 0; i < c.line_lengths.size(); ++i) {
            const std::string& w = dest.writes[i];
            EXPECT_EQ(w.size(), c.line_lengths[i] + 2) << c.size;
            EXPECT_EQ(w.substr(w.size() - 2), "\r\n");
        }
    }
    TMemoryStream source(std::string(58, 'a'));
    RecordingStream dest;
    TIdMessageEncoderMIME().Encode(source, dest);
    std::string full_line;
    // "aaa" encodes to "YWFh", and 19 of these groups cover 57 of the 58 bytes. The last byte goes
    // on a line of its own as "YQ==".
    for (int i = 0; i < 19; ++i) full_line += "YWFh";
    EXPECT_EQ(dest.All(), full_line + "\r\nYQ==\r\n");
}

TEST(MessageEncoder, EncodeFileReadsTheFileAndRaisesTheOpenError) {
    test::TempDir dir;
    const std::string path = dir.File("data.bin");
    test::WriteFile(path, "hello");
    RecordingStream dest;
    TIdMessageEncoderMIME encoder;
    encoder.EncodeFile(path, dest);
    EXPECT_EQ(dest.All(), "aGVsbG8=\r\n");

    // A separate recorder, so that the check at the end proves the file is opened before anything
    // is written to the destination.
    RecordingStream untouched;
    const std::string missing = dir.File("missing.bin");
    test::ExpectThrowMessage<EFOpenError>(
        [&] { encoder.EncodeFile(missing, untouched); },
        "Cannot open file \"" + missing + "\". No such file or directory");
    EXPECT_TRUE(untouched.writes.empty());
}

TEST(MessageEncoderMIME, RandomDataDecodesBackWithCoreutils) {
    // The sizes lie around the 57-byte line and just past 64 KiB. 65543 bytes make 1149 full lines
    // and a last one of 50 bytes, so the padded end is tested after a long run too.
    for (size_t size : {1u, 56u, 57u, 58u, 1000u, 65536u + 7u}) {
        const std::string data = Bytes(size, static_cast<uint32_t>(size));
        TMemoryStream source(data);
        RecordingStream dest;
        TIdMessageEncoderMIME().Encode(source, dest);
        // base64 -d accepts line feeds but rejects carriage returns, so tr removes them first.
        EXPECT_EQ(test::RunTool("tr -d \"\\r\" < \"$IN\" | base64 -d > \"$OUT\"", dest.All()), data)
            << size;
    }
}

}  // namespace
}  // namespace korvalo
