#pragma once
// Executable memory shared by the generated code of many models.
//
// A mapping per model would bound the number of live models by the kernel's
// limit on mappings per process (vm.max_map_count, about 65,000 on Linux),
// far below what memory allows. Code therefore goes into large reservations
// (chunks), each holding the code of many models, and a chunk is given back
// when its last code goes.
//
// Pages are never writable and executable at once, and a page that holds
// live code is never made writable again: code is generated elsewhere, then
// each install takes a run of whole pages that hold nothing live (fresh or
// freed), makes just that run writable, copies the code in and makes it
// executable. Nothing runs in the run while it is writable, because no entry
// point into it has been handed out yet. Neighbouring runs with the same
// protection are merged by the kernel, so a chunk stays one or two mappings
// however many models share it. The cost is that a model's code occupies
// whole pages, as it did when each model had its own mapping.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo {

namespace code_arena_detail {
struct Chunk;
}

// The executable pages holding one piece of code; gives them back when it
// goes. Move-only: one owner per run.
class CodeBlock {
public:
    CodeBlock() = default;
    ~CodeBlock() { reset(); }
    CodeBlock(CodeBlock&& other) noexcept;
    CodeBlock& operator=(CodeBlock&& other) noexcept;
    CodeBlock(const CodeBlock&) = delete;
    CodeBlock& operator=(const CodeBlock&) = delete;

    // A copy of `code` in executable pages, with the first byte at a page
    // boundary (so alignments within the code hold as they did where it was
    // generated). Empty when executable memory cannot be had.
    static CodeBlock install(std::span<const std::uint8_t> code);

    explicit operator bool() const { return start_ != nullptr; }
    const std::uint8_t* start() const { return start_; }
    // Bytes of whole pages held.
    std::size_t size() const { return bytes_; }

    void reset() noexcept;

private:
    code_arena_detail::Chunk* chunk_ = nullptr;
    std::uint8_t* start_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace velmo
