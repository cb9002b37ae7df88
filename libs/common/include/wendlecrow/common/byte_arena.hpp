// Storage for many byte strings that live and die together, such as the resources of a bake:
// each string is copied once into large blocks of anonymous memory that the kernel is asked to
// back with huge pages. Filling a few hundred megabytes from the general heap costs a page fault
// for every 4 KiB, which dominated reading a large input; here it costs about one per 2 MiB
// where huge pages are offered, and the copies are contiguous, which keeps later hashing and
// writing of the same bytes cache- and TLB-friendly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace wendlecrow::common {

class ByteArena {
 public:
  // Blocks are this size; a string larger than a quarter of it gets a block of its own.
  static constexpr std::size_t BLOCK_BYTES = std::size_t{32} << 20;

  ByteArena();
  ByteArena(ByteArena&&) noexcept = default;
  ByteArena& operator=(ByteArena&&) noexcept = default;
  ByteArena(const ByteArena&) = delete;
  ByteArena& operator=(const ByteArena&) = delete;

  // A copy of `bytes` that stays valid, at the same address, until the arena is destroyed
  // (moving the arena keeps every copy where it is; the
  // moved-from arena may only be assigned to or destroyed). Several threads may copy at once: only
  // the choice of place is serialised, the copying is not. Throws std::bad_alloc when the system
  // has no memory left.
  std::span<const std::uint8_t> copy(std::span<const std::uint8_t> bytes);

  // Bytes taken from the system so far, for reports and tests.
  std::size_t reserved() const;

 private:
  class Block {
   public:
    explicit Block(std::size_t size);
    Block(Block&& other) noexcept;
    Block& operator=(Block&& other) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block();

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

   private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
  };

  // Where `size` bytes go: the rest of the last block, or a new block.
  std::uint8_t* place(std::size_t size);

  struct State {
    std::mutex mutex;  // guards both members
    std::vector<Block> blocks;
    std::size_t used = 0;  // bytes handed out from the last block
  };
  std::unique_ptr<State> state_;
};

}  // namespace wendlecrow::common
