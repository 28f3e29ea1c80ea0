/*
 * Loads a page with a form into a WebBrowser, changes some fields, submits the form and compares
 * the recorded request with the one expected. A row of the table holds the page, its Content-Type,
 * the edits and the three parts of the request. The server answers at /form with the row's page
 * and at two submit paths with a plain page, so that each submission ends in a second
 * DocumentComplete. Only the random multipart boundary is replaced before comparing; the remaining
 * bytes must match exactly.
 */
#include "gateway/browser/HtmlDocument.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QSignalSpy>
#include <QTest>

using namespace koratel;
using namespace koratel::test;

// What a form's submit() sends, as the server receives it: request line, Content-Type and body, byte
// for byte, for the HTML standard's rules of the entry list and of the three encodings.
class TestFormSubmission final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void submission_data();
    void submission();

private:
    RecordingHttpServer m_server;
};

namespace {

// Builds a page whose first form posts to /submit. The attributes are joined straight onto the
// unquoted action, so they must begin with a blank or they would become part of the address.
QByteArray post(const QByteArray &controls, const QByteArray &attributes = {})
{
    return "<!DOCTYPE html><form method=post action=/submit" + attributes + ">" + controls + "</form>";
}

// One part as it looks after submission() has replaced the real boundary with "B". The caller adds
// the closing "--B--" line, since that comes once after the last part.
QByteArray multipartPart(const QByteArray &disposition, const QByteArray &value)
{
    return "--B\r\nContent-Disposition: form-data; " + disposition + "\r\n\r\n" + value + "\r\n";
}

const QByteArray kUrlencoded = QByteArrayLiteral("application/x-www-form-urlencoded");
const QByteArray kMultipart = QByteArrayLiteral("multipart/form-data; boundary=B");

} // namespace

void TestFormSubmission::initTestCase()
{
    QVERIFY(m_server.start());
    m_server.on("/submit", HttpResponse::html("<title>Done</title>"));
    // Used by the row with a base element, where the relative action resolves below /sub/.
    m_server.on("/sub/submit", HttpResponse::html("<title>Done</title>"));
}

void TestFormSubmission::cleanupTestCase()
{
    m_server.stop();
}

void TestFormSubmission::submission_data()
{
    QTest::addColumn<QByteArray>("page");
    QTest::addColumn<QByteArray>("pageType");
    QTest::addColumn<QByteArrayList>("edits"); // name, value, name, value... in UTF-8
    QTest::addColumn<QByteArray>("request");   // method and target
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray utf8 = "text/html; charset=utf-8";
    // An empty pageType means UTF-8, so only rows about the page's own encoding have to name one.
    auto row = [&](const char *name, const QByteArray &page, const QByteArrayList &edits, const QByteArray &request,
                   const QByteArray &contentType, const QByteArray &body, const QByteArray &pageType = {}) {
        QTest::newRow(name) << page << (pageType.isEmpty() ? utf8 : pageType) << edits << request << contentType << body;
    };
    // A form with one hidden field, for rows that set the value through an edit and so reach the
    // encoder without the HTML parser touching the text.
    const QByteArray hiddenA = post("<input type=hidden name=a value=x>");

    // The urlencoded table of the web-platform tests.
    row("basic", post("<input type=hidden name=basic value=test>"), {}, "POST /submit", kUrlencoded, "basic=test");
    row("file input without a file", post("<input type=file name=basic>"), {}, "POST /submit", kUrlencoded, "basic=");
    // The explicit length keeps the zero byte in the array. The value has to be written by an
    // edit, because the HTML parser does not let U+0000 through in an attribute.
    row("0x00 in value", hiddenA, {"a", QByteArray("b\0c", 3)}, "POST /submit", kUrlencoded, "a=b%00c");
    // Line breaks in names are normalized as well: a lone LF, a lone CR and the pair each become
    // one CR LF.
    row("\\n in name", post("<input type=hidden name='a&#10;b' value=c>"), {}, "POST /submit", kUrlencoded, "a%0D%0Ab=c");
    row("\\r in name", post("<input type=hidden name='a&#13;b' value=c>"), {}, "POST /submit", kUrlencoded, "a%0D%0Ab=c");
    row("\\r\\n in name", post("<input type=hidden name='a&#13;&#10;b' value=c>"), {}, "POST /submit", kUrlencoded, "a%0D%0Ab=c");
    // LF followed by CR is two line breaks, not a reversed pair, so two CR LF come out.
    row("\\n\\r in name", post("<input type=hidden name='a&#10;&#13;b' value=c>"), {}, "POST /submit", kUrlencoded, "a%0D%0A%0D%0Ab=c");
    row("\\n in value", hiddenA, {"a", "b\nc"}, "POST /submit", kUrlencoded, "a=b%0D%0Ac");
    row("\\r in value", hiddenA, {"a", "b\rc"}, "POST /submit", kUrlencoded, "a=b%0D%0Ac");
    row("\\r\\n in value", hiddenA, {"a", "b\r\nc"}, "POST /submit", kUrlencoded, "a=b%0D%0Ac");
    row("\\n\\r in value", hiddenA, {"a", "b\n\rc"}, "POST /submit", kUrlencoded, "a=b%0D%0A%0D%0Ac");
    row("double quote in name and value", post("<input type=hidden name='a\"b' value='b\"c'>"), {}, "POST /submit", kUrlencoded, "a%22b=b%22c");
    row("single quote in name and value", post("<input type=hidden name=\"a'b\" value=\"b'c\">"), {}, "POST /submit", kUrlencoded, "a%27b=b%27c");
    row("backslash in name and value", post("<input type=hidden name='a\\b' value='b\\c'>"), {}, "POST /submit", kUrlencoded, "a%5Cb=b%5Cc");
    // The literal is split because the "b" would otherwise be read as part of the \xA1 escape.
    row("non-ASCII in name and value", post("<input type=hidden name=\xC3\xA1"
                                            "b value=\xC3\xA7>"),
        {}, "POST /submit", kUrlencoded, "%C3%A1b=%C3%A7");
    // The missing character first becomes a reference, U+0259 as &#601;, and is then
    // percent-encoded like typed text. The server therefore cannot tell it from a user who typed
    // "&#601;".
    row("characters not in the encoding", post("<input type=hidden name=a&#601;b value=c&#xFFFD;d>", " accept-charset=windows-1252"), {},
        "POST /submit", kUrlencoded, "a%26%23601%3Bb=c%26%2365533%3Bd");
    row("character in the encoding", post("<input type=hidden name=&#225; value=x>", " accept-charset=windows-1252"), {},
        "POST /submit", kUrlencoded, "%E1=x");
    // Only letters, digits and * - . _ stay as they are, and a blank becomes "+". The tilde is
    // escaped here, unlike in many other URL encoders.
    row("unescaped set and space", hiddenA, {"a", "a b*-._~!'()+&="}, "POST /submit", kUrlencoded, "a=a+b*-._%7E%21%27%28%29%2B%26%3D");

    // The textarea table.
    row("textarea line breaks in the page", post("<textarea name=linebreakTest>a\nb\rc\r\nd\n\re</textarea>"), {},
        "POST /submit", kUrlencoded, "linebreakTest=a%0D%0Ab%0D%0Ac%0D%0Ad%0D%0A%0D%0Ae");
    row("textarea line breaks written", post("<textarea name=t>old</textarea>"), {"t", "a\nb\rc\r\nd\n\re"},
        "POST /submit", kUrlencoded, "t=a%0D%0Ab%0D%0Ac%0D%0Ad%0D%0A%0D%0Ae");
    // The parser drops one newline right after the tag, so of the two in the page only the second
    // is sent.
    row("textarea first newline belongs to the tag", post("<textarea name=t>\n\nx</textarea>"), {}, "POST /submit", kUrlencoded, "t=%0D%0Ax");

    // Constructing the form data set.
    row("_charset_ names the form's encoding", "<form accept-charset=iso-8859-1 action=/submit><input type=hidden name=_charset_></form>", {},
        "GET /submit?_charset_=windows-1252", {}, {});
    // The name is matched without regard to case but sent as it is spelled in the page, and the
    // value in the page gives way to the encoding's name.
    row("_charset_ of a UTF-8 page", post("<input type=hidden name=_CHARSET_ value=ignored>"), {}, "POST /submit", kUrlencoded, "_CHARSET_=UTF-8");
    // A submission from code has no button behind it, so not even submit and image buttons send an
    // entry. type=close is no known type and makes a submit button, which is left out too.
    row("no submitter: buttons are left out",
        "<form action=/submit><input type=text name=foo><button type=close name=close value=true>close</button>"
        "<button type=button name=button value=true>button</button><button type=reset name=reset value=true>reset</button>"
        "<button type=submit name=submit value=true>submit</button><input type=submit name=s value=1>"
        "<input type=image name=img><input type=reset name=r value=1><input type=button name=b value=1></form>",
        {}, "GET /submit?foo=", {}, {});

    // The rules of the entry list.
    row("form attribute", "<input name=before form=f value=1><form id=f method=post action=/submit><input name=inside value=2>"
                          "<input name=elsewhere form=g value=3><input name=nowhere form=p value=4></form><p id=p><form id=g></form><input name=after form=f value=5>",
        {}, "POST /submit", kUrlencoded, "before=1&inside=2&after=5");
    // A disabled fieldset disables what it holds except inside its first legend. That lets "l"
    // through, while "l2" in the second legend is held back with "d" and "s".
    row("disabled controls and fieldsets", post("<input name=a value=1 disabled><fieldset disabled><legend><input name=l value=2></legend>"
                                                "<legend><input name=l2 value=3></legend><input name=d value=4><select name=s><option>x</select></fieldset>"
                                                "<fieldset><input name=e value=5></fieldset><textarea name=t disabled>x</textarea>"),
        {}, "POST /submit", kUrlencoded, "l=2&e=5");
    // A checked box without a value sends "on". Two buttons of group "r" are checked in the page
    // and the later one wins; group "q" has none checked and sends nothing.
    row("checkboxes and radio buttons", post("<input type=checkbox name=c1><input type=checkbox name=c2 checked>"
                                             "<input type=checkbox name=c3 value=yes checked><input type=radio name=r value=1 checked><input type=radio name=r value=2 checked>"
                                             "<input type=radio name=r value=3><input type=radio name=q value=9>"),
        {}, "POST /submit", kUrlencoded, "c2=on&c3=yes&r=2");
    // "one" falls back to its first option that is not disabled, with the blanks in its text
    // trimmed and collapsed. "two" keeps the last of two selected options. "many" sends an entry
    // for each selected one, leaving out m3 and m4, which are disabled directly or through their
    // group. A select without options sends nothing.
    row("selects", post("<select name=one><option disabled>no<option>  first \n  enabled </select>"
                        "<select name=two><option selected>a<option selected value=b>B</select>"
                        "<select name=many multiple><option selected>m1<option>m2<option selected disabled>m3<optgroup disabled><option selected>m4</optgroup>"
                        "<option selected value=''>m5</select><select name=empty></select>"),
        {},
        "POST /submit", kUrlencoded, "one=first+enabled&two=b&many=m1&many=");
    row("select written", post("<select name=s><option>a<option>b</select>"), {"s", "b"}, "POST /submit", kUrlencoded, "s=b");
    // Writing a value that no option has succeeds but leaves nothing selected, so the body is
    // empty rather than holding the default "a".
    row("select written with no such option", post("<select name=s><option>a<option>b</select>"), {"s", "z"}, "POST /submit", kUrlencoded, "");
    // An empty value is still sent, but a control without a name or with an empty one is not; an
    // id does not serve as a name here.
    row("empty hidden value and nameless controls", post("<input type=hidden name=h value=''><input type=hidden name=h2>"
                                                         "<input value=noname><input id=idonly value=1><input name='' value=2>"),
        {}, "POST /submit", kUrlencoded, "h=&h2=");
    row("datalist children are barred", post("<datalist><input name=d value=1></datalist><input name=e value=2>"), {}, "POST /submit", kUrlencoded, "e=2");
    // The parents are no sources of entries themselves, yet the inputs nested in them belong to
    // the form and are sent in page order.
    row("objects and outputs are not sent, what they hold is", post("<object name=o><input name=in value=0></object>"
                                                                    "<output name=out>5<input name=i value=1></output><option><input name=j value=2></option>"),
        {},
        "POST /submit", kUrlencoded, "in=0&i=1&j=2");
    // Each type cleans a written value its own way. Text and password lose line breaks but keep
    // blanks, e-mail and URL are trimmed at the ends too, and "12abc" is no number and becomes
    // empty.
    row("value sanitization when written", post("<input name=t><input type=email name=e><input type=number name=n>"
                                                "<input type=password name=p><input type=url name=u>"),
        {"t", " a\r\nb ", "e", " x@y.z\n ", "n", "12abc", "p", "p\nw", "u", " http://x/\n"},
        "POST /submit", kUrlencoded, "t=+ab+&e=x%40y.z&n=&p=pw&u=http%3A%2F%2Fx%2F");
    row("dirname", post("<input name=t dirname=t.dir value=x><textarea name=a dirname=a.dir dir=rtl>y</textarea>"), {},
        "POST /submit", kUrlencoded, "t=x&t.dir=ltr&a=y&a.dir=rtl");
    // The nearest dir that is a valid keyword decides. ' ltr' with its blank is not one, so "i"
    // looks past it and takes rtl from the form.
    row("dirname: the direction inherited", post("<input name=f dirname=f.d><div dir=ltr><input name=l dirname=l.d></div>"
                                                 "<div dir=' ltr'><input name=i dirname=i.d></div>",
                                                 " dir=rtl"),
        {}, "POST /submit", kUrlencoded, "f=&f.d=rtl&l=&l.d=ltr&i=&i.d=rtl");
    // With dir=auto the first strong letter of the value decides, not the inherited rtl. "h" is
    // judged by the edited value, digits alone give ltr, and in "m" the "a" comes before the
    // Hebrew letter.
    row("dirname: dir=auto from the value as sent", post("<input name=h dir=auto dirname=h.d><input name=n dir=auto value=123 dirname=n.d>"
                                                         "<input name=m dir=auto value='a &#1513;' dirname=m.d>",
                                                         " dir=rtl"),
        {"h", "\xD7\xA9\xD7\x9C"}, "POST /submit", kUrlencoded, "h=%D7%A9%D7%9C&h.d=rtl&n=123&n.d=ltr&m=a+%D7%A9&m.d=ltr");
    // In the first div the digits are neutral and the span is passed over for having its own dir,
    // so the Arabic letter in the b element gives rtl. In the second div each Arabic letter sits
    // in an element or attribute that does not count, and the default ltr remains.
    row("dirname: dir=auto on an ancestor reads its text", post("<div dir=auto>12 <span dir=ltr>x</span><b>&#1575;</b><input name=a dirname=a.d></div>"
                                                                "<div dir=auto><bdi>&#1575;</bdi><script>'&#1575;'</script><textarea>&#1575;</textarea>"
                                                                "<input value=&#1575;><input name=b dirname=b.d></div>"),
        {}, "POST /submit", kUrlencoded, "a=&a.d=rtl&b=&b.d=ltr");
    // The text-like types and hidden send the extra entry, also for an empty value. Number,
    // checkbox and select ignore dirname.
    row("dirname: the types that send it", post("<input type=tel name=a dirname=a.d><input type=url name=b dirname=b.d>"
                                                "<input type=email name=c dirname=c.d><input type=password name=d dirname=d.d>"
                                                "<input type=hidden name=e dirname=e.d><input type=number name=f dirname=f.d>"
                                                "<input type=checkbox checked name=g dirname=g.d><select name=h dirname=h.d><option>x</select>"),
        {}, "POST /submit", kUrlencoded, "a=&a.d=ltr&b=&b.d=ltr&c=&c.d=ltr&d=&d.d=ltr&e=&e.d=ltr&f=&g=on&h=x");
    // "2x" is read as 2 and makes a list box, which has no option chosen by default, as does
    // multiple. Sizes 1 and 0 make a drop-down, which falls back to its first option. "e" takes
    // one choice only, so the later selected option wins.
    row("list boxes have no default option", post("<select name=a size=2x><option>1</select><select name=b multiple><option>2</select>"
                                                  "<select name=c size=1><option>3</select><select name=d size=0><option>4</select>"
                                                  "<select name=e size=3><option selected>5<option selected>6</select>"),
        {}, "POST /submit", kUrlencoded, "c=3&d=4&e=6");
    // The edit finds the control by name and changes the first match only; both are still sent, in
    // page order.
    row("first of several with the same name is written", post("<input name=a value=1><input name=a value=2>"), {"a", "new"},
        "POST /submit", kUrlencoded, "a=new&a=2");
    // The lookup accepts an id as well, but the entry goes out under the control's name.
    row("written by id", post("<input id=who name=sender value=1>"), {"who", "2"}, "POST /submit", kUrlencoded, "sender=2");

    // multipart/form-data.
    const QByteArray mp = " enctype=multipart/form-data";
    row("multipart basic", post("<input type=hidden name=basic value=test><input type=hidden name=e value=''>", mp), {}, "POST /submit", kMultipart,
        multipartPart("name=\"basic\"", "test") + multipartPart("name=\"e\"", "") + "--B--\r\n");
    // Unlike the urlencoded form, which sends "basic=", an empty file field is a full part with an
    // empty filename, its own Content-Type and no data.
    row("multipart file input without a file", post("<input type=file name=f>", mp), {}, "POST /submit", kMultipart,
        "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"\"\r\nContent-Type: application/octet-stream\r\n\r\n\r\n--B--\r\n");
    // In a part's header a line break would end the line, so names carry it as %0D%0A. Values have
    // no such limit and hold the normalized breaks as raw bytes.
    row("multipart line breaks", post("<input type=hidden name='a&#10;b' value=c><input type=hidden name='x&#13;&#10;y' value=z>"
                                      "<input type=hidden name=v>",
                                      mp),
        {"v", "b\n\rc"}, "POST /submit", kMultipart,
        multipartPart("name=\"a%0D%0Ab\"", "c") + multipartPart("name=\"x%0D%0Ay\"", "z") + multipartPart("name=\"v\"", "b\r\n\r\nc") + "--B--\r\n");
    // Only the double quote is escaped in a name, since it would end the quoted string; the
    // apostrophe and backslash stay as they are. Values are not escaped at all.
    row("multipart quotes and backslash", post("<input type=hidden name='a\"b' value='b\"c'><input type=hidden name=\"a'\\b\" value=x>", mp), {},
        "POST /submit", kMultipart, multipartPart("name=\"a%22b\"", "b\"c") + multipartPart("name=\"a'\\b\"", "x") + "--B--\r\n");
    // The references appear literally here, without the percent-encoding of the urlencoded case,
    // and U+00E1 is the single byte E1 in both name and value.
    row("multipart characters not in the encoding", post("<input type=hidden name=a&#601;b value=c&#xFFFD;d><input type=hidden name=&#225; value=&#225;>", mp + " accept-charset=windows-1252"), {}, "POST /submit", kMultipart,
        multipartPart("name=\"a&#601;b\"", "c&#65533;d") + multipartPart("name=\"\xE1\"", "\xE1") + "--B--\r\n");
    // With no parts, the body is just the closing boundary line.
    row("multipart empty form", post("", mp), {}, "POST /submit", kMultipart, "--B--\r\n");

    // text/plain.
    row("text/plain", post("<input type=hidden name=a value=b><textarea name=t>x\ny</textarea><input type=hidden name=e>", " enctype=TEXT/PLAIN"), {},
        "POST /submit", "text/plain", "a=b\r\nt=x\r\ny\r\ne=\r\n");

    // Action, method and enctype.
    row("GET replaces the action's query", "<form action='/submit?old=1#frag'><input name=a value='1 2'></form>", {}, "GET /submit?a=1+2", {}, {});
    // The question mark shows that the query was set, though it is empty.
    row("GET of an empty form still has a query", "<form action=/submit></form>", {}, "GET /submit?", {}, {});
    row("empty action is the document's address", "<form method=post action=''><input name=a value=1></form>", {}, "POST /form?from=page", kUrlencoded, "a=1");
    // The document's address is the target, but its query "from=page" is replaced by the entries.
    row("missing action, GET", "<form><input name=a value=1></form>", {}, "GET /form?a=1", {}, {});
    row("relative action against base href", "<base href=/sub/><form method=post action=submit><input name=a value=1></form>", {},
        "POST /sub/submit", kUrlencoded, "a=1");
    row("method is case-insensitive", "<form method=PoSt action=/submit><input name=a value=1></form>", {}, "POST /submit", kUrlencoded, "a=1");
    // GET and POST are the only methods a request is made with here; "put" falls back to GET
    // instead of being sent.
    row("unknown method is GET", "<form method=put action=/submit><input name=a value=1></form>", {}, "GET /submit?a=1", {}, {});
    row("unknown enctype is urlencoded", post("<input name=a value=1>", " enctype=application/json"), {}, "POST /submit", kUrlencoded, "a=1");
    // Keywords are compared whole, without trimming, so the blank makes the method unknown.
    row("a method with a blank is GET", "<form method=' post' action=/submit><input name=a value=1></form>", {}, "GET /submit?a=1", {}, {});
    row("an enctype with a blank is urlencoded", post("<input name=a value=1>", " enctype='multipart/form-data '"), {}, "POST /submit",
        kUrlencoded, "a=1");
    // U+212A KELVIN SIGN lowers to "k" and U+017F LATIN SMALL LETTER LONG S folds to "s" under
    // Unicode's rules; neither is the ASCII letter.
    row("keywords are ASCII", post("<input type=chec&#x212A;box name=k value=1><input type=hidden name=_char&#x17F;et_ value=v>"
                                   "<input type=HIDDEN name=_CharSet_>"),
        {}, "POST /submit", kUrlencoded, "k=1&_char%C5%BFet_=v&_CharSet_=UTF-8");
    // The entries go into the query in urlencoded form and no Content-Type is sent, whatever
    // enctype says.
    row("GET ignores the enctype", "<form action=/submit enctype=multipart/form-data><input name=a value=1></form>", {}, "GET /submit?a=1", {}, {});

    // The page's charset decides the submission's.
    row("windows-1252 page", post("<input name=m>"), {"m", QByteArray("é€Ω")}, "POST /submit", kUrlencoded, "m=%E9%80%26%23937%3B",
        "text/html; charset=windows-1252");
    row("windows-1252 by default", post("<input name=m value='caf\xE9'>"), {}, "POST /submit", kUrlencoded, "m=caf%E9", "text/html");
    // B1 is decoded to U+0105 through the declared encoding and has to come back as B1, which only
    // works if the same encoding is used both ways.
    row("meta-declared ISO-8859-2", "<meta charset=iso-8859-2>" + post("<input name=m value='\xB1'>"), {}, "POST /submit", kUrlencoded, "m=%B1", "text/html");
    // Labels are tried in order and unknown ones are skipped. The value arrives as UTF-8, C4 85,
    // and leaves as the ISO-8859-2 byte B1.
    row("accept-charset: first known label", post("<input name=m value=\xC4\x85>", " accept-charset='bogus ISO-8859-2 utf-8'"), {},
        "POST /submit", kUrlencoded, "m=%B1");
    // A zero after each ASCII byte makes the page UTF-16LE; the byte order mark is put in front in
    // the row below.
    QByteArray utf16;
    for (char c : post("<input name=m value=x>"))
        utf16 += QByteArray(1, c) + '\0';
    // Forms are not submitted in UTF-16, so UTF-8 takes its place. The Content-Type names no
    // charset, which leaves the mark as the only hint.
    row("UTF-16 page submits UTF-8", "\xFF\xFE" + utf16, {"m", QByteArray("ą")}, "POST /submit", kUrlencoded, "m=%C4%85", "text/html");
}

void TestFormSubmission::submission()
{
    QFETCH(QByteArray, page);
    QFETCH(QByteArray, pageType);
    QFETCH(QByteArrayList, edits);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    m_server.clearRequests();
    // Replaces the page of the row before; the browser is new for each row too, so no state
    // carries over.
    m_server.on("/form", HttpResponse::html(page, pageType));
    WebBrowser browser;
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    // The query is there for the rows with an empty or missing action, which show whether it is
    // kept or replaced.
    browser.Navigate2(m_server.urlString("/form?from=page"));
    QVERIFY(complete.wait(5000));
    auto form = browser.Document()->Forms(0);
    QVERIFY2(form, qPrintable(form.message()));
    // The edits are name and value pairs and are applied in order before the form is submitted, so
    // the entry list is built from the changed values.
    for (qsizetype i = 0; i + 1 < edits.size(); i += 2) {
        auto element = form->All(QString::fromUtf8(edits[i]));
        QVERIFY2(element, qPrintable(element.message()));
        QVERIFY(element->setValue(QString::fromUtf8(edits[i + 1])));
    }
    QVERIFY(browser.submit(*form));
    // This waits for a further signal after the page's own, sent when the answer to the submission
    // has loaded; by then the server has recorded the request.
    QVERIFY(complete.wait(5000));

    const QList<HttpRequest> requests = m_server.requests();
    // The page and the submission, and nothing else; a reload or a request sent twice would show
    // up here.
    QCOMPARE(requests.size(), 2);
    const HttpRequest &sent = requests[1];
    QCOMPARE(sent.method + ' ' + sent.target, request);
    QByteArray actualType = sent.header("Content-Type");
    QByteArray actualBody = sent.body;
    const QByteArray boundaryMark = "multipart/form-data; boundary=";
    if (actualType.startsWith(boundaryMark)) {
        const QByteArray boundary = actualType.mid(boundaryMark.size());
        // The boundary differs from run to run, so only a minimum length is checked before it is
        // replaced. This also rules out an empty one, which would make the replacements
        // meaningless.
        QVERIFY(boundary.size() >= 16);
        actualType.replace(boundary, "B");
        // The leading dashes are part of the pattern, so only delimiter lines are rewritten; the
        // closing one keeps its trailing dashes.
        actualBody.replace("--" + boundary, "--B");
    }
    QCOMPARE(actualType, contentType);
    QCOMPARE(actualBody, body);
    // A GET has no body and must not announce one, while a POST must give the exact length of the
    // bytes received, also when the body is empty.
    if (sent.method == "GET")
        QVERIFY(!sent.hasHeader("Content-Length"));
    else
        QCOMPARE(sent.header("Content-Length"), QByteArray::number(sent.body.size()));
}

QTEST_GUILESS_MAIN(TestFormSubmission)
#include "TestFormSubmission.moc"
