// A read buffer for bulk bodies: Beast reads at most 64 KiB into a plain
// flat buffer at a time; from this one it reads as much as the free room
// holds, so an 8 MiB body arrives in a few large reads rather than in 128.
#pragma once

#include <algorithm>
#include <cstddef>

#include <boost/beast/core/flat_buffer.hpp>

namespace zorv::net {

class BulkBuffer : public boost::beast::flat_buffer {
 public:
  using boost::beast::flat_buffer::flat_buffer;
};

// Beast's hook for how much one read may bring (found by argument-dependent
// lookup): the free room decides, not Beast's own 64 KiB cap.
inline std::size_t read_size_helper(BulkBuffer& buffer, std::size_t) {
  return std::min(std::max<std::size_t>(512, buffer.capacity() - buffer.size()), buffer.max_size() - buffer.size());
}

}  // namespace zorv::net
