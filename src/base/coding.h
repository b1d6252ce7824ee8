// Little-endian fixed-width integers in byte buffers: the archive's fields,
// and the small binary formats the tools and fuzzers read and write.
//
// Decode* reads from, Encode* writes to, `p`, which must hold the field's
// width in bytes; Put* appends to a vector. No alignment is needed, and the
// result does not depend on the host's byte order. Signed fields are stored
// in two's complement: cast the unsigned value.
#ifndef QUARLEX_BASE_CODING_H_
#define QUARLEX_BASE_CODING_H_

#include <cstdint>
#include <vector>

namespace quarlex {

inline uint16_t DecodeFixed16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t DecodeFixed24(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

inline uint32_t DecodeFixed32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

inline void EncodeFixed16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}

inline void EncodeFixed24(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
}

inline void EncodeFixed32(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
  p[2] = static_cast<uint8_t>(value >> 16);
  p[3] = static_cast<uint8_t>(value >> 24);
}

inline void PutFixed16(std::vector<uint8_t>& out, uint16_t value) {
  out.resize(out.size() + 2);
  EncodeFixed16(out.data() + out.size() - 2, value);
}

inline void PutFixed24(std::vector<uint8_t>& out, uint32_t value) {
  out.resize(out.size() + 3);
  EncodeFixed24(out.data() + out.size() - 3, value);
}

inline void PutFixed32(std::vector<uint8_t>& out, uint32_t value) {
  out.resize(out.size() + 4);
  EncodeFixed32(out.data() + out.size() - 4, value);
}

}  // namespace quarlex

#endif  // QUARLEX_BASE_CODING_H_
