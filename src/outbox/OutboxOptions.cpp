// The command line of korvalo-outbox.
#include "outbox/OutboxOptions.h"

#include "runtime/RegularFile.h"

namespace korvalo {

namespace {

// Turns the command line into a TOutboxOptions, supplies the help text and reads the database
// password from a file. ParseOutboxOptions walks the arguments once, with Number checking the
// numeric ones, and tests the rules between options only after the last argument. Bad usage raises
// EOutboxUsageError, an unreadable password file EPasswordFileError. The parser opens no file: it
// just stores the paths, and ReadPasswordFile is a separate call.
int64_t Number(const std::string& option, const std::string& value, int64_t low, int64_t high) {
    size_t used = 0;
    int64_t n = 0;
    try {
        n = std::stoll(value, &used, 10);
    } catch (...) {
        // stoll throws on text without a number and on values beyond 64 bits; both end up in the
        // one message below.
        used = 0;
    }
    // stoll stops at the first character it cannot use: "30s" gives 30 with `used` 2 of 3
    // characters, and is refused here. Both bounds are allowed values.
    if (used == 0 || used != value.size() || n < low || n > high) {
        throw EOutboxUsageError(option + ": '" + value + "' is not a whole number from " +
                                std::to_string(low) + " to " + std::to_string(high));
    }
    return n;
}

}  // namespace

// An option given twice keeps its last value. Options may come in any order, since nothing in the
// loop depends on an earlier one.
TOutboxOptions ParseOutboxOptions(const std::vector<std::string>& args) {
    TOutboxOptions o;
    // 366 days, so that a leap year fits: 31622400 seconds.
    constexpr int64_t kYear = 366LL * 86400;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i];
        std::string value;
        bool inline_value = false;
        if (name.rfind("--", 0) == 0) {
            // Splits at the first '=' only, so "--log=a=b" gives the value "a=b". Short options
            // such as -h are not split.
            const size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                inline_value = true;
            }
        }
        // Must be called at most once per option: without an inline value it advances the loop's
        // own index past the argument it returns.
        auto take = [&]() -> std::string {
            if (inline_value) return value;
            if (i + 1 >= args.size()) throw EOutboxUsageError(name + " needs a value");
            // The next argument is taken whatever it looks like, so "--log --once" logs to a file
            // named "--once".
            return args[++i];
        };
        if (name == "--database") {
            o.Database = take();
        } else if (name == "--user") {
            o.User = take();
        } else if (name == "--password-file") {
            o.PasswordFile = take();
        } else if (name == "--password") {
            // Has its own branch to point to the alternatives. The text leaves out the value, so a
            // password typed as "--password=..." is not echoed.
            throw EOutboxUsageError(
                "--password: a password is never given on the command line; use "
                "--password-file FILE or ISC_PASSWORD");
        } else if (name == "--config") {
            o.Config = take();
        } else if (name == "--log") {
            o.Log = take();
        } else if (name == "--once" && !inline_value) {
            // A switch with a value, such as "--once=1", matches no branch and ends as an unknown
            // argument.
            o.Once = true;
        } else if (name == "--status" && !inline_value) {
            o.Status = true;
        } else if ((name == "--help" || name == "-h") && !inline_value) {
            o.Help = true;
        } else if (name == "--poll") {
            o.Poll = Number(name, take(), 1, 86400);
        } else if (name == "--retry-initial") {
            o.RetryInitial = Number(name, take(), 1, kYear);
        } else if (name == "--retry-max") {
            o.RetryMax = Number(name, take(), 1, kYear);
        } else if (name == "--give-up-after") {
            // Zero is accepted here, unlike for the retry delays, and the upper bound is ten times
            // theirs.
            o.GiveUpAfter = Number(name, take(), 0, 10 * kYear);
        } else if (name == "--timeout") {
            o.Timeout = Number(name, take(), 1, 86400);
        } else if (name == "--max-per-minute") {
            o.MaxPerMinute = Number(name, take(), 1, 1000000);
        } else if (name == "--lease") {
            o.LeaseSeconds = Number(name, take(), 4, 86400);
        } else if (name == "--purge-after") {
            o.PurgeAfterDays = Number(name, take(), 1, 100000);
        } else if (name == "--purge-failed-after") {
            o.PurgeFailedAfterDays = Number(name, take(), 1, 100000);
        } else if (name == "--purge-event-log-after") {
            // The lower bound is 0 because 0 stands for never; the two other purge options start
            // at 1 and are left out to turn them off.
            o.PurgeEventLogAfterDays = Number(name, take(), 0, 100000);
        } else if (name == "--metrics") {
            o.Metrics = take();
            // An empty name or one ending in a slash leaves no file name to write to, so it is
            // refused at the start and not at the first write.
            if (o.Metrics.empty() || o.Metrics.back() == '/')
                throw EOutboxUsageError("--metrics needs a file name");
        } else {
            // Quotes args[i], not `name`, so the user sees the argument as typed, with any
            // "=value".
            throw EOutboxUsageError("unknown argument '" + args[i] + "' (see --help)");
        }
    }
    // Help needs no database, so it returns before the checks below. Malformed or unknown
    // arguments are still refused, as the loop has run to its end.
    if (o.Help) return o;
    if (o.Database.empty()) throw EOutboxUsageError("--database DSN is required");
    // Compares the final values, defaults included: "--retry-max 30" alone fails against an
    // initial delay of 60. Equal values pass and give a constant delay.
    if (o.RetryMax < o.RetryInitial)
        throw EOutboxUsageError("--retry-max must not be less than --retry-initial");
    if (o.Once && o.Status) throw EOutboxUsageError("--once and --status exclude each other");
    return o;
}

// The defaults and option names here are plain text, not taken from the parser or the settings, so
// a change there has to be repeated here. For example, 172800 is the 2 * 86400 of
// TFirebirdStoreSettings::GiveUpAfter.
std::string OutboxUsage() {
    return "usage: korvalo-outbox --database DSN [--user NAME] [--password-file FILE]\n"
           "         [--config FILE] [--log FILE] [--once] [--status] [--poll SECONDS]\n"
           "         [--retry-initial SECONDS] [--retry-max SECONDS] [--give-up-after SECONDS]\n"
           "         [--timeout SECONDS] [--max-per-minute N] [--purge-after DAYS]\n"
           "         [--lease SECONDS] [--purge-failed-after DAYS]\n"
           "         [--purge-event-log-after DAYS] [--metrics FILE]\n"
           "\n"
           "Delivers the mail queued in KORVALO_OUTBOX (sql/outbox.sql) with the SMTP settings\n"
           "of section [Korvalo] of the configuration file, which it only reads.\n"
           "\n"
           "  --database DSN         host/port:path or alias of the database\n"
           "  --user NAME            database user (default: ISC_USER)\n"
           "  --password-file FILE   first line is the password (default: ISC_PASSWORD)\n"
           "  --config FILE          settings file (default /etc/Korvalo.conf)\n"
           "  --log FILE             activity log (default /var/log/Korvalo.log)\n"
           "  --once                 deliver every row that is due, then exit\n"
           "  --status               print the outbox's state; exit 1 when failed rows or a\n"
           "                         queued row older than an hour exist\n"
           "  --poll SECONDS         scan interval besides the event (default 30)\n"
           "  --retry-initial SECONDS  first retry delay, doubled each time (default 60)\n"
           "  --retry-max SECONDS    longest retry delay (default 3600)\n"
           "  --give-up-after SECONDS  mark a row failed after that long (default 172800)\n"
           "  --timeout SECONDS      limit of every SMTP step (default: RFC 5321 4.5.3.2,\n"
           "                         10 minutes for the reply to the final dot)\n"
           "  --max-per-minute N     send at most N messages a minute\n"
           "  --purge-after DAYS     delete sent rows older than DAYS\n"
           "  --purge-failed-after DAYS  delete rows failed more than DAYS ago, with their\n"
           "                         files (default: never)\n"
           "  --purge-event-log-after DAYS  delete events of KORVALO_EVENT_LOG older than DAYS\n"
           "                         (default 30; 0: never)\n"
           "  --metrics FILE         write the outbox's metrics to FILE at every poll, in the\n"
           "                         Prometheus text format (for node_exporter's textfile\n"
           "                         collector: a FILE.prom in its directory)\n"
           "  --lease SECONDS        how long a claim holds its rows (default 900); a worker\n"
           "                         claims what it can send in half of it and renews it\n"
           "\n"
           "SIGHUP reloads the settings file; SIGTERM and SIGINT finish the message in flight\n"
           "and exit 0.\n";
}

std::string ReadPasswordFile(const std::string& path) {
    // A FIFO or a device is refused, never waited for: a blocked open() would hold the service
    // before it can answer a signal.
    constexpr size_t kLimit = 64 * 1024;
    // The limit is far above any password's length; it keeps a wrongly named large file from being
    // loaded whole.
    const RegularFileRead read = ReadRegularFile(path, kLimit);
    if (read.Status != RegularFileStatus::rfRead)
        throw EPasswordFileError("cannot read password file \"" + path +
                                 "\": " + RegularFileFailure(read, kLimit));
    // Without a line feed find returns npos, and substr then takes the whole text. An empty file
    // gives an empty password, not an error.
    std::string line = read.Text.substr(0, read.Text.find('\n'));
    // Removes the one carriage return a CRLF line ending leaves; spaces stay, as they may belong
    // to the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace korvalo
