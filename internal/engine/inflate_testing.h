// Test helpers for the archive parsers: fixtures from disk, streams made by
// zlib itself, and in-place patches of little-endian header fields.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::testing {

inline std::string readFixture(const std::string& relative) {
  std::ifstream in(std::string(TESTDATA_DIR) + "/" + relative, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + relative);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class streamEnd { finish, syncFlush };

// Deflate data made by zlib: raw (windowBits -15), zlib (15) or gzip (31).
// syncFlush leaves the stream without its final block.
inline std::string zlibCompress(std::string_view data, int windowBits = -15, streamEnd end = streamEnd::finish,
                                int level = 9) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&s, data.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&s, end == streamEnd::finish ? Z_FINISH : Z_SYNC_FLUSH);
  bool done = end == streamEnd::finish ? rc == Z_STREAM_END : rc == Z_OK;
  out.resize(s.total_out);
  deflateEnd(&s);
  if (!done) throw std::runtime_error("deflate");
  return out;
}

inline std::string gzipCompress(std::string_view data) { return zlibCompress(data, 31); }

inline void putU16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
}
inline void putU32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<char>(v >> (8 * i));
}

// The local and central headers of one entry whose data, stored or
// deflated (method 8), is packed.
struct zipHeaders {
  std::string local, central;
};
inline zipHeaders zipEntryHeaders(const std::string& name, std::string_view data, std::string_view packed,
                                  uint16_t method, uint32_t localOffset) {
  uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  const uint16_t version = method == 8 ? 20 : 10;
  std::string l(30, '\0'), c(46, '\0');
  putU32(l, 0, 0x04034B50);
  putU16(l, 4, version);
  putU16(l, 8, method);
  putU32(l, 14, crc);
  putU32(l, 18, static_cast<uint32_t>(packed.size()));
  putU32(l, 22, static_cast<uint32_t>(data.size()));
  putU16(l, 26, static_cast<uint16_t>(name.size()));
  putU32(c, 0, 0x02014B50);
  putU16(c, 4, 20);
  putU16(c, 6, version);
  putU16(c, 10, method);
  putU32(c, 16, crc);
  putU32(c, 20, static_cast<uint32_t>(packed.size()));
  putU32(c, 24, static_cast<uint32_t>(data.size()));
  putU16(c, 28, static_cast<uint16_t>(name.size()));
  putU32(c, 42, localOffset);
  return {l + name, c + name};
}

inline std::string zipEnd(size_t entries, size_t centralSize, size_t centralAt) {
  std::string end(22, '\0');
  putU32(end, 0, 0x06054B50);
  putU16(end, 8, static_cast<uint16_t>(entries));
  putU16(end, 10, static_cast<uint16_t>(entries));
  putU32(end, 12, static_cast<uint32_t>(centralSize));
  putU32(end, 16, static_cast<uint32_t>(centralAt));
  return end;
}

// A ZIP laid out as the application note describes, its entries stored or
// deflated; for cases too large to keep as fixtures (tens of thousands of
// entries).
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members, bool deflate) {
  std::string local, central;
  for (const auto& [name, data] : members) {
    const std::string packed = deflate ? zlibCompress(data) : data;
    zipHeaders h = zipEntryHeaders(name, data, packed, deflate ? 8 : 0, static_cast<uint32_t>(local.size()));
    local += h.local + packed;
    central += h.central;
  }
  return local + central + zipEnd(members.size(), central.size(), local.size());
}

inline std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
  return zipOf(members, false);
}

// A ZIP of entries central entries that all name one stored local header.
inline std::string sharedEntryZip(const std::string& name, const std::string& data, size_t entries) {
  zipHeaders h = zipEntryHeaders(name, data, data, 0, 0);
  const std::string local = h.local + data;
  std::string central;
  central.reserve(h.central.size() * entries);
  for (size_t i = 0; i < entries; ++i) central += h.central;
  return local + central + zipEnd(entries, central.size(), local.size());
}

// The header with its checksum field set to match its bytes.
inline std::string withTarChecksum(std::string h) {
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char field[8];
  std::snprintf(field, sizeof field, "%06o", sum);
  h.replace(148, 7, std::string(field, 6) + '\0');
  return h;
}

// A ustar header with a valid checksum.
inline std::string tarHeader(const std::string& name, int64_t size, char typeflag = '0') {
  std::string h(512, '\0');
  h.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
  std::string mode = "0000644", octalSize(11, '0');
  h.replace(100, mode.size(), mode);
  for (int i = 10; i >= 0 && size > 0; --i, size /= 8) octalSize[i] = static_cast<char>('0' + size % 8);
  h.replace(124, 11, octalSize);
  h[156] = typeflag;
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  return withTarChecksum(h);
}

// A ustar archive of regular files, each padded to whole blocks, closed by
// the two zero blocks.
inline std::string tarOf(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out;
  for (const auto& [name, data] : members) {
    out += tarHeader(name, static_cast<int64_t>(data.size())) + data;
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  return out + std::string(1024, '\0');
}

}  // namespace engine::testing
