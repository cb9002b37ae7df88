/*
 * Hands out stable copies of byte ranges from anonymous memory mappings, so many small copies cost
 * few system calls. A copy first reserves a range under the state's mutex, then fills it with the
 * lock released. The last block in the list is the one being filled, and the shared offset refers
 * to that block alone. Mappings stay at their address when blocks or the arena move, so returned
 * spans hold until the block is unmapped.
 */
#include "wendlecrow/common/byte_arena.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace wendlecrow::common {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// Integer division drops the remainder after the bump by unit - 1: with a 2 MiB unit, 2 MiB + 3
// becomes 4 MiB, while an exact multiple stays as it is.
std::size_t round_up(std::size_t value, std::size_t unit) {
  return (value + unit - 1) / unit * unit;
}

}  // namespace

ByteArena::Block::Block(std::size_t size) : size_(round_up(size, kHugePage)) {
  void* data = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw std::bad_alloc();
  // Only a hint: without transparent huge pages the block is ordinary memory.
  (void)::madvise(data, size_, MADV_HUGEPAGE);
  data_ = static_cast<std::uint8_t*>(data);
}

ByteArena::Block::Block(Block&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ByteArena::Block& ByteArena::Block::operator=(Block&& other) noexcept {
  // Without this check a self-move would unmap the memory and then keep the pointer to it.
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

ByteArena::Block::~Block() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

ByteArena::ByteArena() : state_(std::make_unique<State>()) {}

std::uint8_t* ByteArena::place(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  std::vector<Block>& blocks = state_->blocks;
  if (size > BLOCK_BYTES / 4) {
    // A large copy gets a block of its own, put before the one being filled, which goes on.
    if (blocks.empty()) blocks.emplace_back(BLOCK_BYTES);
    // Inserting before the end keeps the filling block last, so its offset stays valid. The vector
    // may shift its Block objects, but their mappings do not move.
    return blocks.emplace(blocks.end() - 1, size)->data();
  }
  if (blocks.empty() || blocks.back().size() - state_->used < size) {
    // The offset is reset only once the new block exists: if the mapping throws, the old block and
    // its offset still match. The tail left in the old block is not used again.
    blocks.emplace_back(BLOCK_BYTES);
    state_->used = 0;
  }
  std::uint8_t* into = blocks.back().data() + state_->used;
  state_->used += size;
  return into;
}

std::span<const std::uint8_t> ByteArena::copy(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {};
  std::uint8_t* into = place(bytes.size());
  // Needs no lock, because place() has already moved the offset past this range and no other
  // thread is given the same bytes.
  std::memcpy(into, bytes.data(), bytes.size());
  return {into, bytes.size()};
}

std::size_t ByteArena::reserved() const {
  std::lock_guard lock(state_->mutex);
  std::size_t total = 0;
  for (const Block& block : state_->blocks) total += block.size();
  return total;
}

}  // namespace wendlecrow::common
