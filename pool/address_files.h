#pragma once

#include <istream>
#include <string>
#include <vector>

namespace pool {

// The words of the address files ("addresses", "addresses.txt"), sorted.
struct AddressFileWords {
    std::vector<std::string> named_hosts;        // host names, in file order
    std::vector<std::string> literal_addresses;  // IPv4 or IPv6 address texts, in file order
};

// True for a text that reads as an IPv4 or else an IPv6 address.
bool is_literal_address(const std::string& word);

// Appends the white-space separated words of the stream to the lists: a word
// that starts with '#' is skipped (that word only), an address text is a
// literal address, anything else a host name. Reading stops quietly at the end
// of the stream or at a stream error, keeping what was read.
void read_address_words(std::istream& input, AddressFileWords& words);

// True when a resolved address may be used as a pool server: never an
// unspecified address, nor the public resolver that some networks answer with
// for names they cannot resolve, and a loopback address only for a test
// pool's identity.
bool is_usable_server_address(const std::string& address);

}  // namespace pool
