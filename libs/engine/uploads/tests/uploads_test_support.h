// Helpers of the uploads tests: files with chosen times, small image headers.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::engine::uploads::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets the modification time of `path` itself (not a link's target).
inline void set_mtime(const fs::path& path, std::int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A file of `size` bytes without writing them (a hole).
inline void sparse_file(const fs::path& path, std::uint64_t size, std::string_view head = {}) {
  write_file(path, head);
  fs::resize_file(path, size);
}

// The names in a folder, sorted; none when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
inline std::string le16(std::uint32_t v) { return {static_cast<char>(v), static_cast<char>(v >> 8)}; }
inline std::string le24(std::uint32_t v) { return le16(v) + static_cast<char>(v >> 16); }
inline std::string le32(std::uint32_t v) { return le24(v) + static_cast<char>(v >> 24); }

inline const std::string kPngSignature("\x89PNG\r\n\x1a\n", 8);

// Image headers of a given size (enough for the size readers; not decodable).
inline std::string png(std::uint32_t w, std::uint32_t h) {
  return kPngSignature + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x06\0\0\0", 5) + be32(0);
}
inline std::string jpeg(std::uint32_t w, std::uint32_t h) {
  std::string app0 = std::string("\xFF\xE0", 2) + std::string("\x00\x10", 2) + std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);
  std::string sof = std::string("\xFF\xC0\x00\x11\x08", 5) + static_cast<char>(h >> 8) + static_cast<char>(h) +
                    static_cast<char>(w >> 8) + static_cast<char>(w) + std::string(10, '\x01');
  return std::string("\xFF\xD8", 2) + app0 + sof;
}
inline std::string gif(std::uint32_t w, std::uint32_t h) { return "GIF89a" + le16(w) + le16(h) + std::string(3, '\0'); }
inline std::string webp_vp8x(std::uint32_t w, std::uint32_t h) {
  return "RIFF" + le32(22) + "WEBPVP8X" + le32(10) + std::string(4, '\0') + le24(w - 1) + le24(h - 1);
}
inline std::string webp_vp8l(std::uint32_t w, std::uint32_t h) {
  return "RIFF" + le32(17) + "WEBPVP8L" + le32(5) + "\x2F" + le32((w - 1) | (h - 1) << 14);
}
inline std::string webp_vp8(std::uint32_t w, std::uint32_t h) {
  return "RIFF" + le32(22) + "WEBPVP8 " + le32(10) + std::string(3, '\0') + "\x9D\x01\x2A" + le16(w) + le16(h);
}

}  // namespace quarn::engine::uploads::testing
