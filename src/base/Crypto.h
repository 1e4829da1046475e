// Hashing, secure random bytes and the text encodings of binary data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::crypto {

// SHA-256 of `data` as 64 lower-case hex digits.
std::string sha256Hex(std::string_view data);
// SHA-256 of `data`, 32 raw bytes.
std::string sha256(std::string_view data);
// SHA-256 of data fed in pieces (a file read in blocks). One thread at a time.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The digest as 64 lower-case hex digits; the hasher is spent afterwards.
    std::string finishHex();

private:
    void* context_;
};
// SHA-256 of everything an open descriptor reads from its current offset,
// in blocks of 64 KiB; none when a read fails (errno says why).
std::optional<std::string> sha256HexOfDescriptor(int fd);
// Verifies an Ed25519 signature over `message` with a 32-byte raw public key.
bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature);

// `count` bytes from the operating system's secure generator. Aborts the
// process if the generator fails (there is no safe fallback).
std::string randomBytes(std::size_t count);
// The same bytes, or nothing when the generator fails, for callers that can
// report the failure instead.
std::optional<std::string> tryRandomBytes(std::size_t count);
// `count` random bytes as 2*count lower-case hex digits.
std::string randomHex(std::size_t count);

std::string hexEncode(std::string_view bytes);
// Accepts an even number of hex digits in either case.
std::optional<std::string> hexDecode(std::string_view text);

// Standard base64 with padding; decoding refuses whitespace, bad padding and
// characters outside the alphabet.
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);
// URL-safe base64 without padding; decoding refuses padding and '+', '/'.
std::string base64UrlEncode(std::string_view bytes);
std::optional<std::string> base64UrlDecode(std::string_view text);

// Overwrites the bytes of `s` with zeros before it is released.
void wipe(std::string& s);

}  // namespace velmora::crypto
