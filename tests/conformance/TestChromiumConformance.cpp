/*
 * Serves a table of send pages from a local recording server, has Chromium and then WebBrowser
 * submit each one, and compares the requests that arrive. The row index in pages() ties the parts
 * together: it is the N in /page/N, the data of the test row and the key in m_chromium.
 * initTestCase() has to come first, since it registers the pages, lets one Chromium run walk
 * through them all and keeps what each page sent. submission() then clears the server's log, sends
 * one page with our browser, and cuts the request out of the log with the same submissionAfter()
 * that served for Chromium.
 */
#include "gateway/browser/HtmlDocument.h"
#include "support/RecordingHttpServer.h"
#include "gateway/browser/WebBrowser.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

using namespace koratel;
using namespace koratel::test;

// Send pages of many shapes, each submitted once by our browser and once by headless Chromium: the
// request that reaches the gateway (method, target, Content-Type, body) must be the same, byte for
// byte, boundary aside. Where Chromium departs from the HTML standard and we keep to it, the row
// says so and checks our request against the standard instead.
class TestChromiumConformance final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the rows, and a failed check in it stops the rows from
    // running, so submission() can count on a started server and a filled m_chromium.
    void initTestCase();
    void cleanupTestCase();
    void submission_data();
    void submission();

private:
    // The parts of one submission that are compared. A default-constructed value stands for a page
    // that sent nothing.
    struct Sent
    {
        // Compared before the other members: when neither browser sent a request, both sides are
        // empty and the rest compares equal.
        bool seen = false;
        QByteArray line; // method and target
        // For multipart this already carries the boundary B in place of the browser's own, and the
        // body is rewritten to match.
        QByteArray contentType;
        QByteArray body;
    };
    Sent submissionAfter(const QList<HttpRequest> &requests, int page) const;

    // Both browsers talk to this one server, and its log keeps growing until it is cleared.
    // Chromium's share has to be copied into m_chromium before submission() clears it.
    RecordingHttpServer m_server;
    // Keyed by the index in pages(). initTestCase() inserts an entry for every index, also for
    // pages from which Chromium sent nothing.
    QHash<int, Sent> m_chromium;
};

namespace {

// One row of the table. Rows are built by aggregate initialisation, so the order of the members
// matters, and the defaults let a row leave out its tail.
struct Page
{
    // Doubles as the data tag of the test row, so a single page can be picked by this name on the
    // command line.
    const char *name;
    // Bytes rather than a QString, because the charset in which the page is served is often the
    // point of the row. {PORT} in it is replaced when the page is registered.
    QByteArray html;
    // Rows that say just text/html leave the charset to a byte order mark, a meta element or the
    // browser's default.
    QByteArray contentType = QByteArrayLiteral("text/html; charset=utf-8");
    // Names and values to write before sending, in order. Empty means kFields.
    QList<std::pair<QString, QString>> fields = {};
    // Set where Chromium departs from the standard: what the standard has us send instead.
    const char *departure = nullptr;
    // Method, space, path and query, as in "POST /gw/submit". Read when departure is set, and
    // compared with the submission our form plans.
    QByteArray standardLine = {};
    QByteArray standardBody = {};
    // Where we still differ from both Chromium and the standard, and why.
    const char *knownGap = nullptr;
};

// Values both browsers write into the form. The empty uri overwrites the x that kFourFields gives
// it, so a plain urlencoded body reads
// uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel. smstext has to stay
// fourth, as withText() replaces it by position.
const QList<std::pair<QString, QString>> kFields = {
    {QStringLiteral("uri"), QString()},
    {QStringLiteral("sender"), QStringLiteral("03001234567")},
    {QStringLiteral("smsto"), QStringLiteral("03007654321")},
    {QStringLiteral("smstext"), QStringLiteral("Hello from Koratel")},
};

// Copies kFields and changes just the message, so a row that tests characters differs from the
// others in one value.
QList<std::pair<QString, QString>> withText(const QString &text)
{
    QList<std::pair<QString, QString>> fields = kFields;
    fields[3].second = text;
    return fields;
}

// The two numbers in kFields have 11 digits and just fit maxlength. The submit button has no name
// and so adds nothing to the body.
const QByteArray kFourFields = "<input type=hidden name=uri value=x>"
                               "<p>From <input name=sender maxlength=11></p>"
                               "<p>To <input name=smsto maxlength=11></p>"
                               "<p><textarea name=smstext rows=4 cols=40></textarea></p>"
                               "<input type=submit value=Send>";

// A gateway's send page: a title, a heading, and one form around the four fields.
QByteArray sendPage(const QByteArray &formAttributes, const QByteArray &extra = {}, const QByteArray &head = {})
{
    // The attributes are glued straight onto "<form", so they must begin with a space. Controls in
    // extra come after the four fields in the document, and therefore after smstext in the body.
    return "<!DOCTYPE html><html><head><title>Send free SMS</title>" + head + "</head><body><h1>Send free SMS</h1>"
        + "<form" + formAttributes + ">" + kFourFields + extra + "</form></body></html>";
}

// Builds the table anew on each call. The driver page, the server's routes, the row names and
// submission() each call it and share nothing but the index, so the result must be the same every
// time. Lines that use p.last() belong to the row appended right above them and have to move with
// it.
QList<Page> pages()
{
    const QByteArray post = " method=post action=/gw/submit";
    QList<Page> p;
    // Methods and encodings of the body.
    p.append(Page{"urlencoded post", sendPage(post)});
    // With no method the form is a GET, and the fields travel in the query instead of the body.
    p.append(Page{"get", sendPage(" action=/gw/submit")});
    // The form data takes the place of the whole query: old=1 and x=2 are gone and the target
    // starts /gw/submit?uri=&sender=.
    p.append(Page{"get replaces the action's query", sendPage(" action='/gw/submit?old=1&x=2'")});
    p.append(Page{"get keeps no fragment on the wire", sendPage(" action='/gw/submit?a=1#frag'")});
    p.append(Page{"multipart post", sendPage(" method=post enctype=multipart/form-data action=/gw/submit")});
    p.append(Page{"text/plain post", sendPage(" method=post enctype=text/plain action=/gw/submit")});
    p.append(Page{"method in capitals", sendPage(" method=POST action=/gw/submit")});
    // put is no keyword of the method attribute, so the form falls back to GET rather than sending
    // a PUT.
    p.append(Page{"unknown method is get", sendPage(" method=put action=/gw/submit")});
    p.append(Page{"unknown enctype is urlencoded", sendPage(post + " enctype=application/json")});
    p.append(Page{"enctype in capitals", sendPage(" method=post enctype=MULTIPART/FORM-DATA action=/gw/submit")});
    // The request is a POST to /page/N itself, which submissionAfter() tells from a load of that
    // page by its method.
    p.append(Page{"no action posts to the page", sendPage(" method=post")});
    p.append(Page{"empty action posts to the page", sendPage(" method=post action=''")});
    // The URL parser strips the spaces, and the empty reference that is left resolves to the
    // page's own address.
    p.append(Page{"action of spaces posts to the page", sendPage(" method=post action='   '")});

    // Charsets of the page and of the form.
    const QString cafe = QStringLiteral("Caf\u00e9 \u20ac5 \u00fcber");
    // In windows-1252 the three special characters are one byte each, so the body holds Caf%E9,
    // %805 and %FCber. In UTF-8 the first would be %C3%A9.
    p.append(Page{"windows-1252 page by header", sendPage(post), "text/html; charset=windows-1252", withText(cafe)});
    // The header names no charset here, because one in the header would win over the meta element.
    p.append(Page{"windows-1252 page by meta", sendPage(post, {}, "<meta charset=windows-1252>"), "text/html",
                  withText(cafe)});
    // The euro sign shows the difference: windows-1252 has it as byte 80, while true ISO-8859-1
    // lacks it and would yield a numeric reference.
    p.append(
        Page{"iso-8859-1 label is windows-1252", sendPage(post), "text/html; charset=iso-8859-1", withText(cafe)});
    p.append(Page{"no charset at all", sendPage(post), "text/html", withText(cafe)});
    // The emoji is a surrogate pair in a QString and must leave as one four-byte sequence,
    // %F0%9F%98%80, not as two halves.
    p.append(Page{"utf-8 page with emoji", sendPage(post), "text/html; charset=utf-8",
                  withText(QStringLiteral("Hi \U0001F600 \u0627\u0644\u0633\u0644\u0627\u0645"))});
    // accept-charset overrides the page's encoding. In ISO-8859-15 the euro sign is byte A4, so
    // the message becomes %A4+and+%E9.
    p.append(Page{"accept-charset in a utf-8 page", sendPage(post + " accept-charset=iso-8859-15"),
                  "text/html; charset=utf-8", withText(QStringLiteral("\u20ac and \u00e9"))});
    // The unknown label is passed over and utf-8 is taken, giving %C4%85. Falling back to the
    // page's windows-1252 would give the reference &#261; instead, as that encoding lacks the
    // character.
    p.append(Page{"unknown accept-charset label falls back", sendPage(post + " accept-charset='klingon utf-8'"),
                  "text/html; charset=windows-1252", withText(QStringLiteral("\u0105"))});
    // The second character encodes as 96 7B, whose second byte lies in the ASCII range, so
    // escaping has to work on encoded bytes and not on characters.
    p.append(Page{"Shift_JIS page", sendPage(post), "text/html; charset=shift_jis",
                  withText(QStringLiteral("\u65e5\u672c\u8a9e"))});
    p.append(Page{"KOI8-R page", sendPage(post), "text/html; charset=koi8-r",
                  withText(QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442"))});
    // A character the encoding lacks becomes a decimal reference, which is then escaped like other
    // text: U+65E5 is 26085 and goes out as %26%2326085%3B.
    p.append(Page{"characters the page's encoding lacks", sendPage(post), "text/html; charset=windows-1252",
                  withText(QStringLiteral("\u65e5 \u0105"))});
    // The same replacement without percent escapes: the part holds byte E9, a space and the
    // literal text &#26085;.
    p.append(Page{"multipart in windows-1252", sendPage(" method=post enctype=multipart/form-data action=/gw/submit"),
                  "text/html; charset=windows-1252", withText(QStringLiteral("\u00e9 \u65e5"))});
    // A hidden field of this name is sent with the name of the form's encoding as its value, here
    // windows-1252.
    p.append(Page{"_charset_ field", sendPage(post, "<input type=hidden name=_charset_>"),
                  "text/html; charset=windows-1252"});
    {
        // Little-endian byte order mark, which has to settle the encoding, since the row's
        // Content-Type names none.
        QByteArray utf16 = "\xFF\xFE";
        // A zero byte after each character is valid UTF-16 because sendPage(post) is pure ASCII:
        // "<!" becomes 3C 00 21 00.
        for (char c : sendPage(post))
            utf16 += QByteArray(1, c) + '\0';
        // Forms do not submit in UTF-16. The output encoding is UTF-8, so the message is
        // %C4%85%C3%A9.
        p.append(Page{"utf-16 page submits utf-8", utf16, "text/html", withText(QStringLiteral("\u0105\u00e9"))});
    }

    // East Asian encoders: a value with characters the encoding lacks, and the characters each
    // encoder treats in a way of its own.
    const QString japanese = QStringLiteral("\u65e5\u672c \u00fc \u8a9e ok \uff71\uff72\uff73\uff9e \u2212 \u00a5 \u203e x \u2252\u2460\u2170");
    // This encoding has states: ESC $ B switches to kanji and ESC ( B back to ASCII. The reference
    // that replaces the unencodable U+00FC has to be written in the ASCII state, or its characters
    // would be read as kanji bytes.
    p.append(Page{"ISO-2022-JP page", sendPage(post), "text/html; charset=iso-2022-jp", withText(japanese)});
    // ESC, SO and SI inside a message could be taken for switches of state, so the Encoding
    // Standard's encoder refuses them and reports U+FFFD in their place.
    p.append(Page{"ISO-2022-JP page with an escape", sendPage(post), "text/html; charset=iso-2022-jp",
                  withText(QStringLiteral("a\x1b(Jb\u65e5\x0e\x0f"))});
    p.append(Page{"ISO-2022-JP multipart",
                  sendPage(" method=post enctype=multipart/form-data action=/gw/submit"),
                  "text/html; charset=iso-2022-jp", withText(japanese)});
    p.append(Page{"ISO-2022-JP get", sendPage(" action=/gw/submit"), "text/html; charset=iso-2022-jp",
                  withText(japanese)});
    // The bytes between the escapes are kanji in the page's own encoding. The action is decoded
    // with the page, and its query is then encoded again in ISO-2022-JP, where U+00FC is lacking.
    p.append(Page{"ISO-2022-JP action query",
                  sendPage(" method=post action='/gw/submit?q=\x1b$BF|K\\\x1b(B&#252;\x1b$B8l\x1b(B&#165;z'"),
                  "text/html; charset=iso-2022-jp"});
    // The standard's encoders send U+00A5 as 5C and U+203E as 7E, and treat U+2212 as U+FF0D. One
    // string serves both encodings because they part elsewhere: half-width katakana takes one byte
    // in Shift_JIS and two, the first 8E, in EUC-JP.
    const QString jisSpecials = QStringLiteral("\u00a5\u203e\u2212\uff5e\uff71\uff9f \u2170\u2252\u2460\u4e02 \ue000\u00fc\u0080");
    p.append(Page{"Shift_JIS mappings of its own", sendPage(post), "text/html; charset=shift_jis", withText(jisSpecials)});
    p.append(Page{"EUC-JP mappings of its own", sendPage(post), "text/html; charset=euc-jp", withText(jisSpecials)});
    // U+2550 and U+5341 stand twice in the Big5 index, and the encoder must take the last entry.
    // HKSCS characters with a lead byte below A1 can be decoded but not encoded, so they turn into
    // references.
    p.append(Page{"Big5 page with HKSCS", sendPage(post), "text/html; charset=big5",
                  withText(QStringLiteral("\u347a \u2550\u5341 \U000200cc \u00ca \U00020021 \u4e2d\u6587 \u0105"))});
    // GBK writes the euro sign as the single byte 80 and has no four-byte sequences, so the emoji
    // becomes &#128512;. U+E5E5 is refused by the encoder.
    p.append(Page{"GBK page", sendPage(post), "text/html; charset=gbk",
                  withText(QStringLiteral("\ue5e5 \u20ac \u4e2d\u6587 \u3000 \ue78d \ufe10\ufe11\ufe12\ufe19 "
                                          "\u9fb4\u9fbb \ue81e\ue864 \U0001F600 \u00fc"))});
    // Here four-byte sequences cover what GBK lacks, so the emoji goes out as bytes and not as a
    // reference. U+E5E5 is still refused.
    p.append(Page{"gb18030 page", sendPage(post), "text/html; charset=gb18030",
                  withText(QStringLiteral("\ue5e5 \u20ac \u4e2d \ue78d \ufe10 \ue7c7 \u0080 \uffff \U0001F600"))});

    // Kinds of control.
    p.append(Page{
        "hidden token and session fields",
        sendPage(post,
                 "<input type=hidden name=token value='a1b2+c3/d4=='><input type=hidden name=session value=''>")});
    // Sends receipt=on, notify=yes and net=b. A checked box without a value says on, an unchecked
    // one is left out, and of two radio buttons marked checked in one group the later wins.
    p.append(
        Page{"checkboxes and radio buttons",
             sendPage(post,
                      "<input type=checkbox name=flash><input type=checkbox name=receipt checked>"
                      "<input type=checkbox name=notify value=yes checked><input type=radio name=net value=a checked>"
                      "<input type=radio name=net value=b checked><input type=radio name=net value=c>")});
    // Sends network=Jazz Mobile, tags=a, tags=c and last=y. The disabled option cannot be the
    // default, white space in an option's text is trimmed and collapsed, a select without options
    // sends nothing, and a single select keeps the last option marked selected.
    p.append(Page{
        "selects",
        sendPage(post,
                 "<select name=network><option disabled>Choose<option>  Jazz \n Mobile </select>"
                 "<select name=tags multiple><option selected>a<option>b<option selected>c</select>"
                 "<select name=empty></select><select name=last><option selected>x<option selected>y</select>")});
    // Just inlegend=2 is added: controls in the first legend of a disabled fieldset are exempt
    // from its disabling.
    p.append(Page{
        "disabled controls and fieldsets",
        sendPage(post,
                 "<input name=off value=1 disabled><fieldset disabled><legend><input name=inlegend value=2></legend>"
                 "<input name=infieldset value=3></fieldset>")});
    p.append(
        Page{"buttons and image inputs are not sent",
             sendPage(post,
                      "<button name=b value=1>Go</button><input type=image name=img alt=go><input type=reset name=r>"
                      "<input type=button name=bb value=x>")});
    p.append(Page{"file input urlencoded", sendPage(post, "<input type=file name=photo>")});
    // With no file chosen the part is still sent, with an empty filename and the type
    // application/octet-stream.
    p.append(
        Page{"file input multipart",
             sendPage(" method=post enctype=multipart/form-data action=/gw/submit", "<input type=file name=photo>")});
    // The parser drops the first newline after the start tag and keeps the second, which is sent
    // as a CR LF pair: note=%0D%0Afirst+line+kept.
    p.append(Page{"textarea with a leading newline",
                  sendPage(post, "<textarea name=note>\n\nfirst line kept</textarea>")});
    // Hard wrapping puts line breaks into the submitted value where the text would wrap on screen,
    // so our line breaking has to agree with Chromium's layout.
    p.append(Page{
        "textarea wrap hard",
        sendPage(
            post,
            "<textarea name=signed wrap=hard cols=10>Sent with love from the office, have a good day</textarea>")});
    // Without cols the width is 20, and the run of letters offers no space to break at, so it must
    // be split inside the word.
    p.append(Page{
        "textarea wrap hard default width",
        sendPage(post, "<textarea name=signed wrap=hard>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</textarea>")});
    p.append(Page{"textarea wrap soft is not wrapped",
                  sendPage(post, "<textarea name=signed wrap=soft cols=5>one two three four</textarea>")});
    // Has a page of its own because the smstext in kFourFields does not wrap. The text wrapped
    // here is the one written by script, not one from the markup.
    p.append(Page{"smstext hard wrapped",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit><input type=hidden name=uri>"
                  "<input name=sender><input name=smsto><textarea name=smstext wrap=hard cols=12></textarea></form>",
                  "text/html; charset=utf-8",
                  withText(QStringLiteral("Meet me at the station at nine, bring the tickets\nThanks"))});
    p.append(Page{"email with multiple",
                  sendPage(post, "<input type=email name=cc multiple value=' a@b.test , c@d.test,e@f.test '>")});
    // Without multiple, white space goes from the two ends alone, and the spaces around the comma
    // stay.
    p.append(
        Page{"email without multiple", sendPage(post, "<input type=email name=cc value=' a@b.test , c@d.test '>")});
    // Sends high=10, low=5, none=10 and plain=50. A missing or unreadable value becomes the middle
    // of the range, which is 0 to 100 by default.
    p.append(Page{
        "range clamped to its bounds",
        sendPage(post,
                 "<input type=range name=high min=0 max=10 value=50><input type=range name=low min=5 max=10 value=-3>"
                 "<input type=range name=none min=0 max=20><input type=range name=plain value=bad>")});
    // 44 moves to the nearest step, 40, and 1.3 to 1.5, with steps counted from min. When max lies
    // below min, the value becomes min, so reversed=10.
    p.append(Page{"range on its step",
                  sendPage(post,
                           "<input type=range name=stepped min=0 max=100 step=10 value=44><input type=range name=half "
                           "min=1 max=2 step=0.5 value=1.3>"
                           "<input type=range name=reversed min=10 max=0 value=7>")});
    // Values their type cannot read become empty, so n and d are sent blank. 1e3 is a valid number
    // and stays as written, and the colour is turned to lower case.
    p.append(Page{"number, color and date values",
                  sendPage(post,
                           "<input type=number name=n value=12abc><input type=number name=m value='1e3'>"
                           "<input type=color name=c value='#A1B2C3'><input type=date name=d value=2024-02-30x>")});
    // Each dirname adds an entry right after its field: who=x, who.dir=ltr, t=y, t.dir=rtl.
    p.append(Page{
        "dirname",
        sendPage(post,
                 "<input name=who dirname=who.dir value=x><textarea name=t dir=rtl dirname=t.dir>y</textarea>")});
    p.append(Page{"datalist, object and output",
                  sendPage(post,
                           "<datalist><input name=dl value=1></datalist><object name=o></object>"
                           "<output name=out>5</output>")});
    // When this is set, submission() checks our planned request against the two standard values
    // below and also requires Chromium's to differ from it, so the row fails once Chromium comes
    // to agree.
    p.last().departure = "Chromium sends a control inside a datalist, which the standard bars from submission";
    p.last().standardLine = "POST /gw/submit";
    p.last().standardBody = "uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel";
    // The first pair becomes a+b%26c%3Dd%2Be=1%252+3%264%3D5%2B6. In the second value the asterisk
    // is left alone and the tilde is escaped, unlike in a URL's path.
    p.append(Page{"names and values to escape",
                  sendPage(post,
                           "<input type=hidden name='a b&c=d+e' value='1%2 3&4=5+6'><input type=hidden name='&#233;' "
                           "value='~!*()'>")});
    // LF, CR LF and a lone CR are each sent as one CR LF, so three %0D%0A separate the four words.
    p.append(Page{"line breaks in the message", sendPage(post), "text/html; charset=utf-8",
                  withText(QStringLiteral("one\ntwo\r\nthree\rfour"))});
    // A text input strips line breaks from a value when it is set, so sender is sent as
    // 03001234567.
    p.append(Page{"line breaks in a text input are dropped",
                  sendPage(post),
                  "text/html; charset=utf-8",
                  {{QStringLiteral("uri"), QString()},
                   {QStringLiteral("sender"), QStringLiteral("0300\n1234567")},
                   {QStringLiteral("smsto"), QStringLiteral("03007654321")},
                   {QStringLiteral("smstext"), QStringLiteral("x")}}});

    // Which controls a form owns.
    p.append(
        Page{"controls outside the form by form attribute",
             "<!DOCTYPE html><title>Send</title><input name=sender form=f><form id=f method=post action=/gw/submit>"
             "<input type=hidden name=uri><input name=smsto></form><textarea name=smstext form=f></textarea>"
             "<input name=stray form=nowhere value=1>"});
    p.append(
        Page{"form attribute naming another form",
             "<!DOCTYPE html><title>Send</title><form id=a method=post action=/gw/submit><input type=hidden name=uri>"
             "<input name=sender><input name=smsto><input name=smstext><input name=elsewhere form=b value=1></form>"
             "<form id=b action=/gw/other></form>"});
    // The inner start tag is dropped, yet its end tag closes the outer form. smsto and smstext
    // then have no form and are not found in it, so the body is just uri and sender.
    p.append(Page{"nested form tag is ignored",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit><input type=hidden name=uri>"
                  "<form action=/gw/inner><input name=sender></form><input name=smsto><textarea "
                  "name=smstext></textarea></form>"});
    // Both sides take the first form of the page, so the search box is what is sent: GET
    // /search?q=sms. The four fields belong to the other form and are skipped.
    p.append(Page{"the first form is a search box",
                  "<!DOCTYPE html><title>Send</title><form action=/search><input name=q value=sms></form>"
                  "<form method=post action=/gw/submit>"
                      + kFourFields + "</form>"});
    // A form opened directly in a table is closed at once as an element but remains the parser's
    // current form, so the controls in the cells still belong to it. The end tag clears that
    // pointer, which leaves out after.
    p.append(Page{
        "form opened in a table",
        "<!DOCTYPE html><title>Send</title><table><form method=post action=/gw/submit><tr><td><input type=hidden "
        "name=uri>"
        "<tr><td><input name=sender><td><input name=smsto><tr><td><textarea name=smstext></textarea></form></table>"
        "<input name=after value=1>"});
    p.append(Page{"form never closed",
                  "<!DOCTYPE html><title>Send</title><div><form method=post action=/gw/submit>" + kFourFields
                      + "</div><input name=later value=1>"});

    // The end tag clears the form pointer even though the div inside is still open, so later
    // belongs to no form.
    p.append(Page{"form closed while a div is open",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit>" + kFourFields
                      + "<div></form></div>"
                        "<input name=later value=1>"});
    // The div's end tag takes the form off the stack of open elements but not out of the form
    // pointer, so joins is still sent. The stray end tag then clears the pointer, and after is not
    // sent.
    p.append(Page{"form closed by a div's end tag, then a stray form end tag",
                  "<!DOCTYPE html><title>Send</title><div><form method=post action=/gw/submit>" + kFourFields
                      + "</div>"
                        "<input name=joins value=1></form><input name=after value=2>"});
    // The form's end tag never comes, so the pointer stays set through the other cells and past
    // the table, and after is sent too.
    p.append(Page{"form in a table cell, fields in the next cells",
                  "<!DOCTYPE html><title>Send</title><table><tr><td>From<form method=post action=/gw/submit>"
                  "<input type=hidden name=uri><input name=sender></td><td>To <input name=smsto></td></tr>"
                  "<tr><td colspan=2><textarea name=smstext></textarea><input type=submit></td></tr></table>"
                  "<p><input name=after value=1></p>"});
    p.append(Page{"form in a div, half the fields after the div",
                  "<!DOCTYPE html><title>Send</title><div class=box><form method=post action=/gw/submit>"
                  "<input type=hidden name=uri><input name=sender></div><div><input name=smsto>"
                  "<textarea name=smstext></textarea></div></form><input name=after value=1>"});
    p.append(Page{"form opened in a table, fields after the table",
                  "<!DOCTYPE html><title>Send</title><table><tr><td><form method=post action=/gw/submit>"
                  "<input type=hidden name=uri value=x></td></tr></table><input name=sender><input name=smsto>"
                  "<textarea name=smstext></textarea>"});
    // A second form cannot start while the pointer is set: its tag is ignored and extra joins the
    // first form. The end tag that follows clears the pointer, so after stays out.
    p.append(Page{"a form start tag while the form pointer is set",
                  "<!DOCTYPE html><title>Send</title><div><form method=post action=/gw/submit>" + kFourFields
                      + "</div><form action=/gw/other><input name=extra value=1></form><input name=after value=2>"});
    // Text in a comment, an end tag inside a template and one that closes an SVG element all leave
    // the form pointer set, so a still belongs to the form.
    p.append(Page{"form end tags that clear the form pointer or not",
                  "<!DOCTYPE html><title>Send</title><div><form method=post action=/gw/submit>" + kFourFields
                      + "</div><!-- </form> --><template></form></template><svg><form></form></svg>"
                        "<input name=a value=1><select name=s></form><option>x</select><input name=b value=2>"});
    // Inside these elements markup is plain text, so the end tags there do nothing and a is sent.
    // Nothing ends plaintext, so b never becomes a control.
    p.append(Page{"form end tags in raw text",
                  "<!DOCTYPE html><title>Send</title><div><form method=post action=/gw/submit>" + kFourFields
                      + "</div><xmp></form></xmp><iframe></form></iframe><noembed></form></noembed>"
                        "<input name=a value=1><plaintext></form><input name=b value=2>"});
    // The first form is the one with the id other, so that one is sent, as GET
    // /gw/other?elsewhere=1. The control in the second form reaches it by its form attribute.
    p.append(Page{"form attribute over the form pointer",
                  "<!DOCTYPE html><title>Send</title><form id=other action=/gw/other></form><div>"
                  "<form method=post action=/gw/submit>"
                      + kFourFields + "</div><input name=elsewhere form=other value=1><input name=here value=2>"});

    // Elements whose value cannot be written: the write changes nothing, the page's own field goes.
    p.append(Page{"the first uri is a fieldset",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit><fieldset name=uri>"
                  "<input type=hidden name=uri value=page-uri><input type=image name=sender alt=go>"
                  "<input name=sender><input name=smsto></fieldset><object name=smstext></object>"
                  "<textarea name=smstext></textarea></form>"});

    // Keywords: matched ASCII case-insensitively, never trimmed.
    p.append(Page{"method with a leading space is get", sendPage(" method=' post' action=/gw/submit")});
    p.append(Page{"enctype with a trailing space is urlencoded",
                  sendPage(" method=post enctype='multipart/form-data ' action=/gw/submit")});
    p.append(Page{"text/plain enctype in mixed case", sendPage(" method=pOsT enctype=Text/Plain action=/gw/submit")});
    // Under full Unicode rules U+212A folds to k and U+017F to s, but HTML keywords fold ASCII
    // letters alone. The misspelt checkbox is therefore a text input and sends k=1 although it is
    // not checked, while _CHARSET_ in plain capitals still receives the encoding's name.
    p.append(Page{"Kelvin sign and long s in keywords",
                  sendPage(post,
                           "<input type=hidde&#x212A; name=_charset_><input type=chec&#x212A;box name=k value=1>"
                           "<input type=hidden name=_char&#x17F;et_ value=v><input type=HIDDEN name=_CHARSET_>"
                           "<textarea name=w wrap=HAR&#x212A; cols=3>aaaa aaaa</textarea>")});

    // Select elements that show a list.
    p.append(Page{"list boxes have no default option",
                  sendPage(post,
                           "<select name=a size=2x><option>1<option>2</select><select name=b multiple><option>3</select>"
                           "<select name=c size=' +3'><option>4</select><select name=d size=1><option>5</select>"
                           "<select name=e size=0><option>6</select><select name=f size=x><option>7</select>"
                           "<select name=g size=4><option selected>8<option selected>9</select>")});

    // The direction that a dirname sends.
    p.append(Page{"dirname inherited from the form and its ancestors",
                  "<!DOCTYPE html><html dir=rtl><title>Send</title><div><form method=post action=/gw/submit>"
                      + kFourFields
                      + "<input name=r dirname=r.d><span dir=ltr><input name=l dirname=l.d></span></form></div>"});
    // An invalid dir, such as one with a leading space, counts as absent and the form's rtl is
    // inherited: a.d=rtl, b.d=ltr, c.d=rtl.
    p.append(Page{"dirname inherited through an invalid dir",
                  sendPage(" method=post action=/gw/submit dir=rtl",
                           "<div dir=' ltr'><input name=a dirname=a.d></div><div dir=ltr><input name=b dirname=b.d>"
                           "</div><p dir=bogus><input name=c dirname=c.d></p>")});
    // The first strongly directional character decides. Digits are not strong, so sender is ltr in
    // spite of the rtl form, and the Arabic message is rtl. In the first div the span has its own
    // dir and is passed over, giving a.d=rtl; in the second the bdi, script and textarea are
    // passed over and ok gives b.d=ltr.
    p.append(Page{"dirname with dir=auto and Hebrew or Arabic",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit dir=rtl>"
                  "<input type=hidden name=uri><input name=sender dir=auto dirname=sender.d>"
                  "<input name=smsto dir=auto value='&#1513;' dirname=smsto.d>"
                  "<textarea name=smstext dir=auto dirname=smstext.d></textarea>"
                  "<input name=n dir=auto value=123 dirname=n.d><input name=m dir=auto value='a &#1513;' dirname=m.d>"
                  "<div dir=auto>12 <span dir=ltr>x</span><b>&#1575;&#1604;</b><input name=a dirname=a.d></div>"
                  "<div dir=auto><bdi>&#1575;</bdi><script>'&#1575;'</script><textarea>&#1575;</textarea>"
                  "<input value=&#1575;>ok<input name=b dirname=b.d></div></form>",
                  "text/html; charset=utf-8",
                  withText(QStringLiteral("\u0645\u0631\u062d\u0628\u0627 hello"))});
    p.append(Page{"dirname on every type",
                  sendPage(post,
                           "<input type=tel name=a dirname=a.d><input type=url name=b dirname=b.d>"
                           "<input type=email name=c dirname=c.d><input type=password name=d dirname=d.d>"
                           "<input type=hidden name=e dirname=e.d><input type=search name=f dirname=f.d>"
                           "<input type=number name=g dirname=g.d><input type=checkbox checked name=h dirname=h.d>"
                           "<input type=date name=i dirname=i.d><input type=range name=j dirname=j.d>"
                           "<select name=k dirname=k.d><option>x</select>")});
    p.append(Page{"empty dirname", sendPage(post, "<input name=a dirname=''>")});
    p.last().departure = "Chromium sends an entry without a name for an empty dirname, which the standard leaves out";
    p.last().standardLine = "POST /gw/submit";
    p.last().standardBody = "uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel&a=";
    p.append(Page{"dirname with dir in capitals", sendPage(post, "<input name=a dir=RTL dirname=a.d>")});
    p.last().departure = "Chromium sends the dir attribute as the page wrote it, where the standard sends the direction";
    p.last().standardLine = "POST /gw/submit";
    p.last().standardBody = "uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel&a=&a.d=rtl";
    p.append(Page{"dirname on a submit button", sendPage(post, "<input type=submit name=s value=go dirname=s.d>")});
    p.last().departure = "Chromium sends the direction of a submit button that is not the submitter, which the "
                         "standard leaves out with the button";
    p.last().standardLine = "POST /gw/submit";
    p.last().standardBody = "uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel";

    // Hard wrapping as Chromium lays the text out: a scrollbar's room holds one more character
    // while the text needs no scrollbar.
    p.append(Page{"hard wrap: a word that reaches the column",
                  sendPage(post,
                           "<textarea name=a wrap=hard cols=10 rows=1>aaaa bbbbb cc dd</textarea>"
                           "<textarea name=b wrap=hard cols=10 rows=1>aaaaaaaaaa bbbb cc</textarea>"
                           "<textarea name=c wrap=hard cols=4 rows=1>   abcdefgh</textarea>"
                           "<textarea name=d wrap=hard cols=5 rows=1>aaaa     bbbb  c</textarea>"
                           "<textarea name=e wrap=hard cols=8 rows=1>one two three\nfour five six</textarea>")});
    // cols=2x counts as 2, since reading the number stops at the first character that is not a
    // digit.
    p.append(Page{"hard wrap without a scrollbar",
                  sendPage(post,
                           "<textarea name=a wrap=hard cols=10>aaaa bbbbbb cc</textarea>"
                           "<textarea name=b wrap=hard cols=10 rows=3>aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa</textarea>"
                           "<textarea name=c wrap=hard cols=10>aaaa bbbbbb cc dddd eeeeee ff</textarea>"
                           "<textarea name=d wrap=hard cols=2x rows=9>aaa bbb ccc</textarea>")});
    p.append(Page{"smstext hard wrapped in four rows",
                  "<!DOCTYPE html><title>Send</title><form method=post action=/gw/submit><input type=hidden name=uri>"
                  "<input name=sender><input name=smsto><textarea name=smstext wrap=hard cols=40 rows=4></textarea></form>",
                  "text/html; charset=utf-8",
                  withText(QStringLiteral("Dear customer, your parcel 4711 is waiting at the post office on Main "
                                          "Street until Friday; bring your ID card."))});

    // Parser corners.
    p.append(Page{"duplicate attributes, the first wins",
                  "<!DOCTYPE html><title>Send</title><form method=post method=get action=/gw/submit action=/gw/other>"
                      + kFourFields + "<input type=hidden name=dup value=1 value=2></form>"});
    // Tag and attribute names are lowered by the parser but attribute values are not, so the last
    // field is sent as K=V.
    p.append(Page{"capitals and unquoted attributes",
                  "<!DOCTYPE html><TITLE>Send</TITLE><FORM METHOD=POST ACTION=/gw/submit><INPUT TYPE=HIDDEN NAME=uri>"
                  "<INPUT NAME=sender><INPUT NAME=smsto><TEXTAREA NAME=smstext></TEXTAREA><INPUT TYPE=HIDDEN NAME=K "
                  "VALUE=V></FORM>"});
    // In an attribute, a reference without its semicolon is left as text when an equals sign
    // follows, so &copy stays while the closing &lt is decoded. The target is
    // /gw/submit?a=1&b=2&copy=3%3C.
    p.append(Page{"character references in the action",
                  sendPage(" method=post action='/gw/submit?a=1&amp;b=2&copy=3&lt'")});
    // The action is relative, so it resolves against the page's own address and the target is
    // /page/gw/submit.
    p.append(
        Page{"no doctype, no html and no body",
             "<title>Send</title><form method=post action=gw/submit><input type=hidden name=uri><input name=sender>"
             "<input name=smsto><textarea name=smstext></textarea>"});
    // The forms in the comment and in the script are text, not elements, so the first form of the
    // page is the real one.
    p.append(Page{"comment and script around the form",
                  "<!DOCTYPE html><title>Send</title><!-- <form action=/gw/wrong> --><script>var s = '<form "
                  "action=/gw/script>';</script>"
                  "<form method=post action=/gw/submit>"
                      + kFourFields + "</form>"});

    // Addresses.
    p.append(Page{"base href", sendPage(" method=post action=submit", {}, "<base href=/gw/sub/>")});
    // The base's last path segment, query and fragment all give way to the relative action:
    // /gw/b/next.
    p.append(Page{"base href with a query and fragment",
                  sendPage(" action=next", {}, "<base href='/gw/b/page?x=1#top'>")});
    p.append(Page{"two base elements, the first counts",
                  sendPage(" method=post action=submit", {}, "<base href=/gw/one/><base href=/gw/two/>")});
    // For http addresses the URL parser reads a backslash as a slash, giving /gw/back/slash.
    p.append(Page{"backslashes", sendPage(" method=post action='\\gw\\back\\slash'")});
    // Tabs and newlines are removed from anywhere in an address, not just its ends, leaving
    // /gw/submit.
    p.append(Page{"tab and newline in the action", sendPage(" method=post action='/gw/su&#9;bm&#10;it'")});
    p.append(Page{"percent that starts no escape", sendPage(" method=post action='/gw/100%zz%4'")});
    // In the query of an http address the apostrophe is escaped, so this ends in ?d=%27e%27.
    p.append(Page{"quote in the action's query", sendPage(" method=post action=\"/gw/submit?d='e'\"")});
    // A query is encoded in the page's encoding, so this ends in caf%E9, where the same letter in
    // a UTF-8 page gives caf%C3%A9.
    p.append(Page{"non-ASCII query in a windows-1252 page", sendPage(" method=post action='/gw/submit?q=caf\xE9'"),
                  "text/html; charset=windows-1252"});
    // The character must not be swallowed as a byte order mark. windows-1252 lacks it, so it
    // becomes an escaped reference: ?%26%2365279%3B=x.
    p.append(Page{"query that starts with U+FEFF in a windows-1252 page",
                  sendPage(" method=post action='/gw/submit?&#xFEFF;=x'"), "text/html; charset=windows-1252"});
    p.append(Page{"non-ASCII query in a utf-8 page", sendPage(" method=post action='/gw/submit?q=caf\xC3\xA9'")});
    // Unlike the query, the path is always encoded in UTF-8, so the segment is caf%C3%A9 even in
    // this page.
    p.append(Page{"non-ASCII path in a windows-1252 page", sendPage(" method=post action='/gw/caf\xE9/send'"),
                  "text/html; charset=windows-1252"});
    // Escaped dots count as dots in any case: a and c are both removed and the target is
    // /gw/b/submit.
    p.append(Page{"dot segments", sendPage(" method=post action='/gw/a/../b/./c/%2e%2E/submit'")});
    p.append(Page{"spaces and quotes in the path", sendPage(" method=post action='/gw/sub mit/\"x\"/<y>'")});
    p.append(Page{"bar and caret in the path", sendPage(" method=post action='/gw/a|b^c{d}`e'")});
    p.last().departure = "Chromium escapes | and ^ in a path, which the URL standard's path set leaves as they are";
    p.last().standardLine = "POST /gw/a|b^c%7Bd%7D%60e";
    p.last().standardBody = "uri=&sender=03001234567&smsto=03007654321&smstext=Hello+from+Koratel";
    p.append(
        Page{"characters Qt would escape in the query", sendPage(" method=post action='/gw/submit?f={g}|h^`[i]'")});
    // Existing escapes are passed on as written: neither decoded, which would turn %2f into a
    // separator, nor changed to capitals.
    p.append(Page{"escapes in lower case", sendPage(" method=post action='/gw/a%2fb?c=%2f'")});
    p.append(Page{"escaped tilde", sendPage(" method=post action='/gw/%7Euser'")});
    p.append(Page{"post action with a fragment", sendPage(" method=post action='/gw/submit#done'")});
    p.append(Page{"leading and trailing spaces in the action", sendPage(" method=post action='  /gw/submit \n'")});
    p.append(Page{"protocol-relative action", sendPage(" method=post action='//127.0.0.1:{PORT}/gw/submit'")});
    // Scheme and host are lowered, the path keeps its capitals: /GW/Submit.
    p.append(
        Page{"absolute action in capitals", sendPage(" method=post action='HTTP://127.0.0.1:{PORT}/GW/Submit'")});
    p.append(Page{"host as a decimal number", sendPage(" method=post action='http://2130706433:{PORT}/gw/submit'")});
    // The last part of a short address fills the remaining bytes: 0x7f is 127 and 1 stands for
    // 0.0.1.
    p.append(Page{"host in hex and short form", sendPage(" method=post action='http://0x7f.1:{PORT}/gw/submit'")});
    // The form data replaces a=1, and the message must not break the query:
    // a+b%26c%3Dd%2Be%2Ff%3Fg%23h%25i.
    p.append(Page{"get with a query of its own", sendPage(" action='/gw/submit?a=1'"), "text/html; charset=utf-8",
                  withText(QStringLiteral("a b&c=d+e/f?g#h%i"))});
    p.append(Page{"get in a windows-1252 page", sendPage(" action=/gw/submit"), "text/html; charset=windows-1252",
                  withText(QStringLiteral("caf\u00e9 \u65e5"))});
    return p;
}

// JSON with every non-ASCII character escaped, so that the driver page reads the same in any
// encoding.
QString asciiJson(const QJsonArray &value)
{
    const QString json = QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact));
    QString out;
    for (QChar c : json) {
        if (c.unicode() < 0x80)
            out += c;
        else
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
    }
    return out;
}

// The frame's load event comes once for the page and again for the answer to its submission. The
// script's submitted flag tells the two apart, and a timer of five seconds moves on when no answer
// comes. submit is taken from the prototype because a control named submit would hide the form's
// own method. Pages load strictly one after another, which submissionAfter() relies on, and a
// fetch of /done marks the end.
QString chromiumDriver(int count)
{
    // Pairs in arrays rather than an object, so that the order of writing is kept.
    QJsonArray rows;
    const QList<Page> all = pages();
    for (int i = 0; i < count; ++i) {
        QJsonArray fields;
        // The same fallback as in submission(); if the two differed, the browsers would send
        // different values.
        for (const auto &[name, value] : all[i].fields.isEmpty() ? kFields : all[i].fields)
            fields.append(QJsonArray{name, value});
        rows.append(fields);
    }
    // One page after another in a frame: once a page has loaded, its first form is filled as a
    // script would fill it and sent with the form's own submit(); the next page follows the answer.
    return QStringLiteral(R"(<!DOCTYPE html><title>driver</title><body><script>
const rows = %1;
let index = 0;
function find(form, name) {
  for (const e of form.elements) if (e.name === name || e.id === name) return e;
  return null;
}
function next() {
  if (index >= rows.length) { fetch('/done'); return; }
  const frame = document.createElement('iframe');
  const path = '/page/' + index;
  let submitted = false;
  let timer = 0;
  const finish = () => { clearTimeout(timer); frame.remove(); ++index; setTimeout(next, 0); };
  frame.onload = () => {
    let here = '';
    try { here = frame.contentWindow.location.pathname; } catch (e) {}
    if (!submitted && here === path) {
      submitted = true;
      const form = frame.contentDocument.forms[0];
      if (!form) { finish(); return; }
      for (const [name, value] of rows[index]) { const e = find(form, name); if (e) e.value = value; }
      timer = setTimeout(finish, 5000);
      frame.contentWindow.HTMLFormElement.prototype.submit.call(form);
    } else if (submitted) {
      finish();
    }
  };
  frame.src = path;
  document.body.appendChild(frame);
}
next();
</script></body>)")
        .arg(asciiJson(rows));
}

// The boundary is each browser's own; the rest of the body must match.
void withoutBoundary(QByteArray &contentType, QByteArray &body)
{
    // Changes both arguments in place, and leaves them alone unless the type is multipart. With
    // the boundary XYZ, each --XYZ in the body becomes --B and the closing --XYZ-- becomes --B--,
    // so just the random part is lost from the comparison.
    const QByteArray mark = "multipart/form-data; boundary=";
    if (!contentType.startsWith(mark))
        return;
    const QByteArray boundary = contentType.mid(mark.size());
    contentType = mark + "B";
    body.replace("--" + boundary, "--B");
}

} // namespace

// Walks the log in order: skips to the load of the page, then returns the first request after it
// that counts as a submission. It serves both for Chromium's log, with all pages in a row, and for
// ours, with a single page.
TestChromiumConformance::Sent TestChromiumConformance::submissionAfter(const QList<HttpRequest> &requests,
                                                                       int page) const
{
    // A page's load is a plain GET of /page/N; whatever follows it up to the next page's load is
    // what its submission sent (a form may well send to its own page).
    const QByteArray pagePath = "/page/" + QByteArray::number(page);
    // A GET form that sends to its own page requests /page/N?..., so a query marks a submission
    // and not a load.
    const auto isPageLoad = [](const HttpRequest &r) {
        return r.method == "GET" && r.target.startsWith("/page/") && !r.target.contains('?');
    };
    bool pageSeen = false;
    for (const HttpRequest &request : requests) {
        if (!pageSeen) {
            // The loop goes on even when this matches, so the load itself is not taken for the
            // submission.
            pageSeen = isPageLoad(request) && request.target == pagePath;
            continue;
        }
        // A browser asks for the icon of its own accord, possibly between a page's load and its
        // submission.
        if (request.path() == "/favicon.ico")
            continue;
        // Reaching the next page or the end first means that this page sent nothing, and the
        // result stays unseen.
        if (isPageLoad(request) || request.path() == "/done" || request.path() == "/driver")
            break;
        Sent sent;
        sent.seen = true;
        sent.line = request.method + ' ' + request.target;
        sent.contentType = request.header("Content-Type");
        sent.body = request.body;
        withoutBoundary(sent.contentType, sent.body);
        return sent;
    }
    return {};
}

void TestChromiumConformance::initTestCase()
{
    QVERIFY(m_server.start());
    const QList<Page> all = pages();
    // Known once the server has started, so the placeholder in the pages cannot be filled any
    // earlier.
    const QByteArray port = QByteArray::number(m_server.port());
    for (int i = 0; i < all.size(); ++i) {
        QByteArray html = all[i].html;
        html.replace("{PORT}", port);
        // Both browsers later load these same bytes with the same Content-Type.
        m_server.on("/page/" + QByteArray::number(i), HttpResponse::html(html, all[i].contentType));
    }
    // A frame whose page declares no charset takes its parent's, as a top-level page would take the
    // locale's default; windows-1252 is both that default and ours.
    m_server.on("/driver",
                HttpResponse::html(chromiumDriver(int(all.size())).toLatin1(), "text/html; charset=windows-1252"));
    m_server.on("/done", HttpResponse::html("<title>done</title>"));

    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    QVERIFY2(!chromium.isEmpty(), "Chromium is not installed (Debian package chromium); the comparison cannot run.");
    // Must stay declared before browser: locals are destroyed in reverse order, so the processes
    // are stopped while their directory still exists.
    QTemporaryDir profile;
    QVERIFY(profile.isValid());
    // A fresh profile keeps the start from being handed to a Chromium the user already has open,
    // and without a proxy the requests go straight to the local server.
    QStringList arguments{QStringLiteral("--headless"),
                          QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"),
                          QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"),
                          QStringLiteral("--disable-sync"),
                          QStringLiteral("--no-proxy-server"),
                          QStringLiteral("--user-data-dir=") + profile.path()};
    // Chromium's sandbox refuses to start as root; nowhere else is it turned off.
    if (::geteuid() == 0)
        arguments << QStringLiteral("--no-sandbox");
    arguments << m_server.urlString("/driver");

    // Chromium starts helpers of its own; in a process group of its own they all end with it, on
    // every way out of this function, before its profile is removed.
    struct Browser
    {
        QProcess process;
        ~Browser()
        {
            // 0 when the process never started or is no longer running. A kill with 0 would reach
            // the test's own process group, hence the check below.
            const qint64 group = process.processId();
            if (group <= 0)
                return;
            ::kill(pid_t(-group), SIGTERM);
            // Also collects the exited leader. Left as a zombie it would still count as a member
            // of the group in the check that follows.
            process.waitForFinished(10000);
            // Signal 0 delivers nothing and just tests whether the group still has a member.
            // Helpers that outlast ten seconds are killed outright.
            if (!QTest::qWaitFor([group] { return ::kill(pid_t(-group), 0) != 0; }, 10000))
                ::kill(pid_t(-group), SIGKILL);
        }
    } browser;
    QProcess &process = browser.process;
    // Runs in the child before Chromium is started in it, and makes the child leader of a new
    // group whose id is its own pid. ~Browser() depends on this when it signals the negative pid.
    // It has to be set before start().
    process.setChildProcessModifier([] { ::setsid(); });
    // Error output is read together with normal output, so the failure messages below can quote
    // it.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(chromium, arguments);
    QVERIFY2(process.waitForStarted(30000),
             qPrintable(QStringLiteral("Chromium could not be started: ") + process.errorString()));
    const auto done = [this] {
        const QList<HttpRequest> requests = m_server.requests();
        return std::any_of(requests.begin(), requests.end(), [](const HttpRequest &r) { return r.path() == "/done"; });
    };
    // Also ends when Chromium exits early, so a crash does not cost the full four minutes. The
    // macro runs the event loop while it waits, which QProcess needs to notice the exit.
    QTRY_VERIFY_WITH_TIMEOUT(done() || process.state() == QProcess::NotRunning, 240000);
    if (!done()) {
        const QString output = QString::fromLocal8Bit(process.readAll().right(4000));
        if (process.state() == QProcess::NotRunning) {
            QFAIL(qPrintable(QStringLiteral("Chromium ended before it had sent every page (exit code %1):\n%2")
                                 .arg(process.exitCode())
                                 .arg(output)));
        }
        QFAIL(qPrintable(QStringLiteral("Chromium did not send every page within four minutes:\n%1").arg(output)));
    }

    // Taken now because submission() clears the log before each row.
    const QList<HttpRequest> requests = m_server.requests();
    for (int i = 0; i < all.size(); ++i)
        m_chromium.insert(i, submissionAfter(requests, i));
}

void TestChromiumConformance::cleanupTestCase()
{
    m_server.stop();
}

// The column holds the index and not the Page, which would otherwise have to be a Qt metatype.
void TestChromiumConformance::submission_data()
{
    QTest::addColumn<int>("page");
    const QList<Page> all = pages();
    for (int i = 0; i < all.size(); ++i)
        QTest::newRow(all[i].name) << i;
}

// Does with our browser what the driver page does with Chromium: load, fill the first form, send,
// then compare what arrived.
void TestChromiumConformance::submission()
{
    QFETCH(int, page);
    const Page row = pages()[page];

    // The log still holds Chromium's load of this very page from initTestCase(). Without clearing,
    // submissionAfter() would find that one first and compare Chromium with itself.
    m_server.clearRequests();
    WebBrowser browser;
    // The spies are connected before the navigation starts, so that neither signal can be missed.
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    QSignalSpy failed(&browser, &WebBrowser::NavigateError);
    browser.Navigate2(m_server.urlString("/page/" + QByteArray::number(page)));
    // Either outcome ends the wait, so a failed load is reported with its message instead of as a
    // timeout.
    QTRY_VERIFY(complete.count() + failed.count() == 1);
    QVERIFY2(failed.isEmpty(), qPrintable(failed.value(0).value(1).toString()));
    // The first form, as in the driver page, which takes forms[0].
    auto form = browser.Document()->Forms(0);
    QByteArray plannedLine;
    QByteArray plannedBody;
    if (form) {
        for (const auto &[name, value] : row.fields.isEmpty() ? kFields : row.fields) {
            auto element = form->All(name);
            // A name the form does not own is skipped, as the driver does. Several pages leave
            // fields outside the form on purpose.
            if (element)
                QVERIFY(element->setValue(value));
        }
        // Worked out before sending, while the form holds the values just written. Rows with a
        // departure are judged by this plan.
        if (const auto planned = form->submission()) {
            const Url &url = planned->url;
            // An empty query is not the same as none: when one is present, its question mark is
            // kept.
            plannedLine = planned->method + ' ' + url.path() + (url.query() ? '?' + *url.query() : QByteArray());
            plannedBody = planned->body;
        }
        // Waits just when a request was started, since otherwise no second signal would come. The
        // count is 2 because the page's load gave the first, and a failure counts as well, as the
        // server may have logged the request all the same.
        if (browser.submit(*form))
            QTRY_VERIFY(complete.count() + failed.count() == 2);
    }
    const Sent ours = submissionAfter(m_server.requests(), page);
    const Sent &theirs = m_chromium.value(page);
    // Comes first, so that a request missing on one side is reported as such and not as a
    // difference in an empty line.
    QCOMPARE(ours.seen, theirs.seen);
    if (row.departure) {
        qInfo("Chromium departs from the standard here: %s; it sent %s", row.departure, theirs.line.constData());
        // Fails as soon as Chromium sends what we plan, which shows that the row's departure no
        // longer holds.
        QVERIFY(plannedLine != theirs.line || plannedBody != theirs.body);
        QCOMPARE(plannedLine, row.standardLine);
        QCOMPARE(plannedBody, row.standardBody);
        return;
    }
    QCOMPARE(ours.line, theirs.line);
    QCOMPARE(ours.contentType, theirs.contentType);
    if (row.knownGap)
        QEXPECT_FAIL("", row.knownGap, Abort);
    QCOMPARE(ours.body, theirs.body);
}

// Runs on QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestChromiumConformance)
#include "TestChromiumConformance.moc"
