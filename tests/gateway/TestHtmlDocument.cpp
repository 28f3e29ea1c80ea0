/*
 * Parses small pages held as byte strings and checks what can be read back from them. Most tests
 * go from parse() to a form by index, then either to a control by name or to the request that
 * submitting the form would build; nothing is sent over a network. Comparing the encoded request
 * body shows at once which controls joined the form, in which order and with which values. Lookups
 * return results that can fail, so they are tested before use wherever a failure is possible in
 * the row at hand.
 */
#include "gateway/browser/HtmlDocument.h"
#include "gateway/browser/WebBrowser.h"
#include "gateway/browser/internal/PageParse.h"

#include <QTest>

using namespace koratel;
using namespace std::chrono_literals;

namespace {

// The directory and the query both matter to the expected addresses: "next.html" resolves under
// /dir/, "/next" at the root of the host, and the query survives only where the page's own address
// is meant.
const QUrl kPage(QStringLiteral("http://gateway.test/dir/page?x=1"));

std::shared_ptr<HtmlDocument> parse(const QByteArray &html)
{
    // The charset is given here, so bytes above 0x7F in the test pages are read as UTF-8.
    return HtmlDocument::parse(kPage, html, "text/html; charset=utf-8");
}

// The body that submitting the first form would send.
QByteArray firstFormBody(const std::shared_ptr<HtmlDocument> &document)
{
    auto form = document->Forms(0);
    // The two failures return texts in parentheses. URL encoding escapes parentheses, so neither
    // can be mistaken for a real body, not even for an empty one.
    if (!form)
        return "(no form)";
    auto request = form->submission();
    if (!request)
        return "(not sent)";
    // A GET form carries its fields in the query instead of the body. A form without a method
    // attribute is a GET form, and one that adds no query gives an empty array.
    return request->method == "GET" ? request->url.query().value_or(QByteArray()) : request->body;
}

} // namespace

// What the parse keeps of a page: title, forms and controls, base address and refresh, also for
// pages that are not well formed.
class TestHtmlDocument final : public QObject
{
    Q_OBJECT

private slots:
    void title_data();
    void title();
    void malformedPages_data();
    void malformedPages();
    void elementValues();
    void outputValues_data();
    void outputValues();
    void refusedWrites();
    void formsByIndex();
    void documentOutlivesHandles();
    void baseUrl();
    void refresh_data();
    void refresh();
    void formToOtherScheme();
    void nesting_data();
    void nesting();
};

void TestHtmlDocument::title_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << QByteArray("<title>SMS Sent</title>") << QStringLiteral("SMS Sent");
    QTest::newRow("surrounding whitespace") << QByteArray("<title> \t\n SMS Sent \r\n</title>") << QStringLiteral("SMS Sent");
    QTest::newRow("inner whitespace collapsed") << QByteArray("<title>SMS \t\n  Sent</title>") << QStringLiteral("SMS Sent");
    // C2 A0 is U+00A0 in UTF-8. It is not ASCII whitespace, so it is neither collapsed nor turned
    // into a plain space.
    QTest::newRow("no-break space is kept") << QByteArray("<title>SMS\xC2\xA0Sent</title>") << QStringLiteral("SMS\u00a0Sent");
    QTest::newRow("character references") << QByteArray("<title>A &amp; B &lt;3</title>") << QStringLiteral("A & B <3");
    // Inside a title the parser knows no tags but its own end tag, while character references are
    // still decoded, as the row before shows.
    QTest::newRow("tags are text inside") << QByteArray("<title><b>x</b></title>") << QStringLiteral("<b>x</b>");
    QTest::newRow("first title wins") << QByteArray("<title>One</title><body><title>Two</title>") << QStringLiteral("One");
    QTest::newRow("title in body") << QByteArray("<body><p>x<title>Late</title>") << QStringLiteral("Late");
    // The icon's title comes first in the page but belongs to the SVG namespace, so a search by
    // tag name alone would pick the wrong one.
    QTest::newRow("svg title is not the page's") << QByteArray("<svg><title>Icon</title></svg><title>Page</title>") << QStringLiteral("Page");
    QTest::newRow("unterminated title") << QByteArray("<title>SMS Sent") << QStringLiteral("SMS Sent");
    QTest::newRow("empty") << QByteArray("<title></title>") << QString();
    // QCOMPARE treats a null and an empty QString as equal, so this row and the one before accept
    // either.
    QTest::newRow("none") << QByteArray("<p>hello") << QString();
    QTest::newRow("letter case kept") << QByteArray("<TITLE>sms SENT</TITLE>") << QStringLiteral("sms SENT");
}

void TestHtmlDocument::title()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, title);
    QCOMPARE(parse(html)->title(), title);
}

void TestHtmlDocument::malformedPages_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<int>("forms");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("unclosed tags") << QByteArray("<html><body><div><p><b>x<form method=post><input name=a value=1><input name=b value=2>")
                                   << 1 << QByteArray("a=1&b=2");
    // The parser closes a form element inside a table at once and leaves it empty, so looking for
    // controls among its descendants would find none. The fields join through the parser's form
    // pointer, which the form end tag clears before "out" is reached.
    QTest::newRow("form inside a table") << QByteArray("<table><form method=post><tr><td><input name=a value=1></td></tr>"
                                                       "<tr><td><input type=hidden name=h value=2></td></tr></form></table><input name=out value=3>")
                                         << 1 << QByteArray("a=1&h=2");
    // The inner start tag is ignored, so y joins the outer form. The inner end tag then closes
    // that outer form, which leaves z without one; the last form is the second.
    QTest::newRow("nested forms") << QByteArray("<form method=post id=a><input name=x value=1><form id=b><input name=y value=2></form>"
                                                "<input name=z value=3></form><form method=post><input name=w value=4></form>")
                                  << 2 << QByteArray("x=1&y=2");
    // The quote is never closed, so the rest of the page is read as one attribute value and the
    // unfinished input tag is dropped at the end. The form remains with nothing to send.
    QTest::newRow("unterminated attribute") << QByteArray("<form method=post><input name=a value='1><input name=b value=2>")
                                            << 1 << QByteArray();
    QTest::newRow("unterminated title") << QByteArray("<title>x<form><input name=a value=1>") << 0 << QByteArray("(no form)");
    QTest::newRow("unterminated comment") << QByteArray("<form method=post><input name=a value=1><!-- <input name=b value=2>")
                                          << 1 << QByteArray("a=1");
    // The missing end tag makes the input part of the text: the value sent is a<input name=b
    // value=2>, percent-encoded.
    QTest::newRow("unterminated textarea") << QByteArray("<form method=post><textarea name=t>a<input name=b value=2>")
                                           << 1 << QByteArray("t=a%3Cinput+name%3Db+value%3D2%3E");
    // A template's content lives in a separate fragment, so t is no control of the form around it.
    QTest::newRow("controls in a template are inert") << QByteArray("<form method=post><template><input name=t value=1></template><input name=a value=2></form>")
                                                      << 1 << QByteArray("a=2");
    QTest::newRow("stray end tags") << QByteArray("</form></div><form method=post></select><input name=a value=1></table></form></form>")
                                    << 1 << QByteArray("a=1");
    // The parser's form pointer outlives the form element's end: controls after it still join,
    // until a form end tag that the parser reads as one.
    QTest::newRow("form in a table cell, fields in the next") << QByteArray("<table><tr><td><form method=post><input name=a value=1></td><td><input name=b value=2></td></tr></table>"
                                                                            "<input name=c value=3>")
                                                              << 1 << QByteArray("a=1&b=2&c=3");
    // Closing the div also closes the form element, yet b still joins. The form end tag finds no
    // open form but clears the pointer, so c stays out.
    QTest::newRow("form closed with its div, then a form end tag") << QByteArray("<div><form method=post><input name=a value=1></div><input name=b value=2></form><input name=c value=3>")
                                                                   << 1 << QByteArray("a=1&b=2");
    // While the pointer is set, a new form start tag is dropped together with its action. That
    // leaves one form, which b joins.
    QTest::newRow("a form start tag while the pointer is set") << QByteArray("<div><form method=post><input name=a value=1></div><form action=/other><input name=b value=2>")
                                                               << 1 << QByteArray("a=1&b=2");
    // The end tag clears the pointer even though the select is still open, so b stays out. The
    // option after it still belongs to the select and gives "x".
    QTest::newRow("form end tag inside a select") << QByteArray("<div><form method=post><select name=s></form><option>x</select></div><input name=b value=2>")
                                                  << 1 << QByteArray("s=x");
    // The end tag stands in a comment, a script, a textarea and an SVG form here. None of these
    // may clear the pointer, or b would be lost.
    QTest::newRow("form end tags that are no tags") << QByteArray("<div><form method=post><input name=a value=1></div><!-- </form> --><script>'</form>'</script>"
                                                                  "<textarea name=t></form></textarea><svg><form></form></svg><input name=b value=2>")
                                                    << 1 << QByteArray("a=1&t=%3C%2Fform%3E&b=2");
    // Within a template the parser leaves the outer form pointer alone, so b still joins
    // afterwards.
    QTest::newRow("form end tag in a template") << QByteArray("<div><form method=post></div><template></form></template><input name=b value=2>")
                                                << 1 << QByteArray("b=2");
    // A form attribute outranks the pointer. The form it names never comes to exist, because its
    // start tag is dropped while the pointer is set, so b joins no form at all.
    QTest::newRow("form attribute over the pointer") << QByteArray("<div><form method=post><input name=a value=1></div><input name=b form=other value=2><form id=other>")
                                                     << 1 << QByteArray("a=1");
    QTest::newRow("fields after a table") << QByteArray("<div><form method=post><input name=a value=1></div><table><tr><td><input name=b value=2></td></tr></table><p><input name=c value=3>")
                                          << 1 << QByteArray("a=1&b=2&c=3");
    // The parser replaces each NUL with U+FFFD, in the name as well as in the value; its UTF-8
    // bytes are the EF BF BD seen in the body.
    QTest::newRow("NUL bytes") << QByteArray("<form method=post><input name=a\0 value=1\0></form>", 48) << 1 << QByteArray("a%EF%BF%BD=1%EF%BF%BD");
    QTest::newRow("binary garbage") << QByteArray("\x00\xFF\xFE<\x01\x80<<form>>") << 0 << QByteArray("(no form)");
    QTest::newRow("empty page") << QByteArray() << 0 << QByteArray("(no form)");
}

void TestHtmlDocument::malformedPages()
{
    QFETCH(QByteArray, html);
    QFETCH(int, forms);
    QFETCH(QByteArray, body);
    auto document = parse(html);
    QCOMPARE(document->formCount(), forms);
    QCOMPARE(firstFormBody(document), body);
}

void TestHtmlDocument::elementValues()
{
    auto document = parse("<form><input id=s name=sender value=' 1 '><input name=sender value=2>"
                          "<input type=checkbox name=c><input type=radio name=r value=v>"
                          "<select name=sel><option value=a>A<option selected>B</select><select name=none></select>"
                          "<textarea name=t>x\r\ny</textarea><input type=file name=f><button name=b value=go>Go</button>"
                          "<input type=number name=n value=abc><input type=color name=col value=#ABCDEF></form>");
    auto form = document->Forms(0);
    QVERIFY(form);
    // "(missing)" keeps a lookup that found nothing apart from a control whose value is empty,
    // such as "none" or "f".
    auto value = [&](const char *name) {
        auto element = form->All(QString::fromLatin1(name));
        return element ? element->value() : QStringLiteral("(missing)");
    };
    // Two controls are named "sender"; the first in the page is returned, with the blanks in its
    // value kept.
    QCOMPARE(value("sender"), QStringLiteral(" 1 "));
    // The lookup matches an id as well as a name, and name() still gives the name attribute.
    QCOMPARE(value("s"), QStringLiteral(" 1 "));
    QCOMPARE(form->All(QStringLiteral("s"))->name(), QStringLiteral("sender"));
    // A checkbox without a value attribute has the value "on", whether it is checked or not.
    QCOMPARE(value("c"), QStringLiteral("on"));
    QCOMPARE(value("r"), QStringLiteral("v"));
    // The option has no value attribute, so its text counts.
    QCOMPARE(value("sel"), QStringLiteral("B"));
    QCOMPARE(value("none"), QString());
    QCOMPARE(value("t"), QStringLiteral("x\ny"));
    QCOMPARE(value("f"), QString());
    QCOMPARE(value("b"), QStringLiteral("go"));
    // "abc" is no valid number, so the parsed value is empty; the colour below is put in lower
    // case in the same way.
    QCOMPARE(value("n"), QString());
    QCOMPARE(value("col"), QStringLiteral("#abcdef"));
    QCOMPARE(value("Sender"), QStringLiteral("(missing)")); // names are case-sensitive
    // An empty name must find nothing, not the first control that has no name.
    QVERIFY(!form->All(QString()));

    auto text = form->All(QStringLiteral("sender"));
    // A single-line field drops line breaks when written to, whereas the textarea below turns each
    // kind of break into one LF.
    QVERIFY(text->setValue(QStringLiteral("a\nb")));
    QCOMPARE(text->value(), QStringLiteral("ab"));
    auto area = form->All(QStringLiteral("t"));
    QVERIFY(area->setValue(QStringLiteral("a\r\nb\rc")));
    QCOMPARE(area->value(), QStringLiteral("a\nb\nc"));
}

void TestHtmlDocument::outputValues_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    // "inner" lies inside "outer", so c and d count towards both, while "after" must not pick up
    // text left over from either.
    const QByteArray nested = "<form><output name=outer>a<b>b<output name=inner>c<i>d</i></output>e</b></output>"
                              "<output name=after>f</output></form>";
    QTest::newRow("text of every descendant") << nested << QStringLiteral("outer") << QStringLiteral("abcde");
    QTest::newRow("an output inside another") << nested << QStringLiteral("inner") << QStringLiteral("cd");
    QTest::newRow("the next output starts afresh") << nested << QStringLiteral("after") << QStringLiteral("f");
    // Script text is skipped at both depths: directly in the output and inside the span.
    QTest::newRow("scripts left out")
        << QByteArray("<form><output name=o>a<script>x</script><span>b<script>y</script></span></output></form>")
        << QStringLiteral("o") << QStringLiteral("ab");
    QTest::newRow("text of the controls it holds")
        << QByteArray("<form><output name=o>a<textarea>b</textarea><select><option>c</select><title>d</title></output></form>")
        << QStringLiteral("o") << QStringLiteral("abcd");
    // The outputs are never closed, so each holds the next. The lookup returns the first, which is
    // the outermost and holds the text of all 400.
    QTest::newRow("hundreds of outputs in each other")
        << "<form>" + QByteArray("<output name=o>x").repeated(400) + "</form>" << QStringLiteral("o") << QString(400, u'x');
}

// An output's value is the text it holds, found once however deeply outputs nest.
void TestHtmlDocument::outputValues()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, name);
    QFETCH(QString, value);
    // The document and form handles are temporaries that are gone after this statement, so the
    // element has to keep its page alive by itself.
    auto element = parse(html)->Forms(0)->All(name);
    QVERIFY(element);
    QCOMPARE(element->value(), value);
    // A write replaces the text gathered by the parse and does not add to it.
    QVERIFY(element->setValue(QStringLiteral("written")));
    QCOMPARE(element->value(), QStringLiteral("written"));
}

void TestHtmlDocument::refusedWrites()
{
    // Some names are given twice on purpose: "uri" is first a fieldset, "sender" first an image
    // button. The order decides which element a lookup by name returns.
    auto document = parse("<form method=post><input type=file name=f><fieldset name=uri></fieldset><object name=o></object>"
                          "<input type=image name=sender><input name=uri value=page><input name=sender value=own></form>");
    auto form = document->Forms(0);
    QVERIFY(form);
    // Refusing a write is reported through the returned status, with a message that names the
    // field.
    const Status file = form->All(QStringLiteral("f"))->setValue(QStringLiteral("/etc/passwd"));
    QVERIFY(!file);
    QCOMPARE(file.message(), QStringLiteral("The field \"f\" takes a file, which cannot be filled in with text."));
    QVERIFY(form->All(QStringLiteral("f"))->setValue(QString())); // clearing is allowed
    // Elements with no value take the write and change nothing; an image button is no field.
    QVERIFY(form->All(QStringLiteral("uri"))->setValue(QString()));
    QVERIFY(form->All(QStringLiteral("o"))->setValue(QStringLiteral("x")));
    // The lookup passes over the image button, so this write reaches the text field that follows
    // it.
    QVERIFY(form->All(QStringLiteral("sender"))->setValue(QStringLiteral("written")));
    // The write to "uri" went to the fieldset, so the input of that name still sends "page". The
    // object adds nothing, and the file field is sent with an empty value.
    QCOMPARE(firstFormBody(document), QByteArray("f=&uri=page&sender=written"));
}

void TestHtmlDocument::formsByIndex()
{
    auto none = parse("<p>no forms");
    QCOMPARE(none->Forms(0).message(), QStringLiteral("The page has no form."));
    auto three = parse("<form id=a></form><form id=b></form><form id=c></form>");
    QCOMPARE(three->formCount(), 3);
    QVERIFY(three->Forms(2));
    // The index counts from 0 but the message counts from 1, so index 3 is reported as form number
    // 4.
    QCOMPARE(three->Forms(3).message(), QStringLiteral("The page has 3 forms; there is no form number 4."));
    QVERIFY(!three->Forms(-1));
    // A document that no browser holds builds its request, but cannot send it.
    QVERIFY(three->Forms(0)->submission());
    WebBrowser browser;
    // The browser never loaded this page, so it must refuse the form instead of posting for a page
    // it does not show.
    const Status sent = browser.submit(*three->Forms(0));
    QVERIFY(!sent);
    QVERIFY(sent.message().contains(QStringLiteral("no longer")));
}

void TestHtmlDocument::documentOutlivesHandles()
{
    // Begins as a failure so that it can be declared outside the block and assigned inside it.
    Result<HtmlElement> element = Result<HtmlElement>::failure(QString());
    {
        auto form = parse("<form><input name=a value=1></form>")->Forms(0);
        QVERIFY(form);
        // The form handle ends with this block, and the document handle was already a temporary.
        // Reading the value afterwards works only if the element shares ownership of the parsed
        // page.
        element = form->All(QStringLiteral("a"));
    }
    QVERIFY(element);
    QCOMPARE(element->value(), QStringLiteral("1"));
}

void TestHtmlDocument::baseUrl()
{
    QCOMPARE(parse("<p>x")->baseUrl().toQUrl(), kPage);
    // The first base has no href and is passed over; the second is resolved against the page, so
    // ../other/ from /dir/ gives /other/. The third comes too late to count.
    QCOMPARE(parse("<base target=_top><base href='../other/'><base href=/ignored/>")->baseUrl().href(), QByteArray("http://gateway.test/other/"));
    // The action is resolved against the base and not against the page, even when the base names
    // another host.
    auto document = parse("<base href=http://elsewhere.test/a/><form action=b method=post></form>");
    QCOMPARE(document->Forms(0)->submission()->url.href(), QByteArray("http://elsewhere.test/a/b"));
}

void TestHtmlDocument::refresh_data()
{
    // refresh() also pastes this text into an attribute in double quotes, so a row may use single
    // quotes but not double ones.
    QTest::addColumn<QString>("content");
    QTest::addColumn<bool>("refreshes");
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<QString>("url");
    // A refresh without an address reloads the page itself, query included.
    const QString self = kPage.toString();
    QTest::newRow("delay only") << QStringLiteral("5") << true << 5000 << self;
    QTest::newRow("delay and url") << QStringLiteral("3; url=/next") << true << 3000 << QStringLiteral("http://gateway.test/next");
    QTest::newRow("comma, spaces, URL in capitals") << QStringLiteral("  2 , URL = next.html") << true << 2000 << QStringLiteral("http://gateway.test/dir/next.html");
    QTest::newRow("quoted url") << QStringLiteral("0;url='/a b'") << true << 0 << QStringLiteral("http://gateway.test/a%20b");
    // The digits after the point are skipped and not rounded: 1.9 seconds gives 1000 ms.
    QTest::newRow("fraction dropped") << QStringLiteral("1.9;url=/x") << true << 1000 << QStringLiteral("http://gateway.test/x");
    QTest::newRow("bare url after delay") << QStringLiteral("0; /plain") << true << 0 << QStringLiteral("http://gateway.test/plain");
    // The number is too large for a 64-bit integer; it must end at the limit of 86400000 ms, which
    // is 24 hours, and not overflow.
    QTest::newRow("huge delay is bounded") << QStringLiteral("99999999999999999999") << true << 86400000 << self;
    QTest::newRow("no delay") << QStringLiteral("url=/x") << false << 0 << QString();
    // After the number only a separator may follow, so the whole content is refused and not read
    // as 5 seconds.
    QTest::newRow("junk after the delay") << QStringLiteral("5x") << false << 0 << QString();
    QTest::newRow("empty") << QString() << false << 0 << QString();
}

void TestHtmlDocument::refresh()
{
    QFETCH(QString, content);
    QFETCH(bool, refreshes);
    QFETCH(int, delayMs);
    QFETCH(QString, url);
    const auto parsed = parseRefresh(content, *Url::fromQUrl(kPage));
    QCOMPARE(parsed.has_value(), refreshes);
    // Rows that must not refresh leave the delay and address columns unused here.
    if (parsed) {
        QCOMPARE(parsed->delay, std::chrono::milliseconds(delayMs));
        QCOMPARE(QString::fromLatin1(parsed->url.href()), url);
    }

    // The same through a page, and the first usable meta wins.
    const QByteArray html = "<meta http-equiv=refresh content=bogus><meta http-equiv=REFRESH content=\"" + content.toUtf8()
        + "\"><meta http-equiv=refresh content=7>";
    const auto fromPage = parsePage(*Url::fromQUrl(kPage), html, "text/html; charset=utf-8")->refresh;
    QVERIFY(fromPage);
    // The "bogus" meta is always skipped. If the row's own content is unusable too, the third meta
    // applies with its 7 seconds; otherwise the row's delay must win over it.
    QCOMPARE(fromPage->delay, refreshes ? std::chrono::milliseconds(delayMs) : 7000ms);
}

void TestHtmlDocument::formToOtherScheme()
{
    auto request = parse("<form action='javascript:alert(1)'><input name=a></form>")->Forms(0)->submission();
    // A script address yields no request at all; the failure says why, so nothing is left for a
    // caller to run.
    QVERIFY(!request);
    QVERIFY(request.message().contains(QStringLiteral("not a web address")));
    QVERIFY(!parse("<form action=mailto:x@y.z></form>")->Forms(0)->submission());
    // The dialog method closes a dialog and sends nothing, so there is no request to build.
    QVERIFY(!parse("<form method=dialog></form>")->Forms(0)->submission());
}

void TestHtmlDocument::nesting_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<bool>("readable");
    const QByteArray form = "<form><input name=a></form>";
    QTest::newRow("500 deep") << QByteArray("<div>").repeated(500) + form << true;
    // Past the nesting limit, which lies somewhere between this row and the one before, the page
    // is refused as a whole.
    QTest::newRow("5000 deep") << QByteArray("<div>").repeated(5000) + form << false;
    // Depth is what counts, not the number of tags: each div is closed before the next opens.
    QTest::newRow("5000 deep, closed as it goes") << QByteArray("<div><span>x</span></div>").repeated(5000) + form << true;
    // A later start tag ends an open paragraph or list item, and br and img hold no content, so
    // the depth stays low over the 5000 repeats. A count of start tags less end tags would refuse
    // this page.
    QTest::newRow("thousands of unclosed paragraphs and items") << QByteArray("<p>x<li>y<td>z<option>o<br><img>").repeated(5000) + form << true;
    // The tags in this row and the next never become elements, so a check on the raw bytes must
    // tell text from markup.
    QTest::newRow("tags inside a script are text") << "<script>" + QByteArray("<div>").repeated(5000) + "</script>" + form << true;
    QTest::newRow("tags inside a comment are text") << "<!--" + QByteArray("<div>").repeated(5000) + "-->" + form << true;
}

void TestHtmlDocument::nesting()
{
    QFETCH(QByteArray, html);
    QFETCH(bool, readable);
    auto document = parse(html);
    QCOMPARE(document->readable().ok(), readable);
    // A refused page reports no forms, although one stands at its end, so a caller cannot fill in
    // part of such a page.
    QCOMPARE(document->formCount(), readable ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestHtmlDocument)
#include "TestHtmlDocument.moc"
