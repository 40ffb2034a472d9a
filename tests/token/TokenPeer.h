// The token endpoint of the token tests (token_endpoint.py, HTTPS on loopback with a
// certificate of the test CA), a service account key made with the openssl command line, and
// the settings file korvalo-token reads.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/Subprocess.h"
#include "support/TempDir.h"
#include "support/TlsPeers.h"

namespace korvalo::test {

// Gives the token tests an HTTPS endpoint, run as a child Python script, and a fresh service
// account key for the JWT grant. TokenEndpointPeer makes a CA and a localhost certificate, starts
// the script and polls for its port file. A test checks TokenPeersAvailable to decide whether to
// skip, then Running, and hands Url and CaFile to the code under test. What the endpoint received
// comes back through a request log that Requests parses anew on each call and Fields turns into
// ordered pairs.
inline std::string TokenScript() {
    return std::string(KORVALO_SOURCE_DIR) + "/tests/token/token_endpoint.py";
}

inline std::string KorvaloToken() { return std::string(KORVALO_BINARY_DIR) + "/korvalo-token"; }

// The access checks stand before RunProcess because a program that cannot be started is recorded
// there as a test failure, which would spoil a mere skip.
inline bool TokenPeersAvailable() {
    std::string out;
    return access("/usr/bin/python3", X_OK) == 0 && access("/usr/bin/openssl", X_OK) == 0 &&
           RunProcess({"/usr/bin/python3", "-c", "import ssl, http.server"}, "", &out, 20000) == 0;
}

// An RSA key pair for a service account: its JSON key file (as Google issues it) and the public
// key in PEM for the endpoint's check.
struct ServiceAccount {
    // Path of the JSON file, which contains the private key itself.
    std::string KeyFile;
    // Path of the PEM file, not its text; this is what TokenEndpointPeer takes as
    // `jwt_public_key`.
    std::string PublicKey;
    std::string Email = "mailer@project.iam.gserviceaccount.com";
};

// The account holds paths into `dir`, so `dir` must outlive its use. When openssl fails, a test
// failure is recorded and KeyFile names a file that was never written.
inline ServiceAccount MakeServiceAccount(const TempDir& dir, const std::string& token_uri) {
    ServiceAccount account;
    const std::string pem = dir.File("sa.pem");
    account.PublicKey = dir.File("sa.pub");
    account.KeyFile = dir.File("sa.json");
    std::string out;
    if (RunProcess({"/usr/bin/openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:2048", "-out", pem},
                   "", &out, 60000) != 0 ||
        RunProcess({"/usr/bin/openssl", "pkey", "-in", pem, "-pubout", "-out", account.PublicKey},
                   "", &out, 20000) != 0) {
        ADD_FAILURE() << "openssl could not make the service account's key";
        return account;
    }
    // The PEM text is embedded whole, and dump() escapes its line breaks. The private_key_id is
    // the value the JWT test expects back as `kid`, so the two must change together.
    const nlohmann::json key = {{"type", "service_account"},
                                {"project_id", "project"},
                                {"private_key_id", "0123456789abcdef"},
                                {"private_key", ReadFile(pem)},
                                {"client_email", account.Email},
                                {"client_id", "1234567890"},
                                {"token_uri", token_uri}};
    WriteFile(account.KeyFile, key.dump(2));
    return account;
}

class TokenEndpointPeer {
  public:
    TokenEndpointPeer(const std::string& refresh_token = "refresh-0",
                      const std::string& jwt_public_key = {})
        : certificate_(pki_.Issue("endpoint", "localhost", "DNS:localhost,IP:127.0.0.1")) {
        const std::string port_file = dir_.File("port");
        std::vector<std::string> argv{"/usr/bin/python3",    TokenScript(),     "--cert",
                                      certificate_.cert,     "--key",           certificate_.key,
                                      "--port-file",         port_file,         "--requests",
                                      dir_.File("requests"), "--refresh-token", refresh_token};
        if (!jwt_public_key.empty()) {
            argv.emplace_back("--jwt-public-key");
            argv.push_back(jwt_public_key);
        }
        pid_ = StartProcess(argv, dir_.File("log"));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        // The loop ends when the port file appears, when the child has died, or after 15 seconds.
        // The last two reach the failure below and leave port_ at 0, so Running() is false.
        while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
            std::error_code ec;
            if (std::filesystem::exists(port_file, ec)) {
                port_ = std::stoi(ReadFile(port_file));
                return;
            }
            if (WaitProcess(pid_, 0)) {
                // The child has been reaped, so the destructor must not signal this number again.
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "token_endpoint.py did not start";
    }
    TokenEndpointPeer(const TokenEndpointPeer&) = delete;
    TokenEndpointPeer& operator=(const TokenEndpointPeer&) = delete;
    ~TokenEndpointPeer() {
        if (pid_ > 0) StopProcess(pid_);
    }

    bool Running() const { return pid_ > 0 && port_ > 0; }
    const std::string& CaFile() const { return pki_.CaFile(); }
    // The URL of `path` ("/ok?expires_in=60") under the name the certificate carries.
    std::string Url(const std::string& path) const {
        return "https://localhost:" + std::to_string(port_) + path;
    }
    // The requests received so far, one JSON object each.
    std::vector<nlohmann::json> Requests() const {
        std::vector<nlohmann::json> requests;
        std::error_code ec;
        // No file means no request so far. Without this check ReadFile would turn that ordinary
        // state into a test failure.
        if (!std::filesystem::exists(dir_.File("requests"), ec)) return requests;
        const std::string text = ReadFile(dir_.File("requests"));
        for (size_t pos = 0; pos < text.size();) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            // parse() throws on an incomplete line, so call this once the exchange under test has
            // ended.
            if (end > pos) requests.push_back(nlohmann::json::parse(text.substr(pos, end - pos)));
            pos = end + 1;
        }
        return requests;
    }

  private:
    // The order of these members matters: certificate_ is initialized by a call on pki_, which
    // must exist by then. The destructor's body stops the script before any of the directories is
    // removed.
    TempDir dir_;
    TestPki pki_;
    CertificateFiles certificate_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The form fields of a request as (name, value) pairs in order.
inline std::vector<std::pair<std::string, std::string>> Fields(const nlohmann::json& request) {
    std::vector<std::pair<std::string, std::string>> fields;
    // Each field is a two-element array, and at() throws if one is missing. Pairs keep the order
    // and any repeated names, which a map would lose.
    for (const auto& f : request.at("fields"))
        fields.emplace_back(f.at(0).get<std::string>(), f.at(1).get<std::string>());
    return fields;
}

}  // namespace korvalo::test
