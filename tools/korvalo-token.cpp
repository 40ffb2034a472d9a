// korvalo-token: fetches and refreshes the OAuth 2.0 access token of smtp_oauth2_token_file.
#include <signal.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <stdexcept>

#include "token/TokenService.h"

int main(int argc, char** argv) {
    using namespace korvalo;
    TokenOptions options;
    try {
        options = ParseTokenOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::invalid_argument& e) {
        std::cerr << "korvalo-token: " << e.what() << "\n";
        return kTokenBadConfig;
    }
    if (options.Help) {
        std::cout << TokenUsage();
        return kTokenOk;
    }
    if (options.Status)
        return PrintTokenStatus(options, std::cout, std::cerr,
                                static_cast<int64_t>(std::time(nullptr)));
    if (options.Once) return RunTokenOnce(options, RefreshOptions{}, std::cerr);

    // The service waits for its signals between two rounds; they stay blocked otherwise, so a
    // refresh in flight finishes and its files are complete.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const TokenWait wait = [&signals](std::chrono::milliseconds pause) {
        timespec timeout{static_cast<time_t>(pause.count() / 1000),
                         static_cast<long>(pause.count() % 1000) * 1000000L};
        for (;;) {
            const int number = sigtimedwait(&signals, nullptr, &timeout);
            if (number == SIGHUP) return WakeReason::Reload;
            if (number == SIGTERM || number == SIGINT) return WakeReason::Stop;
            if (number < 0 && errno == EINTR) continue;
            return WakeReason::TimedOut;
        }
    };
    return RunTokenService(options, RefreshOptions{}, wait, std::cerr);
}
