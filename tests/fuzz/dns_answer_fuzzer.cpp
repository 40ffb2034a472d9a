// Feeds arbitrary bytes as a datagram from a name server to the reader of DNS answers, as the
// lookup of the host's own name reads it. Input: one byte choosing the question (its type, and
// whether the ID is the packet's own, so that the fuzzer passes the ID check at once), then the
// datagram. Nothing may crash, hang or read past the datagram; only a packet that is an answer
// with the ID asked settles anything; a canonical name comes only with an address record, holds
// no blank or control octet (so it can never end a command line), and fits a name buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "transport/HeloName.h"

using namespace korvalo;

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

uint16_t Read16(std::string_view packet, size_t at) {
    return static_cast<uint16_t>((static_cast<unsigned char>(packet[at]) << 8) |
                                 static_cast<unsigned char>(packet[at + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t choice = data[0];
    // The datagram gets a copy of its own, so that ASan sees any read past its end.
    const std::string packet(reinterpret_cast<const char*>(data) + 1, size - 1);
    const uint16_t type = choice % 2 == 0 ? kDnsTypeA : kDnsTypeAaaa;
    const uint16_t id =
        choice % 4 >= 2 && packet.size() >= 2 ? Read16(packet, 0) : static_cast<uint16_t>(0x4B56);
    const std::string_view name = choice % 8 >= 4 ? "vm" : "vm.lab.example";

    const DnsAnswer answer = ReadDnsAnswer(packet, id, name, type);
    if (answer.Outcome != DnsOutcome::NotOurs) {
        Check(packet.size() >= 12 && Read16(packet, 0) == id);
        Check((Read16(packet, 2) & 0x8000) != 0);  // QR: an answer
    }
    if (answer.Outcome != DnsOutcome::Found) {
        Check(answer.CanonicalName.empty());
    } else {
        Check(answer.CanonicalName.size() < 1025);
    }
    for (const char c : answer.CanonicalName) {
        const auto octet = static_cast<unsigned char>(c);
        Check(octet > 0x20 && octet < 0x7F);
    }
    return 0;
}
