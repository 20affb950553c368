#pragma once
// The TUN side: the interface this program serves and the one inside its private network
// namespace, and the packet shuttle between the two.
#include <cstddef>
#include <string>

namespace standin::tun2socks {

// struct virtio_net_hdr (linux/virtio_net.h cannot be included from C++): flags, gso_type,
// hdr_len, gso_size, csum_start, csum_offset.
constexpr std::size_t kVnetHeader = 10;
constexpr std::size_t kMaxPacket = 65535 + kVnetHeader;

// A TUN interface with segmentation and checksum offload, in the calling thread's namespace; -1
// with `error` set on failure.
int OpenTun(const std::string& name, std::string& error);
// Sets the MTU and brings the interface up, in the calling thread's namespace.
bool LinkUp(const std::string& name, int mtu, std::string& error);
// Copies IPv4 packets between the two TUN interfaces, both ways, until one of them fails (which
// ends the program); runs in a thread of its own.
[[noreturn]] void Shuttle(int outer, const char* outerName, int inner, const char* innerName);

}  // namespace standin::tun2socks
