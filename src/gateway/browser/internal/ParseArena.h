#pragma once

// Memory for one parse. Internal to the engine.

#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

namespace koratel {

// gumbo makes many small allocations and frees each one again; one parse's memory taken from big
// blocks and released at once saves a quarter of the parse. The tree the parser builds lives as
// long as the arena. Blocks are mapped from the system directly, so that the memory goes back to it
// when the parse is over, whatever malloc would keep; a large piece (the buffer of a long text, as
// it grows) goes back as soon as gumbo frees it. Under AddressSanitizer the space not handed out is
// poisoned, and each allocation is followed by a poisoned gap, so that reads past an allocation
// are still caught.
class ParseArena final
{
public:
    ParseArena() = default;
    ~ParseArena();
    ParseArena(const ParseArena &) = delete;
    ParseArena &operator=(const ParseArena &) = delete;

    // gumbo's allocator and deallocator; userdata is the arena.
    static void *allocate(void *userdata, std::size_t size);
    static void release(void *userdata, void *pointer);

private:
    void *take(std::size_t size);

    std::vector<std::pair<char *, std::size_t>> m_blocks;
    std::unordered_map<void *, std::size_t> m_large;
    char *m_next = nullptr;
    std::size_t m_left = 0;
};

} // namespace koratel
