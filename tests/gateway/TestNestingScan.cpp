/*
 * Feeds generated HTML to estimateNesting and checks its verdict: pages that must be let through
 * and pages that must be refused. For the first group the estimate is also held against the depth
 * of the tree gumbo really builds from the same bytes; the second group is only estimated, not
 * parsed. Several rows stand on either side of a limit, so a change to the scan that moves its
 * verdict shows up as one named row.
 */
#include "gateway/browser/internal/NestingScan.h"

#include <QTest>

#include "support/GumboTreeDepth.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

using namespace koratel;

namespace {

// Joins count copies of pattern, with each "%d" in a copy replaced by that copy's index from 0:
// numbered("a%d ", 3) gives "a0 a1 a2 ". A count of 0 gives an empty array.
QByteArray numbered(const char *pattern, int count)
{
    QByteArray out;
    for (int i = 0; i < count; ++i)
        out += QByteArray(pattern).replace("%d", QByteArray::number(i));
    return out;
}


} // namespace

// The scan that decides whether the parser may read a page: it lets through what gumbo keeps
// shallow, never guesses a tree shallower than gumbo builds, and refuses the pages whose tree
// building would grow with their depth.
class TestNestingScan final : public QObject
{
    Q_OBJECT

private slots:
    void readablePages_data();
    void readablePages();
    void refusedPages_data();
    void refusedPages();
};

// Most rows end with the same small form, so the markup before it is what puts the scan under
// load.
void TestNestingScan::readablePages_data()
{
    QTest::addColumn<QByteArray>("html");
    const QByteArray form = "<form method=post><input name=sender><textarea name=smstext></textarea></form>";
    QTest::newRow("an ordinary send page")
        << "<!DOCTYPE html><html><head><title>Send</title><style>p{}</style></head><body><div><table><tr><td>" + form
            + "</td></tr></table></div></body></html>";
    // The 500 blocks, the html and body around them and the form with its fields come to just over
    // 500 levels, still within the 512 that the refusal text names.
    QTest::newRow("500 deep") << QByteArray("<div>").repeated(500) + form;
    QTest::newRow("closed as it goes") << QByteArray("<div><span>x</span></div>").repeated(5000) + form;
    // None of these tags is closed, yet the depth stays small: HTML ends an open paragraph, item
    // or option when the next one starts. A scan that counted openings less end tags would refuse
    // the page.
    QTest::newRow("unclosed paragraphs, items and options") << QByteArray("<p>x<li>y<td>z<option>o<br><img>").repeated(5000) + form;
    QTest::newRow("table rows and cells never closed") << "<table>" + QByteArray("<tr><td>x<td>y").repeated(5000) + "</table>" + form;
    // Identical formatting elements are reopened three times at most under the HTML rules, so 5000
    // equal fonts stay shallow. The refused rows with a different id on each element lack that
    // cap.
    QTest::newRow("a formatting element reopened in every paragraph")
        << QByteArray("<p><font face=Arial>text").repeated(5000) + form;
    QTest::newRow("the same bold cell after cell") << "<table><tr>" + QByteArray("<td><b>x</td>").repeated(5000) + "</table>" + form;
    QTest::newRow("an inline picture of many paths") << "<svg>" + QByteArray("<path d='M0 0'/>").repeated(5000) + "</svg>" + form;
    QTest::newRow("a long list box") << "<select name=s>" + QByteArray("<option>x").repeated(5000) + "</select>" + form;
    QTest::newRow("stray end tags that close nothing") << QByteArray("</p></i></div></table>").repeated(5000) + form;
    QTest::newRow("bold across paragraphs") << QByteArray("<b>x<p>y</b>z</p>").repeated(5000) + form;
    QTest::newRow("tags inside a script are text") << "<script>" + QByteArray("<div>").repeated(5000) + "</script>" + form;
    QTest::newRow("tags inside a comment are text") << "<!--" + QByteArray("<div>").repeated(5000) + "-->" + form;
    QTest::newRow("a quoted attribute holding tags") << "<a title=\"" + QByteArray("<div>").repeated(5000) + "\">x</a>" + form;
    // The end tag takes the form off the stack of open elements but leaves the div open, so the
    // next form lands inside that div. Each round adds two levels: 200 rounds make about 400,
    // below 512.
    QTest::newRow("forms closed inside blocks stay around them")
        << QByteArray("<form><div></form>").repeated(200) + form;
    QTest::newRow("table tags inside a template") << QByteArray("<template><a><tr><t><i><d><d><td><u><v><m>");
    QTest::newRow("a form's end tag inside a template") << QByteArray("<template><form><r></form><v><d>");
    QTest::newRow("scripts in foreign content's HTML") << QByteArray("<math><mi><script><script></script><o><sb></script><t><t><m>");
    QTest::newRow("end tags inside a select") << QByteArray("<b><select></b><select><b><n><r><textarea>");
    QTest::newRow("bold reopened after a table's cell closed with the table")
        << QByteArray("<p><b><table><td></table><fieldset><d><p><b><b><e><input>");
    QTest::newRow("bold kept for after an object the table's end closed")
        << QByteArray("<table><object><b><b></table><v><v><v><t>");
    QTest::newRow("a script's end tag hidden in its text") << QByteArray("<script><!--<script></script><!--</script><o><m>");
    QTest::newRow("a title in MathML is no way back to HTML") << QByteArray("<math><title><colgroup><col>");
    QTest::newRow("many inputs") << "<form>" + numbered("<input name=f%d>", 20000) + "</form>";
    QTest::newRow("many forms") << QByteArray("<form></form>").repeated(20000);
}

void TestNestingScan::readablePages()
{
    QFETCH(QByteArray, html);
    // The scan must accept the page by both of its measures, depth and work; the depth is then
    // compared with gumbo's own tree for the same bytes.
    const NestingEstimate estimate = estimateNesting(html);
    QVERIFY2(estimate.refusal.isEmpty(), qPrintable(estimate.refusal));
    QVERIFY(estimate.work <= kMaximumParseWork);
    // A void element sits one below the deepest element that was ever open.
    const int depth = koratel::test::gumboTreeDepth(html);
    QVERIFY2(estimate.depth + 1 >= depth, qPrintable(QStringLiteral("estimated %1, gumbo built %2").arg(estimate.depth).arg(depth)));
}

void TestNestingScan::refusedPages_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("reason");
    const QByteArray form = "<form><input name=a></form>";
    const QString deep = QStringLiteral("The page is too deeply nested to read: its elements nest more than 512 deep.");
    // Only the start of the message, because refusedPages() compares with startsWith; whatever
    // follows these words is left open.
    const QString tangled = QStringLiteral("The page is too tangled to read");
    QTest::newRow("5000 deep") << QByteArray("<div>").repeated(5000) + form << deep;
    QTest::newRow("stray end tags between openings") << QByteArray("<div></i>").repeated(5000) + form << deep;
    QTest::newRow("objects behind an output") << "<form><output name=o>" + QByteArray("<object></i>").repeated(5000) << deep;
    // The differing ids make every bold distinct, so each paragraph reopens all the earlier ones:
    // the tenth holds ten bolds, and the limit is passed after roughly 510 of the 2000.
    QTest::newRow("a different bold in every paragraph") << numbered("<p><b id=%d></p>", 2000) + form << deep;
    QTest::newRow("a different italic in every block") << numbered("<div><i id=%d></div>", 2000) + form << deep;
    QTest::newRow("bold around blocks, closed out of turn") << QByteArray("<b><div></b>").repeated(5000) + form << deep;
    QTest::newRow("blocks kept out of a table") << "<table>" + QByteArray("<div>x").repeated(5000) + form << deep;
    QTest::newRow("definition lists in each other") << QByteArray("<dl><dt>").repeated(5000) + form << deep;
    // The same markup as the accepted row of 200 rounds: 300 rounds at two levels each make about
    // 600, past 512.
    QTest::newRow("forms closed inside blocks, nesting deep")
        << QByteArray("<form><div></form>").repeated(300) + form << deep;
    // "<!-->" is already a whole comment in HTML, so the divs after it are markup and the later
    // "-->" is mere text.
    QTest::newRow("an empty comment before deep markup") << "<!-->" + QByteArray("<div>").repeated(5000) + "-->" + form << deep;
    QTest::newRow("a style inside a picture is markup") << "<svg><style>" + QByteArray("<div>").repeated(5000) + form << deep;
    // Inside a frameset the script tag is ignored, so it does not turn the following framesets
    // into script text.
    QTest::newRow("framesets in each other") << "<frameset><script>" + QByteArray("<frameset>").repeated(5000) << deep;
    QTest::newRow("text under hundreds of open formatting elements")
        << numbered("<b id=%d>", 400) + QByteArray(1100 * 1000, 'x') + form << tangled;
    // Stays below the depth limit but opens and closes 60000 blocks at that depth, so it is the
    // work estimate that must refuse it. The row of 500 plain divs is as deep and passes.
    QTest::newRow("blocks opened and closed at depth 500")
        << QByteArray("<span>").repeated(500) + QByteArray("<div></div>").repeated(60000) + form << tangled;
    // One element and no depth at all: the cost lies in the attributes of a single tag. The same
    // number of inputs with one attribute each is accepted above.
    QTest::newRow("twenty thousand attributes on one tag") << "<div " + numbered("a%d ", 20000) + ">" + form << tangled;
}

void TestNestingScan::refusedPages()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, reason);
    const NestingEstimate estimate = estimateNesting(html);
    // An accepted page has an empty refusal, which cannot start with the reason, so this also
    // fails when the scan lets the page through.
    QVERIFY2(estimate.refusal.startsWith(reason), qPrintable(estimate.refusal));
}

QTEST_GUILESS_MAIN(TestNestingScan)
#include "TestNestingScan.moc"
