#pragma once

// Whom a request is from. A request that comes through a proxy the operator trusts (`trusted_proxies`:
// addresses and networks) is from the address that proxy put in X-Forwarded-For; from anyone else the header
// is ignored, so a client cannot pass itself off as another.

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

class TrustedProxies final {
public:
    TrustedProxies() = default;
    // Each entry an address ("10.0.0.5", "::1") or a network ("10.0.0.0/8", "fd00::/8"); nullopt, with the
    // entry at fault in `error`, when one is neither.
    static std::optional<TrustedProxies> Parse(const std::vector<std::string>& entries, std::string* error);

    bool Contains(const boost::asio::ip::address& address) const;
    bool Empty() const { return networks_.empty(); }

private:
    struct Network {
        boost::asio::ip::address base;
        unsigned bits = 0;
    };
    std::vector<Network> networks_;
};

// An IPv4 address mapped into IPv6 ("::ffff:10.0.0.5") as the IPv4 address it is.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address);

// The request's client: `peer` itself unless `peer` is a trusted proxy; then the last address of
// `forwardedFor` (every X-Forwarded-For value, in order, joined by commas) that is not itself a trusted
// proxy, reading from the right. An entry's port is not part of its address ("192.0.2.1:8080",
// "[2001:db8::1]:443"); an entry that is not an address ("unknown") is a client of its own, named by its text
// (at most 64 bytes, those outside printable ASCII as %XX), never the proxy that wrote it.
std::string ClientAddressOf(const boost::asio::ip::address& peer, std::string_view forwardedFor,
                            const TrustedProxies& proxies);

} // namespace qarn
