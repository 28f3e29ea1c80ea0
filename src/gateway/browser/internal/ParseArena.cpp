/*
 * Serves gumbo's allocations from anonymous memory mappings for the length of one parse. Requests
 * of up to 128 KiB are cut one after another from the current 1 MiB block; a larger one gets a
 * mapping of its own, which release() can hand back early. The destructor unmaps whatever is left,
 * so nothing allocated here may be read once the arena is gone.
 */
#include "gateway/browser/internal/ParseArena.h"

#include <QtGlobal>

#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#define KORATEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORATEL_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef KORATEL_ADDRESS_SANITIZER
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace koratel {

namespace {

constexpr std::size_t kBlockSize = 1024 * 1024;
// No small piece is much over an eighth of a block, so a fresh block has room for it and a change
// of block leaves little unused.
constexpr std::size_t kLarge = kBlockSize / 8;
// gumbo's structures hold nothing wider than a pointer.
constexpr std::size_t kAlignment = alignof(void *);
#ifdef KORATEL_ADDRESS_SANITIZER
constexpr std::size_t kRedZone = 16;
#else
constexpr std::size_t kRedZone = 0;
#endif

char *map(std::size_t size)
{
    void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        qFatal("Out of memory while parsing a page"); // gumbo has no way to take a failure
    return static_cast<char *>(p);
}

void unmap(void *p, std::size_t size)
{
    // Poisoning sticks to the address range, not to the mapping, so it is lifted before something
    // else can be mapped there.
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    munmap(p, size);
}

} // namespace

ParseArena::~ParseArena()
{
    for (const auto &[block, size] : m_blocks)
        unmap(block, size);
    for (const auto &[block, size] : m_large)
        unmap(block, size);
}

void *ParseArena::allocate(void *userdata, std::size_t size)
{
    return static_cast<ParseArena *>(userdata)->take(size);
}

// Small pieces stay until the end.
void ParseArena::release(void *userdata, void *pointer)
{
    auto &large = static_cast<ParseArena *>(userdata)->m_large;
    const auto found = large.find(pointer);
    if (found != large.end()) {
        unmap(found->first, found->second);
        large.erase(found);
    }
}

void *ParseArena::take(std::size_t size)
{
    // Rounds up to a multiple of the alignment, so that the next piece starts aligned too: with
    // 8-byte pointers, 13 becomes (13 + 7) & ~7 = 16.
    const std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    if (rounded > kLarge) {
        char *block = map(rounded);
        m_large.emplace(block, rounded);
        return block;
    }
    const std::size_t used = rounded + kRedZone;
    if (used > m_left) {
        m_next = map(kBlockSize);
        m_blocks.emplace_back(m_next, kBlockSize);
        m_left = kBlockSize;
        ASAN_POISON_MEMORY_REGION(m_next, kBlockSize);
    }
    char *p = m_next;
    m_next += used;
    m_left -= used;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    return p;
}

} // namespace koratel
