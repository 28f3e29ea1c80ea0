#include <QTest>
class TestHtmlDocument final : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestHtmlDocument)
#include "TestHtmlDocument.moc"
