/*
 * Works out whom a request counts as coming from. TrustedProxies::Parse turns configured texts
 * into pairs of base address and prefix length, and Contains checks an address against them one by
 * one. ClientAddressOf starts at the connection's peer and walks the forwarded entries leftwards
 * for as long as Contains covers the address reached. Both sides of each comparison go through
 * Unmapped, so an IPv4 peer on a dual-stack socket still matches an IPv4 network.
 */
#include "ClientAddress.h"

#include "ServiceLog.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace qarn {

namespace {

// The result is a view into the caller's text and lives no longer than that does.
std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// ":PORT" (1 to 5 digits) or nothing.
bool IsPortOrNothing(std::string_view text) {
    if (text.empty()) {
        return true;
    }
    // The size counts the colon: ":8080" is 5, the longest form 6. The port's value is not
    // checked, since the callers drop it.
    if (text.front() != ':' || text.size() < 2 || text.size() > 6) {
        return false;
    }
    return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<boost::asio::ip::address> AddressOf(std::string_view text) {
    boost::system::error_code ec;
    // Only numeric forms are read: nothing here looks a name up.
    const auto address = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) {
        return std::nullopt;
    }
    return Unmapped(address);
}

// An X-Forwarded-For entry's address, with or without a port: "192.0.2.1", "192.0.2.1:8080", "2001:db8::1",
// "[2001:db8::1]", "[2001:db8::1]:443".
std::optional<boost::asio::ip::address> ForwardedAddressOf(std::string_view entry) {
    if (!entry.empty() && entry.front() == '[') {
        // In "[2001:db8::1]:443" the "]" is at index 12, so the address is the 11 characters from
        // index 1 and ":443" goes to the port check.
        const auto close = entry.find(']');
        if (close == std::string_view::npos || !IsPortOrNothing(entry.substr(close + 1))) {
            return std::nullopt;
        }
        return AddressOf(entry.substr(1, close - 1));
    }
    const auto colon = entry.find(':');
    if (colon != std::string_view::npos && entry.find(':', colon + 1) == std::string_view::npos) {
        // One colon: an IPv4 address and its port (an IPv6 address has two or more).
        if (!IsPortOrNothing(entry.substr(colon)) || colon + 1 == entry.size()) {
            return std::nullopt;
        }
        const auto address = AddressOf(entry.substr(0, colon));
        return address && address->is_v4() ? address : std::nullopt;
    }
    // No colon, or at least two: the whole text is the address, so "2001:db8::1" is not cut at a
    // colon.
    return AddressOf(entry);
}

// An entry that is not an address ("unknown", an obfuscated name such as "_proxy1") names a client of its
// own: its text, at most 64 bytes, those outside printable ASCII as %XX.
std::string ForwardedNameOf(std::string_view entry) {
    return PrintableAscii(entry, 64);
}

bool SamePrefix(const boost::asio::ip::address& a, const boost::asio::ip::address& b, unsigned bits) {
    if (a.is_v4() != b.is_v4()) {
        return false;
    }
    std::array<unsigned char, 16> x{};
    std::array<unsigned char, 16> y{};
    std::size_t size = 0;
    if (a.is_v4()) {
        const auto ax = a.to_v4().to_bytes();
        const auto bx = b.to_v4().to_bytes();
        std::copy(ax.begin(), ax.end(), x.begin());
        std::copy(bx.begin(), bx.end(), y.begin());
        size = 4;
    } else {
        x = a.to_v6().to_bytes();
        y = b.to_v6().to_bytes();
        size = 16;
    }
    for (std::size_t i = 0; i < size && bits > 0; ++i) {
        const unsigned take = bits >= 8 ? 8 : bits;
        // The cast keeps the low byte. For a /12 the first byte takes 8 bits (0xFF00 >> 8 = 0xFF),
        // the second 4 (0xFF00 >> 4 = 0xFF0, cut to 0xF0).
        const auto mask = static_cast<unsigned char>(0xFF00U >> take);
        if ((x[i] & mask) != (y[i] & mask)) {
            return false;
        }
        bits -= take;
    }
    return true;
}

} // namespace

boost::asio::ip::address Unmapped(const boost::asio::ip::address& address) {
    // is_v6 has to be asked first: to_v6 throws on an IPv4 address.
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::optional<TrustedProxies> TrustedProxies::Parse(const std::vector<std::string>& entries,
                                                    std::string* error) {
    TrustedProxies proxies;
    for (const std::string& entry : entries) {
        const std::string_view text = Trimmed(entry);
        const auto slash = text.find('/');
        const auto address = AddressOf(text.substr(0, slash));
        Network network;
        bool ok = address.has_value();
        if (ok) {
            network.base = *address;
            // Without a slash the full length stays, so the entry matches just that one address.
            // It is also the upper limit for a prefix written out.
            network.bits = network.base.is_v4() ? 32 : 128;
            if (slash != std::string_view::npos) {
                const std::string_view digits = text.substr(slash + 1);
                unsigned bits = 0;
                const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
                // from_chars stops at the first character that is no digit, so `end` must reach
                // the end of the text: "8x" is refused, as are "/" with nothing after it and a
                // number too large for `bits`.
                ok = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                     bits <= network.bits;
                network.bits = bits;
            }
        }
        if (!ok) {
            if (error != nullptr) {
                *error = "not an address or network: " + entry;
            }
            return std::nullopt;
        }
        proxies.networks_.push_back(network);
    }
    return proxies;
}

bool TrustedProxies::Contains(const boost::asio::ip::address& address) const {
    const auto plain = Unmapped(address);
    for (const Network& network : networks_) {
        if (SamePrefix(plain, network.base, network.bits)) {
            return true;
        }
    }
    return false;
}

std::string ClientAddressOf(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                            const TrustedProxies& proxies) {
    boost::asio::ip::address client = Unmapped(peer);
    if (!proxies.Contains(client)) {
        return client.to_string();
    }
    // Each proxy appends the address it took the request from; the entries right of the first untrusted one
    // were written by trusted proxies.
    std::string_view rest = forwardedFor;
    while (!rest.empty()) {
        const auto comma = rest.rfind(',');
        const std::string_view entry =
            Trimmed(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
        if (entry.empty()) {
            continue;
        }
        const auto address = ForwardedAddressOf(entry);
        if (!address) {
            return ForwardedNameOf(entry);
        }
        client = *address;
        if (!proxies.Contains(client)) {
            break;
        }
    }
    // Also reached when the entries run out: the leftmost address is then the client, or the peer
    // if there was no entry.
    return client.to_string();
}

} // namespace qarn
