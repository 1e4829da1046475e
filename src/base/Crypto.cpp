/*
 * Hashing, signature checks and random bytes on top of OpenSSL, with hex and base64 coders written
 * out here. Failures go two ways: a failed hash, or a failed generator in `randomBytes`, aborts
 * the process, so callers get no error to handle; malformed text, a failed read or a failed
 * `tryRandomBytes` comes back as an empty optional, and a failed signature check as false. A
 * `Sha256` object takes `update` calls in data order and then one `finishHex`; it shares one
 * cached digest method with the one-shot `sha256`.
 */
#include "base/Crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>

#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace velmora::crypto {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Three bytes become four digits. A rest of one byte gives two digits and a rest of two gives
// three, the unused low bits being zero: "M" is "TQ==" padded and "TQ" unpadded, "Ma" is "TWE=" or
// "TWE".
std::string encode64(std::string_view bytes, const char* alphabet, bool pad) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Without the cast a negative `char` would sign-extend and spoil the digits of its neighbours.
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = at(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Each alphabet refuses the other's last two characters, and "=" is refused in both.
int value64(char c, bool url) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (url) {
        if (c == '-') return 62;
        if (c == '_') return 63;
    } else {
        if (c == '+') return 62;
        if (c == '/') return 63;
    }
    return -1;
}

// Decodes unpadded base64 digits; a single trailing digit (6 bits) cannot
// encode a byte and is refused.
std::optional<std::string> decode64(std::string_view digits, bool url) {
    if (digits.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(digits.size() / 4 * 3 + 2);
    unsigned acc = 0;
    int bits = 0;
    for (char c : digits) {
        int v = value64(c, url);
        if (v < 0) return std::nullopt;
        // Old bits run off the top of `acc`, which is well defined for unsigned; at most the low
        // 12 bits are still needed.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // Two or four bits may be left over and are dropped unchecked: "TQ" and "TR" both decode to
    // "M". Equal bytes therefore do not imply equal text.
    return out;
}

[[noreturn]] void hashFailed() {
    // Only an allocation failure inside OpenSSL gets here.
    std::fputs("velmora: SHA-256 failed\n", stderr);
    std::abort();
}

// SHA-256 fetched once: EVP_sha256() makes every digest look the algorithm
// up again. A static's initialisation is thread-safe; the fetched method is
// kept for the process's life.
const EVP_MD* sha256Method() {
    static const EVP_MD* const method = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        // The fallback keeps the method usable when the fetch fails, at the cost of a lookup for
        // each digest.
        return fetched ? fetched : EVP_sha256();
    }();
    return method;
}

}  // namespace

// Returns the 32 raw bytes, not text; `sha256Hex` gives the 64-character form.
std::string sha256(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, sha256Method(), nullptr) != 1 || len != 32) hashFailed();
    return std::string(reinterpret_cast<const char*>(md), len);
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), sha256Method(), nullptr) != 1) hashFailed();
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view data) {
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data.data(), data.size()) != 1) hashFailed();
}

// Finalising ends the context and nothing here starts it again, so neither `update` nor a second
// `finishHex` may follow.
std::string Sha256::finishHex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), md, &len) != 1 || len != 32) hashFailed();
    return hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Hashes from the descriptor's current position to its end, in blocks of 64 KiB whatever the
// file's size. The descriptor stays open, with its position moved.
std::optional<std::string> sha256HexOfDescriptor(int fd) {
    Sha256 hasher;
    std::string block(65'536, '\0');
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            // A signal that interrupts the read is no failure; any other error discards the
            // partial hash.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        hasher.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    }
    return hasher.finishHex();
}

bool ed25519Verify(std::string_view publicKey, std::string_view message, std::string_view signature) {
    // Both are raw bytes, so hex or base64 text has to be decoded first.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
    if (!pkey) return false;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = false;
    // The digest argument is null because Ed25519 does its own hashing; the message must also be
    // passed whole in one call.
    if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
        // Compared with 1 because OpenSSL may also return a negative value for an error, which
        // would convert to true.
        ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                              reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    }
    // Both free functions accept null, so this also serves when the context could not be
    // allocated.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

std::optional<std::string> tryRandomBytes(std::size_t count) {
    std::string out(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int length.
        std::size_t chunk = std::min<std::size_t>(count - done, 1 << 20);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
            wipe(out);
            return std::nullopt;
        }
        done += chunk;
    }
    return out;
}

// For callers that cannot go on without randomness; `tryRandomBytes` is the form that reports
// failure instead.
std::string randomBytes(std::size_t count) {
    auto bytes = tryRandomBytes(count);
    if (!bytes) {
        std::fputs("velmora: the secure random generator failed\n", stderr);
        std::abort();
    }
    // Returning `*bytes` without the move would copy the string and leave a second copy of the
    // random bytes in freed memory.
    return std::move(*bytes);
}

// `count` is in bytes, so 16 gives 32 characters. The raw bytes are wiped here; the returned text
// is the caller's to wipe.
std::string randomHex(std::size_t count) {
    std::string bytes = randomBytes(count);
    std::string hex = hexEncode(bytes);
    wipe(bytes);
    return hex;
}

std::string hexEncode(std::string_view bytes) {
    std::string out(bytes.size() * 2, '\0');
    std::size_t i = 0;
    for (char ch : bytes) {
        // The table index must not be negative: 0xAB has to give 10 and 11, hence "ab".
        auto b = static_cast<unsigned char>(ch);
        out[i++] = kHex[b >> 4];
        out[i++] = kHex[b & 15];
    }
    return out;
}

// Takes either letter case. Empty text decodes to an empty string, which is distinct from the
// empty optional for malformed text.
std::optional<std::string> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int hi = hexValue(text[i]);
        int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>((hi << 4) | lo);
    }
    return out;
}

std::string base64Encode(std::string_view bytes) { return encode64(bytes, kB64, true); }

std::optional<std::string> base64Decode(std::string_view text) {
    // Padding is mandatory in this form: "TQ==" decodes, "TQ" does not.
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // A third '=' (or one anywhere else) falls to the alphabet check below.
    return decode64(text.substr(0, text.size() - padding), false);
}

std::string base64UrlEncode(std::string_view bytes) { return encode64(bytes, kB64Url, false); }

// Expects unpadded text, as `base64UrlEncode` writes it; any "=" makes the decoding fail.
std::optional<std::string> base64UrlDecode(std::string_view text) { return decode64(text, true); }

void wipe(std::string& s) {
    // Cover the whole buffer, including bytes beyond size() left by earlier,
    // longer contents.
    s.resize(s.capacity());
    // Must come before `clear`, while the size still spans the buffer. Unlike a plain memset, this
    // call is not optimised away.
    OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

}  // namespace velmora::crypto
