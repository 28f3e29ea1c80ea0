#include "gateway/browser/WebBrowser.h"
#include "gateway/browser/internal/CurlLibrary.h"
#include "support/RecordingHttpServer.h"

#include <QSignalSpy>
#include <QTest>

using namespace koratel;
using namespace koratel::test;

// Without libcurl the program still runs: each navigation fails with a reason that names what is
// missing, and nothing is sent.
class TestLibraryMissing final : public QObject
{
    Q_OBJECT

private slots:
    void eachNavigationFailsWithAReason();
};

void TestLibraryMissing::eachNavigationFailsWithAReason()
{
    CurlLibrary::setFileForTesting("libkoratel-test-no-such-library.so.4");
    RecordingHttpServer server;
    server.on("/form", HttpResponse::html("<title>Form</title>"));
    QVERIFY(server.start());
    WebBrowser browser;
    QSignalSpy errors(&browser, &WebBrowser::NavigateError);
    QSignalSpy complete(&browser, &WebBrowser::DocumentComplete);
    // Once while the load runs, once after it has failed.
    for (int round = 1; round <= 2; ++round) {
        browser.Navigate2(server.urlString("/form"));
        QTRY_COMPARE(errors.size(), round);
        QCOMPARE(browser.ReadyState(), int(WebBrowser::Complete));
        const QString reason = errors.last().at(1).toString();
        QVERIFY2(reason.contains(QStringLiteral("could not load libcurl")), qPrintable(reason));
        QVERIFY2(reason.contains(QStringLiteral("libkoratel-test-no-such-library.so.4")), qPrintable(reason));
    }
    QCOMPARE(complete.size(), 0);
    QCOMPARE(server.requests().size(), 0);
}

QTEST_GUILESS_MAIN(TestLibraryMissing)

#include "TestLibraryMissing.moc"
