#include "gateway/browser/internal/PageParse.h"

#include "gateway/browser/internal/Charset.h"
#include "gateway/browser/internal/NestingScan.h"
#include "gateway/browser/internal/ParseArena.h"
#include "gateway/browser/internal/TreeWalk.h"

#include <gumbo.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace koratel {

namespace {

constexpr qsizetype kTrimAfter = 1024 * 1024;

// A browser makes a document with a title and forms only of HTML and XHTML; any other type it
// shows as what it is. No type at all, or one that is not a type, is sniffed, and a gateway's page
// sniffs as HTML.
bool isHtmlType(QByteArrayView contentType)
{
    const qsizetype semicolon = contentType.indexOf(';');
    const QByteArray essence
        = (semicolon < 0 ? contentType : contentType.first(semicolon)).toByteArray().trimmed().toLower();
    return !essence.contains('/') || essence == "text/html" || essence == "application/xhtml+xml";
}

void parseMarkup(DocumentModel &doc, const Url &url, QByteArrayView body, QByteArrayView contentType, QByteArrayView refreshHeader)
{
    charset::DecodedPage page = charset::decodePage(body, contentType);
    doc.encoding = page.encoding;
    // Before the walk: a Refresh header wins over the page's own meta refresh.
    if (!refreshHeader.isEmpty())
        doc.refresh = parseRefresh(QString::fromLatin1(refreshHeader), url, doc.encoding);
    // gumbo reads UTF-8; re-encoding costs one linear pass and keeps one parser for all charsets.
    const QByteArray utf8 = page.text.toUtf8();
    page.text = QString();
    doc.pageBytes = utf8.size();

    const NestingEstimate estimate = estimateNesting(utf8);
    if (!estimate.refusal.isEmpty()) {
        doc.unreadable = estimate.refusal;
        return;
    }

    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    ParseArena arena;
    options.allocator = &ParseArena::allocate;
    options.deallocator = &ParseArena::release;
    options.userdata = &arena;
    GumboOutput *output = gumbo_parse_with_options(&options, utf8.constData(), std::size_t(utf8.size()));
    if (output)
        buildFormModel(output->document, doc, estimate.formEnds);
    // The tree goes with the arena; gumbo_destroy_output would only walk it to free nothing.
}

} // namespace

std::unique_ptr<DocumentModel> parsePage(const Url &url, QByteArrayView body, QByteArrayView contentType, QByteArrayView refreshHeader)
{
    auto model = std::make_unique<DocumentModel>();
    model->url = url;
    model->baseUrl = url;
    if (isHtmlType(contentType))
        parseMarkup(*model, url, body, contentType, refreshHeader);
    else if (!refreshHeader.isEmpty())
        model->refresh = parseRefresh(QString::fromLatin1(refreshHeader), url, model->encoding);
    // The decoded copies and the parse are gone now; what malloc kept of them goes back.
    releaseModelMemory(model->pageBytes);
    return model;
}

void releaseModelMemory(qsizetype pageBytes)
{
#if defined(__GLIBC__)
    if (pageBytes >= kTrimAfter)
        malloc_trim(0);
#else
    (void)pageBytes;
#endif
}

} // namespace koratel
