/*
 * Estimates how deeply a page's elements nest in one forward pass, without building a tree. The
 * scan jumps from one "<" to the next, raises a counter for start tags and lowers it for end tags,
 * and leaves out names that open no level. Comments and the content of raw text elements are
 * jumped over. End tags are not matched to start tags by name, so the result is an estimate. The
 * scan stops as soon as the limit is passed.
 */
#include "gateway/browser/NestingScan.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace koratel {

namespace {

bool isTagNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

bool nameIn(std::string_view name, std::initializer_list<std::string_view> names)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that never hold others, or that the parser closes on its own when a sibling starts.
bool opensNoLevel(std::string_view name)
{
    return nameIn(name, {"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "image", "img", "input", "keygen", "link", "meta", "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "tbody", "thead", "tfoot", "colgroup", "caption", "rb", "rt", "rtc", "rp", "html", "head", "body", "a", "nobr", "button", "form"});
}

bool isRawText(std::string_view name)
{
    return nameIn(name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed", "noframes"});
}

} // namespace

bool nestsTooDeeply(const QByteArray &html)
{
    const char *p = html.constData();
    const char *const end = p + html.size();
    int depth = 0;
    char name[16];
    while ((p = static_cast<const char *>(std::memchr(p, '<', std::size_t(end - p)))) != nullptr) {
        ++p;
        if (end - p >= 3 && std::memcmp(p, "!--", 3) == 0) {
            const char *close = std::search(p + 3, end, "-->", "-->" + 3);
            // An unclosed comment swallows the rest of the page, so no further element can open.
            if (close == end)
                return false;
            p = close + 3;
            continue;
        }
        const bool endTag = p < end && *p == '/';
        if (endTag)
            ++p;
        std::size_t length = 0;
        while (p < end && isTagNameChar(*p)) {
            // The buffer takes 16 characters while length counts on, so the test below can tell a
            // cut name from a whole one.
            if (length < sizeof name)
                name[length] = char(std::tolower(static_cast<unsigned char>(*p)));
            ++length;
            ++p;
        }
        if (length == 0 || length > sizeof name)
            continue;
        const std::string_view tag(name, length);
        // After this start tag the rest of the page is plain text.
        if (tag == "plaintext" && !endTag)
            return false;
        // Tested before the end tag branch, so that a </td>, whose <td> was not counted, does not
        // lower the depth either.
        if (opensNoLevel(tag))
            continue;
        if (endTag) {
            // Held at 0 so that stray end tags earn no credit: two </div> followed by one <div>
            // give 1, not -1.
            depth = std::max(0, depth - 1);
            continue;
        }
        if (isRawText(tag)) {
            // Skip to the element's end tag; nothing inside is markup.
            const char *q = p;
            for (;;) {
                q = static_cast<const char *>(std::memchr(q, '<', std::size_t(end - q)));
                if (!q)
                    return false;
                // The length test keeps the compare inside the buffer: "</title" needs 5 + 2 = 7
                // bytes. Case is ignored because name was lowered while the page's text was not.
                if (end - q > qsizetype(length + 1) && q[1] == '/' && qstrnicmp(q + 2, name, length) == 0)
                    break;
                ++q;
            }
            p = q;
            continue;
        }
        // Raised before the test, so 1000 open levels pass and the 1001st ends the scan.
        if (++depth > kMaximumNesting)
            return true;
    }
    return false;
}

} // namespace koratel
