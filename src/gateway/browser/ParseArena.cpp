/*
 * Serves memory by moving a pointer through 256 KiB blocks and hands none of it back until the
 * arena is destroyed. allocate and release have the shape of C allocator callbacks, with the arena
 * passed as userdata; release does nothing. Under AddressSanitizer a block starts out poisoned and
 * take opens just the bytes asked for.
 */
#include "gateway/browser/ParseArena.h"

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

constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::size_t kAlignment = 16;
#ifdef KORATEL_ADDRESS_SANITIZER
constexpr std::size_t kRedZone = kAlignment;
#else
constexpr std::size_t kRedZone = 0;
#endif

} // namespace

ParseArena::~ParseArena()
{
    // The heap will reuse this memory, so the poison has to go before the blocks are freed.
    for (std::size_t i = 0; i < m_blocks.size(); ++i)
        ASAN_UNPOISON_MEMORY_REGION(m_blocks[i].get(), m_blockSizes[i]);
}

void *ParseArena::allocate(void *userdata, std::size_t size)
{
    return static_cast<ParseArena *>(userdata)->take(size);
}

void ParseArena::release(void *, void *) { }

char *ParseArena::newBlock(std::size_t size)
{
    m_blocks.push_back(std::make_unique<char[]>(size));
    m_blockSizes.push_back(size);
    char *block = m_blocks.back().get();
    ASAN_POISON_MEMORY_REGION(block, size);
    return block;
}

void *ParseArena::take(std::size_t size)
{
    const std::size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    // A request above 64 KiB gets its own block, so the current one stays in use and little is
    // lost when it is replaced.
    if (rounded > kBlockSize / 4) {
        char *block = newBlock(rounded);
        ASAN_UNPOISON_MEMORY_REGION(block, size);
        return block;
    }
    const std::size_t used = rounded + kRedZone;
    if (used > m_left) {
        m_next = newBlock(kBlockSize);
        m_left = kBlockSize;
    }
    char *p = m_next;
    m_next += used;
    m_left -= used;
    ASAN_UNPOISON_MEMORY_REGION(p, size);
    return p;
}

} // namespace koratel
