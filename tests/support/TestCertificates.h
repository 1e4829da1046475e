// A certificate authority made at test time and a server certificate it
// signed, written as PEM files into a folder. Nothing is kept between runs.
//
// The server certificate names 127.0.0.1, "localhost" and the extra host
// names given (the reserved test names under ".test").
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct TestCertificates {
    std::filesystem::path caFile;      // the authority's certificate
    std::filesystem::path certFile;    // the server's certificate
    std::filesystem::path keyFile;     // the server's private key

    // Makes a fresh authority and server certificate in `folder`. Throws
    // std::runtime_error when OpenSSL fails.
    static TestCertificates make(const std::filesystem::path& folder, const std::vector<std::string>& hostNames = {});
};

}  // namespace velmora::testing
