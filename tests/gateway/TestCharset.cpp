#include <QTest>
class TestCharset final : public QObject { Q_OBJECT };
QTEST_GUILESS_MAIN(TestCharset)
#include "TestCharset.moc"
