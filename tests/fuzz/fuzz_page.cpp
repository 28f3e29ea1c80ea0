// Feeds one page through everything the browser does with a page it loaded. The input's first line
// is the Content-Type (also tried as a Refresh header), the rest is the body.
#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/FormModel.h"

#include <cstddef>
#include <cstdint>

using namespace koratel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype newline = input.indexOf('\n');
    const QByteArrayView contentType = newline < 0 ? QByteArrayView() : input.first(newline);
    const QByteArrayView body = newline < 0 ? input : input.sliced(newline + 1);

    auto document = HtmlDocument::parse(QUrl(QStringLiteral("http://fuzz.test/dir/page?q=1#f")), body, contentType, contentType);
    (void)document->title();
    (void)document->refresh();
    (void)document->baseUrl();

    static const QString awkward = QStringLiteral("a\r\nb\rc\nd \"'&=+%\u00e9\u20ac\u03a9") + QChar(0xD800) + QStringLiteral("\U0001F4A9");
    HtmlDocument::Private &doc = koratel::DocumentModel::of(*document);
    for (int i = 0; i < document->formCount() && i < 8; ++i) {
        auto form = document->Forms(i);
        if (!form)
            continue;
        for (int index : doc.forms[std::size_t(i)].controls) {
            const HtmlControl &control = doc.controls[std::size_t(index)];
            auto element = form->All(control.name.isEmpty() ? control.id : control.name);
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
        }
        doc.forms[std::size_t(i)].enctype = enctype;
        doc.forms[std::size_t(i)].method = method;
        (void)form->submission();
    }
    return 0;
}
