// Address and host-name checks for values that reach a command line.
#pragma once
#include <string>

// A host name, IPv4 or IPv6 address that is safe to pass to a shell command.
bool is_valid_host(const std::string& text);
bool is_ipv4(const std::string& text);     // inet_pton AF_INET accepts it
bool is_netmask(const std::string& text);  // one block of ones from the top
bool is_ipv4_text(const std::string& text);
bool is_ipv6_text(const std::string& text);
bool is_host_name(const std::string& text);

// The 21 characters a shell treats specially.
extern const std::string shell_metacharacters;
