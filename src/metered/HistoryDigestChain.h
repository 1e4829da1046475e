// Internal to src/metered: a SHA-256 chain seeded by a domain string, where
// each link hashes the previous 32-byte value followed by the link's fields.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/Crypto.h"

namespace velmora::digest_chain {

// `value` as 8 bytes, big-endian.
inline void appendUnsigned(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

class Chain {
public:
    explicit Chain(std::string_view domain) : value_(crypto::sha256(domain)) {}
    // The next value: SHA-256 of the current value and what `fields` appends.
    template <class Fields>
    void link(Fields fields) {
        input_.assign(value_);
        fields(input_);
        value_ = crypto::sha256(input_);
    }
    std::string hex() const { return crypto::hexEncode(value_); }

private:
    std::string value_;  // 32 raw bytes
    std::string input_;  // reused between links
};

}  // namespace velmora::digest_chain
