// korvalo-outbox: delivers the mail queued in a database's KORVALO_OUTBOX table.
#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <iostream>
#include <thread>

#include "outbox/OutboxOptions.h"
#include "outbox/OutboxWorker.h"
#include "runtime/Version.h"

int main(int argc, char** argv) {
    using namespace korvalo;
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::cout << "korvalo-outbox " << ProjectVersion() << "\n";
        return 0;
    }
    TOutboxOptions options;
    try {
        options = ParseOutboxOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const EOutboxUsageError& e) {
        std::cerr << "korvalo-outbox: " << e.what() << "\n";
        return 2;
    }
    if (options.Help) {
        std::cout << OutboxUsage();
        return 0;
    }
    TWakeup wakeup;
    if (options.Status) {
        TOutboxWorker worker(options, wakeup);
        return worker.PrintStatus(std::cout);
    }
    // The signals go to one thread that waits for them; every other thread (ours and the
    // client library's) has them blocked, so no system call is interrupted by them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    std::thread waiter([&] {
        for (;;) {
            int number = 0;
            if (sigwait(&signals, &number) != 0) continue;
            if (number == SIGHUP) {
                wakeup.RequestReload();
            } else {
                wakeup.RequestStop();
                return;
            }
        }
    });
    int status = 0;
    {
        TOutboxWorker worker(options, wakeup);
        status = worker.Run();
    }
    if (!wakeup.StopRequested()) {
        // The service ended by itself (--once or a fatal error): end the waiting thread too.
        pthread_kill(waiter.native_handle(), SIGTERM);
    }
    waiter.join();
    return status;
}
