// Feeds one page through everything the browser does with a page it loaded. The input's first line
// is the Content-Type (also tried as a Refresh header), the rest is the body. Beyond not crashing, a
// page that the nesting scan lets through must not build a tree deeper than the scan foresaw. At exit
// it prints what it ran.
#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/internal/NestingScan.h"
#include "gateway/browser/internal/PageParse.h"

#include "support/GumboTreeDepth.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

using namespace koratel;

namespace {

struct Tally
{
    long inputs = 0;
    long refusedDeep = 0;
    long refusedTangled = 0;
    std::size_t largest = 0;
    int deepestEstimate = 0;
    int deepestTree = 0;
    long mostControls = 0;
    long lookups = 0;
    long submissions = 0;

    ~Tally()
    {
        std::fprintf(stderr,
                     "fuzz_page: %ld inputs (largest %zu bytes); %ld refused as too deep, %ld as too tangled; deepest tree %d "
                     "(scan foresaw up to %d); up to %ld controls in a page; %ld field lookups, %ld submissions built\n",
                     inputs, largest, refusedDeep, refusedTangled, deepestTree, deepestEstimate, mostControls, lookups, submissions);
    }
};

Tally tally;


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArrayView contentType = newline < 0 ? QByteArrayView() : input.first(newline);
    const QByteArrayView body = newline < 0 ? input : input.sliced(newline + 1);
    ++tally.inputs;
    tally.largest = std::max(tally.largest, size);

    // The scan's promise, on the bytes as given (a UTF-8 page reads the same after decoding).
    const NestingEstimate estimate = estimateNesting(body);
    tally.deepestEstimate = std::max(tally.deepestEstimate, estimate.depth);
    if (estimate.refusal.isEmpty()) {
        const int depth = koratel::test::gumboTreeDepth(body);
        tally.deepestTree = std::max(tally.deepestTree, depth);
        if (depth > estimate.depth + 1) {
            std::fprintf(stderr, "the scan foresaw %d open elements, gumbo built a tree %d deep\n", estimate.depth, depth);
            std::abort();
        }
    }

    std::unique_ptr<DocumentModel> model
        = parsePage(*Url::parse(u"http://fuzz.test/dir/page?q=1#f"), body, contentType, contentType);
    // Held by the document from here on; the fuzzer also varies the model's forms under it.
    DocumentModel &doc = *model;
    const auto document = std::make_shared<HtmlDocument>(std::move(model));
    (void)document->title();
    (void)document->baseUrl();
    const Status readable = document->readable();
    if (!readable && readable.message().contains(u"deeply"))
        ++tally.refusedDeep;
    else if (!readable)
        ++tally.refusedTangled;

    static const QString awkward = QStringLiteral("a\r\nb\rc\nd \"'&=+%\u00e9\u20ac\u03a9") + QChar(0xD800) + QStringLiteral("\U0001F4A9");
    tally.mostControls = std::max(tally.mostControls, long(doc.controls.size()));
    for (int i = 0; i < document->formCount() && i < 8; ++i) {
        auto form = document->Forms(i);
        if (!form)
            continue;
        int looked = 0;
        for (int index : doc.forms[std::size_t(i)].controls) {
            if (++looked > 64)
                break; // every lookup walks the form: enough to reach every kind of control
            const HtmlControl &control = doc.controls[std::size_t(index)];
            auto element = form->All(control.name.isEmpty() ? control.id : control.name);
            ++tally.lookups;
            if (element) {
                (void)element->value();
                (void)element->setValue(awkward);
                (void)element->value();
            }
        }
        const QString enctype = doc.forms[std::size_t(i)].enctype;
        const QString method = doc.forms[std::size_t(i)].method;
        for (const char *type : {"", "multipart/form-data", "text/plain"}) {
            doc.forms[std::size_t(i)].enctype = QString::fromLatin1(type);
            doc.forms[std::size_t(i)].method = QStringLiteral("post");
            (void)form->submission();
            ++tally.submissions;
        }
        doc.forms[std::size_t(i)].enctype = enctype;
        doc.forms[std::size_t(i)].method = method;
        (void)form->submission();
    }
    return 0;
}
