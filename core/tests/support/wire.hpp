#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veskarn_test {

// A small protocol-buffer writer, for building launcher databases in tests.
std::string varint(std::uint64_t value);
std::string key(std::uint64_t number, int wire_type);
std::string bytes_field(std::uint64_t number, const std::string& payload);
std::string varint_field(std::uint64_t number, std::uint64_t value);

// A browser stand-in: a plain blocking TCP client on 127.0.0.1.
class LoopbackClient {
public:
    explicit LoopbackClient(std::uint16_t port, int receive_timeout_seconds = 20);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    // Whether every byte went out.
    bool send(std::string_view bytes);
    // Everything the server writes until it closes its side (or the receive time-out passes).
    std::string read_all();
    void close();

private:
    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace veskarn_test
