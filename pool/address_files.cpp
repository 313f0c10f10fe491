/*
 * Sorts the words of the address files into literal addresses and host names, and judges which
 * resolved addresses may serve as pool servers. Both paths rest on parse_address, which tries IPv4
 * text first and then IPv6; the loopback rule reads the linked pool_identity.
 */
#include "pool/address_files.h"

#include <optional>

#include <boost/asio/ip/address.hpp>

#include "pool/identity/pool_identity.h"

namespace pool {

namespace {

// Some resolvers answer names they cannot resolve with their own address.
constexpr const char* public_resolver_address = "8.8.8.8";

// Gives nullopt when neither form parses; the one error code is reused, so the IPv6 attempt
// overwrites the IPv4 failure.
std::optional<boost::asio::ip::address> parse_address(const std::string& text)
{
    boost::system::error_code error;
    const auto v4 = boost::asio::ip::make_address_v4(text.c_str(), error);
    if (!error) {
        return boost::asio::ip::address(v4);
    }
    const auto v6 = boost::asio::ip::make_address_v6(text.c_str(), error);
    if (!error) {
        return boost::asio::ip::address(v6);
    }
    return std::nullopt;
}

}  // namespace

bool is_literal_address(const std::string& word)
{
    return parse_address(word).has_value();
}

void read_address_words(std::istream& input, AddressFileWords& words)
{
    std::string word;
    while (input >> word) {
        // Extraction with >> never yields an empty word, so word[0] exists; a '#' later in a word
        // does not make it a comment.
        if (word[0] == '#') {
            continue;
        }
        if (is_literal_address(word)) {
            words.literal_addresses.push_back(word);
        } else {
            words.named_hosts.push_back(word);
        }
    }
}

bool is_usable_server_address(const std::string& address)
{
    auto parsed = parse_address(address);
    if (!parsed) {
        return false;
    }
    if (parsed->is_v6() && parsed->to_v6().is_v4_mapped()) {
        parsed = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, parsed->to_v6());
    }
    if (parsed->is_loopback() && !pool_identity.loopback_servers) {
        return false;
    }
    return !parsed->is_unspecified() &&
           *parsed != boost::asio::ip::make_address(public_resolver_address);
}

}  // namespace pool
