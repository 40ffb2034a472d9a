// Feeds arbitrary text to the INI reader and the configuration step on it, and checks what the
// rewrite promises: nothing crashes, the written text stays within a small multiple of the input,
// and the rewrite is stable: reading the written text and writing it again gives the same bytes,
// so a second step on a rewritten file writes nothing and reads the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "entry/Configuration.h"
#include "entry/IniFile.h"

using namespace korvalo;

namespace {

[[noreturn]] void Fail(const char* what) {
    __builtin_printf("ini_fuzzer: %s\n", what);
    std::abort();
}

// The settings as one comparable text, or the error the step raised.
std::string Step(TIniFile& ini) {
    try {
        const TConfiguration c = ApplyConfiguration(ini);
        return c.SmtpHost + "|" + std::to_string(c.SmtpPort) + "|" + std::to_string(c.LogLevel) +
               "|" + c.SmtpUsername + "|" + c.SmtpPassword + "|" + c.Bcc + "|" +
               (c.SmtpTimeoutSeconds ? std::to_string(*c.SmtpTimeoutSeconds) : "-");
    } catch (const ConfigurationError& e) {
        return "error: " + e.Message();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    TIniFile first;
    first.SetText(input);
    const std::string written = first.Text();
    // Each kept line loses its line end and gains LF; a section line gains at most its empty
    // line after it, and needs at least two bytes of input.
    if (written.size() > input.size() + input.size() / 2 + 2) Fail("rewrite grew the text");

    TIniFile again;
    again.SetText(written);
    if (again.Text() != written) Fail("rewriting the rewrite changed it");

    // The configuration step: whatever it adds, a second step on its result adds nothing more
    // and reads the same settings (or refuses the same value).
    const std::string settings = Step(again);
    const std::string stepped = again.Text();
    if (stepped.size() > written.size() + 256) Fail("the step added more than the six defaults");
    TIniFile second;
    second.SetText(stepped);
    if (second.Text() != stepped) Fail("rewriting the stepped text changed it");
    if (Step(second) != settings) Fail("a second step read other settings");
    if (settings.rfind("error: ", 0) != 0 && second.Text() != stepped) {
        Fail("a second step on a rewritten file would write it again");
    }
    return 0;
}
