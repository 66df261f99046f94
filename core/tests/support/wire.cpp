/*
 * Two independent helpers: functions that build protocol-buffer bytes as strings, and a blocking
 * TCP client for a server on this machine. The field writers put a key in front of a value, and
 * their results can be joined or used as the payload of an outer bytes_field.
 */
#include "support/wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace veskarn_test {

std::string varint(std::uint64_t value) {
    std::string out;
    do {
        // Takes seven bits at a time, lowest first, with the top bit set while more follow: 300
        // gives AC 02. The loop runs at least once, so 0 gives one zero byte.
        unsigned char b = value & 0x7f;
        value >>= 7;
        if (value) b |= 0x80;
        out.push_back(static_cast<char>(b));
    } while (value);
    return out;
}

std::string key(std::uint64_t number, int wire_type) {
    return varint(number << 3 | static_cast<std::uint64_t>(wire_type));
}

std::string bytes_field(std::uint64_t number, const std::string& payload) {
    // Field 1 with payload "ab" gives 0A 02 61 62: key, length, bytes.
    return key(number, 2) + varint(payload.size()) + payload;
}

std::string varint_field(std::uint64_t number, std::uint64_t value) { return key(number, 0) + varint(value); }

LoopbackClient::LoopbackClient(std::uint16_t port, int receive_timeout_seconds) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    timeval limit{};
    limit.tv_sec = receive_timeout_seconds;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

LoopbackClient::~LoopbackClient() { close(); }

bool LoopbackClient::send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into a false result instead of a SIGPIPE
    // that would end the test program.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::string LoopbackClient::read_all() {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void LoopbackClient::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() do nothing, so the destructor may follow an explicit call.
    fd_ = -1;
}

}  // namespace veskarn_test
