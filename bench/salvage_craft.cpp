// salvage_craft: files made to hold a salvage up, for bench/salvage.sh.
//
//   salvage_craft LIBRARY OUT side-by-side N
//       N record headers side by side, each naming its own position, with
//       LIBRARY's first record's wave header and a size that reaches the end
//       of the file: every header's data holds all the headers behind it.
//   salvage_craft LIBRARY OUT dense BYTES
//       BYTES bytes with a header's offset, size and RIFF tag every 12 bytes,
//       as close as those fields allow, each claiming the data to the end.
//   salvage_craft LIBRARY OUT junk BYTES
//       BYTES random bytes.
//
// Each behind a library header and in front of LIBRARY's first record, its
// offset moved to where it lands, so that a salvage keeps that one record.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "store/headers.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kHeader = 256;

int usage() {
  std::fprintf(stderr,
               "usage: salvage_craft LIBRARY OUT side-by-side N\n"
               "       salvage_craft LIBRARY OUT dense BYTES\n"
               "       salvage_craft LIBRARY OUT junk BYTES\n");
  return 2;
}

// A count with K, M or G allowed behind it; 0 when it is none.
std::uint64_t count_of(const std::string& text) {
  char* end = nullptr;
  std::uint64_t value = std::strtoull(text.c_str(), &end, 10);
  const std::string unit = end;
  if (unit == "K") value <<= 10;
  if (unit == "M") value <<= 20;
  if (unit == "G") value <<= 30;
  if (end == text.c_str() || (!unit.empty() && unit != "K" && unit != "M" && unit != "G")) return 0;
  return value;
}

// A header at position that names it, claims the data up to end and
// begins its wave field with wave (size bytes of it).
void put_header(std::uint8_t* at, std::size_t position, std::size_t end, const std::uint8_t* wave,
                std::size_t size) {
  sbx::le::put32(at + sbx::layout::kOffset, static_cast<std::uint32_t>(position));
  sbx::le::put32(at + sbx::layout::kPackedSize, static_cast<std::uint32_t>(end - position - kHeader));
  std::memcpy(at + sbx::layout::kWave, wave, size);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return usage();
  std::ifstream in(argv[1], std::ios::binary);
  const Bytes library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (library.size() < 2 * kHeader) {
    std::fprintf(stderr, "%s holds no record\n", argv[1]);
    return 1;
  }
  Bytes record(library.begin() + kHeader, library.end());
  const std::uint32_t packed = sbx::le::get32(record.data() + sbx::layout::kPackedSize);
  record.resize(std::min(record.size(), kHeader + packed));
  const std::string kind = argv[3];
  const std::uint64_t count = count_of(argv[4]);
  if (count == 0 || count > (std::uint64_t{1} << 31)) return usage();

  std::size_t middle = 0;  // bytes between the library header and the record
  if (kind == "side-by-side") {
    middle = kHeader * count;
  } else if (kind == "dense" || kind == "junk") {
    middle = count;
  } else {
    return usage();
  }
  const std::size_t at = kHeader + middle;  // where the record lands
  const std::size_t end = at + record.size();
  if (end > INT32_MAX) {
    std::fprintf(stderr, "a library ends below 2 GiB\n");
    return 1;
  }
  sbx::le::put32(record.data() + sbx::layout::kOffset, static_cast<std::uint32_t>(at));

  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) {
    std::perror(argv[2]);
    return 1;
  }
  Bytes piece(library.begin(), library.begin() + kHeader);
  bool written = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  for (std::size_t from = kHeader; from < at && written; from += piece.size()) {
    piece.assign(std::min(kPiece, at - from), 0);
    if (kind == "side-by-side") {
      // Pieces hold whole headers: kPiece is a multiple of kHeader.
      for (std::size_t h = 0; h < piece.size(); h += kHeader) {
        put_header(piece.data() + h, from + h, end, record.data() + sbx::layout::kWave,
                   sbx::layout::kWaveHeaderSize);
      }
    } else if (kind == "dense") {
      for (std::size_t position = (from - kHeader + 11) / 12 * 12 + kHeader;
           position + 14 <= from + piece.size(); position += 12) {
        put_header(piece.data() + (position - from), position, end,
                   reinterpret_cast<const std::uint8_t*>("RIFF"), 4);
      }
    } else {
      for (std::uint8_t& byte : piece) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<std::uint8_t>(state >> 32);
      }
    }
    written = std::fwrite(piece.data(), 1, piece.size(), out) == piece.size();
  }
  written = written && std::fwrite(record.data(), 1, record.size(), out) == record.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
