// The throwaway CA and the TLS aiosmtpd.
#include "support/TlsPeers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/Subprocess.h"

namespace korvalo::test {

namespace {

// Certificates come from short openssl runs, and the SMTP server is a Python script that stays up
// as a child until the TlsSmtpServer object goes. The server and the test exchange data through
// files in the server's temporary directory: the constructor takes the port file as the sign that
// the script is up, and Events, MessageCount and LogText read back what it left. Issue returns
// paths inside the TestPki's own directory, so the TestPki must live until the server given those
// paths has loaded them.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kOpenssl = "/usr/bin/openssl";

// -nodes leaves the private key unencrypted, so openssl asks for no passphrase.
std::vector<std::string> EcKey() {
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

}  // namespace

std::string SupportScript(const std::string& name) {
    return std::string(KORVALO_SOURCE_DIR) + "/tests/support/" + name;
}

// RunProcess answers -1 for a failed start or a time-out, so those count as failures here too.
// argv[1], the openssl subcommand, goes into the message, so `argv` needs at least two entries.
bool TestPki::Run(const std::vector<std::string>& argv) {
    std::string out;
    const int rc = RunProcess(argv, "", &out, 30000);
    if (rc != 0) ADD_FAILURE() << "openssl failed (" << rc << "): " << argv[1] << "\n" << out;
    return rc == 0;
}

// dir_ is declared before caCert_ and caKey_, so the directory already exists when these
// initializers ask it for paths.
TestPki::TestPki() : caCert_(dir_.File("ca.crt")), caKey_(dir_.File("ca.key")) {
    std::vector<std::string> argv{kOpenssl, "req", "-x509"};
    for (const auto& a : EcKey()) argv.push_back(a);
    for (const auto& a :
         {"-keyout", caKey_.c_str(), "-out", caCert_.c_str(), "-days", "30", "-subj",
          "/CN=Korvalo Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
          "keyUsage=critical,keyCertSign,cRLSign"})
        argv.emplace_back(a);
    ok_ = Run(argv);
    WriteFile(dir_.File("index.txt"), "");
    WriteFile(dir_.File("serial"), "1000\n");
    // The `ca` command that issues expired certificates needs this database and serial file.
    // unique_subject=no allows the same subject to be issued more than once, and the policy asks
    // for nothing but a common name.
    WriteFile(
        dir_.File("ca.cnf"),
        "[ca]\ndefault_ca=own\n[own]\ndatabase=" + dir_.File("index.txt") +
            "\nnew_certs_dir=" + dir_.Path() + "\nserial=" + dir_.File("serial") +
            "\ndefault_md=sha256\npolicy=any\nunique_subject=no\n[any]\ncommonName=supplied\n");
}

CertificateFiles TestPki::Issue(const std::string& name, const std::string& cn,
                                const std::string& sans, bool expired) {
    CertificateFiles files{dir_.File(name + ".crt"), dir_.File(name + ".key")};
    const std::string csr = dir_.File(name + ".csr");
    const std::string ext = dir_.File(name + ".ext");
    // Both ways of signing read this file through -extfile. `sans` goes in unchanged, so it has to
    // be in openssl's own list syntax.
    WriteFile(ext, "subjectAltName=" + sans +
                       "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                       "extendedKeyUsage=serverAuth\n");
    std::vector<std::string> req{kOpenssl, "req"};
    for (const auto& a : EcKey()) req.push_back(a);
    for (const auto& a : {"-keyout", files.key.c_str(), "-out", csr.c_str(), "-subj"})
        req.emplace_back(a);
    req.push_back("/CN=" + cn);
    // The paths are returned even when openssl failed, so they may name files that do not exist;
    // Run has recorded the test failure by then.
    if (!Run(req)) return files;
    if (expired) {
        // Debian 12's x509 has no -not_before; the ca command takes explicit dates.
        Run({kOpenssl, "ca",         "-batch",          "-config",  dir_.File("ca.cnf"),
             "-cert",  caCert_,      "-keyfile",        caKey_,     "-in",
             csr,      "-out",       files.cert,        "-notext",  "-extfile",
             ext,      "-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    } else {
        // -CAcreateserial makes x509 keep a serial file of its own, apart from the one the `ca`
        // command uses.
        Run({kOpenssl, "x509", "-req", "-in", csr, "-CA", caCert_, "-CAkey", caKey_,
             "-CAcreateserial", "-out", files.cert, "-days", "30", "-extfile", ext});
    }
    return files;
}

bool TlsSmtpdAvailable() {
    std::string out;
    // The access checks come first because RunProcess records a test failure for a program it
    // cannot start, whereas a machine without the tools should just get false.
    return access(kPython, X_OK) == 0 && access(kOpenssl, X_OK) == 0 &&
           RunProcess({kPython, "-c", "import aiosmtpd, ssl"}, "", &out, 20000) == 0;
}

TlsSmtpServer::TlsSmtpServer(const TlsSmtpdOptions& o) {
    const std::string portFile = dir_.File("port");
    std::vector<std::string> argv{kPython,       SupportScript("tls_smtpd.py"),
                                  "--host",      o.host,
                                  "--port-file", portFile,
                                  "--maildir",   dir_.File("mail"),
                                  "--events",    dir_.File("events"),
                                  "--mode",      o.mode,
                                  "--mechs",     o.mechs,
                                  "--user",      o.user,
                                  "--password",  o.password,
                                  "--token",     o.token};
    if (o.mode != "plain") {
        for (const auto& a :
             {"--cert", o.certificate.cert.c_str(), "--key", o.certificate.key.c_str()})
            argv.emplace_back(a);
    }
    if (o.authInClear) argv.emplace_back("--auth-in-clear");
    pid_ = StartProcess(argv, dir_.File("log"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // A failed start leaves pid_ at -1, which skips the loop and goes straight to the failure
    // below.
    while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
        std::error_code ec;
        if (std::filesystem::exists(portFile, ec)) {
            port_ = std::stoi(ReadFile(portFile));
            return;
        }
        if (WaitProcess(pid_, 0)) {
            // WaitProcess has reaped the child, so its number may be given to another process;
            // clearing it keeps the destructor from signalling that one.
            pid_ = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "tls_smtpd.py did not start:\n" << LogText();
}

TlsSmtpServer::~TlsSmtpServer() {
    // Members are destroyed after this body, so the server has been stopped before dir_ removes
    // its files.
    if (pid_ > 0) StopProcess(pid_);
}

std::string TlsSmtpServer::LogText() const {
    std::error_code ec;
    // ReadFile records a failure for a missing file, and this is also called while a failed start
    // is being reported, perhaps before any log exists.
    return std::filesystem::exists(dir_.File("log"), ec) ? ReadFile(dir_.File("log")) : "";
}

size_t TlsSmtpServer::MessageCount() const {
    std::error_code ec;
    size_t count = 0;
    // If the folder is not there yet, the error_code form yields an empty range, and the count is
    // 0.
    for (const auto& entry : std::filesystem::directory_iterator(dir_.File("mail") + "/new", ec))
        if (entry.is_regular_file()) ++count;
    return count;
}

bool TlsSmtpServer::WaitForMessages(size_t count, int timeoutMs) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // More messages than `count` also satisfy the wait, so a test for an exact number has to
        // check MessageCount as well.
        if (MessageCount() >= count) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> TlsSmtpServer::Events() const {
    std::vector<std::string> lines;
    std::error_code ec;
    if (!std::filesystem::exists(dir_.File("events"), ec)) return lines;
    const std::string text = ReadFile(dir_.File("events"));
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        // A last line without a newline still counts, and empty lines are dropped: "a\n\nb" gives
        // "a" at 0, nothing at 2, and "b" at 3.
        if (end == std::string::npos) end = text.size();
        if (end > pos) lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    return lines;
}

}  // namespace korvalo::test
